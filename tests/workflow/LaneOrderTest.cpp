#include "workflow/ArrivalLane.h"
#include "workflow/LeaveLane.h"

#include "support/LaneReplies.h"
#include "support/LaneRig.h"
#include "workflow/LaneTask.h"
#include "workflow/LaneTimer.h"
#include "workflow/PlateEventDispatch.h"
#include "workflow/StationContext.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace station::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPlate = "闽A379NK";
constexpr const char* kOtherPlate = "闽B12345";

// Exchanges that wait until the test lets them go, one at a time: what a slow backend or
// scale service looks like to the lanes, without a clock.
class HeldExchanges final : public Exchanges {
public:
    // Nothing runs here. The two functions are moved into the queue and stay there after the
    // calling handler has returned, until release picks them.
    void run(int key, std::function<void()> work, std::function<void()> done) override
    {
        m_held.push_back(Held{key, std::move(work), std::move(done)});
    }

    std::size_t held() const { return m_held.size(); }
    // The key tells the lanes apart, so a test can see which of them is waiting.
    std::size_t held(int key) const
    {
        return static_cast<std::size_t>(
            std::count_if(m_held.begin(), m_held.end(), [key](const Held& h) { return h.key == key; }));
    }

    // Runs the oldest held exchange of key (any key: -1) and hands its result back.
    void release(int key = -1)
    {
        const auto it =
            std::find_if(m_held.begin(), m_held.end(), [key](const Held& h) { return key < 0 || h.key == key; });
        ASSERT_NE(it, m_held.end()) << "no exchange held for key " << key;
        Held held = std::move(*it);
        // Taken out of the queue before it runs, because done may continue a handler that starts
        // its next exchange. That call appends to m_held and would invalidate the iterator.
        m_held.erase(it);
        held.work();
        held.done();
    }

    // Also releases exchanges that are started by the ones released, so it ends only when the lane
    // has nothing more to ask. The clock stands still meanwhile, so no new ticks are added.
    void releaseAll()
    {
        while (!m_held.empty())
            release();
    }

private:
    struct Held {
        int key;
        std::function<void()> work;
        std::function<void()> done;
    };
    // New exchanges go to the back, so a search from the front finds the oldest.
    std::deque<Held> m_held;
};

class LaneOrderTest : public ::testing::Test {
protected:
    // The held exchanges are installed before the lanes are built. With the arrival scale timer
    // stopped at the end, each test starts with nothing held and nothing waiting.
    void SetUp() override
    {
        rig = std::make_unique<LaneRig>(StationMode::Monitor);
        rig->settings.handWorkArrive = true;
        rig->acceptLogin();
        rig->context.setExchanges(exchanges);
        arrival = std::make_unique<ArrivalLane>(rig->context);
        leave = std::make_unique<LeaveLane>(rig->context);
        dispatch = std::make_unique<PlateEventDispatch>(rig->context, *arrival, leave.get());
        rig->cameras.setPlateHandler([this](int role) { dispatch->onPlateEvent(role); });
        rig->setArrivalCurtains(0);
        rig->setArrivalWeightKg("0");
        arrival->reset();
        leave->reset();
        rig->openPlateCameras();
        // The Monitor reads the arrival scale all the time; no tick comes before the test's.
        arrival->arriveWeighTimer().stop();
    }

    void TearDown() override
    {
        dispatch.reset();
        leave.reset();
        arrival.reset();
        rig.reset();
    }

    // Counts requests that really reached the fake backend. An exchange that is still held has not
    // sent its request yet and does not count.
    std::size_t arriveRequests() const { return rig->backendRequests("arrive").size(); }
    std::size_t scaleRequests(const std::string& path) const { return rig->scaleServer.requestsTo(path).size(); }

