#pragma once

#include "services/LaneJournal.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// What an operator (in the Monitor or the central room) tells the instance that works a lane.
// Stored forms: "accept" (放行), "refuse" (退回), "acknowledge" (确认), "openBarrier" (抬杆),
// "say" (播报, the text in target), "clearLane" (清空车道).
enum class LaneCommandKind {
    Accept,
    Refuse,
    Acknowledge,
    OpenBarrier,
    Say,
    ClearLane,
};

std::string_view laneCommandName(LaneCommandKind kind);
std::string_view laneCommandLabel(LaneCommandKind kind);
std::optional<LaneCommandKind> laneCommandFromName(std::string_view name);

// What stopped a lane: the kind's stored name (in the alarm's id and the metrics) and the
// label the alarm row and the Monitor show.
struct AlarmKind {
    std::string_view name;
    std::string_view label;
};
inline constexpr AlarmKind kJumpAlarm{"jump", "称重数据突变"};
inline constexpr AlarmKind kTareAlarm{"tare", "皮重异常"};
inline constexpr AlarmKind kZeroAlarm{"zero", "地磅未归零"};

// "arrival-jump-1734230000000-1": the lane, the kind, the wall clock and a count of the instance.
std::string alarmId(JournalLane lane, std::string_view kind, std::int64_t nowMs, int count);
// The kind's name from an alarm id, "" when the id has none.
std::string alarmKindOf(std::string_view id);

struct LaneCommand {
    std::int64_t id = 0;       // given by the channel
    std::int64_t postedMs = 0; // ms since the epoch, UTC
    JournalLane lane = JournalLane::None;
    LaneCommandKind kind = LaneCommandKind::Acknowledge;
    std::string target;   // the alarm it answers; for Say the text
    std::string operatorName;
    std::string source;   // "monitor", "central"
    std::string plate;    // for the journal row
    // The instance (its mode word) that must take it: the one whose alarm it answers, which
    // holds the truck. Empty: whichever instance works the lane.
    std::string owner;
};

// The one channel from the operators to the lane instances: a table beside the journal in
// Log/journal.sqlite. A command waits there until the instance that works its lane takes it,
// so a command posted while that instance is down or restarting is taken when it is back,
// and one taken is never taken again. The taking and the journal row of the decision are one
// transaction: each decision is journaled once, by the instance that acts on it.

// Posts a command (id and postedMs are filled in); false with the reason in *error.
bool postLaneCommand(const std::filesystem::path& database, LaneCommand& command, std::string* error = nullptr);

// Takes the waiting commands of one lane that are this instance's (mode: its mode word; the
// owner empty or this mode), oldest first, and journals each as a decision of this instance. A command of a kind this build does not know is taken
// and journaled as such, never acted on.
std::vector<LaneCommand> takeLaneCommands(const std::filesystem::path& database, JournalLane lane,
                                          const std::string& mode, std::int64_t nowMs, std::string* error = nullptr);

// An alarm row no decision has closed yet.
struct OpenAlarm {
    std::int64_t timeMs = 0;
    JournalLane lane = JournalLane::None;
    std::string plate;
    std::string id;
    std::string text; // kind and figures
    std::string mode; // the instance that raised it
};

// The open alarms raised since sinceMs, oldest first; a database that cannot be read gives
// none and the reason in *error.
std::vector<OpenAlarm> openAlarms(const std::filesystem::path& database, std::int64_t sinceMs,
                                  std::string* error = nullptr);

// Whether a posted command was taken: by whom ("arrival", "leave", "monitor"), or "" while it
// waits; nullopt when the channel cannot be read or has no such command.
std::optional<std::string> laneCommandTakenBy(const std::filesystem::path& database, std::int64_t id,
                                              std::string* error = nullptr);
// Takes back a command nobody took yet (marked taken by "withdrawn"), so it is never acted on
// later; false when it was taken meanwhile (or the channel cannot be written).
bool withdrawLaneCommand(const std::filesystem::path& database, std::int64_t id, std::int64_t nowMs,
                         std::string* error = nullptr);

// The commands not yet taken, oldest first (the Monitor shows what waits).
std::vector<LaneCommand> waitingLaneCommands(const std::filesystem::path& database, std::string* error = nullptr);

} // namespace station
