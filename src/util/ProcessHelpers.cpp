#include "util/ProcessHelpers.h"

#include "util/IniFile.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace station {
namespace {

namespace fs = std::filesystem;

// The executable of a process: the /proc/<pid>/exe link, or, where that cannot be read (a
// process of another user), the first word of its command line.
std::string executableOf(const fs::path& processFolder)
{
    std::error_code ec;
    std::string exe = fs::read_symlink(processFolder / "exe", ec).string();
    if (!ec && !exe.empty()) {
        constexpr std::string_view deleted = " (deleted)";
        if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
        return exe;
    }
    std::ifstream cmdline(processFolder / "cmdline", std::ios::binary);
    std::string first;
    std::getline(cmdline, first, '\0');
    return first;
}

bool matches(const std::string& executable, std::string_view name)
{
    if (executable.empty()) return false;
    const std::string wanted = upperName(name);
    if (upperName(executable) == wanted) return true;
    return upperName(fs::path(executable).filename().string()) == wanted;
}

std::optional<pid_t> firstMatch(std::string_view name)
{
    if (name.empty()) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return std::nullopt;
    for (const auto& entry : it) {
        const std::string pidText = entry.path().filename().string();
        if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
        if (matches(executableOf(entry.path()), name)) return static_cast<pid_t>(std::stol(pidText));
    }
    return std::nullopt;
}

// Gone, or a zombie waiting for its parent: either way it no longer runs.
bool hasEnded(pid_t pid)
{
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

bool waitForEnd(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!hasEnded(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

bool isProcessRunning(std::string_view name)
{
    return firstMatch(name).has_value();
}

bool killProcess(std::string_view name)
{
    const auto pid = firstMatch(name);
    if (!pid) return false;
    // A service is asked to stop first so it can release its ports; one that does not
    // listen is ended the hard way, as callers restart it right after.
    if (::kill(*pid, SIGTERM) != 0) return errno == ESRCH;
    if (waitForEnd(*pid, std::chrono::milliseconds(1500))) return true;
    if (::kill(*pid, SIGKILL) != 0) return errno == ESRCH;
    return waitForEnd(*pid, std::chrono::milliseconds(1000));
}

} // namespace station
