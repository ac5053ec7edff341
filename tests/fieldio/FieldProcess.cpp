/*
 * Runs the service binary as a child process with its output appended to a file, and plays the
 * device end of a serial line through the master side of a pseudo-terminal. Output comes back
 * through that file alone: waitForPort searches it for the start line and uses wait to notice a
 * child that has already ended. The collected exit status stays in m_status, which keeps the
 * destructor and terminate from signalling a process id that was already reaped.
 */
#include "FieldProcess.h"

#include "support/TempStation.h"

#include <httplib.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace station::fieldio::test {

std::filesystem::path vantoCommProgram()
{
    return station::test::binaryFolder() / "bin" / "vantoComm";
}

FieldProcess::FieldProcess(std::vector<std::string> args, std::filesystem::path errorFile)
    : m_errorFile(std::move(errorFile))
{
    // The program's path becomes argv[0], which is also the path handed to posix_spawn, so PATH is
    // not searched.
    args.insert(args.begin(), vantoCommProgram().string());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams open the file separately; O_APPEND keeps them from overwriting each other, and
    // text of an earlier run stays.
    posix_spawn_file_actions_addopen(&actions, 1, m_errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, m_errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // With m_pid at -1, wait returns nothing at once and terminate does nothing.
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

FieldProcess::~FieldProcess()
{
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

std::string FieldProcess::errorText() const
{
    std::ifstream in(m_errorFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<int> FieldProcess::waitForPort(std::chrono::milliseconds timeout)
{
    static const std::regex started("监听 [0-9.]+:([0-9]+)");
    std::optional<int> port;
    eventually(
        [&] {
            std::smatch m;
            const auto text = errorText();
            if (std::regex_search(text, m, started)) port = std::stoi(m[1]);
            // A child that has ended will write no port, so the search stops before the time-out.
            return port.has_value() || wait(std::chrono::milliseconds(0)).has_value();
        },
        timeout);
    return port;
}

std::optional<int> FieldProcess::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_status && m_pid > 0) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // A signal death is told apart from an exit code: SIGTERM (15) gives 143.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Checked after waitpid, so even a time-out of 0 looks once.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_status;
}

void FieldProcess::terminate()
{
    if (m_pid > 0 && !m_status) ::kill(m_pid, SIGTERM);
}

PtyLine::PtyLine(std::filesystem::path link) : m_link(std::move(link))
{
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 || ::ptsname_r(m_master, name, sizeof name) != 0) {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
        return;
    }
    // Raw from the start, so that bytes written before the service sets the line up are not
    // rewritten by the line discipline either.
    termios tio{};
    ::tcgetattr(m_master, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_master, TCSANOW, &tio);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    std::error_code ec;
    // create_symlink fails on an existing path, so a left-over link goes first.
    std::filesystem::remove(m_link, ec);
    std::filesystem::create_symlink(name, m_link, ec);
}

PtyLine::~PtyLine()
{
    unplug();
}

bool PtyLine::write(const std::string& bytes)
{
    if (m_master < 0) return false;
    // The master does not block: a full buffer gives a short or failed write, reported as false.
    return ::write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string PtyLine::read()
{
    std::string bytes;
    char buffer[256];
    ssize_t got = 0;
    while (m_master >= 0 && (got = ::read(m_master, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
    return bytes;
}

void PtyLine::unplug()
{
    // The guard and the -1 make a second call harmless, as when the destructor follows unplug.
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
    std::error_code ec;
    std::filesystem::remove(m_link, ec);
}

std::optional<std::string> getReply(int port, const std::string& path, int* status)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    auto res = client.Get(("/" + path).c_str());
    if (!res) return std::nullopt;
    if (status) *status = res->status;
    return res->body;
}

} // namespace station::fieldio::test
