#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace station {

// What happened on a lane, one row each. Stored by name; shown by label.
enum class JournalKind {
    PlateRead,
    Admitted,
    Refused,
    Queued,
    Guidance,
    Weighed,
    WeightRefused,
    TicketPrinted,
    TicketFailed,
    Settled,
    GateOpened,
    LaneCleared,
    ServiceDown,
    DeviceOffline,
    DeviceOnline,
    // A check stopped the lane: code is the alarm's id, text its kind and figures.
    Alarm,
    // An operator's decision that the lane's instance took: code is the alarm's id.
    Decision,
    // The empty weight of a truck (tonnes), kept while the empty-weight check is on.
    Tare,
    // A command of the central room and what became of it: code is the command's id.
    RemoteCommand,
};

enum class JournalLane {
    None,
    Arrival,
    Leave,
};

inline constexpr JournalKind kJournalKinds[] = {
    JournalKind::PlateRead,     JournalKind::Admitted,      JournalKind::Refused,      JournalKind::Queued,
    JournalKind::Guidance,      JournalKind::Weighed,       JournalKind::WeightRefused, JournalKind::TicketPrinted,
    JournalKind::TicketFailed,  JournalKind::Settled,       JournalKind::GateOpened,   JournalKind::LaneCleared,
    JournalKind::ServiceDown,   JournalKind::DeviceOffline, JournalKind::DeviceOnline,  JournalKind::Alarm,
    JournalKind::Decision,      JournalKind::Tare,          JournalKind::RemoteCommand,
};

// "plateRead", "admitted"...: the stored form.
std::string_view journalKindName(JournalKind kind);
// "识别车牌", "入场放行"...: what the operator reads.
std::string_view journalKindLabel(JournalKind kind);
std::optional<JournalKind> journalKindFromName(std::string_view name);

std::string_view journalLaneName(JournalLane lane);  // "", "arrival", "leave"
std::string_view journalLaneLabel(JournalLane lane); // "", "进场", "离场"
std::optional<JournalLane> journalLaneFromName(std::string_view name);

struct JournalEntry {
    std::int64_t timeMs = 0; // ms since the epoch, UTC
    std::string mode;        // the instance's mode word; the journal fills it in
    JournalLane lane = JournalLane::None;
    std::string plate;
    std::string orderId;
    JournalKind kind = JournalKind::PlateRead;
    std::string code;
    std::string text;
    std::optional<double> weight; // tonnes, as reported
    std::string picture;          // relative to the station folder, "" when none
    std::string clip;             // the weighing's video clip, relative to the station folder, "" when none
};

// Where the lanes tell what happened. Window thread. A journal that cannot write keeps the
// entry for later and returns: a lane never waits long on it and never sees it fail.
class LaneJournal {
public:
    virtual ~LaneJournal();
    virtual void record(JournalEntry entry) = 0;
    // The weights of the newest rows of `kind` for exactly this plate, newest first, at most
    // `count`. Any thread (an exchange); a journal that cannot be read gives none.
    virtual std::vector<double> lastWeights(JournalKind kind, const std::string& plate, std::size_t count) const;
};

} // namespace station
