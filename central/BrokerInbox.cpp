/*
 * Sorts each incoming broker message by its topic, parses it, and holds the result until the
 * window collects everything at once. Parsing runs before the mutex is taken, so the lock covers
 * only short container work. A lane's state overwrites the waiting one, while the other kinds
 * queue up. When full, events and pictures give up their oldest entry, but states of new lanes,
 * online notices and command results are themselves turned away; both cases count as overflow.
 * take() swaps the containers out and restarts the counters, so each batch covers only the time
 * since the previous one.
 */
#include "central/BrokerInbox.h"

#include "util/Utf8.h"

namespace station::central {

namespace {

// A topic shown in a log line: cut short, and only printable characters, since it came
// from outside.
std::string shownTopic(const std::string& topic)
{
    std::string shown;
    for (const char c : topic.substr(0, 120))
        shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    // Checked after the cut, which counts bytes and can split a character.
    if (!isValidUtf8(shown))
        shown = "(不是UTF-8)";
    return shown;
}

} // namespace

// Takes the mutex itself, and std::mutex is not recursive, so accept() must call this before it
// locks.
void BrokerInbox::refuse(const std::string& topic, const std::string& reason)
{
    const std::lock_guard lock(m_mutex);
    ++m_malformed;
    m_lastMalformed = shownTopic(topic) + ": " + reason;
}

void BrokerInbox::accept(const std::string& topic, const std::string& payload, bool retained, SteadyTime now)
{
    auto parsed = parseTopic(topic);
    if (!parsed) {
        refuse(topic, parsed.error().message);
        return;
    }
    const StationTopic& where = parsed.value();
    switch (where.kind) {
    case TopicKind::State: {
        auto state = parseLaneState(payload, where);
        if (!state) {
            refuse(topic, state.error().message);
            return;
        }
        // For example "north/gate1/arrival". Neither name can contain a slash once parseTopic has
        // passed it, so two lanes never share a key.
        std::string key = stationKey(where.site, where.station);
        key += '/';
        key += laneName(where.lane);
        const std::lock_guard lock(m_mutex);
        auto it = m_states.find(key);
        if (it == m_states.end()) {
            // The limit applies only to a lane with nothing waiting; one already in the map is
            // still updated when the map is full.
            if (m_states.size() >= kMaxWaitingStates) {
                ++m_overflowed;
                return;
            }
            it = m_states.emplace(std::move(key), StateUpdate{}).first;
        }
        // Replacing a waiting state is normal and is not counted as overflow.
        it->second = StateUpdate{where, std::move(state.value()), retained, now};
        return;
    }
    case TopicKind::Online: {
        auto online = parseOnline(payload);
        if (!online) {
            refuse(topic, online.error().message);
            return;
        }
        const std::lock_guard lock(m_mutex);
        // Here the newcomer is dropped, so the notices already waiting keep their order without
        // gaps.
        if (m_online.size() >= kMaxWaitingOther) {
            ++m_overflowed;
            return;
        }
        m_online.push_back({where, online.value()});
        return;
    }
    case TopicKind::Events: {
        auto event = parseEvent(payload);
        if (!event) {
            refuse(topic, event.error().message);
            return;
        }
        const std::lock_guard lock(m_mutex);
        // The oldest give way: the newest events are what the operator is looking at.
        if (m_events.size() >= kMaxWaitingEvents) {
            m_events.pop_front();
            ++m_overflowed;
        }
        m_events.push_back({where, std::move(event.value())});
        return;
    }
    case TopicKind::Evidence: {
        // A payload of exactly 131072 bytes passes, one of 131073 is refused.
        if (payload.size() > kMaxEvidenceBytes) {
            refuse(topic, "picture of " + std::to_string(payload.size()) + " bytes");
            return;
        }
        // JPEG's start-of-image marker; anything else is no picture of a station.
        if (payload.size() < 4 || static_cast<unsigned char>(payload[0]) != 0xFF
            || static_cast<unsigned char>(payload[1]) != 0xD8) {
            refuse(topic, "not a JPEG picture");
            return;
        }
        // The copy is made before locking, and from then on only the pointer moves. With 16
        // pictures at most waiting, their bytes stay within 2 MiB.
        auto jpeg = std::make_shared<const std::string>(payload);
        const std::lock_guard lock(m_mutex);
        if (m_evidence.size() >= kMaxWaitingEvidence) {
            m_evidence.pop_front();
            ++m_overflowed;
        }
        m_evidence.push_back({where, std::move(jpeg)});
        return;
    }
    case TopicKind::CommandResult: {
        auto result = parseCommandResult(payload);
        if (!result) {
            refuse(topic, result.error().message);
            return;
        }
        const std::lock_guard lock(m_mutex);
        if (m_results.size() >= kMaxWaitingOther) {
            ++m_overflowed;
            return;
        }
        m_results.push_back({where, std::move(result.value())});
        return;
    }
    }
}

// Only swaps and counter resets happen under the lock; building the vectors waits until the
// network thread can get in again.
InboxBatch BrokerInbox::take()
{
    InboxBatch batch;
    std::unordered_map<std::string, StateUpdate> states;
    std::deque<EventUpdate> events;
    std::deque<EvidenceUpdate> evidence;
    {
        const std::lock_guard lock(m_mutex);
        states.swap(m_states);
        batch.online.swap(m_online);
        events.swap(m_events);
        evidence.swap(m_evidence);
        batch.results.swap(m_results);
        batch.malformed = m_malformed;
        // The batch starts with an empty string, so the swap also clears the member.
        batch.lastMalformed.swap(m_lastMalformed);
        batch.overflowed = m_overflowed;
        m_malformed = 0;
        m_overflowed = 0;
    }
    // The map has no defined order, so the states of different lanes come out in arbitrary order.
    batch.states.reserve(states.size());
    for (auto& [key, update] : states)
        batch.states.push_back(std::move(update));
    // Deques make dropping from the front cheap while waiting; the batch wants vectors, so the
    // elements are moved across, oldest first.
    batch.events.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    batch.evidence.assign(std::make_move_iterator(evidence.begin()), std::make_move_iterator(evidence.end()));
    return batch;
}

} // namespace station::central
