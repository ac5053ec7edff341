#include "station/QtExchanges.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace station::test {
namespace {

using namespace std::chrono_literals;

// Runs the window thread's loop until done says so or the time passes.
bool spinUntil(const std::function<bool()>& done, int milliseconds = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

TEST(QtExchanges, WorkRunsAwayFromTheWindowThreadAndItsResultComesBackToIt)
{
    QtExchanges exchanges;
    const auto window = std::this_thread::get_id();
    std::thread::id workedOn;
    std::thread::id doneOn;
    bool done = false;
    exchanges.run(0, [&] { workedOn = std::this_thread::get_id(); }, [&] {
        doneOn = std::this_thread::get_id();
        done = true;
    });
    EXPECT_FALSE(done) << "the result waits for the window's loop";
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_NE(workedOn, window);
    EXPECT_EQ(doneOn, window);
    EXPECT_EQ(exchanges.inFlight(), 0);
}

TEST(QtExchanges, OneKeyInOrderWhileAnotherKeyGoesBeside)
{
    QtExchanges exchanges;
    std::atomic<bool> releaseSlow{false};
    std::vector<std::string> finished;
    // Key 0 hangs on its first exchange (a slow backend); key 1 carries on meanwhile.
    exchanges.run(0, [&] { while (!releaseSlow) std::this_thread::sleep_for(1ms); }, [&] { finished.push_back("slow"); });
    exchanges.run(0, [] {}, [&] { finished.push_back("after slow"); });
    exchanges.run(1, [] {}, [&] { finished.push_back("other lane"); });
    ASSERT_TRUE(spinUntil([&] { return finished.size() == 1; }));
    EXPECT_EQ(finished, (std::vector<std::string>{"other lane"}));

    // The window thread keeps answering while key 0 waits.
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    EXPECT_TRUE(spinUntil([&] { return ticked; }));

    releaseSlow = true;
    ASSERT_TRUE(spinUntil([&] { return finished.size() == 3; }));
    EXPECT_EQ(finished, (std::vector<std::string>{"other lane", "slow", "after slow"}));
}

TEST(QtExchanges, GoingAwayWaitsForTheExchangeUnderWayAndDropsEveryResult)
{
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    bool delivered = false;
    bool notStarted = false;
    {
        QtExchanges exchanges;
        exchanges.run(0, [&] {
            started = true;
            std::this_thread::sleep_for(200ms);
            ended = true;
        }, [&] { delivered = true; });
        exchanges.run(0, [&] { notStarted = true; }, [] {});
        while (!started)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ended) << "the exchange under way ended before its threads went";
    spinUntil([&] { return delivered; }, 200);
    EXPECT_FALSE(delivered);
    EXPECT_FALSE(notStarted) << "an exchange not started when the window closed is not started";
}

} // namespace
} // namespace station::test
