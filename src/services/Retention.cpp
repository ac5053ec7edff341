/*
 * Deletes the station's old logs, camera pictures, weighing evidence and kept tickets.
 * pruneStationFiles first checks the clock, then lets one Walk go through the known folders: files
 * past the days kept go at once, the others older than a day are collected. If a disk is then
 * short of space, the collected files go oldest first until the limit is met. Day folders left
 * empty are removed last. A file is touched only when its name has an expected form, and symbolic
 * links are not followed below the root folders.
 */
#include "services/Retention.h"

#include "services/WallClockCheck.h"
#include "util/StationSettings.h"
#include "util/WeightFormat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace station {

namespace {

namespace fs = std::filesystem;

// Files written within the last day stay whatever the policy or the disk says. Unfinished clips
// have their own limit below.
constexpr auto kYoungest = std::chrono::hours(24);
// A clip is written under its ".part" name for the seconds the muxing takes; one that old was
// left by a crash and never becomes a clip.
constexpr auto kStalePart = std::chrono::hours(1);
// A walk never takes more than this many entries: a folder that large is not the station's.
constexpr std::size_t kMostEntries = 2'000'000;

// The values index the arrays of roots and of low-space flags in pruneStationFiles; RootCount is
// their size.
enum Root { LogRoot = 0, TicketRoot = 1, RootCount };

// A file as the walk saw it. The size is taken then because it cannot be asked for after removal;
// root tells which disk the removal relieves.
struct Candidate {
    fs::path path;
    fs::file_time_type written;
    std::uintmax_t size = 0;
    Root root = LogRoot;
};

// ASCII digits and an exact length. With count 0 an empty text passes, so callers that need a
// number test for empty themselves.
bool digits(std::string_view text, std::size_t count)
{
    return text.size() == count && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool endsWith(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// ErrorLog_20261214.txt, SuccessLog_, FailLog_ and the scale service's vantoComm_.
bool isDailyLog(std::string_view name)
{
    // For "ErrorLog_20261214.txt" the length is 21; less 9 for the prefix and 4 for ".txt" leaves
    // the 8 date digits. The prefix and the ending cannot overlap, so the subtraction does not go
    // below zero.
    for (std::string_view prefix : {"ErrorLog_", "SuccessLog_", "FailLog_", "vantoComm_"})
        if (name.starts_with(prefix) && endsWith(name, ".txt"))
            return digits(name.substr(prefix.size(), name.size() - prefix.size() - 4), 8);
    return false;
}

// ticket-20261214-120304-4711-001.pdf, or with "-2" when the name was taken.
bool isKeptTicket(std::string_view name)
{
    if (!name.starts_with("ticket-") || !endsWith(name, ".pdf"))
        return false;
    // 11 is "ticket-" (7) plus ".pdf" (4). The example above leaves "20261214-120304-4711-001",
    // which splits into four parts.
    std::string_view rest = name.substr(7, name.size() - 11);
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t dash = rest.find('-', at);
        parts.push_back(rest.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
        if (dash == std::string_view::npos)
            break;
        at = dash + 1;
    }
    // Refuses the empty part that two dashes in a row produce.
    const auto number = [](std::string_view p) { return !p.empty() && digits(p, p.size()); };
    // The fourth part has at least three digits, so "001" and "1000" pass and "01" does not. The
    // optional fifth is the number added for a taken name.
    return (parts.size() == 4 || parts.size() == 5) && digits(parts[0], 8) && digits(parts[1], 6) && number(parts[2])
        && parts[3].size() >= 3 && number(parts[3]) && (parts.size() == 4 || number(parts[4]));
}

bool isSnapshot(std::string_view name)
{
    return endsWith(name, ".jpg") || name == "vbr_result.txt";
}

// The weighing's picture and its clip.
bool isEvidence(std::string_view name)
{
    return endsWith(name, ".jpg") || endsWith(name, ".mp4");
}

// Such a name ends in ".part", so isEvidence does not match it and the days kept do not apply to
// it.
bool isClipPart(std::string_view name)
{
    return endsWith(name, ".mp4.part");
}

// Checks the shape YYYY-MM-DD, not the calendar. The length is tested first, which keeps the index
// and substr calls in range.
bool isEvidenceDay(std::string_view name)
{
    return name.size() == 10 && digits(name.substr(0, 4), 4) && name[4] == '-' && digits(name.substr(5, 2), 2)
        && name[7] == '-' && digits(name.substr(8, 2), 2);
}

// Sub-folders of `folder` (not followed through links) whose names pass `wanted`.
std::vector<fs::path> foldersIn(const fs::path& folder, bool (*wanted)(std::string_view))
{
    std::vector<fs::path> found;
    std::error_code ec;
    // A folder that is missing or cannot be opened sets ec and gives an empty list, so callers
    // need not test for it first.
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (!it->is_symlink(e) && it->is_directory(e) && wanted(it->path().filename().string()))
            found.push_back(it->path());
    }
    return found;
}

bool year(std::string_view name) { return digits(name, 4); }
bool twoDigits(std::string_view name) { return digits(name, 2); }
bool anyName(std::string_view) { return true; }

// Carries the age limits, the stop flag and the entry count through all folders of one run. The
// count is shared, so the entry limit holds for the run and not for each folder.
class Walk {
public:
    // With 30 days, m_tooOld lies 720 hours before now and m_young 24 hours before. stop may be
    // null.
    Walk(fs::file_time_type now, int days, const std::atomic<bool>* stop)
        : m_tooOld(now - std::chrono::hours(24) * days)
        , m_young(now - kYoungest)
        , m_stop(stop)
    {
    }

    // Once the entry limit is passed this stays true, so it ends the low-space removal as well as
    // the walk.
    bool stopping() const { return (m_stop && m_stop->load()) || m_seen > kMostEntries; }

    // The files of one folder that `wanted` names: the old go now, the rest older than a day
    // wait in `kept` for a disk short of space.
    void files(const fs::path& folder, bool (*wanted)(std::string_view), Root root, RetentionRun& run)
    {
        // The second age test matters when the policy keeps less than a day: a file must be past
        // both limits to go. A time in the future counts as young.
        eachFile(folder, wanted, root, [&](Candidate c) {
            if (c.written < m_tooOld && c.written < m_young)
                remove(c, run);
            else if (c.written < m_young)
                kept.push_back(std::move(c));
        });
    }

    // The files of one folder that `wanted` names and that were last written before `before`,
    // removed whatever the days kept.
    void stale(const fs::path& folder, bool (*wanted)(std::string_view), fs::file_time_type before, RetentionRun& run)
    {
        // These candidates never enter kept, so the root given here has no effect on the low-space
        // pass.
        eachFile(folder, wanted, LogRoot, [&](const Candidate& c) {
            if (c.written < before)
                remove(c, run);
        });
    }

    // A file that is already gone yields false without an error and counts neither as removed nor
    // as a failure.
    static bool remove(const Candidate& c, RetentionRun& run)
    {
        std::error_code ec;
        if (fs::remove(c.path, ec)) {
            ++run.files;
            run.bytes += c.size;
            return true;
        }
        if (ec)
            ++run.failures;
        return false;
    }

    std::vector<Candidate> kept;

private:
    template <typename Take>
    void eachFile(const fs::path& folder, bool (*wanted)(std::string_view), Root root, Take take)
    {
        std::error_code ec;
        for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end && !stopping(); it.increment(ec)) {
            // Every entry counts, also those whose names are not wanted.
            ++m_seen;
            std::error_code e;
            // is_regular_file follows links, so the separate link test is needed to leave links
            // alone.
            if (it->is_symlink(e) || !it->is_regular_file(e) || !wanted(it->path().filename().string()))
                continue;
            Candidate c{it->path(), it->last_write_time(e), it->file_size(e), root};
            if (!e)
                take(std::move(c));
        }
    }

    fs::file_time_type m_tooOld;
    fs::file_time_type m_young;
    const std::atomic<bool>* m_stop;
    std::size_t m_seen = 0;
};

// Removes `folder` and then its parents while they are empty, never `last` or above it.
void removeEmptyUpTo(fs::path folder, const fs::path& last)
{
    std::error_code ec;
    // For Log/camera/2026/12/14 this can remove 14, 12, 2026 and the camera folder, and stops at
    // Log or at the first folder that still holds something.
    while (folder != last && folder.has_parent_path() && fs::is_empty(folder, ec) && !ec) {
        if (!fs::remove(folder, ec))
            return;
        folder = folder.parent_path();
    }
}

} // namespace

