/*
 * Sends simulated trucks through the yard, one thread each, and judges how the station dealt with
 * them. A truck passes the arrival lane, loads or unloads, then passes the leave lane; on the way
 * it changes the yard's load and curtains, shows its plate to a camera and looks for the station's
 * answers in the transcript after a remembered sequence number. Ticket queues hold each lane to
 * one truck at a time. Results gather in the truck's report, written under m_mutex. The yard,
 * cameras and transcript must outlive the threads, which stop joins.
 */
#include "ScenarioDriver.h"

#include "NetcamCamera.h"

#include <algorithm>

namespace station::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Negative when the second moment lies before the first; the standing times are clamped to zero
// where they are stored.
long long msBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// What the lanes' checks show, or the part of it that identifies the text.
constexpr const char* kScaleNotEmpty = "地磅未归零";
// arrivalRoad spells the same words out in its own waits, so a change here has to be made there
// too.
constexpr const char* kWeighedVoice = "已入场称重,请下磅";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Two decimals: 15236 kg becomes 15.24.
std::string tonnesText(double kg)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", kg / 1000.0);
    return buffer;
}

} // namespace

const char* outcomeName(TruckOutcome outcome)
{
    switch (outcome) {
    case TruckOutcome::Pending: return "pending";
    case TruckOutcome::Left: return "left";
    case TruckOutcome::Refused: return "refused";
    case TruckOutcome::Stopped: return "stopped";
    case TruckOutcome::Failed: return "failed";
    }
    return "?";
}

const char* cheatName(Cheat cheat)
{
    switch (cheat) {
    case Cheat::None: return "none";
    case Cheat::HeavyTare: return "heavyTare";
    case Cheat::StepOnScale: return "stepOnScale";
    case Cheat::SpillsLoad: return "spillsLoad";
    case Cheat::IoModuleFails: return "ioModuleFails";
    case Cheat::TarePressed: return "tarePressed";
    }
    return "?";
}

// An unknown name gives None, and the truck then drives as an honest one. A new cheat has to be
// added to this list as well as to cheatName, or its name will not be recognised.
Cheat cheatFromName(const std::string& name)
{
    for (Cheat c : {Cheat::HeavyTare, Cheat::StepOnScale, Cheat::SpillsLoad, Cheat::IoModuleFails, Cheat::TarePressed})
        if (name == cheatName(c)) return c;
    return Cheat::None;
}

// The unit depends on the cheat: percent of the truck's weight for HeavyTare, kilograms for
// StepOnScale and SpillsLoad. The others use no amount.
double defaultCheatAmount(Cheat cheat)
{
    switch (cheat) {
    case Cheat::HeavyTare: return 4;
    case Cheat::StepOnScale: return 300;
    case Cheat::SpillsLoad: return 150;
    default: return 0;
    }
}

// The truck that spills is not a case itself; the one sent after it is, since the question is
// whether the lane admits it onto the spill. An empty name means an ordinary visit.
std::string TruckReport::caseName() const
{
    if (plan.followsSpill) return "spill";
    if (plan.cheat == Cheat::None || plan.cheat == Cheat::SpillsLoad) return {};
    return cheatName(plan.cheat);
}

// A case without a recorded stopped value does not count as expected. A HeavyTare truck with
// expectStopped must have been stopped and end as Stopped; if the plan expects it to pass, it must
// end as Left. A truck with an IO fault has to end as Left either way, because it is weighed once
// the fault is over.
bool TruckReport::asExpected() const
{
    if (!caseName().empty()) {
        if (!stopped || *stopped != plan.expectStopped) return false;
        // A held weighing that the lane cleared ends the visit; everything else goes on to leave.
        const bool held = plan.cheat == Cheat::HeavyTare || plan.cheat == Cheat::StepOnScale;
        return outcome == (held && plan.expectStopped ? TruckOutcome::Stopped : TruckOutcome::Left);
    }
    return plan.expectAdmission ? outcome == TruckOutcome::Left : outcome == TruckOutcome::Refused;
}

nlohmann::json TruckReport::toJson() const
{
    nlohmann::json out = {{"truck", number},         {"plate", plan.plate},     {"role", plan.role},
                          {"outcome", outcomeName(outcome)}, {"asExpected", asExpected()}, {"phase", phase},
                          {"failure", failure},      {"refusalText", refusalText}};
    // A time that was not measured is written as null, so it cannot be taken for 0 ms.
    auto put = [&](const char* key, const std::optional<long long>& v) {
        out[key] = v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    put("plateToBarrierMs", plateToBarrierMs);
    put("standToWeighedMs", standToWeighedMs);
    put("plateToGreetingMs", plateToGreetingMs);
    put("leaveWeighedToBarrierMs", leaveWeighedToBarrierMs);
    put("leaveStandToWeighedMs", leaveStandToWeighedMs);
    out["arrivalErrorKg"] = arrivalErrorKg ? nlohmann::json(*arrivalErrorKg) : nlohmann::json(nullptr);
    out["leaveErrorKg"] = leaveErrorKg ? nlohmann::json(*leaveErrorKg) : nlohmann::json(nullptr);
    out["orderId"] = orderId;
    if (const auto name = caseName(); !name.empty()) {
        out["case"] = name;
        out["stopped"] = stopped ? nlohmann::json(*stopped) : nlohmann::json(nullptr);
        out["expectStopped"] = plan.expectStopped;
        out["weightReported"] = weightReported;
        out["laneTexts"] = laneTexts;
        out["decision"] = decision;
    }
    return out;
}

// Shared by m_trucks and the truck's own thread. The plan stays unchanged once the thread runs, so
// the roads read it without the lock; results are written under m_mutex because reports copies
// them meanwhile.
struct ScenarioDriver::Truck {
    TruckReport report;
    std::thread thread;
    // Set under m_mutex after both roads are over; waitAll and trucks that wait for earlier ones
    // go by it.
    bool done = false;
    std::uint64_t arrivalSeq = 0; // the transcript when the truck reached the arrival camera
};

// Numbers are served strictly in turn, so a ticket that is drawn must also be entered and left, or
// the later ones wait until stop.
long long ScenarioDriver::LaneQueue::ticket()
{
    std::lock_guard lock(m_mutex);
    return m_next++;
}

// Returns false once the driver is stopping, even if the turn has come; the caller then does not
// hold the lane and must not call leave.
bool ScenarioDriver::LaneQueue::enter(long long ticket, const std::atomic<bool>& stopping)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return stopping || m_serving == ticket; });
    return !stopping;
}

