#include "services/SqliteLaneJournal.h"

#include "support/FakeClock.h"
#include "support/TempStation.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace station::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The LL keeps the product in 64 bits. One day is 86,400,000 ms, and the 200 days used further
// down come to 17,280,000,000, more than 32 bits hold.
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

JournalFilter byPlate(const std::string& plate)
{
    JournalFilter filter;
    filter.plate = plate;
    return filter;
}

JournalFilter byLane(JournalLane lane)
{
    JournalFilter filter;
    filter.lane = lane;
    return filter;
}

JournalFilter byKind(JournalKind kind)
{
    JournalFilter filter;
    filter.kind = kind;
    return filter;
}

// The start is included in what may match and the end is not: the field test asks for 600 up to 3
// days, and its row at exactly 3 days stays out.
JournalFilter between(std::int64_t fromMs, std::int64_t toMs)
{
    JournalFilter filter;
    filter.fromMs = fromMs;
    filter.toMs = toMs;
    return filter;
}

// The mode is left unset on purpose, because the journal stamps each row with the mode of its own
// setup. The weight stays without a value, which must read back as none and not as zero.
JournalEntry entry(JournalKind kind, const std::string& plate, std::int64_t timeMs = 0,
                   JournalLane lane = JournalLane::Arrival)
{
    JournalEntry e;
    e.timeMs = timeMs;
    e.lane = lane;
    e.plate = plate;
    e.kind = kind;
    return e;
}

// A second connection to the journal, as another instance or a person with the sqlite tool.
class OtherConnection {
public:
    // No busy timeout is set, so a statement that meets a lock fails at once and exec returns
    // false.
    explicit OtherConnection(const fs::path& file) { sqlite3_open(file.c_str(), &m_db); }
    // Closing rolls back a transaction that a failed assertion left open, so the lock does not
    // outlive the test.
    ~OtherConnection() { sqlite3_close_v2(m_db); }
    bool exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3* m_db = nullptr;
};

// Rows are written at small times; a clock a few days after them keeps pruning by age away.
std::chrono::system_clock::time_point fewDaysIn()
{
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(5 * kDayMs));
}

// Each test makes its journal as a local variable, so the journal is destroyed before the station
// folder and the clock it works with. Keep it so when adding tests: a journal held as a member
// declared above them would outlive both.
class LaneJournalTest : public ::testing::Test {
protected:
    LaneJournalTest() { clock.set(fewDaysIn()); }