// A setting that is missing, unreadable or out of range leaves the policy's default in place.
RetentionPolicy RetentionPolicy::from(const StationSettings& settings)
{
    RetentionPolicy policy;
    // Days start at 1, so "0" does not mean delete everything. The cap of 36500 bounds the time
    // subtraction in Walk.
    if (const auto days = parseInteger(settings.retentionDays); days && *days >= 1)
        policy.days = std::min(*days, 36500);
    // Zero is allowed and switches the low-space pass off, as no free space is below it. "2" gives
    // 2147483648 bytes; the cap of 1e6 keeps the product well inside the integer type.
    if (const auto gb = parseDecimal(settings.minFreeGb); gb && std::isfinite(*gb) && *gb >= 0)
        policy.minFreeBytes = static_cast<std::uintmax_t>(std::min(*gb, 1e6) * 1024.0 * 1024.0 * 1024.0);
    return policy;
}

std::optional<std::uintmax_t> freeBytesOf(const fs::path& path)
{
    std::error_code ec;
    const auto space = fs::space(path, ec);
    // The library marks an unknown value with -1, which as an unsigned count would look like an
    // enormous free space.
    if (ec || space.available == static_cast<std::uintmax_t>(-1))
        return std::nullopt;
    return space.available;
}

// True when the ticket folder is the station folder or lies above it. A ticket folder inside the
// station folder is allowed.
bool holdsStationFolder(const fs::path& tickets, const fs::path& station)
{
    std::error_code ec;
    // Made absolute and resolved first, so that a link or ".." cannot hide that both paths meet.
    const fs::path outer = fs::weakly_canonical(fs::absolute(tickets, ec), ec);
    const fs::path inner = fs::weakly_canonical(fs::absolute(station, ec), ec);
    if (outer.empty() || inner.empty())
        return true; // cannot tell: better not to touch it
    // Compared part by part, not as text: /data/st is no parent of /data/station. With /srv and
    // /srv/station the outer path is used up first, so the answer is true.
    const auto [outerEnd, innerAt] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    // A trailing separator gives an empty last part; it names the same folder.
    return outerEnd == outer.end() || (std::next(outerEnd) == outer.end() && outerEnd->empty());
}

