#include "devices/CameraSnapshots.h"
#include "services/DailyLog.h"
#include "services/SqliteLaneJournal.h"
#include "support/FakeClock.h"
#include "support/TempStation.h"
#include "util/GridWidthStore.h"
#include "util/StationPaths.h"
#include "util/StationSettings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/mount.h>
#include <unistd.h>

namespace station::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fileBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names in a folder other than the ones given: side files a writer left behind.
std::vector<std::string> leftovers(const fs::path& folder, const std::vector<std::string>& expected)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) found.push_back(name);
    }
    return found;
}

class Grid : public GridColumns {
public:
    explicit Grid(std::vector<int> widths) : widths(std::move(widths)) {}
    int columnCount() const override { return static_cast<int>(widths.size()); }
    int columnWidth(int column) const override { return widths[column]; }
    void setColumnWidth(int column, int width) override { widths[column] = width; }
    std::vector<int> widths;
};

// The station folder on a file system of its own, 1 MiB of tmpfs, that can be filled to the
// last byte and emptied again; its Log folder can be made read-only by a bind mount.
class StationDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        if (::mount("tmpfs", station.path().c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
        fs::create_directories(station.path() / "bin");
        fs::create_directories(station.path() / "Log");
    }
    void TearDown() override
    {
        if (readOnlyLog) ::umount2((station.path() / "Log").c_str(), MNT_DETACH);
        if (mounted) {
            EXPECT_EQ(::umount2(station.path().c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
    }

    // Writes a filler until the file system refuses another byte.
    void fill()
    {
        const int fd = ::open((station.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        // A tail of a page may still take a few bytes; those go too.
        const int tail = ::open((station.path() / "filler2").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        while (tail >= 0 && ::write(tail, "f", 1) == 1) {
        }
        if (tail >= 0) ::close(tail);
    }
    void makeRoom()
    {
        fs::remove(station.path() / "filler");
        fs::remove(station.path() / "filler2");
    }
    void makeLogReadOnly()
    {
        const auto log = station.path() / "Log";
        ASSERT_EQ(::mount(log.c_str(), log.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        readOnlyLog = true;
        ASSERT_EQ(::mount(nullptr, log.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    }
    void makeLogWritable()
    {
        ASSERT_EQ(::umount2((station.path() / "Log").c_str(), 0), 0) << std::strerror(errno);
        readOnlyLog = false;
    }

    JournalSetup journalSetup() const
    {
        JournalSetup setup;
        setup.stationFolder = station.path();
        setup.mode = "监控服务";
        setup.retryAfter = 1s;
        return setup;
    }

    TempStation station;
    FakeClock clock;
    bool mounted = false;
    bool readOnlyLog = false;
};

TEST_F(StationDisk, Full_SettingsAndGridWidthsKeepTheirWholeOldFile)
{
    StationSettings settings;
    settings.serverIp = "http://127.0.0.1:8090";
    ASSERT_TRUE(loadSaveSettings(settings, 1, true));
    Grid grid({40, 120, 0, 90});
    ASSERT_TRUE(gridWidthStore(grid, kGridWidthSave, "grid_InCar"));
    const auto settingsFile = stationBinFolder() / "FormLayout.ini";
    const auto widthsFile = stationBinFolder() / "Gridswidth.ini";
    const std::string oldSettings = fileBytes(settingsFile);
    const std::string oldWidths = fileBytes(widthsFile);

    fill();
    settings.serverIp = "http://10.1.2.3:8090/" + std::string(8000, 'x');
    EXPECT_FALSE(loadSaveSettings(settings, 1, true));
    grid.widths = {41, 121, 0, 91};
    EXPECT_FALSE(gridWidthStore(grid, kGridWidthSave, "grid_InCar"));
    // The old files whole, no side file of the failed writes left to fill the disk further.
    EXPECT_EQ(fileBytes(settingsFile), oldSettings);
    EXPECT_EQ(fileBytes(widthsFile), oldWidths);
    EXPECT_EQ(leftovers(stationBinFolder(), {"FormLayout.ini", "Gridswidth.ini"}), std::vector<std::string>{});
    // Reading still gives the old values.
    StationSettings read;
    ASSERT_TRUE(loadSaveSettings(read, 0, true));
    EXPECT_EQ(read.serverIp, "http://127.0.0.1:8090");

    makeRoom();
    EXPECT_TRUE(loadSaveSettings(settings, 1, true));
    EXPECT_TRUE(gridWidthStore(grid, kGridWidthSave, "grid_InCar"));
    ASSERT_TRUE(loadSaveSettings(read, 0, true));
    EXPECT_EQ(read.serverIp, settings.serverIp);
    Grid loaded({40, 120, 0, 90});
    EXPECT_TRUE(gridWidthStore(loaded, kGridWidthLoad, "grid_InCar"));
    EXPECT_EQ(loaded.widths, (std::vector<int>{41, 121, 0, 91}));
}

// (A Log folder made read-only by a bind mount does not reach the journal's database, which
// stays open through the original mount; a full disk does.)
TEST_F(StationDisk, Full_JournalRowsWaitInMemoryAndFollowInOrder)
{
    SqliteLaneJournal journal(journalSetup(), clock);
    const std::int64_t base =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    auto row = [&](int n) {
        JournalEntry e;
        e.timeMs = base + n;
        e.lane = JournalLane::Arrival;
        e.plate = "闽D12345";
        e.kind = JournalKind::Guidance;
        e.text = std::string(2000, 'g');
        return e;
    };
    journal.record(row(1));
    ASSERT_EQ(journal.counters().written, 1u);

    fill();
    // Enough rows to need new pages of the database.
    for (int n = 2; n <= 60; ++n) {
        journal.record(row(n));
        clock.advance(2s);
    }
    EXPECT_GT(journal.counters().pending, 0u);
    EXPECT_GE(journal.counters().writeFailures, 1u);

    makeRoom();
    clock.advance(2s);
    EXPECT_TRUE(journal.maintain());
    std::string error;
    const auto rows = readJournal(journalDatabase(station.path()), {}, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(rows.size(), 60u);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].entry.timeMs, base + 60 - static_cast<int>(i));
    EXPECT_EQ(journal.counters().lost, 0u);
    EXPECT_NE(station.logText("ErrorLog_").find("车道记录恢复写入"), std::string::npos);
}

// The logs and the camera pictures under a full disk and under a Log folder
// made read-only: each write fails softly (whole or not at all, nothing half written, nothing
// thrown), the failure is counted and told where it can be, and once the fault is gone the
// station writes again and says what was lost.
struct LogFault {
    const char* name;
    bool fullDisk; // otherwise the Log folder is read-only
};

class StationLogFault : public StationDisk, public ::testing::WithParamInterface<LogFault> {
protected:
    void breakIt()
    {
        if (GetParam().fullDisk) fill();
        else makeLogReadOnly();
    }
    void mendIt()
    {
        if (GetParam().fullDisk) makeRoom();
        else makeLogWritable();
    }
};

TEST_P(StationLogFault, LogsAndPicturesFailWholeAndComeBack)
{
    const auto log = station.path() / "Log";
    ASSERT_TRUE(writeErrorLog("开始"));
    const auto errorLog = dailyLogFile(log, DailyLogKind::Error, std::chrono::system_clock::now());
    const std::string before = fileBytes(errorLog);
    const std::string picture(48 * 1024, '\xd8');

    breakIt();
    const std::uint64_t lostBefore = dailyLogLostEntries();
    // Longer than what is left of the file's last page: on a full disk a part would fit.
    EXPECT_FALSE(writeErrorLog("长条目 " + std::string(16 * 1024, 'e')));
    EXPECT_FALSE(writeFailLog("失败"));
    EXPECT_EQ(dailyLogLostEntries(), lostBefore + 2);
    EXPECT_EQ(fileBytes(errorLog), before) << "nothing of a lost entry may stay";

    const auto saved = saveSnapshot(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size(),
                                    "127.0.0.11", "闽D12345", false, std::nullopt, nullptr, std::time(nullptr));
    EXPECT_FALSE(saved.has_value());
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(log, ec))
        EXPECT_FALSE(entry.is_regular_file() && entry.path().extension() == ".jpg") << "half picture " << entry.path();

    mendIt();
    EXPECT_TRUE(writeErrorLog("恢复"));
    const std::string after = fileBytes(errorLog);
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_NE(after.find("日志曾无法写入, 丢失 2 条"), std::string::npos) << after;
    EXPECT_NE(after.find(" 恢复\n"), std::string::npos);
    EXPECT_EQ(after.find("长条目"), std::string::npos);
    EXPECT_TRUE(saveSnapshot(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size(), "127.0.0.11",
                             "闽D12345", false, std::nullopt, nullptr, std::time(nullptr))
                    .has_value());
}

INSTANTIATE_TEST_SUITE_P(Faults, StationLogFault,
                         ::testing::Values(LogFault{"FullDisk", true}, LogFault{"ReadOnlyLog", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace station::test
