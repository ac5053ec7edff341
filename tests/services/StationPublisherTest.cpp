/*
 * Runs a StationPublisher against a real Mosquitto broker and a SQLite journal in a temporary
 * folder, and checks what an MQTT client at the other end receives. Journal rows come out as
 * events and evidence pictures, lane snapshots as retained state. Commands go the other way: the
 * test client publishes them, the publisher posts them in the journal database, the test takes
 * them there in the lane's place, and the answer returns over MQTT. The last test starts a
 * separate process instead, because it has to kill the publisher outright.
 */
#include "services/StationPublisher.h"

#include "devices/EvidencePicture.h"
#include "services/Clock.h"
#include "services/LaneCommands.h"
#include "services/SqliteLaneJournal.h"
#include "support/JpegTools.h"
#include "support/MosquittoBroker.h"
#include "support/MqttInbox.h"
#include "support/TempStation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It has to stand outside the namespaces to name the
// C library's variable, which is handed to the spawned probe as its environment.
extern char** environ;

namespace station {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::MosquittoBroker;
using test::MqttInbox;

// Has to match the site and station names set in setupFor(), since the tests build the topics they
// expect from it.
constexpr const char* kPrefix = "lanecam/plant1/wb1";

// Wall time in milliseconds since 1970, the unit of journal rows, of the state's "time" and of the
// time in a command.
std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Publishers call back into record() through a captured `this`, so they must be gone before the
// journal and its mutex. Tests hold them as locals, and StationCommandsTest as a member of the
// derived class, which is destroyed before the members here.
class StationPublisherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps googletest from running the test body, so no test waits
        // for a broker that did not come up.
        ASSERT_TRUE(broker.start()) << broker.error();
        JournalSetup setup;
        setup.stationFolder = station.path();
        // Comes back as "mode" in the events, where the restart test compares it.
        setup.mode = "monitor";
        journal = std::make_unique<SqliteLaneJournal>(setup, clock);
    }

    StationPublisherSetup setupFor()
    {
        StationPublisherSetup setup;
        setup.stationFolder = station.path();
        setup.site = "plant1";
        setup.station = "wb1";
        setup.mqtt.address = parseMqttAddress(broker.address()).value();
        // These intervals are short to keep the tests quick, and the waits below are chosen to fit
        // them: a changed state is expected within 250 ms, less than one refresh, and send() waits
        // 3 s, longer than the 1.5 s a lane has to take a command.
        setup.stateEvery = 300ms;
        setup.journalPoll = 20ms;
        setup.commandTimeout = 1500ms;
        setup.shrinkPicture = [](std::string_view jpeg, std::size_t most) { return shrinkJpeg(jpeg, most); };
        // Rows from the publisher take the same way as the rows of the test, through record() and
        // its mutex.
        setup.journal = [this](JournalEntry entry) { record(std::move(entry)); };
        return setup;
    }

    // ASSERT_ macros work only in functions returning void, so a failed start is reported by
    // EXPECT_ and the publisher is returned all the same.
    std::unique_ptr<StationPublisher> startPublisher(StationPublisherSetup setup)
    {
        auto publisher = std::make_unique<StationPublisher>(std::move(setup));
        auto started = publisher->start();
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
        return publisher;
    }

    // The client calls into `inbox`, which therefore has to outlive it: declare the inbox first.
    // Each client needs its own `id`, because a broker drops the older connection when a second
    // one arrives under the same id.
    std::unique_ptr<MqttClient> listen(MqttInbox& inbox, const std::string& pattern, const std::string& id)
    {
        MqttSetup setup;
        setup.address = parseMqttAddress(broker.address()).value();
        setup.clientId = id;
        auto client = std::make_unique<MqttClient>(setup, inbox.callbacks());
        EXPECT_TRUE(client->subscribe(pattern, 1).ok());
        EXPECT_TRUE(client->start().ok());
        EXPECT_TRUE(inbox.waitConnected());
        // waitConnected() covers the connection but not the subscription. Without this pause a
        // message published right afterwards could pass before the broker has the pattern.
        std::this_thread::sleep_for(100ms); // the SUBACK
        return client;
    }

    void record(JournalEntry entry)
    {
        // Taken before the time is filled in, so that rows stamped here by several threads get
        // their times in the order in which they are written.
        std::lock_guard lock(journalMutex);
        if (entry.timeMs == 0)
            entry.timeMs = nowMs();
        journal->record(std::move(entry));
    }
    void rows(int count, const std::string& plate = "闽D12345")
    {
        for (int i = 0; i < count; ++i) {
            JournalEntry entry;
            entry.lane = JournalLane::Arrival;
            entry.plate = plate;
            entry.kind = JournalKind::PlateRead;
            entry.text = "row " + std::to_string(i);
            record(entry);
        }
    }
    // Ids in the order the messages arrived, with no sorting and no removal of duplicates, so a
    // comparison also catches a wrong order or a repeat.
    std::vector<std::int64_t> eventIds(const MqttInbox& inbox) const
    {
        std::vector<std::int64_t> ids;
        for (const auto& message : inbox.messagesOn(std::string(kPrefix) + "/events"))
            ids.push_back(Json::parse(message.payload).at("id").get<std::int64_t>());
        return ids;
    }
    // Rows are read newest first, so a limit of one gives the highest id; an empty journal gives
    // 0.
    std::int64_t newestId() const
    {
        JournalFilter filter;
        filter.limit = 1;
        auto newest = readJournal(journalDatabase(station.path()), filter);
        return newest.empty() ? 0 : newest.front().id;
    }

    test::TempStation station;
    SystemClock clock;
    MosquittoBroker broker;
    std::mutex journalMutex;
    std::unique_ptr<SqliteLaneJournal> journal;
};

