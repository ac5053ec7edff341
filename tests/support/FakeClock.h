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

    void advance(std::chrono::milliseconds by) { m_now += by; }
    void set(std::chrono::system_clock::time_point at) { m_now = at; }

private:
    std::chrono::system_clock::time_point m_now;
};

} // namespace station::test
