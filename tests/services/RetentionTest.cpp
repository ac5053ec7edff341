/*
 * Writes files of chosen ages into a temporary station folder, runs pruneStationFiles over it and
 * checks what is left, together with the counters and the log line of the run. An age is made by
 * setting a file's last write time back from one fixed wall time. Wall clock, steady clock and
 * free space are handed in as arguments, so a test can jump a year ahead or fill a disk without
 * doing either. Where one test makes several runs their order matters, since removed files and the
 * remembered clock times carry over into the next run.
 */
#include "services/Retention.h"

#include "support/TempStation.h"
#include "util/StationSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace station {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2^40 bytes, 1 TiB. That is far above the limits used here (2 GiB by default, 1000 bytes in the
// low-space tests), so with this answer age alone decides what goes.
constexpr std::uintmax_t kPlenty = std::uintmax_t(1) << 40;

// Googletest builds a new fixture for every test, so each one starts with its own station folder
// and its own `now`.
class RetentionTest : public ::testing::Test {
protected:
    // A file of `size` bytes last written `age` ago.
    void file(const std::string& relative, std::chrono::system_clock::duration age, std::size_t size = 100)
    {
        const auto path = station.path() / relative;
        fs::create_directories(path.parent_path());
        // The unnamed stream is closed at the end of this statement. The write time must be set
        // after that, because a later flush would put it back to the present.
        std::ofstream(path) << std::string(size, 'x');
        // last_write_time() takes a file_clock time, whose epoch may differ from that of
        // system_clock, hence the conversion.
        fs::last_write_time(path, std::chrono::file_clock::from_sys(now - age));
    }
    bool exists(const std::string& relative) const { return fs::exists(station.path() / relative); }
    RetentionFolders folders() const { return {station.path(), station.path() / "tickets"}; }
    // `at` moves the wall clock and the steady clock by the same amount, so the two agree. Tests
    // in which they drift apart call pruneStationFiles directly.
    RetentionRun prune(const RetentionPolicy& policy, const FreeSpace& free, std::chrono::milliseconds at = 0ms)
    {
        return pruneStationFiles(folders(), policy, now + at, steady + at, free);
    }
    static FreeSpace plenty()
    {
        return [](const fs::path&) { return std::optional<std::uintmax_t>(kPlenty); };
    }

    test::TempStation station;
    // Taken once, so file ages and the time of the run share one reference: a file made 179 days
    // old is exactly that old when the run looks at it.
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    // 1000 hours as 3,600,000,000 ms, which does not fit in 32 bits; the LL makes the last
    // multiplication 64-bit.
    const std::chrono::milliseconds steady{1000 * 3600 * 1000LL};
};

TEST_F(RetentionTest, OnlyTheStationsOwnKindsOfFileGoOnceOld)
{
    // The value says whether the file is expected to go. All of them are 200 days old, past the
    // 180 days of the default policy, so name and folder alone make the difference.
    const std::map<std::string, bool> files{
        {"Log/ErrorLog_20260101.txt", true},
        {"Log/SuccessLog_20260101.txt", true},
        {"Log/FailLog_20260101.txt", true},
        {"Log/vantoComm_20260101.txt", true},
        {"Log/ErrorLog_notes.txt", false},
        {"Log/notes.txt", false},
        {"Log/journal.sqlite", false},
        {"Log/journal.sqlite-wal", false},
        {"Log/127.0.0.11/2026/05/01/20260501101010_闽A379NK_0.jpg", true},
        {"Log/127.0.0.11/2026/05/01/vbr_result.txt", true},
        {"Log/127.0.0.11/2026/05/01/readme.md", false},
        {"Log/127.0.0.11/notes.jpg", false},
        {"Log/2026/05/01/20260501101010_闽A379NK.jpg", true}, // a camera without an address
        {"Log/evidence/2026-05-02/101010_arrival_闽A379NK_501.jpg", true},
        {"Log/evidence/2026-05-02/101010_arrival_闽A379NK_501.mp4", true},
        {"Log/evidence/2026-05-02/101510_arrival_闽A379NK_502.mp4.part", true},
        {"Log/evidence/2026-05-02/101010.mp4.txt", false},
        {"Log/evidence/loose.mp4", false},
        {"Log/evidence/2026-05-02/list.txt", false},
        {"Log/evidence/loose.jpg", false},
        {"tickets/ticket-20260101-120000-4711-001.pdf", true},
        {"tickets/ticket-20260101-120000-4711-1001-2.pdf", true},
        {"tickets/ticket-draft.pdf", false},
        {"tickets/order.xlsx", false},
        {"tickets/old/ticket-20260101-120000-4711-001.pdf", false},
        {"bin/FormLayout.ini", false},
        {"Image/qr.bmp", false},
    };
    for (const auto& [name, goes] : files)
        file(name, 24h * 200);
    // The same kinds of name as above, but written 13 and 179 days ago. The second is one day
    // inside the 180 days kept.
    file("Log/ErrorLog_20261201.txt", 24h * 13);
    file("tickets/ticket-20260601-120000-4711-002.pdf", 24h * 179);

    const RetentionRun run = prune(RetentionPolicy{}, plenty());
    std::size_t going = 0;
    for (const auto& [name, goes] : files) {
        EXPECT_EQ(exists(name), !goes) << name;
        // A bool adds 0 or 1. Twelve entries are marked true, so the run must report 12 files and
        // 12 * 100 = 1200 bytes, which the log line rounds to 0.0 MB.
        going += goes;
    }
    EXPECT_EQ(run.files, going);
    EXPECT_EQ(run.bytes, going * 100);
    EXPECT_FALSE(run.lowSpace);
    EXPECT_TRUE(exists("Log/ErrorLog_20261201.txt"));
    EXPECT_TRUE(exists("tickets/ticket-20260601-120000-4711-002.pdf"));
    EXPECT_FALSE(exists("Log/2026")) << "emptied date folders go, deepest first";
    EXPECT_TRUE(exists("Log/127.0.0.11/2026/05/01")) << "a date folder with other files stays";
    EXPECT_TRUE(exists("Log/evidence"));
    EXPECT_EQ(retentionLogLine(run, RetentionPolicy{}),
              "清理站点文件: 删除 " + std::to_string(going) + " 个文件 (0.0 MB), 保留 180 天");
}

