#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace station::test {

// A program a test starts, its standard output on a pipe to the test. Killed (SIGKILL) and
// reaped when the object goes, if it still runs.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    // What it wrote up to its first newline, waiting at most patience; "" when nothing came.
    std::string firstLine(std::chrono::milliseconds patience = std::chrono::seconds(10));
    // Ends it at once, as a power cut or an operator's kill -9 would.
    void kill();

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
};

} // namespace station::test
