/*
 * Runs a real probe program through SystemProcessControl and judges the start by what the probe
 * itself reports. The fixture copies the probe into a temporary station folder under a name of its
 * own; once started, the probe writes key=value lines to probe.txt there, which waitForReport
 * turns into a map. Starting and stopping both finish outside this process, so the helpers poll
 * with a limit instead of expecting an immediate result.
 */
#include "services/ProcessControl.h"
#include "support/TempStation.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

namespace station::test {
namespace {

using namespace std::chrono_literals;

class SystemProcessControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps parallel test runs apart, since isRunning and kill look processes
        // up by name alone.
        name = "probe-" + std::to_string(getpid());
        std::filesystem::copy_file(SERVICE_PROBE_PATH, station.path() / name);
        // Has to be set before start, because the probe can only inherit what is in the
        // environment at that moment.
        setenv("SERVICE_PROBE_MARKER", "inherited", 1);
    }

    void TearDown() override
    {
        // Whatever the test did, no probe outlives it.
        for (int i = 0; i < 5 && processes.isRunning(name); ++i) processes.kill(name);
        unsetenv("SERVICE_PROBE_MARKER");
    }

    // The probe's report, once it has written it (empty when it never did).
    std::map<std::string, std::string> waitForReport() const
    {
        const auto file = station.path() / "probe.txt";
        // Gives up after 500 waits of 10 ms, about five seconds.
        for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
        std::map<std::string, std::string> report;
        std::istringstream lines(station.readFile("probe.txt"));
        std::string line;
        // Splits at the first '=' only, so "cwd=/tmp/a=b" gives the value "/tmp/a=b". Lines
        // without '=' are skipped.
        while (std::getline(lines, line))
            if (const auto eq = line.find('='); eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
        return report;
    }

    bool waitUntilGone() const
    {
        for (int i = 0; i < 300; ++i) {
            if (!const_cast<SystemProcessControl&>(processes).isRunning(name)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TempStation station;
    SystemProcessControl processes;
    std::string name;
};

TEST_F(SystemProcessControlTest, Start_RunsDetachedInTheStationFolder)
{
    ASSERT_TRUE(processes.exists(name));
    ASSERT_FALSE(processes.isRunning(name));

    // The station may block or ignore signals for itself; the service must not inherit that.
    sigset_t blockTerm, before;
    sigemptyset(&blockTerm);
    sigaddset(&blockTerm, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blockTerm, &before);
    const auto pipeBefore = signal(SIGPIPE, SIG_IGN);
    // A signal mask and ignored signals survive fork and exec, so start has to reset them for the
    // child. The result is kept and asserted only after both are restored, because a failing
    // ASSERT returns at once.
    const bool started = processes.start(name);
    signal(SIGPIPE, pipeBefore);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    ASSERT_TRUE(started);
    const auto report = waitForReport();

    ASSERT_FALSE(report.empty()) << "the service never reported";
    EXPECT_EQ(std::filesystem::path(report.at("cwd")), std::filesystem::canonical(station.path()));
    EXPECT_EQ(report.at("marker"), "inherited");
    EXPECT_NE(report.at("sid"), std::to_string(getsid(0))) << "a session of its own";
    EXPECT_NE(report.at("ppid"), std::to_string(getpid())) << "not a child of the station";
    EXPECT_EQ(report.at("extraFds"), "0");
    EXPECT_EQ(report.at("stdin"), "/dev/null");
    EXPECT_EQ(std::stoull(report.at("blocked"), nullptr, 16), 0u);
    // Signal n is bit n-1 of the hexadecimal mask: SIGPIPE is 13 on Linux, which makes it 0x1000.
    EXPECT_EQ(std::stoull(report.at("ignored"), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_TRUE(processes.isRunning(name));
    EXPECT_TRUE(processes.isRunning("PROBE-" + std::to_string(getpid()))) << "names match without regard to case";

    EXPECT_TRUE(processes.kill(name));
    EXPECT_TRUE(waitUntilGone());
    EXPECT_FALSE(processes.kill(name));
}

TEST_F(SystemProcessControlTest, Start_RefusesWhatIsNotAStationProgram)
{
    station.writeFile("notes.txt", "not a program");
    // The last name is the full path of the real probe, so it must be refused for its form and not
    // because the file is missing.
    const std::vector<std::string> names = {"", "missing-service", "notes.txt", "../" + name,
                                            station.path().string() + "/" + name};
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(processes.start(n));
    }
    EXPECT_FALSE(processes.exists("missing-service"));
    EXPECT_FALSE(processes.exists("../" + name));
    EXPECT_FALSE(processes.isRunning(name));
}

} // namespace
} // namespace station::test
