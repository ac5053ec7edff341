/*
 * Keeps one numbered log of events, which threads add to and wait on. record() stamps an event,
 * optionally prints it and appends it as a JSON line to a file, then stores it in a bounded queue
 * and wakes the waiters. waitFor() and since() read that queue by sequence number, so a caller can
 * take lastSeq() before an action and then look only at what followed. One mutex guards the queue,
 * the counter, the closed flag and both outputs, which therefore keep sequence order.
 */
#include "Transcript.h"

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace station::sim {

namespace {

std::string clockText(std::chrono::system_clock::time_point at)
{
    const auto t = std::chrono::system_clock::to_time_t(at);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&t, &local);
    std::ostringstream out;
    out << std::put_time(&local, "%H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << ms;
    return out.str();
}

// Counts UTF-8 lead bytes as two columns and skips continuation bytes. "truck 闽D12345" is 15 bytes
// but 14 columns, so width 26 adds 12 spaces. Text that is already too wide is returned uncut.
std::string padded(const std::string& text, std::size_t width)
{
    // Terminals give a Chinese character two columns; count them so that plates line up.
    std::size_t columns = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) ++columns;
        else if (b >= 0xC0) columns += 2;
    }
    return columns >= width ? text : text + std::string(width - columns, ' ');
}

} // namespace

nlohmann::json YardEvent::toJson() const
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return {{"seq", seq}, {"timeMs", ms}, {"time", clockText(at)}, {"lane", lane}, {"device", device},
            {"kind", kind},  {"text", text}, {"detail", detail}};
}

std::string YardEvent::line() const
{
    std::string out = clockText(at) + "  " + padded(lane, 8) + "  " + padded(device, 26) + "  " + padded(kind, 8);
    if (!text.empty()) out += "  " + text;
    return out;
}

Transcript::Transcript(std::filesystem::path jsonlFile, bool echo) : m_echo(echo)
{
    if (!jsonlFile.empty()) {
        std::error_code ec;
        // The error code keeps a failure here from throwing; if the file then can't be opened,
        // record() goes on without it.
        std::filesystem::create_directories(jsonlFile.parent_path(), ec);
        m_file.open(jsonlFile, std::ios::app);
    }
}

std::uint64_t Transcript::record(std::string lane, std::string device, std::string kind, std::string text,
                                 nlohmann::json detail)
{
    std::lock_guard lock(m_mutex);
    YardEvent event;
    event.seq = m_nextSeq++;
    event.at = std::chrono::system_clock::now();
    event.lane = std::move(lane);
    event.device = std::move(device);
    event.kind = std::move(kind);
    event.text = std::move(text);
    // Anything but an object, such as null or an array, becomes an empty object, so readers can
    // rely on the type.
    event.detail = detail.is_object() ? std::move(detail) : nlohmann::json::object();
    if (m_echo) {
        std::fputs((event.line() + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    if (m_file.is_open()) {
        // Texts from the station may hold bytes that are not UTF-8; replace them instead of throwing.
        m_file << event.toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        m_file.flush();
    }
    m_events.push_back(std::move(event));
    if (m_events.size() > kKeptEvents) m_events.pop_front();
    m_changed.notify_all();
    return m_nextSeq - 1;
}

std::uint64_t Transcript::lastSeq() const
{
    std::lock_guard lock(m_mutex);
    return m_nextSeq - 1;
}

// The predicate runs with the mutex held, so it must not call back into this transcript.
std::optional<YardEvent> Transcript::waitFor(const std::function<bool(const YardEvent&)>& predicate,
                                             std::uint64_t afterSeq, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    std::uint64_t checked = afterSeq;
    // Sequence numbers are contiguous, so the first unchecked event is found by arithmetic.
    auto scan = [&]() -> std::optional<YardEvent> {
        if (m_events.empty()) return std::nullopt;
        const std::uint64_t first = m_events.front().seq;
        // With first = 5 and checked = 7 the scan starts at index 3, which is event 8. If the
        // queue has already dropped events past checked, it starts at the front, and the
        // comparison avoids unsigned wrap-around.
        std::size_t index = checked + 1 > first ? static_cast<std::size_t>(checked + 1 - first) : 0;
        for (; index < m_events.size(); ++index)
            if (predicate(m_events[index])) return m_events[index];
        checked = std::max(checked, m_events.back().seq);
        return std::nullopt;
    };
    for (;;) {
        // Scanning before testing m_closed lets an event that is already recorded win over
        // closing.
        if (auto hit = scan()) return hit;
        if (m_closed) return std::nullopt;
        // The last scan catches an event recorded just as the deadline passed.
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) return scan();
    }
}

std::vector<YardEvent> Transcript::since(std::uint64_t afterSeq) const
{
    std::lock_guard lock(m_mutex);
    std::vector<YardEvent> out;
    for (const auto& event : m_events)
        if (event.seq > afterSeq) out.push_back(event);
    return out;
}

void Transcript::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
}

bool Transcript::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

} // namespace station::sim