    // Declared first and so destroyed last: the rig's context refers to it until TearDown drops
    // the rig. Callbacks still held at the end are discarded without being run.
    HeldExchanges exchanges;
    std::unique_ptr<LaneRig> rig;
    std::unique_ptr<ArrivalLane> arrival;
    std::unique_ptr<LeaveLane> leave;
    std::unique_ptr<PlateEventDispatch> dispatch;
};

// One release is enough to finish the first admission and then handle the waiting plate in the
// same call.
TEST_F(LaneOrderTest, PlateDuringExchange_IsHandledAfterItOnceAndInOrder)
{
    rig->backendServer.scriptJson(rig->backendPath("arrive"), admittedReply(kPlate, "501"));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    ASSERT_EQ(exchanges.held(), 1u) << "the admission waits for the backend";
    EXPECT_TRUE(arrival->sequence().busy());
    EXPECT_EQ(arrival->lbl_inputPlate(), "");

    // The next truck's plate comes while the backend has not answered: it waits its turn.
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kOtherPlate));
    EXPECT_EQ(exchanges.held(), 1u);
    EXPECT_EQ(arrival->sequence().waiting(), 1u);
    EXPECT_EQ(arrival->edt_inputPlate(), kPlate) << "the waiting plate has not been handled yet";

    exchanges.release();
    // The first truck is admitted; then the second plate is handled against an admitted lane
    // and told to queue, without a second admission.
    EXPECT_EQ(arrival->lbl_inputPlate(), ArrivalLane::kAdmitted);
    EXPECT_EQ(arrival->weigh_inputPlate(), kPlate);
    EXPECT_EQ(exchanges.held(), 0u);
    EXPECT_FALSE(arrival->sequence().busy());
    EXPECT_EQ(arriveRequests(), 1u);
    const std::vector<std::string> messages = rig->laneMessages(rig->entryCamera);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "voice:请排队,等待前车过磅");
    // One gate opening for the admitted truck, and none for the one told to queue.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "gate"), 1);
}

// Both timers tick five times in five seconds, ten ticks in all. One runs and hangs, and the rest
// shrink to one waiting tick per timer, including the timer whose handler is hanging.
TEST_F(LaneOrderTest, TicksDuringExchange_WaitOncePerTimerAndRunInArrivalOrder)
{
    rig->backendServer.scriptJson(rig->backendPath("arrive"), admittedReply(kPlate, "501"));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    exchanges.release();
    ASSERT_EQ(arrival->lbl_inputPlate(), ArrivalLane::kAdmitted);
    ASSERT_TRUE(arrival->arriveWeighTimer().running());
    ASSERT_TRUE(arrival->arriveRasterTimer().running());
    rig->setArrivalWeightKg("15200");
    rig->setArrivalCurtains(1);

    // The first tick's scale read hangs; both timers tick on four more times meanwhile.
    rig->advance(1s);
    ASSERT_EQ(exchanges.held(kArrivalExchanges), 1u);
    rig->advance(4s);
    EXPECT_EQ(exchanges.held(kArrivalExchanges), 1u) << "nothing runs beside the waiting handler";
    EXPECT_EQ(arrival->sequence().waiting(), 2u) << "one tick waits for each timer, however often it ticked";

    // Released one at a time, the two waiting reads go out one after the other, each once.
    const auto reads = [this] { return std::pair(scaleRequests("/weight/15200"), scaleRequests("/raster/1")); };
    // Taken while the first exchange is still held, so its own read is not in the baseline.
    const auto before = reads();
    exchanges.release();
    const auto first = reads();
    // Only the sum is checked, because either timer may have ticked first.
    EXPECT_EQ(first.first + first.second, before.first + before.second + 1);
    ASSERT_EQ(exchanges.held(kArrivalExchanges), 1u) << "the next waiting tick has started";
    exchanges.release();
    const auto second = reads();
    EXPECT_EQ(second.first, before.first + 1) << "the scale was read once for all its ticks";
    EXPECT_EQ(second.second, before.second + 1) << "the curtains were read once for all their ticks";
    // The hanging timer's own waiting tick is still left after two releases and runs here.
    exchanges.releaseAll();
    EXPECT_FALSE(arrival->sequence().busy());
    EXPECT_EQ(arrival->sequence().waiting(), 0u);
    EXPECT_EQ(arrival->Edt_weigh11(), "15.2");
    EXPECT_EQ(rig->context.curtain1Seen, "1");
}