// A clip still under its ".part" name an hour after it was begun was left by a crash: it goes
// long before the days kept, while a clip being written and every finished one stay.
TEST_F(RetentionTest, AClipLeftHalfWrittenGoesAfterAnHour)
{
    using namespace std::chrono;
    // Ages of 61 and 50 minutes lie on either side of the hour. The last three names stay at 3
    // hours because they are not an ".mp4.part" inside a date folder of Log/evidence. Hours
    // convert to minutes without loss, so `24h * 3` needs no cast.
    struct Case {
        std::string name;
        minutes age;
        bool goes;
    } cases[] = {
        {"Log/evidence/2026-05-02/101010_arrival_闽A379NK_501.mp4.part", 61min, true},
        {"Log/evidence/2026-05-02/111010_leave_闽A379NK_501.mp4.part", 24h * 3, true},
        {"Log/evidence/2026-05-02/121010_arrival_闽B00001_502.mp4.part", 50min, false},
        {"Log/evidence/2026-05-02/121010_arrival_闽B00001_502.mp4", 3h, false},
        {"Log/evidence/2026-05-02/121010_arrival_闽B00001_502.jpg", 3h, false},
        {"Log/evidence/2026-05-02/notes.part", 3h, false},
        {"Log/evidence/loose.mp4.part", 3h, false},
        {"Log/2026/05/02/snap.mp4.part", 3h, false},
    };
    for (const Case& c : cases)
        file(c.name, c.age, 1000);

    // The oldest file here is 3 days old and space is plentiful, so neither the 180 days nor low
    // space can explain a removal.
    const RetentionRun run = prune(RetentionPolicy{}, plenty());
    std::size_t going = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(exists(c.name), !c.goes) << c.name;
        going += c.goes;
    }
    EXPECT_EQ(run.files, going);
    EXPECT_EQ(run.bytes, going * 1000);
}

