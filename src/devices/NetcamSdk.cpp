/*
 * Runs one background thread per opened camera, which connects over TCP, reads newline-framed JSON
 * messages and hands frames and plates to the caller's callbacks. Public calls turn a handle into
 * a shared connection under m_mutex and then work on that connection without the lock. Commands go
 * out on the calling thread, while the camera thread alone opens and closes the socket. An eventfd
 * interrupts that thread's waits when the connection is stopped.
 */
#include "devices/NetcamSdk.h"

#include "devices/Base64.h"
#include "devices/NetcamLines.h"
#include "util/Utf8.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace station {

namespace {

constexpr std::uint16_t kDefaultPort = 8117;

using Clock = std::chrono::steady_clock;

// Never returns a negative number, because poll() would take that as waiting forever. Less than a
// whole millisecond left counts as expired.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

// Shared by the handle map and its own thread, so it must be created through make_shared. It
// serves for one run: m_stopping is never cleared, and reopening a camera means a new Connection.
class NetcamSdk::Connection : public std::enable_shared_from_this<Connection>, private NetcamMessageSink {
public:
    Connection(Endpoint endpoint, const Options& options, FrameCallback onFrame,
               PlateCallback onPlate, void* context)
        : m_endpoint(std::move(endpoint)), m_options(options), m_onFrame(onFrame),
          m_onPlate(onPlate), m_context(context), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }

    ~Connection()
    {
        // Runs when the last owner lets go, which after a detach is the thread itself, so m_wake
        // stays open as long as run() can poll it.
        if (m_wake >= 0) ::close(m_wake);
    }

    bool start()
    {
        if (m_wake < 0) return false;
        // The thread keeps its connection alive: closing from inside a callback detaches it.
        m_thread = std::thread([self = shared_from_this()] { self->run(); });
        return true;
    }

    // A second call is harmless: once the thread is joined or detached it is no longer joinable.
    void stop()
    {
        // Set before the write, so a thread woken by the eventfd already sees it. The eventfd is
        // never read back, so it stays readable and later polls return at once too.
        m_stopping = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
        if (!m_thread.joinable()) return;
        // Closing from inside one of our own callbacks: the thread ends once it returns.
        if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
        else m_thread.join();
    }

    // A fresh connection counts as online until a status message says otherwise. This takes only
    // m_stateMutex, so a status query does not wait behind a slow write.
    bool online()
    {
        std::lock_guard lock(m_stateMutex);
        return m_socket >= 0 && !m_reportedOffline;
    }

    // 1 when the whole line went to a live connection. A line that cannot be written in
    // time drops the connection: a half-written line would garble everything after it.
    int sendLine(const std::string& line)
    {
        // The reader closes a socket only while holding the write lock, so fd stays ours.
        std::lock_guard lock(m_writeMutex);
        // Lock order is write mutex, then state mutex. The state lock ends with this block, so the
        // send below does not hold up online().
        int fd = -1;
        {
            std::lock_guard state(m_stateMutex);
            fd = m_socket;
        }
        if (fd < 0) return 0;
        const auto deadline = Clock::now() + m_options.writeTimeout;
        std::size_t sent = 0;
        while (sent < line.size()) {
            // The socket is non-blocking, so a send may take part of the line: of 10000 bytes,
            // 4000 may go first and the next round starts at offset 4000 with 6000 left.
            // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
            const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd writable{fd, POLLOUT, 0};
                const int wait = remainingMs(deadline);
                // Goes back to sending only if the socket became writable before the deadline.
                // Otherwise the shutdown below ends the connection; it leaves the descriptor open,
                // because run() is the one to close it.
                if (wait > 0 && ::poll(&writable, 1, wait) > 0 && !(writable.revents & (POLLERR | POLLHUP))) continue;
            }
            ::shutdown(fd, SHUT_RDWR);
            return 0;
        }
        return 1;
    }