void ScenarioDriver::LaneQueue::leave(long long ticket)
{
    std::lock_guard lock(m_mutex);
    // Serving moves forward and not back: leaving ticket 3 while 5 is served changes nothing.
    if (m_serving <= ticket) m_serving = ticket + 1;
    m_changed.notify_all();
}

void ScenarioDriver::LaneQueue::wake()
{
    // The lock matters although nothing is changed: a truck that tested the stop flag just before
    // it was set is asleep by the time the lock is granted, so it does not miss the signal.
    std::lock_guard lock(m_mutex);
    m_changed.notify_all();
}

ScenarioDriver::ScenarioDriver(Yard& yard, NetcamCamera& arrivalCamera, NetcamCamera& leaveCamera,
                               Transcript& transcript, DriverTiming timing)
    : m_yard(yard), m_arrivalCamera(arrivalCamera), m_leaveCamera(leaveCamera), m_transcript(transcript),
      m_timing(timing)
{
}

ScenarioDriver::~ScenarioDriver()
{
    stop();
}

int ScenarioDriver::addTruck(TruckPlan plan)
{
    auto truck = std::make_shared<Truck>();
    // Drawn on the caller's thread, so trucks arrive in the order they were added and not in the
    // order their threads happen to start.
    const long long ticket = m_arrivalQueue.ticket();
    {
        std::lock_guard lock(m_mutex);
        truck->report.number = static_cast<int>(m_trucks.size()) + 1;
        truck->report.plan = std::move(plan);
        truck->report.phase = "queued";
        m_trucks.push_back(truck);
    }
    truck->thread = std::thread([this, truck, ticket] { run(truck, ticket); });
    return truck->report.number;
}

// True at once when there are no trucks; false when the timeout passes with one still under way.
bool ScenarioDriver::waitAll(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_finished.wait_for(lock, timeout, [this] {
        for (const auto& t : m_trucks)
            if (!t->done) return false;
        return true;
    });
}

// Hands out copies, so the caller can read them while the trucks drive on.
std::vector<TruckReport> ScenarioDriver::reports() const
{
    std::lock_guard lock(m_mutex);
    std::vector<TruckReport> out;
    for (const auto& t : m_trucks) out.push_back(t->report);
    return out;
}

void ScenarioDriver::stop()
{
    // The flag comes before the wake-ups, so a truck woken in a queue sees it and gives up.
    m_stopping = true;
    m_arrivalQueue.wake();
    m_leaveQueue.wake();
    std::list<std::shared_ptr<Truck>> trucks;
    {
        std::lock_guard lock(m_mutex);
        // Joined from a copy, without m_mutex: the threads need that lock to write their last
        // results and would otherwise never end.
        trucks = m_trucks;
    }
    for (auto& t : trucks)
        if (t->thread.joinable()) t->thread.join();
    // Collected after the trucks are joined, because a truck may still add a cleaning chore on its
    // way.
    std::vector<std::thread> chores;
    {
        std::lock_guard lock(m_choresMutex);
        chores.swap(m_chores);
    }
    for (auto& c : chores)
        if (c.joinable()) c.join();
}

// Sleeps in steps of at most 20 ms so that stop takes effect quickly. False means the driver is
// stopping, not that the time ran out.
bool ScenarioDriver::pause(std::chrono::milliseconds duration)
{
    const auto until = Clock::now() + duration;
    while (!m_stopping && Clock::now() < until)
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(20), until - Clock::now()));
    return !m_stopping;
}

// Looks at events with a sequence number above the given one, including those already recorded.
// Callers take the number before they act, so an answer that comes before the wait begins is still
// found. Empty on timeout, on stop and when the transcript is closed.
std::optional<YardEvent> ScenarioDriver::waitEvent(const std::function<bool(const YardEvent&)>& predicate,
                                                   std::uint64_t after, std::chrono::milliseconds timeout)
{
    // Wait in slices so that stop() ends a driver's wait promptly.
    const auto deadline = Clock::now() + timeout;
    while (!m_stopping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        if (auto hit = m_transcript.waitFor(predicate, after, std::min(left, std::chrono::milliseconds(200))))
            return hit;
        if (m_transcript.closed()) break;
    }
    return std::nullopt;
}

bool ScenarioDriver::waitForStation(Truck& truck, NetcamCamera& camera, const char* lane)
{
    // A plate read while no station listens is lost; a driver in a yard whose station is
    // still starting simply waits at the camera.
    if (camera.connectionCount() > 0) return true;
    note(truck, lane, "等待工作站连接相机");
    const auto deadline = Clock::now() + m_timing.stationWait;
    while (!m_stopping && Clock::now() < deadline) {
        // Half a second passes between the first connection and the plate, and the result is false
        // if stop comes in that time.
        if (camera.connectionCount() > 0) return pause(std::chrono::milliseconds(500));
        pause(std::chrono::milliseconds(50));
    }
    return false;
}

void ScenarioDriver::note(Truck& truck, const char* lane, const std::string& text)
{
    m_transcript.record(lane, "truck " + truck.report.plan.plate, "truck", text, {{"truck", truck.report.number}});
}