TEST_F(RetentionTest, ATicketFolderThatIsOrHoldsTheStationFolderIsNeverTouched)
{
    // The last name matches the pattern of a ticket and is past its days. It would go if the
    // folder were cleaned as a ticket folder, so its survival shows that the folder was left
    // alone.
    for (const std::string name : {"bin/FormLayout.ini", "bin/DefaultSettings.ini", "templates/装车单.xlsx",
                                   "ticket-20260101-120000-4711-001.pdf"})
        file(name, 24h * 200);
    file("Log/ErrorLog_20260101.txt", 24h * 200);
    // Different spellings of the same folder, then two folders above it. A plain comparison of the
    // path text would miss the slash and the dot form.
    struct Case {
        const char* what;
        fs::path tickets;
    } cases[] = {
        {"the station folder", station.path()},
        {"with a trailing slash", station.path().string() + "/"},
        {"through a dot", station.path() / "Log" / ".."},
        {"its parent", station.path().parent_path()},
        {"the root", "/"},
    };
    for (const Case& c : cases) {
        // Called directly because folders() fixes the ticket folder. Both clocks stand still
        // between the runs, so none is skipped for a clock jump.
        const RetentionRun run =
            pruneStationFiles({station.path(), c.tickets}, RetentionPolicy{}, now, steady, [](const fs::path&) {
                return std::optional<std::uintmax_t>(0); // short of space too: still nothing of theirs
            });
        EXPECT_TRUE(run.ticketsRefused) << c.what;
        for (const std::string name : {"bin/FormLayout.ini", "bin/DefaultSettings.ini", "templates/装车单.xlsx",
                                       "ticket-20260101-120000-4711-001.pdf"})
            EXPECT_TRUE(exists(name)) << c.what << ": " << name;
    }
    EXPECT_FALSE(exists("Log/ErrorLog_20260101.txt")) << "the logs are cleaned all the same";

    // A folder below the station folder is a normal place for tickets. The sibling in the next
    // check merely begins with the same text, so the comparison has to go by path components and
    // not by string prefix.
    EXPECT_FALSE(holdsStationFolder(station.path() / "tickets", station.path()));
    EXPECT_FALSE(holdsStationFolder(station.path().string() + "-tickets", station.path()));
}

TEST_F(RetentionTest, LowSpaceTakesTheOldestFirstButNothingOfTheLastDay)
{
    // Free space grows by what is removed; the disk starts 250 bytes short of the limit.
    std::uintmax_t free = 0;
    // 180 days kept and 1000 bytes to be free. None of the files below is older than 10 days, so
    // only the shortage can remove them.
    const RetentionPolicy policy{180, 1000};
    file("Log/ErrorLog_20260110.txt", 24h * 10, 100);
    file("Log/ErrorLog_20260115.txt", 24h * 5, 100);
    file("Log/ErrorLog_20260117.txt", 24h * 3, 100);
    file("Log/ErrorLog_20260118.txt", 24h * 2, 100);
    file("Log/ErrorLog_20260120.txt", 2h, 5000);
    free = 750;
    // Works the figure out anew at each call from the files still there. It starts at 750; two
    // removals give 950, still short, and the third gives 1050, so the file of two days ago stays.
    const auto freeBytes = [&](const fs::path&) {
        std::uintmax_t removed = 0;
        for (const char* day : {"10", "15", "17", "18"})
            if (!exists(std::string("Log/ErrorLog_202601") + day + ".txt")) removed += 100;
        return std::optional<std::uintmax_t>(free + removed);
    };
    const RetentionRun run = prune(policy, freeBytes);
    EXPECT_TRUE(run.lowSpace);
    EXPECT_EQ(run.files, 3u) << "only as much as the limit needs";
    EXPECT_FALSE(exists("Log/ErrorLog_20260110.txt"));
    EXPECT_FALSE(exists("Log/ErrorLog_20260115.txt"));
    EXPECT_FALSE(exists("Log/ErrorLog_20260117.txt"));
    EXPECT_TRUE(exists("Log/ErrorLog_20260118.txt"));
    EXPECT_TRUE(exists("Log/ErrorLog_20260120.txt")) << "nothing younger than a day";

    // From zero, even the removal of all four listed days would report just 400 of the 1000 bytes.
    // The files of the 16th and the 20th do not count towards the sum, so the run must end still
    // short.
    free = 0;
    file("Log/ErrorLog_20260116.txt", 24h * 4, 100);
    const RetentionRun short_ = prune(policy, freeBytes);
    EXPECT_TRUE(short_.stillLow);
    EXPECT_TRUE(exists("Log/ErrorLog_20260120.txt"));
    EXPECT_NE(retentionLogLine(short_, policy).find("清理后空间仍不足"), std::string::npos);
}