private:
    // One round is connect, read until the connection ends, close, pause. The pause also follows a
    // failed connect, so with the default options an unanswering camera is tried about every 4
    // seconds: 2 for the connect timeout and 2 for the interval.
    void run()
    {
        while (!m_stopping) {
            const int fd = connectOnce();
            if (fd >= 0) {
                {
                    std::lock_guard lock(m_stateMutex);
                    m_socket = fd;
                    m_reportedOffline = false;
                }
                readLines(fd);
                {
                    // Unpublished before the close, so new senders get 0. Closing first would let
                    // the system reuse the number, and a sender could write into a stranger's
                    // descriptor.
                    std::lock_guard lock(m_stateMutex);
                    m_socket = -1;
                }
                // Wakes a writer waiting on a full socket, then waits for it to let go.
                ::shutdown(fd, SHUT_RDWR);
                std::lock_guard lock(m_writeMutex);
                ::close(fd);
            }
            waitWake(static_cast<int>(m_options.reconnectInterval.count()));
        }
    }

    void waitWake(int timeoutMs)
    {
        pollfd fd{m_wake, POLLIN, 0};
        ::poll(&fd, 1, timeoutMs);
    }

    // Returns a connected non-blocking socket that the caller must close, or -1. The host has
    // already passed parseAddress, so it is a numeric IPv4 address here.
    int connectOnce()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_endpoint.port);
        ::inet_pton(AF_INET, m_endpoint.host.c_str(), &address.sin_addr);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        if (errno == EINPROGRESS) {
            // Waits on the eventfd as well, so stop() need not sit out the connect timeout.
            pollfd fds[2] = {{fd, POLLOUT, 0}, {m_wake, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(m_options.connectTimeout.count())) > 0 && !m_stopping
                && (fds[0].revents & POLLOUT)) {
                // Writable only means that the attempt is over: a refused connection is reported
                // as writable too. SO_ERROR tells the two apart.
                int error = 0;
                socklen_t length = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
            }
        }
        ::close(fd);
        return -1;
    }

    // Returns when the peer closes, on a socket error, when the line buffer refuses more data, or
    // on stop. Cleanup is left to run().
    void readLines(int fd)
    {
        // New for each connection, so half a line from a dropped connection cannot be joined to
        // the first line of the next.
        NetcamLineBuffer lines(m_options.maxLineBytes);
        char chunk[64 * 1024];
        while (!m_stopping) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            // No timeout: a camera may stay silent for any length of time without losing its
            // connection.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (m_stopping || (fds[1].revents & POLLIN)) return;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n == 0) return;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return;
            }
            // One chunk may hold several lines or only part of one. The flag is checked after each
            // line, because the callback just run may have closed this camera.
            const bool reading = lines.add(std::string_view(chunk, static_cast<std::size_t>(n)), [this](std::string_view line) {
                readNetcamLine(line, *this);
                return !m_stopping.load();
            });
            if (!reading) return;
        }
    }

    void onStatus(bool online) override
    {
        std::lock_guard lock(m_stateMutex);
        // Changes only what online() answers; the socket stays open and commands can still be
        // sent.
        m_reportedOffline = !online;
    }

    void onFrame(const std::string& jpeg) override
    {
        if (m_onFrame) m_onFrame(m_context, reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size());
    }

    void onPlate(PlateCallbackData& data) override
    {
        if (!m_onPlate) return;
        // The caller's context is filled in here, just before the event is passed on.
        data.context = m_context;
        m_onPlate(data);
    }

    const Endpoint m_endpoint;
    const Options m_options;
    const FrameCallback m_onFrame;
    const PlateCallback m_onPlate;
    void* const m_context;
    const int m_wake;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    // Held for a whole line, so commands from different threads do not mix, and by run() while it
    // closes the socket.
    std::mutex m_writeMutex;
    // Guards m_socket and m_reportedOffline, and is held just long enough to read or set them.
    std::mutex m_stateMutex;
    int m_socket = -1;
    bool m_reportedOffline = false;
};

NetcamSdk::NetcamSdk() : NetcamSdk(Options{}) {}

NetcamSdk::NetcamSdk(Options options) : m_options(options) {}

NetcamSdk::~NetcamSdk()
{
    fini();
}

void NetcamSdk::init() {}

// Connections are taken out under the lock but stopped outside it: stop() joins a thread whose
// callback may be waiting for m_mutex. A repeated call finds an empty map, and cameras can be
// opened again afterwards.
void NetcamSdk::fini()
{
    std::map<std::uint32_t, std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(m_mutex);
        open.swap(m_connections);
    }
    for (auto& [handle, connection] : open) connection->stop();
}

