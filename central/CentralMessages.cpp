/*
 * Turns broker topics and payloads into typed values, and operator commands into JSON.
 * parseTopic() comes first: its result tells which payload parser applies, and parseLaneState()
 * also checks the payload against it. The JSON parsers share small field readers that return false
 * and leave a reason in an error string, which becomes the refusal. Overlong texts are shortened,
 * while wrong types and missing required fields refuse the message. Apart from newCommandId(),
 * with its process-wide seed and counter, nothing here keeps state between calls.
 */
#include "central/CentralMessages.h"

#include "util/Utf8.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

namespace station::central {

namespace {

using json = nlohmann::json;

constexpr std::string_view kRoot = "lanecam";

// Topic levels the stations may use: the station refuses names with these, so a topic that
// carries one came from somewhere else.
bool isTopicName(std::string_view name)
{
    // The limit is in bytes: of characters that take three bytes each, 21 fit into 64.
    if (name.empty() || name.size() > kMaxNameBytes || !isValidUtf8(name))
        return false;
    for (const char c : name)
        if (c == '+' || c == '#' || c == '/' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

// Longer texts are cut at a character boundary rather than refused: a long status is still
// worth showing, a truncated one is harmless.
std::string capped(std::string text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = 0;
    while (end < text.size()) {
        const auto c = decodeUtf8(text, end);
        // A byte that does not decode counts as one step, so the loop always advances. With a
        // limit of 64 and three-byte characters, 21 of them reach 63, the next would reach 66, and
        // the cut falls at 63.
        const std::size_t next = end + (c ? c->length : 1);
        if (next > limit)
            break;
        end = next;
    }
    text.resize(end);
    return text;
}

Result<json> parseObject(std::string_view payload)
{
    // Checked before parsing, so an oversized payload costs no parsing work or memory.
    if (payload.size() > kMaxJsonBytes)
        return Error{1, "payload of " + std::to_string(payload.size()) + " bytes"};
    // No callback and no exceptions: a syntax error or invalid UTF-8 yields a discarded value
    // instead of a throw.
    json value = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (value.is_discarded())
        return Error{1, "not JSON"};
    if (!value.is_object())
        return Error{1, "not a JSON object"};
    return value;
}

// A text field: absent or null is empty, anything else but a string is an error.
bool readText(const json& object, const char* key, std::string& out, std::size_t limit, std::string& error)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        out.clear();
        return true;
    }
    if (!it->is_string()) {
        error = std::string(key) + " is no text";
        return false;
    }
    out = capped(it->get<std::string>(), limit);
    return true;
}

// Unlike a text, the number is required: absent, null and 1.0 all fail. On failure the output may
// already hold the refused negative value, so a caller that carries on must set it anew.
bool readTime(const json& object, const char* key, std::int64_t& out, std::string& error)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        error = std::string(key) + " is no whole number";
        return false;
    }
    // An unsigned value too large for the signed type turns negative here, and the next test
    // refuses it.
    out = it->get<std::int64_t>();
    if (out < 0) {
        error = std::string(key) + " is negative";
        return false;
    }
    return true;
}

bool readWeight(const json& object, const char* key, std::optional<double>& out, std::string& error)
{
    const auto it = object.find(key);
    // Absent or null leaves the weight empty, which is different from a weight of zero.
    out.reset();
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_number()) {
        error = std::string(key) + " is no number";
        return false;
    }
    const double value = it->get<double>();
    // A weighbridge weighs below a thousand tonnes; beyond that the figure is noise.
    if (!std::isfinite(value) || std::fabs(value) > 1000.0) {
        error = std::string(key) + " out of range";
        return false;
    }
    out = value;
    return true;
}

} // namespace

std::string_view laneName(Lane lane)
{
    return lane == Lane::Arrival ? "arrival" : "leave";
}

std::string_view laneLabel(Lane lane)
{
    return lane == Lane::Arrival ? "进场" : "离场";
}