// After the first second one handler hangs, and after the next both timers have a tick waiting.
// Stopping the curtain timer must remove its queued tick as well.
TEST_F(LaneOrderTest, StoppedTimer_LosesItsWaitingTick)
{
    rig->backendServer.scriptJson(rig->backendPath("arrive"), admittedReply(kPlate, "501"));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    exchanges.release();
    rig->advance(1s);
    rig->advance(1s);
    ASSERT_EQ(arrival->sequence().waiting(), 2u);
    // A window timer stopped while the lane was held would never have ticked again.
    arrival->arriveRasterTimer().stop();
    exchanges.releaseAll();
    // The curtains stand at 0, so a curtain read would go to this path. None may be sent although
    // the queue was worked off completely.
    EXPECT_EQ(scaleRequests("/raster/0"), 0u);
}

// Each lane has its own sequence and its own exchange key. An unanswered arrival request therefore
// leaves the exit free to admit its vehicle from start to finish.
TEST_F(LaneOrderTest, SlowArrivalExchange_DoesNotHoldTheLeaveLane)
{
    rig->backendServer.scriptJson(rig->backendPath("arrive"), admittedReply(kPlate, "501"));
    rig->backendServer.scriptJson(rig->backendPath("query"), orderListReply("701", kOtherPlate));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    ASSERT_EQ(exchanges.held(kArrivalExchanges), 1u);

    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kOtherPlate));
    ASSERT_EQ(exchanges.held(kLeaveExchanges), 1u) << "the leave lane asks the backend at once";
    exchanges.release(kLeaveExchanges);
    EXPECT_EQ(leave->lbl_outputPlate(), LeaveLane::kArriveWeighed);
    EXPECT_EQ(leave->weigh_outputPlate(), kOtherPlate);
    EXPECT_EQ(arrival->lbl_inputPlate(), "") << "the arrival lane still waits for its answer";

    exchanges.release(kArrivalExchanges);
    EXPECT_EQ(arrival->lbl_inputPlate(), ArrivalLane::kAdmitted);
}

// The callback outlives the lane it was made for. Releasing it still sends the request, but its
// result must not touch the destroyed lane.
TEST_F(LaneOrderTest, LaneGoneWhileWaiting_DropsTheLateResult)
{
    rig->backendServer.scriptJson(rig->backendPath("arrive"), admittedReply(kPlate, "501"));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    ASSERT_EQ(exchanges.held(), 1u);
    // The window closes during the exchange: the lane goes first, the answer comes after.
    dispatch.reset();
    arrival.reset();
    exchanges.release();
    EXPECT_EQ(arriveRequests(), 1u);
}

// A reset cannot call back an exchange already handed over. Its request still goes out, which is
// the one counted at the end, but the answer is ignored and the second plate's queued handler
// never asks.
TEST_F(LaneOrderTest, Reset_DropsTheWaitingHandlerAndItsQueue)
{
    rig->backendServer.scriptJson(rig->backendPath("arrive"), admittedReply(kPlate, "501"));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kOtherPlate));
    arrival->reset();
    EXPECT_FALSE(arrival->sequence().busy());
    EXPECT_EQ(arrival->sequence().waiting(), 0u);
    exchanges.releaseAll();
    EXPECT_EQ(arrival->lbl_inputPlate(), "") << "an answer for the state before the reset changes nothing";
    EXPECT_EQ(arriveRequests(), 1u);
}

} // namespace
} // namespace station::test
