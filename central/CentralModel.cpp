/*
 * Merges batches of broker messages into the room's picture of the stations and hands back what
 * changed. Messages come in through apply(), which works through online notices, lane states,
 * events, pictures and command answers in that order, creating stations as they are first heard
 * of. It then rebuilds the wall order and the alarm list where needed and judges the liveness of
 * the stations it touched. Open alarms are drawn from the lanes' own lists and from events, less
 * those already decided. Silence brings no message, so refreshLiveness() has to be called from
 * time to time.
 */
#include "central/CentralModel.h"

#include <algorithm>

namespace station::central {

namespace {

int laneIndex(Lane lane)
{
    return lane == Lane::Arrival ? 0 : 1;
}

bool contains(const std::deque<std::string>& ids, const std::string& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

// Finds the station or creates it at first mention. For a new station beyond kMaxStations it
// counts the message as dropped and returns null, and callers skip the update. Each StationInfo
// sits behind a unique_ptr and is not removed again, so the pointers in m_ordered stay good while
// the map grows.
StationInfo* CentralModel::stationFor(const StationTopic& topic, ModelChanges& changes)
{
    std::string key = stationKey(topic.site, topic.station);
    if (const auto it = m_stations.find(key); it != m_stations.end())
        return it->second.get();
    if (m_stations.size() >= kMaxStations) {
        ++changes.dropped;
        return nullptr;
    }
    auto info = std::make_unique<StationInfo>();
    info->key = key;
    info->site = topic.site;
    info->station = topic.station;
    StationInfo* raw = info.get();
    m_stations.emplace(std::move(key), std::move(info));
    changes.wallLayout = true;
    return raw;
}

ModelChanges CentralModel::apply(InboxBatch batch, SteadyTime now, std::int64_t wallNowMs)
{
    ModelChanges changes;
    changes.malformed = batch.malformed;
    changes.lastMalformed = std::move(batch.lastMalformed);
    changes.dropped = batch.overflowed;

    for (OnlineUpdate& update : batch.online) {
        StationInfo* info = stationFor(update.topic, changes);
        if (!info)
            continue;
        info->online = update.online;
        changes.stations.insert(info->key);
    }
    for (StateUpdate& update : batch.states) {
        StationInfo* info = stationFor(update.topic, changes);
        if (!info)
            continue;
        LaneView& lane = info->lanes[laneIndex(update.topic.lane)];
        // Compares ids position by position with the state held so far, so it must run before the
        // new state is moved in. A lane's first state counts as a change even when its list is
        // empty.
        const auto sameAlarms = [&] {
            if (!lane.known || lane.state.alarms.size() != update.state.alarms.size())
                return false;
            for (std::size_t i = 0; i < update.state.alarms.size(); ++i)
                if (lane.state.alarms[i].id != update.state.alarms[i].id)
                    return false;
            return true;
        };
        const bool alarmsChanged = !sameAlarms();
        lane.known = true;
        lane.retained = update.retained;
        lane.receivedAt = update.receivedAt;
        lane.unpaintedSinceMs = update.state.timeMs;
        lane.state = std::move(update.state);
        changes.stations.insert(info->key);
        changes.alarms = changes.alarms || alarmsChanged;
        // The lane's own list is the truth from here on: alarms raised before this state and
        // not in it are closed.
        if (const auto raised = m_eventAlarms.find(info->key); raised != m_eventAlarms.end())
            changes.alarms = std::erase_if(raised->second, [&](const AlarmRow& row) {
                // A raised row that the new list does hold goes too, since rebuildAlarms then
                // shows it from the list. With a state of time 1500, a row of 1500 goes and one of
                // 1600 stays for a later state to settle.
                return row.lane == update.topic.lane && row.alarm.timeMs <= lane.state.timeMs;
            }) > 0 || changes.alarms;
    }
    for (EventUpdate& update : batch.events) {
        StationInfo* info = stationFor(update.topic, changes);
        if (!info)
            continue;
        // Events come in id order and may come twice (a station sends again what the broker
        // had not acknowledged): an id seen before is dropped.
        if (update.event.id <= info->lastEventId) {
            ++changes.dropped;
            continue;
        }
        info->lastEventId = update.event.id;
        const StationEvent& event = update.event;
        const auto lane = laneFromName(event.lane);
        if (event.kind == "alarm" && lane && !event.code.empty()) {
            auto& decided = m_decided[info->key];
            if (!contains(decided, event.code)) {
                auto& raised = m_eventAlarms[info->key];
                const bool known = std::any_of(raised.begin(), raised.end(),
                                               [&](const AlarmRow& row) { return row.alarm.id == event.code; });
                // The cap covers both lanes of the station together, hence twice the per-lane
                // limit. At the cap the alarm gets no row here, but its event is still stored
                // below.
                if (!known && raised.size() < kMaxAlarmsPerLane * 2) {
                    AlarmRow row{info->key, info->site, info->station, *lane,
                                 AlarmEntry{event.code, "", event.plate, event.text, event.timeMs}};
                    raised.push_back(std::move(row));
                }
                changes.alarms = true;
            }
        } else if (event.kind == "decision" && !event.code.empty()) {
            auto& decided = m_decided[info->key];
            // The id is remembered because the lane's last state may still list the alarm;
            // rebuildAlarms hides it meanwhile. With 64 kept, the 65th decision pushes out the
            // oldest.
            decided.push_back(event.code);
            if (decided.size() > kDecisionsKept)
                decided.pop_front();
            std::erase_if(m_eventAlarms[info->key], [&](const AlarmRow& row) { return row.alarm.id == event.code; });
            changes.alarms = true;
        }
        if (m_events.size() >= kMaxEvents)
            m_events.pop_front();
        // The local reference event points into update, so this move has to come after its last
        // use.
        m_events.push_back({info->key, std::move(update.event)});
        changes.events.push_back(&m_events.back());
    }
    for (EvidenceUpdate& update : batch.evidence) {
        StationInfo* info = stationFor(update.topic, changes);
        if (!info)
            continue;
        if (m_evidence.size() >= kMaxEvidence)
            m_evidence.pop_front();
        m_evidence.push_back({info->key, update.topic.journalId, std::move(update.jpeg)});
        changes.evidence.push_back(&m_evidence.back());
    }
    for (ResultUpdate& update : batch.results) {
        const std::string key = stationKey(update.topic.site, update.topic.station);
        // Only answers to this console's own commands, from the station they went to.
        for (SentCommand& sent : m_commands) {
            // An answer counts once: the first match leaves the Sent state, so a repeated answer
            // finds nothing, nor does one to a command marked NotSent.
            if (sent.command.id == update.result.id && sent.stationKey == key && sent.state == CommandState::Sent) {
                sent.state = CommandState::Answered;
                sent.ok = update.result.ok;
                sent.text = update.result.text;
                changes.answeredCommands.push_back(sent.command.id);
                break;
            }
        }
    }

    // This comes before the alarms, because rebuildAlarms walks m_ordered and would miss a station
    // that is new in this batch. The map is sorted by key, which gives the wall its order.
    if (changes.wallLayout) {
        m_ordered.clear();
        m_ordered.reserve(m_stations.size());
        for (auto& [key, info] : m_stations)
            m_ordered.push_back(info.get());
    }
    if (changes.alarms)
        rebuildAlarms(changes);
    // This comes last, since rebuildAlarms adds the stations whose number of open alarms changed.
    for (const std::string& key : changes.stations)
        if (StationInfo* info = m_stations.at(key).get())
            info->live = isLive(*info, now, wallNowMs);
    return changes;
}

// Builds the list afresh, station by station: first the undecided alarms in the lanes' states,
// then those raised by events. An alarm found in both gives one row, taken from the state.
void CentralModel::rebuildAlarms(ModelChanges& changes)
{
    m_alarmRows.clear();
    for (StationInfo* info : m_ordered) {
        const auto decidedIt = m_decided.find(info->key);
        const auto decided = [&](const std::string& id) { return decidedIt != m_decided.end() && contains(decidedIt->second, id); };
        // Marks where this station's rows begin. The duplicate check compares ids only, so it must
        // not look at earlier stations' rows. With 7 rows before and 9 after, openAlarms becomes
        // 2.
        const std::size_t before = m_alarmRows.size();
        for (const Lane lane : {Lane::Arrival, Lane::Leave}) {
            const LaneView& view = info->lanes[laneIndex(lane)];
            if (!view.known)
                continue;
            for (const AlarmEntry& alarm : view.state.alarms)
                if (!decided(alarm.id))
                    m_alarmRows.push_back({info->key, info->site, info->station, lane, alarm});
        }
        if (const auto raised = m_eventAlarms.find(info->key); raised != m_eventAlarms.end()) {
            for (const AlarmRow& row : raised->second) {
                const bool shown = std::any_of(m_alarmRows.begin() + static_cast<std::ptrdiff_t>(before), m_alarmRows.end(),
                                               [&](const AlarmRow& r) { return r.alarm.id == row.alarm.id; });
                if (!shown)
                    m_alarmRows.push_back(row);
            }
        }
        const int open = static_cast<int>(m_alarmRows.size() - before);
        if (open != info->openAlarms)
            changes.stations.insert(info->key);
        info->openAlarms = open;
    }
    // Sorting waits until the loop is done, as it breaks up the per-station ranges. The cut comes
    // after it so that the oldest rows go; openAlarms keeps the full count.
    std::stable_sort(m_alarmRows.begin(), m_alarmRows.end(),
                     [](const AlarmRow& a, const AlarmRow& b) { return a.alarm.timeMs > b.alarm.timeMs; });
    if (m_alarmRows.size() > kMaxAlarmRows)
        m_alarmRows.resize(kMaxAlarmRows);
}

bool CentralModel::isLive(const StationInfo& station, SteadyTime now, std::int64_t wallNowMs)
{
    // An empty optional does not equal false, so a station whose online notice has not come is
    // judged by its lanes alone.
    if (station.online == false)
        return false;
    bool any = false;
    for (const LaneView& lane : station.lanes) {
        if (!lane.known)
            continue;
        // Exactly 15 s still counts as fresh. A retained state published 20 s ago and received
        // just now passes here but fails the next test. One fresh lane is enough for the station.
        if (now - lane.receivedAt > kStaleAfter)
            continue;
        // A retained state comes from the broker's memory at once, however old: its own time
        // tells. A live one is judged by when it came, so a station's clock a little off does
        // not grey it.
        if (lane.retained && wallNowMs - lane.state.timeMs > kStaleAfter.count())
            continue;
        any = true;
    }
    return any;
}

std::set<std::string> CentralModel::refreshLiveness(SteadyTime now, std::int64_t wallNowMs)
{
    std::set<std::string> changed;
    for (StationInfo* info : m_ordered) {
        const bool live = isLive(*info, now, wallNowMs);
        if (live != info->live) {
            info->live = live;
            changed.insert(info->key);
        }
    }
    return changed;
}

const StationInfo* CentralModel::station(const std::string& key) const
{
    const auto it = m_stations.find(key);
    return it == m_stations.end() ? nullptr : it->second.get();
}

std::vector<const StoredEvent*> CentralModel::events(const std::string& stationKey, std::size_t limit) const
{
    std::vector<const StoredEvent*> found;
    // The newest events sit at the back, so the walk goes backwards and stops at the limit; a
    // station with few events costs a walk through the whole store.
    for (auto it = m_events.rbegin(); it != m_events.rend() && found.size() < limit; ++it)
        if (it->stationKey == stationKey)
            found.push_back(&*it);
    return found;
}

const StoredEvidence* CentralModel::evidence(const std::string& stationKey, std::optional<std::int64_t> journalId) const
{
    for (auto it = m_evidence.rbegin(); it != m_evidence.rend(); ++it)
        if (it->stationKey == stationKey && (!journalId || it->journalId == *journalId))
            return &*it;
    return nullptr;
}

SentCommand& CentralModel::recordCommand(SentCommand command)
{
    // At the limit the oldest command goes, and a late answer to it then finds no match in apply.
    if (m_commands.size() >= kMaxCommands)
        m_commands.pop_front();
    m_commands.push_back(std::move(command));
    return m_commands.back();
}

const SentCommand* CentralModel::command(const std::string& id) const
{
    for (const SentCommand& sent : m_commands)
        if (sent.command.id == id)
            return &sent;
    return nullptr;
}

} // namespace station::central
