/*
 * Starts a program with its standard output on a pipe, reads the first line it writes, and ends
 * it. m_pid is positive only between a successful spawn and kill(), which resets it to -1, so the
 * destructor can call kill() again without signalling a process id that was already reaped.
 */
#include "support/ChildProcess.h"

#include <csignal>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace station::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv)
{
    int out[2];
    // With an empty argv or no pipe both members stay -1, and the other methods do nothing.
    if (argv.empty() || ::pipe(out) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        m_pid = -1;
    // The parent gives up its own copy of the write end next; while that stayed open, read() would
    // not see end of file after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    m_stdout = out[0];
}

ChildProcess::~ChildProcess()
{
    kill();
    if (m_stdout >= 0)
        ::close(m_stdout);
}

std::string ChildProcess::firstLine(std::chrono::milliseconds patience)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (m_stdout >= 0) {
        // Worked out again for each byte, so patience limits the whole line, not each wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready{m_stdout, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        // One byte at a time, so that nothing after the newline is taken from the pipe.
        char c = 0;
        if (::read(m_stdout, &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    return line;
}

void ChildProcess::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

} // namespace station::test
