#include "printing/CupsPrintSpooler.h"
#include "printing/LibreOfficeRenderer.h"
#include "printing/TemplateTicketPrinter.h"

#include "PrintingTools.h"
#include "TicketFixture.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

namespace station::test {
namespace {

using namespace std::chrono_literals;

// The print system failing under a lane: a CUPS scheduler of the test's own with a cups-pdf
// queue, stopped, gone or hung while tickets go out. The lane must get its answer in bounded
// time, the failure must be in the log, and the next ticket must print once CUPS is back.
class PrintSystemFault : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!cups.running()) GTEST_SKIP() << cups.failure();
        ASSERT_TRUE(cups.addPdfQueue(kQueue));
        if (!renderer.available()) GTEST_SKIP() << "LibreOffice missing";
        copyTemplates(station);
    }

    // One loading ticket as a lane prints it (no message box); its job title comes back.
    bool print(std::string& title, bool interactive = false)
    {
        title = ui.caption = "lanecam-fault-" + std::to_string(::getpid()) + "-" + std::to_string(++printed);
        TemplateTicketPrinter printer(settings, 1, ui, renderer, spooler);
        const WeighOrder order(numberedOrder(printed));
        return printer.printLoadingTicket("PrintOut", &order, interactive);
    }

    // The job's state as the scheduler tells it (0 when there is no such job).
    static int jobState(const std::string& title)
    {
        cups_job_t* jobs = nullptr;
        const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
        int state = 0;
        for (int i = 0; i < count; ++i)
            if (title == jobs[i].title) state = jobs[i].state;
        cupsFreeJobs(count, jobs);
        return state;
    }

    static constexpr const char* kQueue = "TicketPdf";
    PrivateCups cups;
    LibreOfficeRenderer renderer;
    TempStation station;
    StationSettings settings;
    RecordingPrintUi ui;
    std::function<void(int)> onJobCreated;
    // A deadline shorter than the station's keeps the hung cases quick; the steps are the same.
    CupsPrintSpooler spooler{std::chrono::seconds(8), [this](int job) {
                                 if (onJobCreated) onJobCreated(job);
                             }};
    int printed = 0;
};

TEST_F(PrintSystemFault, QueueStopped_TicketWaitsInItAndPrintsWhenStarted)
{
    ASSERT_TRUE(cups.enableQueue(kQueue, false));
    std::string title;
    // Queued: the ticket is not lost, so the lane goes on as printed; the log says why
    // nothing comes out.
    ASSERT_TRUE(print(title)) << station.logText("ErrorLog_");
    EXPECT_NE(station.logText("ErrorLog_").find("打印机已停止, 票据在队列中等待: TicketPdf"), std::string::npos)
        << station.logText("ErrorLog_");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(jobState(title), IPP_JSTATE_PENDING);

    ASSERT_TRUE(cups.enableQueue(kQueue, true));
    const auto out = cups.waitForOutput(title);
    ASSERT_FALSE(out.empty()) << "the held ticket never printed";
    EXPECT_EQ(decodeQrInPdf(out), std::vector<std::string>{loadingQrText(WeighOrder(numberedOrder(printed)))});
}

TEST_F(PrintSystemFault, SchedulerGoneOrHung_TicketFailsInBoundedTimeAndTheNextPrintsWhenBack)
{
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::function<bool()> mendIt;
    };
    const std::vector<Case> cases = {
        {"stopped", [&] { cups.stop(); }, [&] { return cups.start(); }},
        // Takes the connection, answers nothing: the library alone would wait for minutes.
        {"hung", [&] { cups.freeze(true); }, [&] { cups.freeze(false); return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        std::string title;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(print(title));
        const auto took = std::chrono::steady_clock::now() - start;
        // The render takes its seconds first; the spool may add its own limit, no more.
        EXPECT_LT(took, 40s) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
        EXPECT_NE(station.logText("ErrorLog_").find("打印失败 装货单.xlsx"), std::string::npos);
        // At the operator's button the message box says it too.
        ui.messages.clear();
        EXPECT_FALSE(print(title, true));
        EXPECT_EQ(ui.messageTexts(), std::vector<std::string>{"打印失败！"});

        ASSERT_TRUE(c.mendIt()) << cups.failure();
        ASSERT_TRUE(print(title)) << station.logText("ErrorLog_");
        EXPECT_FALSE(cups.waitForOutput(title).empty()) << "the next ticket did not print";
    }
}

TEST_F(PrintSystemFault, SchedulerHangsAfterTakingTheJob_TheFailedTicketIsCancelledBeforeTheReprint)
{
    // The queue holds what it takes, so nothing can print before the test looks.
    ASSERT_TRUE(cups.enableQueue(kQueue, false));
    // The scheduler hangs between taking the job and answering for its ticket: the job exists,
    // with the whole ticket in the scheduler's socket, and would print once it wakes.
    onJobCreated = [&](int) { cups.freeze(true); };
    std::string lost;
    EXPECT_FALSE(print(lost));
    onJobCreated = nullptr;
    EXPECT_EQ(spooler.uncertainJobs().size(), 1u);
    EXPECT_NE(station.logText("ErrorLog_").find("状态不明, 下次打印前撤销"), std::string::npos)
        << station.logText("ErrorLog_");

    cups.freeze(false);
    std::string reprint;
    ASSERT_TRUE(print(reprint)) << station.logText("ErrorLog_");
    EXPECT_TRUE(spooler.uncertainJobs().empty());
    EXPECT_EQ(jobState(lost), IPP_JSTATE_CANCELED);
    EXPECT_NE(station.logText("ErrorLog_").find("已撤销"), std::string::npos) << station.logText("ErrorLog_");

    ASSERT_TRUE(cups.enableQueue(kQueue, true));
    EXPECT_FALSE(cups.waitForOutput(reprint).empty()) << "the reprint did not print";
    EXPECT_TRUE(cups.waitForOutput(lost, 3s).empty()) << "the failed ticket printed beside its reprint";
}

} // namespace
} // namespace station::test