    // Limits, timeouts and the retry pause keep their defaults here; a test that depends on one
    // sets it before constructing the journal.
    JournalSetup setupFor(const std::string& mode = "进场服务")
    {
        JournalSetup setup;
        setup.stationFolder = station.path();
        setup.mode = mode;
        return setup;
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a read
    // error the caller still gets a result, usually an empty one, so tests check the size before
    // indexing.
    std::vector<JournalRow> rows(const JournalFilter& filter = {})
    {
        std::string error;
        auto result = readJournal(journalDatabase(station.path()), filter, &error);
        EXPECT_TRUE(error.empty()) << error;
        return result;
    }

    // Returns the path relative to the station folder, the form a row's picture field holds. Only
    // the size and the place of the file matter, so the content need not be an image.
    std::string writePicture(const std::string& relative, std::size_t bytes)
    {
        station.writeFile(relative, std::string(bytes, 'j'));
        return relative;
    }

    TempStation station;
    FakeClock clock;
};

TEST_F(LaneJournalTest, Rows_KeepEveryFieldAndFilterNewestFirst)
{
    SqliteLaneJournal journal(setupFor(), clock);
    JournalEntry weighed = entry(JournalKind::Weighed, "闽D12345", 1000);
    weighed.orderId = "501";
    weighed.code = "weigh1";
    weighed.text = "稳定窗口 2秒 波动 12kg";
    weighed.weight = 15.2;
    weighed.picture = "Log/evidence/2026-12-14/a.jpg";
    weighed.clip = "Log/evidence/2026-12-14/a.mp4";
    journal.record(entry(JournalKind::PlateRead, "闽D12345", 500));
    journal.record(weighed);
    journal.record(entry(JournalKind::Admitted, "闽A100_%", 2000, JournalLane::Leave));
    journal.record(entry(JournalKind::Refused, "闽D99999", 3 * kDayMs));
    EXPECT_EQ(journal.counters().written, 4u);
    EXPECT_EQ(journal.counters().pending, 0u);

    const auto all = rows();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].entry.plate, "闽D99999");
    const JournalRow& w = all[2];
    EXPECT_EQ(w.entry.mode, "进场服务");
    EXPECT_EQ(w.entry.lane, JournalLane::Arrival);
    EXPECT_EQ(w.entry.kind, JournalKind::Weighed);
    EXPECT_EQ(w.entry.orderId, "501");
    EXPECT_EQ(w.entry.code, "weigh1");
    EXPECT_EQ(w.entry.text, "稳定窗口 2秒 波动 12kg");
    ASSERT_TRUE(w.entry.weight);
    EXPECT_DOUBLE_EQ(*w.entry.weight, 15.2);
    EXPECT_EQ(w.entry.picture, "Log/evidence/2026-12-14/a.jpg");
    EXPECT_EQ(w.entry.clip, "Log/evidence/2026-12-14/a.mp4");
    EXPECT_FALSE(all[3].entry.weight);
    EXPECT_EQ(all[3].entry.clip, "");

    struct Case {
        const char* name;
        JournalFilter filter;
        std::vector<std::string> plates;
    };
    std::vector<Case> cases;
    cases.push_back({"part of plate", byPlate("D12"), {"闽D12345", "闽D12345"}});
    cases.push_back({"lower case part", byPlate("d99"), {"闽D99999"}});
    // Wildcards typed by the operator are letters, not patterns.
    cases.push_back({"underscore literal", byPlate("0_%"), {"闽A100_%"}});
    cases.push_back({"underscore no wildcard", byPlate("D1_3"), {}});
    cases.push_back({"lane", byLane(JournalLane::Leave), {"闽A100_%"}});
    cases.push_back({"kind", byKind(JournalKind::Weighed), {"闽D12345"}});
    cases.push_back({"date range", between(600, 3 * kDayMs), {"闽A100_%", "闽D12345"}});
    cases.push_back({"quote in plate", byPlate("'; DROP TABLE journal; --"), {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> plates;
        for (const JournalRow& row : rows(c.filter))
            plates.push_back(row.entry.plate);
        EXPECT_EQ(plates, c.plates);
    }
    EXPECT_EQ(rows().size(), 4u);
}

// A station updated in place keeps its journal: the file of an older program, without the clip
// column, keeps its rows and takes new ones with clips.
TEST_F(LaneJournalTest, JournalOfAnOlderProgram_KeepsItsRowsAndGainsClips)
{
    const fs::path file = journalDatabase(station.path());
    fs::create_directories(file.parent_path());
    {
        OtherConnection old(file);
        ASSERT_TRUE(old.exec("CREATE TABLE journal(id INTEGER PRIMARY KEY, timeMs INTEGER NOT NULL, mode TEXT NOT NULL,"
                             " lane TEXT NOT NULL, plate TEXT NOT NULL, orderId TEXT NOT NULL, kind TEXT NOT NULL,"
                             " code TEXT NOT NULL, text TEXT NOT NULL, weight REAL, picture TEXT NOT NULL);"
                             "INSERT INTO journal(timeMs,mode,lane,plate,orderId,kind,code,text,weight,picture)"
                             " VALUES(100,'进场服务','arrival','闽D00001','7','weighed','','',12.5,'Log/evidence/x.jpg');"));
    }
    SqliteLaneJournal journal(setupFor(), clock);
    JournalEntry weighed = entry(JournalKind::Weighed, "闽D00002", 200);
    weighed.clip = "Log/evidence/2026-12-14/b.mp4";
    journal.record(weighed);
    EXPECT_EQ(journal.counters().written, 1u);

    const auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].entry.clip, "Log/evidence/2026-12-14/b.mp4");
    EXPECT_EQ(all[1].entry.plate, "闽D00001");
    EXPECT_EQ(all[1].entry.picture, "Log/evidence/x.jpg");
    EXPECT_EQ(all[1].entry.clip, "");
    // Another writer opening the same file afterwards finds the column there already.
    SqliteLaneJournal second(setupFor("离场服务"), clock);
    second.record(entry(JournalKind::Admitted, "闽D00003", 300, JournalLane::Leave));
    EXPECT_EQ(second.counters().written, 1u);
    EXPECT_EQ(rows().size(), 3u);
}

