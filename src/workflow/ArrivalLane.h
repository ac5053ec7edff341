#pragma once

#include "workflow/LaneTask.h"
#include "workflow/PlatePictures.h"
#include "workflow/ScaleWeighing.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace station {

enum class JournalKind;

struct Error;
struct LaneCommand;
class LaneTimer;
class StationContext;
class TCarnoCamera;
struct LaneReply;

// The entry lane: a plate becomes an admitted vehicle (barrier, display, voice), the vehicle
// is guided onto the scale by the light curtains, its first weight is reported and its loading
// ticket printed, and the lane is cleared when it has driven off, taking up a vehicle that
// was told to wait. The lane state lives on the window thread, driven by plate events, button
// handlers and four timers, each handled through the lane's sequence: one at a time, in the
// order they came. The exchanges (backend, scale service, ticket, evidence picture) run away
// from the window thread; a handler waits for them with co_await and reads top to bottom.
//
// Lane states live in lbl_inputPlate: "" idle, "已入场" admitted, "已入场称重" weighed.
class ArrivalLane {
public:
    static constexpr const char* kAdmitted = "已入场";
    static constexpr const char* kArriveWeighed = "已入场称重";

    explicit ArrivalLane(StationContext& context);
    ~ArrivalLane();
    ArrivalLane(const ArrivalLane&) = delete;
    ArrivalLane& operator=(const ArrivalLane&) = delete;

    // The station's re-initialisation: timers stopped, polling off, fields and curtain flags
    // cleared, busy guards dropped, the decision interval taken from the settings.
    void reset();

    // A plate read by an arrival camera (trimmed, not empty).
    Task<void> onArrivalPlate(std::string plate, TCarnoCamera& camera);

    // True when the vehicle was admitted. pollRounds: fuzzy polling rounds armed after a
    // refusal (0 = none); retries: repeats left for service interruptions.
    Task<bool> checkArrival(std::string plate, TCarnoCamera& camera, int pollRounds, int retries);

    // "手动入场" and Enter in the plate box.
    Task<void> btnInputPlateClick();
    Task<void> edt_inputPlateKeyPress(char32_t key);
    // Whether "手动入场" is on screen: always in the Monitor, in the arrival instance only
    // with debug on, never in the leave instance (its arrival panel is hidden).
    bool manualArrivalVisible() const;
    // The operator typed into the plate box.
    void setInputPlateText(std::string text);

    Task<void> inputTimerTimer();

    void startArriveWeigh();
    Task<void> arriveWeighTimerTimer();
    Task<void> arriveRasterTimerTimer();
    Task<void> finishArriveWeighTimer();
    Task<bool> reportArriveWeigh(std::string plate, TCarnoCamera& camera, double weight, int retries);
    Task<void> printArrivalTicket(std::string orderId, TCarnoCamera& camera, int retries);
    Task<void> clearArrivalLane();

    // Curtain test buttons, working only while shown (debug on).
    bool curtainTestVisible() const;
    void BtnG1Click();
    void BtnG2Click();
    void BtnG3Click();
    void BtnG4Click();
    void BtnGClick();

    // An operator's command for this lane (window thread, through the sequence): true when it
    // decided a weighing held here.
    bool onCommand(const LaneCommand& command);

    // "补皮重": weigh a vehicle that was admitted earlier but has no arrival weight.
    void BtnArriveClick();

    const std::string& edt_inputPlate() const { return m_edt_inputPlate; }
    const std::string& last_inputPlate() const { return m_last_inputPlate; }
    const std::string& lbl_inputPlate() const { return m_lbl_inputPlate; }
    const std::string& weigh_inputPlate() const { return m_weigh_inputPlate; }
    const std::string& print_inputPlate() const { return m_print_inputPlate; }
    const std::string& pollPlate() const { return m_pollPlate; }
    int pollCount() const { return m_pollCount; }
    const std::string& Edt_weigh11() const { return m_Edt_weigh11; }
    // The scale's own stable flag in its last reading; nullopt when it failed or sends none.
    std::optional<bool> scaleStable() const { return m_scaleStable; }
    const std::string& Edt_arriveWeigh() const { return m_Edt_arriveWeigh; }
    bool arriveRasterBusy() const { return m_arriveRasterBusy; }
    bool arriveWeighBusy() const { return m_arriveWeighBusy; }
    // The last reading of curtains 1 and 2 came through.
    bool curtainsKnown() const { return m_weighing.curtainsKnown(); }

