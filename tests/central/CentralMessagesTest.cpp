/*
 * Tests how text from the broker becomes typed values and how commands become text. The first
 * tests call the parsers and the command builder directly: a topic is parsed first, and a lane
 * state is then checked against the topic it came on. The later ones push raw topics and payloads
 * through BrokerInbox::accept and look at the batch that take() hands over. The last also gives
 * that batch to a CentralModel, so the limits of both stages show together.
 */
#include "central/BrokerInbox.h"
#include "central/CentralMessages.h"
#include "central/CentralModel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

using namespace station::central;
using json = nlohmann::json;

namespace {

// A complete, valid payload for the tests to spoil. Site, station and lane are parameters because
// the parser compares them with the topic. The curtains pair holds a "0" and a null on purpose, so
// that one payload covers a known and an unknown reading.
json stateJson(const std::string& site, const std::string& station, const std::string& lane, std::int64_t timeMs)
{
    return {{"site", site},           {"station", station}, {"lane", lane},        {"time", timeMs},
            {"plate", "闽D12345"},    {"status", "称重完成"}, {"weight", 35.78},     {"stable", true},
            {"curtains", {"0", nullptr}}, {"barrier", "closed"},
            {"alarms", json::array({{{"id", "arrival-jump-1-1"}, {"kind", "jump"}, {"plate", "闽D12345"},
                                     {"text", "称重数据突变"}, {"time", timeMs}}})}};
}

// Built by hand instead of through parseTopic, so a failure in the lane state tests points at the
// payload parser alone. The defaults match stateJson("plant1", "wb1", "arrival", ...).
StationTopic stateTopic(const std::string& site = "plant1", const std::string& station = "wb1", Lane lane = Lane::Arrival)
{
    StationTopic topic;
    topic.kind = TopicKind::State;
    topic.site = site;
    topic.station = station;
    topic.lane = lane;
    return topic;
}

} // namespace

TEST(CentralMessages, ParseTopic_EveryKindAndItsParts)
{
    const auto state = parseTopic("lanecam/plant1/wb1/lane/leave/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state.value().kind, TopicKind::State);
    EXPECT_EQ(state.value().site, "plant1");
    EXPECT_EQ(state.value().station, "wb1");
    EXPECT_EQ(state.value().lane, Lane::Leave);
    // Names need not be ASCII, and the last level is read as a number: "4711" becomes the journal
    // id 4711.
    const auto evidence = parseTopic("lanecam/厂区/一号磅/evidence/4711");
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence.value().kind, TopicKind::Evidence);
    EXPECT_EQ(evidence.value().journalId, 4711);
    EXPECT_EQ(evidence.value().station, "一号磅");
    EXPECT_EQ(parseTopic("lanecam/a/b/online").value().kind, TopicKind::Online);
    EXPECT_EQ(parseTopic("lanecam/a/b/events").value().kind, TopicKind::Events);
    EXPECT_EQ(parseTopic("lanecam/a/b/cmd/result").value().kind, TopicKind::CommandResult);
}

TEST(CentralMessages, ParseTopic_RefusesWhatNoStationPublishes)
{
    // One name of 65 bytes, refused for its length alone; the topic around it at the end of the
    // test is otherwise well formed.
    const std::string longName(65, 'x');
    // Too few or too many levels, a foreign prefix, an empty name, an unknown lane, a missing or
    // non-numeric id, the MQTT wildcard +, a control character and invalid UTF-8. The
    // nineteen-digit id would still fit a signed 64-bit number, so the parser has to bound it more
    // tightly than by overflow.
    for (const std::string topic : {"", "lanecam", "lanecam/a/b", "other/a/b/online", "lanecam//b/online",
                                    "lanecam/a/b/lane/middle/state", "lanecam/a/b/lane/arrival", "lanecam/a/b/evidence/",
                                    "lanecam/a/b/evidence/12x", "lanecam/a/b/evidence/1234567890123456789",
                                    "lanecam/a/b/cmd", "lanecam/a/b/online/extra", "lanecam/a/b/c/d/e/f/g",
                                    "lanecam/a+/b/online", "lanecam/a/\x01/online", "lanecam/a/\xff\xfe/online"}) {
        SCOPED_TRACE(topic);
        EXPECT_FALSE(parseTopic(topic));
    }
    EXPECT_FALSE(parseTopic("lanecam/" + longName + "/b/online"));
}