TEST_F(RetentionTest, FreeSpaceIsAskedOfEachFolderAndUnreadableSpaceIsNotLow)
{
    const RetentionPolicy policy{180, 1000};
    // Both files are 10 days old: too young for the 180 days, old enough to go when space is low.
    // Which one goes depends on its own folder's free space.
    file("Log/ErrorLog_20260110.txt", 24h * 10);
    file("tickets/ticket-20260110-120000-4711-001.pdf", 24h * 10);
    const fs::path tickets = station.path() / "tickets";

    // The ticket folder's disk is full, the logs' disk is not: only tickets go.
    std::vector<fs::path> asked;
    RetentionRun run = prune(policy, [&](const fs::path& folder) {
        asked.push_back(folder);
        // Zero until the ticket is gone, then plenty, so the shortage counts as cured and stillLow
        // stays false.
        return std::optional<std::uintmax_t>(folder == tickets && exists("tickets/ticket-20260110-120000-4711-001.pdf")
                                                 ? 0
                                                 : kPlenty);
    });
    EXPECT_TRUE(run.lowSpace);
    EXPECT_FALSE(run.stillLow);
    EXPECT_FALSE(exists("tickets/ticket-20260110-120000-4711-001.pdf"));
    EXPECT_TRUE(exists("Log/ErrorLog_20260110.txt"));
    EXPECT_NE(std::find(asked.begin(), asked.end(), station.path() / "Log"), asked.end());

    // A disk that cannot tell its free space is not emptied for it.
    file("tickets/ticket-20260111-120000-4711-001.pdf", 24h * 9);
    run = prune(policy, [](const fs::path&) { return std::optional<std::uintmax_t>(); });
    EXPECT_FALSE(run.lowSpace);
    EXPECT_EQ(run.files, 0u);
    EXPECT_TRUE(exists("Log/ErrorLog_20260110.txt"));
    EXPECT_TRUE(exists("tickets/ticket-20260111-120000-4711-001.pdf"));

    EXPECT_FALSE(freeBytesOf(station.path() / "no-such-folder"));
    // Checks that a figure came back, not how large it is; zero free bytes would pass as well.
    EXPECT_TRUE(freeBytesOf(station.path()));
}

TEST_F(RetentionTest, AWallClockFarAheadSkipsTheRunUntilItIsRightAgain)
{
    // Zero as the free-space limit leaves the 30 days as the sole reason to remove a file.
    const RetentionPolicy policy{30, 0};
    file("Log/ErrorLog_20260110.txt", 24h * 10);
    file("Log/ErrorLog_20251210.txt", 24h * 40);
    // This first run removes the file of 40 days and sets the pair of clock times that the later
    // runs are measured against.
    EXPECT_EQ(prune(policy, plenty()).files, 1u);

    // An hour later by the steady clock, a year later by the wall clock.
    const auto ahead = 24h * 365 - 1h;
    RetentionRun run = pruneStationFiles(folders(), policy, now + 1h + ahead, steady + 1h, plenty());
    // The wall clock stands 365 days on, the steady clock one hour. By that date the 10-day file
    // would look 375 days old and be lost.
    ASSERT_TRUE(run.skipped);
    EXPECT_EQ(run.files, 0u);
    EXPECT_TRUE(exists("Log/ErrorLog_20260110.txt"));
    EXPECT_NE(retentionLogLine(run, policy).find("本次不清理"), std::string::npos) << retentionLogLine(run, policy);
    // Still ahead the next day: still skipped, the mark of the last good run stands.
    run = pruneStationFiles(folders(), policy, now + 25h + ahead, steady + 25h, plenty());
    // Between the two skipped runs both clocks moved 24 hours. Had the first of them been
    // remembered as good, this one would look right and clean by the wrong date.
    EXPECT_TRUE(run.skipped);

    // Set right again: the run is made, by the true date.
    file("Log/ErrorLog_20251211.txt", 24h * 40);
    run = prune(policy, plenty(), 26h);
    EXPECT_FALSE(run.skipped);
    EXPECT_EQ(run.files, 1u);
    EXPECT_TRUE(exists("Log/ErrorLog_20260110.txt"));

    // Less than a day of difference (time sync, daylight saving) is no reason to skip.
    run = pruneStationFiles(folders(), policy, now + 27h + 23h, steady + 27h, plenty());
    // Since the run at 26h the wall clock moved 24 hours and the steady clock one, a difference of
    // 23 hours.
    EXPECT_FALSE(run.skipped);
}

TEST_F(RetentionTest, PolicyFromTheSettingsWithFallbacks)
{
    StationSettings s;
    EXPECT_EQ(RetentionPolicy::from(s).days, 180);
    EXPECT_EQ(RetentionPolicy::from(s).minFreeBytes, 2ull << 30);
    s.retentionDays = "30";
    // The settings are text and may hold a fraction: 0.5 GB becomes 512 * 2^20 = 536,870,912
    // bytes.
    s.minFreeGb = "0.5";
    EXPECT_EQ(RetentionPolicy::from(s).days, 30);
    EXPECT_EQ(RetentionPolicy::from(s).minFreeBytes, 512ull << 20);
    // Zero days falls back to 180 and is not taken literally, which would make every file old at
    // once. Text that is no number falls back to 2 GB in the same way.
    s.retentionDays = "0";
    s.minFreeGb = "x";
    EXPECT_EQ(RetentionPolicy::from(s).days, 180);
    EXPECT_EQ(RetentionPolicy::from(s).minFreeBytes, 2ull << 30);
}

} // namespace
} // namespace station
