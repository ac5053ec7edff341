#include "util/ProcessHelpers.h"

#include "support/TempStation.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

using namespace station;
using station::test::TempStation;

namespace {

// A real process under a name longer than the kernel's 15-character process name, made
// from a copy of a system program so that its executable carries that name.
class NamedProcess {
public:
    NamedProcess(const std::filesystem::path& folder, const std::string& name, const std::string& program,
                 std::vector<std::string> args)
        : executable(folder / name)
    {
        std::filesystem::copy_file(program, executable);
        std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        holdOpen = fds[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::string exe = executable.string();
        std::vector<char*> argv{exe.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
    }
    ~NamedProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(holdOpen);
    }

    // Reaps the process once it has ended; true when it ended within the limit.
    bool reaped(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::filesystem::path executable;
    pid_t pid = -1;
    int holdOpen = -1;
};

// Until the spawned process has replaced its image, /proc still shows the parent's program.
void waitUntilVisible(std::string_view name)
{
    for (int i = 0; i < 300 && !isProcessRunning(name); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

TEST(ProcessHelpers, FindsAProcessByItsFullExecutableName)
{
    TempStation station;
    NamedProcess service(station.path(), "vantoCommServiceForTest", "/bin/sleep", {"30"});
    ASSERT_GT(service.pid, 0);
    waitUntilVisible("vantoCommServiceForTest");

    EXPECT_TRUE(isProcessRunning("vantoCommServiceForTest"));
    EXPECT_TRUE(isProcessRunning("VANTOCOMMSERVICEFORTEST"));
    EXPECT_TRUE(isProcessRunning(service.executable.string()));
    EXPECT_FALSE(isProcessRunning("vantoCommServiceFor"));   // no prefix match
    EXPECT_FALSE(isProcessRunning("vantoCommServiceForTest.exe"));
    EXPECT_FALSE(isProcessRunning(""));
}

TEST(ProcessHelpers, KillEndsTheProcess)
{
    TempStation station;
    NamedProcess service(station.path(), "vantoRasterServiceForTest", "/bin/sleep", {"30"});
    ASSERT_GT(service.pid, 0);
    waitUntilVisible("vantoRasterServiceForTest");

    EXPECT_TRUE(killProcess("vantorasterservicefortest"));
    EXPECT_TRUE(service.reaped(std::chrono::seconds(5)));
    EXPECT_FALSE(isProcessRunning("vantoRasterServiceForTest"));
    EXPECT_FALSE(killProcess("vantoRasterServiceForTest"));
}

TEST(ProcessHelpers, KillEndsAProcessThatIgnoresTheStopRequest)
{
    TempStation station;
    // The shell ignores SIGTERM and waits on its standard input, which the test holds open.
    NamedProcess stubborn(station.path(), "stubbornServiceForTest", "/bin/sh", {"-c", "trap '' TERM; read line"});
    ASSERT_GT(stubborn.pid, 0);
    waitUntilVisible("stubbornServiceForTest");

    EXPECT_TRUE(killProcess("stubbornServiceForTest"));
    EXPECT_TRUE(stubborn.reaped(std::chrono::seconds(5)));
}

TEST(ProcessHelpers, KillEndsOnlyTheFirstOfTwoWithTheSameName)
{
    TempStation station;
    std::filesystem::create_directories(station.path() / "one");
    std::filesystem::create_directories(station.path() / "two");
    NamedProcess first(station.path() / "one", "twinServiceForTest", "/bin/sleep", {"30"});
    NamedProcess second(station.path() / "two", "twinServiceForTest", "/bin/sleep", {"30"});
    ASSERT_GT(first.pid, 0);
    ASSERT_GT(second.pid, 0);
    for (int i = 0; i < 300; ++i) {
        const std::string one = std::filesystem::read_symlink("/proc/" + std::to_string(first.pid) + "/exe").filename();
        const std::string two = std::filesystem::read_symlink("/proc/" + std::to_string(second.pid) + "/exe").filename();
        if (one == "twinServiceForTest" && two == "twinServiceForTest") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    EXPECT_TRUE(killProcess("twinServiceForTest"));
    const bool firstGone = first.reaped(std::chrono::seconds(3));
    const bool secondGone = second.reaped(std::chrono::milliseconds(300));
    EXPECT_NE(firstGone, secondGone) << "exactly one of the two is ended";
    EXPECT_TRUE(isProcessRunning("twinServiceForTest"));

    EXPECT_TRUE(killProcess("twinServiceForTest"));
    EXPECT_TRUE(firstGone || first.reaped(std::chrono::seconds(3)));
    EXPECT_TRUE(secondGone || second.reaped(std::chrono::seconds(3)));
    EXPECT_FALSE(isProcessRunning("twinServiceForTest"));
}