TEST(CentralMessages, ParseLaneState_ReadsEveryField)
{
    const auto state = parseLaneState(stateJson("plant1", "wb1", "arrival", 1700000000000).dump(), stateTopic());
    ASSERT_TRUE(state) << state.error().message;
    const LaneState& s = state.value();
    EXPECT_EQ(s.timeMs, 1700000000000);
    EXPECT_EQ(s.plate, "闽D12345");
    EXPECT_EQ(s.status, "称重完成");
    // The weight is optional, since a lane may send null for it; it is dereferenced here because
    // the payload carries 35.78.
    EXPECT_DOUBLE_EQ(*s.weight, 35.78);
    EXPECT_EQ(s.stable, true);
    EXPECT_EQ(s.curtains[0], Curtain::Clear);
    EXPECT_EQ(s.curtains[1], Curtain::Unknown);
    EXPECT_EQ(s.barrier, Barrier::Closed);
    ASSERT_EQ(s.alarms.size(), 1u);
    EXPECT_EQ(s.alarms[0].id, "arrival-jump-1-1");
}

TEST(CentralMessages, ParseLaneState_RefusesMalformedAndForeign)
{
    const json good = stateJson("plant1", "wb1", "arrival", 1);
    // Replaces one key of the good payload and leaves the others, so a refusal can be put down to
    // that key.
    const auto with = [&](const char* key, json value) {
        json changed = good;
        changed[key] = std::move(value);
        return changed.dump();
    };
    json tooManyAlarms = good;
    tooManyAlarms["alarms"] = json::array();
    // Seventeen alarms, each with an id of its own, so that a missing id is not what gets them
    // refused.
    for (int i = 0; i < 17; ++i)
        tooManyAlarms["alarms"].push_back({{"id", std::to_string(i)}});
    // The payload with invalid UTF-8 is written out as text because json::dump() throws on such a
    // string. The case without a time needs its own lambda, as the helper above can replace a key
    // but not remove one.
    const struct {
        const char* what;
        std::string payload;
    } cases[] = {
        {"not JSON", "{\"site\":"},
        {"array", "[1,2]"},
        {"huge", "{\"x\":\"" + std::string(70 * 1024, 'a') + "\"}"},
        {"other station", with("station", "wb2")},
        {"other lane", with("lane", "leave")},
        {"time as text", with("time", "1700000000000")},
        {"no time", [&] { json j = good; j.erase("time"); return j.dump(); }()},
        {"weight as text", with("weight", "35.7")},
        {"weight beyond any scale", with("weight", 1e12)},
        {"curtains of three", with("curtains", {"0", "0", "0"})},
        {"curtain 2", with("curtains", {"2", "0"})},
        {"stable as text", with("stable", "true")},
        {"alarms as object", with("alarms", json::object())},
        {"alarm without id", with("alarms", json::array({{{"kind", "jump"}}}))},
        {"too many alarms", tooManyAlarms.dump()},
        {"plate as number", with("plate", 12345)},
        {"invalid UTF-8", "{\"site\":\"plant1\",\"station\":\"wb1\",\"lane\":\"arrival\",\"time\":1,\"plate\":\"\xff\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(parseLaneState(c.payload, stateTopic()));
    }
    // A long status is cut at a character boundary, not refused.
    const auto longStatus = parseLaneState(with("status", std::string(300, 'a') + "称重"), stateTopic());
    ASSERT_TRUE(longStatus);
    // The limit counts bytes, not characters: the 300 letters and two three-byte characters come
    // to 306 bytes before the cut.
    EXPECT_LE(longStatus.value().status.size(), kMaxTextBytes);
}

TEST(CentralMessages, CommandPayload_CarriesWhatTheStationChecks)
{
    Command command;
    command.id = newCommandId();
    command.operatorName = "张三";
    command.timeMs = 1700000000123;
    command.action = Action::Accept;
    command.lane = Lane::Leave;
    command.alarm = "leave-tare-1-1";
    const json accept = json::parse(commandPayload(command));
    // Whole objects are compared, so a key too many fails just as a missing one does.
    EXPECT_EQ(accept, (json{{"id", command.id}, {"operator", "张三"}, {"time", 1700000000123}, {"action", "accept"},
                            {"lane", "leave"}, {"alarm", "leave-tare-1-1"}}));
    // command.alarm keeps its value from above. That the payload has no "alarm" now shows that the
    // action decides which fields are sent.
    command.action = Action::Say;
    command.text = "请倒车";
    const json say = json::parse(commandPayload(command));
    EXPECT_EQ(say["text"], "请倒车");
    EXPECT_FALSE(say.contains("alarm"));

    // The set swallows duplicates, so it reaches 1000 entries only when no two ids are equal.
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = newCommandId();
        EXPECT_LE(id.size(), 64u);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);
}

