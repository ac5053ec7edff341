/*
 * Runs the built simulator as a child process and judges it from outside, by its exit code, by the
 * ports.json and summary.json in its data folder and by a connection to its arrival camera. A test
 * takes baseArgs, changes or extends them and hands them to SimProcess, which spawns the program
 * at once. All listeners are asked for on port 0, so a test that needs a real address first waits
 * in ports() for the file that names it. The fixture's temporary folder holds the data of every
 * run within one test.
 */
#include "CameraLink.h"

#include "support/TempStation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace station::sim {
namespace {

using namespace std::chrono_literals;

std::filesystem::path program()
{
    return test::binaryFolder() / "bin" / "lanecam-sim";
}

// The simulator as a child process; killed on destruction if it is still running.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args)
    {
        // The path goes in before any pointer is taken: argv points into the strings of args, and
        // a later insert would move them. posix_spawn needs the closing null pointer to find the
        // end of the list.
        args.insert(args.begin(), program().string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns an error number and does not promise a usable pid on failure, so the
        // pid is put back to -1, the value that started() and the destructor test for.
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~SimProcess()
    {
        // Once m_status is set the child has been reaped and the system may give its pid to
        // another process, so no signal is sent then. The waitpid after SIGKILL keeps a zombie
        // from staying behind.
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // Exit code, or empty when the process did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout)
    {
        // Polls every 20 ms. A timeout leaves m_status empty, so a test may wait again later, and
        // a status once collected is returned at once by further calls.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_status && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // Death by a signal is reported as a flat 128, which cannot be mistaken for the 0, 1
            // or 2 the tests expect.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            else std::this_thread::sleep_for(20ms);
        }
        return m_status;
    }
    void signal(int number) { ::kill(m_pid, number); }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

class ProgramTest : public ::testing::Test {
protected:
    std::vector<std::string> baseArgs()
    {
        return {"--data", (folder.path() / "yard").string(), "--backend", "127.0.0.1:0", "--scale", "127.0.0.1:0",
                "--admin", "127.0.0.1:0", "--arrival-camera", "127.0.0.1:0", "--leave-camera", "127.0.0.1:0",
                "--seed", (test::sourceFolder() / "sim" / "demo-seed.json").string(), "--quiet"};
    }

    std::optional<nlohmann::json> ports(std::chrono::milliseconds timeout)
    {
        const auto file = folder.path() / "yard" / "ports.json";
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(file);
            if (in) {
                // Parsing without exceptions turns a half-written file into a discarded value,
                // which is simply read again on the next round.
                auto json = nlohmann::json::parse(in, nullptr, false);
                if (!json.is_discarded()) return json;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    test::TempStation folder;
};

TEST_F(ProgramTest, CommandLineErrorsAndHelp)
{
    ASSERT_TRUE(std::filesystem::exists(program())) << program();
    SimProcess help({"--help"});
    EXPECT_EQ(help.wait(10s), 0);
    SimProcess bad({"--colour", "red"});
    EXPECT_EQ(bad.wait(10s), 2);
    auto args = baseArgs();
    // Index 3 is the value after "--backend" (0 is "--data", 1 its folder, 2 "--backend"), so the
    // order in baseArgs matters here.
    args[3] = "10.0.0.1:8090"; // backend off loopback
    SimProcess offLoopback(args);
    EXPECT_EQ(offLoopback.wait(10s), 2);
}

TEST_F(ProgramTest, ServesUntilTerminatedAndLeavesItsSummary)
{
    auto args = baseArgs();
    args.push_back("--keep");
    SimProcess sim(args);
    ASSERT_TRUE(sim.started());
    const auto p = ports(10s);
    ASSERT_TRUE(p) << "ports.json appears once everything listens";
    EXPECT_NE((*p)["backend"], "127.0.0.1:0");
    EXPECT_FALSE(sim.wait(300ms)) << "keeps serving";
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(10s), 0);
    std::ifstream summary(folder.path() / "yard" / "summary.json");
    ASSERT_TRUE(summary);
    EXPECT_EQ(nlohmann::json::parse(summary)["orders"].size(), 4u);
}

TEST_F(ProgramTest, ScenarioDecidesTheExitCode)
{
    struct Case {
        const char* scenario;
        int exitCode;
    };
    // The watcher below only listens: the truck without order is refused as it should be,
    // the bulk truck never gets its barrier.
    for (const Case& c : {Case{"noorder", 0}, Case{"bulk", 1}}) {
        SCOPED_TRACE(c.scenario);
        auto args = baseArgs();
        for (const char* extra : {"--reset", "--barrier-wait-ms", "400", "--refused-wait-ms", "400", "--plate-reads", "1"})
            args.push_back(extra);
        args.push_back("--scenario");
        args.push_back(c.scenario);
        // Both cases use the same folder. A ports.json left by the first run would be taken at
        // once and lead the watcher to a port of a process that has ended.
        std::filesystem::remove(folder.path() / "yard" / "ports.json");
        SimProcess sim(args);
        const auto p = ports(10s);
        ASSERT_TRUE(p);
        const std::string camera = (*p)["arrivalCamera"];
        test::CameraLink watcher("127.0.0.1", std::stoi(camera.substr(camera.rfind(':') + 1)));
        EXPECT_EQ(sim.wait(30s), c.exitCode);
    }
}

} // namespace
} // namespace station::sim
