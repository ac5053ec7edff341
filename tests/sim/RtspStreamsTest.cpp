#include "RtspStreams.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace station::sim {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_complaints{0};

void countComplaint(const gchar*, GLogLevelFlags level, const gchar*, gpointer)
{
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) ++g_complaints;
}

// A viewer that keeps its connection busy with requests until told to stop, reconnecting
// whenever the camera drops it.
void chatter(int port, const std::atomic<bool>& stop)
{
    const std::string request = "OPTIONS rtsp://127.0.0.1:" + std::to_string(port) + "/cam1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    while (!stop) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            for (int i = 0; i < 500 && !stop; ++i)
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) break;
        } else {
            std::this_thread::sleep_for(10ms);
        }
        ::close(fd);
    }
}

// A camera taken away while its viewers talk to it closes their connections on the thread
// that serves them; closed from another, the library read from streams already gone and
// printed assertions by the thousand.
TEST(RtspStreamsTest, CameraTakenAwayWhileViewersTalk_LibraryStaysQuiet)
{
    RtspStreams streams({}, {});
    ASSERT_TRUE(streams.start());
    const int port = streams.port(1);
    const guint handler = g_log_set_handler(
        nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), &countComplaint, nullptr);
    const guint gioHandler = g_log_set_handler(
        "GLib-GIO", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), &countComplaint, nullptr);
    const guint glibHandler = g_log_set_handler(
        "GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), &countComplaint, nullptr);
    g_complaints = 0;

    std::atomic<bool> stop{false};
    std::vector<std::thread> viewers;
    for (int i = 0; i < 4; ++i) viewers.emplace_back(chatter, port, std::cref(stop));
    for (int round = 0; round < 15; ++round) {
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(streams.setStreaming(1, false));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(streams.setStreaming(1, true));
    }
    stop = true;
    for (auto& viewer : viewers) viewer.join();
    streams.stop();

    g_log_remove_handler(nullptr, handler);
    g_log_remove_handler("GLib-GIO", gioHandler);
    g_log_remove_handler("GLib", glibHandler);
    EXPECT_EQ(g_complaints.load(), 0);
}

} // namespace
} // namespace station::sim
