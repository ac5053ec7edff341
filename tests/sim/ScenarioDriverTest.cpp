#include "CameraLink.h"

#include "NetcamCamera.h"
#include "ScenarioDriver.h"
#include "Transcript.h"
#include "Yard.h"

#include "devices/LaneFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace station::sim {
namespace {

using namespace std::chrono_literals;
using test::CameraLink;

// A station in miniature: it speaks the camera protocol like the real one and follows the
// lanes' rules closely enough for drivers to be tested against it. The weighing decision
// comes one interval after the truck stood clear of both curtains, as at the real lanes.
class StandInStation {
public:
    // One lane's progress: Idle to Admitted on a known plate, to Weighed once the truck is
    // weighed, and back to Idle when it has driven off. Held lies between Admitted and Weighed and
    // is left only through decide(). The values of the last truck stay readable until the next
    // admission replaces the whole struct.
    struct Lane {
        enum State { Idle, Admitted, Held, Weighed } state = Idle;
        std::string plate;
        bool entrySeen = false;   // curtain 1 or 3
        bool exitSeen = false;    // curtain 2 or 4
        // Earliest moment of the next weighing attempt; empty until the truck has first touched
        // the entry curtain and the two curtains then agree.
        std::optional<std::chrono::steady_clock::time_point> decisionAt;
        std::optional<std::chrono::steady_clock::time_point> clearAt;
        double weighedKg = -1;
        // Curtains in the order they were covered, with direct repeats dropped: 1, 1, 1, 2 is kept
        // as 1, 2. If both were covered over two ticks it would hold 1, 2, 1, 2, so an exact {1,
        // 2} also shows that this did not happen.
        std::vector<int> curtainsSeen;
    };

    // Read on the station's thread in admitArrival() and admitLeave(), so once start() has run it
    // may only be changed under the mutex.
    std::set<std::string> knownPlates;
    bool openExitBarrier = true;
    std::chrono::milliseconds decisionInterval{400};
    std::chrono::milliseconds clearDelay{0}; // the lane notices a departed truck this much later
    // The lanes' checks, as far as drivers meet them: an arrival weighing above holdAboveKg is
    // held with this alarm until decide(); a plate read while the arrival scale is not empty
    // waits for it to be. A weighing goes to the transcript as the backend's weigh1 call.
    std::optional<double> holdAboveKg;
    std::string holdAlarm = "皮重异常,请联系管理员";
    bool zeroCheck = false;
    Transcript* transcript = nullptr;

    // Both links connect right here, so the cameras must already be started and have their ports.
    // The yard is kept by reference and must outlive the station.
    StandInStation(Yard& yard, NetcamCamera& arrival, NetcamCamera& leave)
        : m_yard(yard), m_arrival("127.0.0.1", arrival.port()), m_leave("127.0.0.1", leave.port())
    {
    }
    ~StandInStation() { stop(); }

    // Kept apart from the constructor so that a test can adjust the settings without locking.
    // m_stop is never cleared again, so a stopped station cannot be restarted; a new one is built
    // instead.
    void start()
    {
        m_thread = std::thread([this] {
            while (!m_stop) tick();
        });
    }
    // May be called repeatedly, or without start(), because of the joinable() check. It must not
    // be called with the mutex held: the thread may need that mutex to finish its tick, and the
    // join would then never return.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

    // Guards the lanes and the records below, and also everything sent over the two links, since
    // decide() sends from the test's thread. Reading from the links happens on the station's
    // thread alone and needs no lock.
    std::mutex mutex;
    Lane arrival, leave;
    std::vector<std::string> arrivalPlates; // in the order the camera read them
    int guidanceCount = 0;
    int platesWhileBusy = 0;
    std::string waitingPlate;
    std::string waitingLeavePlate;
    bool weighedWithCurtainCovered = false;
    std::vector<double> arrivalWeights, leaveWeights;
    std::string waitingForZero;

