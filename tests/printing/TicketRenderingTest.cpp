/*
 * Checks rendering with real processes. The fixture tests send tickets through the installed
 * LibreOffice and read the resulting PDF back with command-line tools, skipping when these are
 * missing. The plain tests put a shell script or a missing path in place of the office program, so
 * that hangs, failures and overlapping runs happen on demand. Each test has a station folder of
 * its own, and the process searches go by paths inside it, so they do not pick up another office
 * running on the machine.
 */
#include "printing/LibreOfficeRenderer.h"
#include "printing/TemplateTicketPrinter.h"

#include "PrintingTools.h"
#include "TicketFixture.h"
#include "XlsxFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sstream>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace station::test {
namespace {

// Tickets through the real LibreOffice: what reaches the printer is read back from the PDF.
class TicketRendering : public ::testing::Test {
protected:
    // One renderer serves all tests of the fixture: it is made before the first and deleted after
    // the last, while the station, settings, UI and spooler are new for each test.
    static void SetUpTestSuite() { renderer = new LibreOfficeRenderer(); }
    static void TearDownTestSuite()
    {
        delete renderer;
        renderer = nullptr;
    }
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so the templates are
        // not needed on that path.
        if (!renderer->available() || !haveProgram("pdftotext")) GTEST_SKIP() << "LibreOffice or poppler missing";
        copyTemplates(station);
    }

    // Prints and returns the text of the PDF the spooler received.
    std::string printed(const nlohmann::json& json, bool loading, std::filesystem::path* pdf = nullptr)
    {
        const WeighOrder order(json);
        TemplateTicketPrinter printer(settings, 0, ui, *renderer, spooler);
        // Lets the code below tell a new job from an old one: without the count, a print that
        // queued nothing would return the text of the previous ticket.
        const std::size_t jobsBefore = spooler.jobs.size();
        const bool ok = loading ? printer.printLoadingTicket("PrintOut", &order, true)
                                : printer.printOutboundTicket("PrintOut", &order, true);
        EXPECT_TRUE(ok) << ::testing::PrintToString(ui.messageTexts());
        if (!ok || spooler.jobs.size() == jobsBefore) return {};
        // `pdf` is written only when a job arrived; after a failed print the caller's path stays
        // as it was.
        if (pdf) *pdf = spooler.jobs.back().pdf;
        return pdfText(spooler.jobs.back().pdf);
    }

    static LibreOfficeRenderer* renderer;
    TempStation station;
    StationSettings settings;
    RecordingPrintUi ui;
    // Built from station.path(), so it must stay declared after station.
    RecordingSpooler spooler{station.path()};
};
LibreOfficeRenderer* TicketRendering::renderer = nullptr;

// Squeezes the layout blanks out so a label and its value read as one word.
std::string squeezed(const std::string& text)
{
    // Removes plain spaces only; line breaks stay, so texts on different lines are not joined. The
    // expected strings go through the same function: "2024-05-06 09:41:27" is searched as
    // "2024-05-0609:41:27".
    std::string out;
    for (char c : text)
        if (c != ' ') out += c;
    return out;
}

