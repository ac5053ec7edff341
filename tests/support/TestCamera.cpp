/*
 * Plays the camera's end of a line-based JSON protocol over TCP. One background thread accepts
 * connections, splits what arrives into lines and stores them as decoded commands, while the
 * test's own threads send events and wait on a condition variable for connections or commands.
 * m_mutex guards the connection list, the commands and the stop flag; m_sendMutex keeps a
 * descriptor from being closed while a send uses it. Where both are needed, m_sendMutex is taken
 * first. A pipe wakes the thread out of poll when it has to stop.
 */
#include "support/TestCamera.h"

#include "devices/Base64.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>

namespace station::test {

namespace {

bool sendAll(int fd, std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // One send may take only part of the bytes, so the loop goes on from the offset reached.
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

CameraCommand decodeCommand(std::string line)
{
    CameraCommand command;
    // Parsing without exceptions turns broken JSON into a value that is no object, so such a line
    // is still recorded, with only its raw text filled in.
    const auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_object()) {
        const auto text = [&](const char* key) {
            const auto it = message.find(key);
            return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        command.type = text("type");
        command.codes = text("codes");
        command.data = base64::decode(text("data")).value_or("<bad base64>");
    }
    command.line = std::move(line);
    return command;
}

} // namespace

TestCamera::TestCamera(std::string host, std::uint16_t port) : m_host(std::move(host)), m_port(port)
{
    // The pipe must exist before start(), whose thread polls it. Being non-blocking, it lets the
    // drain loops end once it is empty and keeps wake() from hanging when it is full.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    start();
}

TestCamera::~TestCamera()
{
    stop();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::string TestCamera::address() const
{
    return m_host + ":" + std::to_string(m_port);
}

void TestCamera::start()
{
    if (m_thread.joinable()) return;
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    ::inet_pton(AF_INET, m_host.c_str(), &address.sin_addr);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 8) != 0) {
        ::close(m_listener);
        m_listener = -1;
        throw std::runtime_error("test camera cannot listen on " + m_host + ":" + std::to_string(m_port));
    }
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    // With port 0 the system picks a free port. Keeping the number here gives address() something
    // to report and makes a later start() bind the same port again.
    m_port = ntohs(address.sin_port);
    // Drain stale wake bytes from an earlier stop.
    char drain[64];
    while (::read(m_wake[0], drain, sizeof drain) > 0) {
    }
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
}

void TestCamera::stop()
{
    if (!m_thread.joinable()) return;
    {
        // The flag is set before the wake byte is written, so the woken thread is sure to see it.
        // The lock is released before join(), because run() needs m_mutex to read the flag.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    wake();
    m_thread.join();
    // Only after the join is it certain that run() no longer uses these descriptors.
    closeAll();
    ::close(m_listener);
    m_listener = -1;
}

void TestCamera::wake()
{
    const char byte = 1;
    // A failed write on a full pipe does no harm: the unread bytes already make poll return.
    [[maybe_unused]] const auto written = ::write(m_wake[1], &byte, 1);
}

void TestCamera::closeAll()
{
    // Waits for a running send to finish, since a descriptor number closed in the middle of it
    // could be reused for something else. The order of the two locks matches sendBytes() and
    // run(); swapping it could deadlock.
    std::lock_guard send(m_sendMutex);
    std::lock_guard lock(m_mutex);
    for (int fd : m_connections) ::close(fd);
    m_connections.clear();
    m_changed.notify_all();
}

void TestCamera::run()
{
    std::map<int, std::string> buffers;
    for (;;) {
        // The poll set is rebuilt on each pass: the pipe at index 0, the listener at 1 and the
        // connections from 2. A connection accepted in this pass is therefore first read in the
        // next one.
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return;
            for (int fd : m_connections) fds.push_back({fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
            std::lock_guard lock(m_mutex);
            if (m_stopping) return;
        }
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Limits a blocked send to five seconds, so a station that stops reading cannot
                // hang the test.
                timeval timeout{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
                std::lock_guard lock(m_mutex);
                m_connections.push_back(fd);
                m_changed.notify_all();
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int fd = fds[i].fd;
            char chunk[64 * 1024];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                // Zero bytes mean the peer closed, a negative count an error; both end the
                // connection. Its buffer goes too, or a new connection given the same descriptor
                // number would start with an old half line.
                std::lock_guard send(m_sendMutex);
                std::lock_guard lock(m_mutex);
                std::erase(m_connections, fd);
                ::close(fd);
                buffers.erase(fd);
                m_changed.notify_all();
                continue;
            }
            std::string& buffer = buffers[fd];
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            // Takes out each complete line and keeps the rest for the next read. From "ab\ncd" it
            // records "ab", start becomes 3, and "cd" stays in the buffer.
            for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
                CameraCommand command = decodeCommand(buffer.substr(start, end - start));
                std::lock_guard lock(m_mutex);
                m_commands.push_back(std::move(command));
                m_changed.notify_all();
            }
            buffer.erase(0, start);
        }
    }
}

std::size_t TestCamera::connectionCount() const
{
    std::lock_guard lock(m_mutex);
    return m_connections.size();
}

bool TestCamera::waitForConnections(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_connections.size() >= count; });
}

