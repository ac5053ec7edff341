#pragma once

#include "services/LaneCommands.h"
#include "workflow/CurtainWatch.h"
#include "workflow/LaneTask.h"
#include "workflow/SettleWindow.h"

#include <functional>
#include <optional>
#include <string>

namespace station {

enum class JournalKind;
enum class ScaleSide;

struct Error;
class LaneTimer;
class StationContext;
class TCarnoCamera;

// The weighing of the truck that stands on one lane's scale, the same at the entry and the
// exit: whether its curtains are known and where they put the truck, the readings of the
// stable-weight option, the decision each interval (guide the driver, ask him to stand still,
// or weigh) and the weighing itself. The lane keeps what differs: its backend call, what
// follows an accepted weight, its timers.
class ScaleWeighing {
public:
    // A journal row about the lane's vehicle.
    using Note = std::function<void(JournalKind kind, std::string code, std::string text, std::optional<double> weight)>;

    ScaleWeighing(StationContext& context, ScaleSide side, Note note);

    // The stable-weight option as set; read from the settings again only when they changed.
    const StableWeighSetup& setup() const;
    bool settling() const { return setup().on; }

    // --- the curtains --------------------------------------------------------------------
    bool curtainsKnown() const { return m_curtains.known(); }
    void forgetCurtains() { m_curtains = lane::CurtainWatch(); }
    // A reading came through; the end of an outage is journaled.
    void curtainsRead();
    // The reading failed (error: the service's code and reason): recorded once per outage,
    // shown to a driver waiting to be weighed (driverWaits) once per decision interval.
    void curtainsUnknown(const Error& error, bool driverWaits, double weight);
    // The truck stands where it can be weighed, as far as known curtains tell.
    bool positioned() const;

    // --- the readings of the stable-weight option ----------------------------------------
    // The readings start afresh and the checks with them: another vehicle, or none.
    void newVehicle();
    // The truck has come to stand between the curtains: the readings start afresh. True when
    // the option is on (the lane then reads its scale faster).
    bool beginStanding();
    // A reading of the scale in kilograms (nullopt: it failed); stable: the reply's own flag.
    void addReading(std::optional<double> kg, std::optional<bool> stable);
    // On a reading: the settled amount when the vehicle (plate) may be weighed with it now.
    std::optional<std::string> amountNow(const std::string& plate) const;
    // For the journal row of an accepted weighing.
    std::string weighedNote() const;

    // --- the decision and the weighing ---------------------------------------------------
    using Weigh = std::function<Task<void>(std::string amount)>;
    // The decision of one interval for the vehicle (plate) whose scale shows `shown` tonnes:
    // nothing below the smallest weight or with unknown curtains, guidance while it does not
    // stand in place, else weigh (what has settled, with the option on).
    Task<void> decide(std::string plate, std::string shown, Weigh weigh);

    struct Steps {
        // Reports the weight; true when the backend took it.
        std::function<Task<bool>()> report;
        // What follows an accepted weight (the ticket).
        std::function<Task<void>()> after;
        LaneTimer* decision = nullptr; // stopped once the weight is taken
        LaneTimer* reading = nullptr;  // back to its usual pace
        const char* where = "";        // for the error log
        // The empty weighing of the truck (the first of a sale, the second of a purchase): with
        // tareCheckPercent set it is held when it strays from the truck's history.
        bool emptyWeighing = false;
        std::string plate;
        std::string amount; // tonnes, as it will be reported
        int exchanges = 0;  // the lane's exchange key, for the history
    };
    // Weighs once however ticks nest: busy is the lane's flag for its weighing.
    Task<void> weighOnce(bool& busy, Steps steps);