// Two journals with different modes share one database file, each on its own thread with its own
// clock, so SQLite's file lock is the one thing that orders their writes.
TEST_F(LaneJournalTest, TwoInstances_WriteAtOnce_LoseNothing)
{
    constexpr int kRows = 300;
    const auto work = [&](const std::string& mode, const std::string& plate) {
        FakeClock ownClock(fewDaysIn());
        JournalSetup setup = setupFor(mode);
        // Lets a write wait up to two seconds for the other instance's lock before it counts as
        // failed.
        setup.busyTimeout = 2000ms;
        SqliteLaneJournal journal(setup, ownClock);
        for (int i = 0; i < kRows; ++i)
            journal.record(entry(JournalKind::Guidance, plate, i));
        // The thread's clock stands still, so a retry pause would not run out by itself. Passing
        // true asks for the waiting rows to be written now.
        journal.maintain(true);
        EXPECT_EQ(journal.counters().pending, 0u);
    };
    std::thread arrival(work, "进场服务", "闽A1");
    std::thread leave(work, "离场服务", "闽B2");
    arrival.join();
    leave.join();

    for (const char* plate : {"闽A1", "闽B2"}) {
        const auto mine = rows(byPlate(plate));
        // The size must be asserted first: over an empty result the loop below would check nothing
        // and pass.
        ASSERT_EQ(mine.size(), static_cast<std::size_t>(kRows)) << plate;
        // Each instance's rows come in the order it wrote them.
        for (std::size_t i = 0; i < mine.size(); ++i)
            EXPECT_EQ(mine[i].entry.timeMs, kRows - 1 - static_cast<std::int64_t>(i));
    }
}

