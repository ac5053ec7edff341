#include "support/ManualTimerWheel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace station::test {
namespace {

using namespace std::chrono_literals;

// The lanes rely on window-timer behaviour: a start of a running timer keeps its phase, a new
// interval restarts the period, ticks come in time order, and a handler that lets events
// through sees later ticks nested inside it.
TEST(ManualTimerWheelTest, Ticks_FollowWindowTimerRules)
{
    std::chrono::milliseconds moved{0};
    ManualTimerWheel wheel([&](std::chrono::milliseconds step) { moved += step; });
    std::vector<std::string> fired;
    auto slow = wheel.createTimer("slow", 1000);
    auto fast = wheel.createTimer("fast", 400);
    slow->setHandler([&] { fired.push_back("slow@" + std::to_string(wheel.nowMs())); });
    fast->setHandler([&] { fired.push_back("fast@" + std::to_string(wheel.nowMs())); });

    EXPECT_FALSE(slow->running()) << "a new timer is stopped";
    slow->start();
    fast->start();
    wheel.advance(600ms);
    slow->start(); // running: keeps its phase
    wheel.advance(600ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"fast@400", "fast@800", "slow@1000", "fast@1200"}));

    fired.clear();
    fast->stop();
    slow->setInterval(500); // running: restarts from now (1200)
    wheel.advance(1000ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"slow@1700", "slow@2200"}));
    EXPECT_EQ(moved, 2200ms) << "the clock moves with the wheel";
}

TEST(ManualTimerWheelTest, Ticks_NestInsideAHandlerThatPumps)
{
    ManualTimerWheel wheel;
    std::vector<std::string> fired;
    auto outer = wheel.createTimer("outer", 1000);
    auto inner = wheel.createTimer("inner", 300);
    bool pumping = false;
    outer->setHandler([&] {
        fired.push_back("outer-begin");
        if (!pumping) {
            pumping = true;
            wheel.advance(1000ms); // a modal wait of one second
            pumping = false;
        }
        fired.push_back("outer-end");
    });
    inner->setHandler([&] { fired.push_back("inner@" + std::to_string(wheel.nowMs())); });
    outer->start();
    wheel.advance(700ms);
    inner->start(); // first tick due at 1000, together with outer: outer was made first
    wheel.advance(300ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"outer-begin", "inner@1000", "inner@1300", "inner@1600", "inner@1900",
                                               "outer-begin", "outer-end", "outer-end"}));
    EXPECT_EQ(wheel.nowMs(), 2000);
}

} // namespace
} // namespace station::test
