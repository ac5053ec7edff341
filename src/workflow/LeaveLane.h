#pragma once

#include "workflow/LaneTask.h"
#include "workflow/PlateEventDispatch.h"
#include "workflow/PlatePictures.h"
#include "workflow/ScaleWeighing.h"
#include "workflow/Settlement.h"

#include <nlohmann/json_fwd.hpp>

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

// The exit lane: a plate read at the exit (or typed) is looked up as an order that carries its
// arrival weight; the vehicle is guided onto the exit scale by curtains 3 and 4; its leave
// weight is reported, the outbound ticket printed, the order settled and the barrier opened;
// when it has driven off the lane resets itself and takes up a plate that came meanwhile.
// The lane state lives on the window thread, driven by plate events, three timers and buttons,
// each handled through the lane's sequence: one at a time, in the order they came. The
// exchanges run away from the window thread; a handler waits for them with co_await.
//
// Lane states live in lbl_outputPlate: "" idle, "已入场称重" admitted for leave weighing,
// "已离场" leave weight accepted.
class LeaveLane : public LeavePlateHandler {
public:
    static constexpr const char* kArriveWeighed = "已入场称重";
    static constexpr const char* kLeft = "已离场";

    explicit LeaveLane(StationContext& context);
    ~LeaveLane() override;
    LeaveLane(const LeaveLane&) = delete;
    LeaveLane& operator=(const LeaveLane&) = delete;

    // The station's re-initialisation: timers stopped, fields and curtain flags cleared, busy
    // guards dropped, the decision interval taken from the settings, and the curtain reading
    // started where this instance works the leave lane and raster21 is set.
    void reset();

    // A plate read by a leave camera (trimmed, not empty); it shows in the plate box even
    // while the lane is busy, so it can be taken up when the lane frees.
    // Forwards to leavePlate, a coroutine that is not itself virtual.
    Task<void> onLeavePlate(std::string plate, TCarnoCamera& camera) override;
    Task<void> leavePlate(std::string plate, TCarnoCamera& camera);
    void showLeavePlate(const std::string& plate) override;

    // True when the vehicle was admitted. camera receives the lane messages (nullptr: none);
    // retries: repeats left for service interruptions.
    Task<bool> checkLeave(std::string plate, TCarnoCamera* camera, int retries);
    void startLeaveWeigh();

    Task<void> leaveWeighTimerTimer();
    Task<void> leaveRasterTimerTimer();
    Task<void> finishLeaveWeighTimer();
    Task<bool> reportLeaveWeigh(std::string plate, TCarnoCamera& camera, double weight, int retries);
    Task<void> resetLeaveLane();

    // Buttons of the leave panel, plain handlers for the shell.
    Task<void> BtnOutputPlateClick();                 // "人工离场", asks first
    Task<void> edt_outputPlateKeyPress(char32_t key); // Enter acts as "人工离场"
    void clearLeaveLane();                            // "清空", also after weigh2 answers "122"
    void BtnLeaveClick() { clearLeaveLane(); }
    Task<void> BtnPrintClick();                       // "补打": print, settle and release again
    // An operator's command for this lane (window thread, through the sequence): true when it
    // decided a weighing held here.
    bool onCommand(const LaneCommand& command);
    // Whether "人工离场" is on screen: in the Monitor and the leave instance.
    bool manualLeaveVisible() const;
    // The operator typed into the plate box.
    void setOutputPlateText(std::string text);

    Settlement& settlement() { return m_settlement; }
    // Plate events, ticks and buttons of this lane go through here.
    LaneSequence& sequence() override { return m_sequence; }

    const std::string& edt_outputPlate() const { return m_edt_outputPlate; }
    const std::string& last_outputPlate() const { return m_last_outputPlate; }
    const std::string& lbl_outputPlate() const { return m_lbl_outputPlate; }
    const std::string& weigh_outputPlate() const { return m_weigh_outputPlate; }
    const std::string& print_outputPlate() const { return m_print_outputPlate; }
    const std::string& Edt_weigh22() const { return m_Edt_weigh22; }
    // The scale's own stable flag in its last reading; nullopt when it failed or sends none.
    std::optional<bool> scaleStable() const { return m_scaleStable; }
    const std::string& Edt_leaveWeigh() const { return m_Edt_leaveWeigh; }
    bool leaveRasterBusy() const { return m_leaveRasterBusy; }
    bool leaveWeighBusy() const { return m_leaveWeighBusy; }
    // The last reading of curtains 3 and 4 came through.
    bool curtainsKnown() const { return m_weighing.curtainsKnown(); }

    LaneTimer& leaveWeighTimer() const { return *m_leaveWeighTimer; }
    LaneTimer& leaveRasterTimer() const { return *m_leaveRasterTimer; }
    LaneTimer& finishLeaveWeigh() const { return *m_finishLeaveWeigh; }

private:
    // Reports `amount` (tonnes, as shown), prints and settles, once however ticks nest.
    Task<void> weighNow(std::string amount, TCarnoCamera& camera);
    bool isArriveWeighed() const;
    bool hasLeft() const;
    // A journal row about the vehicle the lane works (or last asked about).
    void note(JournalKind kind, std::string code, std::string text, std::optional<double> weight = std::nullopt,
              std::string picture = {}, std::string clip = {});
    void setEdtOutputPlate(std::string text);
    void setLaneState(const char* state);
    void showWeight(const std::string& weight);
    void admit(const nlohmann::json& record, const std::string& askedPlate, TCarnoCamera* camera);
    void stopWeighing();
    // The vehicle's leave weight is taken: lane state, exit display and voice.
    Task<void> leaveWeighed(std::string plate, TCarnoCamera& camera, std::string amount, std::string how);
    // The leave weight the backend holds for the admitted order when an earlier weigh2 of
    // this admission may have been stored unseen and the order now waits at "4"; else "".
    Task<std::string> weightStoredMeanwhile();
    void startWeighingQuietly();
    void serviceInterrupted(const std::string& place, TCarnoCamera* camera);

    StationContext& m_context;
    Settlement m_settlement;

    std::string m_edt_outputPlate;
    std::string m_last_outputPlate;
    std::string m_lbl_outputPlate;
    std::string m_weigh_outputPlate;
    std::string m_print_outputPlate;
    std::string m_Edt_weigh22{"0"};
    std::optional<bool> m_scaleStable;
    std::string m_Edt_leaveWeigh;
    bool m_leaveRasterBusy = false;
    bool m_leaveWeighBusy = false;
    ScaleWeighing m_weighing;
    // The admitted order is a purchase: this weighing is its empty one.
    bool m_emptyWeighing = false;
    // A weigh2 of the admitted order went out and its outcome is unknown: no reply, or a
    // server error that may have come after the weight was stored.
    bool m_weigh2Unanswered = false;
    // The vehicle in work, as its evidence picture knows it.
    LaneVehicle m_vehicle;
    // While a plate read by the camera is handled: its picture's sequence.
    std::optional<std::uint64_t> m_readMark;

    std::unique_ptr<LaneTimer> m_leaveWeighTimer;
    std::unique_ptr<LaneTimer> m_leaveRasterTimer;
    std::unique_ptr<LaneTimer> m_finishLeaveWeigh;
    // Last, so that a handler waiting for its exchange goes before the fields it works on.
    LaneSequence m_sequence;
};

} // namespace station
