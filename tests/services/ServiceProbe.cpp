// A stand-in service for the process control tests: reports how it was started into
// "probe.txt" in its working folder, then stays until it is ended (at most a minute).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main()
{
    char cwd[4096] = {};
    if (!getcwd(cwd, sizeof cwd)) return 1;
    const char* marker = std::getenv("SERVICE_PROBE_MARKER");
    // Descriptors beyond the standard three would be the station's, leaked into the service.
    int extra = 0;
    for (int fd = 3; fd < 256; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++extra;
    char stdinTarget[256] = {};
    if (readlink("/proc/self/fd/0", stdinTarget, sizeof stdinTarget - 1) < 0) stdinTarget[0] = '?';
    std::string blocked, ignored;
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
            if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
        }
    }
    {
        std::ofstream out("probe.txt.part");
        out << "cwd=" << cwd << "\n"
            << "marker=" << (marker ? marker : "") << "\n"
            << "sid=" << getsid(0) << "\n"
            << "ppid=" << getppid() << "\n"
            << "extraFds=" << extra << "\n"
            << "stdin=" << stdinTarget << "\n"
            << "blocked=" << blocked << "\n"
            << "ignored=" << ignored << "\n";
    }
    std::rename("probe.txt.part", "probe.txt");
    for (int i = 0; i < 600; ++i) usleep(100 * 1000);
    return 0;
}
