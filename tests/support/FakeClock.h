#pragma once

#include "services/Clock.h"

#include <chrono>

namespace station::test {

// A clock that moves only when told; starts at a fixed local noon so that dates in logs and
// file names are stable.
class FakeClock : public Clock {
public:
    FakeClock();
    explicit FakeClock(std::chrono::system_clock::time_point start);

    std::chrono::system_clock::time_point now() override { return m_now; }
    std::chrono::steady_clock::time_point steadyNow() override { return m_steady; }

    // Time passes: both clocks run on.
    void advance(std::chrono::milliseconds by)
    {
        m_now += by;
        m_steady += by;
    }
    // The wall clock is set, as by hand or by time sync; the steady clock does not move.
    void set(std::chrono::system_clock::time_point at) { m_now = at; }

private:
    std::chrono::system_clock::time_point m_now;
    std::chrono::steady_clock::time_point m_steady{std::chrono::hours(1000)};
};

} // namespace station::test
