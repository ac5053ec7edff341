#include "services/Retention.h"

#include "support/TempStation.h"
#include "util/StationSettings.h"

#include <gtest/gtest.h>

#include <fstream>

namespace station {
namespace {

using namespace std::chrono_literals;
using Time = std::filesystem::file_time_type;

class RetentionTest : public ::testing::Test {
protected:
    // A file of `size` bytes last written `age` ago.
    void file(const std::string& relative, std::chrono::hours age, std::size_t size = 100)
    {
        const auto path = station.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << std::string(size, 'x');
        std::filesystem::last_write_time(path, now - age);
    }
    bool exists(const std::string& relative) const { return std::filesystem::exists(station.path() / relative); }
    std::vector<std::filesystem::path> roots() const { return {station.path() / "Log", station.path() / "tickets"}; }

    test::TempStation station;
    const Time now = Time::clock::now();
};

TEST_F(RetentionTest, OldFilesGoYoungOnesAndTheJournalStay)
{
    file("Log/ErrorLog_20260101.txt", 24h * 200);
    file("Log/ErrorLog_20261201.txt", 24h * 13);
    file("Log/127.0.0.11/2026/05/01/1_闽A379NK_0.jpg", 24h * 227);
    file("Log/127.0.0.11/2026/05/01/vbr_result.txt", 24h * 227);
    file("Log/evidence/2026-05-02/WO1.jpg", 24h * 226);
    file("Log/journal.sqlite", 24h * 400);
    file("Log/journal.sqlite-wal", 24h * 400);
    file("tickets/ticket-1.pdf", 24h * 181);
    file("tickets/ticket-2.pdf", 24h * 179);
    file("Image/qr.bmp", 24h * 400); // not a root: never looked at

    const RetentionRun run = pruneFolders(roots(), RetentionPolicy{}, now, [] { return std::uintmax_t(1) << 40; });
    EXPECT_EQ(run.files, 5u);
    EXPECT_EQ(run.bytes, 500u);
    EXPECT_FALSE(run.lowSpace);
    EXPECT_FALSE(exists("Log/ErrorLog_20260101.txt"));
    EXPECT_TRUE(exists("Log/ErrorLog_20261201.txt"));
    EXPECT_FALSE(exists("Log/127.0.0.11")) << "emptied folders go, deepest first";
    EXPECT_FALSE(exists("Log/evidence/2026-05-02"));
    EXPECT_TRUE(exists("Log/journal.sqlite"));
    EXPECT_TRUE(exists("Log/journal.sqlite-wal"));
    EXPECT_FALSE(exists("tickets/ticket-1.pdf"));
    EXPECT_TRUE(exists("tickets/ticket-2.pdf"));
    EXPECT_TRUE(exists("Image/qr.bmp"));
    EXPECT_TRUE(exists("Log")) << "the roots stay";
    EXPECT_EQ(retentionLogLine(run, RetentionPolicy{}), "清理站点文件: 删除 5 个文件 (0.0 MB), 保留 180 天");
}

TEST_F(RetentionTest, LowSpaceTakesTheOldestFirstButNothingOfTheLastDay)
{
    // Free space grows by what is removed; the disk starts 250 bytes short of the limit.
    std::uintmax_t free = 0;
    const RetentionPolicy policy{180, 1000};
    file("Log/a.txt", 24h * 10, 100);
    file("Log/b.txt", 24h * 5, 100);
    file("Log/c.txt", 24h * 3, 100);
    file("Log/d.txt", 24h * 2, 100);
    file("Log/today.txt", 2h, 5000);
    free = 750;
    const auto freeBytes = [&] {
        std::uintmax_t removed = 0;
        for (const char* name : {"a", "b", "c", "d"})
            if (!exists(std::string("Log/") + name + ".txt")) removed += 100;
        return free + removed;
    };
    const RetentionRun run = pruneFolders(roots(), policy, now, freeBytes);
    EXPECT_TRUE(run.lowSpace);
    EXPECT_EQ(run.files, 3u) << "only as much as the limit needs";
    EXPECT_FALSE(exists("Log/a.txt"));
    EXPECT_FALSE(exists("Log/b.txt"));
    EXPECT_FALSE(exists("Log/c.txt"));
    EXPECT_TRUE(exists("Log/d.txt"));
    EXPECT_TRUE(exists("Log/today.txt")) << "nothing younger than a day";

    free = 0;
    file("Log/e.txt", 24h * 4, 100);
    const RetentionRun short_ = pruneFolders(roots(), policy, now, freeBytes);
    EXPECT_TRUE(short_.stillLow);
    EXPECT_TRUE(exists("Log/today.txt"));
    EXPECT_NE(retentionLogLine(short_, policy).find("清理后空间仍不足"), std::string::npos);
}

TEST_F(RetentionTest, PolicyFromTheSettingsWithFallbacks)
{
    StationSettings s;
    EXPECT_EQ(RetentionPolicy::from(s).days, 180);
    EXPECT_EQ(RetentionPolicy::from(s).minFreeBytes, 2ull << 30);
    s.retentionDays = "30";
    s.minFreeGb = "0.5";
    EXPECT_EQ(RetentionPolicy::from(s).days, 30);
    EXPECT_EQ(RetentionPolicy::from(s).minFreeBytes, 512ull << 20);
    s.retentionDays = "0";
    s.minFreeGb = "x";
    EXPECT_EQ(RetentionPolicy::from(s).days, 180);
    EXPECT_EQ(RetentionPolicy::from(s).minFreeBytes, 2ull << 30);
}

} // namespace
} // namespace station
