#pragma once

#include "central/CentralMessages.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace station::central {

using SteadyTime = std::chrono::steady_clock::time_point;

struct StateUpdate {
    StationTopic topic;
    LaneState state;
    bool retained = false;
    SteadyTime receivedAt;
};

struct OnlineUpdate {
    StationTopic topic;
    bool online = false;
};

struct EventUpdate {
    StationTopic topic;
    StationEvent event;
};

struct EvidenceUpdate {
    StationTopic topic;
    std::shared_ptr<const std::string> jpeg;
};

struct ResultUpdate {
    StationTopic topic;
    CommandResult result;
};

// What came in since the window last looked.
struct InboxBatch {
    std::vector<StateUpdate> states; // the newest of each lane only
    std::vector<OnlineUpdate> online;
    std::vector<EventUpdate> events; // in the order they came
    std::vector<EvidenceUpdate> evidence;
    std::vector<ResultUpdate> results;
    std::uint64_t malformed = 0;     // refused since the last batch
    std::string lastMalformed;       // "topic: reason" of the last one refused
    std::uint64_t overflowed = 0;    // dropped because the window fell behind
};

// Between the broker's network thread and the window: messages are parsed where they arrive,
// and a lane's state replaces the one still waiting for it, so however fast the stations
// publish the window takes at most one state per lane per look. Every queue is bounded:
// a flood of messages, of stations or of large payloads costs a fixed amount of memory.
class BrokerInbox {
public:
    static constexpr std::size_t kMaxWaitingStates = 20000;
    static constexpr std::size_t kMaxWaitingEvents = 20000;
    static constexpr std::size_t kMaxWaitingEvidence = 16;
    static constexpr std::size_t kMaxWaitingOther = 4000;

    // Network thread; never blocks for longer than a parse and a short lock.
    void accept(const std::string& topic, const std::string& payload, bool retained, SteadyTime now);
    // Window thread.
    InboxBatch take();

private:
    void refuse(const std::string& topic, const std::string& reason);

    std::mutex m_mutex;
    std::unordered_map<std::string, StateUpdate> m_states;
    std::vector<OnlineUpdate> m_online;
    std::deque<EventUpdate> m_events;
    std::deque<EvidenceUpdate> m_evidence;
    std::vector<ResultUpdate> m_results;
    std::uint64_t m_malformed = 0;
    std::string m_lastMalformed;
    std::uint64_t m_overflowed = 0;
};

} // namespace station::central