bool TestCamera::waitForNoConnections(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_connections.empty(); });
}

std::size_t TestCamera::sendBytes(std::string_view bytes)
{
    std::lock_guard send(m_sendMutex);
    std::vector<int> targets;
    {
        std::lock_guard lock(m_mutex);
        // Sending from a copy leaves m_mutex free, so run() can go on recording commands while a
        // send blocks.
        targets = m_connections;
    }
    std::size_t reached = 0;
    for (int fd : targets)
        if (sendAll(fd, bytes)) ++reached;
    return reached;
}

std::size_t TestCamera::sendLine(std::string_view line)
{
    std::string bytes(line);
    bytes += '\n';
    return sendBytes(bytes);
}

std::size_t TestCamera::sendPlate(const TestPlate& plate)
{
    nlohmann::json message{{"type", "plate"}};
    if (!plate.cameraAddress.empty()) message["cameraAddress"] = plate.cameraAddress;
    if (!plate.plate.empty()) message["plate"] = plate.plate;
    if (!plate.extra.empty()) message["extra"] = plate.extra;
    // Pictures are raw bytes, which JSON text cannot hold, so they travel as base64.
    if (!plate.fullPicture.empty()) message["fullPicture"] = base64::encode(plate.fullPicture);
    if (!plate.plateCloseup.empty()) message["plateCloseup"] = base64::encode(plate.plateCloseup);
    // Unlike the plain strings above, an optional that holds an empty text is still sent.
    if (plate.brandText) message["brandText"] = *plate.brandText;
    if (plate.brandScores) message["brandScores"] = *plate.brandScores;
    return sendLine(message.dump());
}

std::size_t TestCamera::sendPlate(std::string plate)
{
    TestPlate event;
    event.plate = std::move(plate);
    return sendPlate(event);
}

std::size_t TestCamera::sendStatus(bool online)
{
    return sendLine(nlohmann::json{{"type", "status"}, {"online", online}}.dump());
}

std::size_t TestCamera::sendFrame(std::string_view jpeg)
{
    return sendLine(nlohmann::json{{"type", "frame"}, {"jpeg", base64::encode(jpeg)}}.dump());
}

std::vector<CameraCommand> TestCamera::commands() const
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

bool TestCamera::waitForCommands(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // Counts what has been recorded since the last clearCommands(), including lines that came
    // before this call; stop() and start() do not reset it.
    return m_changed.wait_for(lock, timeout, [&] { return m_commands.size() >= count; });
}

void TestCamera::clearCommands()
{
    std::lock_guard lock(m_mutex);
    m_commands.clear();
}

} // namespace station::test