TEST_F(StationPublisherTest, Setup_NamesMustBeTopicSafe)
{
    // An empty name, a slash that would add a topic level, the two MQTT wildcards and a control
    // character.
    for (const char* bad : {"", "a/b", "a+", "#", "wb\n1"}) {
        SCOPED_TRACE(bad);
        auto setup = setupFor();
        setup.station = bad;
        // The constructor takes the name as it is; the refusal comes from start().
        StationPublisher publisher(setup);
        EXPECT_FALSE(publisher.start().ok());
    }
}

TEST_F(StationPublisherTest, State_RetainedRefreshedAndSentAtOnceOnChange)
{
    auto publisher = startPublisher(setupFor());
    LaneSnapshot arrival;
    arrival.plate = "闽D12345";
    arrival.status = "已入场";
    arrival.weight = 15.2;
    arrival.stable = true;
    // One curtain reported and one unknown: the state must show them as "1" and null, so that
    // unknown is not mistaken for a reading.
    arrival.curtains = {true, std::nullopt};
    publisher->setLane(JournalLane::Arrival, arrival);
    std::this_thread::sleep_for(200ms);

    // A console that comes later finds the state waiting (retained).
    MqttInbox wall;
    auto console = listen(wall, "lanecam/+/+/lane/+/state", "wall");
    const std::string topic = std::string(kPrefix) + "/lane/arrival/state";
    ASSERT_TRUE(wall.waitFor([&](MqttInbox& in) { return in.countOn(topic) >= 1; }));
    const auto first = wall.messagesOn(topic).front();
    // A broker sets this flag on a message it delivers from its store to a new subscriber.
    // Messages passed on live to an existing subscription normally come without it.
    EXPECT_TRUE(first.retain);
    const Json state = Json::parse(first.payload);
    EXPECT_EQ(state["site"], "plant1");
    EXPECT_EQ(state["station"], "wb1");
    EXPECT_EQ(state["lane"], "arrival");
    EXPECT_EQ(state["plate"], "闽D12345");
    EXPECT_EQ(state["status"], "已入场");
    EXPECT_DOUBLE_EQ(state["weight"].get<double>(), 15.2);
    EXPECT_EQ(state["stable"], true);
    EXPECT_EQ(state["curtains"], Json::parse(R"(["1",null])"));
    EXPECT_EQ(state["barrier"], "unknown");
    EXPECT_TRUE(state["alarms"].is_array());
    EXPECT_NEAR(state["time"].get<double>(), static_cast<double>(nowMs()), 5000);

    // Unchanged, it comes again with every refresh.
    ASSERT_TRUE(wall.waitFor([&](MqttInbox& in) { return in.countOn(topic) >= 3; }, 3s));

    // An open alarm shows in the lane's state; a change goes out at once, not at the refresh.
    JournalEntry alarm;
    alarm.lane = JournalLane::Arrival;
    alarm.plate = "闽D12345";
    alarm.kind = JournalKind::Alarm;
    // The word "jump" stands nowhere else in the entry, so the "kind" checked further down has to
    // come out of this id.
    alarm.code = alarmId(JournalLane::Arrival, "jump", nowMs(), 1);
    alarm.text = "称重数据突变 300 kg";
    record(alarm);
    std::this_thread::sleep_for(1100ms); // the open alarms are read once a second
    // Drops the refreshes received so far, so that the count below starts from here.
    wall.clear();
    arrival.weight = std::nullopt;
    arrival.stable = std::nullopt;
    publisher->setLane(JournalLane::Arrival, arrival);
    ASSERT_TRUE(wall.waitFor([&](MqttInbox& in) { return in.countOn(topic) >= 1; }, 250ms));
    const Json changed = Json::parse(wall.messagesOn(topic).front().payload);
    // A value that is no longer known is sent as null; the key stays in the message.
    EXPECT_TRUE(changed["weight"].is_null());
    EXPECT_TRUE(changed["stable"].is_null());
    ASSERT_EQ(changed["alarms"].size(), 1u) << changed.dump();
    EXPECT_EQ(changed["alarms"][0]["id"], alarm.code);
    EXPECT_EQ(changed["alarms"][0]["kind"], "jump");
    // The leave lane has its own topic and no alarm.
    ASSERT_TRUE(wall.waitFor([&](MqttInbox& in) { return in.countOn(std::string(kPrefix) + "/lane/leave/state") >= 1; }));
    // setLane() was not called for the leave lane in this test, yet its state is published, and
    // the alarm of the arrival lane must not show in it.
    EXPECT_TRUE(Json::parse(wall.messagesOn(std::string(kPrefix) + "/lane/leave/state").back().payload)["alarms"].empty());
}