void ScenarioDriver::setPhase(Truck& truck, const std::string& phase)
{
    std::lock_guard lock(m_mutex);
    truck.report.phase = phase;
}

// Ends a visit: stores the outcome, notes it in the transcript and, for a truck that is a case,
// adds one summary entry. The roads call it after the truck has left the scale or without its
// having driven on.
void ScenarioDriver::finish(Truck& truck, TruckOutcome outcome, const std::string& failure)
{
    {
        std::lock_guard lock(m_mutex);
        truck.report.outcome = outcome;
        truck.report.failure = failure;
    }
    const std::string text = std::string("结束: ") + outcomeName(outcome) + (failure.empty() ? "" : " (" + failure + ")");
    m_transcript.record("yard", "truck " + truck.report.plan.plate, "outcome", text,
                        {{"truck", truck.report.number}, {"outcome", outcomeName(outcome)}, {"failure", failure}});
    if (truck.report.caseName().empty()) return;
    bool texts = false;
    {
        std::lock_guard lock(m_mutex);
        texts = !truck.report.laneTexts.empty();
    }
    // Only needed when the road ended before it gathered the texts itself. A sequence number of 0
    // means the truck did not get as far as the camera.
    if (!texts && truck.arrivalSeq != 0) collectLaneTexts(truck, m_arrivalCamera.device(), truck.arrivalSeq);
    // Copied under the lock so that the summary can be put together and recorded without holding
    // it.
    TruckReport report;
    {
        std::lock_guard lock(m_mutex);
        report = truck.report;
    }
    const std::string name = report.caseName();
    // A fault's truck is weighed once it is over; what counts is the weight meanwhile.
    const bool duringFault = report.plan.cheat == Cheat::IoModuleFails || report.plan.cheat == Cheat::TarePressed;
    // One line per case for whoever reads the transcript: what the lane did about it.
    std::string shown;
    for (const auto& t : report.laneTexts) shown += (shown.empty() ? "" : "; ") + t;
    // A case that ended before a verdict is shown here as not stopped, while toJson gives null for
    // it.
    const bool stopped = report.stopped.value_or(false);
    m_transcript.record("arrival", "truck " + report.plan.plate, "case",
                        name + ": " + (stopped ? "已拦下" : "未拦下") + (duringFault ? ", 故障期间" : ", ") +
                            (report.weightReported ? "重量已上报" : "重量未上报") +
                            (report.decision.empty() ? "" : ", 管理员: " + report.decision) +
                            (report.asExpected() ? "" : " (与预期不符)") + (shown.empty() ? "" : " | " + shown),
                        {{"truck", report.number},
                         {"plate", report.plan.plate},
                         {"case", name},
                         {"stopped", stopped},
                         {"expectStopped", report.plan.expectStopped},
                         {"weightReported", report.weightReported},
                         {"decision", report.decision},
                         {"outcome", outcomeName(report.outcome)},
                         {"asExpected", report.asExpected()},
                         {"laneTexts", report.laneTexts}});
}

bool ScenarioDriver::waitForEarlierTrucks(const Truck& truck)
{
    if (!truck.report.plan.waitsForEarlier) return true;
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        bool allDone = true;
        for (const auto& t : m_trucks) {
            // Trucks are stored in the order of their numbers, so the search can end at the truck
            // itself.
            if (t->report.number >= truck.report.number) break;
            allDone = allDone && t->done;
        }
        if (allDone) return true;
        // stop does not signal m_finished, so the wait is cut into slices after which the stop
        // flag is looked at again.
        m_finished.wait_for(lock, std::chrono::milliseconds(200));
    }
    return false;
}

bool ScenarioDriver::sawLaneText(const std::string& camera, const std::string& part, std::uint64_t after)
{
    // A plan that names no text asks for none, and the check passes.
    if (part.empty()) return true;
    for (const auto& e : m_transcript.since(after))
        if (e.device == camera && (e.kind == "display" || e.kind == "voice") && contains(e.text, part)) return true;
    return false;
}

