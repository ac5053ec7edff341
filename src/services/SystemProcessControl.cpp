#include "services/ProcessControl.h"

#include "util/ProcessHelpers.h"
#include "util/StationPaths.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <system_error>

namespace station {

bool ProcessControl::exists(const std::string& name)
{
    return stationProgram(name).has_value();
}

bool SystemProcessControl::isRunning(const std::string& name)
{
    return isProcessRunning(name);
}

bool SystemProcessControl::kill(const std::string& name)
{
    return killProcess(name);
}

bool SystemProcessControl::start(const std::string& name)
{
    // Only a program of the station folder, or of the installed programs' folder, is ever
    // started, by its bare name; it works in the station folder either way.
    const std::optional<std::filesystem::path> found = stationProgram(name);
    if (!found) return false;
    const std::string program = found->string();
    const std::string workingFolder = stationFolder().string();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;

    // Double fork: the service is re-parented to init, lives on when the station ends and
    // never becomes our zombie. Between fork and exec only async-signal-safe calls are made.
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        const pid_t service = ::fork();
        if (service != 0) ::_exit(service < 0 ? 1 : 0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (null > STDERR_FILENO) ::close(null);
        }
        // The service starts as if from a shell: no signal the station blocks or ignores
        // (a broken pipe, say) stays blocked or ignored for it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction byDefault = {};
        byDefault.sa_handler = SIG_DFL;
        for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGQUIT})
            ::sigaction(signal, &byDefault, nullptr);
        // Sockets and files of the station are not the service's business.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        int error = 0;
        if (::chdir(workingFolder.c_str()) != 0) error = errno;
        if (error == 0) {
            char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execv(program.c_str(), argv);
            error = errno;
        }
        // exec failed: tell the station why, through the pipe that exec would have closed.
        [[maybe_unused]] const auto written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }

    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    const bool intermediateOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return intermediateOk && n == 0;
}

} // namespace station