    LaneTimer& inputTimer() const { return *m_inputTimer; }
    LaneTimer& arriveWeighTimer() const { return *m_arriveWeighTimer; }
    LaneTimer& arriveRasterTimer() const { return *m_arriveRasterTimer; }
    LaneTimer& finishArriveWeigh() const { return *m_finishArriveWeigh; }

    // Plate events, ticks and buttons of this lane go through here (the shell and the plate
    // dispatch post them).
    LaneSequence& sequence() { return m_sequence; }

private:
    bool isAdmitted() const;
    bool isWeighed() const;
    void setEdtInputPlate(std::string text);
    void setLaneState(const char* state);
    void showWeight(const std::string& weight);
    void stopPolling();
    // The weighing of the vehicle stops: timers, curtain flags, readings and weights.
    void stopWeighing();

    // since: the first plate picture that may show the admitted vehicle.
    void admit(const LaneReply& reply, const std::string& askedPlate, TCarnoCamera& camera, std::uint64_t since);
    // Where the pictures of a vehicle admitted now begin: at the plate read being handled, if
    // any; else with the next plate event.
    std::uint64_t admissionMark() const;
    Task<bool> pollOnce(std::string carNumber, std::string carNumber2, TCarnoCamera& camera);
    void startWeighingQuietly();
    void refreshListIfShown();
    // A Monitor whose machine runs the arrival instance tells the operator where the manual
    // action belongs (action names it) and does nothing more.
    bool entryWorkedElsewhere(const char* action);
    void serviceInterrupted(const std::string& place, TCarnoCamera& camera);
    // A journal row about the vehicle the lane works (or last asked about).
    void note(JournalKind kind, std::string code, std::string text, std::optional<double> weight = std::nullopt,
              std::string picture = {}, std::string clip = {});
    // Reports `amount` (tonnes, as shown) and prints the ticket, once however ticks nest.
    Task<void> weighNow(std::string amount, TCarnoCamera& camera);

    StationContext& m_context;

    std::string m_edt_inputPlate;
    std::string m_last_inputPlate;
    std::string m_lbl_inputPlate;
    std::string m_weigh_inputPlate;
    std::string m_print_inputPlate;
    std::string m_pollPlate;
    int m_pollCount = 0;
    std::string m_Edt_weigh11{"0"};
    std::optional<bool> m_scaleStable;
    std::string m_Edt_arriveWeigh;
    std::string m_weighDisplay;
    bool m_arriveRasterBusy = false;
    bool m_arriveWeighBusy = false;
    ScaleWeighing m_weighing;
    // The admitted order is a sale: this weighing is its empty one.
    bool m_emptyWeighing = false;
    // The vehicle in work, as its evidence picture knows it.
    LaneVehicle m_vehicle;
    // While a plate read by the camera is handled: its picture's sequence.
    std::optional<std::uint64_t> m_readMark;
    // The read that the fuzzy polling goes on answering.
    std::uint64_t m_pollMark = 0;

    std::unique_ptr<LaneTimer> m_inputTimer;
    std::unique_ptr<LaneTimer> m_arriveWeighTimer;
    std::unique_ptr<LaneTimer> m_arriveRasterTimer;
    std::unique_ptr<LaneTimer> m_finishArriveWeigh;
    // Last, so that a handler waiting for its exchange goes before the fields it works on.
    LaneSequence m_sequence;
};

} // namespace station
