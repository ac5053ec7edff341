#include "services/DailyLog.h"

#include "services/WholeFileAppend.h"
#include "util/StationPaths.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

namespace station {

namespace {

std::tm localTime(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

const char* prefixOf(DailyLogKind kind)
{
    switch (kind) {
    case DailyLogKind::Error: return "ErrorLog_";
    case DailyLogKind::Success: return "SuccessLog_";
    case DailyLogKind::Fail: return "FailLog_";
    }
    return "ErrorLog_";
}

bool writeNow(DailyLogKind kind, std::string_view text)
{
    try {
        return appendDailyLog(dailyLogFolder(), kind, text, std::chrono::system_clock::now());
    } catch (...) {
        // Logging must never take the station down; the entry is lost, nothing else.
        return false;
    }
}

} // namespace

std::filesystem::path dailyLogFolder()
{
    return stationFolder() / "Log";
}

std::filesystem::path dailyLogFile(const std::filesystem::path& logFolder, DailyLogKind kind,
                                   std::chrono::system_clock::time_point when)
{
    const std::tm local = localTime(when);
    char date[64];
    std::snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return logFolder / (std::string(prefixOf(kind)) + date + ".txt");
}

std::string dailyLogEntry(DailyLogKind kind, std::string_view text, std::chrono::system_clock::time_point when)
{
    const std::tm local = localTime(when);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string entry = stamp;
    if (kind == DailyLogKind::Fail) entry += '\n';
    entry.append(text);
    entry += '\n';
    return entry;
}

bool appendDailyLog(const std::filesystem::path& logFolder, DailyLogKind kind, std::string_view text,
                    std::chrono::system_clock::time_point when)
{
    const auto file = dailyLogFile(logFolder, kind, when);
    const std::string entry = dailyLogEntry(kind, text, when);
    if (appendWholeEntry(file, entry) == AppendOutcome::Written) return true;
    std::error_code ec;
    std::filesystem::create_directories(logFolder, ec);
    if (ec) return false;
    return appendWholeEntry(file, entry) == AppendOutcome::Written;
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