TEST_F(StationPublisherTest, Events_InOrderAcrossABrokerRestartAndAStationRestartNothingTwice)
{
    rows(3); // before MQTT was turned on: not sent
    // The first id that may be sent is the one after this.
    const std::int64_t before = newestId();
    MqttInbox central;
    // Listening before the publisher starts, so the three old rows would show up here if they were
    // sent.
    auto console = listen(central, std::string(kPrefix) + "/events", "central");
    auto publisher = startPublisher(setupFor());
    rows(5);
    ASSERT_TRUE(central.waitFor([](MqttInbox& in) { return in.held().size() >= 5; })) << central.held().size();

    // The broker goes away; the lanes go on writing.
    broker.stop();
    rows(7);
    // The publisher keeps the address it was given at the start, so the broker has to come back on
    // the same one for it to reconnect.
    ASSERT_TRUE(broker.start()) << broker.error();
    // A new client with an empty inbox takes over, so the events after the restart are counted
    // separately from the first five.
    console.reset();
    MqttInbox after;
    auto console2 = listen(after, std::string(kPrefix) + "/events", "central2");
    ASSERT_TRUE(after.waitFor([](MqttInbox& in) { return in.held().size() >= 7; }, 10s)) << after.held().size();

    // The station restarts; rows written while it was down follow, nothing is sent twice.
    for (int i = 0; i < 100 && publisher->counters().lastAcknowledged < newestId(); ++i)
        std::this_thread::sleep_for(20ms);
    // Checked after up to 100 waits of 20 ms. That the console has a message does not mean the
    // publisher has seen the broker's acknowledgement of it, and the file compared below depends
    // on the acknowledgement.
    EXPECT_EQ(publisher->counters().lastAcknowledged, newestId());
    publisher.reset();
    // The file holds the last acknowledged id and a line end. It is what remains of the
    // publisher's position once the object is gone, so the next one can go on from there.
    EXPECT_EQ(station.readFile("Log/mqtt.sent"), std::to_string(newestId()) + "\n");
    rows(4);
    publisher = startPublisher(setupFor());
    ASSERT_TRUE(after.waitFor([](MqttInbox& in) { return in.held().size() >= 11; }, 5s)) << after.held().size();
    // Eleven is 7 + 4, all that is due. The extra wait gives a repeated event time to arrive and
    // spoil the comparison.
    std::this_thread::sleep_for(300ms);

    std::vector<std::int64_t> ids = eventIds(central);
    for (std::int64_t id : eventIds(after))
        ids.push_back(id);
    std::vector<std::int64_t> expected;
    for (std::int64_t id = before + 1; id <= newestId(); ++id)
        expected.push_back(id);
    // The ids of both inboxes, put one after the other, must run without a gap from the first row
    // after `before`. With `before` at 3 these are 4 to 19: five, then seven, then four rows. A
    // lost, repeated or swapped event breaks the equality.
    EXPECT_EQ(ids, expected);

    const Json event = Json::parse(after.messagesOn(std::string(kPrefix) + "/events").back().payload);
    for (const char* key : {"id", "time", "mode", "lane", "plate", "orderId", "kind", "code", "text", "weight",
                            "picture", "clip"})
        EXPECT_TRUE(event.contains(key)) << key;
    EXPECT_EQ(event["kind"], "plateRead");
    EXPECT_EQ(event["mode"], "monitor");
    EXPECT_EQ(event["plate"], "闽D12345");
    EXPECT_TRUE(event["weight"].is_null());
}

