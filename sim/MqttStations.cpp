/*
 * Simulates weighing stations on an MQTT broker, each with its own client, topic prefix and two
 * lanes that take invented trucks through admission, weighing and departure. start() builds the
 * stations and then launches one thread, whose run() loop visits them in turn, advances their
 * lanes and publishes events, pictures and lane states. Commands arrive on the client's thread
 * through the message callback, which changes the same lanes and publishes an answer. The
 * station's mutex keeps the two threads apart, and an open alarm links them: run() holds the lane
 * until a command clears it. stop() joins the thread before it drops the stations.
 */
#include "MqttStations.h"

#include "PlatePicture.h"
#include "services/MqttClient.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>

namespace station::sim {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Milliseconds since the Unix epoch, for payload times. Phase timing uses the steady Clock
// instead, so an adjusted system time cannot stretch or skip a phase.
std::int64_t wallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The phases a simulated lane goes through, each for some seconds.
enum class Phase { Idle, Admitted, OnScale, Weighed };

// Index 0 is arrival and 1 is leave; the command callback maps lane names to the same indexes.
const char* const kLaneNames[2] = {"arrival", "leave"};

} // namespace

struct MqttStations::Station {
    std::string site;
    std::string name;
    std::string prefix;
    std::unique_ptr<MqttClient> client;
    std::mt19937 random;
    std::mutex mutex; // commands come on the client's thread
    // Counts the event rows of both lanes together; a weighing's picture is published under the id
    // of its row.
    std::int64_t nextEventId = 1;
    struct Lane {
        Phase phase = Phase::Idle;
        // The default is the clock's epoch, so a fresh or cleared lane is due at its next turn.
        Clock::time_point phaseEnds{};
        std::string plate;
        double weight = 0;
        double target = 0;
        // Empty means no open alarm; while it is set, run() does not advance the lane's phase.
        std::string alarmId;
        std::string alarmText;
        std::int64_t alarmMs = 0;
        bool barrierOpen = false;
    } lanes[2];
    int alarmCount = 0;
};

MqttStations::MqttStations(MqttStationsConfig config)
    : m_config(std::move(config))
{
}

MqttStations::~MqttStations()
{
    stop();
}

// Ten stations share a site: indexes 0 to 9 give plant01, index 10 gives plant02.
std::string MqttStations::siteName(int index)
{
    char name[32];
    std::snprintf(name, sizeof name, "plant%02d", index / 10 + 1);
    return name;
}

std::string MqttStations::stationName(int index)
{
    char name[32];
    std::snprintf(name, sizeof name, "wb%03d", index + 1);
    return name;
}