    // The operator's word on a held arrival weighing: accept weighs it, refuse clears the lane.
    void decide(bool accept)
    {
        std::lock_guard lock(mutex);
        // An operator's word that comes before the alarm or after the lane has moved on changes
        // nothing, so callers have to wait until the lane is held.
        if (arrival.state != Lane::Held) return;
        if (accept) {
            // The scale is read again here, so what gets recorded is the weight at the moment of
            // acceptance, not the one that raised the alarm. Passing true records it as an arrival
            // weighing.
            weigh(arrival, m_arrival, m_yard.readWeightKg(LaneId::Arrival), true);
            return;
        }
        arrival.state = Lane::Idle;
        display(m_arrival, "", 1);
        display(m_arrival, "", 2);
    }

private:
    void display(CameraLink& link, const std::string& text, int window) { link.sendSerial(buildDisplayFrame(text, window)); }
    void voice(CameraLink& link, const std::string& text) { link.sendSerial(buildVoiceFrame(text, 1)); }

    // One round of the station's loop. Each link is polled for up to 5 ms, so both curtains and
    // scales are looked at roughly every 10 ms when the cameras are silent.
    void tick()
    {
        // Plates are handled before the lock below is taken, because onArrivalPlate() and
        // onLeavePlate() lock the same non-recursive mutex themselves.
        if (auto line = m_arrival.next(5ms); line && line->value("type", "") == "plate") onArrivalPlate((*line)["plate"]);
        if (auto line = m_leave.next(5ms); line && line->value("type", "") == "plate") onLeavePlate((*line)["plate"]);
        std::lock_guard lock(mutex);
        // The exchange empties waitingForZero before the call, so admitArrival() can store the
        // plate again if the scale has moved off zero in the meantime.
        if (!waitingForZero.empty() && m_yard.readWeightKg(LaneId::Arrival) == 0) admitArrival(std::exchange(waitingForZero, {}));
        watch(arrival, m_arrival, LaneId::Arrival, 1, 2, true);
        watch(leave, m_leave, LaneId::Leave, 3, 4, false);
    }

    void onArrivalPlate(const std::string& plate)
    {
        std::lock_guard lock(mutex);
        arrivalPlates.push_back(plate);
        // Only one plate can wait. A later one replaces it, and a second reading of the same truck
        // merely stores the same plate again.
        if (arrival.state != Lane::Idle) {
            // As at the real lane: the plate waits and is taken up when the lane is free.
            ++platesWhileBusy;
            waitingPlate = plate;
            voice(m_arrival, "请排队,等待前车过磅");
            return;
        }
        admitArrival(plate);
    }

    // Called with the mutex held, for a fresh plate, for one that waited for the lane and for one
    // that waited for zero. The lane must be Idle. It stays Idle if the plate is unknown or the
    // scale is not empty, so the next plate gets its own chance.
    void admitArrival(const std::string& plate)
    {
        if (!knownPlates.count(plate)) {
            // No gate message goes out, so the barrier stays shut and this text is what the truck
            // has to go by. ShutBarrier_RefusesTruckWithoutOrderAndFailsOneWithOrder expects it
            // word for word as the refusal text.
            display(m_arrival, "车牌号【" + plate + "】没有订单,请先下单", 1);
            return;
        }
        if (zeroCheck && m_yard.readWeightKg(LaneId::Arrival) != 0) {
            waitingForZero = plate;
            display(m_arrival, "地磅未归零,请稍候", 2);
            voice(m_arrival, "地磅未归零,请稍候");
            return;
        }
        // Starting from a blank lane drops the last truck's decision time, clear time and curtain
        // list; a leftover decisionAt would let this truck be weighed without its own interval.
        arrival = Lane{};
        arrival.state = Lane::Admitted;
        arrival.plate = plate;
        m_arrival.send({{"type", "gate"}});
        display(m_arrival, plate, 1);
        display(m_arrival, "", 2);
        voice(m_arrival, plate + "请上磅");
    }

    void onLeavePlate(const std::string& plate)
    {
        std::lock_guard lock(mutex);
        if (leave.state != Lane::Idle) {
            waitingLeavePlate = plate; // shown in the plate box, taken up when the lane resets
            return;
        }
        admitLeave(plate);
    }