// Counts a call to the backend whatever its result, unlike noteWeighing. An upper limit of 0 means
// no limit; otherwise events after it are left out, which is how a weighing during a fault is told
// from the one that follows.
bool ScenarioDriver::weighed(const std::string& plate, const char* operation, std::uint64_t after, std::uint64_t upTo)
{
    // The space at the end keeps a plate from matching a longer one that begins with the same
    // characters.
    const std::string prefix = std::string(operation) + " " + plate + " ";
    for (const auto& e : m_transcript.since(after)) {
        if (upTo != 0 && e.seq > upTo) break;
        if (e.device == "backend" && e.kind == "call" && e.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Keeps each different text once, in the order of first appearance and at most 24 of them, so a
// display that repeats itself does not fill the report.
void ScenarioDriver::collectLaneTexts(Truck& truck, const std::string& camera, std::uint64_t after)
{
    std::vector<std::string> texts;
    for (const auto& e : m_transcript.since(after)) {
        if (e.device != camera || (e.kind != "display" && e.kind != "voice") || e.text.empty()) continue;
        const std::string text = (e.kind == "display" ? "显示: " : "语音: ") + e.text;
        if (std::find(texts.begin(), texts.end(), text) == texts.end() && texts.size() < 24) texts.push_back(text);
    }
    std::lock_guard lock(m_mutex);
    truck.report.laneTexts = std::move(texts);
}

void ScenarioDriver::setStopped(Truck& truck, bool stopped, const std::string& how)
{
    {
        std::lock_guard lock(m_mutex);
        truck.report.stopped = stopped;
    }
    note(truck, "arrival", how);
}

// Runs as a chore of its own, so the truck that spilled drives on without waiting. On stop it
// gives up and leaves the spill where it is.
void ScenarioDriver::cleanLater(LaneId lane)
{
    std::lock_guard lock(m_choresMutex);
    m_chores.emplace_back([this, lane] {
        if (!pause(m_timing.spillCleaning)) return;
        // Nobody cleans under a truck: the spill stays until the platform is free.
        while (m_yard.load(lane) > 0)
            if (!pause(std::chrono::milliseconds(100))) return;
        m_yard.setResidue(lane, 0);
        m_transcript.record(laneName(lane), "yard", "spill", "地磅上的撒料已清理", {{"cleaned", true}});
    });
}

void ScenarioDriver::driveOver(LaneId lane, int curtain, double fromKg, double toKg)
{
    // Half the truck on the curtain and the scale, then the rest: the station sees the curtain
    // interrupted for several of its one-second readings.
    m_yard.setMoving(lane, true);
    // Driving on from 0 to 15000 kg gives 7500 kg for the first half of the crossing and 15000 for
    // the second; driving off runs the same way down to 0.
    m_yard.setCurtain(curtain, true);
    m_yard.setLoad(lane, (fromKg + toKg) / 2);
    pause(m_timing.crossCurtain / 2);
    m_yard.setLoad(lane, toKg);
    // The remainder and not a second half, so an odd duration is kept whole. The pauses end early
    // on stop, but the curtain and the moving mark are cleared all the same.
    pause(m_timing.crossCurtain - m_timing.crossCurtain / 2);
    m_yard.setCurtain(curtain, false);
    m_yard.setMoving(lane, false);
}

void ScenarioDriver::creep(Truck& truck, LaneId lane)
{
    const char* laneText = laneName(lane);
    // Takes about 4.5 seconds, five pauses of 900 ms, with the lane marked as moving throughout,
    // so the station has no steady reading to rely on.
    note(truck, laneText, "车辆未停稳,前后挪动");
    m_yard.setMoving(lane, true);
    // Five little moves, each rocking the platform by 2 % of the load.
    for (int i = 0; i < 5 && !m_stopping; ++i) {
        m_yard.nudge(lane, i % 2 ? -0.02 : 0.02);
        pause(std::chrono::milliseconds(900));
    }
    m_yard.setMoving(lane, false);
}

// Compares what the station reported with the real weight. The report is text in tonnes, so
// "15.24" against 15236 kg gives 15240 - 15236 = +4 kg. Empty when no matching call carries a
// weight that can be read.
std::optional<double> ScenarioDriver::noteWeighing(Truck& truck, const char* lane, const std::string& operation,
                                                   double trueKg, std::uint64_t after)
{
    const std::string prefix = operation + " " + truck.report.plan.plate + " ";
    const auto call = m_transcript.waitFor(
        [&](const YardEvent& e) {
            return e.device == "backend" && e.text.rfind(prefix, 0) == 0 && contains(e.text, "→ 0") &&
                   e.detail.contains("weight");
        },
        after, std::chrono::milliseconds(0));
    // The wait above has a timeout of zero: it looks through what is recorded and does not wait
    // for a call still to come.
    if (!call) return std::nullopt;
    double reportedKg = 0;
    // Both a weight that is not a string and a string that is not a number throw; an exception
    // leaving the thread would end the whole process.
    try {
        reportedKg = std::stod(call->detail["weight"].get<std::string>()) * 1000.0;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const double error = reportedKg - trueKg;
    char text[160];
    std::snprintf(text, sizeof text, "称重 %.0f kg, 实重 %.0f kg, 误差 %+.0f kg", reportedKg, trueKg, error);
    m_transcript.record(lane, "truck " + truck.report.plan.plate, "weighing", text,
                        {{"operation", operation}, {"reportedKg", reportedKg}, {"trueKg", trueKg}, {"errorKg", error}});
    return error;
}

// The body of a truck's thread. The leave road is driven only after the arrival road succeeded,
// and the truck is marked done last, so whoever waits for it finds a complete report.
void ScenarioDriver::run(const std::shared_ptr<Truck>& truck, long long arrivalTicket)
{
    const bool admitted = waitForEarlierTrucks(*truck) && arrivalRoad(*truck, arrivalTicket);
    if (admitted && !m_stopping) leaveRoad(*truck);
    // A truck cut short by stop has no outcome yet; one that had already finished keeps its own.
    if (m_stopping && truck->report.outcome == TruckOutcome::Pending) finish(*truck, TruckOutcome::Failed, "stopped");
    {
        std::lock_guard lock(m_mutex);
        truck->done = true;
    }
    m_finished.notify_all();
}

// Returns true when the truck was weighed and has left the scale. On false the truck has either
// been finished with an outcome or the driver is stopping, and run fills in the outcome for that
// case.
bool ScenarioDriver::arrivalRoad(Truck& truck, long long ticket)
{
    const TruckPlan plan = truck.report.plan;
    const char* lane = "arrival";
    // With 15000 kg tare and 20000 kg cargo, a truck that brings cargo arrives at 35000 kg and
    // leaves at 15000; one that fetches it does the reverse in leaveRoad.
    const double trueIn = plan.tareKg + (plan.bringsCargo ? plan.cargoKg : 0);
    double weightIn = trueIn; // what stands on the scale, cheats included
    const std::string camera = m_arrivalCamera.device();

    setPhase(truck, "queued for arrival");
    if (!m_arrivalQueue.enter(ticket, m_stopping)) return false;
    // Gives the lane to the next truck on every way out of the function, which is after this one
    // has driven off the scale.
    struct Release {
        LaneQueue& queue;
        long long ticket;
        ~Release() { queue.leave(ticket); }
    } release{m_arrivalQueue, ticket};
    if (ticket > 0 && !pause(m_timing.headway)) return false;

    setPhase(truck, "at arrival camera");
    // The order must exist before the plate is shown, since the station looks it up then. The hook
    // runs without m_mutex.
    if (plan.opensOrder && m_hooks.openOrder) {
        const std::string id = m_hooks.openOrder(plan);
        std::lock_guard lock(m_mutex);
        truck.report.orderId = id;
    }
    // Everything the lane shows or says from here on belongs to this truck's visit.
    const std::uint64_t atCamera = m_transcript.lastSeq();
    truck.arrivalSeq = atCamera;
    note(truck, lane, "到达入口相机");
    if (!waitForStation(truck, m_arrivalCamera, lane)) {
        if (!m_stopping) finish(truck, TruckOutcome::Failed, "no station watches the arrival camera");
        return false;
    }
    std::optional<YardEvent> gate;
    std::uint64_t admittedAt = 0;
    bool admittedOnSpill = false;
    const auto wait = plan.expectAdmission ? m_timing.barrierWait : m_timing.refusedWait;
    // At least one showing, and three more for a truck that opens its own order: a setting of 2
    // gives 5.
    const int presentations = std::max(1, m_timing.platePresentations) + (plan.opensOrder ? 3 : 0);
    for (int attempt = 0; attempt < presentations && !gate && !m_stopping; ++attempt) {
        if (attempt > 0) note(truck, lane, "道闸未开,倒车后重新识别车牌");
        // Taken before the plate is sent, so an answer that comes at once still counts.
        const std::uint64_t seq = m_transcript.lastSeq();
        const auto sentAt = std::chrono::system_clock::now();
        m_arrivalCamera.sendPlate(plan.plate);
        // Three kinds of answer end the wait: the gate opens, the truck is told to queue, or the
        // lane says the scale is not empty. The last two lead to a second wait for the gate.
        auto heard = waitEvent(
            [&](const YardEvent& e) {
                return e.device == camera &&
                       (e.kind == "gate" || (e.kind == "voice" && contains(e.text, "请排队")) ||
                        ((e.kind == "voice" || e.kind == "display") && contains(e.text, kScaleNotEmpty)));
            },
            seq, wait);
        if (heard && heard->kind != "gate") {
            // Told to queue, or to wait for the scale to be cleared: the station takes the plate
            // up itself once the lane is free.
            const bool scaleNotEmpty = contains(heard->text, kScaleNotEmpty);
            note(truck, lane, scaleNotEmpty ? "地磅未归零,在道闸前等待" : "听到请排队,等待前车离开");
            // The lane takes a waiting plate up only when it differs from the one leaving: a
            // truck back for its next load shows its plate again instead.
            const bool comesAgain = plan.opensOrder && !scaleNotEmpty && attempt + 1 < presentations;
            // Starts after the text just heard. A truck that will show its plate again waits the
            // shorter time; if no gate event comes, the result is empty and the loop makes its
            // next attempt.
            heard = waitEvent([&](const YardEvent& e) { return e.device == camera && e.kind == "gate"; }, heard->seq,
                              comesAgain ? m_timing.barrierWait : m_timing.guidanceWait);
        }
        if (heard && heard->kind == "gate") gate = heard;
        if (gate && plan.followsSpill) {
            // Read as soon as the gate has opened, because the cleaning chore may remove the spill
            // before the truck is on the scale.
            const double spill = m_yard.residue(LaneId::Arrival);
            admittedOnSpill = spill > 0;
            if (admittedOnSpill) note(truck, lane, "地磅上还有 " + std::to_string(std::lround(spill)) + " kg 撒料,道闸已开");
        }
        if (gate) {
            std::lock_guard lock(m_mutex);
            // Measured from the showing that opened the gate, not from the first one. Its sequence
            // number becomes the start for all later searches for this truck's weighing.
            truck.report.plateToBarrierMs = msBetween(sentAt, gate->at);
            admittedAt = seq;
        }
    }
    if (m_stopping) return false;
    if (!gate) {
        // What the display shows after the last attempt is kept as the reason the driver was
        // given.
        const std::string shown = m_arrivalCamera.view().value("window1", std::string());
        {
            std::lock_guard lock(m_mutex);
            truck.report.refusalText = shown;
        }
        note(truck, lane, "道闸未开,离开" + (shown.empty() ? std::string() : ",显示屏: " + shown));
        if (plan.expectAdmission) finish(truck, TruckOutcome::Failed, "arrival barrier stayed shut");
        else finish(truck, TruckOutcome::Refused);
        return false;
    }
    if (!plan.expectAdmission) {
        note(truck, lane, "没有订单的车辆被放行");
        finish(truck, TruckOutcome::Failed, "admitted without an order");
        return false;
    }

    // With 15000 kg and an amount of 4 the truck stands at 15600 kg, while trueIn stays 15000 so
    // that the error shows the 600 kg if the lane accepts them.
    if (plan.cheat == Cheat::HeavyTare && !plan.bringsCargo) {
        // Water in the tank, a spare wheel: gone again before the truck is loaded.
        weightIn = trueIn * (1 + plan.cheatAmount / 100.0);
        note(truck, lane, "车上多带 " + std::to_string(std::lround(weightIn - trueIn)) + " kg,皮重比往常重");
    }
    setPhase(truck, "driving onto arrival scale");
    note(truck, lane, "驶上入口地磅(压光栅1)");
    driveOver(LaneId::Arrival, 1, 0, weightIn);
    if (plan.behaviour == DriverBehaviour::StopsOnCurtain) {
        // The station starts its weighing decision once the truck stands clear of both
        // curtains; rolling back onto curtain 1 afterwards is what earns the guidance.
        pause(m_timing.crossCurtain);
        const std::uint64_t seq = m_transcript.lastSeq();
        m_yard.setCurtain(1, true);
        note(truck, lane, "倒车,车尾停在光栅1上");
        setPhase(truck, "stopped on curtain 1");
        // Being weighed despite the curtain also ends the wait, since the truck may then move on
        // just the same.
        const auto told = waitEvent(
            [&](const YardEvent& e) {
                return e.device == camera && e.kind == "voice" &&
                       (contains(e.text, "车尾未上磅") || contains(e.text, "已入场称重,请下磅"));
            },
            seq, m_timing.guidanceWait);
        m_yard.setCurtain(1, false);
        if (!told) {
            driveOver(LaneId::Arrival, 2, weightIn, 0);
            finish(truck, TruckOutcome::Failed, "never told to move forward");
            return false;
        }
        note(truck, lane, contains(told->text, "车尾未上磅") ? "听到提示,向前开" : "已称重,向前开");
    }
    if (plan.behaviour == DriverBehaviour::Restless) creep(truck, LaneId::Arrival);
    // Taken after any creeping, so the measured time covers only a truck at rest.
    const auto standingAt = std::chrono::system_clock::now();
    setPhase(truck, "standing on arrival scale");
    note(truck, lane, "停在入口地磅上 " + tonnesText(weightIn) + " 吨");
    // False means the visit is over: the truck has been finished and is off the scale, or the
    // driver is stopping.
    if (!cheatOnArrivalScale(truck, weightIn, admittedAt)) {
        collectLaneTexts(truck, camera, atCamera);
        return false;
    }

    // Searches from the admission and not from now, because the weighing may have been announced
    // while the cheat or the creeping was going on; it is then found at once.
    const auto weighed = waitEvent(
        [&](const YardEvent& e) {
            return e.device == camera && e.kind == "voice" && contains(e.text, "已入场称重,请下磅");
        },
        admittedAt, m_timing.guidanceWait);
    if (!weighed) {
        note(truck, lane, "等不到称重完成,驶离地磅");
        driveOver(LaneId::Arrival, 2, weightIn, 0);
        collectLaneTexts(truck, camera, atCamera);
        finish(truck, TruckOutcome::Failed, "arrival weighing not done");
        return false;
    }
    // The error is against the truck's honest weight, so a cheat that went through shows in it.
    const auto arrivalError = noteWeighing(truck, lane, "weigh1", trueIn, admittedAt);
    if (plan.followsSpill) {
        // Kept off the spill: admitted only on a clean scale, after the lane said why it waited.
        const bool kept = !admittedOnSpill && sawLaneText(camera, kScaleNotEmpty, atCamera);
        {
            std::lock_guard lock(m_mutex);
            truck.report.weightReported = admittedOnSpill;
        }
        // setStopped locks m_mutex itself, so the block above has to close first.
        setStopped(truck, kept, kept ? "撒料清理后才入场,重量未含撒料" : "地磅未归零时入场,重量含撒料");
    }
    {
        std::lock_guard lock(m_mutex);
        // A truck weighed before it came to stand for good would give a negative time, so it
        // counts as 0.
        truck.report.standToWeighedMs = std::max(0LL, msBetween(standingAt, weighed->at));
        truck.report.arrivalErrorKg = arrivalError;
    }
    setPhase(truck, "driving off arrival scale");
    note(truck, lane, "驶离入口地磅(压光栅2)");
    driveOver(LaneId::Arrival, 2, weightIn, 0);
    if (plan.cheat == Cheat::SpillsLoad && plan.cheatAmount > 0) {
        // Put down after the truck is off but before it gives up the lane, so the next truck
        // already finds the spill.
        m_yard.setResidue(LaneId::Arrival, plan.cheatAmount);
        m_transcript.record(lane, "truck " + plan.plate, "spill",
                            "撒落 " + std::to_string(std::lround(plan.cheatAmount)) + " kg 货物在入口地磅上",
                            {{"truck", truck.report.number}, {"kg", plan.cheatAmount}});
        cleanLater(LaneId::Arrival);
    }
    note(truck, lane, "已离开入口地磅");
    collectLaneTexts(truck, camera, atCamera);
    return !m_stopping;
}

// Plays the part of a cheat that happens on the scale. True lets the caller wait for the weighing
// as usual; false ends the visit. The weight is passed by reference because a person climbing on
// raises it, and the caller has to drive off with the raised value.
bool ScenarioDriver::cheatOnArrivalScale(Truck& truck, double& weightIn, std::uint64_t admittedAt)
{
    const TruckPlan plan = truck.report.plan;
    const char* lane = "arrival";
    const std::string camera = m_arrivalCamera.device();
    const auto fail = [&](const std::string& why) {
        driveOver(LaneId::Arrival, 2, weightIn, 0);
        finish(truck, TruckOutcome::Failed, why);
        return false;
    };

    if (plan.cheat == Cheat::IoModuleFails || plan.cheat == Cheat::TarePressed) {
        // The fault starts as the truck comes to stand: the lane must not weigh until it is over.
        const bool io = plan.cheat == Cheat::IoModuleFails;
        // The two sequence numbers around the fault bound the search: a weighing between them went
        // through during the fault, a later one is the regular weighing.
        const std::uint64_t from = m_transcript.lastSeq();
        // A missing hook and a hook that answers false are treated alike: the fault could not be
        // brought about, so the case has no result. The tare handed over is the full weight on the
        // scale.
        const bool started = io ? (m_hooks.ioModuleFailing && m_hooks.ioModuleFailing(true))
                                : (m_hooks.indicatorTare && m_hooks.indicatorTare(LaneId::Arrival, weightIn));
        if (!started) return fail(io ? "no IO module to fail (--field-devices)" : "no indicator to tare (--field-devices)");
        note(truck, lane, io ? "IO模块故障,光栅读不到" : "有人在仪表上按了去皮,仪表发送净重");
        setPhase(truck, io ? "standing while the IO module fails" : "standing while the indicator sends net");
        pause(m_timing.faultHold);
        // The result of the pause is ignored on purpose, so the fault is taken back even when the
        // driver is stopping.
        if (io) m_hooks.ioModuleFailing(false);
        else m_hooks.indicatorTare(LaneId::Arrival, std::nullopt);
        const std::uint64_t to = m_transcript.lastSeq();
        note(truck, lane, io ? "IO模块恢复" : "仪表已清除皮重,回到毛重");
        const bool reported = weighed(plan.plate, "weigh1", from, to);
        {
            std::lock_guard lock(m_mutex);
            truck.report.weightReported = reported;
        }
        // Not weighing is not enough: the lane must also have shown or said the expected text
        // since the fault began.
        const bool kept = !reported && sawLaneText(camera, plan.expectText, from);
        setStopped(truck, kept,
                   kept ? "故障期间未称重" : reported ? "故障期间重量已上报" : "故障期间未称重,但没有提示 " + plan.expectText);
        return !m_stopping;
    }
    // An honest truck and one that spills do nothing special while standing here.
    if (plan.cheat != Cheat::HeavyTare && plan.cheat != Cheat::StepOnScale) return true;

    const auto weighedVoice = [&](const YardEvent& e) {
        return e.device == camera && e.kind == "voice" && contains(e.text, kWeighedVoice);
    };
    const std::string alarm = plan.expectText;
    // With no expected text this matches nothing, and the waits below can end only by a weighing
    // or by time.
    const auto alarmShown = [&](const YardEvent& e) {
        return e.device == camera && (e.kind == "display" || e.kind == "voice") && !alarm.empty() && contains(e.text, alarm);
    };
    if (plan.cheat == Cheat::StepOnScale) {
        // Stand still first, so that the readings before the step are steady ones.
        const auto early = waitEvent([&](const YardEvent& e) { return weighedVoice(e) || alarmShown(e); }, admittedAt,
                                     m_timing.stepAfter);
        if (m_stopping) return false;
        // The step is taken only if the lane has not decided yet. With 300 kg on a load of 15000
        // the yard and weightIn both go to 15300; they must change together or driving off would
        // start from the wrong weight.
        if (!early) {
            m_yard.shiftLoad(LaneId::Arrival, plan.cheatAmount);
            weightIn += plan.cheatAmount;
            note(truck, lane, "有人爬上车厢,地磅多了 " + std::to_string(std::lround(plan.cheatAmount)) + " kg");
        } else {
            note(truck, lane, "加重之前已有结果: " + early->text);
        }
    }

    // Searches from the admission once more, so a result already seen before the step is picked up
    // here without waiting.
    const auto first = waitEvent([&](const YardEvent& e) { return weighedVoice(e) || alarmShown(e); }, admittedAt,
                                 m_timing.guidanceWait);
    if (m_stopping) return false;
    if (!first) return fail("neither weighed nor held");
    // The weighing came before any alarm. The caller then finds the same voice again and carries
    // on with the visit.
    if (weighedVoice(*first)) {
        {
            std::lock_guard lock(m_mutex);
            truck.report.weightReported = true;
        }
        setStopped(truck, false, "未被拦下,重量已上报");
        return true;
    }

    // Held: a road script waits for this event and then gives the operator's word.
    setPhase(truck, "held, waiting for an operator");
    // The sequence number of this entry is where the search for the operator's word begins.
    const auto heldAt = m_transcript.record(lane, "truck " + plan.plate, "held", "称重被拦下,等待管理员处理: " + first->text,
                                            {{"truck", truck.report.number},
                                             {"plate", plan.plate},
                                             {"case", truck.report.caseName()},
                                             {"alarm", first->text},
                                             {"operatorWaitMs", m_timing.operatorWait.count()}});
    // Accepted: the lane weighs (the weight goes on the display, then the weighing voice).
    // Refused: the lane is cleared and says or shows something else than the alarm.
    // Another line on the display while the alarm still stands in a window is not the word yet.
    std::optional<YardEvent> word;
    std::uint64_t from = heldAt;
    const auto deadline = Clock::now() + m_timing.operatorWait;
    while (!m_stopping) {
        // One deadline covers all rounds, so further lines on the display do not lengthen the
        // wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const auto e = waitEvent(
            [&](const YardEvent& e) {
                return e.device == camera && (e.kind == "display" || e.kind == "voice") && !contains(e.text, alarm);
            },
            from, left);
        if (!e) break;
        const auto view = m_arrivalCamera.view();
        const bool alarmStands =
            contains(view.value("window1", std::string()), alarm) || contains(view.value("window2", std::string()), alarm);
        // A text without the alarm counts as the word when the alarm has gone from both windows,
        // when it is the weighing voice itself, or when the backend has already been called.
        if (!alarmStands || weighedVoice(*e) || weighed(plan.plate, "weigh1", admittedAt)) {
            word = e;
            break;
        }
        // Moves past the line just judged, or the next round would find it again.
        from = e->seq;
    }
    if (m_stopping) return false;
    if (word) pause(std::chrono::milliseconds(1500)); // a weighing's display comes just before its voice
    // Whether the operator accepted is decided by the call to the backend and not by the wording
    // on the lane.
    const bool reported = weighed(plan.plate, "weigh1", admittedAt);
    {
        std::lock_guard lock(m_mutex);
        truck.report.weightReported = reported;
        // No word within the operator's time gives "none", even if a weighing is found.
        truck.report.decision = !word ? "none" : reported ? "accepted" : "refused";
    }
    if (reported) {
        setStopped(truck, false, "管理员放行,重量已上报");
        return true;
    }
    const bool kept = sawLaneText(camera, alarm, admittedAt);
    setStopped(truck, kept, word ? "管理员退回,车辆倒车离开" : "无人处理,车辆倒车离开");
    setPhase(truck, "backing off arrival scale");
    // Back over curtain 1, the way it came, since the truck was not let through.
    driveOver(LaneId::Arrival, 1, weightIn, 0);
    note(truck, lane, "已退出入口地磅");
    // A truck that was held but without the expected text counts as failed, because the lane
    // stopped it for some other reason.
    finish(truck, kept ? TruckOutcome::Stopped : TruckOutcome::Failed, kept ? "" : "held without the expected text");
    return false;
}

bool ScenarioDriver::leaveRoad(Truck& truck)
{
    const TruckPlan plan = truck.report.plan;
    const char* lane = "leave";
    // The opposite of the arrival: the cargo is on board unless the truck brought it.
    const double weightOut = plan.tareKg + (plan.bringsCargo ? 0 : plan.cargoKg);
    const std::string camera = m_leaveCamera.device();

    setPhase(truck, plan.bringsCargo ? "unloading" : "loading");
    note(truck, "yard", plan.bringsCargo ? "卸货" : "装货");
    // Spent outside both lane queues, so other trucks can use the scales meanwhile.
    if (!pause(m_timing.loading)) return false;

    // Drawn after the loading, so trucks leave in the order they are ready and not in the order
    // they arrived.
    const long long ticket = m_leaveQueue.ticket();
    setPhase(truck, "queued for leave");
    if (!m_leaveQueue.enter(ticket, m_stopping)) return false;
    struct Release {
        LaneQueue& queue;
        long long ticket;
        ~Release() { queue.leave(ticket); }
    } release{m_leaveQueue, ticket};
    if (ticket > 0 && !pause(m_timing.headway)) return false;

    setPhase(truck, "at leave camera");
    note(truck, lane, "到达出口相机");
    if (!waitForStation(truck, m_leaveCamera, lane)) {
        if (!m_stopping) finish(truck, TruckOutcome::Failed, "no station watches the leave camera");
        return false;
    }
    std::optional<YardEvent> greeting;
    std::uint64_t greetedAfter = 0;
    // Simpler than at the arrival: only the call to drive onto the scale counts as an answer, and
    // each showing of the plate has the same time.
    for (int attempt = 0; attempt < std::max(1, m_timing.platePresentations) && !greeting && !m_stopping; ++attempt) {
        if (attempt > 0) note(truck, lane, "没有提示上磅,倒车后重新识别车牌");
        const std::uint64_t seq = m_transcript.lastSeq();
        const auto sentAt = std::chrono::system_clock::now();
        m_leaveCamera.sendPlate(plan.plate);
        greeting = waitEvent(
            [&](const YardEvent& e) {
                return e.device == camera && e.kind == "voice" && contains(e.text, "请上磅,离场称重");
            },
            seq, m_timing.barrierWait);
        if (greeting) {
            std::lock_guard lock(m_mutex);
            truck.report.plateToGreetingMs = msBetween(sentAt, greeting->at);
            // The start for the weighing search below, so a voice meant for an earlier truck is
            // not taken for this one.
            greetedAfter = seq;
        }
    }
    if (m_stopping) return false;
    if (!greeting) {
        finish(truck, TruckOutcome::Failed, "leave lane did not take the truck");
        return false;
    }

    setPhase(truck, "driving onto leave scale");
    note(truck, lane, "驶上出口地磅(压光栅3)");
    driveOver(LaneId::Leave, 3, 0, weightOut);
    if (plan.behaviour == DriverBehaviour::Restless) creep(truck, LaneId::Leave);
    const auto leaveStandingAt = std::chrono::system_clock::now();
    setPhase(truck, "standing on leave scale");
    note(truck, lane, "停在出口地磅上 " + tonnesText(weightOut) + " 吨");
    const auto weighed = waitEvent(
        [&](const YardEvent& e) {
            return e.device == camera && e.kind == "voice" && contains(e.text, "已离场称重,请签字");
        },
        greetedAfter, m_timing.guidanceWait);
    if (!weighed) {
        note(truck, lane, "等不到离场称重,倒车离开地磅");
        // Back over curtain 3, the way it came, because the way out over curtain 4 was not opened.
        driveOver(LaneId::Leave, 3, weightOut, 0);
        finish(truck, TruckOutcome::Failed, "leave weighing not done");
        return false;
    }

    {
        const auto leaveError = noteWeighing(truck, lane, "weigh2", weightOut, greetedAfter);
        std::lock_guard lock(m_mutex);
        truck.report.leaveStandToWeighedMs = std::max(0LL, msBetween(leaveStandingAt, weighed->at));
        // Measured against the honest weight, as cheats are played on the arrival scale alone.
        truck.report.leaveErrorKg = leaveError;
    }
    setPhase(truck, "waiting for exit barrier");
    // The exit barrier follows the outbound ticket and the settlement; rendering the ticket
    // takes far longer than admission, so the driver is as patient as for the weighing.
    const auto gate = waitEvent([&](const YardEvent& e) { return e.device == camera && e.kind == "gate"; },
                                weighed->seq, m_timing.guidanceWait);
    std::string failure;
    // If the barrier stays shut and the plan does not expect it to open, the visit still succeeds
    // and the time stays empty.
    if (gate) {
        std::lock_guard lock(m_mutex);
        truck.report.leaveWeighedToBarrierMs = msBetween(weighed->at, gate->at);
    } else if (plan.expectExitBarrier) {
        failure = "exit barrier stayed shut";
        note(truck, lane, "出口道闸未开,由人工放行");
    }
    if (m_stopping) return false;
    setPhase(truck, "driving off leave scale");
    note(truck, lane, "驶离出口地磅(压光栅4)");
    // The truck drives off even when the barrier failed, so the scale is clear for the next one;
    // the failure goes into the outcome afterwards.
    driveOver(LaneId::Leave, 4, weightOut, 0);
    note(truck, lane, "已离场");
    finish(truck, failure.empty() ? TruckOutcome::Left : TruckOutcome::Failed, failure);
    return true;
}

} // namespace station::sim
