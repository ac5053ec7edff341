/*
 * Gives the clock its starting time, either the caller's or local noon on 14 March 2026.
 */
#include "support/FakeClock.h"

#include <ctime>

namespace station::test {

namespace {

std::chrono::system_clock::time_point noonOfAFixedDay()
{
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2; // March
    local.tm_mday = 14;
    local.tm_hour = 12;
    // Lets mktime work out daylight saving, so noon stays noon local time.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

} // namespace

FakeClock::FakeClock()
    : m_now(noonOfAFixedDay())
{
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : m_now(start)
{
}

} // namespace station::test