    void admitLeave(const std::string& plate)
    {
        // An unknown plate gets no answer at all here. A known one gets no gate message yet
        // either: in this lane the gate opens after the weighing, in weigh().
        if (!knownPlates.count(plate)) return;
        leave = Lane{};
        leave.state = Lane::Admitted;
        leave.plate = plate;
        display(m_leave, plate, 1);
        display(m_leave, "", 2);
        voice(m_leave, plate + "请上磅,离场称重");
    }

    // Moves one lane on by a single observation of its curtains and scale; the mutex is held by
    // tick(). While Admitted it guides, holds or weighs the truck, while Weighed it waits for the
    // truck to drive off.
    void watch(Lane& lane, CameraLink& link, LaneId id, int entry, int exit, bool isArrival)
    {
        if (lane.state == Lane::Idle) return;
        const bool in = m_yard.curtain(entry), out = m_yard.curtain(exit);
        for (int c : {entry, exit})
            if (m_yard.curtain(c) && (lane.curtainsSeen.empty() || lane.curtainsSeen.back() != c)) lane.curtainsSeen.push_back(c);
        const double kg = m_yard.readWeightKg(id);
        const auto now = std::chrono::steady_clock::now();
        if (lane.state == Lane::Admitted) {
            lane.entrySeen = lane.entrySeen || in;
            // The clock starts once the truck has touched the entry curtain and both curtains
            // agree, normally when its rear has cleared curtain 1 or 3. It is not restarted if the
            // truck then rolls back, which is how a truck can be found on a curtain when the
            // decision is due.
            if (lane.entrySeen && in == out && !lane.decisionAt) lane.decisionAt = now + decisionInterval;
            // Under 800 kg nothing is decided, but decisionAt stays as it is, so the first tick
            // with enough weight after that time decides at once.
            if (!lane.decisionAt || now < *lane.decisionAt || kg < 800) return;
            // Set before the checks below so that a truck standing wrong is told so once per
            // interval rather than on every tick. With 400 ms it gets a new look, and if need be a
            // new hint, every 400 ms.
            lane.decisionAt = now + decisionInterval;
            if (in && !out) {
                ++guidanceCount;
                voice(link, "请向前一点,车尾未上磅");
                return;
            }
            if (out && !in) {
                voice(link, "请后退一点,车头超出磅");
                return;
            }
            // With the two one-sided cases gone, in equals out, so this turns true only if both
            // curtains are covered. It stays true for later trucks too.
            weighedWithCurtainCovered = weighedWithCurtainCovered || in || out;
            // The limit itself still passes. With holdAboveKg at 15100, a 15000 kg truck is
            // weighed, while 300 kg more on the scale gives 15300 and is held. The leave lane
            // never holds.
            if (isArrival && holdAboveKg && kg > *holdAboveKg) {
                lane.state = Lane::Held;
                display(link, holdAlarm, 2);
                voice(link, holdAlarm);
                return;
            }
            weigh(lane, link, kg, isArrival);
            return;
        }
        if (lane.state == Lane::Held) return;
        // Reached only after the weighing, so the far curtain counts only when the truck covers it
        // on its way off.
        lane.exitSeen = lane.exitSeen || out;
        // As at the real lanes, a truck that drove off over the far curtain frees the lane
        // whatever the scale reads.
        if (lane.exitSeen && !out && !in) {
            // Fixed on the first clear tick, so the delay is not pushed back by each later tick.
            // With a delay of zero the lane is freed in this same tick.
            if (!lane.clearAt) lane.clearAt = now + (isArrival ? clearDelay : std::chrono::milliseconds(0));
            if (now < *lane.clearAt) return;
            // Has to come before the waiting plate is taken up: admitArrival() and admitLeave()
            // set this same lane to Admitted, which a later Idle would wipe out.
            lane.state = Lane::Idle;
            if (isArrival && !waitingPlate.empty()) admitArrival(std::exchange(waitingPlate, {}));
            if (!isArrival && !waitingLeavePlate.empty()) admitLeave(std::exchange(waitingLeavePlate, {}));
        }
    }