TEST(BrokerInbox, KeepsTheNewestStateOfEachLaneAndCountsTheRefused)
{
    BrokerInbox inbox;
    const auto now = std::chrono::steady_clock::now();
    // Ten states go in, but a newer one replaces the waiting one of its lane: time 5 is left for
    // arrival and 50 for leave.
    for (int t = 1; t <= 5; ++t) {
        inbox.accept("lanecam/plant1/wb1/lane/arrival/state", stateJson("plant1", "wb1", "arrival", t).dump(), false, now);
        inbox.accept("lanecam/plant1/wb1/lane/leave/state", stateJson("plant1", "wb1", "leave", t * 10).dump(), false, now);
    }
    // Four messages, each refused for its own reason: broken JSON, an unknown word for online, a
    // picture that starts as a GIF, and one a byte over kMaxEvidenceBytes. None of them may
    // disturb the good states already waiting.
    inbox.accept("lanecam/plant1/wb1/lane/arrival/state", "{broken", false, now);
    inbox.accept("lanecam/plant1/wb1/online", "maybe", false, now);
    inbox.accept("lanecam/plant1/wb1/evidence/3", "GIF89a....", false, now);
    inbox.accept("lanecam/plant1/wb1/evidence/4", std::string(kMaxEvidenceBytes + 1, '\xff'), false, now);
    InboxBatch batch = inbox.take();
    ASSERT_EQ(batch.states.size(), 2u);
    for (const StateUpdate& update : batch.states)
        EXPECT_EQ(update.state.timeMs, update.topic.lane == Lane::Arrival ? 5 : 50);
    EXPECT_EQ(batch.malformed, 4u);
    EXPECT_NE(batch.lastMalformed.find("evidence/4"), std::string::npos);
    // take() empties the inbox, so a second call finds nothing.
    EXPECT_EQ(inbox.take().states.size(), 0u);
}

TEST(BrokerInbox, FloodOfStationsAndEventsStaysBounded)
{
    BrokerInbox inbox;
    CentralModel model;
    const auto now = std::chrono::steady_clock::now();
    // Each round brings a station not seen before and one more event of station s1, with ids
    // running from 1 to 30000. Nothing is taken meanwhile, as if the reader had stalled.
    for (int i = 0; i < 30000; ++i) {
        const std::string station = "s" + std::to_string(i);
        inbox.accept("lanecam/x/" + station + "/lane/arrival/state", stateJson("x", station, "arrival", 1).dump(), false, now);
        inbox.accept("lanecam/x/s1/events",
                     json{{"id", i + 1}, {"time", 1}, {"kind", "plateRead"}, {"lane", "arrival"}}.dump(), false, now);
    }
    InboxBatch batch = inbox.take();
    EXPECT_EQ(batch.states.size(), BrokerInbox::kMaxWaitingStates);
    EXPECT_EQ(batch.events.size(), BrokerInbox::kMaxWaitingEvents);
    // The newest events are kept.
    EXPECT_EQ(batch.events.back().event.id, 30000);
    // Read before the batch is moved into the model below.
    const std::uint64_t overflowed = batch.overflowed;
    EXPECT_EQ(overflowed, 20000u);
    const ModelChanges changes = model.apply(std::move(batch), now, 1);
    EXPECT_EQ(model.stations().size(), CentralModel::kMaxStations);
    // The losses add up: what the inbox let go, plus the waiting states whose stations found no
    // room in the model.
    EXPECT_GE(changes.dropped, overflowed + (BrokerInbox::kMaxWaitingStates - CentralModel::kMaxStations));
}
