#pragma once

#include <chrono>

namespace station {

// The wall clock as the core sees it. Token expiry and the lanes' decisions read time only
// through this, so tests can move it without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    // Window thread; never blocks.
    virtual std::chrono::system_clock::time_point now() = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

} // namespace station