TEST_F(TicketRendering, OutboundTickets_ShowTheValuesOfTheOrder)
{
    // `shown` must all occur in the PDF text and `absent` must not. The second list catches wrong
    // values that the first would let pass.
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&, StationSettings&)> prepare;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases{
        {"bulk sales order", [](auto&, auto&) {},
         {"销售出库单", "客户编码：C0042", "车号：闽AR2346", "皮重：15.2", "毛重：45.7", "30.5", "销售区域：闽南片区",
          "出库单号：CC20240506017", "2024-05-06 09:41:27"},
         {"填写说明"}},
        {"leave weight below arrival weight",
         [](auto& o, auto&) {
             // The weights are swapped against the sample order, and the absent "皮重：45.7" makes
             // sure that the arrival weight was not simply taken as the tare.
             o["arriveWeighAmount"] = "45.7";
             o["leaveWeighAmount"] = "15.2";
         },
         {"皮重：15.2", "毛重：45.7"}, {"皮重：45.7"}},
        {"bagged with outputNoBagPrint",
         [](auto& o, auto& s) {
             // "30" would also be found inside "30.5", so it takes the absent "30.5" to show that
             // the ordered quantity was printed.
             o["isBag"] = "1";
             s.outputNoBagPrint = true;
         },
         {"车号：闽AR2346", "30"}, {"皮重", "毛重", "30.5"}},
        {"blank region", [](auto& o, auto&) { o["nameProject"] = "  "; }, {"销售区域：无"}, {"闽南片区"}},
        {"orderType 2 prints the receipt unfilled", [](auto& o, auto&) { o["orderType"] = "2"; }, {"采购收货单", "收货时间"},
         {"XS-2024-0042", "厦门建工", "2024-05-06"}},
        {"purchase receipt", [](auto& o, auto&) { o["orderType"] = "1"; },
         {"采购收货单", "2024-05-06 09:41:27", "XS-2024-0042", "13800000000", "厦门建工集团有限公司"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings = {};
        auto json = salesOrder();
        c.prepare(json, settings);
        std::filesystem::path pdf;
        const std::string text = squeezed(printed(json, false, &pdf));
        for (const auto& s : c.shown) EXPECT_NE(text.find(squeezed(s)), std::string::npos) << s << "\n" << text;
        for (const auto& s : c.absent) EXPECT_EQ(text.find(squeezed(s)), std::string::npos) << s << "\n" << text;
        // A ticket must fit on one page. The line break in the pattern matters: without it, 10
        // pages would match as well.
        const auto info = runProgram({"pdfinfo", pdf.string()}).output;
        EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
    }
}

TEST_F(TicketRendering, LoadingTicket_QrCodeDecodesToTheEightFields)
{
    // SetUp checks for pdftotext but not for these two, so this test has its own skip.
    if (!haveProgram("zbarimg") || !haveProgram("pdftoppm")) GTEST_SKIP() << "zbar-tools or poppler missing";
    auto json = salesOrder();
    json["printStatus"] = "补打";
    std::filesystem::path pdf;
    const std::string text = squeezed(printed(json, true, &pdf));
    for (const char* s : {"装货单（补打）", "JC20240506001", "30吨", "闽南片区C0042", "2024-05-05", "2024-05-06 09:45:03"})
        EXPECT_NE(text.find(squeezed(s)), std::string::npos) << s << "\n" << text;
    // The code is read from the rendered page, so this covers the picture's size and placement as
    // well as its content. Exactly one symbol may be found.
    EXPECT_EQ(decodeQrInPdf(pdf), std::vector<std::string>{loadingQrText(WeighOrder(json))});
    // The check above compares with the program's own function; the literal text here catches an
    // error that would change both sides alike.
    EXPECT_EQ(loadingQrText(WeighOrder(json)),
              "JC20240506001,闽AR2346,30,20240506,闽南片区C0042,P.O 42.5R,罐式容器,厦门建工集团有限公司");
}

// A stand-in office program: a shell script that leaves a helper process of its own
// behind, as the real launcher does with the office process.
class FakeOffice {
public:
    FakeOffice(const TempStation& station, const std::string& body) : m_path(station.path() / "fake-soffice")
    {
        // The script starts itself again with the argument "helper", in the background, and the
        // test on $1 keeps the helper from starting another. Both then run `body`, which can use
        // $1 to act differently in each.
        station.writeFile("fake-soffice", "#!/bin/sh\nif [ \"$1\" != helper ]; then \"$0\" helper & fi\n" + body + "\n");
        // The file is started as a program, so it needs the execute permission.
        chmod(m_path.c_str(), 0755);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A render that ends badly must take down the whole process family, not just the process it
// started, and must leave no PDF.
TEST(LibreOfficeRenderer, NoProcessSurvivesATimeOutOrAFailedRun)
{
    TempStation station;
    station.writeFile("t.xlsx", "x");
    struct Case {
        const char* name;
        const char* body;
        RenderStatus status;
    };
    // In the first row launcher and helper both sleep far beyond the limit of 700 ms. In the
    // second the launcher exits at once with code 0 while its helper sleeps on: the missing PDF
    // makes it a failure in spite of the exit code.
    for (const Case& c : {Case{"hangs", "sleep 30", RenderStatus::TimedOut},
                          Case{"exits without a PDF", "[ \"$1\" = helper ] && sleep 30; exit 0", RenderStatus::Failed}}) {
        SCOPED_TRACE(c.name);
        FakeOffice office(station, c.body);
        LibreOfficeRenderer renderer({office.path(), station.path() / "profile", std::chrono::milliseconds(700)});
        int pumps = 0;
        const auto result = renderer.renderPdf(station.path() / "t.xlsx", station.path() / "t.pdf", [&] { ++pumps; });
        EXPECT_EQ(result.status, c.status) << result.message;
        // Asked of the timed-out row alone, since the other run may end before the callback has
        // had a turn.
        if (c.status == RenderStatus::TimedOut) {
            EXPECT_GT(pumps, 0); // the window kept handling events meanwhile
        }
        EXPECT_FALSE(std::filesystem::exists(station.path() / "t.pdf"));
        // SIGKILL is delivered at once, but give the kernel a moment to finish the exits.
        for (int i = 0; i < 50 && !processesWith(office.path().string()).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Launcher and helper are started from the same script path, so one search covers both.
        // The loop above waits at most 50 times 20 ms, about a second.
        EXPECT_TRUE(processesWith(office.path().string()).empty());
    }
}

// An office killed mid-run cannot clear its own temporary folders (lu*.tmp): they go into a
// folder of the run, which goes with it, never into the station's temporary folder.
TEST(LibreOfficeRenderer, AnOfficeKilledMidRunLeavesNoTemporaryFolder)
{
    TempStation station;
    station.writeFile("t.xlsx", "x");
    // Plays the station's temporary folder. TMPDIR is pointed at it before the render, so anything
    // the office leaves outside the folder of its run turns up here.
    const auto shared = station.path() / "shared-tmp";
    std::filesystem::create_directories(shared);
    const char* before = std::getenv("TMPDIR");
    // Copied because the pointer from getenv may not survive the setenv below; afterwards `before`
    // serves only to tell a set variable from an unset one, which is removed again rather than
    // left empty.
    const std::string kept = before ? before : "";
    ::setenv("TMPDIR", shared.c_str(), 1);
    // $$ is the shell's process id, so launcher and helper create folders with different names and
    // neither mkdir fails.
    FakeOffice office(station, "mkdir \"${TMPDIR:-/tmp}/lu$$.tmp\"; sleep 30");
    LibreOfficeRenderer renderer({office.path(), station.path() / "profile", std::chrono::milliseconds(700)});
    const auto result = renderer.renderPdf(station.path() / "t.xlsx", station.path() / "t.pdf", {});
    if (before)
        ::setenv("TMPDIR", kept.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(result.status, RenderStatus::TimedOut) << result.message;
    EXPECT_TRUE(std::filesystem::is_empty(shared)) << "left in the station's temporary folder";
    std::error_code ec;
    // With the error code, a profile folder that does not exist gives an empty loop instead of an
    // exception. rfind from position 0 tests for names starting with "lu".
    for (const auto& entry : std::filesystem::recursive_directory_iterator(station.path() / "profile", ec))
        EXPECT_EQ(entry.path().filename().string().rfind("lu", 0), std::string::npos) << entry.path();
}

// LibreOffice ties a user profile to one running instance, so overlapping renders need separate
// ones. The second render starts from the event callback of the first, on the same thread, as when
// a ticket is requested while the window handles events.
TEST(LibreOfficeRenderer, ATicketPrintedWhileAnotherRendersGetsItsOwnProfile)
{
    TempStation station;
    station.writeFile("a.xlsx", "a");
    station.writeFile("b.xlsx", "b");
    // Converts like the office program does: <outdir>/<name>.pdf, after a short while.
    const auto log = station.path() / "calls.log";
    // The script logs its first argument, takes the word after --outdir as the target folder and
    // the last word as the input, then writes a PDF naming that input: a.xlsx gives a.pdf
    // containing "%PDF-1.4 a.xlsx". The 0.3 s sleep keeps the first render busy long enough for
    // the second to start.
    station.writeFile("fake-soffice", "#!/bin/sh\necho \"$1\" >> '" + log.string() +
                                          "'\nprev=\nfor a in \"$@\"; do [ \"$prev\" = --outdir ] && out=$a; "
                                          "prev=$a; last=$a; done\nsleep 0.3\n"
                                          "printf '%%PDF-1.4 %s\\n' \"$(basename \"$last\")\" > "
                                          "\"$out/$(basename \"$last\" .xlsx).pdf\"\n");
    chmod((station.path() / "fake-soffice").c_str(), 0755);
    LibreOfficeRenderer renderer({station.path() / "fake-soffice", station.path() / "office", std::chrono::seconds(10)});

    // Set before the inner render so that it starts once, however often the callback runs.
    bool nested = false;
    RenderResult inner;
    const auto outer = renderer.renderPdf(station.path() / "a.xlsx", station.path() / "a.pdf", [&] {
        if (nested) return;
        nested = true;
        inner = renderer.renderPdf(station.path() / "b.xlsx", station.path() / "b.pdf", {});
    });
    ASSERT_TRUE(nested);
    EXPECT_TRUE(outer.ok()) << outer.message;
    EXPECT_TRUE(inner.ok()) << inner.message;
    // The contents name their source, so a PDF that ended up under the other ticket's name would
    // be noticed.
    EXPECT_EQ(fileBytes(station.path() / "a.pdf"), "%PDF-1.4 a.xlsx\n");
    EXPECT_EQ(fileBytes(station.path() / "b.pdf"), "%PDF-1.4 b.xlsx\n");
    std::istringstream calls(fileBytes(log));
    std::string first, second;
    std::getline(calls, first);
    std::getline(calls, second);
    // The profile is passed as the first argument, which is what the script logged; the two runs
    // must have been given different ones.
    EXPECT_TRUE(first.starts_with("-env:UserInstallation=file://")) << first;
    EXPECT_NE(first, second);
}

TEST(LibreOfficeRenderer, OpenForUser_LeavesTheProgramRunningOnItsOwn)
{
    TempStation station;
    station.writeFile("销售出库单.xlsx", "x");
    const auto log = station.path() / "opened.log";
    // Writes its process id and arguments, then replaces itself with sleep. exec keeps the id, so
    // the logged number is that of the process still running.
    station.writeFile("fake-soffice", "#!/bin/sh\necho \"$$ $*\" > '" + log.string() + "'\nexec sleep 30\n");
    chmod((station.path() / "fake-soffice").c_str(), 0755);
    LibreOfficeRenderer renderer({station.path() / "fake-soffice", station.path() / "office", std::chrono::seconds(10)});

    ASSERT_TRUE(renderer.openForUser(station.path() / "销售出库单.xlsx").ok());
    // openForUser does not wait for the program, so the log may not be written yet; this polls for
    // up to 2 s.
    for (int i = 0; i < 100 && fileBytes(log).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::istringstream line(fileBytes(log));
    pid_t pid = 0;
    std::string args;
    // Extraction stops after the number and getline takes the rest with its leading blank, which
    // is why the expected text below starts with a space.
    line >> pid;
    std::getline(line, args);
    // Must be fatal: kill() with an id of 0 would signal the test's own process group. Signal 0,
    // used below, sends nothing and only asks whether the process exists.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(args, " --calc --norestore " + (station.path() / "销售出库单.xlsx").string());
    // Running, in a session of its own: closing the station does not close the user's workbook.
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_NE(getsid(pid), getsid(0));
    // Ends the sleeping program, which nothing else would stop before its 30 s are over.
    kill(pid, SIGKILL);
}

TEST(LibreOfficeRenderer, MissingProgramIsTheCannotStartCase)
{
    TempStation station;
    copyTemplates(station);
    LibreOfficeRenderer renderer({"/nonexistent/soffice", station.path() / "profile", std::chrono::milliseconds(1000)});
    EXPECT_FALSE(renderer.available());
    EXPECT_EQ(renderer.renderPdf(station.path() / "装货单.xlsx", station.path() / "t.pdf", {}).status,
              RenderStatus::NotInstalled);

    // Shown also on the lanes' silent path: nothing can print until it is installed.
    StationSettings settings;
    RecordingPrintUi ui;
    RecordingSpooler spooler(station.path());
    TemplateTicketPrinter printer(settings, 1, ui, renderer, spooler);
    const WeighOrder order(salesOrder());
    // interactive is false here, yet the message is expected; other failures stay silent on this
    // path.
    EXPECT_FALSE(printer.printLoadingTicket("PrintOut", &order, false));
    EXPECT_EQ(ui.messageTexts(), std::vector<std::string>{"创建Excel对象失败！请确认已经安装EXCEL!"});
    EXPECT_TRUE(spooler.jobs.empty());
}

TEST_F(TicketRendering, TemplateWithoutSheet1_FailsAndLeavesNoOfficeProcess)
{
    writeZip(station.path() / "销售出库单.xlsx", fixtureWorkbook({{"Ticket", ""}, {"Logo", ""}}, {}));
    // Read after the template was replaced, so the last check compares with the file the printer
    // was given.
    const std::string before = fileBytes(station.path() / "销售出库单.xlsx");
    // A renderer of its own, with the profile inside the station folder: that path identifies its
    // office processes in the search below.
    LibreOfficeRenderer own({{}, station.path() / "office-profile", std::chrono::milliseconds(60000)});
    TemplateTicketPrinter printer(settings, 0, ui, own, spooler);
    const WeighOrder order(salesOrder());
    EXPECT_FALSE(printer.printOutboundTicket("PrintOut", &order, true));
    EXPECT_EQ(ui.messageTexts(), std::vector<std::string>{"打印失败！"});
    EXPECT_TRUE(processesWith((station.path() / "office-profile").string()).empty());
    EXPECT_EQ(fileBytes(station.path() / "销售出库单.xlsx"), before);
}

} // namespace
} // namespace station::test