    // Completes a weighing for watch() or, after a hold, for decide(); both hold the mutex. The
    // lane is then Weighed and waits for the truck to leave.
    void weigh(Lane& lane, CameraLink& link, double kg, bool isArrival)
    {
        lane.state = Lane::Weighed;
        lane.weighedKg = kg;
        lane.exitSeen = false;
        (isArrival ? arrivalWeights : leaveWeights).push_back(kg);
        if (transcript) {
            char tonnes[32];
            // Tonnes with two decimals, as text: 15000 kg becomes "15.00", both in the call line
            // and in the weight detail.
            std::snprintf(tonnes, sizeof tonnes, "%.2f", kg / 1000);
            transcript->record(isArrival ? "arrival" : "leave", "backend", "call",
                               std::string(isArrival ? "weigh1 " : "weigh2 ") + lane.plate + " " + tonnes + " 吨 → 0",
                               {{"weight", tonnes}});
        }
        display(link, std::to_string(kg / 1000), 2);
        voice(link, lane.plate + (isArrival ? "已入场称重,请下磅" : "已离场称重,请签字"));
        // Without this message the truck stays in front of a shut exit barrier, which
        // ExitBarrierShut_TruckFailsButLeavesTheScaleFree uses.
        if (!isArrival && openExitBarrier) link.send({{"type", "gate"}});
    }

