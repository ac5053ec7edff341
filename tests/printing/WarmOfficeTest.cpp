#include "printing/FolderPrintSpooler.h"
#include "printing/OfficeProgram.h"
#include "printing/SharedOffice.h"
#include "printing/TemplateTicketPrinter.h"
#include "printing/WarmOfficeRenderer.h"
#include "services/WallClockCheck.h"

#include "PrintingTools.h"
#include "TicketFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace station::test {
namespace {

using namespace std::chrono_literals;

std::string officeNeedle(const std::filesystem::path& stationFolder)
{
    return "--accept=pipe,name=" + officePipeName(stationFolder) + ";";
}

// The office processes proper (not their launchers) of a station folder.
std::vector<pid_t> officeBinaries(const std::filesystem::path& stationFolder)
{
    std::vector<pid_t> found;
    for (const pid_t pid : processesWithArgument(officeNeedle(stationFolder))) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && exe.filename() == "soffice.bin") found.push_back(pid);
    }
    return found;
}

void signalOffice(const std::filesystem::path& stationFolder, int signal)
{
    for (const pid_t pid : officeBinaries(stationFolder)) ::kill(pid, signal);
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Calls a hook at every event pump, numbered from 1: the first comes before the ticket is
// filled, the following ones while it renders.
class HookedPrintUi : public RecordingPrintUi {
public:
    std::function<void(int)> onPump;
    void processEvents() override
    {
        RecordingPrintUi::processEvents();
        if (onPump) onPump(eventPumps);
    }
};

// The station instance program of these tests (WarmOfficeInstance.cpp), spoken to through
// its standard input and output.
class InstanceProcess {
public:
    InstanceProcess(const std::filesystem::path& tickets, const std::vector<int>& orders)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args{(binaryFolder() / "tests" / "bin" / "printing_warm_instance").string(),
                                      tickets.string()};
        for (int n : orders) args.push_back(std::to_string(n));
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_input = in[1];
        m_output = out[0];
    }
    ~InstanceProcess()
    {
        if (m_input >= 0) ::close(m_input);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_output >= 0) ::close(m_output);
    }
    pid_t pid() const { return m_pid; }

    // The next line it says, without its line break; empty after `limit`.
    std::string line(std::chrono::milliseconds limit = 120s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string text = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_output, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[256];
            const ssize_t got = ::read(m_output, chunk, sizeof chunk);
            if (got <= 0) return {};
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    void say(const std::string& text) { [[maybe_unused]] auto n = ::write(m_input, (text + "\n").data(), text.size() + 1); }
    // Closes its input and waits for its exit code.
    int end()
    {
        ::close(m_input);
        m_input = -1;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffer;
};

// The real office, started by the renderers of the tests, one station folder per test.
class WarmOffice : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (findOfficeProgram({}).empty()) GTEST_SKIP() << "LibreOffice missing";
        for (const char* tool : {"pdftotext", "pdftoppm", "zbarimg"})
            if (!haveProgram(tool)) GTEST_SKIP() << tool << " missing";
        copyTemplates(station);
    }
    void TearDown() override
    {
        // Whatever a test did, its folder's office must be gone once its renderers are.
        EXPECT_TRUE(processesWithArgument(officeNeedle(station.path())).empty());
        EXPECT_FALSE(std::filesystem::exists(officePipePath(officePipeName(station.path()))));
    }

    WarmOfficeRenderer::Options options(std::chrono::milliseconds timeout = 15s) const
    {
        WarmOfficeRenderer::Options o;
        o.stationFolder = station.path();
        o.timeout = timeout;
        o.startTime = 90s;
        return o;
    }

    // Prints the loading ticket of order n into `tickets`.
    bool print(WarmOfficeRenderer& renderer, const std::filesystem::path& tickets, int n)
    {
        FolderPrintSpooler spooler(tickets);
        TemplateTicketPrinter printer(settings, 1, ui, renderer, spooler);
        const WeighOrder order(numberedOrder(n));
        const bool ok = printer.printLoadingTicket("PrintOut", &order, false);
        EXPECT_TRUE(ok) << "order " << n << ": " << station.logText("ErrorLog_");
        return ok;
    }

    // The order numbers of the tickets in `folder`, sorted; each ticket must show exactly one
    // of `candidates` in its text, and its QR code must be that order's.
    std::vector<int> ticketsIn(const std::filesystem::path& folder, const std::vector<int>& candidates)
    {
        std::vector<int> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            SCOPED_TRACE(entry.path().string());
            const std::string text = pdfText(entry.path());
            std::vector<int> shown;
            for (int n : candidates)
                if (text.find(numberedOrder(n)["arriveNo"].get<std::string>()) != std::string::npos) shown.push_back(n);
            EXPECT_EQ(shown.size(), 1u) << text;
            if (shown.size() != 1) continue;
            const WeighOrder order(numberedOrder(shown.front()));
            EXPECT_NE(text.find(order.carNumber()), std::string::npos) << text;
            EXPECT_EQ(decodeQrInPdf(entry.path()), std::vector<std::string>{loadingQrText(order)});
            found.push_back(shown.front());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    TempStation station;
    StationSettings settings;
    HookedPrintUi ui;
};

