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

struct TruckPlan {
    std::string plate;
    std::string role; // what the truck stands for in a scenario: bulk, bagged, purchase, noorder, ...
    double tareKg = 15000;
    double cargoKg = 30000;
    bool bringsCargo = false;    // purchase trucks arrive loaded and leave empty; sales trucks the reverse
    bool expectAdmission = true; // false for a truck without an order: the barrier must stay shut
    bool expectExitBarrier = true;
    DriverBehaviour behaviour = DriverBehaviour::Normal;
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
    int platePresentations = 2;                    // how often a driver lets a camera read the plate
};

enum class TruckOutcome { Pending, Left, Refused, Failed };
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

    bool asExpected() const;
    nlohmann::json toJson() const;
};

// Trucks that drive through the yard as drivers do: they wait for what the station does
// (barrier, display and voice seen by the cameras) with time-outs, and move the scale
// load and curtains accordingly. Each truck runs on its own thread; trucks take the lanes
// one after another in the order they reach them.
class ScenarioDriver {
public:
    ScenarioDriver(Yard& yard, NetcamCamera& arrivalCamera, NetcamCamera& leaveCamera, Transcript& transcript,
                   DriverTiming timing);
    ~ScenarioDriver();
    ScenarioDriver(const ScenarioDriver&) = delete;
    ScenarioDriver& operator=(const ScenarioDriver&) = delete;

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
};

} // namespace station::sim