// The inverse of laneName(), matched exactly and with case; the two must change together, since
// parseLaneState() compares against laneName().
std::optional<Lane> laneFromName(std::string_view name)
{
    if (name == "arrival")
        return Lane::Arrival;
    if (name == "leave")
        return Lane::Leave;
    return std::nullopt;
}

// Splits at the slashes and then matches both the number of levels and their words.
// "lanecam/north/gate1/lane/arrival/state" has six levels and gives site north, station gate1 and
// a State of the arrival lane.
Result<StationTopic> parseTopic(std::string_view topic)
{
    std::vector<std::string_view> levels;
    std::size_t start = 0;
    // Stops after a seventh level, which is enough to know the topic is too long, so a topic full
    // of slashes is not split to its end.
    while (levels.size() <= 6) {
        const std::size_t slash = topic.find('/', start);
        // Without a further slash the rest of the topic is the last level; a trailing slash
        // therefore adds an empty level.
        levels.push_back(topic.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    if (levels.size() < 4 || levels.size() > 6 || levels[0] != kRoot)
        return Error{1, "not a station topic"};
    if (!isTopicName(levels[1]) || !isTopicName(levels[2]))
        return Error{1, "bad site or station name"};
    StationTopic parsed;
    // The levels are views into the caller's text, so the names are copied to outlive it.
    parsed.site = std::string(levels[1]);
    parsed.station = std::string(levels[2]);
    const std::string_view what = levels[3];
    if (levels.size() == 4 && what == "online") {
        parsed.kind = TopicKind::Online;
    } else if (levels.size() == 4 && what == "events") {
        parsed.kind = TopicKind::Events;
    } else if (levels.size() == 6 && what == "lane" && levels[5] == "state") {
        const auto lane = laneFromName(levels[4]);
        if (!lane)
            return Error{1, "unknown lane"};
        parsed.kind = TopicKind::State;
        parsed.lane = *lane;
    } else if (levels.size() == 5 && what == "evidence") {
        const std::string_view id = levels[4];
        // Eighteen digits stay below the 64-bit limit of about 9.2 * 10^18, so the sum below
        // cannot overflow.
        if (id.empty() || id.size() > 18)
            return Error{1, "bad journal id"};
        std::int64_t value = 0;
        for (const char c : id) {
            if (c < '0' || c > '9')
                return Error{1, "bad journal id"};
            // For "042" the value runs 0, 4, 42; leading zeros are accepted and lost.
            value = value * 10 + (c - '0');
        }
        parsed.kind = TopicKind::Evidence;
        parsed.journalId = value;
    } else if (levels.size() == 5 && what == "cmd" && levels[4] == "result") {
        parsed.kind = TopicKind::CommandResult;
    } else {
        return Error{1, "not a station topic"};
    }
    return parsed;
}

std::string stationKey(std::string_view site, std::string_view station)
{
    std::string key(site);
    key += '/';
    key += station;
    return key;
}

// For north and gate1 this gives "lanecam/north/gate1/cmd". The answer comes back one level
// deeper, under "cmd/result".
std::string commandTopic(std::string_view site, std::string_view station)
{
    return std::string(kRoot) + "/" + stationKey(site, station) + "/cmd";
}

// The whole state is refused at the first bad field or alarm, so a caller never gets a half-filled
// one.
Result<LaneState> parseLaneState(std::string_view payload, const StationTopic& topic)
{
    auto object = parseObject(payload);
    if (!object)
        return object.error();
    const json& o = object.value();
    std::string error;
    std::string site, station, lane;
    // The limit is one byte above the longest name. At 64, a 65-letter ASCII name would be cut to
    // 64 and could then match a topic it does not belong to.
    if (!readText(o, "site", site, kMaxNameBytes + 1, error) || !readText(o, "station", station, kMaxNameBytes + 1, error)
        || !readText(o, "lane", lane, 16, error))
        return Error{1, error};
    // A missing field reads as empty and fails here too, since names in a parsed topic are never
    // empty.
    if (site != topic.site || station != topic.station || lane != laneName(topic.lane))
        return Error{1, "site, station or lane differs from the topic"};
    LaneState state;
    // The chain stops at the first failure, so the error names the first field that did not fit.
    if (!readTime(o, "time", state.timeMs, error) || !readText(o, "plate", state.plate, kMaxFieldBytes, error)
        || !readText(o, "status", state.status, kMaxTextBytes, error) || !readWeight(o, "weight", state.weight, error))
        return Error{1, error};
    // Absent or null leaves the flag unset, which stays distinct from false.
    if (const auto it = o.find("stable"); it != o.end() && !it->is_null()) {
        if (!it->is_boolean())
            return Error{1, "stable is no flag"};
        state.stable = it->get<bool>();
    }
    if (const auto it = o.find("curtains"); it != o.end() && !it->is_null()) {
        if (!it->is_array() || it->size() != 2)
            return Error{1, "curtains are no pair"};
        for (std::size_t i = 0; i < 2; ++i) {
            // The values are JSON strings, so the number 0 is refused. For example ["0", null]
            // gives Clear for the first curtain and Unknown for the second.
            const json& c = (*it)[i];
            if (c.is_null())
                state.curtains[i] = Curtain::Unknown;
            else if (c == "0")
                state.curtains[i] = Curtain::Clear;
            else if (c == "1")
                state.curtains[i] = Curtain::Blocked;
            else
                return Error{1, "curtain neither \"0\", \"1\" nor null"};
        }
    }
    std::string barrier;
    if (!readText(o, "barrier", barrier, 16, error))
        return Error{1, error};
    // An unfamiliar word becomes Unknown instead of an error, so the rest of the state is still
    // shown; only a value that is no text refuses it.
    state.barrier = barrier == "open" ? Barrier::Open : barrier == "closed" ? Barrier::Closed : Barrier::Unknown;
    if (const auto it = o.find("alarms"); it != o.end() && !it->is_null()) {
        if (!it->is_array())
            return Error{1, "alarms are no list"};
        // Too many alarms refuse the state instead of being cut, so no alarm is silently left out.
        if (it->size() > kMaxAlarmsPerLane)
            return Error{1, "more than " + std::to_string(kMaxAlarmsPerLane) + " alarms"};
        for (const json& a : *it) {
            if (!a.is_object())
                return Error{1, "alarm is no object"};
            AlarmEntry alarm;
            if (!readText(a, "id", alarm.id, kMaxFieldBytes, error) || !readText(a, "kind", alarm.kind, kMaxFieldBytes, error)
                || !readText(a, "plate", alarm.plate, kMaxFieldBytes, error)
                || !readText(a, "text", alarm.text, kMaxTextBytes, error))
                return Error{1, error};
            if (alarm.id.empty())
                return Error{1, "alarm without id"};
            // An alarm without a usable time is kept and takes the time of the state that carried
            // it.
            if (!readTime(a, "time", alarm.timeMs, error))
                alarm.timeMs = state.timeMs;
            state.alarms.push_back(std::move(alarm));
        }
    }
    return state;
}

// The payload is bare text, not JSON, and must match exactly; even a trailing space makes it an
// error.
Result<bool> parseOnline(std::string_view payload)
{
    if (payload == "online")
        return true;
    if (payload == "offline")
        return false;
    return Error{1, "neither online nor offline"};
}

Result<StationEvent> parseEvent(std::string_view payload)
{
    auto object = parseObject(payload);
    if (!object)
        return object.error();
    const json& o = object.value();
    std::string error;
    StationEvent event;
    // The id goes through the time reader because the same rule holds for it: a whole number, zero
    // or more. The lane stays plain text and is not checked against the known lanes.
    if (!readTime(o, "id", event.id, error) || !readTime(o, "time", event.timeMs, error)
        || !readText(o, "mode", event.mode, kMaxFieldBytes, error) || !readText(o, "lane", event.lane, kMaxFieldBytes, error)
        || !readText(o, "plate", event.plate, kMaxFieldBytes, error)
        || !readText(o, "orderId", event.orderId, kMaxFieldBytes, error)
        || !readText(o, "kind", event.kind, kMaxFieldBytes, error) || !readText(o, "code", event.code, kMaxFieldBytes, error)
        || !readText(o, "text", event.text, kMaxTextBytes, error) || !readWeight(o, "weight", event.weight, error)
        || !readText(o, "picture", event.picture, kMaxTextBytes, error))
        return Error{1, error};
    if (event.kind.empty())
        return Error{1, "event without kind"};
    return event;
}

Result<CommandResult> parseCommandResult(std::string_view payload)
{
    auto object = parseObject(payload);
    if (!object)
        return object.error();
    const json& o = object.value();
    std::string error;
    CommandResult result;
    if (!readText(o, "id", result.id, kMaxFieldBytes, error) || !readText(o, "text", result.text, kMaxTextBytes, error))
        return Error{1, error};
    // The id is what ties a result to the command that was sent, so a result without one is of no
    // use.
    if (result.id.empty())
        return Error{1, "result without id"};
    // Success is never assumed: a missing flag, or one written as text or a number, refuses the
    // result.
    const auto ok = o.find("ok");
    if (ok == o.end() || !ok->is_boolean())
        return Error{1, "ok is no flag"};
    result.ok = ok->get<bool>();
    // The time is optional here. It is reset because readTime() may have left a negative value
    // behind.
    if (!readTime(o, "time", result.timeMs, error))
        result.timeMs = 0;
    return result;
}

std::string_view actionName(Action action)
{
    switch (action) {
    case Action::OpenEntry: return "openEntry";
    case Action::OpenExit: return "openExit";
    case Action::Say: return "say";
    case Action::Accept: return "accept";
    case Action::Refuse: return "refuse";
    case Action::Acknowledge: return "acknowledge";
    case Action::ClearLane: return "clearLane";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

std::string_view actionLabel(Action action)
{
    switch (action) {
    case Action::OpenEntry: return "开入口道闸";
    case Action::OpenExit: return "开出口道闸";
    case Action::Say: return "喊话";
    case Action::Accept: return "放行";
    case Action::Refuse: return "退回";
    case Action::Acknowledge: return "确认";
    case Action::ClearLane: return "清空车道";
    }
    return "";
}

// Each command carries id, operator, time, action and lane; the other two fields depend on the
// action. A Say for the arrival lane has "action":"say", "lane":"arrival" and a "text", but no
// "alarm".
std::string commandPayload(const Command& command)
{
    json o = json::object();
    o["id"] = command.id;
    o["operator"] = command.operatorName;
    o["time"] = command.timeMs;
    o["action"] = std::string(actionName(command.action));
    o["lane"] = std::string(laneName(command.lane));
    // These three actions answer a particular alarm, so they name it.
    if (command.action == Action::Accept || command.action == Action::Refuse || command.action == Action::Acknowledge)
        o["alarm"] = command.alarm;
    if (command.action == Action::Say)
        o["text"] = command.text;
    // Compact output on one line. Invalid UTF-8 in a name or text is replaced by U+FFFD; the
    // default handler would throw instead.
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string newCommandId()
{
    // The random part keeps ids of two consoles (or of one console before and after a
    // restart) apart; the count keeps this process's own ids apart.
    static const std::uint64_t seed = [] {
        // Runs once per process, on the first call, and C++ makes that safe between threads. Two
        // 32-bit draws fill the 64 bits, and the clock is mixed in.
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device()
            ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    // Atomic, so calls from several threads at once still get different counts.
    static std::atomic<std::uint64_t> count{0};
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    char id[64];
    // At most 2 + 16 + 1 + 16 + 1 + 20 = 56 characters, so the buffer holds it with its
    // terminator. The zero-padded seed always occupies characters 2 to 17, and BrokerLink cuts its
    // client id from there.
    std::snprintf(id, sizeof id, "c-%016llx-%llx-%llu", static_cast<unsigned long long>(seed),
                  static_cast<unsigned long long>(nowMs), static_cast<unsigned long long>(++count));
    return id;
}

} // namespace station::central