TEST_F(StationPublisherTest, Evidence_PictureAtMost60KbUnderTheWeighedRowsId)
{
    auto publisher = startPublisher(setupFor());
    MqttInbox central;
    auto console = listen(central, std::string(kPrefix) + "/evidence/+", "central");
    // Noise does not compress: a camera-sized picture of it is far above 60 KB.
    std::string big = test::makeTestJpeg(1600, 1200);
    {
        // ImageMagick's gradient is small; noise through the station's own codec is not.
        std::mt19937 random(7);
        RgbPicture noise;
        noise.width = 1280;
        noise.height = 960;
        // Three bytes a pixel, 1280 * 960 * 3 = 3,686,400 bytes, filled from a generator with a
        // fixed seed so that each run has the same picture.
        noise.rgb.resize(static_cast<std::size_t>(noise.width) * noise.height * 3);
        for (auto& byte : noise.rgb)
            byte = static_cast<unsigned char>(random());
        // Used here for its JPEG encoding; the stamped plate does not matter to the test.
        auto stamped = stampPicture(noise, {"闽D12345"}, evidenceFontFile());
        ASSERT_TRUE(stamped.ok()) << stamped.error().message;
        big = stamped.value();
    }
    // Without a picture above the limit the size check below would pass with nothing having been
    // shrunk.
    ASSERT_GT(big.size(), 60u * 1024);
    const std::string small = test::makeTestJpeg(64, 48);
    station.writeFile("Log/evidence/2027-01-05/big.jpg", big);
    station.writeFile("Log/evidence/2027-01-05/small.jpg", small);
    // All four rows are recorded, but the third path leads out of the station folder and the
    // fourth names no file. Neither may produce a message.
    for (const char* picture : {"Log/evidence/2027-01-05/big.jpg", "Log/evidence/2027-01-05/small.jpg",
                                "../../etc/passwd", "Log/evidence/2027-01-05/missing.jpg"}) {
        JournalEntry weighed;
        weighed.lane = JournalLane::Leave;
        weighed.kind = JournalKind::Weighed;
        weighed.weight = 45.7;
        weighed.picture = picture;
        record(weighed);
    }
    const std::int64_t last = newestId();
    ASSERT_TRUE(central.waitFor([](MqttInbox& in) { return in.held().size() >= 2; }, 10s));
    // Two messages are expected; the pause lets an unwanted third one arrive before they are
    // counted.
    std::this_thread::sleep_for(300ms);
    const auto pictures = central.messages();
    ASSERT_EQ(pictures.size(), 2u) << "only the pictures in the evidence folder";
    // Four rows were written, so the big picture belongs to last - 3 and the small one to last -
    // 2.
    EXPECT_EQ(pictures[0].topic, std::string(kPrefix) + "/evidence/" + std::to_string(last - 3));
    EXPECT_LE(pictures[0].payload.size(), 60u * 1024);
    // The two bytes that open a JPEG: the shrunk payload is still a picture and not a cut-off one.
    EXPECT_EQ(pictures[0].payload.substr(0, 2), "\xff\xd8");
    // Already below the limit, so it goes out byte for byte, without being encoded again.
    EXPECT_EQ(pictures[1].payload, small);
}

