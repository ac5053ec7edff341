/*
 * Formats a point in time in the local zone by a strftime pattern; a text over 63 bytes comes back
 * empty.
 */
#include "util/LocalTime.h"

#include <ctime>

namespace station {

std::string formatLocalTime(std::chrono::system_clock::time_point when, const char* pattern)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, pattern, &local);
    return std::string(text, length);
}

} // namespace station
