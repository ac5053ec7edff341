/*
 * Compares how far the wall clock and a boot-wide steady clock have moved since the last accepted
 * run, and returns a log text when the wall clock gained more than a day on the other. The last
 * run's times sit in a one-line file; a run that is let through rewrites it, while a refused run
 * leaves it alone. The boot id stored beside the times tells whether the two steady values can be
 * compared at all.
 */
#include "services/WallClockCheck.h"

#include "util/LocalTime.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <time.h>
#include <unistd.h>

namespace station {

namespace {

constexpr std::chrono::hours kLargestJump{24};

struct Mark {
    std::int64_t wallMs = 0;
    std::int64_t steadyMs = 0;
    std::string boot;
};

std::string bootId()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id.empty() ? "-" : id;
}

std::optional<Mark> readMark(const std::filesystem::path& file)
{
    std::ifstream in(file);
    Mark mark;
    // A missing, empty or cut-off file counts as no mark, so the run goes ahead. The field order
    // must match writeMark().
    if (!(in >> mark.wallMs >> mark.steadyMs >> mark.boot))
        return std::nullopt;
    return mark;
}

// Whole or not at all: instances of the station renew the same mark.
void writeMark(const std::filesystem::path& file, const Mark& mark)
{
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // The process id keeps two instances from writing the same temporary file.
    const std::filesystem::path temporary = file.string() + "." + std::to_string(::getpid()) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << mark.wallMs << ' ' << mark.steadyMs << ' ' << mark.boot << '\n';
        if (!out.flush()) {
            out.close();
            std::filesystem::remove(temporary, ec);
            return;
        }
    }
    std::filesystem::rename(temporary, file, ec);
    if (ec)
        std::filesystem::remove(temporary, ec);
}

} // namespace

std::optional<std::string> wallClockJumpedAhead(const std::filesystem::path& markFile,
                                                std::chrono::system_clock::time_point wall,
                                                std::chrono::milliseconds steady)
{
    const Mark now{std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count(),
                   steady.count(), bootId()};
    if (const auto last = readMark(markFile); last && last->boot == now.boot && now.steadyMs >= last->steadyMs) {
        // With 3 h on the steady clock and 51 h on the wall clock since the mark, ahead is 48 h,
        // or 172800000 ms, above the limit of 86400000. A clock set back gives a negative value
        // and passes.
        const std::int64_t ahead = (now.wallMs - last->wallMs) - (now.steadyMs - last->steadyMs);
        if (ahead > std::chrono::duration_cast<std::chrono::milliseconds>(kLargestJump).count()) {
            const auto lastWall = std::chrono::system_clock::time_point(std::chrono::milliseconds(last->wallMs));
            return "系统时间比上次运行 (" + formatLocalTime(lastWall, "%Y-%m-%d %H:%M:%S") + ") 超前 "
                + std::to_string(ahead / (3600 * 1000)) + " 小时, 本次不清理";
        }
    }
    writeMark(markFile, now);
    return std::nullopt;
}

std::chrono::milliseconds bootClockNow()
{
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::milliseconds(static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000);
}

} // namespace station
