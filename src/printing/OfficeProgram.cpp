#include "printing/OfficeProgram.h"

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace station {

std::filesystem::path findOfficeProgram(const std::filesystem::path& program)
{
    auto executable = [](const std::filesystem::path& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    if (!program.empty()) return executable(program) ? program : std::filesystem::path();
    const char* path = std::getenv("PATH");
    std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue; // a relative PATH entry would follow the working folder
        for (const char* name : {"soffice", "libreoffice"}) {
            const auto candidate = std::filesystem::path(dir) / name;
            if (executable(candidate)) return candidate;
        }
    }
    return {};
}

std::string officeFileUrl(const std::filesystem::path& path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : std::filesystem::absolute(path).string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') url += static_cast<char>(c);
        else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

OfficeArgv::OfficeArgv(const std::filesystem::path& program, std::vector<std::string> args)
{
    texts.push_back(program.string());
    for (auto& a : args) texts.push_back(std::move(a));
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
}

void OfficeArgv::setTemporaryFolder(const std::filesystem::path& folder)
{
    envTexts.clear();
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::string_view(*entry).substr(0, 7) != "TMPDIR=") envTexts.emplace_back(*entry);
    envTexts.push_back("TMPDIR=" + folder.string());
    envPointers.clear();
    for (auto& t : envTexts) envPointers.push_back(t.data());
    envPointers.push_back(nullptr);
}

void execOffice(OfficeArgv& argv, OfficeSession session)
{
    if (session == OfficeSession::Session) setsid();
    else
        setpgid(0, 0);
    // An ignored signal stays ignored across exec; the office must die of a broken pipe or a
    // hang-up like any program, whatever the station chose for itself.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGCHLD}) sigaction(signal, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        if (devnull > STDERR_FILENO) close(devnull);
    }
    // Descriptors of the station (sockets, log files, the office's lock files) must not live
    // on in the program: a lock held by the office would count it as a station instance.
    if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0)
        for (int fd = STDERR_FILENO + 1; fd < 4096; ++fd) close(fd);
    if (argv.envPointers.empty())
        execv(argv.pointers[0], argv.pointers.data());
    else
        execve(argv.pointers[0], argv.pointers.data(), argv.envPointers.data());
    _exit(127);
}

pid_t spawnOffice(OfficeArgv& argv, OfficeSession session)
{
    const pid_t pid = fork();
    if (pid == 0) execOffice(argv, session);
    // Also set here: whichever of the two runs first, the group exists before the parent
    // may signal it.
    if (pid > 0 && session == OfficeSession::Group) setpgid(pid, pid);
    return pid;
}

} // namespace station