TEST_F(LaneJournalTest, LockedDatabase_RowsWaitCountedThenFollowInOrder)
{
    SqliteLaneJournal journal(setupFor(), clock);
    journal.record(entry(JournalKind::PlateRead, "闽D1", 1));

    OtherConnection other(journalDatabase(station.path()));
    // A reader in WAL mode never stops the writer.
    ASSERT_TRUE(other.exec("BEGIN; SELECT count(*) FROM journal;"));
    journal.record(entry(JournalKind::Admitted, "闽D1", 2));
    EXPECT_EQ(journal.counters().written, 2u);
    ASSERT_TRUE(other.exec("COMMIT"));

    // A writer that holds the lock does: the rows wait in memory.
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; INSERT INTO journal(timeMs,mode,lane,plate,orderId,kind,code,text,"
                           "weight,picture) VALUES(3,'其他','arrival','闽X','','guidance','','',NULL,'')"));
    // This row meets the lock, is counted as a write failure and starts the retry pause. It stays
    // pending, and the next row joins it behind.
    journal.record(entry(JournalKind::Weighed, "闽D1", 4));
    journal.record(entry(JournalKind::TicketPrinted, "闽D1", 5));
    EXPECT_EQ(journal.counters().pending, 2u);
    EXPECT_GE(journal.counters().writeFailures, 1u);
    // Within the retry pause the next row does not wait for the lock again.
    const std::uint64_t failures = journal.counters().writeFailures;
    journal.record(entry(JournalKind::LaneCleared, "闽D1", 6));
    EXPECT_EQ(journal.counters().writeFailures, failures);
    // The result is false as long as rows are left waiting, here with the lock still held.
    EXPECT_FALSE(journal.maintain());
    ASSERT_TRUE(other.exec("COMMIT"));

    // Still within the pause: nothing is tried yet. The wall clock set back an hour meanwhile
    // does not stretch the pause: it is time passed.
    EXPECT_FALSE(journal.maintain());
    clock.set(clock.now() - 1h);
    // Advancing moves the wall clock and the steady clock together. The wall clock now reads
    // almost an hour before the failure, so a pause measured by it would still be running and the
    // next maintain would return false.
    clock.advance(6s);
    EXPECT_TRUE(journal.maintain());
    std::vector<std::int64_t> times;
    for (const JournalRow& row : rows())
        times.push_back(row.entry.timeMs);
    // Row 3 is the one the other connection committed; 4, 5 and 6 are those that waited in memory.
    EXPECT_EQ(times, (std::vector<std::int64_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(journal.counters().pending, 0u);
    EXPECT_NE(station.logText("ErrorLog_").find("车道记录暂存内存"), std::string::npos);
}

TEST_F(LaneJournalTest, FolderNotWritable_RowsWaitAndListOverflowIsCounted)
{
    // Log as a plain file stands for a folder nobody may write (root ignores permissions).
    station.writeFile("Log", "not a folder");
    JournalSetup setup = setupFor();
    // Three places for five rows makes the list overflow twice.
    setup.maxPending = 3;
    SqliteLaneJournal journal(setup, clock);
    for (int i = 1; i <= 5; ++i) {
        journal.record(entry(JournalKind::Guidance, "闽D1", i));
        // Ten seconds take the clock past the retry pause, so every record makes a fresh attempt.
        // That is why five rows give exactly five write failures.
        clock.advance(10s);
    }
    EXPECT_EQ(journal.counters().written, 0u);
    EXPECT_EQ(journal.counters().pending, 3u);
    // Row 4 pushes out row 1 and row 5 pushes out row 2: the oldest waiting row is given up, and
    // each one is counted.
    EXPECT_EQ(journal.counters().lost, 2u);
    EXPECT_EQ(journal.counters().writeFailures, 5u);

    // With the plain file gone, the journal can create the folder and the database at its next
    // attempt, without being constructed again.
    fs::remove(station.path() / "Log");
    EXPECT_TRUE(journal.maintain(true));
    std::vector<std::int64_t> times;
    for (const JournalRow& row : rows())
        times.push_back(row.entry.timeMs);
    EXPECT_EQ(times, (std::vector<std::int64_t>{5, 4, 3}));
}

TEST_F(LaneJournalTest, Prune_ByAge_TakesPicturesAlongButNothingOutsideEvidence)
{
    // Set before the journal is made. At day 200 even a row 95 days old still has a positive time.
    clock.set(std::chrono::system_clock::time_point(std::chrono::milliseconds(200 * kDayMs)));
    const std::int64_t now = 200 * kDayMs;
    JournalSetup setup = setupFor();
    setup.keepDays = 90;
    SqliteLaneJournal journal(setup, clock);

    JournalEntry old = entry(JournalKind::Weighed, "闽OLD", now - 91 * kDayMs);
    old.picture = writePicture("Log/evidence/old-day/old.jpg", 100);
    JournalEntry hostile = entry(JournalKind::Weighed, "闽OLD", now - 95 * kDayMs);
    // The text begins with the evidence folder, but the path resolves to bin/FormLayout.ini. That
    // file is really created below, so a deletion would show.
    hostile.picture = "Log/evidence/../../bin/FormLayout.ini";
    station.writeFile("bin/FormLayout.ini", "[FRMMAIN_LANECAM]\n");
    JournalEntry recent = entry(JournalKind::Weighed, "闽NEW", now - 89 * kDayMs);
    recent.picture = writePicture("Log/evidence/new-day/new.jpg", 100);
    for (const auto& e : {old, hostile, recent})
        journal.record(e);

    const PruneOutcome outcome = journal.prune();
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.rows, 2u);
    // With 90 days kept, the rows of 91 and 95 days go and the one of 89 stays. Two rows but one
    // picture, since the path leading out of the evidence folder is left alone while its row is
    // still deleted.
    EXPECT_EQ(outcome.pictures, 1u);
    EXPECT_FALSE(fs::exists(station.path() / old.picture));
    // The day folder goes too once its last picture is deleted.
    EXPECT_FALSE(fs::exists(station.path() / "Log/evidence/old-day"));
    EXPECT_TRUE(fs::exists(station.path() / recent.picture));
    EXPECT_TRUE(fs::exists(station.path() / "bin/FormLayout.ini"));
    const auto left = rows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].entry.plate, "闽NEW");
}

