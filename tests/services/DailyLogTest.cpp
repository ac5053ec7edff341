/*
 * Checks the daily logs: one text file per kind and local day, with each entry stamped and
 * appended. Most tests call appendDailyLog with a folder and a fixed time, so that file names and
 * contents can be compared exactly; the short writers use the station's own Log folder and the
 * current time. The rest covers trouble: a deleted folder, a path that is blocked, and several
 * processes writing to one file. A write that fails returns false and must leave other entries and
 * files as they were.
 */
#include "services/DailyLog.h"
#include "support/TempStation.h"

#include "ServiceTestHelpers.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <sstream>

namespace station::test {
namespace {

std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 2026-03 is stored as 126 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets mktime work out whether daylight saving applies on that date; a fixed 0 could shift the
    // hour in some time zones.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

const std::vector<std::pair<const char*, bool (*)(std::string_view)>> kWriters = {
    {"writeErrorLog", &writeErrorLog},
    {"writeSuccessLog", &writeSuccessLog},
    {"writeFailLog", &writeFailLog},
};

TEST(DailyLogTest, Entries_HaveTheirFileNamesAndLineFormats)
{
    TempStation station;
    const auto folder = station.path() / "Log";
    const auto when = localTime(2026, 3, 4, 5, 6, 7);
    struct Case {
        DailyLogKind kind;
        const char* file;
        const char* content;
    };
    // The fail log differs from the other two: a line break follows the blank after the time
    // stamp, so its text starts on a line of its own.
    const std::vector<Case> cases = {
        {DailyLogKind::Error, "ErrorLog_20260304.txt", "2026-03-04 05:06:07 读取失败\n"},
        {DailyLogKind::Success, "SuccessLog_20260304.txt", "2026-03-04 05:06:07 读取失败\n"},
        {DailyLogKind::Fail, "FailLog_20260304.txt", "2026-03-04 05:06:07 \n读取失败\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(appendDailyLog(folder, c.kind, "读取失败", when));
        EXPECT_EQ(dailyLogFile(folder, c.kind, when), folder / c.file);
        EXPECT_EQ(station.readFile(std::filesystem::path("Log") / c.file), c.content);
    }
}

TEST(DailyLogTest, Entries_AppendAndKeepLineBreaksOfTheText)
{
    TempStation station;
    const auto folder = station.path() / "Log";
    appendDailyLog(folder, DailyLogKind::Error, "first", localTime(2026, 12, 31, 23, 59, 59));
    // A line break inside the text is kept as it is, without a second time stamp, so one entry may
    // span several lines.
    appendDailyLog(folder, DailyLogKind::Error, "a\nb", localTime(2026, 12, 31, 23, 59, 59));
    // One second after the entries above, but the file is chosen by the entry's own date, so it
    // starts a new one.
    appendDailyLog(folder, DailyLogKind::Error, "next year", localTime(2027, 1, 1, 0, 0, 0));

    EXPECT_EQ(station.readFile("Log/ErrorLog_20261231.txt"),
              "2026-12-31 23:59:59 first\n2026-12-31 23:59:59 a\nb\n");
    EXPECT_EQ(station.readFile("Log/ErrorLog_20270101.txt"), "2027-01-01 00:00:00 next year\n");
}

TEST(DailyLogTest, WriteErrorLog_RecreatesDeletedLogFolder)
{
    TempStation station;
    writeErrorLog("one");
    ASSERT_TRUE(std::filesystem::exists(station.path() / "Log"));
    // The folder was there for the first write, so creating it only once at startup would lose the
    // entries that follow.
    std::filesystem::remove_all(station.path() / "Log");

    writeErrorLog("two");
    writeSuccessLog("three");
    writeFailLog("four");

    EXPECT_NE(todaysLog(station, DailyLogKind::Error).find(" two\n"), std::string::npos);
    EXPECT_NE(todaysLog(station, DailyLogKind::Success).find(" three\n"), std::string::npos);
    EXPECT_NE(todaysLog(station, DailyLogKind::Fail).find(" \nfour\n"), std::string::npos);
}

TEST(DailyLogTest, UnwritableLog_LosesOnlyThatEntry)
{
    TempStation station;
    const auto folder = station.path() / "Log";
    const auto when = localTime(2026, 5, 1, 8, 0, 0);
    ASSERT_TRUE(appendDailyLog(folder, DailyLogKind::Error, "before", when));
    // A folder where the day's file should be: no process, root or not, can append to it.
    std::filesystem::create_directories(folder / "SuccessLog_20260501.txt");

    // The failure must stay with this one file: the error log in the same folder accepts its next
    // entry right after.
    EXPECT_FALSE(appendDailyLog(folder, DailyLogKind::Success, "lost", when));
    EXPECT_TRUE(appendDailyLog(folder, DailyLogKind::Error, "appended", when));

    EXPECT_EQ(station.readFile("Log/ErrorLog_20260501.txt"),
              "2026-05-01 08:00:00 before\n2026-05-01 08:00:00 appended\n");
    EXPECT_TRUE(std::filesystem::is_empty(folder / "SuccessLog_20260501.txt"));

    for (const auto& [name, write] : kWriters) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(write("written"));
    }
}

TEST(DailyLogTest, LogFolderBlockedByAFile_IsAFailedWrite)
{
    TempStation station;
    station.writeFile("Log", "not a folder");
    EXPECT_FALSE(appendDailyLog(station.path() / "Log", DailyLogKind::Error, "x", std::chrono::system_clock::now()));
    for (const auto& [name, write] : kWriters) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(write("x"));
    }
    // The file in the way keeps its content; it is neither replaced by a folder nor written to.
    EXPECT_EQ(station.readFile("Log"), "not a folder");
}

TEST(DailyLogTest, ConcurrentInstances_NeverInterleaveInsideAnEntry)
{
    // Several station processes share one log folder; each writes long entries at once.
    TempStation station;
    const auto folder = station.path() / "Log";
    const auto when = localTime(2026, 6, 1, 12, 0, 0);
    // Hides the table of the same name above; in this test it is the number of processes.
    constexpr int kWriters = 4;
    constexpr int kEntries = 200;
    // Longer than a usual 4096-byte buffer, so an entry written in several pieces would have a
    // good chance of being cut into by another process.
    const std::string filler(5000, '#');

    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            // The call stands before "&& ok", so that it still runs after an earlier failure. With
            // the order turned round, the first failed write would skip the remaining ones.
            for (int i = 0; i < kEntries; ++i)
                ok = appendDailyLog(folder, DailyLogKind::Error,
                                    "writer" + std::to_string(w) + " " + filler + " end" + std::to_string(w), when) && ok;
            // _exit leaves without running destructors or exit handlers. A child that returned
            // normally would destroy its copy of the TempStation and carry on with the test run
            // alongside the parent.
            _exit(ok ? 0 : 1);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::istringstream lines(station.readFile("Log/ErrorLog_20260601.txt"));
    std::map<int, int> perWriter;
    std::string line;
    while (std::getline(lines, line)) {
        int w = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "2026-06-01 12:00:00 writer%d ", &w), 1) << line.substr(0, 60);
        // The number read from the line is used to rebuild the whole expected entry. A line mixed
        // from two writers fails because the number at its end, its length or its filler does not
        // match.
        ASSERT_EQ(line, "2026-06-01 12:00:00 writer" + std::to_string(w) + " " + filler + " end" + std::to_string(w));
        ++perWriter[w];
    }
    // Intact lines alone would not reveal lost ones, so each writer must also have its full 200,
    // 800 lines together.
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(perWriter[w], kEntries) << "writer " << w;
}

} // namespace
} // namespace station::test
