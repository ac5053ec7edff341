#pragma once

#include "util/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace station::central {

// What the central room reads from the broker, taken apart without Qt so that the console, its
// tests and its benchmark read it alike. Everything here is a pure function of its input and
// refuses what does not fit the topics and payloads the stations publish: a station, a peer or
// an intruder can put anything on the broker.

inline constexpr std::size_t kMaxNameBytes = 64;      // site and station names in a topic
inline constexpr std::size_t kMaxTextBytes = 256;     // status, alarm and event texts
inline constexpr std::size_t kMaxFieldBytes = 64;     // plates, ids, kinds, modes
inline constexpr std::size_t kMaxAlarmsPerLane = 16;
inline constexpr std::size_t kMaxJsonBytes = 64 * 1024;
inline constexpr std::size_t kMaxEvidenceBytes = 128 * 1024;

enum class Lane { Arrival, Leave };
std::string_view laneName(Lane lane);  // "arrival", "leave"
std::string_view laneLabel(Lane lane); // "进场", "离场", as the station names its lanes
std::optional<Lane> laneFromName(std::string_view name);

enum class TopicKind { Online, State, Events, Evidence, CommandResult };

// lanecam/<site>/<station>/...
struct StationTopic {
    TopicKind kind = TopicKind::Online;
    std::string site;
    std::string station;
    Lane lane = Lane::Arrival;      // State
    std::int64_t journalId = 0;     // Evidence
};
Result<StationTopic> parseTopic(std::string_view topic);

// "site/station", the key a station is known by.
std::string stationKey(std::string_view site, std::string_view station);
std::string commandTopic(std::string_view site, std::string_view station);

struct AlarmEntry {
    std::string id;
    std::string kind;
    std::string plate;
    std::string text;
    std::int64_t timeMs = 0;
};

enum class Barrier { Unknown, Open, Closed };
enum class Curtain { Unknown, Clear, Blocked };

struct LaneState {
    std::int64_t timeMs = 0;
    std::string plate;
    std::string status;
    std::optional<double> weight; // tonnes
    std::optional<bool> stable;
    Curtain curtains[2] = {Curtain::Unknown, Curtain::Unknown};
    Barrier barrier = Barrier::Unknown;
    std::vector<AlarmEntry> alarms;
};
// The lane's state; site, station and lane in the payload must match the topic's.
Result<LaneState> parseLaneState(std::string_view payload, const StationTopic& topic);

// "online" / "offline"; anything else is an error.
Result<bool> parseOnline(std::string_view payload);

struct StationEvent {
    std::int64_t id = 0;
    std::int64_t timeMs = 0;
    std::string mode;
    std::string lane;
    std::string plate;
    std::string orderId;
    std::string kind;
    std::string code;
    std::string text;
    std::optional<double> weight;
    std::string picture;
};
Result<StationEvent> parseEvent(std::string_view payload);

struct CommandResult {
    std::string id;
    bool ok = false;
    std::string text;
    std::int64_t timeMs = 0;
};
Result<CommandResult> parseCommandResult(std::string_view payload);

enum class Action { OpenEntry, OpenExit, Say, Accept, Refuse, Acknowledge, ClearLane };
std::string_view actionName(Action action);  // as the stations read it: "openEntry"...
std::string_view actionLabel(Action action); // what the operator reads: "开入口道闸"...

struct Command {
    std::string id; // unique, at most 64 characters
    std::string operatorName;
    std::int64_t timeMs = 0;
    Action action = Action::OpenEntry;
    Lane lane = Lane::Arrival;
    std::string alarm; // accept, refuse, acknowledge
    std::string text;  // say
};
std::string commandPayload(const Command& command);

// A fresh command id: random, never repeated by this process, at most 64 characters.
std::string newCommandId();

} // namespace station::central