std::optional<NetcamSdk::Endpoint> NetcamSdk::parseAddress(const std::string& address)
{
    const std::string_view text = trimBlanks(address);
    Endpoint endpoint;
    endpoint.port = kDefaultPort;
    std::string_view host = text;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        const std::string_view port = text.substr(colon + 1);
        // Five digits at most keeps the sum below within 99999, so it cannot overflow before the
        // range check.
        if (port.empty() || port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            // For "8200" the value grows 8, 82, 820, 8200. A second colon fails the digit test
            // above.
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        endpoint.port = static_cast<std::uint16_t>(value);
    }
    endpoint.host = std::string(host);
    in_addr parsed{};
    // Accepts dotted IPv4 only, so host names and an empty host are refused and no DNS lookup is
    // ever needed.
    if (::inet_pton(AF_INET, endpoint.host.c_str(), &parsed) != 1) return std::nullopt;
    return endpoint;
}

// Returns before the camera is connected; 0 means a bad address or a thread that was not started.
// The two flags are ignored.
std::uint32_t NetcamSdk::openPreview(const std::string& address, int, int, FrameCallback onFrame,
                                     PlateCallback onPlate, void* context)
{
    auto endpoint = parseAddress(address);
    if (!endpoint) return 0;
    // Held until the connection is in the map, so an early callback that looks up its handle waits
    // for the entry instead of missing it.
    std::lock_guard lock(m_mutex);
    // 0 is the failure value, so it is skipped when the counter wraps, as are handles still open.
    std::uint32_t handle = m_nextHandle++;
    while (handle == 0 || m_connections.count(handle)) handle = m_nextHandle++;
    auto connection = std::make_shared<Connection>(std::move(*endpoint), m_options, onFrame, onPlate, context);
    if (!connection->start()) return 0;
    m_connections.emplace(handle, std::move(connection));
    return handle;
}

void NetcamSdk::close(std::uint32_t handle)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_connections.find(handle);
        if (it == m_connections.end()) return;
        connection = std::move(it->second);
        m_connections.erase(it);
    }
    // Outside the lock: the thread may be inside a callback that calls back into us.
    connection->stop();
}

// Returns a shared owner, so a connection closed by another thread meanwhile lives until the
// caller is done with it.
std::shared_ptr<NetcamSdk::Connection> NetcamSdk::find(std::uint32_t handle)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_connections.find(handle);
    return it == m_connections.end() ? nullptr : it->second;
}

int NetcamSdk::getStatus(std::uint32_t handle)
{
    const auto connection = find(handle);
    return connection && connection->online() ? 1 : 0;
}

int NetcamSdk::sendLine(std::uint32_t handle, const std::string& line)
{
    const auto connection = find(handle);
    return connection ? connection->sendLine(line) : 0;
}

// 1 means the line was handed to the socket, not that the gate has moved. The newline ends the
// message.
int NetcamSdk::openGate(std::uint32_t handle)
{
    return sendLine(handle, R"({"type":"gate"})" "\n");
}

// Bytes 01 02 03 travel as "AQID". A null pointer is accepted only with a count of 0.
int NetcamSdk::transSerialPort(std::uint32_t handle, const std::uint8_t* bytes, std::size_t count)
{
    if (!bytes && count > 0) return 0;
    // Base64 needs no JSON escaping, so the line is put together directly.
    const std::string data(reinterpret_cast<const char*>(bytes), count);
    return sendLine(handle, R"({"type":"serial","data":")" + base64::encode(data) + "\"}\n");
}

// Compact dump() output stays on one line, since a newline inside codes is escaped; only the one
// appended here ends the message.
int NetcamSdk::broadcastGroup(std::uint32_t handle, const std::string& codes)
{
    // The codes are ASCII digits, commas and blanks; dump() keeps any stray byte valid JSON.
    return sendLine(handle, nlohmann::json{{"type", "voice"}, {"codes", codes}}.dump(-1, ' ', false,
                                                                                     nlohmann::json::error_handler_t::replace)
                                + "\n");
}

} // namespace station