Result<void> MqttStations::start()
{
    auto address = parseMqttAddress(m_config.address);
    if (!address)
        return address.error();
    for (int i = m_config.firstIndex; i < m_config.firstIndex + m_config.stations; ++i) {
        auto station = std::make_unique<Station>();
        station->site = siteName(i);
        station->name = stationName(i);
        station->prefix = "lanecam/" + station->site + "/" + station->name;
        // Each station draws its own sequence, and the same randomSeed and index repeat it. Seed 1
        // and index 3 give 7922.
        station->random.seed(m_config.randomSeed * 7919u + static_cast<unsigned>(i));
        MqttSetup setup;
        setup.address = address.value();
        setup.clientId = "lanecam-sim-" + station->site + "-" + station->name;
        setup.user = m_config.user == "@station" ? station->site + "." + station->name : m_config.user;
        setup.password = m_config.password;
        setup.caFile = m_config.caFile;
        // The will uses the topic that carries "online" and is retained too, so after a lost
        // connection the broker replaces the retained "online" with "offline".
        setup.willTopic = station->prefix + "/online";
        setup.willPayload = "offline";
        setup.willRetain = true;
        // The callbacks keep this plain pointer. It stays valid when the unique_ptr moves into
        // m_stations, because the Station itself does not move.
        Station* raw = station.get();
        MqttClient::Callbacks callbacks;
        callbacks.connection = [raw](bool connected, const std::string&) {
            if (connected)
                raw->client->publish(raw->prefix + "/online", "online", 1, true);
        };
        callbacks.message = [this, raw](const MqttMessage& message) {
            // A station's answer to a command: it obeys what it understands. Stale and repeated
            // commands are the real station's business; the load only needs an answer.
            json command = json::parse(message.payload, nullptr, false);
            // The answer starts out as a format error. The parse above does not throw; bad JSON
            // yields a value that is not an object, so this answer goes back unchanged with an
            // empty id.
            json result = {{"id", ""}, {"ok", false}, {"text", "指令格式错误"}, {"time", wallMs()}};
            // With json() as the default, a missing or wrongly typed field fails the is_string()
            // test instead of throwing in a conversion.
            if (command.is_object() && command.value("id", json()).is_string()) {
                result["id"] = command["id"];
                const std::string action = command.value("action", json()).is_string() ? command["action"].get<std::string>() : "";
                const std::string laneName = command.value("lane", json()).is_string() ? command["lane"].get<std::string>() : "";
                const int lane = laneName == "leave" ? 1 : laneName == "arrival" ? 0 : -1;
                const std::lock_guard lock(raw->mutex);
                if (lane < 0) {
                    result["text"] = "车道错误";
                } else if (action == "accept" || action == "refuse" || action == "acknowledge") {
                    auto& l = raw->lanes[lane];
                    const std::string alarm = command.value("alarm", json()).is_string() ? command["alarm"].get<std::string>() : "";
                    // Only the alarm now open on this lane can be decided. A repeated decision
                    // lands here, since the first one cleared the id.
                    if (l.alarmId.empty() || alarm != l.alarmId) {
                        result["text"] = "该报警已处理或不存在";
                    } else {
                        json row = {{"id", raw->nextEventId++}, {"time", wallMs()}, {"mode", "离场服务"},
                                    {"lane", laneName}, {"plate", l.plate}, {"orderId", ""}, {"kind", "decision"},
                                    {"code", l.alarmId}, {"text", action + " 操作员 " + command.value("operator", "")},
                                    {"weight", nullptr}, {"picture", ""}, {"clip", ""}};
                        raw->client->publish(raw->prefix + "/events", row.dump(), 1, false);
                        // Releases the lane: run() advances it at the next turn after phaseEnds.
                        // Accept, refuse and acknowledge have the same effect on the lane and
                        // differ only in their texts.
                        l.alarmId.clear();
                        result["ok"] = true;
                        result["text"] = action == "refuse" ? "已退回" : action == "accept" ? "已放行" : "已确认";
                    }
                } else if (action == "openEntry" || action == "openExit") {
                    // Stays open until run() moves the lane from Admitted to OnScale or resets it.
                    raw->lanes[lane].barrierOpen = true;
                    result["ok"] = true;
                    result["text"] = "道闸已打开";
                } else if (action == "say" || action == "clearLane") {
                    if (action == "clearLane") {
                        // Drops the truck and any open alarm without a decision row; the next turn
                        // admits a new truck.
                        raw->lanes[lane] = Station::Lane{};
                    }
                    result["ok"] = true;
                    result["text"] = action == "say" ? "已播报" : "车道已清空";
                } else {
                    result["text"] = "未知指令";
                }
            }
            // Counts every message received, those answered with an error included.
            ++m_commands;
            raw->client->publish(raw->prefix + "/cmd/result", result.dump(), 1, false);
        };
        // The client must be stored before it is started, because the callbacks reach it through
        // raw->client.
        station->client = std::make_unique<MqttClient>(std::move(setup), std::move(callbacks));
        if (auto r = station->client->subscribe(station->prefix + "/cmd", 1); !r)
            return r.error();
        if (auto r = station->client->start(); !r)
            return r.error();
        m_stations.push_back(std::move(station));
    }
    // Launched only once m_stations is complete: run() reads the vector without a lock, so it must
    // not change while the thread lives.
    m_thread = std::thread([this] { run(); });
    return {};
}

void MqttStations::stop()
{
    // The thread ends first, so no lane state follows the "offline" below and the vector can be
    // cleared. The joinable() check covers a start() that failed early and a second stop().
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    // Stopped on purpose: the stations say so, as a station closed by its operator does.
    for (auto& station : m_stations)
        if (station->client && station->client->connected())
            station->client->publish(station->prefix + "/online", "offline", 1, true);
    m_stations.clear();
}

MqttStations::Counts MqttStations::counts() const
{
    // Filled by position, so the order must match the fields of Counts. The connected number is
    // not accumulated but asked of each client now.
    Counts counts{m_states, m_events, m_refused, m_commands, 0};
    for (const auto& station : m_stations)
        counts.connected += station->client && station->client->connected() ? 1 : 0;
    return counts;
}