// A weighing's clip is named by its row and by the row written once the clip was; it goes with
// the last of them, and a row that goes never takes a file another row still names.
TEST_F(LaneJournalTest, Prune_ByAge_TakesClipsAlongButNeverOneAKeptRowNames)
{
    clock.set(std::chrono::system_clock::time_point(std::chrono::milliseconds(200 * kDayMs)));
    const std::int64_t now = 200 * kDayMs;
    JournalSetup setup = setupFor();
    setup.keepDays = 90;
    SqliteLaneJournal journal(setup, clock);
    station.writeFile("bin/FormLayout.ini", "[FRMMAIN_LANECAM]\n");

    struct Case {
        const char* what;
        std::int64_t ageDays;
        std::string picture;
        std::string clip;
        bool rowStays;
        std::vector<std::string> filesStaying; // of picture and clip
    };
    const std::vector<Case> cases{
        {"old weighing with both", 95, "Log/evidence/d1/a.jpg", "Log/evidence/d1/a.mp4", false, {}},
        {"old row of the written clip", 95, "", "Log/evidence/d1/a.mp4", false, {}},
        {"old weighing, its clip row is recent", 91, "Log/evidence/d2/b.jpg", "Log/evidence/d2/b.mp4", false,
         {"Log/evidence/d2/b.mp4"}},
        {"recent row of that clip", 89, "", "Log/evidence/d2/b.mp4", true, {"Log/evidence/d2/b.mp4"}},
        {"old clip whose picture a recent row names", 92, "Log/evidence/d3/c.jpg", "Log/evidence/d3/c.mp4", false,
         {"Log/evidence/d3/c.jpg"}},
        {"recent row naming that picture", 10, "Log/evidence/d3/c.jpg", "", true, {"Log/evidence/d3/c.jpg"}},
        {"hostile clip path", 95, "", "Log/evidence/../../bin/FormLayout.ini", false, {}},
        {"recent weighing", 1, "Log/evidence/d4/d.jpg", "Log/evidence/d4/d.mp4", true,
         {"Log/evidence/d4/d.jpg", "Log/evidence/d4/d.mp4"}},
    };
    for (const Case& c : cases) {
        JournalEntry e = entry(JournalKind::Weighed, c.what, now - c.ageDays * kDayMs);
        for (const std::string* file : {&c.picture, &c.clip})
            if (!file->empty() && file->find("..") == std::string::npos)
                writePicture(*file, 1000);
        e.picture = c.picture;
        e.clip = c.clip;
        journal.record(e);
    }

    const PruneOutcome outcome = journal.prune();
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.rows, 5u);
    EXPECT_EQ(outcome.pictures, 2u); // a.jpg, b.jpg
    EXPECT_EQ(outcome.clips, 2u);    // a.mp4, c.mp4
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rows(byPlate(c.what)).size(), c.rowStays ? 1u : 0u);
        for (const std::string* file : {&c.picture, &c.clip}) {
            if (file->empty() || file->find("..") != std::string::npos)
                continue;
            const bool stays = std::find(c.filesStaying.begin(), c.filesStaying.end(), *file) != c.filesStaying.end();
            EXPECT_EQ(fs::exists(station.path() / *file), stays) << *file;
        }
    }
    EXPECT_FALSE(fs::exists(station.path() / "Log/evidence/d1")) << "an emptied day goes";
    EXPECT_TRUE(fs::exists(station.path() / "bin/FormLayout.ini"));
}

