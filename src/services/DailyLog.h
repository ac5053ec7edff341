#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace station {

// The three daily logs in <station folder>/Log, shared by every instance of the station.
// Each entry opens, appends and closes its file; a failed write loses that entry only.
// Entries are UTF-8. Any thread; blocks for one small file write. Each returns true when the
// entry was written, false when it was lost; callers may ignore it.
bool writeErrorLog(std::string_view text);   // "YYYY-MM-DD HH:MM:SS text"
bool writeSuccessLog(std::string_view text); // "YYYY-MM-DD HH:MM:SS text"
bool writeFailLog(std::string_view text);    // "YYYY-MM-DD HH:MM:SS " on one line, the text on the next

enum class DailyLogKind {
    Error,
    Success,
    Fail,
};

// The file an entry made at `when` (local date) goes to: <logFolder>/ErrorLog_YYYYMMDD.txt etc.
std::filesystem::path dailyLogFile(const std::filesystem::path& logFolder, DailyLogKind kind,
                                   std::chrono::system_clock::time_point when);

// The entry exactly as it is written, line breaks included.
std::string dailyLogEntry(DailyLogKind kind, std::string_view text, std::chrono::system_clock::time_point when);

// Appends one entry, creating the folder when it is missing (also when it was removed during
// the day). Returns false when the entry could not be written.
bool appendDailyLog(const std::filesystem::path& logFolder, DailyLogKind kind, std::string_view text,
                    std::chrono::system_clock::time_point when);

// <station folder>/Log
std::filesystem::path dailyLogFolder();

// Entries of this process that could not be written (disk full, folder read-only), for the
// metrics. The first loss of a run is also told on standard error, and once the logs can be
// written again the ErrorLog gets one line with the number lost meanwhile.
std::uint64_t dailyLogLostEntries();

} // namespace station
