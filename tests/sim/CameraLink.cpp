/*
 * A blocking TCP client for the tests that exchanges JSON messages, one per line, with a camera.
 * Received bytes collect in m_buffer until next() can cut a whole line from them, and nextOfType
 * builds on next(). A failed connect leaves m_fd at -1, which the other methods take as "not
 * connected".
 */
#include "CameraLink.h"

#include "devices/Base64.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace station::test {

CameraLink::CameraLink(const std::string& host, int port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

CameraLink::~CameraLink()
{
    if (m_fd >= 0) ::close(m_fd);
}

bool CameraLink::sendRaw(const std::string& bytes)
{
    std::size_t sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return m_fd >= 0;
}

bool CameraLink::sendSerial(const std::string& bytes)
{
    return send({{"type", "serial"}, {"data", base64::encode(bytes)}});
}

std::optional<nlohmann::json> CameraLink::next(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One recv can bring several lines or half of one. After "a\nb\nc" two calls return a and
        // b from the buffer, and c waits for its line end.
        if (const auto end = m_buffer.find('\n'); end != std::string::npos) {
            const std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            // A line that is not JSON comes back as a discarded value, not as nullopt; nextOfType
            // passes over it.
            return nlohmann::json::parse(line, nullptr, false);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (m_fd < 0 || left.count() <= 0) return std::nullopt;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<nlohmann::json> CameraLink::nextOfType(const std::string& type, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // One deadline covers all skipped lines, so steady traffic of other types cannot prolong the
    // wait.
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line) return std::nullopt;
        if (line->is_object() && line->value("type", "") == type) return line;
    }
    return std::nullopt;
}

bool CameraLink::closedByPeer(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[4096];
    while (m_fd >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{m_fd, POLLIN, 0};
        // Short waits bring the loop back to the deadline check. Bytes that arrive are thrown away
        // and are lost to next().
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        // Zero is an orderly close; an error such as a reset counts as closed too.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
}

} // namespace station::test