// The window hands the prune to a thread of its own: rows past their days go in batches,
// however many, while the lane goes on recording; a row that met a batch's lock waits in memory
// and follows, none is lost and none of the new ones is pruned.
TEST_F(LaneJournalTest, Prune_OnAnotherThreadWhileRowsAreRecorded_TakesEveryOldRowAndLosesNoNewOne)
{
    clock.set(std::chrono::system_clock::time_point(std::chrono::milliseconds(200 * kDayMs)));
    const std::int64_t now = 200 * kDayMs;
    JournalSetup setup = setupFor();
    setup.keepDays = 90;
    // Without a pause, each record and maintain may try again at once. The fake clock does not
    // move during the loop, so any longer pause would hold a row back until the forced maintain at
    // the end.
    setup.retryAfter = 0ms;
    SqliteLaneJournal journal(setup, clock);
    constexpr int kOld = 9000; // several batches
    for (int i = 0; i < kOld; ++i)
        journal.record(entry(JournalKind::Guidance, "闽OLD", now - 100 * kDayMs + i));
    ASSERT_TRUE(journal.maintain(true));

    PruneOutcome outcome;
    // The thread writes outcome, so it may be read only after the join.
    std::thread pruning([&] { outcome = journal.prune(); });
    constexpr int kNew = 200;
    for (int i = 0; i < kNew; ++i) {
        journal.record(entry(JournalKind::Guidance, "闽NEW", now - kDayMs + i));
        journal.maintain();
    }
    pruning.join();
    // The prune has ended and no longer competes for the lock, so this call must bring in whatever
    // rows are still waiting.
    EXPECT_TRUE(journal.maintain(true));

    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.rows, static_cast<std::uint64_t>(kOld));
    EXPECT_TRUE(rows(byPlate("闽OLD")).empty());
    EXPECT_EQ(rows(byPlate("闽NEW")).size(), static_cast<std::size_t>(kNew));
    EXPECT_EQ(journal.counters().lost, 0u);
}

TEST_F(LaneJournalTest, Prune_BySize_OldestRowsAndPicturesGoUntilItFits)
{
    JournalSetup setup = setupFor();
    // The pictures take 600 × 5120 = 3,072,000 bytes against a limit of 2,097,152. At least
    // 974,848 bytes must go, which is 191 pictures, before the database file itself is counted.
    setup.maxBytes = 2 * 1024 * 1024;
    SqliteLaneJournal journal(setup, clock);
    // 600 rows of 5 KB pictures: 3 MB of pictures alone.
    for (int i = 0; i < 600; ++i) {
        JournalEntry e = entry(JournalKind::Weighed, "闽S" + std::to_string(i), i);
        e.picture = writePicture("Log/evidence/day/" + std::to_string(i) + ".jpg", 5 * 1024);
        journal.record(e);
    }
    const PruneOutcome outcome = journal.prune();
    EXPECT_TRUE(outcome.ok);
    EXPECT_GT(outcome.rows, 0u);
    // Every row names exactly one picture, so the two counts must agree.
    EXPECT_EQ(outcome.pictures, outcome.rows);

    const auto left = rows();
    ASSERT_FALSE(left.empty());
    // The newest stay, the oldest went, each picture with its row.
    EXPECT_EQ(left.front().entry.plate, "闽S599");
    const std::int64_t oldestKept = left.back().entry.timeMs;
    // The row times run from 0 to 599, so if the oldest kept is n, exactly 600 - n rows remain. A
    // smaller count would mean a gap among the newer rows.
    EXPECT_EQ(left.size(), static_cast<std::size_t>(600 - oldestKept));
    EXPECT_FALSE(fs::exists(station.path() / "Log/evidence/day" / (std::to_string(oldestKept - 1) + ".jpg")));
    EXPECT_TRUE(fs::exists(station.path() / "Log/evidence/day" / (std::to_string(oldestKept) + ".jpg")));

    // Adds up the database and the evidence files, both of which count against the limit.
    std::uintmax_t total = fs::file_size(journalDatabase(station.path()));
    for (const auto& file : fs::recursive_directory_iterator(evidenceFolder(station.path())))
        if (file.is_regular_file())
            total += file.file_size();
    EXPECT_LE(total, setup.maxBytes + 64 * 1024); // the WAL file and page slack aside
}

