/*
 * Tests the commands that operators send to a lane, which wait as rows in the journal's SQLite
 * database. postLaneCommand adds one; takeLaneCommands hands a lane those it may take, removes
 * them and writes a Decision row for each, in which the command's target becomes the code.
 * openAlarms relies on that code to tell which alarms have been answered. The database file is all
 * that posters and takers share, so they may be separate processes, and each test works in a
 * temporary folder of its own.
 */
#include "services/LaneCommands.h"
#include "services/Clock.h"
#include "services/SqliteLaneJournal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace station {
namespace {

class LaneCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "lane-commands-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable string, and pattern holds the
        // real name only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        database = journalDatabase(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Posts a command without an owner, so any instance working the lane may take it. The command
    // is returned after posting, so that a test can compare its id with the one taken.
    LaneCommand post(JournalLane lane, LaneCommandKind kind, const std::string& target, const std::string& who = "王工")
    {
        LaneCommand command;
        command.lane = lane;
        command.kind = kind;
        command.target = target;
        command.operatorName = who;
        command.source = "monitor";
        command.plate = "闽A379NK";
        std::string error;
        EXPECT_TRUE(postLaneCommand(database, command, &error)) << error;
        return command;
    }

    // Reads the Decision rows with the limit set to -1, as one test has to see all 61 of them.
    // Tests that look at rows[0] rely on the latest decision coming first.
    std::vector<JournalRow> decisions()
    {
        JournalFilter filter;
        filter.kind = JournalKind::Decision;
        filter.limit = -1;
        return readJournal(database, filter);
    }

    std::filesystem::path folder;
    std::filesystem::path database;
    SystemClock clock;
};

TEST_F(LaneCommandsTest, EachCommandIsTakenOnceByItsLaneInOrderAndJournaledOnce)
{
    // Posted while no instance takes them (down, or restarting): they wait.
    const LaneCommand first = post(JournalLane::Arrival, LaneCommandKind::Accept, "arrival-1-1");
    post(JournalLane::Leave, LaneCommandKind::Refuse, "leave-1-1");
    const LaneCommand second = post(JournalLane::Arrival, LaneCommandKind::Refuse, "arrival-2-1", "李四");
    EXPECT_EQ(waitingLaneCommands(database).size(), 3u);

    // The instance name given here ends up as the mode of the journal rows, as checked below.
    const std::vector<LaneCommand> taken = takeLaneCommands(database, JournalLane::Arrival, "进场服务", 1000);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].id, first.id);
    EXPECT_EQ(taken[0].kind, LaneCommandKind::Accept);
    EXPECT_EQ(taken[0].target, "arrival-1-1");
    EXPECT_EQ(taken[1].id, second.id);
    EXPECT_EQ(taken[1].operatorName, "李四");
    EXPECT_TRUE(takeLaneCommands(database, JournalLane::Arrival, "进场服务", 2000).empty()) << "never twice";
    EXPECT_EQ(waitingLaneCommands(database).size(), 1u) << "the leave lane's command still waits";

    const std::vector<JournalRow> rows = decisions();
    ASSERT_EQ(rows.size(), 2u);
    // A set makes the comparison independent of row order; the size checked above already rules
    // out a third row.
    std::set<std::string> codes;
    for (const JournalRow& row : rows) {
        codes.insert(row.entry.code);
        EXPECT_EQ(row.entry.mode, "进场服务");
        EXPECT_EQ(row.entry.lane, JournalLane::Arrival);
        EXPECT_EQ(row.entry.plate, "闽A379NK");
    }
    EXPECT_EQ(codes, (std::set<std::string>{"arrival-1-1", "arrival-2-1"}));
    EXPECT_NE(rows[0].entry.text.find("退回 操作员 李四"), std::string::npos) << rows[0].entry.text;
}

TEST_F(LaneCommandsTest, ADecisionWaitsForTheInstanceWhoseAlarmItAnswers)
{
    // The leave instance raised the alarm and is restarting; the Monitor works the leave lane
    // meanwhile and must not take its decision.
    LaneCommand command;
    // Filled in by hand because post() sets no owner.
    command.lane = JournalLane::Leave;
    command.kind = LaneCommandKind::Accept;
    command.target = "leave-jump-1-1";
    command.owner = "离场服务";
    ASSERT_TRUE(postLaneCommand(database, command));
    // Being refused to the wrong instance must leave the command in place: the next call, by its
    // owner, still gets it.
    EXPECT_TRUE(takeLaneCommands(database, JournalLane::Leave, "监控服务", 10).empty());
    const std::vector<LaneCommand> taken = takeLaneCommands(database, JournalLane::Leave, "离场服务", 20);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].owner, "离场服务");
    // Without an owner any instance that works the lane takes it.
    post(JournalLane::Leave, LaneCommandKind::Acknowledge, "leave-zero-1-2");
    EXPECT_EQ(takeLaneCommands(database, JournalLane::Leave, "监控服务", 30).size(), 1u);
}

