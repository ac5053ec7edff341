/*
 * Appends timestamped entries to one text file per log kind and local day, and counts the entries
 * that could not be written. The three write functions go through writeNow, which calls tryWrite
 * and so appendDailyLog with the present time, then settles the loss counters under lossMutex. A
 * loss raises both counters; the next successful write hands the run's count to the ErrorLog and
 * starts the run again at zero.
 */
#include "services/DailyLog.h"

#include "services/WholeFileAppend.h"
#include "util/StationPaths.h"
#include "util/LocalTime.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

namespace station {

namespace {

const char* prefixOf(DailyLogKind kind)
{
    switch (kind) {
    case DailyLogKind::Error: return "ErrorLog_";
    case DailyLogKind::Success: return "SuccessLog_";
    case DailyLogKind::Fail: return "FailLog_";
    }
    // Reached only by a value outside the enumerators; such an entry goes to the ErrorLog file.
    return "ErrorLog_";
}

std::atomic<std::uint64_t> lostEntries{0};
// Lost since the logs last took an entry; told in the ErrorLog once they take one again.
std::mutex lossMutex;
std::uint64_t lostInRun = 0;

bool tryWrite(DailyLogKind kind, std::string_view text)
{
    try {
        return appendDailyLog(dailyLogFolder(), kind, text, std::chrono::system_clock::now());
    } catch (...) {
        // Logging must never take the station down; the entry is lost, nothing else.
        return false;
    }
}

bool writeNow(DailyLogKind kind, std::string_view text)
{
    const bool written = tryWrite(kind, text);
    // Read before the lock and the output calls below, which may change errno.
    const int error = errno;
    std::uint64_t toTell = 0;
    {
        const std::lock_guard lock(lossMutex);
        if (!written) {
            ++lostEntries;
            // Standard error is where a full or read-only log folder can still be told.
            if (lostInRun++ == 0)
                std::fprintf(stderr, "日志无法写入 %s: %s\n", dailyLogFolder().c_str(), std::strerror(error));
            return false;
        }
        // Takes the count and clears it in one step under the lock, so two threads that succeed
        // together cannot both report it: after three losses toTell becomes 3 and lostInRun 0.
        std::swap(toTell, lostInRun);
    }
    if (toTell > 0)
        tryWrite(DailyLogKind::Error, "日志曾无法写入, 丢失 " + std::to_string(toTell) + " 条");
    return true;
}

} // namespace

std::filesystem::path dailyLogFolder()
{
    return stationFolder() / "Log";
}

std::filesystem::path dailyLogFile(const std::filesystem::path& logFolder, DailyLogKind kind,
                                   std::chrono::system_clock::time_point when)
{
    return logFolder / (std::string(prefixOf(kind)) + formatLocalTime(when, "%Y%m%d") + ".txt");
}

std::string dailyLogEntry(DailyLogKind kind, std::string_view text, std::chrono::system_clock::time_point when)
{
    std::string entry = formatLocalTime(when, "%Y-%m-%d %H:%M:%S ");
    if (kind == DailyLogKind::Fail) entry += '\n';
    entry.append(text);
    entry += '\n';
    return entry;
}

bool appendDailyLog(const std::filesystem::path& logFolder, DailyLogKind kind, std::string_view text,
                    std::chrono::system_clock::time_point when)
{
    // One `when` both names the file and stamps the entry, so the two dates agree even around
    // midnight.
    const auto file = dailyLogFile(logFolder, kind, when);
    const std::string entry = dailyLogEntry(kind, text, when);
    // The folder is created only after a failed append, so the usual entry costs no directory
    // check.
    if (appendWholeEntry(file, entry) == AppendOutcome::Written) return true;
    std::error_code ec;
    std::filesystem::create_directories(logFolder, ec);
    if (ec) return false;
    return appendWholeEntry(file, entry) == AppendOutcome::Written;
}

std::uint64_t dailyLogLostEntries()
{
    return lostEntries;
}

bool writeErrorLog(std::string_view text)
{
    return writeNow(DailyLogKind::Error, text);
}

bool writeSuccessLog(std::string_view text)
{
    return writeNow(DailyLogKind::Success, text);
}

bool writeFailLog(std::string_view text)
{
    return writeNow(DailyLogKind::Fail, text);
}

} // namespace station
