#pragma once

#include "Transcript.h"
#include "Yard.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace station::sim {

class NetcamCamera;

enum class DriverBehaviour {
    Normal,
    StopsOnCurtain, // settles on the arrival scale, then rolls back onto curtain 1 until told to move on
    Restless,       // creeps forward and back on each scale for a while before standing still
};

// Tricks and mishaps at the arrival scale that the lanes are meant to catch, one per truck.
enum class Cheat {
    None,
    HeavyTare,     // comes to its empty weighing cheatAmount percent heavier than its history
    StepOnScale,   // while it stands still, cheatAmount kg come onto the platform without a curtain change
    SpillsLoad,    // drives off leaving cheatAmount kg of its load on the scale, cleaned away later
    IoModuleFails, // the IO module answers with exceptions for a while as the truck stands on the scale
    TarePressed,   // someone presses TARE on the indicator as the truck stands: net frames for a while
};
const char* cheatName(Cheat cheat);
Cheat cheatFromName(const std::string& name); // None for an unknown name
double defaultCheatAmount(Cheat cheat);       // 4 %, 300 kg, 150 kg: the cases the lanes' checks are tried with

struct TruckPlan {
    std::string plate;
    std::string role; // what the truck stands for in a scenario: bulk, bagged, purchase, noorder, ...
    double tareKg = 15000;
    double cargoKg = 30000;
    bool bringsCargo = false;    // purchase trucks arrive loaded and leave empty; sales trucks the reverse
    bool expectAdmission = true; // false for a truck without an order: the barrier must stay shut
    bool expectExitBarrier = true;
    DriverBehaviour behaviour = DriverBehaviour::Normal;
    Cheat cheat = Cheat::None;
    double cheatAmount = 0;        // percent for HeavyTare, kilograms for StepOnScale and SpillsLoad
    bool followsSpill = false;     // comes right behind a truck that spilled: whether it meets the spill is the test
    bool expectStopped = false;    // the lane is to catch this truck's cheat (or keep it off the spill)
    std::string expectText{};      // what the lane then shows or says (a part of the text)
    bool waitsForEarlier = false;  // sets out only once every truck added before it has finished
    bool opensOrder = false;       // a truck that comes again: the yard opens an order for this visit
    std::string orderOf{};         // the plate whose seed order those orders copy (empty: its own)
};

// How the drivers behave in time. The defaults suit the station's one-second curtain and
// scale readings; tests shrink them.
struct DriverTiming {
    std::chrono::milliseconds crossCurtain{2500}; // a curtain stays interrupted this long while a truck passes
    std::chrono::milliseconds barrierWait{20000}; // a driver waits this long for a barrier or a greeting
    std::chrono::milliseconds guidanceWait{90000}; // and this long for a weighing or the exit barrier
    std::chrono::milliseconds refusedWait{15000};  // a truck without order gives up after this
    std::chrono::milliseconds loading{3000};       // time between the scales (loading or unloading)
    std::chrono::milliseconds stationWait{60000};  // how long a truck waits for a station to watch the camera
    std::chrono::milliseconds headway{2000};       // gap after the truck ahead left a lane
    std::chrono::milliseconds operatorWait{60000};  // a held weighing waits this long for the operator's word
    std::chrono::milliseconds faultHold{10000};     // the IO module fails or TARE stays pressed this long
    std::chrono::milliseconds spillCleaning{20000}; // spilled load lies on the scale this long at least
    std::chrono::milliseconds stepAfter{2500};      // a standing truck takes on the extra weight after this
    int platePresentations = 2;                    // how often a driver lets a camera read the plate
};

// Stopped: the lane held the truck's cheating weighing and cleared the lane; the truck drove back off.
enum class TruckOutcome { Pending, Left, Refused, Stopped, Failed };
const char* outcomeName(TruckOutcome outcome);

struct TruckReport {
    int number = 0;
    TruckPlan plan;
    TruckOutcome outcome = TruckOutcome::Pending;
    std::string phase;
    std::string failure;
    std::optional<long long> plateToBarrierMs;     // arrival: plate event to barrier
    std::optional<long long> plateToGreetingMs;    // leave: plate event to the lane's greeting
    std::optional<long long> standToWeighedMs;     // arrival: standing on the scale to the weighing voice
    std::optional<long long> leaveWeighedToBarrierMs; // leave: weighing voice to exit barrier
    std::optional<long long> leaveStandToWeighedMs;   // leave: standing on the scale to the weighing voice
    std::optional<double> arrivalErrorKg;             // reported first weight minus the truck's true weight
    std::optional<double> leaveErrorKg;               // the same for the second weight
    std::string refusalText;                       // what the arrival display showed a refused truck
    std::string orderId;                           // the order this visit was weighed for, when the yard opened one
    // A truck with a cheat (or behind a spill): whether the lane kept the false weight from the
    // backend, what the arrival lane showed and said meanwhile, and the operator's word on a held weighing.
    std::optional<bool> stopped;
    bool weightReported = false; // the false weight: for a fault, a weighing while it lasted
    std::vector<std::string> laneTexts;
    std::string decision; // held weighings: "refused", "accepted", "none"

