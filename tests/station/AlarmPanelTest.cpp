/*
 * Checks the alarm panel against a real journal database, a scripted login server and recorded
 * prompts. Alarms go into the journal, refresh() reads the open ones into the table, and a button
 * asks for operator and password, has the backend check the password and then posts a lane
 * command. The alarm stays listed until its lane takes that command and the panel is refreshed.
 * Journal, panel and lane commands meet in one database under the temporary station folder.
 */
#include "ShellTestSupport.h"
#include "services/BackendApi.h"
#include "services/Clock.h"
#include "services/HttpTransport.h"
#include "services/LaneCommands.h"
#include "services/SqliteLaneJournal.h"
#include "station/AlarmPanel.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempStation.h"
#include "util/StationSettings.h"
#include "util/TextUtils.h"
#include "workflow/LaneTask.h"

#include <QDateTime>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace station::test {
namespace {

const char* const kLogin = "/api/weigh/json/login";

class AlarmPanelTest : public ::testing::Test {
protected:
    // Runs after backend and panel are built, so logins reach the scripted server only if the
    // address is read from settings at the time of the call.
    AlarmPanelTest() { settings.serverIp = server.url("/"); }

    void alarm(JournalLane lane, const AlarmKind& kind, const std::string& text)
    {
        JournalEntry entry;
        entry.timeMs = QDateTime::currentMSecsSinceEpoch();
        entry.lane = lane;
        entry.plate = "闽A379NK";
        entry.kind = JournalKind::Alarm;
        // The running count keeps ids apart when two alarms fall into the same millisecond.
        entry.code = alarmId(lane, kind.name, entry.timeMs, ++count);
        entry.text = text;
        journal.record(entry);
    }

    // Widgets are looked up by object name, so renaming one in the panel breaks these tests.
    QTableWidget* table() { return panel.findChild<QTableWidget*>(QStringLiteral("tbl_alarms")); }
    void press(const char* name) { panel.findChild<QPushButton*>(QString::fromLatin1(name))->click(); }
    std::filesystem::path database() const { return journalDatabase(station.path()); }

    // Order matters from here on: backend and panel are built from members declared above them,
    // and destruction runs the other way round.
    TempStation station;
    ScriptedHttpServer server;
    CurlHttpTransport transport;
    SystemClock clock;
    StationSettings settings;
    BackendApi backend{transport, clock, settings};
    RecordingPrompts prompts;
    // Tests look at the outcome right after press() without running an event loop, so the login
    // has to finish within the click.
    InlineExchanges exchanges;
    SqliteLaneJournal journal{JournalSetup{station.path(), "进场服务"}, clock};
    AlarmPanel panel{station.path(), prompts, backend, settings, exchanges};
    int count = 0;
};

TEST_F(AlarmPanelTest, OpenAlarmsAreListedAndLeaveOnceTheirLaneTookTheDecision)
{
    panel.refresh();
    EXPECT_EQ(panel.alarmCount(), 0);
    EXPECT_TRUE(panel.isHidden()) << "no room taken while nothing is open";

    // The panel splits the text at its first space: 称重数据突变 goes to column 0 and 15000kg → 15300kg
    // to column 3.
    alarm(JournalLane::Arrival, kJumpAlarm, "称重数据突变 15000kg → 15300kg");
    alarm(JournalLane::Leave, kTareAlarm, "皮重异常 本次 16吨 近5次中位 15吨");
    panel.refresh();
    // An ASSERT, because item() returns null for a row that is not there.
    ASSERT_EQ(panel.alarmCount(), 2);
    EXPECT_FALSE(panel.isHidden());
    EXPECT_EQ(table()->item(0, 0)->text(), QStringLiteral("称重数据突变"));
    EXPECT_EQ(table()->item(0, 1)->text(), QStringLiteral("进场"));
    EXPECT_EQ(table()->item(0, 2)->text(), QStringLiteral("闽A379NK"));
    EXPECT_EQ(table()->item(1, 3)->text(), QStringLiteral("本次 16吨 近5次中位 15吨"));

    // Accepted with the operator's name and the weight-correction password.
    server.scriptJson(kLogin, R"({"code":0,"msg":"","result":{}})");
    table()->selectRow(0);
    // Prompts take these in order, operator first and password second.
    prompts.inputs = {QStringLiteral("王工"), QStringLiteral("secret")};
    press("btnAlarmAccept");
    EXPECT_TRUE(prompts.messages.empty()) << prompts.texts().join(',').toStdString();
    // The login uses the fixed user print and the digest of the typed password; the operator's
    // name travels in the lane command instead.
    const nlohmann::json login = nlohmann::json::parse(server.requestsTo(kLogin).back().body);
    EXPECT_EQ(login["user"], "print");
    EXPECT_EQ(login["password"], md5LowerHex("secret"));
    const std::vector<LaneCommand> waiting = waitingLaneCommands(database());
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].kind, LaneCommandKind::Accept);
    EXPECT_EQ(waiting[0].lane, JournalLane::Arrival);
    EXPECT_EQ(waiting[0].operatorName, "王工");
    EXPECT_EQ(waiting[0].source, "monitor");
    EXPECT_EQ(panel.alarmCount(), 2) << "listed until the lane's instance takes it";

    // Plays the lane's part. Only the arrival command is taken, so the leave alarm moves up to row
    // 0.
    takeLaneCommands(database(), JournalLane::Arrival, "进场服务", QDateTime::currentMSecsSinceEpoch());
    panel.refresh();
    ASSERT_EQ(panel.alarmCount(), 1);
    EXPECT_EQ(table()->item(0, 1)->text(), QStringLiteral("离场"));
}

TEST_F(AlarmPanelTest, AWrongPasswordOrNoOperatorPostsNothing)
{
    alarm(JournalLane::Leave, kJumpAlarm, "称重数据突变 45000kg → 44600kg");
    panel.refresh();
    table()->selectRow(0);

    // A jump alarm cannot simply be acknowledged; it needs an accept or a refusal, and the panel
    // says so before asking for any input.
    press("btnAlarmAcknowledge");
    EXPECT_EQ(prompts.texts(), QStringList{"该报警需放行或退回！"}) << "the truck it holds would wait unseen";
    // Cleared between presses so that each comparison sees the messages of one press alone.
    prompts.messages.clear();

    // A name of blanks counts as no name.
    prompts.inputs = {QStringLiteral("  ")};
    press("btnAlarmRefuse");
    EXPECT_EQ(prompts.texts(), QStringList{"请输入操作员！"});
    // Still zero after two presses: neither got as far as the login.
    EXPECT_EQ(server.requestCount(), 0u);

    prompts.messages.clear();
    server.scriptJson(kLogin, R"({"code":1,"msg":"密码不对"})");
    prompts.inputs = {QStringLiteral("王工"), QStringLiteral("wrong")};
    press("btnAlarmRefuse");
    EXPECT_EQ(prompts.texts(), QStringList{"密码错误！"});
    EXPECT_TRUE(waitingLaneCommands(database()).empty());
    EXPECT_EQ(station.logText("FailLog_").find("wrong"), std::string::npos) << "the password is never logged";
}

} // namespace
} // namespace station::test
