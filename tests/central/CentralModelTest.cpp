/*
 * Tests the console's model, fed with batches from a BrokerInbox, and the file its settings are
 * kept in. The fixture's state() and event() only queue messages; the model sees them when apply()
 * takes the batch, so what is queued between two apply() calls is judged together. Time is passed
 * in as a steady clock reading and a wall clock value, which lets a test age a station without
 * waiting. The settings tests work on a folder of their own.
 */
#include "central/BrokerInbox.h"
#include "central/CentralModel.h"
#include "central/CentralSettings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace station::central;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Feeds the model through the inbox, as the console does.
class ModelFeed : public ::testing::Test {
protected:
    // Sends no stable, curtains or barrier and a null weight, so these tests also rely on the
    // parser taking such a state. With the default empty alarm list, the state says that its lane
    // has no open alarm.
    void state(const std::string& lane, std::int64_t timeMs, json alarms = json::array(), bool retained = false)
    {
        const json payload = {{"site", "plant1"}, {"station", "wb1"}, {"lane", lane},       {"time", timeMs},
                              {"plate", "闽D1"},  {"status", "空闲"},  {"weight", nullptr}, {"alarms", alarms}};
        inbox.accept("lanecam/plant1/wb1/lane/" + lane + "/state", payload.dump(), retained, now);
    }
    // Reports for the leave lane. The code carries the alarm's id, which is how a "decision" finds
    // the "alarm" it closes.
    void event(std::int64_t id, const std::string& kind, const std::string& code, std::int64_t timeMs)
    {
        inbox.accept("lanecam/plant1/wb1/events",
                     json{{"id", id}, {"time", timeMs}, {"lane", "leave"}, {"kind", kind}, {"code", code},
                          {"plate", "闽D1"}, {"text", kind}}
                         .dump(),
                     false, now);
    }
    // The default wall time of 1000 ms lies shortly after the small time stamps that the alarm
    // tests use.
    ModelChanges apply(std::int64_t wallMs = 1000) { return model.apply(inbox.take(), now, wallMs); }
    // Keeps the model's order, so comparing the result checks the sorting as well as the content.
    std::vector<std::string> alarmIds() const
    {
        std::vector<std::string> ids;
        for (const AlarmRow& row : model.alarms())
            ids.push_back(row.alarm.id);
        return ids;
    }

    BrokerInbox inbox;
    CentralModel model;
    // Stays the same for the whole test; a station ages only where a later time is passed
    // explicitly.
    SteadyTime now = std::chrono::steady_clock::now();
};

} // namespace

TEST_F(ModelFeed, Alarms_FromStateAndEvents_ClosedByDecisionOrByANewerState)
{
    state("arrival", 100, json::array({{{"id", "arrival-zero-1-1"}, {"kind", "zero"}, {"text", "地磅未归零"}, {"time", 90}}}));
    apply();
    EXPECT_EQ(alarmIds(), std::vector<std::string>{"arrival-zero-1-1"});
    EXPECT_EQ(model.station("plant1/wb1")->openAlarms, 1);

    // Raised on the leave lane by an event before any state shows it.
    event(1, "alarm", "leave-jump-200-1", 200);
    ModelChanges changes = apply();
    EXPECT_TRUE(changes.alarms);
    // Newest first: the alarm raised at 200 stands before the one from 90.
    EXPECT_EQ(alarmIds(), (std::vector<std::string>{"leave-jump-200-1", "arrival-zero-1-1"}));

    // Its decision closes it; a repeated alarm row does not bring it back.
    event(2, "decision", "leave-jump-200-1", 210);
    // Has the id 2 that the decision already used, so it is dropped as a repeat before its kind
    // matters, and only the decision counts as a new event.
    event(2, "alarm", "leave-jump-200-1", 200);
    changes = apply();
    EXPECT_EQ(alarmIds(), std::vector<std::string>{"arrival-zero-1-1"});
    EXPECT_EQ(changes.dropped, 1u); // the repeated id
    EXPECT_EQ(changes.events.size(), 1u);

    // The lane's newer state without the alarm closes it too.
    state("arrival", 300);
    apply();
    EXPECT_TRUE(alarmIds().empty());
    EXPECT_EQ(model.station("plant1/wb1")->openAlarms, 0);
}

TEST_F(ModelFeed, EventAlarmNewerThanTheStateStaysUntilAStateCoversIt)
{
    // The lane is known to be free of alarms at 100. That says nothing about an alarm raised at
    // 150, so the event below must open a row despite this state.
    state("leave", 100);
    apply();
    event(5, "alarm", "leave-tare-150-1", 150);
    apply();
    EXPECT_EQ(alarmIds().size(), 1u);
    state("leave", 120); // older than the alarm: a state published before it
    apply();
    EXPECT_EQ(alarmIds().size(), 1u);
    // This state at 160 is newer than the alarm and lists the same id, so it confirms the row the
    // event opened.
    state("leave", 160, json::array({{{"id", "leave-tare-150-1"}, {"kind", "tare"}, {"time", 150}}}));
    apply();
    EXPECT_EQ(alarmIds().size(), 1u); // one row, not two
}

