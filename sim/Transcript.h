#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace station::sim {

// One thing that happened in the yard: a truck moved, a camera saw a plate, the station
// opened a barrier or sent a text, the backend answered, a fault was injected.
struct YardEvent {
    std::uint64_t seq = 0;
    std::chrono::system_clock::time_point at;
    std::string lane;   // "arrival", "leave" or "yard"
    std::string device; // "camera 127.0.0.11:8117", "backend", "scale", "truck 闽D12345", ...
    std::string kind;   // "plate", "gate", "display", "voice", "clips", "serial", "call", ...
    std::string text;   // decoded, readable text
    nlohmann::json detail = nlohmann::json::object();

    nlohmann::json toJson() const;
    std::string line() const; // the readable form printed on standard output
};

// The yard's story. Every component records into it; trucks and tests wait on it.
// Thread-safe: cameras, HTTP handlers and truck threads record concurrently.
class Transcript {
public:
    // jsonlFile empty: keep events in memory only. echo: print each event's line on stdout.
    explicit Transcript(std::filesystem::path jsonlFile = {}, bool echo = false);

    std::uint64_t record(std::string lane, std::string device, std::string kind, std::string text,
                         nlohmann::json detail = nlohmann::json::object());

    std::uint64_t lastSeq() const;

    // Waits until an event after afterSeq satisfies the predicate (events already recorded
    // count too). Empty when the time-out passes or the transcript is closed.
    std::optional<YardEvent> waitFor(const std::function<bool(const YardEvent&)>& predicate,
                                     std::uint64_t afterSeq, std::chrono::milliseconds timeout) const;

    std::vector<YardEvent> since(std::uint64_t afterSeq) const;

    // Wakes every waiter for good; used at shut-down so no truck thread hangs.
    void close();
    bool closed() const;

private:
    static constexpr std::size_t kKeptEvents = 200000;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<YardEvent> m_events;
    std::uint64_t m_nextSeq = 1;
    bool m_closed = false;
    bool m_echo = false;
    std::ofstream m_file;
};

} // namespace station::sim