    // --- checks against a scale made to lie ----------------------------------------------
    // Every reading while the vehicle waits in place to be weighed (kg nullopt: it failed;
    // stable: the reply's own flag). With jumpKg set, a step beyond it between two readings
    // with no curtain change in between holds the weighing for an operator.
    void watchReading(std::optional<double> kg, std::optional<bool> stable);
    // The alarm that holds the weighing, "" when none does.
    const std::string& heldBy() const { return m_heldBy; }
    // Held, or a step waits to be confirmed: nothing is weighed meanwhile.
    bool holding() const { return !m_heldBy.empty() || m_step.has_value(); }
    // With zeroKg set, the next truck is let in only once the scale has read within zeroKg
    // of 0, stable, for a second. Every reading of the scale goes here while the check is on.
    bool zeroCheck() const { return parsed().zero.has_value(); }
    void zeroReading(std::optional<double> kg, std::optional<bool> stable);
    // Before a plate is admitted: true when it may be now; else the plate waits. The driver is
    // told and an alarm raised (once until the scale is back at zero) when the scale reads off
    // zero, or has not come to zero within a few seconds; a scale that reads zero but not yet
    // for its second (the truck before has only just left) lets him wait a moment untold.
    bool mayAdmit(const std::string& plate);
    // The same for a lane whose scale is set: the barrier stays shut and `reading`, the lane's
    // scale timer, runs on so that the lane sees when the scale is empty again.
    bool waitsForZero(const std::string& plate, LaneTimer& reading);
    // The plate that waited, once the scale is back at zero; it waits no more.
    std::optional<std::string> readyToAdmit();

    enum class Release { NotHeld, Accepted, Refused };
    // An operator's decision on the alarm `id`: accepted, the vehicle is weighed at the next
    // decision without the checks; refused, the lane sends it back. NotHeld: the alarm does
    // not hold this lane (decided already, or the vehicle is gone).
    Release release(const std::string& id, bool accept);

private:
    struct Curtains {
        const std::string& first;
        const std::string& firstSeen;
        const std::string& second;
    };
    Curtains curtains() const;
    const std::string& curtainAddress() const;
    TCarnoCamera& camera() const;
    std::optional<std::string> settledAmount() const;
    std::optional<double> jumpKg() const;
    std::optional<double> tarePercent() const;
    // The truck's empty weight strays from its history: the weighing is held.
    Task<bool> tareStrays(const Steps& steps);
    // The weighing waits for an operator: alarm row, status bar, the driver told driverText.
    void hold(const AlarmKind& what, const std::string& figures, double kg, const char* driverText);

    StationContext& m_context;
    const ScaleSide m_side;
    Note m_note;
    lane::CurtainWatch m_curtains;
    SettleWindow m_settle;
    // A settled weight the backend refused waits for the next decision, not the next reading.
    bool m_settleRefused = false;

    // The checks of the vehicle in work.
    std::string m_heldBy;
    const char* m_heldText = "";
    bool m_checksPassed = false; // an operator accepted its weighing
    std::optional<double> m_lastKg;
    std::string m_lastCurtains;
    // A step seen, waiting for the next curtain reading: the curtains are read on a timer of
    // their own, and a truck that moved may show in the weight before it shows there.
    struct Step {
        std::string figures;
        double kg = 0;
        std::string curtains;
        unsigned curtainReads = 0;
    };
    std::optional<Step> m_step;
    // The zero check: since when the scale reads at zero (unset: not at zero), and the plate
    // that waits for it.
    std::optional<std::chrono::steady_clock::time_point> m_zeroSince;
    std::optional<std::chrono::steady_clock::time_point> m_lastZeroReading;
    std::optional<std::string> m_waitingForZero;
    std::optional<std::chrono::steady_clock::time_point> m_zeroWaitSince;
    bool m_zeroTold = false;     // the driver of the waiting plate was told
    bool m_offZero = false;      // the newest reading failed or lay beyond zeroKg
    bool m_zeroAlarmRaised = false;
    bool atZero() const;
    // The waiting driver is told why the barrier stays shut, and the alarm raised.
    void tellNotZero();
    unsigned m_curtainReads = 0;
    int m_alarms = 0;

    struct ParsedSetup {
        bool on = false;
        std::string seconds;
        std::string kg;
        std::string jumpKg;
        std::string tarePercent;
        std::string zeroKg;
        StableWeighSetup setup;
        std::optional<double> jump;
        std::optional<double> tare;
        std::optional<double> zero;
    };
    const ParsedSetup& parsed() const;
    mutable std::optional<ParsedSetup> m_setup;
};

} // namespace station
