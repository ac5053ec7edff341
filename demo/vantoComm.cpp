// The demo station's scale and IO service process. The yard simulator answers the scale
// and curtain queries on the loopback port itself; this small program is what the Monitor
// supervises in its place: it lives while that port answers and ends once the port has
// stayed silent for a while, so the Monitor's own checks see the service come and go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

volatile sig_atomic_t g_stop = 0;

void onStop(int)
{
    g_stop = 1;
}

bool portAnswers(const char* host, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool parsed = ::inet_pton(AF_INET, host, &address.sin_addr) == 1;
    const bool ok = parsed && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

int numberFromEnvironment(const char* name, int fallback, int low, int high)
{
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < low || value > high) return fallback;
    return static_cast<int>(value);
}

} // namespace

int main()
{
    struct sigaction stop = {};
    stop.sa_handler = onStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    // The station's settings name the service at the loopback port 44444; a yard that runs
    // its scale elsewhere (beside another yard on the same machine) says so here.
    const int port = numberFromEnvironment("VANTOCOMM_PORT", 44444, 1, 65535);
    const int graceSeconds = numberFromEnvironment("VANTOCOMM_GRACE_SECONDS", 30, 1, 3600);

    auto lastAnswer = std::chrono::steady_clock::now();
    while (!g_stop) {
        const auto now = std::chrono::steady_clock::now();
        if (portAnswers("127.0.0.1", port)) lastAnswer = now;
        else if (now - lastAnswer > std::chrono::seconds(graceSeconds)) {
            std::fprintf(stderr, "vantoComm: no scale service on 127.0.0.1:%d for %d s\n", port, graceSeconds);
            return 1;
        }
        for (int i = 0; i < 10 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