    // The case the truck stands for in a cheats scenario; empty for an honest truck.
    std::string caseName() const;

    bool asExpected() const;
    nlohmann::json toJson() const;
};

// Trucks that drive through the yard as drivers do: they wait for what the station does
// (barrier, display and voice seen by the cameras) with time-outs, and move the scale
// load and curtains accordingly. Each truck runs on its own thread; trucks take the lanes
// one after another in the order they reach them.
// What trucks need from the yard beyond the scales and curtains; each returns false when
// the yard has no such thing (e.g. no field devices).
struct YardHooks {
    std::function<std::string(const TruckPlan&)> openOrder; // the order for this visit, opened if none is
    std::function<bool(bool failing)> ioModuleFailing;
    std::function<bool(LaneId lane, std::optional<double> tareKg)> indicatorTare;
};

class ScenarioDriver {
public:
    ScenarioDriver(Yard& yard, NetcamCamera& arrivalCamera, NetcamCamera& leaveCamera, Transcript& transcript,
                   DriverTiming timing);
    ~ScenarioDriver();
    ScenarioDriver(const ScenarioDriver&) = delete;
    ScenarioDriver& operator=(const ScenarioDriver&) = delete;

    // Before the first truck.
    void setHooks(YardHooks hooks) { m_hooks = std::move(hooks); }
    // Starts the truck at once; it queues for the arrival lane behind trucks added before.
    int addTruck(TruckPlan plan);
    // True when every truck finished within the time-out.
    bool waitAll(std::chrono::milliseconds timeout);
    std::vector<TruckReport> reports() const;
    // Ends every truck's waiting; trucks still on the road end as failed.
    void stop();

private:
    class LaneQueue {
    public:
        long long ticket();
        bool enter(long long ticket, const std::atomic<bool>& stopping);
        void leave(long long ticket);
        void wake();

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        long long m_next = 0;
        long long m_serving = 0;
    };

    struct Truck;

    void run(const std::shared_ptr<Truck>& truck, long long arrivalTicket);
    bool arrivalRoad(Truck& truck, long long ticket);
    bool leaveRoad(Truck& truck);
    void driveOver(LaneId lane, int curtain, double fromKg, double toKg);
    // A restless driver creeps forward and back between the curtains before standing still.
    void creep(Truck& truck, LaneId lane);
    // Notes the weight the station reported (operation weigh1 or weigh2 of the plate, after
    // `after`) beside the truck's true weight; the error in kilograms, when it was found.
    std::optional<double> noteWeighing(Truck& truck, const char* lane, const std::string& operation, double trueKg,
                                       std::uint64_t after);
    std::optional<YardEvent> waitEvent(const std::function<bool(const YardEvent&)>& predicate, std::uint64_t after,
                                       std::chrono::milliseconds timeout);
    void note(Truck& truck, const char* lane, const std::string& text);
    void setPhase(Truck& truck, const std::string& phase);
    void finish(Truck& truck, TruckOutcome outcome, const std::string& failure = {});
    bool pause(std::chrono::milliseconds duration);
    bool waitForStation(Truck& truck, NetcamCamera& camera, const char* lane);
    bool waitForEarlierTrucks(const Truck& truck);
    // The cheat of a truck standing on the arrival scale, before its weighing; false when the
    // truck's road ended here (held and cleared, or a failure).
    bool cheatOnArrivalScale(Truck& truck, double& weightIn, std::uint64_t admittedAt);
    bool sawLaneText(const std::string& camera, const std::string& part, std::uint64_t after);
    bool weighed(const std::string& plate, const char* operation, std::uint64_t after, std::uint64_t upTo = 0);
    void collectLaneTexts(Truck& truck, const std::string& camera, std::uint64_t after);
    void setStopped(Truck& truck, bool stopped, const std::string& how);
    // Someone cleans the spill away once the scale is free of trucks and it has lain long enough.
    void cleanLater(LaneId lane);

    Yard& m_yard;
    NetcamCamera& m_arrivalCamera;
    NetcamCamera& m_leaveCamera;
    Transcript& m_transcript;
    DriverTiming m_timing;
    std::atomic<bool> m_stopping{false};
    LaneQueue m_arrivalQueue;
    LaneQueue m_leaveQueue;
    mutable std::mutex m_mutex;
    std::condition_variable m_finished;
    std::list<std::shared_ptr<Truck>> m_trucks;
    YardHooks m_hooks;
    std::mutex m_choresMutex;
    std::vector<std::thread> m_chores;
};

} // namespace station::sim
