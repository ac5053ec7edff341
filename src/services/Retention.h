#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace station {

struct StationSettings;

// How long the station folder keeps what piles up with every truck: daily logs, camera
// snapshots, weighing pictures and clips, and tickets kept as files.
struct RetentionPolicy {
    int days = 180;                             // retentionDays
    std::uintmax_t minFreeBytes = 2ull << 30;   // minFreeGb: below this, the oldest go first
    static RetentionPolicy from(const StationSettings& settings);
};

// Where the station's own files lie. Only these kinds are ever removed:
//   <station>/Log/ErrorLog_, SuccessLog_, FailLog_, vantoComm_YYYYMMDD.txt (daily logs)
//   <station>/Log/[camera/]YYYY/MM/DD/*.jpg and vbr_result.txt (camera snapshots)
//   <station>/Log/evidence/YYYY-MM-DD/*.jpg, *.mp4 (weighing pictures and clips), and
//     *.mp4.part (a clip a crash left half-written) once an hour old, whatever the days kept
//   <tickets>/ticket-YYYYMMDD-HHMMSS-<pid>-<job>[-n].pdf (kept tickets)
// Anything else in these folders, and every other folder, stays.
struct RetentionFolders {
    std::filesystem::path station;
    std::optional<std::filesystem::path> tickets; // LANECAM_PRINT_FOLDER
};

struct RetentionRun {
    std::size_t files = 0;     // files removed
    std::uintmax_t bytes = 0;  // their size
    bool lowSpace = false;     // free space was under the limit at the start
    bool stillLow = false;     // and still is: nothing older than a day is left to remove
    std::size_t failures = 0;  // files that could not be removed
    bool ticketsRefused = false;       // the ticket folder is or holds the station folder: not touched
    std::optional<std::string> skipped; // the run was not made (wall clock ahead), and why
};

// Free bytes of the file system holding a folder; nothing when it cannot be asked.
using FreeSpace = std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)>;

// Removes the station's own files (above) last written more than policy.days before `wall`,
// then, while the free space of a folder's own disk stays under policy.minFreeBytes, the
// oldest remaining ones of that disk. Free space that cannot be read is not taken as low.
// Nothing written within the last day is ever removed. Date folders left empty go too.
// No run is made when the wall clock moved more than a day beyond `steady` since the last
// run (see wallClockJumpedAhead; the mark is <station>/Log/retention.clock). `stop` ends a
// long run early. Any thread; blocks for the walk.
RetentionRun pruneStationFiles(const RetentionFolders& folders, const RetentionPolicy& policy,
                               std::chrono::system_clock::time_point wall, std::chrono::milliseconds steady,
                               const FreeSpace& freeBytes, const std::atomic<bool>* stop = nullptr);

// True when `tickets` is the station folder or one of the folders holding it.
bool holdsStationFolder(const std::filesystem::path& tickets, const std::filesystem::path& station);

// The one log line of a run.
std::string retentionLogLine(const RetentionRun& run, const RetentionPolicy& policy);

// Free bytes of the file system that holds `path`; nothing when it cannot be asked.
std::optional<std::uintmax_t> freeBytesOf(const std::filesystem::path& path);

} // namespace station