TEST_F(ModelFeed, Liveness_OfflineStaleAndRetainedFromLongAgo)
{
    const std::int64_t wall = 1'700'000'000'000;
    state("arrival", wall - 1000);
    apply(wall);
    EXPECT_TRUE(model.station("plant1/wb1")->live);
    // Nothing more for 15 s: grey.
    EXPECT_EQ(model.refreshLiveness(now + std::chrono::seconds(16), wall + 16000).size(), 1u);
    // 16 s have passed since the last state on the steady clock, one more than the limit.
    EXPECT_FALSE(model.station("plant1/wb1")->live);
    // A retained state from a station gone long ago is grey at once; a live one with a
    // clock a minute off is not.
    state("arrival", wall - 60000, json::array(), true);
    apply(wall);
    EXPECT_FALSE(model.station("plant1/wb1")->live);
    // The same old time stamp as before, but sent live: its arrival counts, not the station's
    // clock, so the station is live again.
    state("arrival", wall - 60000, json::array(), false);
    apply(wall);
    EXPECT_TRUE(model.station("plant1/wb1")->live);
    // The last will.
    inbox.accept("lanecam/plant1/wb1/online", "offline", true, now);
    apply(wall);
    // The lane state is still fresh here, so the word offline outweighs it.
    EXPECT_FALSE(model.station("plant1/wb1")->live);
    EXPECT_EQ(model.station("plant1/wb1")->online, false);
}

TEST_F(ModelFeed, EvidenceAndCommandsAreBoundedAndMatchedByStation)
{
    // More pictures than the cache holds; the oldest have to make room.
    for (int i = 1; i <= 60; ++i)
        inbox.accept("lanecam/plant1/wb1/evidence/" + std::to_string(i), "\xff\xd8\xff\xe0 picture", false, now);
    apply();
    // Without an id the newest picture is returned.
    EXPECT_EQ(model.evidence("plant1/wb1")->journalId, 60);
    EXPECT_EQ(model.evidence("plant1/wb1", 3), nullptr); // long gone, the cache is bounded
    EXPECT_NE(model.evidence("plant1/wb1", 59), nullptr);

    SentCommand sent;
    sent.stationKey = "plant1/wb1";
    sent.command.id = "c-1";
    // Recorded before any answer comes, because an answer is matched to a recorded command by
    // station key and id together.
    model.recordCommand(sent);
    // An answer from another station to the same id is not this command's.
    inbox.accept("lanecam/plant1/wb2/cmd/result", R"({"id":"c-1","ok":true,"text":"x","time":1})", false, now);
    apply();
    EXPECT_EQ(model.command("c-1")->state, CommandState::Sent);
    inbox.accept("lanecam/plant1/wb1/cmd/result", R"({"id":"c-1","ok":false,"text":"指令已过期","time":1})", false, now);
    const ModelChanges changes = apply();
    ASSERT_EQ(changes.answeredCommands.size(), 1u);
    // Answered means only that the station replied. This reply is a refusal, with "ok" false, and
    // its text is kept for the operator.
    EXPECT_EQ(model.command("c-1")->state, CommandState::Answered);
    EXPECT_EQ(model.command("c-1")->text, "指令已过期");
}

TEST(CentralSettings, FolderFromTheEnvironment)
{
    // The first value is taken as it stands, the second gets lanecam-central appended and the
    // third .local/share/lanecam-central; an earlier value wins over the later ones.
    EXPECT_EQ(centralFolderFor({"/srv/central", "/x", "/home/op"}), fs::path("/srv/central"));
    EXPECT_EQ(centralFolderFor({"", "/x", "/home/op"}), fs::path("/x/lanecam-central"));
    EXPECT_EQ(centralFolderFor({"", "", "/home/op"}), fs::path("/home/op/.local/share/lanecam-central"));
}

TEST(CentralSettings, SavedPrivateReadBackAndTightenedWhenOthersCouldRead)
{
    const fs::path folder = fs::temp_directory_path() / ("central-settings-" + std::to_string(getpid()));
    // The folder does not exist when the settings are saved, so saving has to create it as well.
    fs::remove_all(folder);
    const fs::path file = centralSettingsFile(folder);
    // The space and the equals sign in the password must survive being written to the file and
    // read back.
    CentralSettings settings{"mqtts://broker:8883", "operator.zhang", "pa ss=word", "/etc/ca.pem", "张三"};
    ASSERT_TRUE(saveCentralSettings(file, settings));
    EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    const auto back = loadCentralSettings(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value().mqttAddress, settings.mqttAddress);
    EXPECT_EQ(back.value().mqttPassword, settings.mqttPassword);
    EXPECT_EQ(back.value().operatorName, "张三");

    // Opens the file to others, as a copy or a careless chmod might. Loading has to succeed all
    // the same, report the change through the flag and take the permissions back on disk.
    fs::permissions(file, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
    bool tightened = false;
    ASSERT_TRUE(loadCentralSettings(file, &tightened));
    EXPECT_TRUE(tightened);
    EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    // No file: the defaults, no error.
    EXPECT_TRUE(loadCentralSettings(folder / "none.ini").value().mqttAddress.empty());
    fs::remove_all(folder);
}
