/*
 * Prints tickets through the whole chain of template printer, LibreOffice and CUPS, then checks
 * where the jobs went. The tests share one scheduler and one renderer, started with the suite,
 * while station, settings, UI and spooler are new for each test. The UI caption links both ends:
 * it is set before printing, and the job and its PDF are looked up by it afterwards.
 */
#include "printing/CupsPrintSpooler.h"
#include "printing/LibreOfficeRenderer.h"
#include "printing/TemplateTicketPrinter.h"

#include "PrintingTools.h"
#include "TicketFixture.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace station::test {
namespace {

// Real spooling: a CUPS scheduler of the test's own with two cups-pdf queues, "TicketPdf"
// (the default) and "OfficePdf"; what they receive is read back from cups-pdf's output.
class TicketSpooling : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cups = new PrivateCups();
        if (cups->running()) queuesReady = cups->addPdfQueue("TicketPdf") && cups->addPdfQueue("OfficePdf");
        renderer = new LibreOfficeRenderer();
    }
    static void TearDownTestSuite()
    {
        delete renderer;
        delete cups;
    }
    void SetUp() override
    {
        // No running scheduler or no LibreOffice skips the test, but a running scheduler that did
        // not get both queues fails it. This check comes first because queuesReady also stays
        // false without a scheduler.
        if (!cups->running()) GTEST_SKIP() << cups->failure();
        ASSERT_TRUE(queuesReady);
        if (!renderer->available()) GTEST_SKIP() << "LibreOffice missing";
        copyTemplates(station);
        // Process id and counter keep the titles apart, for example "lanecam-spool-4711-1", then
        // "lanecam-spool-4711-2".
        ui.caption = "lanecam-spool-" + std::to_string(getpid()) + "-" + std::to_string(++printed);
    }

    // The queue that took the job titled `title`.
    static std::string queueOfJob(const std::string& title)
    {
        // Asks for the jobs of all users and queues, finished ones included, as a quick job may be
        // done before the lookup. No match, or a failed query with its count of -1, gives an empty
        // string.
        cups_job_t* jobs = nullptr;
        const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
        std::string queue;
        for (int i = 0; i < count; ++i)
            if (title == jobs[i].title) queue = jobs[i].dest;
        cupsFreeJobs(count, jobs);
        return queue;
    }

    static PrivateCups* cups;
    static bool queuesReady;
    static LibreOfficeRenderer* renderer;
    // Static because GoogleTest builds a new fixture for each test: a plain member would start at
    // 0 again and repeat titles.
    static int printed;
    TempStation station;
    StationSettings settings;
    RecordingPrintUi ui;
    CupsPrintSpooler spooler;
};
PrivateCups* TicketSpooling::cups = nullptr;
bool TicketSpooling::queuesReady = false;
LibreOfficeRenderer* TicketSpooling::renderer = nullptr;
int TicketSpooling::printed = 0;

TEST_F(TicketSpooling, PrinterList_NamesTheQueues)
{
    const auto names = spooler.printerNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "TicketPdf"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "OfficePdf"), names.end());
}

TEST_F(TicketSpooling, LoadingTicket_ReachesTheNamedOrTheDefaultQueue)
{
    struct Case {
        const char* setting;
        const char* queue;
    };
    // The spaces around " OfficePdf " must not keep the job from its queue.
    for (const Case& c : {Case{"", "TicketPdf"}, Case{" OfficePdf ", "OfficePdf"}}) {
        SCOPED_TRACE(c.setting);
        // A title of its own for each round, or the lookup could find the job of the round before.
        ui.caption = "lanecam-spool-" + std::to_string(getpid()) + "-" + std::to_string(++printed);
        settings.inputPrinter = c.setting;
        TemplateTicketPrinter printer(settings, 1, ui, *renderer, spooler);
        const WeighOrder order(salesOrder());
        ASSERT_TRUE(printer.printLoadingTicket("PrintOut", &order, false)) << ::testing::PrintToString(ui.messageTexts());
        EXPECT_EQ(queueOfJob(ui.caption), c.queue);
        // The PDF appears some time after CUPS has accepted the job, hence the wait.
        const auto out = cups->waitForOutput(ui.caption);
        ASSERT_FALSE(out.empty()) << "cups-pdf wrote nothing for " << ui.caption;
        // cups-pdf re-distils the job through PostScript, which drops the text layer of the
        // CJK font; the ticket is recognised by its QR code instead.
        EXPECT_EQ(decodeQrInPdf(out), std::vector<std::string>{loadingQrText(order)});
    }
}

TEST_F(TicketSpooling, UnknownPrinter_FailsWithPrintFailedForTheOperator)
{
    settings.outputPrinter = "NoSuchQueue";
    TemplateTicketPrinter printer(settings, 0, ui, *renderer, spooler);
    const WeighOrder order(salesOrder());
    EXPECT_FALSE(printer.printOutboundTicket("PrintOut", &order, true));
    EXPECT_EQ(ui.messageTexts(), std::vector<std::string>{"打印失败！"});
    // No queue may hold a job with this title: the failure must leave nothing behind to print.
    EXPECT_EQ(queueOfJob(ui.caption), "");
}

} // namespace
} // namespace station::test