TEST_F(WarmOffice, TwoInstancesPrintingAtOnce_ShareOneOfficeAndEachGetsItsOwnTickets)
{
    const auto ours = station.path() / "tickets-a";
    const auto theirs = station.path() / "tickets-b";
    InstanceProcess other(theirs, {11, 12, 13});
    ASSERT_EQ(other.line(), "joined");
    {
        WarmOfficeRenderer renderer(options());
        ASSERT_TRUE(renderer.waitUntilWarm(120s)) << station.logText("ErrorLog_");
        EXPECT_EQ(officeBinaries(station.path()).size(), 1u);

        other.say("go");
        for (int n : {1, 2, 3}) print(renderer, ours, n);
        EXPECT_EQ(other.line(), "printed 3 0");
        EXPECT_EQ(renderer.counters().warm, 3);
        EXPECT_EQ(renderer.counters().fallback, 0);
        EXPECT_EQ(officeBinaries(station.path()).size(), 1u);

        // The other instance ends first: the office stays for this one.
        EXPECT_EQ(other.end(), 0);
        EXPECT_EQ(officeBinaries(station.path()).size(), 1u);
        print(renderer, ours, 4);
        EXPECT_EQ(renderer.counters().warm, 4);
    }
    EXPECT_EQ(ticketsIn(ours, {1, 2, 3, 4, 11, 12, 13}), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(ticketsIn(theirs, {1, 2, 3, 4, 11, 12, 13}), (std::vector<int>{11, 12, 13}));
}

TEST_F(WarmOffice, LastInstanceKilled_TheNextOneTakesTheOfficeOverAndStopsIt)
{
    pid_t office = 0;
    {
        InstanceProcess crashed(station.path() / "tickets", {});
        ASSERT_EQ(crashed.line(), "joined");
        ASSERT_EQ(officeBinaries(station.path()).size(), 1u);
        office = officeBinaries(station.path()).front();
        ::kill(crashed.pid(), SIGKILL);
    }
    // Left behind by the instance that was killed, and still this folder's office.
    ASSERT_EQ(officeBinaries(station.path()), std::vector<pid_t>{office});
    {
        WarmOfficeRenderer renderer(options());
        ASSERT_TRUE(renderer.waitUntilWarm(120s));
        print(renderer, station.path() / "tickets", 1);
        EXPECT_EQ(renderer.counters().warm, 1);
        EXPECT_EQ(officeBinaries(station.path()), std::vector<pid_t>{office});
    }
    EXPECT_EQ(ticketsIn(station.path() / "tickets", {1}), std::vector<int>{1});
}

struct Fault {
    const char* name;
    int signal;
    bool duringTicket; // at the first event pump of the render; otherwise before the ticket
};

class WarmOfficeFault : public WarmOffice, public ::testing::WithParamInterface<Fault> {};

TEST_P(WarmOfficeFault, TicketInHandGoesOutByAProcessOfItsOwnAndTheOfficeComesBack)
{
    const Fault fault = GetParam();
    const auto tickets = station.path() / "tickets";
    {
        // A short time-out: the hung office costs the ticket this long before it goes out.
        WarmOfficeRenderer renderer(options(5s));
        ASSERT_TRUE(renderer.waitUntilWarm(120s)) << station.logText("ErrorLog_");
        print(renderer, tickets, 1);
        ASSERT_EQ(renderer.counters().warm, 1);
        const auto first = officeBinaries(station.path());
        ASSERT_EQ(first.size(), 1u);

        if (fault.duringTicket) {
            ui.onPump = [&, base = ui.eventPumps](int pump) {
                if (pump == base + 2) signalOffice(station.path(), fault.signal);
            };
        } else {
            signalOffice(station.path(), fault.signal);
            ASSERT_TRUE(waitFor([&] { return officeBinaries(station.path()).empty(); }, 10s));
        }
        print(renderer, tickets, 2);
        ui.onPump = {};
        EXPECT_EQ(renderer.counters().warm, 1);
        EXPECT_EQ(renderer.counters().fallback, 1);
        EXPECT_EQ(renderer.counters().restarts, 1);
        EXPECT_NE(station.logText("ErrorLog_").find("表格进程出错"), std::string::npos);

        // A new office, warm again for the next ticket; nothing of the old one is left.
        ASSERT_TRUE(renderer.waitUntilWarm(120s)) << station.logText("ErrorLog_");
        const auto second = officeBinaries(station.path());
        ASSERT_EQ(second.size(), 1u);
        EXPECT_NE(second, first);
        // The old office was killed; on a busy machine its parent may reap it a moment later.
        EXPECT_TRUE(waitFor([&] { return ::kill(first.front(), 0) != 0; }, 10s)) << "office " << first.front() << " left";
        print(renderer, tickets, 3);
        EXPECT_EQ(renderer.counters().warm, 2);
    }
    EXPECT_EQ(ticketsIn(tickets, {1, 2, 3}), (std::vector<int>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Faults, WarmOfficeFault,
                         ::testing::Values(Fault{"KilledBetweenTickets", SIGKILL, false},
                                           Fault{"KilledDuringATicket", SIGKILL, true},
                                           Fault{"HungDuringATicket", SIGSTOP, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every office program of the station killed as soon as it shows, the warm one and the one a
// ticket starts for itself alike: the ticket fails within the time-outs, the log and the
// operator hear of it, and once offices may run again the next ticket prints.
TEST_F(WarmOffice, EveryOfficeKilledDuringATicket_TicketFailsInBoundedTimeAndTheNextPrints)
{
    const auto tickets = station.path() / "tickets";
    const auto fallbackProfile = station.path() / "fallback-office";
    auto o = options(5s);
    o.fallback.profileDir = fallbackProfile;
    o.fallback.timeout = 30s;
    WarmOfficeRenderer renderer(o);
    ASSERT_TRUE(renderer.waitUntilWarm(120s)) << station.logText("ErrorLog_");
    print(renderer, tickets, 1);

    std::atomic<bool> killing{true};
    std::atomic<int> killed{0};
    std::thread killer([&] {
        while (killing) {
            for (const std::string& needle : {officeNeedle(station.path()), fallbackProfile.string()})
                for (const pid_t pid : processesWithArgument(needle))
                    if (::kill(pid, SIGKILL) == 0) ++killed;
            std::this_thread::sleep_for(20ms);
        }
    });
    FolderPrintSpooler spooler(tickets);
    TemplateTicketPrinter printer(settings, 1, ui, renderer, spooler);
    const WeighOrder second(numberedOrder(2));
    const auto start = std::chrono::steady_clock::now();
    const bool printed = printer.printLoadingTicket("PrintOut", &second, true);
    const auto took = std::chrono::steady_clock::now() - start;
    killing = false;
    killer.join();

    EXPECT_FALSE(printed);
    EXPECT_GT(killed.load(), 0);
    // The warm office's time-out and the office of its own's, no more.
    EXPECT_LT(took, 40s) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
    EXPECT_NE(station.logText("ErrorLog_").find("表格进程出错"), std::string::npos);
    EXPECT_NE(station.logText("ErrorLog_").find("打印失败 装货单.xlsx"), std::string::npos);
    EXPECT_EQ(ui.messageTexts(), std::vector<std::string>{"打印失败！"});

    // Offices may run again: the next ticket prints, warm or by a process of its own.
    print(renderer, tickets, 3);
    EXPECT_EQ(ticketsIn(tickets, {1, 2, 3}), (std::vector<int>{1, 3}));
}

TEST_F(WarmOffice, LeftoversOfACrash_AreClearedAndTheFirstTicketIsWarm)
{
    // A plain file where the office's pipe goes, a profile lock, and a state that names a
    // live process which is no office (this test): none of it may stop the office or be
    // stopped itself.
    const auto pipe = officePipePath(officePipeName(station.path()));
    station.writeFile("office/profile/.lock", "stale");
    station.writeFile("office/state", "7 " + std::to_string(::getpid()) + " 0\n");
    {
        std::ofstream(pipe) << "stale";
    }
    const auto tickets = station.path() / "tickets";
    {
        WarmOfficeRenderer renderer(options());
        ASSERT_TRUE(renderer.waitUntilWarm(120s)) << station.logText("ErrorLog_");
        print(renderer, tickets, 1);
        EXPECT_EQ(renderer.counters().warm, 1);
        EXPECT_EQ(renderer.counters().fallback, 0);
        EXPECT_TRUE(std::filesystem::is_socket(pipe));
        // The new office's start is on the boot clock, which a wall clock set by hand does not
        // move: "<generation> <pid> <wall ms> <boot ms>", the generation after the stale one.
        std::istringstream state(station.readFile("office/state"));
        unsigned long generation = 0;
        long long pid = 0, wallMs = 0, bootMs = 0;
        ASSERT_TRUE(state >> generation >> pid >> wallMs >> bootMs) << station.readFile("office/state");
        EXPECT_EQ(generation, 8u);
        EXPECT_GT(bootMs, 0);
        EXPECT_LE(bootMs, bootClockNow().count());
        EXPECT_GT(bootMs, (bootClockNow() - 300s).count());
    }
    EXPECT_EQ(ticketsIn(tickets, {1}), std::vector<int>{1});
}

TEST_F(WarmOffice, RefusedDocument_FailsAsItWouldAloneAndTheNextTicketIsWarm)
{
    const auto tickets = station.path() / "tickets";
    WarmOfficeRenderer renderer(options());
    ASSERT_TRUE(renderer.waitUntilWarm(120s));
    const auto missing = station.path() / "no-such-ticket.xlsx";
    const auto result = renderer.renderPdf(missing, station.path() / "out.pdf", {});
    EXPECT_EQ(result.status, RenderStatus::Failed) << result.message;
    EXPECT_FALSE(std::filesystem::exists(station.path() / "out.pdf"));
    EXPECT_EQ(renderer.counters().restarts, 1);
    EXPECT_EQ(renderer.counters().fallback, 1);

    ASSERT_TRUE(renderer.waitUntilWarm(120s));
    print(renderer, tickets, 1);
    EXPECT_EQ(renderer.counters().warm, 1);
    EXPECT_EQ(ticketsIn(tickets, {1}), std::vector<int>{1});
}

TEST_F(WarmOffice, WornOffice_IsStartedAfreshBetweenTicketsAndNoTicketWaitsForIt)
{
    const auto tickets = station.path() / "tickets";
    auto o = options();
    o.renewAfterRenders = 2;
    {
        WarmOfficeRenderer renderer(o);
        ASSERT_TRUE(renderer.waitUntilWarm(120s)) << station.logText("ErrorLog_");
        const auto first = officeBinaries(station.path());
        ASSERT_EQ(first.size(), 1u);
        print(renderer, tickets, 1);
        print(renderer, tickets, 2);
        EXPECT_EQ(renderer.counters().renewals, 1);
        // The renewal and the warm-up behind it are done before the next ticket is taken.
        ASSERT_TRUE(renderer.waitUntilWarm(120s)) << station.logText("ErrorLog_");
        const auto second = officeBinaries(station.path());
        ASSERT_EQ(second.size(), 1u);
        EXPECT_NE(second, first);
        print(renderer, tickets, 3);
        EXPECT_EQ(renderer.counters().warm, 3);
        EXPECT_EQ(renderer.counters().fallback, 0);
        EXPECT_EQ(renderer.counters().restarts, 0);
        EXPECT_NE(station.logText("SuccessLog_").find("表格进程已定期重启"), std::string::npos);
    }
    EXPECT_EQ(ticketsIn(tickets, {1, 2, 3}), (std::vector<int>{1, 2, 3}));
}

} // namespace
} // namespace station::test
