#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace station::fieldio::test {

// The built vantoComm as a child process with its standard error in a file; killed on
// destruction when still running.
class FieldProcess {
public:
    FieldProcess(std::vector<std::string> args, std::filesystem::path errorFile);
    ~FieldProcess();
    FieldProcess(const FieldProcess&) = delete;
    FieldProcess& operator=(const FieldProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // The port from the service's start line, once it is written.
    std::optional<int> waitForPort(std::chrono::milliseconds timeout);
    // Exit code, or nothing when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void terminate();
    std::string errorText() const;

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::filesystem::path m_errorFile;
};

std::filesystem::path vantoCommProgram();

// A weighing indicator's line as a pseudo-terminal: frames go into the master; the slave's
// path is linked at `link`, as a USB adapter's stable name would be.
class PtyLine {
public:
    explicit PtyLine(std::filesystem::path link);
    ~PtyLine();
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    bool write(const std::string& bytes);
    // What the service sent down the line since the last call (never waits).
    std::string read();
    // The adapter is pulled: the line hangs up and its path disappears.
    void unplug();
    bool plugged() const { return m_master >= 0; }

private:
    std::filesystem::path m_link;
    int m_master = -1;
};

// GET http://127.0.0.1:port/path; the body, or nothing when no reply came.
std::optional<std::string> getReply(int port, const std::string& path, int* status = nullptr);

// Repeats `probe` until it returns true or the time is up.
template <typename F>
bool eventually(F probe, std::chrono::milliseconds timeout = std::chrono::milliseconds(6000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return probe();
}

} // namespace station::fieldio::test