// ---- commands ---------------------------------------------------------------------------------

class StationCommandsTest : public StationPublisherTest {
protected:
    void SetUp() override
    {
        // The base has to run first: it starts the broker and opens the journal that setupFor()
        // and the publisher rely on.
        StationPublisherTest::SetUp();
        auto setup = setupFor();
        setup.commands = true;
        publisher = startPublisher(setup);
        operatorClient = listen(results, std::string(kPrefix) + "/cmd/result", "operator");
    }

    // The default time is worked out at each call, so a command is fresh unless a test passes a
    // time of its own.
    Json command(const std::string& id, const std::string& action, std::int64_t time = nowMs())
    {
        return Json{{"id", id}, {"operator", "张三"}, {"time", time}, {"action", action}, {"lane", "arrival"}};
    }
    // Sends and waits for the answer with this id.
    Json send(const std::string& payload, const std::string& id, std::chrono::milliseconds patience = 3s)
    {
        operatorClient->publish(std::string(kPrefix) + "/cmd", payload, 1, false);
        Json answer;
        // Looks through everything the inbox holds and goes by the id alone, so an answer that
        // came before this call counts too. Tests that use an id again clear `results` first.
        results.waitFor([&](MqttInbox& in) {
            for (const auto& message : in.held()) {
                const Json result = Json::parse(message.payload, nullptr, false);
                if (result.is_object() && result.value("id", std::string("\x01")) == id) {
                    answer = result;
                    return true;
                }
            }
            return false;
        }, patience);
        // Stays null when no answer came in time.
        return answer;
    }
    Json send(const Json& payload) { return send(payload.dump(), payload.value("id", std::string())); }

    // Plays the lane's part: what it returns is taken out of the database, and a second call does
    // not get it again.
    std::vector<LaneCommand> take(JournalLane lane, const std::string& mode = "arrival")
    {
        return takeLaneCommands(journalDatabase(station.path()), lane, mode, nowMs());
    }

    // Declared ahead of the client that delivers into it, so it is destroyed after that client.
    MqttInbox results;
    std::unique_ptr<MqttClient> operatorClient;
    std::unique_ptr<StationPublisher> publisher;
};