RetentionRun pruneStationFiles(const RetentionFolders& folders, const RetentionPolicy& policy,
                               std::chrono::system_clock::time_point wall, std::chrono::milliseconds steady,
                               const FreeSpace& freeBytes, const std::atomic<bool>* stop)
{
    RetentionRun run;
    const fs::path log = folders.station / "Log";
    // Comes before any removal: with a clock far ahead, every file would look too old. A reason
    // returned here ends the run with nothing deleted.
    if (auto jumped = wallClockJumpedAhead(log / "retention.clock", wall, steady)) {
        run.skipped = std::move(jumped);
        return run;
    }
    // File times are in file_clock, so now is converted once and compared in that clock.
    const fs::file_time_type now = std::chrono::file_clock::from_sys(wall);
    Walk walk(now, policy.days, stop);

    // A root that does not exist stays empty, and both the walk and the space check pass over it.
    std::array<std::optional<fs::path>, RootCount> roots;
    std::error_code ec;
    if (fs::is_directory(log, ec))
        roots[LogRoot] = log;
    if (folders.tickets && !folders.tickets->empty()) {
        // Refusing the ticket folder is noted in the result; the logs are still cleaned.
        if (holdsStationFolder(*folders.tickets, folders.station))
            run.ticketsRefused = true;
        else if (fs::is_directory(*folders.tickets, ec))
            roots[TicketRoot] = *folders.tickets;
    }

    // Remembered until the end, because the low-space pass can empty more of these folders.
    std::vector<fs::path> dayFolders;
    if (roots[LogRoot]) {
        walk.files(log, isDailyLog, LogRoot, run);
        for (const fs::path& day : foldersIn(log / "evidence", isEvidenceDay)) {
            walk.files(day, isEvidence, LogRoot, run);
            walk.stale(day, isClipPart, now - kStalePart, run);
            dayFolders.push_back(day);
        }
        // Log/<camera>/YYYY/MM/DD, or Log/YYYY/MM/DD for a camera without an address.
        std::vector<fs::path> years = foldersIn(log, year);
        // Year folders directly under Log are in the list already, and evidence was handled above,
        // so neither is searched as a camera.
        for (const fs::path& camera : foldersIn(log, anyName))
            if (camera.filename() != "evidence" && !year(camera.filename().string()))
                for (fs::path& y : foldersIn(camera, year))
                    years.push_back(std::move(y));
        for (const fs::path& y : years)
            for (const fs::path& month : foldersIn(y, twoDigits))
                for (const fs::path& day : foldersIn(month, twoDigits)) {
                    // Leaves the innermost loop; the outer loops go on, but each further month
                    // stops at its first day.
                    if (walk.stopping())
                        break;
                    walk.files(day, isSnapshot, LogRoot, run);
                    dayFolders.push_back(day);
                }
    }
    if (roots[TicketRoot])
        walk.files(*roots[TicketRoot], isKeptTicket, TicketRoot, run);

    // Each disk on its own: the ticket folder may lie on another one than the logs.
    const auto low = [&](Root root) {
        if (!roots[root] || !freeBytes)
            return false;
        // Free space that cannot be read counts as enough: nothing is deleted on a guess.
        const auto free = freeBytes(*roots[root]);
        return free && *free < policy.minFreeBytes;
    };
    // Measured after the removal by age, so space won there counts.
    std::array<bool, RootCount> short_{low(LogRoot), low(TicketRoot)};
    if (!walk.stopping() && (short_[LogRoot] || short_[TicketRoot])) {
        run.lowSpace = true;
        auto& kept = walk.kept;
        std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.written < b.written; });
        // Space is measured again before each removal. With 100 MB missing and files of 60 MB, two
        // go; then the flag of that disk turns false and its remaining files are skipped without
        // asking again.
        for (const Candidate& c : kept) {
            if (walk.stopping())
                break;
            // Only as much as the limit needs: the oldest days go, not a month more.
            if (!short_[c.root] || !(short_[c.root] = low(c.root)))
                continue;
            // A failed removal is counted in run, and the loop goes on to the next oldest file.
            Walk::remove(c, run);
        }
        // Asked once more, since the last removal came after the last measurement. A run that was
        // stopped makes no statement here.
        run.stillLow = !walk.stopping() && ((short_[LogRoot] && low(LogRoot)) || (short_[TicketRoot] && low(TicketRoot)));
    }

    // Evidence days are cleared up to Log/evidence, which itself stays; snapshot days are cleared
    // up to Log.
    for (const fs::path& day : dayFolders)
        removeEmptyUpTo(day, day.parent_path().filename() == "evidence" ? day.parent_path() : log);
    return run;
}

std::string retentionLogLine(const RetentionRun& run, const RetentionPolicy& policy)
{
    if (run.skipped)
        return "清理站点文件: " + *run.skipped;
    char text[256];
    // The text made for the failures is a temporary that lives until the end of this statement, so
    // its c_str() is valid during the call. snprintf cuts anything beyond the buffer.
    std::snprintf(text, sizeof text, "清理站点文件: 删除 %zu 个文件 (%.1f MB), 保留 %d 天%s%s%s", run.files,
                  static_cast<double>(run.bytes) / (1024.0 * 1024.0), policy.days,
                  run.lowSpace ? ", 磁盘空间不足, 先删最旧的" : "", run.stillLow ? ", 清理后空间仍不足" : "",
                  run.failures ? (", " + std::to_string(run.failures) + " 个文件无法删除").c_str() : "");
    return text;
}

} // namespace station
