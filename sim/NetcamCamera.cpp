/*
 * Plays a lane camera over TCP with one JSON message per line. An accept thread greets each
 * connection and gives it a reader thread, which cuts the bytes into lines and passes them through
 * handleLine() and, for serial data, handleSerial() to the transcript. In the other direction
 * sendPlate() and sendStatus() go through broadcast() and writeLine() on the caller's thread.
 * m_mutex guards the connection list and the state that view() reports, and it is released before
 * sending, joining or recording. start() must succeed before stations can connect, and stop()
 * joins all the threads.
 */
#include "NetcamCamera.h"

#include "HostPort.h"
#include "PlatePicture.h"
#include "Transcript.h"

#include "devices/Base64.h"
#include "devices/LaneFrames.h"
#include "util/TextCodec.h"
#include "util/TextUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace station::sim {

namespace {

// Two digits a byte with blanks between, so the bytes 00 64 FF become "00 64 FF". Only the first
// limit bytes are shown, and an ellipsis marks the cut.
std::string hexOf(const std::string& bytes, std::size_t limit = 256)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        if (i) out += ' ';
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    if (bytes.size() > limit) out += " …";
    return out;
}

// What the camera says for a list of recorded phrase numbers; a number outside the table
// (or the blank that stands for a missing phrase) is heard as nothing and shown as "?".
std::string spokenClips(const std::string& codes)
{
    const auto& table = voicePhraseTable();
    std::string spoken;
    std::size_t start = 0;
    // <= gives the text after the last comma its turn even when it is empty. In "1,,2" the middle
    // item is empty but a comma follows, so it adds "?". In "1," the last item is empty at the end
    // of the text and adds nothing.
    while (start <= codes.size()) {
        auto end = codes.find(',', start);
        if (end == std::string::npos) end = codes.size();
        const std::string item = codes.substr(start, end - start);
        int index = -1;
        const auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), index);
        if (ec == std::errc() && p == item.data() + item.size() && index >= 0 &&
            static_cast<std::size_t>(index) < table.size())
            spoken += table[index];
        else if (!item.empty() || end < codes.size())
            spoken += '?';
        start = end + 1;
    }
    return spoken;
}

} // namespace

NetcamCamera::NetcamCamera(std::string lane, std::string address, Transcript& transcript)
    : m_lane(std::move(lane)), m_transcript(transcript)
{
    if (const auto parsed = parseHostPort(address, 8117)) {
        m_host = parsed->host;
        m_port = parsed->port;
    } else {
        m_host = address; // start() reports it
    }
}

NetcamCamera::~NetcamCamera()
{
    stop();
}

std::string NetcamCamera::address() const
{
    return m_host + ":" + std::to_string(m_port);
}

std::string NetcamCamera::device() const
{
    return "camera " + address();
}

Result<void> NetcamCamera::start()
{
    if (m_listenFd >= 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_port));
    // The constructor keeps an address it could not parse whole in m_host, so it fails here again
    // and becomes an error. For a good host, inet_pton also fills in the address to bind.
    if (!parseHostPort(m_host, 0) || inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr) != 1)
        return Error{-1, "camera address is not a loopback IPv4 address: " + m_host};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error{errno, std::strerror(errno)};
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        // Built before close(), which may overwrite errno.
        Error error{errno, "camera " + address() + ": " + std::strerror(errno)};
        ::close(fd);
        return error;
    }
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    // With port 0 the system picks the port. Keeping it makes address() show the real one, and a
    // later start() asks for the same port again.
    m_port = ntohs(addr.sin_port);
    m_listenFd = fd;
    // Reset before the thread starts, because acceptLoop() checks it first and would end at once
    // after an earlier stop().
    m_stopping = false;
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return {};
}

// The accept thread is joined first, so the list can no longer grow when it is taken.
void NetcamCamera::stop()
{
    if (m_listenFd < 0) return;
    m_stopping = true;
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(m_mutex);
        // The list is taken out under the lock but joined outside it: a reader may be waiting for
        // m_mutex in handleLine(), and joining it with the lock held would deadlock.
        connections.swap(m_connections);
    }
    // All sockets are shut down before the first join, so the readers wind down side by side. Each
    // descriptor is closed only after its reader has ended, as the system could otherwise give the
    // same number to a new socket while the reader still polls it.
    for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : connections) {
        if (c->reader.joinable()) c->reader.join();
        ::close(c->fd);
    }
    ::close(m_listenFd);
    m_listenFd = -1;
}