TEST_F(LaneCommandsTest, OutsideTextIsStoredAsDataAndUnknownKindsAreJournaledNotActedOn)
{
    // The quote in the target would end an SQL literal if the text were pasted into a statement;
    // it must come back unchanged. The post also has to precede the raw INSERT, which needs the
    // table to exist. Of the 1000 letters of the operator's name, 200 are kept.
    post(JournalLane::Leave, LaneCommandKind::Accept, "x'); DROP TABLE journal; --", std::string(1000, 'a'));
    // A command of a later build, written straight into the table.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO laneCommands(postedMs,lane,kind,target,operator,source,plate) "
                           "VALUES(1,'leave','openGate','','中控','central','')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    const std::vector<LaneCommand> taken = takeLaneCommands(database, JournalLane::Leave, "离场服务", 5);
    // Two commands were waiting and one is returned. The unknown kind is still used up: it gets
    // its Decision row and no longer waits, so it cannot block the lane or be reported again.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].target, "x'); DROP TABLE journal; --");
    EXPECT_EQ(taken[0].operatorName.size(), 200u) << "outside text stays short";
    const std::vector<JournalRow> rows = decisions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].entry.text.find("未知指令 openGate"), std::string::npos) << rows[0].entry.text;
    EXPECT_TRUE(waitingLaneCommands(database).empty());

    // Left at its defaults, a command is refused, and the reason is given in error.
    LaneCommand nowhere;
    std::string error;
    EXPECT_FALSE(postLaneCommand(database, nowhere, &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(LaneCommandsTest, TakersInSeveralProcessesNeverTakeOneCommandTwice)
{
    constexpr int kCommands = 60;
    constexpr int kTakers = 3;
    // Creates the database and its tables before the fork, so that the children do not race to set
    // them up. It also accounts for one extra Decision row in the count at the end.
    post(JournalLane::Arrival, LaneCommandKind::Accept, "warm-up");
    takeLaneCommands(database, JournalLane::Arrival, "进场服务", 1);

    std::vector<pid_t> takers;
    for (int t = 0; t < kTakers; ++t) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must leave through _exit and not return: otherwise it would go on with the
        // test and run TearDown, deleting the folder the other processes are using.
        if (pid == 0) {
            // Poll until the poster's last command is gone.
            for (int round = 0; round < 4000; ++round) {
                takeLaneCommands(database, JournalLane::Arrival, "taker" + std::to_string(t), 2);
                // The queue is empty before the parent has posted anything, so an empty queue ends
                // the loop only after some 50 rounds. The round limit stops a child whose queue
                // never empties.
                if (round > 50 && waitingLaneCommands(database).empty())
                    break;
                ::usleep(1000);
            }
            ::_exit(0);
        }
        takers.push_back(pid);
    }
    for (int i = 0; i < kCommands; ++i)
        post(JournalLane::Arrival, LaneCommandKind::Accept, "arrival-" + std::to_string(i));
    // The children have to be gone before the rows are counted, as a running taker could still add
    // some.
    for (const pid_t pid : takers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    // Whatever the takers left (they may stop before the poster ends) is taken here.
    takeLaneCommands(database, JournalLane::Arrival, "进场服务", 3);

    // A multiset keeps repeated codes, which a set would hide. The total is 60 commands and the
    // warm-up, and each command's code must occur exactly once.
    std::multiset<std::string> codes;
    for (const JournalRow& row : decisions())
        codes.insert(row.entry.code);
    EXPECT_EQ(codes.size(), static_cast<std::size_t>(kCommands + 1));
    for (int i = 0; i < kCommands; ++i)
        EXPECT_EQ(codes.count("arrival-" + std::to_string(i)), 1u) << i;
}

TEST_F(LaneCommandsTest, AnAlarmStaysOpenUntilItsLaneTakesADecision)
{
    SqliteLaneJournal journal(JournalSetup{folder, "进场服务"}, clock);
    // Writes an alarm whose code is its id. A command names that id as its target, which is how a
    // decision finds its alarm.
    const auto alarm = [&](const std::string& id, std::int64_t timeMs) {
        JournalEntry entry;
        entry.timeMs = timeMs;
        entry.lane = JournalLane::Arrival;
        entry.plate = "闽A379NK";
        entry.kind = JournalKind::Alarm;
        entry.code = id;
        entry.text = "称重数据突变 15000kg → 15300kg";
        journal.record(entry);
    };
    // The id is built from lane, alarm name, time and number, here arrival-jump-1000-1;
    // alarmKindOf takes the name back out and gives an empty text for anything not of that form.
    alarm(alarmId(JournalLane::Arrival, kJumpAlarm.name, 1000, 1), 1000);
    alarm(alarmId(JournalLane::Arrival, kTareAlarm.name, 2000, 2), 2000);
    alarm("arrival-jump-10-3", 10);
    EXPECT_EQ(alarmKindOf("arrival-tare-2000-2"), "tare");
    EXPECT_EQ(alarmKindOf("nonsense"), "");

    // With 500 as the start, the alarms of 1000 and 2000 are listed, oldest first, and the one of
    // 10 is not.
    std::vector<OpenAlarm> open = openAlarms(database, 500);
    ASSERT_EQ(open.size(), 2u) << "the alarm before sinceMs is left out";
    EXPECT_EQ(open[0].id, "arrival-jump-1000-1");
    EXPECT_EQ(open[0].plate, "闽A379NK");

    // Posted is not decided: the lane's instance may be down.
    post(JournalLane::Arrival, LaneCommandKind::Acknowledge, "arrival-jump-1000-1");
    EXPECT_EQ(openAlarms(database, 500).size(), 2u);
    // Taking the command is what writes the decision and so closes the alarm; an acknowledgement
    // is enough. The other alarm of the same lane stays open.
    takeLaneCommands(database, JournalLane::Arrival, "进场服务", 3000);
    open = openAlarms(database, 500);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].id, "arrival-tare-2000-2");
}

} // namespace
} // namespace station
