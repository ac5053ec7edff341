#pragma once

#include <chrono>

namespace station {

// Time as the core sees it, so tests can move it without waiting. The wall clock names
// dates and times (logs, rows, tickets); it may be set back or forward at any moment (by
// hand, by time sync, at a change of daylight saving), so every interval (token lifetime,
// retry pauses, settling windows) is measured on the steady clock, which only runs on.
class Clock {
public:
    virtual ~Clock() = default;
    // Window thread; never blocks.
    virtual std::chrono::system_clock::time_point now() = 0;
    virtual std::chrono::steady_clock::time_point steadyNow() = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
};

} // namespace station