// Clips are the heavy part of the evidence: their bytes count toward the limit and go with
// their rows, oldest first; one a row of the last day still names stays.
TEST_F(LaneJournalTest, Prune_BySize_ClipsCountAndGoWithTheirRows)
{
    const std::int64_t now = 5 * kDayMs; // the clock of the fixture
    JournalSetup setup = setupFor();
    setup.keepDays = 0;
    setup.maxBytes = 2 * 1024 * 1024;
    SqliteLaneJournal journal(setup, clock);
    // 1000 weighings with a 512-byte picture and a 4.5 KB clip: 5 MB, the rows themselves little.
    for (int i = 0; i < 1000; ++i) {
        JournalEntry e = entry(JournalKind::Weighed, "闽C" + std::to_string(i), now - 3 * kDayMs + i);
        e.picture = writePicture("Log/evidence/day/" + std::to_string(i) + ".jpg", 512);
        e.clip = writePicture("Log/evidence/day/" + std::to_string(i) + ".mp4", 4608);
        journal.record(e);
    }
    // The last day's row of the oldest clip.
    JournalEntry late = entry(JournalKind::Weighed, "闽LATE", now - 3600 * 1000);
    late.clip = "Log/evidence/day/0.mp4";
    journal.record(late);

    const PruneOutcome outcome = journal.prune();
    EXPECT_TRUE(outcome.ok);
    EXPECT_GE(outcome.rows, 600u) << "the clips' bytes made the rows go";
    EXPECT_EQ(outcome.pictures, outcome.rows);
    EXPECT_EQ(outcome.clips, outcome.rows - 1) << "all but the one still named";
    EXPECT_TRUE(fs::exists(station.path() / "Log/evidence/day/0.mp4"));
    EXPECT_FALSE(fs::exists(station.path() / "Log/evidence/day/0.jpg"));
    const auto left = rows(byPlate("闽C"));
    ASSERT_FALSE(left.empty());
    const std::string oldest = left.back().entry.plate.substr(std::string("闽C").size());
    EXPECT_TRUE(fs::exists(station.path() / ("Log/evidence/day/" + oldest + ".mp4")));
    EXPECT_FALSE(fs::exists(station.path() / ("Log/evidence/day/" + std::to_string(std::stoi(oldest) - 1) + ".mp4")));

    std::uintmax_t total = fs::file_size(journalDatabase(station.path()));
    for (const auto& file : fs::recursive_directory_iterator(evidenceFolder(station.path())))
        if (file.is_regular_file())
            total += file.file_size();
    EXPECT_LE(total, setup.maxBytes + 64 * 1024);
}