TEST_F(StationCommandsTest, Accepted_PostedForTheLaneAndAnsweredOnceTaken)
{
    // Published directly and not through send(), which would block until an answer comes. The
    // answer comes once a lane has taken the command, and that is done by this same thread in the
    // loop below.
    operatorClient->publish(std::string(kPrefix) + "/cmd", command("c-1", "openEntry").dump(), 1, false);
    Json say = command("c-2", "say");
    say["lane"] = "leave";
    say["text"] = "请稍等";
    operatorClient->publish(std::string(kPrefix) + "/cmd", say.dump(), 1, false);
    std::vector<LaneCommand> entry, exit;
    for (int i = 0; i < 100 && (entry.empty() || exit.empty()); ++i) {
        for (auto& c : take(JournalLane::Arrival))
            entry.push_back(c);
        for (auto& c : take(JournalLane::Leave, "leave"))
            exit.push_back(c);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(entry.size(), 1u);
    EXPECT_EQ(entry[0].kind, LaneCommandKind::OpenBarrier);
    EXPECT_EQ(entry[0].source, "central");
    EXPECT_EQ(entry[0].operatorName, "张三");
    ASSERT_EQ(exit.size(), 1u);
    EXPECT_EQ(exit[0].kind, LaneCommandKind::Say);
    // For a spoken text the journal's command carries the words in `target`.
    EXPECT_EQ(exit[0].target, "请稍等");
    for (const char* id : {"c-1", "c-2"}) {
        const Json answer = send("", id, 3s); // nothing sent: only waits
        SCOPED_TRACE(id);
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        EXPECT_EQ(answer["text"], "已执行");
    }
    // Each command and its result is a journal row.
    JournalFilter filter;
    filter.kind = JournalKind::RemoteCommand;
    std::vector<std::string> texts;
    for (const auto& row : readJournal(journalDatabase(station.path()), filter))
        if (row.entry.code == "c-1")
            texts.push_back(row.entry.text);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[1].find("已受理"), std::string::npos) << texts[1]; // newest first
    EXPECT_NE(texts[0].find("已执行"), std::string::npos) << texts[0];
}

