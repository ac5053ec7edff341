#include "workflow/ScaleWeighing.h"

#include "devices/LaneFrames.h"
#include "devices/TCarnoCamera.h"
#include "services/Clock.h"
#include "services/DailyLog.h"
#include "services/LaneJournal.h"
#include "services/ScaleReaders.h"
#include "util/Result.h"
#include "util/StationSettings.h"
#include "util/TextUtils.h"
#include "util/WeightFormat.h"
#include "workflow/LaneSupport.h"
#include "workflow/LaneTimer.h"
#include "workflow/StationContext.h"
#include "workflow/StationUi.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

namespace station {

namespace {

constexpr int kReadIntervalMs = 1000;
// Told to a driver whose weighing waits for an operator.
constexpr const char* kHeldText = "称重异常,请联系管理员";
constexpr const char* kTareText = "皮重异常,请联系管理员";
constexpr const char* kNotZeroText = "地磅未归零,请稍候";
// The scale is at zero once its readings stayed there this long, read at least this often.
constexpr auto kZeroFor = std::chrono::milliseconds(1000);
constexpr auto kZeroGap = std::chrono::milliseconds(2500);
// A plate waits this long untold while the scale reads at zero but not yet for its second.
constexpr auto kUntoldZeroWait = std::chrono::milliseconds(3000);
// The empty weight is held against the median of this many of the truck's last ones, when
// there are at least kShortestTareHistory.
constexpr std::size_t kTareHistory = 5;
constexpr std::size_t kShortestTareHistory = 3;

} // namespace

ScaleWeighing::ScaleWeighing(StationContext& context, ScaleSide side, Note note)
    : m_context(context)
    , m_side(side)
    , m_note(std::move(note))
{
}

// Parses the settings texts once and compares the raw texts on later calls, so a changed setting
// takes effect at the next call. The reference points into m_setup, whose contents are replaced
// when a setting changes; do not keep it across a co_await.
const ScaleWeighing::ParsedSetup& ScaleWeighing::parsed() const
{
    const StationSettings& s = m_context.settings;
    if (!m_setup || m_setup->on != s.stableWeigh || m_setup->seconds != s.stableSeconds || m_setup->kg != s.stableKg
        || m_setup->jumpKg != s.jumpKg || m_setup->tarePercent != s.tareCheckPercent || m_setup->zeroKg != s.zeroKg) {
        // Empty, not a number or not above 0: the check is off.
        const auto bound = [](const std::string& text) {
            std::optional<double> value = parseDecimal(lane::trimmed(text));
            // The negated form also drops NaN. "0" and "-5" both end as nullopt, which switches
            // that check off.
            if (value && !(std::isfinite(*value) && *value > 0))
                value.reset();
            return value;
        };
        m_setup = ParsedSetup{s.stableWeigh, s.stableSeconds,          s.stableKg,       s.jumpKg, s.tareCheckPercent,
                              s.zeroKg, StableWeighSetup::from(s), bound(s.jumpKg), bound(s.tareCheckPercent),
                              bound(s.zeroKg)};
    }
    return *m_setup;
}

const StableWeighSetup& ScaleWeighing::setup() const
{
    return parsed().setup;
}

std::optional<double> ScaleWeighing::jumpKg() const
{
    return parsed().jump;
}

std::optional<double> ScaleWeighing::tarePercent() const
{
    return parsed().tare;
}

// The members are references into the context, not copies. Code that must compare with an earlier
// state has to copy the strings, as watchReading does.
ScaleWeighing::Curtains ScaleWeighing::curtains() const
{
    const StationContext& c = m_context;
    if (m_side == ScaleSide::Arrival)
        return {c.curtain1, c.curtain1Seen, c.curtain2};
    return {c.curtain3, c.curtain3Seen, c.curtain4};
}

const std::string& ScaleWeighing::curtainAddress() const
{
    return m_side == ScaleSide::Arrival ? m_context.settings.raster11 : m_context.settings.raster21;
}

TCarnoCamera& ScaleWeighing::camera() const
{
    return m_side == ScaleSide::Arrival ? m_context.arrivalPlateCamera() : m_context.leavePlateCamera();
}

// The count goes up for successful readings only. watchReading uses it to tell that a curtain
// reading has come in since it saw a step, so during an outage a step stays unconfirmed.
void ScaleWeighing::curtainsRead()
{
    ++m_curtainReads;
    if (m_curtains.read())
        m_note(JournalKind::DeviceOnline, "", "光栅恢复正常 " + curtainAddress(), std::nullopt);
}

void ScaleWeighing::curtainsUnknown(const Error& error, bool driverWaits, double weight)
{
    StationContext& c = m_context;
    if (m_curtains.failed()) {
        const std::string reason = lane::shortText(error.message);
        const std::string text =
            std::string(lane::kCurtainFault) + " " + curtainAddress() + (reason.empty() ? "" : " (" + reason + ")");
        m_note(JournalKind::DeviceOffline, std::to_string(error.code), text, std::nullopt);
        writeErrorLog(modeWord(c.stationMode) + " " + text);
    }
    // The driver waiting to be weighed is told why nothing happens, as often as any guidance.
    if (driverWaits && m_curtains.dueToShow(c.clock.steadyNow(), std::chrono::milliseconds(c.decisionIntervalMs()))) {
        c.ui.showMessage(lane::kCurtainFault);
        camera().sendLaneMessage(lane::kCurtainFault, kDisplayCommand, 2);
        m_note(JournalKind::Guidance, "", lane::kCurtainFault, weight);
    }
}

bool ScaleWeighing::positioned() const
{
    const Curtains k = curtains();
    return m_curtains.known() && lane::standsInPlace(k.firstSeen, k.first, k.second);
}

void ScaleWeighing::newVehicle()
{
    m_settle.clear();
    m_heldBy.clear();
    m_checksPassed = false;
    m_lastKg.reset();
    m_lastCurtains.clear();
    m_step.reset();
    m_waitingForZero.reset();
    m_zeroWaitSince.reset();
    m_zeroTold = false;
    m_zeroAlarmRaised = false;
}

bool ScaleWeighing::beginStanding()
{
    if (!settling())
        return false;
    m_settle.clear();
    m_settleRefused = false;
    return true;
}

void ScaleWeighing::addReading(std::optional<double> kg, std::optional<bool> stable)
{
    m_settle.add(m_context.clock.steadyNow(), kg, stable);
}

std::optional<std::string> ScaleWeighing::settledAmount() const
{
    return m_settle.settledTonnes(setup(), m_context.minWeighAmount);
}

// After a refusal by the backend this yields nothing until decide clears m_settleRefused. Without
// that, fast scale readings would report the same refused weight again several times a second.
std::optional<std::string> ScaleWeighing::amountNow(const std::string& plate) const
{
    if (holding() || m_settleRefused || lane::trimmed(plate).empty() || !positioned())
        return std::nullopt;
    return settledAmount();
}

std::string ScaleWeighing::weighedNote() const
{
    return settleNote(setup(), m_settle);
}

// Runs its tests from the cheapest reason to do nothing down to the weighing, and the first that
// applies ends the interval. The strings are taken by value because the coroutine may still need
// them after its caller has moved on.
Task<void> ScaleWeighing::decide(std::string plate, std::string shown, Weigh weigh)
{
    if (lane::trimmed(plate).empty())
        co_return;
    const double weight = decimalOrZero(shown);
    // Written as !(weight > 0) so that NaN stops here as well as zero and negative amounts.
    if (!(weight > 0) || weight < m_context.minWeighAmount)
        co_return;
    // The curtains' state is not known: the curtain tick tells the driver.
    if (!m_curtains.known())
        co_return;

    StationContext& c = m_context;
    TCarnoCamera& lane = camera();
    const auto guide = [&](const std::string& text, const std::string& spoken) {
        c.ui.showMessage(text);
        lane.sendLaneMessage(spoken, kVoiceCommand, 1);
        m_note(JournalKind::Guidance, "", spoken, weight);
    };
    const Curtains k = curtains();
    if (k.firstSeen == "0") {
        guide("请上磅！", "请上磅");
        co_return;
    }
    // The first curtain alone interrupted means the tail is still outside, the second alone means
    // the head is past the end. Equal values of the two curtains match neither test and go on to
    // the steps below.
    if (k.first == "1" && k.second == "0") {
        guide("请向前一点,车尾未上磅", "请向前一点,车尾未上磅");
        co_return;
    }
    if (k.second == "1" && k.first == "0") {
        guide("请后退一点,车头超出磅", "请后退一点,车头超出磅");
        co_return;
    }
    // A step in the weight is waiting for the next curtain reading. The driver is told nothing,
    // since watchReading will soon either drop the step or turn it into a hold.
    if (m_step)
        co_return;
    if (!m_heldBy.empty()) {
        // Held for an operator: the driver is told once an interval why he waits.
        lane.sendLaneMessage(m_heldText, kDisplayCommand, 2);
        lane.sendLaneMessage(m_heldText, kVoiceCommand, 1);
        co_return;
    }

    if (settling()) {
        // The decision keeps its cadence for the driver: weigh what has settled, or ask him to
        // stand still, never faster than once an interval.
        m_settleRefused = false;
        // Clearing the refusal here gives a refused weight one new attempt per decision interval.
        const std::optional<std::string> amount = settledAmount();
        if (amount) {
            co_await weigh(*amount);
            co_return;
        }
        lane.sendLaneMessage(kStandStillText, kDisplayCommand, 2);
        lane.sendLaneMessage(kStandStillText, kVoiceCommand, 1);
        m_note(JournalKind::Guidance, "", std::string(kStandStillText) + " (波动 " + formatWeight(m_settle.spreadKg()) + "kg)",
               weight);
        co_return;
    }
    // Without the stable-weight option the amount on the display is weighed as it stands, with no
    // test of how long it has been steady.
    co_await weigh(lane::trimmed(shown));
}

// Checks the empty weight, reports, stops the decision timer and then runs the follow-up, in that
// order. steps is held by value for the whole coroutine, but busy is a reference and must outlive
// it.
Task<void> ScaleWeighing::weighOnce(bool& busy, Steps steps)
{
    // A decision that came while this one waited for the backend must not weigh again.
    if (busy || holding())
        co_return;
    lane::BusyScope scope(busy);
    // Remembered before the first co_await, because the setting may change while the backend is
    // asked and the steps below must agree with how this weighing began.
    const bool settlingNow = settling();
    try {
        // Comes before the report so that a straying weight is held without having reached the
        // backend.
        if (co_await tareStrays(steps))
            co_return;
        // On a refusal the decision timer is not stopped, so a later interval can try again.
        if (!co_await steps.report()) {
            m_settleRefused = settlingNow;
            co_return;
        }
        // Stopped before the ticket, so that no later decision weighs this vehicle again.
        steps.decision->stop();
        if (settlingNow) {
            // The readings of the finished weighing are dropped so that they cannot yield a second
            // amount for it, and the scale goes back from the fast settling pace to the usual one.
            m_settle.clear();
            if (steps.reading->running())
                steps.reading->setInterval(kReadIntervalMs);
        }
        // Written after the backend took the weight, so refused and held weights stay out of the
        // history that tareStrays reads. The weight is in tonnes, as the median comparison
        // expects.
        if (steps.emptyWeighing && tarePercent())
            m_note(JournalKind::Tare, "", "", decimalOrZero(steps.amount));
        co_await steps.after();
    } catch (const std::exception& error) {
        // The exception ends here and does not reach the caller. If it came before the stop above,
        // the decision timer has not been stopped and a later interval tries again.
        lane::writeGuardedError(steps.where, error.what());
    }
}

// Works in two stages: a step beyond the bound is first noted in m_step, then confirmed once a
// newer curtain reading shows the same state. With a bound of 500, 12000 kg followed by 15000 kg
// at curtain count 7 is noted; the weighing is held at the first scale reading after the count
// reaches 8, if the curtains are unchanged and the truck is in place.
void ScaleWeighing::watchReading(std::optional<double> kg, std::optional<bool> stable)
{
    const std::optional<double> bound = jumpKg();
    if (!bound || !m_heldBy.empty() || m_checksPassed) {
        m_step.reset();
        return;
    }
    // Only readings of a vehicle standing in place, read through and not called moving, are
    // compared; a curtain that changed in between explains any step.
    const Curtains k = curtains();
    // A copy of the three states as one string, so that a later call can compare against it after
    // the context has changed.
    const std::string curtainsNow = k.first + k.firstSeen + k.second;
    if (m_step && m_curtainReads != m_step->curtainReads) {
        const Step step = *m_step;
        m_step.reset();
        // If the curtains did change, the step is dropped and this reading goes on below as an
        // ordinary one.
        if (curtainsNow == step.curtains && positioned()) {
            hold(kJumpAlarm, step.figures, step.kg, kHeldText);
            return;
        }
    }
    // Forgetting the last weight means that two readings are not compared across a failure, a
    // movement or a truck out of place. A step still waiting is given up too.
    if (!kg || stable == std::optional<bool>(false) || !positioned()) {
        m_lastKg.reset();
        m_step.reset();
        return;
    }
    // A difference equal to the bound passes. While a step is pending it is not replaced, so the
    // alarm shows the figures of the first jump.
    if (!m_step && m_lastKg && curtainsNow == m_lastCurtains && std::abs(*kg - *m_lastKg) > *bound)
        m_step = Step{formatWeight(*m_lastKg) + "kg → " + formatWeight(*kg) + "kg", *kg, curtainsNow, m_curtainReads};
    m_lastKg = kg;
    m_lastCurtains = curtainsNow;
}

// Setting m_heldBy is what blocks the weighing, through holding(); the rest informs the operator
// and the driver. kg is in kilograms and is divided by 1000 for the journal.
void ScaleWeighing::hold(const AlarmKind& what, const std::string& figures, double kg, const char* driverText)
{
    StationContext& c = m_context;
    const std::int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(c.clock.now().time_since_epoch()).count();
    // Unique among the instances and their restarts: the lane, the kind, the wall clock and a count.
    m_heldBy = alarmId(m_side == ScaleSide::Arrival ? JournalLane::Arrival : JournalLane::Leave, what.name, nowMs,
                       ++m_alarms);
    m_heldText = driverText;
    const std::string text = std::string(what.label) + " " + figures;
    m_note(JournalKind::Alarm, m_heldBy, text, kg / 1000.0);
    writeErrorLog(modeWord(c.stationMode) + " " + text);
    c.ui.showMessage(text);
    camera().sendLaneMessage(driverText, kDisplayCommand, 2);
    camera().sendLaneMessage(driverText, kVoiceCommand, 1);
}

// Returns true when it has put the weighing on hold, and the caller must then not report. A
// weighing an operator has accepted skips the check, or it would be held again for the same
// weight.
Task<bool> ScaleWeighing::tareStrays(const Steps& steps)
{
    const std::optional<double> percent = tarePercent();
    if (!steps.emptyWeighing || !percent || m_checksPassed)
        co_return false;
    StationContext& c = m_context;
    auto reading = c.away(static_cast<ExchangeKey>(steps.exchanges),
                          [&journal = c.journal, plate = lane::trimmed(steps.plate)] {
                              return journal.lastWeights(JournalKind::Tare, plate, kTareHistory);
                          });
    std::vector<double> history = co_await reading;
    if (history.size() < kShortestTareHistory)
        co_return false;
    // The median needs sorted values. For 15.2, 15.0, 15.4 and 15.1 the middle pair is 15.1 and
    // 15.2, giving 15.15; one odd weight in the history hardly moves it.
    std::sort(history.begin(), history.end());
    const std::size_t n = history.size();
    const double median = n % 2 ? history[n / 2] : (history[n / 2 - 1] + history[n / 2]) / 2;
    const double tonnes = decimalOrZero(steps.amount);
    // Compares percentages without dividing. With a median of 15 and 5 percent the limit is 75:
    // 15.6 tonnes gives 60 and passes, 15.9 gives 90 and is held. A median not above 0 disables
    // the check.
    if (!(median > 0) || std::abs(tonnes - median) * 100 <= *percent * median)
        co_return false;
    hold(kTareAlarm,
         "本次 " + formatWeight(tonnes) + "吨 近" + std::to_string(n) + "次中位 " + formatWeight(median) + "吨",
         tonnes * 1000, kTareText);
    co_return true;
}

void ScaleWeighing::zeroReading(std::optional<double> kg, std::optional<bool> stable)
{
    const std::optional<double> bound = parsed().zero;
    const auto now = m_context.clock.steadyNow();
    // A gap in the readings breaks the run as a reading off zero does.
    const bool gap = !m_lastZeroReading || now < *m_lastZeroReading || now - *m_lastZeroReading > kZeroGap;
    m_lastZeroReading = now;
    m_offZero = bound && (!kg || std::abs(*kg) > *bound);
    if (!bound || !kg || stable == std::optional<bool>(false) || std::abs(*kg) > *bound)
        m_zeroSince.reset();
    else if (!m_zeroSince || gap)
        m_zeroSince = now;
    if (m_waitingForZero && !m_zeroTold && !atZero() && (m_offZero || now - *m_zeroWaitSince >= kUntoldZeroWait))
        tellNotZero();
}

// The run is measured up to the last reading, not up to now, so a single reading cannot prove zero
// by growing old. Readings at 0 and 1000 ms suffice, and the result lapses 2500 ms after the last
// one.
bool ScaleWeighing::atZero() const
{
    if (!m_zeroSince || !m_lastZeroReading)
        return false;
    return *m_lastZeroReading - *m_zeroSince >= kZeroFor && m_context.clock.steadyNow() - *m_lastZeroReading <= kZeroGap;
}

bool ScaleWeighing::mayAdmit(const std::string& plate)
{
    if (!zeroCheck() || atZero())
        return true;
    if (!m_waitingForZero || *m_waitingForZero != plate) {
        m_waitingForZero = plate;
        m_zeroWaitSince = m_context.clock.steadyNow();
        m_zeroTold = false;
    }
    // Right behind another truck the scale reads zero but not yet for its second: that is no
    // alarm for the operator, nor news for the driver, unless it lasts (see zeroReading).
    if (!m_zeroTold && m_offZero)
        tellNotZero();
    return false;
}

void ScaleWeighing::tellNotZero()
{
    m_zeroTold = true;
    const std::string plate = m_waitingForZero.value_or(std::string());
    StationContext& c = m_context;
    c.ui.showMessage(std::string(kNotZeroText) + " " + plate);
    camera().sendLaneMessage(kNotZeroText, kDisplayCommand, 1);
    camera().sendLaneMessage(kNotZeroText, kVoiceCommand, 1);
    if (!m_zeroAlarmRaised) {
        m_zeroAlarmRaised = true;
        const std::int64_t nowMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(c.clock.now().time_since_epoch()).count();
        const std::string id = alarmId(m_side == ScaleSide::Arrival ? JournalLane::Arrival : JournalLane::Leave,
                                       kZeroAlarm.name, nowMs, ++m_alarms);
        // The row names the truck that waits: the lane has no vehicle of its own yet.
        c.note(m_side == ScaleSide::Arrival ? JournalLane::Arrival : JournalLane::Leave, plate, {}, JournalKind::Alarm, id,
               std::string(kZeroAlarm.label) + " 等待 " + plate);
    }
}

bool ScaleWeighing::waitsForZero(const std::string& plate, LaneTimer& reading)
{
    const std::string& scale = m_side == ScaleSide::Arrival ? m_context.settings.weight11 : m_context.settings.weight22;
    // The order matters: mayAdmit informs the driver and records the plate, so it must not run for
    // a lane without a scale, where no reading could end the wait.
    if (scale.empty() || mayAdmit(plate))
        return false;
    // A timer already running keeps its own pace, which may be the faster one of a settling truck.
    if (!reading.running()) {
        reading.setInterval(kReadIntervalMs);
        reading.start();
    }
    return true;
}

std::optional<std::string> ScaleWeighing::readyToAdmit()
{
    if (!m_waitingForZero || !atZero())
        return std::nullopt;
    m_zeroAlarmRaised = false;
    m_zeroTold = false;
    m_zeroWaitSince.reset();
    return std::exchange(m_waitingForZero, std::nullopt);
}

// Acts only on the id that holds the lane now, so a late decision about an earlier truck cannot
// free the present one. It weighs nothing itself: after an acceptance the next decide does.
ScaleWeighing::Release ScaleWeighing::release(const std::string& id, bool accept)
{
    if (m_heldBy.empty() || id != m_heldBy)
        return Release::NotHeld;
    m_heldBy.clear();
    // The weight from before the hold must not serve as the base for a new comparison.
    m_lastKg.reset();
    // The held text stood on the display's second line; left there it would tell a truck sent
    // back, and the next truck after it, to wait for an operator who has already decided.
    camera().sendLaneMessage("", kDisplayCommand, 2);
    if (!accept)
        return Release::Refused;
    // Stays set until newVehicle, so both the step check and the empty-weight check are skipped
    // for the rest of this truck's stay.
    m_checksPassed = true;
    return Release::Accepted;
}

} // namespace station