void MqttStations::run()
{
    const auto interval = std::chrono::milliseconds(m_config.intervalMs);
    const std::size_t n = m_stations.size();
    auto next = Clock::now();
    std::size_t turn = 0;
    // Stations take their turns spread over the interval, as real ones would not all
    // publish in the same millisecond.
    while (!m_stop && n > 0) {
        // Each step is the interval divided by the stations: 1000 ms and 4 stations give 250 ms,
        // so each station has its turn once a second. The deadline advances from the previous one,
        // so time spent publishing does not add up as drift.
        next += interval / static_cast<int>(n);
        std::this_thread::sleep_until(next);
        Station& s = *m_stations[turn];
        turn = (turn + 1) % n;
        const auto now = Clock::now();
        // Held for the whole turn, so a command takes effect before or after both lanes are
        // handled, not in between.
        const std::lock_guard lock(s.mutex);
        for (int laneIndex = 0; laneIndex < 2; ++laneIndex) {
            auto& lane = s.lanes[laneIndex];
            std::uniform_int_distribution<int> seconds(4, 12);
            std::vector<json> rows;
            // Collects a row for publishing after the switch. It reads lane.plate when called, so
            // call it after the plate is set and before the lane is reset.
            const auto row = [&](const char* kind, const std::string& code, const std::string& text, json weight) {
                rows.push_back({{"id", s.nextEventId++}, {"time", wallMs()}, {"mode", laneIndex == 0 ? "进场服务" : "离场服务"},
                                {"lane", kLaneNames[laneIndex]}, {"plate", lane.plate}, {"orderId", ""}, {"kind", kind},
                                {"code", code}, {"text", text}, {"weight", weight}, {"picture", ""}, {"clip", ""}});
            };
            // At most one phase step per turn. An open alarm blocks the step even when the time is
            // up, so the lane moves on at the first turn after the decision.
            if (now >= lane.phaseEnds && lane.alarmId.empty()) {
                lane.phaseEnds = now + std::chrono::seconds(seconds(s.random));
                switch (lane.phase) {
                case Phase::Idle: {
                    char plate[32];
                    std::snprintf(plate, sizeof plate, "闽D%05d", std::uniform_int_distribution<int>(0, 99999)(s.random));
                    lane.plate = plate;
                    lane.phase = Phase::Admitted;
                    lane.barrierOpen = true;
                    row("admitted", "0", "已入场", nullptr);
                    break;
                }
                case Phase::Admitted:
                    lane.phase = Phase::OnScale;
                    lane.barrierOpen = false;
                    lane.target = std::uniform_real_distribution<double>(14.0, 49.0)(s.random);
                    break;
                case Phase::OnScale: {
                    lane.phase = Phase::Weighed;
                    lane.weight = lane.target;
                    // Taken before row() increments the counter, so that the picture's topic
                    // carries the id of the weighed row and not that of a following alarm row.
                    const std::int64_t id = s.nextEventId;
                    row("weighed", "0", "称重完成", std::round(lane.weight * 100) / 100);
                    // A weighing in fifty holds the truck with an alarm until someone decides it.
                    if (std::uniform_int_distribution<int>(0, 49)(s.random) == 0) {
                        lane.alarmMs = wallMs();
                        // The station-wide count keeps ids distinct even if two alarms fall in the
                        // same millisecond.
                        lane.alarmId = std::string(kLaneNames[laneIndex]) + "-jump-" + std::to_string(lane.alarmMs) + "-"
                            + std::to_string(++s.alarmCount);
                        lane.alarmText = "称重数据突变 跳变 " + std::to_string(std::uniform_int_distribution<int>(300, 900)(s.random)) + "kg";
                        row("alarm", lane.alarmId, lane.alarmText, nullptr);
                    }
                    s.client->publish(s.prefix + "/evidence/" + std::to_string(id), sceneJpeg(lane.plate, 320, 180), 1, false);
                    break;
                }
                case Phase::Weighed:
                    // Must precede the reset, which empties the plate that the row reports.
                    row("laneCleared", "0", "车辆已离开", nullptr);
                    lane = Station::Lane{};
                    // The reset also wiped the end time set above; without a new one the next
                    // truck would be admitted at the very next turn.
                    lane.phaseEnds = now + std::chrono::seconds(seconds(s.random));
                    break;
                }
            }
            // The reading wavers between 97 and 100 percent of the target until the weighing fixes
            // it: a target of 40 shows 38.8 to 40.
            if (lane.phase == Phase::OnScale)
                lane.weight = lane.target * std::uniform_real_distribution<double>(0.97, 1.0)(s.random);
            // A refused row is counted and dropped, not retried, so its id is missing from the
            // events sent.
            for (const json& r : rows) {
                if (s.client->publish(s.prefix + "/events", r.dump(), 1, false))
                    ++m_events;
                else
                    ++m_refused;
            }

            // Indexed by the value of Phase, so the texts must keep the order of the enum.
            static const char* const kStatus[] = {"空闲", "请上磅", "称重中,请停稳熄火", "称重完成,请下磅"};
            json alarms = json::array();
            if (!lane.alarmId.empty())
                alarms.push_back({{"id", lane.alarmId}, {"kind", "jump"}, {"plate", lane.plate}, {"text", lane.alarmText},
                                  {"time", lane.alarmMs}});
            const bool onScale = lane.phase == Phase::OnScale || lane.phase == Phase::Weighed;
            json state = {{"site", s.site},
                          {"station", s.name},
                          {"lane", kLaneNames[laneIndex]},
                          {"time", wallMs()},
                          {"plate", lane.plate},
                          {"status", lane.alarmId.empty() ? kStatus[static_cast<int>(lane.phase)] : "等待人工处理"},
                          {"weight", onScale ? json(std::round(lane.weight * 1000) / 1000) : json(0.0)},
                          {"stable", lane.phase == Phase::Weighed},
                          {"curtains", json::array({onScale ? "0" : "1", onScale ? "0" : "1"})},
                          {"barrier", lane.barrierOpen ? "open" : "closed"},
                          {"alarms", alarms}};
            // Sent at every turn, changed or not. QoS 0 is enough because the next state replaces
            // a lost one, and retaining it gives a new subscriber the latest state at once.
            if (s.client->publish(s.prefix + "/lane/" + kLaneNames[laneIndex] + "/state", state.dump(), 0, true))
                ++m_states;
            else
                ++m_refused;
        }
    }
}

} // namespace station::sim
