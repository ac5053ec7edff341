#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace station {

struct StationSettings;

// How long the station folder keeps what piles up with every truck: daily logs, camera
// snapshots, weighing pictures and tickets kept as files.
struct RetentionPolicy {
    int days = 180;                             // retentionDays
    std::uintmax_t minFreeBytes = 2ull << 30;   // minFreeGb: below this, the oldest go first
    static RetentionPolicy from(const StationSettings& settings);
};

struct RetentionRun {
    std::size_t files = 0;     // files removed
    std::uintmax_t bytes = 0;  // their size
    bool lowSpace = false;     // free space was under the limit at the start
    bool stillLow = false;     // and still is: nothing older than a day is left to remove
    std::size_t failures = 0;  // files that could not be removed
};

// Removes the files under `roots` last written more than policy.days ago, then, while the
// disk's free space (freeBytes) stays under policy.minFreeBytes, the oldest remaining ones.
// Nothing written within the last day is ever removed, nor the lane journal's database (it
// keeps its own rows). Folders left empty go too, the roots themselves stay. `stop` ends a
// long run early. Any thread; blocks for the walk.
RetentionRun pruneFolders(const std::vector<std::filesystem::path>& roots, const RetentionPolicy& policy,
                          std::filesystem::file_time_type now, const std::function<std::uintmax_t()>& freeBytes,
                          const std::atomic<bool>* stop = nullptr);

// The one log line of a run.
std::string retentionLogLine(const RetentionRun& run, const RetentionPolicy& policy);

// Free bytes of the file system that holds `path` (0 when it cannot be asked).
std::uintmax_t freeBytesOf(const std::filesystem::path& path);

} // namespace station