TEST_F(LaneJournalTest, Prune_BySize_NeverTakesTheLastDayNorGoesOnWhenNothingShrinks)
{
    const std::int64_t now = 5 * kDayMs; // the clock of the fixture
    JournalSetup setup = setupFor();
    setup.keepDays = 0;
    // The limit is 1 MiB while the unnamed pictures alone take 3 MiB, so the prune has to end
    // without reaching its goal.
    setup.maxBytes = 1024 * 1024;
    SqliteLaneJournal journal(setup, clock);
    // 3 MB of pictures that no row names: no deletion of rows can bring the size down.
    for (int i = 0; i < 3; ++i)
        writePicture("Log/evidence/lost/" + std::to_string(i) + ".jpg", 1024 * 1024);
    for (int i = 0; i < 300; ++i) {
        journal.record(entry(JournalKind::PlateRead, "闽OLD" + std::to_string(i), now - 3 * kDayMs + i));
        // These rows are 20 hours old and the ones above three days, which puts them on either
        // side of the last day.
        journal.record(entry(JournalKind::PlateRead, "闽NEW" + std::to_string(i), now - 20 * 3600 * 1000 + i));
    }

    const PruneOutcome outcome = journal.prune();
    EXPECT_TRUE(outcome.ok);
    // How many old rows go before the prune gives up is left open. The bound only says that none
    // of the 300 new ones were among them.
    EXPECT_LE(outcome.rows, 300u);
    EXPECT_EQ(rows(byPlate("闽NEW")).size(), 300u) << "the last day's rows stay whatever the size";
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(fs::exists(station.path() / "Log/evidence/lost" / (std::to_string(i) + ".jpg")));

    // Nothing older left to take: the next prune ends at once and takes nothing.
    const PruneOutcome again = journal.prune();
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(rows(byPlate("闽NEW")).size(), 300u);
}

TEST_F(LaneJournalTest, Prune_WallClockFarAhead_SkippedAndLoggedOnceUntilItIsRight)
{
    JournalSetup setup = setupFor();
    setup.keepDays = 90;
    // One byte is always exceeded, so any prune that is not skipped takes every row older than a
    // day.
    setup.maxBytes = 1; // the size limit waits with the age cut-off
    SqliteLaneJournal journal(setup, clock);
    const auto today = clock.now();
    for (int i = 0; i < 3; ++i)
        journal.record(entry(JournalKind::Weighed, "闽S" + std::to_string(i), 4 * kDayMs + 2 * 3600 * 1000 + i));
    // This run also matters for what follows: it is the last good run, against which the later
    // clock readings are compared.
    EXPECT_FALSE(journal.prune().skipped);
    EXPECT_EQ(rows().size(), 3u) << "rows of the last day stay";

    // A year ahead by the wall clock, an hour by the steady clock.
    clock.advance(1h);
    // Set after the advance, since advancing moves the wall clock as well.
    clock.set(today + 24h * 365);
    for (int i = 0; i < 2; ++i) {
        const PruneOutcome outcome = journal.prune();
        EXPECT_TRUE(outcome.skipped);
        EXPECT_EQ(outcome.rows, 0u);
        clock.advance(1h);
    }
    EXPECT_EQ(rows().size(), 3u);
    const std::string log = station.logText("ErrorLog_");
    EXPECT_NE(log.find("车道记录清理: 系统时间比上次运行"), std::string::npos) << log;
    // Searching again from one character past the first hit finds a second line if the second
    // skipped run wrote one.
    EXPECT_EQ(log.find("车道记录清理", log.find("车道记录清理") + 1), std::string::npos) << "once: " << log;

    // Set right again: the prune is made by the true date, and the rows are now over a day old.
    clock.set(today + 3h);
    // Both clocks are now four hours past the first prune and agree again. The rows were 22 hours
    // old then and are 26 now, so the size limit may take them, though the 90 days are far from
    // over.
    clock.advance(1h);
    const PruneOutcome outcome = journal.prune();
    EXPECT_FALSE(outcome.skipped);
    EXPECT_EQ(outcome.rows, 3u);
}

TEST_F(LaneJournalTest, ReadJournal_MissingOrDamagedFile_GivesReasonNotRows)
{
    std::string error;
    // An empty result alone would look like a journal without rows; the error text is what tells
    // the two apart.
    EXPECT_TRUE(readJournal(journalDatabase(station.path()), {}, &error).empty());
    EXPECT_FALSE(error.empty());

    // SQLite recognises a database by its header, which this page of letters does not have.
    station.writeFile("Log/journal.sqlite", std::string(4096, 'x'));
    // Cleared so that the first message cannot satisfy the second check.
    error.clear();
    EXPECT_TRUE(readJournal(journalDatabase(station.path()), {}, &error).empty());
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace station::test
