#include "services/Retention.h"

#include "util/StationSettings.h"
#include "util/WeightFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace station {

namespace {

constexpr auto kYoungest = std::chrono::hours(24);
// A walk never takes more than this many entries: a folder that large is not the station's.
constexpr std::size_t kMostEntries = 2'000'000;

struct Candidate {
    std::filesystem::path path;
    std::filesystem::file_time_type written;
    std::uintmax_t size = 0;
};

bool isJournal(const std::filesystem::path& path)
{
    const std::string name = path.filename().string();
    return name.rfind("journal.sqlite", 0) == 0;
}

} // namespace

RetentionPolicy RetentionPolicy::from(const StationSettings& settings)
{
    RetentionPolicy policy;
    if (const auto days = parseInteger(settings.retentionDays); days && *days >= 1)
        policy.days = std::min(*days, 36500);
    if (const auto gb = parseDecimal(settings.minFreeGb); gb && std::isfinite(*gb) && *gb >= 0)
        policy.minFreeBytes = static_cast<std::uintmax_t>(std::min(*gb, 1e6) * 1024.0 * 1024.0 * 1024.0);
    return policy;
}

std::uintmax_t freeBytesOf(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto space = std::filesystem::space(path, ec);
    return ec ? 0 : space.available;
}

RetentionRun pruneFolders(const std::vector<std::filesystem::path>& roots, const RetentionPolicy& policy,
                          std::filesystem::file_time_type now, const std::function<std::uintmax_t()>& freeBytes,
                          const std::atomic<bool>* stop)
{
    RetentionRun run;
    auto stopping = [stop] { return stop && stop->load(); };
    std::vector<Candidate> kept;
    std::set<std::filesystem::path> folders;
    const auto tooOld = now - std::chrono::hours(24) * policy.days;
    const auto young = now - kYoungest;

    auto remove = [&run](const Candidate& c) {
        std::error_code ec;
        if (std::filesystem::remove(c.path, ec)) {
            ++run.files;
            run.bytes += c.size;
            return true;
        }
        if (ec) ++run.failures;
        return false;
    };

    std::size_t seen = 0;
    for (const auto& root : roots) {
        std::error_code ec;
        if (!std::filesystem::is_directory(root, ec)) continue;
        auto it = std::filesystem::recursive_directory_iterator(
            root, std::filesystem::directory_options::skip_permission_denied, ec);
        for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (++seen > kMostEntries || stopping()) break;
            const auto& entry = *it;
            std::error_code e;
            if (entry.is_symlink(e)) continue;
            if (entry.is_directory(e)) {
                folders.insert(entry.path());
                continue;
            }
            if (!entry.is_regular_file(e) || isJournal(entry.path())) continue;
            Candidate c{entry.path(), entry.last_write_time(e), entry.file_size(e)};
            if (e) continue;
            if (c.written < tooOld && c.written < young) remove(c);
            else if (c.written < young) kept.push_back(std::move(c));
        }
    }

    if (freeBytes && !stopping() && freeBytes() < policy.minFreeBytes) {
        run.lowSpace = true;
        std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.written < b.written; });
        std::size_t i = 0;
        while (true) {
            if (i == kept.size()) {
                run.stillLow = freeBytes() < policy.minFreeBytes;
                break;
            }
            // Only as much as the limit needs: the oldest days go, not a month more.
            if (freeBytes() >= policy.minFreeBytes) break;
            if (stopping()) break;
            remove(kept[i++]);
        }
    }

    // Deepest first, so that a day's folder goes before its month's.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        std::error_code ec;
        if (std::filesystem::is_empty(*it, ec) && !ec) std::filesystem::remove(*it, ec);
    }
    return run;
}

std::string retentionLogLine(const RetentionRun& run, const RetentionPolicy& policy)
{
    char text[256];
    std::snprintf(text, sizeof text, "清理站点文件: 删除 %zu 个文件 (%.1f MB), 保留 %d 天%s%s%s", run.files,
                  static_cast<double>(run.bytes) / (1024.0 * 1024.0), policy.days,
                  run.lowSpace ? ", 磁盘空间不足, 先删最旧的" : "", run.stillLow ? ", 清理后空间仍不足" : "",
                  run.failures ? (", " + std::to_string(run.failures) + " 个文件无法删除").c_str() : "");
    return text;
}

} // namespace station