TEST_F(StationCommandsTest, Refused_StaleFutureReplayedMalformedAndUnknown)
{
    struct Case {
        const char* name;
        Json payload;
        const char* text;
    };
    Json noOperator = command("r-4", "openEntry");
    // Blanks alone count as no operator.
    noOperator["operator"] = "  ";
    Json wrongType = command("r-5", "openEntry");
    wrongType["time"] = "now";
    Json wrongLane = command("r-6", "say");
    wrongLane["lane"] = "side";
    wrongLane["text"] = "x";
    Json longSay = command("r-7", "say");
    longSay["text"] = std::string(200, 'a');
    Json noAlarm = command("r-8", "accept");
    Json unknownAlarm = command("r-9", "refuse");
    // Formed like a real alarm id, but no such alarm was ever recorded.
    unknownAlarm["alarm"] = "arrival-jump-1-1";
    Json operatorArray = command("r-10", "openExit");
    // An operator of the wrong type is answered as a malformed command, while a time of the wrong
    // type has an answer of its own.
    operatorArray["operator"] = Json::array({"a"});
    const std::vector<Case> cases{
        {"stale", command("r-1", "openEntry", nowMs() - 11000), "指令已过期"},
        {"from the future", command("r-2", "openEntry", nowMs() + 11000), "指令时间超前"},
        {"unknown action", command("r-3", "launch"), "未知指令"},
        {"no operator", noOperator, "缺少操作员"},
        {"time as text", wrongType, "指令时间无效"},
        {"no such lane", wrongLane, "车道无效"},
        {"say too long", longSay, "播报内容过长"},
        {"accept without an alarm", noAlarm, "缺少报警编号"},
        {"an alarm that is not open", unknownAlarm, "报警不存在或已处理"},
        {"operator of the wrong type", operatorArray, "指令格式错误"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json answer = send(c.payload);
        EXPECT_EQ(answer["ok"], false) << answer.dump();
        EXPECT_EQ(answer["text"], c.text);
    }
    // Not even an id to answer: the answer has an empty one.
    for (const std::string& payload : {std::string("not json"), std::string("[1,2]"), std::string(R"({"id":5})"),
                                       Json{{"id", std::string(65, 'x')}, {"operator", "a"}}.dump()}) {
        SCOPED_TRACE(payload.substr(0, 20));
        // All the answers in this loop have the empty id, so one left from the round before would
        // be taken for the present one.
        results.clear();
        const Json answer = send(payload, "");
        EXPECT_EQ(answer["ok"], false) << answer.dump();
    }
    // Larger than a command can be: dropped unread, no answer at all.
    results.clear();
    Json huge = command("r-huge", "say");
    huge["text"] = std::string(1024 * 1024, 'x');
    // A null result means that 800 ms passed without an answer under this id.
    EXPECT_TRUE(send(huge.dump(), "r-huge", 800ms).is_null());

    // A replay is refused, also after the station restarted.
    operatorClient->publish(std::string(kPrefix) + "/cmd", command("r-once", "openEntry").dump(), 1, false);
    std::size_t taken = 0;
    for (int i = 0; i < 100 && taken == 0; ++i) {
        taken += take(JournalLane::Arrival).size();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(send("", "r-once")["ok"], true);
    // The "ok" answer to the first use has the same id and would otherwise be found instead of the
    // refusal.
    results.clear();
    EXPECT_EQ(send(command("r-once", "openEntry"))["text"], "指令重复");
    // Destroying the publisher loses whatever it held in memory, so the ids already used must be
    // kept outside it for the refusal to hold.
    publisher.reset();
    auto setup = setupFor();
    setup.commands = true;
    publisher = startPublisher(setup);
    // Gives the new publisher time to connect and subscribe before a command is sent to it.
    std::this_thread::sleep_for(300ms);
    results.clear();
    EXPECT_EQ(send(command("r-once", "openEntry"))["text"], "指令重复");
    // Nothing refused reached a lane.
    EXPECT_TRUE(take(JournalLane::Arrival).empty());
    EXPECT_TRUE(take(JournalLane::Leave, "leave").empty());
}

TEST_F(StationCommandsTest, NoLaneTakesIt_WithdrawnAndAnsweredAsNotDone)
{
    // Nobody calls take() here, so the command waits out the 1.5 s of commandTimeout; the answer
    // still falls within the 3 s of send().
    const Json answer = send(command("t-1", "openEntry"));
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_EQ(answer["text"], "车道未响应");
    // A lane instance that starts later never opens the barrier for it.
    EXPECT_TRUE(take(JournalLane::Arrival).empty());
}

TEST_F(StationCommandsTest, CommandsOff_EveryCommandRefused)
{
    // SetUp() started a publisher that accepts commands. It has to end before the one with the
    // default setting takes its place.
    publisher.reset();
    publisher = startPublisher(setupFor()); // mqttCommands off, the default
    std::this_thread::sleep_for(300ms);
    const Json answer = send(command("off-1", "openExit"));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["text"], "本站未开启远程指令");
    EXPECT_TRUE(take(JournalLane::Leave, "leave").empty());
}

TEST_F(StationPublisherTest, StationKilled_LastWillOffline)
{
    MqttInbox central;
    auto console = listen(central, std::string(kPrefix) + "/online", "central");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The probe's standard output becomes the write end of the pipe, so its first output can be
    // waited for.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string address = broker.address();
    const std::string folder = station.path().string();
    // posix_spawn wants pointers to non-const char and a null at the end. The two strings are
    // named variables above so that their text is still there when the call is made.
    std::vector<char*> argv{const_cast<char*>(MQTT_PROBE_PATH), const_cast<char*>("--station"),
                            const_cast<char*>(folder.c_str()), const_cast<char*>(address.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, MQTT_PROBE_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char line[32] = {};
    // Blocks until the probe writes something. The parent closed its own write end just before, so
    // a probe that ends without a word gives 0 here instead of a wait without end.
    ASSERT_GT(::read(out[0], line, sizeof line - 1), 0);
    ::close(out[0]);
    // The will takes effect only for a connected client, so the kill has to wait until the probe
    // is seen online. SIGKILL cannot be caught, which leaves no chance for a proper goodbye, and
    // the broker then sends the "offline" itself.
    ASSERT_TRUE(central.waitFor([](MqttInbox& in) { return !in.held().empty() && in.held().back().payload == "online"; }));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The inbox already holds the "online" message, so back() has something to look at.
    EXPECT_TRUE(central.waitFor([](MqttInbox& in) { return in.held().back().payload == "offline"; }, 20s));
}

} // namespace
} // namespace station