void NetcamCamera::acceptLoop()
{
    while (!m_stopping) {
        pollfd p{m_listenFd, POLLIN, 0};
        // A short poll keeps shut-down prompt without a wake-up pipe.
        if (::poll(&p, 1, 100) <= 0) {
            reapFinished();
            continue;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A station that stops reading must not stall the trucks that send through this camera:
        // a write that cannot go on for a few seconds drops that connection instead.
        const timeval sendLimit{kSendTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        bool online = true;
        {
            // Reading m_online and joining the list are one step. A sendStatus() that changes the
            // flag later finds this connection in the list, and an earlier one shows in the
            // greeting.
            std::lock_guard lock(m_mutex);
            online = m_online;
            m_connections.push_back(connection);
        }
        m_transcript.record(m_lane, device(), "connect", "工作站已连接");
        writeLine(*connection, nlohmann::json{{"type", "status"}, {"online", online}}.dump());
        // The thread holds its own shared_ptr, so the Connection lasts until readLoop() returns,
        // even after the list has dropped it.
        connection->reader = std::thread([this, connection] { readLoop(connection); });
        reapFinished();
    }
}

// Runs only on the accept thread. Readers cannot join themselves, so they set done and leave the
// join and the close to this method.
void NetcamCamera::reapFinished()
{
    std::list<std::shared_ptr<Connection>> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->done) {
                finished.push_back(*it);
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (c->reader.joinable()) c->reader.join();
        ::close(c->fd);
    }
}

// Ends on stop, a closed peer, a socket error or an overlong line. It shuts the socket down but
// does not close it, which is left to whoever joins the thread.
void NetcamCamera::readLoop(const std::shared_ptr<Connection>& connection)
{
    std::string buffer;
    char chunk[65536];
    while (!m_stopping) {
        pollfd p{connection->fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = ::recv(connection->fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // One recv may bring several lines or part of one. With "a\nb\nc" in the buffer, "a" and
        // "b" are handled, start ends at 4, and "c" stays for the next read.
        for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1)
            handleLine(buffer.substr(start, end - start));
        buffer.erase(0, start);
        // Checked after the complete lines are gone, so it measures the unfinished rest and bounds
        // what a peer that never sends a newline can make us store.
        if (buffer.size() > kMaxLine) {
            m_transcript.record(m_lane, device(), "badLine", "行过长,断开连接", {{"bytes", buffer.size()}});
            break;
        }
    }
    ::shutdown(connection->fd, SHUT_RDWR);
    if (!m_stopping) m_transcript.record(m_lane, device(), "disconnect", "工作站已断开");
    // Must stay the last step: once it is set, the accept thread may join this thread and close
    // the socket.
    connection->done = true;
}

void NetcamCamera::handleLine(const std::string& raw)
{
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    // With exceptions turned off, broken JSON gives a discarded value instead of a throw that
    // would end the process from this thread.
    const auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        m_transcript.record(m_lane, device(), "badLine", "不是JSON对象,已忽略", {{"line", line.substr(0, 200)}});
        return;
    }
    const auto typeIt = message.find("type");
    if (typeIt == message.end() || !typeIt->is_string()) return;
    const std::string type = typeIt->get<std::string>();
    if (type == "gate") {
        {
            std::lock_guard lock(m_mutex);
            ++m_gateCount;
        }
        m_transcript.record(m_lane, device(), "gate", "道闸抬杆");
    } else if (type == "serial") {
        const auto data = message.find("data");
        const auto bytes = data != message.end() && data->is_string() ? base64::decode(data->get<std::string>())
                                                                        : std::nullopt;
        // Missing data, data that is not a string and a failed decode all end here.
        if (!bytes) {
            m_transcript.record(m_lane, device(), "badLine", "串口数据不是base64,已忽略");
            return;
        }
        handleSerial(*bytes);
    } else if (type == "voice") {
        const auto codes = message.find("codes");
        // Missing or non-string codes count as empty, so the clip event is still recorded, with no
        // spoken text.
        const std::string text = codes != message.end() && codes->is_string() ? codes->get<std::string>() : "";
        m_transcript.record(m_lane, device(), "clips", spokenClips(text), {{"codes", text}});
    }
    // Any other type is ignored, as the protocol asks.
}

// Tries the bytes as a lane frame first, then as a damaged frame by its head, and last as plain
// GBK text.
void NetcamCamera::handleSerial(const std::string& bytes)
{
    // The length is given because the head begins with a zero byte, where a plain C string would
    // end.
    static const std::string kHead("\x00\x64\xFF\xFF", 4);
    if (const auto frame = parseLaneFrame(bytes)) {
        const std::string text = frame->textUtf8();
        if (frame->command == kDisplayCommand) {
            {
                // Window 2 has its own text, and any other window number lands in window 1.
                std::lock_guard lock(m_mutex);
                (frame->window == 2 ? m_window2 : m_window1) = text;
            }
            m_transcript.record(m_lane, device(), "display", text,
                                {{"window", frame->window}, {"hex", hexOf(bytes, 64)}});
        } else {
            {
                std::lock_guard lock(m_mutex);
                m_lastVoice = text;
            }
            m_transcript.record(m_lane, device(), "voice", text, {{"option", frame->option}, {"hex", hexOf(bytes, 64)}});
        }
        return;
    }
    // Input shorter than four bytes compares unequal, so it falls through to plain text.
    if (bytes.compare(0, kHead.size(), kHead) == 0) {
        // Looks like a frame but fails its checks: most likely a wrong CRC or length byte.
        m_transcript.record(m_lane, device(), "badFrame", "帧校验失败", {{"hex", hexOf(bytes)}});
        return;
    }
    m_transcript.record(m_lane, device(), "serial", gbkToUtf8(bytes), {{"hex", hexOf(bytes)}});
}

// writeMutex keeps each line whole, since the greeting and broadcasts may come from different
// threads. False means the connection was given up.
bool NetcamCamera::writeLine(Connection& connection, const std::string& line)
{
    std::lock_guard lock(connection.writeMutex);
    const std::string data = line + "\n";
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would kill the process. A send may take only part of the data, so the loop goes on from
        // sent.
        const ssize_t n = ::send(connection.fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send timeout ends here too. Part of the line may already be out, so the stream cannot
        // be continued; the shutdown wakes the reader, which then marks the connection done.
        if (n <= 0) {
            ::shutdown(connection.fd, SHUT_RDWR);
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Works on a copy of the list, because a send can block for seconds and would hold up everything
// that needs m_mutex.
int NetcamCamera::broadcast(const std::string& line)
{
    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& c : m_connections)
            if (!c->done) connections.push_back(c);
    }
    int reached = 0;
    for (const auto& c : connections)
        if (writeLine(*c, line)) ++reached;
    return reached;
}

int NetcamCamera::sendPlate(const std::string& plate)
{
    nlohmann::json message = {{"type", "plate"},
                              {"cameraAddress", m_host},
                              {"plate", plate},
                              {"extra", ""},
                              {"fullPicture", base64::encode(sceneJpeg(plate))},
                              {"plateCloseup", base64::encode(plateCloseupJpeg(plate))}};
    {
        // Plate and time change under one lock, so lastPlate() returns a matching pair. They are
        // stored even when no station is connected.
        std::lock_guard lock(m_mutex);
        m_lastPlate = plate;
        m_lastPlateAt = std::chrono::steady_clock::now();
    }
    const int reached = broadcast(message.dump());
    m_transcript.record(m_lane, device(), "plate", plate, {{"connections", reached}});
    return reached;
}

void NetcamCamera::sendStatus(bool online)
{
    {
        std::lock_guard lock(m_mutex);
        m_online = online;
    }
    broadcast(nlohmann::json{{"type", "status"}, {"online", online}}.dump());
    m_transcript.record(m_lane, device(), "status", online ? "在线" : "离线");
}

// A connection whose reader has ended may still be in the list until it is reaped, so it is left
// out of the count.
int NetcamCamera::connectionCount() const
{
    std::lock_guard lock(m_mutex);
    int count = 0;
    for (const auto& c : m_connections)
        if (!c->done) ++count;
    return count;
}

std::pair<std::string, std::chrono::steady_clock::time_point> NetcamCamera::lastPlate() const
{
    std::lock_guard lock(m_mutex);
    return {m_lastPlate, m_lastPlateAt};
}

// Counts the connections itself, because connectionCount() would lock m_mutex a second time.
// address() takes no lock and may be called here.
nlohmann::json NetcamCamera::view() const
{
    std::lock_guard lock(m_mutex);
    int connections = 0;
    for (const auto& c : m_connections)
        if (!c->done) ++connections;
    return {{"address", address()}, {"lane", m_lane},       {"online", m_online},   {"connections", connections},
            {"window1", m_window1}, {"window2", m_window2}, {"gates", m_gateCount}, {"lastVoice", m_lastVoice}};
}

} // namespace station::sim
