#pragma once

#include "central/BrokerInbox.h"
#include "central/CentralMessages.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace station::central {

// A station's state is old, and its tile grey, when nothing came for this long (the stations
// publish at least every 5 s).
inline constexpr std::chrono::milliseconds kStaleAfter{15000};

struct LaneView {
    bool known = false;
    LaneState state;
    bool retained = false;
    SteadyTime receivedAt{};
    // The publish time of a state not yet painted, for the paint log; 0 when painted.
    std::int64_t unpaintedSinceMs = 0;
};

struct StationInfo {
    std::string key; // "site/station"
    std::string site;
    std::string station;
    std::optional<bool> online; // nothing heard yet
    LaneView lanes[2];
    std::int64_t lastEventId = 0;
    bool live = false;   // as last decided by refreshLiveness
    int openAlarms = 0;
};

struct AlarmRow {
    std::string stationKey;
    std::string site;
    std::string station;
    Lane lane = Lane::Arrival;
    AlarmEntry alarm;
};

struct StoredEvent {
    std::string stationKey;
    StationEvent event;
};

struct StoredEvidence {
    std::string stationKey;
    std::int64_t journalId = 0;
    std::shared_ptr<const std::string> jpeg;
};

enum class CommandState { Sent, NotSent, Answered };

struct SentCommand {
    std::string stationKey;
    std::string site;
    std::string station;
    Command command;
    CommandState state = CommandState::Sent;
    bool ok = false;
    std::string text; // the station's answer, or why it was not sent
};

// What one batch changed, for the window to repaint just that.
struct ModelChanges {
    std::set<std::string> stations; // keys whose tile changed
    bool wallLayout = false;         // stations came: the wall is laid out again
    bool alarms = false;
    std::vector<const StoredEvent*> events;     // new, oldest first; valid until the next apply
    std::vector<const StoredEvidence*> evidence;
    std::vector<std::string> answeredCommands;  // ids
    std::uint64_t malformed = 0;
    std::string lastMalformed;
    std::uint64_t dropped = 0; // stations over the limit, overflowed queues, repeated events
};

// Everything the central room knows about the stations, owned by the window thread. Bounded:
// at most kMaxStations stations (more are dropped and counted), kMaxEvents events across all
// of them, kMaxEvidence pictures, kMaxCommands commands.
class CentralModel {
public:
    static constexpr std::size_t kMaxStations = 5000;
    static constexpr std::size_t kMaxEvents = 20000;
    static constexpr std::size_t kMaxEvidence = 48;
    static constexpr std::size_t kMaxCommands = 500;
    static constexpr std::size_t kMaxAlarmRows = 2000;
    static constexpr std::size_t kDecisionsKept = 64;

    // Also decides whether each station it touched is live (see isLive).
    ModelChanges apply(InboxBatch batch, SteadyTime now, std::int64_t wallNowMs);
    // Greys stations whose state grew old and lights those that came back; the keys changed.
    std::set<std::string> refreshLiveness(SteadyTime now, std::int64_t wallNowMs);
    static bool isLive(const StationInfo& station, SteadyTime now, std::int64_t wallNowMs);

    // In the wall's order (site, then station).
    const std::vector<StationInfo*>& stations() const { return m_ordered; }
    const StationInfo* station(const std::string& key) const;
    // Open alarms of every station, newest first.
    const std::vector<AlarmRow>& alarms() const { return m_alarmRows; }
    // The newest `limit` events of one station, newest first.
    std::vector<const StoredEvent*> events(const std::string& stationKey, std::size_t limit) const;
    // The newest picture of a station, or that of one journal row; nullptr when none is kept.
    const StoredEvidence* evidence(const std::string& stationKey, std::optional<std::int64_t> journalId = {}) const;

    SentCommand& recordCommand(SentCommand command);
    const std::deque<SentCommand>& commands() const { return m_commands; }
    const SentCommand* command(const std::string& id) const;

private:
    StationInfo* stationFor(const StationTopic& topic, ModelChanges& changes);
    void rebuildAlarms(ModelChanges& changes);

    std::map<std::string, std::unique_ptr<StationInfo>> m_stations;
    std::vector<StationInfo*> m_ordered;
    // Alarms raised by events the lane's state has not shown yet, and alarms decided since.
    std::map<std::string, std::vector<AlarmRow>> m_eventAlarms; // by station key
    std::map<std::string, std::deque<std::string>> m_decided;   // by station key
    std::vector<AlarmRow> m_alarmRows;
    std::deque<StoredEvent> m_events;
    std::deque<StoredEvidence> m_evidence;
    std::deque<SentCommand> m_commands;
};

} // namespace station::central