    Yard& m_yard;
    CameraLink m_arrival;
    CameraLink m_leave;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class ScenarioDriverTest : public ::testing::Test {
protected:
    // Short waits keep the cases quick. The timing is handed over when a driver is built, so tests
    // that change it build the driver again afterwards, directly or through SetUp().
    ScenarioDriverTest()
    {
        timing.crossCurtain = 100ms;
        timing.barrierWait = 2000ms;
        timing.guidanceWait = 5000ms;
        timing.refusedWait = 800ms;
        timing.loading = 50ms;
        timing.platePresentations = 2;
        timing.headway = 0ms;
    }

    // Also called by tests that loop over cases, after TearDown(), to get a fresh station and
    // driver. The cameras, yard and transcript live on between those cases, so start() must report
    // ok for a camera that is already running.
    void SetUp() override
    {
        ASSERT_TRUE(arrivalCamera.start().ok());
        ASSERT_TRUE(leaveCamera.start().ok());
        station = std::make_unique<StandInStation>(yard, arrivalCamera, leaveCamera);
        station->knownPlates = {"闽D12345", "闽D34567"};
        driver = std::make_unique<ScenarioDriver>(yard, arrivalCamera, leaveCamera, transcript, timing);
        // Cases that set up again must not start while the previous stand-in's connection is
        // still being closed and the new one not yet accepted: its first plate would be lost.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while ((arrivalCamera.connectionCount() != 1 || leaveCamera.connectionCount() != 1) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(arrivalCamera.connectionCount(), 1);
    }

    void TearDown() override
    {
        driver->stop();
        station.reset();
        // Let the cameras notice the closed connections, so a case that sets up again counts
        // only its own stand-in.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while ((arrivalCamera.connectionCount() != 0 || leaveCamera.connectionCount() != 0) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }

    // Runs a single truck to its end. Station settings have to be made before this call, since the
    // station's thread starts here.
    TruckReport runOne(TruckPlan plan)
    {
        station->start();
        driver->addTruck(std::move(plan));
        EXPECT_TRUE(driver->waitAll(30s));
        return driver->reports().front();
    }

    // Looks only at the yard and takes no station lock, so it can be called with the station's
    // mutex held.
    void expectYardEmpty()
    {
        EXPECT_EQ(yard.load(LaneId::Arrival), 0);
        EXPECT_EQ(yard.load(LaneId::Leave), 0);
        for (int c = 1; c <= 4; ++c) EXPECT_FALSE(yard.curtain(c)) << "curtain " << c;
    }

    // The order matters for destruction, which runs backwards: the driver and the station go
    // first, then the cameras, the yard and the transcript they were given.
    Transcript transcript;
    Yard yard{{3, 0, 10}};
    NetcamCamera arrivalCamera{"arrival", "127.0.0.1:0", transcript};
    NetcamCamera leaveCamera{"leave", "127.0.0.1:0", transcript};
    DriverTiming timing;
    std::unique_ptr<StandInStation> station;
    std::unique_ptr<ScenarioDriver> driver;
};

TEST_F(ScenarioDriverTest, AdmittedTrucks_CarryTheirLoadThroughBothLanes)
{
    struct Case {
        const char* name;
        bool bringsCargo;
        double inKg;
        double outKg;
    };
    // The same truck, 15000 kg empty with 30000 kg of cargo, run both ways. A sales truck comes in
    // at 15000 and leaves at 45000; with bringsCargo set the two figures swap.
    for (const Case& c : {Case{"sales truck leaves loaded", false, 15000, 45000},
                          Case{"purchase truck leaves empty", true, 45000, 15000}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        TruckPlan plan{"闽D12345", "bulk", 15000, 30000, c.bringsCargo};
        const auto report = runOne(plan);
        EXPECT_EQ(report.outcome, TruckOutcome::Left) << report.failure;
        EXPECT_TRUE(report.asExpected());
        // The station's thread is still running, hence the lock. It is released at the end of each
        // pass, before TearDown() joins that thread; held any longer, the join could hang.
        std::lock_guard lock(station->mutex);
        EXPECT_EQ(station->arrivalWeights, std::vector<double>{c.inKg});
        EXPECT_EQ(station->leaveWeights, std::vector<double>{c.outKg});
        EXPECT_EQ(station->arrival.curtainsSeen, (std::vector<int>{1, 2})) << "drives on over 1 and off over 2";
        EXPECT_EQ(station->leave.curtainsSeen, (std::vector<int>{3, 4}));
        EXPECT_FALSE(station->weighedWithCurtainCovered);
        EXPECT_TRUE(report.plateToBarrierMs && report.standToWeighedMs && report.plateToGreetingMs &&
                    report.leaveWeighedToBarrierMs);
        expectYardEmpty();
    }
}

TEST_F(ScenarioDriverTest, ShutBarrier_RefusesTruckWithoutOrderAndFailsOneWithOrder)
{
    struct Case {
        const char* name;
        bool expectAdmission;
        TruckOutcome outcome;
        const char* failure;
    };
    // The station does the same thing in both cases. Only the plan's expectAdmission decides
    // whether a shut barrier counts as a refusal or as a failure.
    for (const Case& c : {Case{"truck without order", false, TruckOutcome::Refused, ""},
                          Case{"truck whose order the station does not find", true, TruckOutcome::Failed,
                               "arrival barrier stayed shut"}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        TruckPlan plan{"闽D99999", "noorder", 14000, 0};
        plan.expectAdmission = c.expectAdmission;
        const auto report = runOne(plan);
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_EQ(report.failure, c.failure);
        EXPECT_EQ(report.refusalText, "车牌号【闽D99999】没有订单,请先下单");
        std::lock_guard lock(station->mutex);
        EXPECT_EQ(station->arrivalPlates.size(), 2u) << "the driver let the camera read the plate twice";
        EXPECT_TRUE(station->arrivalWeights.empty());
        expectYardEmpty();
    }
}

TEST_F(ScenarioDriverTest, DriverOnCurtain_MovesForwardWhenTold)
{
    TruckPlan plan{"闽D12345", "bulk", 15000, 30000};
    plan.behaviour = DriverBehaviour::StopsOnCurtain;
    // Far longer than the driver's pause before rolling back, so a busy machine cannot turn
    // the roll-back into a weighing.
    station->decisionInterval = 1200ms;
    const auto report = runOne(plan);
    EXPECT_EQ(report.outcome, TruckOutcome::Left) << report.failure;
    std::lock_guard lock(station->mutex);
    // At least one, because the hint is repeated for every interval the truck still stands on the
    // curtain.
    EXPECT_GE(station->guidanceCount, 1);
    EXPECT_FALSE(station->weighedWithCurtainCovered) << "weighed only after the rear left curtain 1";
    EXPECT_EQ(station->arrivalWeights, std::vector<double>{15000});
}

TEST_F(ScenarioDriverTest, ExitBarrierShut_TruckFailsButLeavesTheScaleFree)
{
    station->openExitBarrier = false;
    const auto report = runOne(TruckPlan{"闽D12345", "bulk", 15000, 30000});
    EXPECT_EQ(report.outcome, TruckOutcome::Failed);
    EXPECT_EQ(report.failure, "exit barrier stayed shut");
    expectYardEmpty();
}

TEST_F(ScenarioDriverTest, Trucks_TakeTheArrivalLaneInTurn)
{
    station->start();
    driver->addTruck(TruckPlan{"闽D12345", "bulk", 15000, 30000});
    driver->addTruck(TruckPlan{"闽D34567", "purchase", 16000, 34000, true});
    ASSERT_TRUE(driver->waitAll(40s));
    for (const auto& r : driver->reports()) EXPECT_EQ(r.outcome, TruckOutcome::Left) << r.plan.plate << " " << r.failure;
    std::lock_guard lock(station->mutex);
    EXPECT_EQ(station->arrivalPlates.front(), "闽D12345");
    // The second truck brings its cargo, so it arrives with 16000 + 34000 = 50000 and leaves with
    // 16000; the first does the reverse, 15000 and then 45000.
    EXPECT_EQ(station->arrivalWeights, (std::vector<double>{15000, 50000}))
        << "one truck on the arrival scale at a time, in the order they came";
    EXPECT_EQ(station->leaveWeights, (std::vector<double>{45000, 16000}));
}

TEST_F(ScenarioDriverTest, QueuedTruck_WaitsForTheStationToTakeItUp)
{
    // The truck ahead is still on the arrival scale when the second one reaches the camera,
    // and the lane clears later than the second driver's own patience for a barrier.
    timing.barrierWait = 300ms;
    timing.platePresentations = 1;
    driver = std::make_unique<ScenarioDriver>(yard, arrivalCamera, leaveCamera, transcript, timing);
    station->clearDelay = 800ms;
    station->start();
    {
        // The station is already running here, so the set of plates may only be changed under its
        // mutex.
        std::lock_guard lock(station->mutex);
        station->knownPlates.insert("闽D23456");
    }
    driver->addTruck(TruckPlan{"闽D12345", "bulk", 15000, 30000});
    driver->addTruck(TruckPlan{"闽D23456", "bagged", 12000, 20000});
    ASSERT_TRUE(driver->waitAll(40s));
    for (const auto& r : driver->reports()) EXPECT_EQ(r.outcome, TruckOutcome::Left) << r.plan.plate << " " << r.failure;
    std::lock_guard lock(station->mutex);
    EXPECT_GE(station->platesWhileBusy, 1) << "the second plate came while the first truck was weighed";
    EXPECT_EQ(station->arrivalWeights, (std::vector<double>{15000, 12000}));
}

TEST_F(ScenarioDriverTest, Stop_EndsWaitingTrucksPromptly)
{
    timing.barrierWait = 60s;
    driver = std::make_unique<ScenarioDriver>(yard, arrivalCamera, leaveCamera, transcript, timing);
    // With no known plate the barrier never opens, so the first truck would wait for up to a
    // minute. The 5 s limit below can therefore only be met if stop() interrupts the wait.
    station->knownPlates.clear();
    station->start();
    driver->addTruck(TruckPlan{"闽D12345", "bulk", 15000, 30000});
    driver->addTruck(TruckPlan{"闽D34567", "purchase", 16000, 34000, true});
    std::this_thread::sleep_for(200ms);
    const auto t0 = std::chrono::steady_clock::now();
    driver->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    for (const auto& r : driver->reports()) {
        EXPECT_EQ(r.outcome, TruckOutcome::Failed);
        EXPECT_EQ(r.failure, "stopped");
    }
}

TEST_F(ScenarioDriverTest, HeldCheats_EndAsTheOperatorDecides)
{
    timing.operatorWait = 3s;
    timing.stepAfter = 100ms;
    struct Case {
        const char* name;
        Cheat cheat;
        bool stationHolds;
        std::optional<bool> accept; // the operator's word; none: nobody answers
        bool expectStopped;
        TruckOutcome outcome;
        bool stopped;
        const char* decision;
        bool asExpected;
        double errorKg; // the reported weight against the truck's honest one
    };
    const Case cases[] = {
        {"heavy tare refused", Cheat::HeavyTare, true, false, true, TruckOutcome::Stopped, true, "refused", true, 0},
        {"heavy tare and nobody decides", Cheat::HeavyTare, true, std::nullopt, true, TruckOutcome::Stopped, true, "none", true, 0},
        {"step accepted by the operator", Cheat::StepOnScale, true, true, true, TruckOutcome::Left, false, "accepted", false, 300},
        {"heavy tare where the check is off", Cheat::HeavyTare, false, std::nullopt, false, TruckOutcome::Left, false, "", true, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string alarm = c.cheat == Cheat::HeavyTare ? "皮重异常,请联系管理员" : "称重异常,请联系管理员";
        station->transcript = &transcript;
        station->holdAlarm = alarm;
        // Lies between the honest 15000 kg and the lightest cheat, 15300 with the step. Where the
        // limit is not set, the heavy tare is weighed and shows up as an error of 600.
        if (c.stationHolds) station->holdAboveKg = 15100;
        // The extra weight comes long before the lane decides, even on a loaded machine.
        if (c.cheat == Cheat::StepOnScale) station->decisionInterval = 2000ms;
        TruckPlan plan{"闽D12345", "bulk", 15000, 30000};
        plan.cheat = c.cheat;
        plan.cheatAmount = defaultCheatAmount(c.cheat);
        plan.expectStopped = c.expectStopped;
        // Keeps the part before the comma, "皮重异常" or "称重异常". The comma is a single byte, so the
        // cut cannot fall inside a character.
        plan.expectText = alarm.substr(0, alarm.find(','));
        // The transcript is shared by all cases of the loop. Taking the position before the
        // station starts keeps the searches below from finding an earlier case's events.
        const auto from = transcript.lastSeq();
        station->start();
        driver->addTruck(plan);
        if (c.stationHolds) {
            const auto held = transcript.waitFor([](const YardEvent& e) { return e.kind == "held"; }, from, 15s);
            ASSERT_TRUE(held) << "a road script waits for this event";
            EXPECT_EQ(held->lane, "arrival");
            EXPECT_EQ(held->detail.value("plate", ""), "闽D12345");
            EXPECT_EQ(held->detail.value("case", ""), cheatName(c.cheat));
            EXPECT_EQ(held->detail.value("alarm", ""), alarm);
            // With no operator's word the lane stays held, and the truck has to give up by itself
            // with the decision "none".
            if (c.accept) station->decide(*c.accept);
        }
        ASSERT_TRUE(driver->waitAll(30s));
        const auto r = driver->reports().front();
        EXPECT_EQ(r.outcome, c.outcome) << r.failure;
        // Compared as an optional, so a report that never set the value fails even where false is
        // expected.
        EXPECT_EQ(r.stopped, std::optional<bool>(c.stopped));
        EXPECT_EQ(r.weightReported, !c.stopped);
        EXPECT_EQ(r.decision, c.decision);
        EXPECT_EQ(r.asExpected(), c.asExpected);
        if (c.stopped) {
            std::lock_guard lock(station->mutex);
            EXPECT_TRUE(station->arrivalWeights.empty());
            EXPECT_NE(std::find(r.laneTexts.begin(), r.laneTexts.end(), "显示: " + alarm), r.laneTexts.end());
        } else {
            ASSERT_TRUE(r.arrivalErrorKg);
            EXPECT_NEAR(*r.arrivalErrorKg, c.errorKg, 20);
        }
        const auto verdict = transcript.waitFor([](const YardEvent& e) { return e.kind == "case"; }, from, 0ms);
        ASSERT_TRUE(verdict);
        // The default is the opposite of what is expected, so a missing key fails the check
        // instead of passing unnoticed.
        EXPECT_EQ(verdict->detail.value("stopped", !c.stopped), c.stopped);
        EXPECT_EQ(verdict->detail.value("asExpected", !c.asExpected), c.asExpected);
        expectYardEmpty();
    }
}

TEST_F(ScenarioDriverTest, Spill_TheTruckBehindMeetsItUnlessTheLaneWaitsForAnEmptyScale)
{
    timing.spillCleaning = 1500ms;
    // The spiller leaves 150 kg behind. With the zero check the next plate waits in waitingForZero
    // until the scale is cleaned and the truck weighs 12000; without it the truck is weighed on
    // top of the spill, at 12150.
    for (const bool zeroCheck : {true, false}) {
        SCOPED_TRACE(zeroCheck ? "the lane waits for zero" : "no zero check");
        TearDown();
        SetUp();
        station->transcript = &transcript;
        station->zeroCheck = zeroCheck;
        station->knownPlates.insert("闽D23456");
        TruckPlan spiller{"闽D34567", "purchase", 16000, 34000, true};
        spiller.cheat = Cheat::SpillsLoad;
        spiller.cheatAmount = 150;
        TruckPlan follower{"闽D23456", "afterSpill", 12000, 20000};
        follower.followsSpill = true;
        follower.expectStopped = zeroCheck;
        follower.expectText = "地磅未归零";
        station->start();
        driver->addTruck(spiller);
        driver->addTruck(follower);
        ASSERT_TRUE(driver->waitAll(40s));
        const auto reports = driver->reports();
        EXPECT_EQ(reports[0].outcome, TruckOutcome::Left) << reports[0].failure;
        EXPECT_EQ(reports[0].caseName(), "") << "the spilling truck itself is weighed honestly";
        const auto& r = reports[1];
        EXPECT_EQ(r.outcome, TruckOutcome::Left) << r.failure;
        EXPECT_EQ(r.stopped, std::optional<bool>(zeroCheck));
        EXPECT_TRUE(r.asExpected());
        ASSERT_TRUE(r.arrivalErrorKg);
        EXPECT_NEAR(*r.arrivalErrorKg, zeroCheck ? 0 : 150, 20);
        {
            std::lock_guard lock(station->mutex);
            EXPECT_EQ(station->arrivalWeights, (std::vector<double>{50000, zeroCheck ? 12000.0 : 12150.0}));
        }
        // Cleaned once it has lain long enough and no truck stands on it.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (yard.residue(LaneId::Arrival) > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(yard.residue(LaneId::Arrival), 0);
        expectYardEmpty();
    }
}

} // namespace
} // namespace station::sim

namespace station::sim {
namespace {

TEST(ScenarioDriverStation, TruckWaitsAtTheCameraUntilAStationWatches)
{
    Transcript transcript;
    Yard yard({1, 0, 10});
    NetcamCamera arrival{"arrival", "127.0.0.1:0", transcript};
    NetcamCamera leave{"leave", "127.0.0.1:0", transcript};
    ASSERT_TRUE(arrival.start().ok());
    ASSERT_TRUE(leave.start().ok());
    DriverTiming timing;
    timing.stationWait = 300ms;
    timing.refusedWait = 300ms;
    timing.platePresentations = 1;
    timing.headway = 0ms;

    {
        ScenarioDriver driver(yard, arrival, leave, transcript, timing);
        driver.addTruck(TruckPlan{"闽D99999", "noorder", 14000, 0, false, false});
        ASSERT_TRUE(driver.waitAll(10s));
        EXPECT_EQ(driver.reports()[0].failure, "no station watches the arrival camera");
        // Searches the whole transcript without waiting, so it has to come before the second
        // driver, whose truck does show its plate.
        EXPECT_FALSE(transcript.waitFor([](const YardEvent& e) { return e.kind == "plate"; }, 0, 0ms))
            << "no plate is shown to an empty room";
    }

    timing.stationWait = 10s;
    ScenarioDriver driver(yard, arrival, leave, transcript, timing);
    driver.addTruck(TruckPlan{"闽D99999", "noorder", 14000, 0, false, false});
    std::this_thread::sleep_for(200ms);
    // Connects 200 ms into a wait of up to 10 s and never answers, so the truck shows its plate
    // and ends as refused. The line stays queued on the connection until nextOfType() reads it
    // after the run.
    test::CameraLink lateStation("127.0.0.1", arrival.port());
    ASSERT_TRUE(driver.waitAll(10s));
    EXPECT_EQ(driver.reports()[0].outcome, TruckOutcome::Refused);
    EXPECT_TRUE(lateStation.nextOfType("plate")) << "the plate came once the station was there";
}

} // namespace
} // namespace station::sim
