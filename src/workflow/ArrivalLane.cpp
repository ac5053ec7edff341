/*
 * Takes a vehicle through the arrival side of a weighbridge: a plate from a camera or the operator
 * is put to the backend, an accepted vehicle gets the gate opened, is weighed, and the lane is
 * cleared when it drives off. checkArrival() leads to admit(), startArriveWeigh() then runs the
 * scale and curtain timers, the curtain tick starts the decision timer, and weighNow() reports the
 * weight. The state moves from empty to kAdmitted to kArriveWeighed and back, and decides what
 * each tick may do. Curtain flags live in the shared StationContext. The vehicle's fields must be
 * set before weighing starts and journalled before they are emptied.
 */
#include "workflow/ArrivalLane.h"

#include "devices/LaneFrames.h"
#include "devices/TCarnoCamera.h"
#include "printing/TicketPrinter.h"
#include "record/WeighOrder.h"
#include "services/BackendApi.h"
#include "services/Clock.h"
#include "services/DailyLog.h"
#include "services/LaneCommands.h"
#include "services/LaneJournal.h"
#include "services/ScaleReaders.h"
#include "util/Result.h"
#include "util/StationSettings.h"
#include "util/TextUtils.h"
#include "util/WeightFormat.h"
#include "workflow/LaneReply.h"
#include "workflow/LaneSupport.h"
#include "workflow/LaneTimer.h"
#include "workflow/StationContext.h"
#include "workflow/StationUi.h"

#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace station {

using lane::BusyScope;
using lane::guarded;
using lane::kServiceDown;
using lane::sameText;
using lane::ticketNote;
using lane::trimmed;

namespace {

// Pause between two rounds for a refused plate. The timer is stopped while a round is being asked,
// so the time the backend takes comes on top.
constexpr int kPollIntervalMs = 10000;
constexpr int kReadIntervalMs = 1000;
// Holds only until the first use: startArriveWeigh() sets kReadIntervalMs before it starts the
// curtain timer.
constexpr int kRasterIntervalAsCreated = 1333;
// Counted in curtain ticks, which come every kReadIntervalMs, so an empty scale clears a weighed
// lane after about 30 seconds at the earliest.
constexpr int kZeroTicksBeforeClearing = 30;


bool isBlank(std::string_view text)
{
    return trimmed(text).empty();
}


// The backend takes a weight as plain decimal text, as short as it can be written (35.78).
std::string shortestDecimal(double value)
{
    // Fixed notation keeps an exponent out of the text. The longest finite double needs fewer than
    // 330 characters written this way, so 400 are enough.
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc())
        return formatWeight(value);
    return std::string(buffer, end);
}

void voice(TCarnoCamera& camera, const std::string& text)
{
    camera.sendLaneMessage(text, kVoiceCommand, 1);
}

void display(TCarnoCamera& camera, const std::string& text, int window)
{
    camera.sendLaneMessage(text, kDisplayCommand, window);
}

// The read's mark lasts as long as its handling, however that ends.
struct ReadMarkScope {
    // Refers to the lane's own member. Once it is reset, admissionMark() falls back to the next
    // picture number, so a later manual entry cannot pick up the mark of an old read.
    std::optional<std::uint64_t>& mark;
    ~ReadMarkScope() { mark.reset(); }
};



} // namespace

// The timers are created here but not started. Their handlers do no work themselves: each posts
// its tick to m_sequence, which gets a function that creates the coroutine. The handlers capture
// this, so the lane must stay at its address for as long as a timer can fire.
ArrivalLane::ArrivalLane(StationContext& context)
    : m_context(context)
    , m_weighing(context, ScaleSide::Arrival,
                 [this](JournalKind kind, std::string code, std::string text, std::optional<double> weight) {
                     // The weighing journals through the lane, so its entries carry the plate and
                     // order id the lane holds at that moment.
                     note(kind, std::move(code), std::move(text), weight);
                 })
    , m_inputTimer(context.timers.createTimer("inputTimer", kPollIntervalMs))
    , m_arriveWeighTimer(context.timers.createTimer("arriveWeighTimer", kReadIntervalMs))
    , m_arriveRasterTimer(context.timers.createTimer("arriveRasterTimer", kRasterIntervalAsCreated))
    , m_finishArriveWeigh(context.timers.createTimer("finishArriveWeigh", context.decisionIntervalMs()))
{
    m_inputTimer->setHandler(
        [this] { m_sequence.postTick("inputTimerTimer", *m_inputTimer, [this] { return inputTimerTimer(); }); });
    m_arriveWeighTimer->setHandler([this] {
        m_sequence.postTick("arriveWeighTimerTimer", *m_arriveWeighTimer, [this] { return arriveWeighTimerTimer(); });
    });
    m_arriveRasterTimer->setHandler([this] {
        m_sequence.postTick("arriveRasterTimerTimer", *m_arriveRasterTimer, [this] { return arriveRasterTimerTimer(); });
    });
    m_finishArriveWeigh->setHandler([this] {
        m_sequence.postTick("finishArriveWeighTimer", *m_finishArriveWeigh, [this] { return finishArriveWeighTimer(); });
    });
}

ArrivalLane::~ArrivalLane() = default;

// The text of the label is the state itself; there is no separate state field. It holds an empty
// text, kAdmitted or kArriveWeighed, and an empty one means the lane is free for the next
// admission.
bool ArrivalLane::isAdmitted() const
{
    return m_lbl_inputPlate == kAdmitted;
}

bool ArrivalLane::isWeighed() const
{
    return m_lbl_inputPlate == kArriveWeighed;
}

void ArrivalLane::setEdtInputPlate(std::string text)
{
    m_edt_inputPlate = std::move(text);
    m_context.ui.showLaneField(LaneField::EdtInputPlate, m_edt_inputPlate);
}

// Stores the text without calling showLaneField(), unlike setEdtInputPlate(), so the field on the
// screen is not written.
void ArrivalLane::setInputPlateText(std::string text)
{
    m_edt_inputPlate = std::move(text);
}

// The one place that assigns m_lbl_inputPlate, so the label on the screen and the state that the
// ticks decide by change together.
void ArrivalLane::setLaneState(const char* state)
{
    m_lbl_inputPlate = state;
    m_context.ui.showLaneField(LaneField::LblInputPlate, m_lbl_inputPlate);
}

// The shown text is kept because arriveWeighTimerTimer() hands it to the scale reader and redraws
// only when the text that comes back differs.
void ArrivalLane::showWeight(const std::string& weight)
{
    m_weighDisplay = weight + " " + m_context.weighUnit;
    m_context.ui.showWeight(WeightDisplay::Arrival, m_weighDisplay);
}

// m_pollMark is left standing, since checkArrival() sets it anew before it starts the timer again.
void ArrivalLane::stopPolling()
{
    m_inputTimer->stop();
    m_pollPlate.clear();
    m_pollCount = 0;
}

void ArrivalLane::refreshListIfShown()
{
    const ListTab tab = m_context.ui.shownListTab();
    if (tab == ListTab::Present || tab == ListTab::NotArrived)
        m_context.ui.refreshVehicleList();
}

void ArrivalLane::startWeighingQuietly()
{
    // The admission stands whatever happens while the weighing starts.
    guarded("startArriveWeigh", [this] { startArriveWeigh(); });
}

// Names the vehicle from the lane's fields: the admitted plate, or the last plate asked about when
// none is admitted. Callers that clear the lane must therefore write their entry first, or it
// loses the order id and perhaps the right plate.
void ArrivalLane::note(JournalKind kind, std::string code, std::string text, std::optional<double> weight,
                       std::string picture, std::string clip)
{
    const std::string& plate = m_weigh_inputPlate.empty() ? m_last_inputPlate : m_weigh_inputPlate;
    m_context.note(JournalLane::Arrival, plate, m_print_inputPlate, kind, std::move(code), std::move(text), weight,
                   std::move(picture), std::move(clip));
}

// Called only when the retries are used up, so a failing service gives one journal entry and one
// message per request, not one per attempt.
void ArrivalLane::serviceInterrupted(const std::string& place, TCarnoCamera& camera)
{
    note(JournalKind::ServiceDown, "-1", place);
    m_context.ui.showMessage(std::string(kServiceDown) + "(" + place + ")");
    display(camera, kServiceDown, 1);
}

// Brings the lane to its idle state from any point. The queued work goes first, so that no tick
// posted for the old vehicle runs against the emptied fields.
void ArrivalLane::reset()
{
    // Whatever the lane was waiting for belongs to the state that goes now.
    m_sequence.clear();
    // A curtain tick returns at once while its flag is set, and weighOnce() is handed the other
    // one, so a flag left over from dropped work would hold up the next vehicle.
    m_arriveRasterBusy = false;
    m_arriveWeighBusy = false;

    stopPolling();
    m_arriveRasterTimer->stop();
    m_arriveWeighTimer->stop();
    m_finishArriveWeigh->stop();
    // The decision interval is asked for again here, so a changed value takes effect with a reset.
    m_finishArriveWeigh->setInterval(m_context.decisionIntervalMs());
    m_arriveWeighTimer->setInterval(kReadIntervalMs);
    m_weighing.newVehicle();

    setEdtInputPlate("");
    m_last_inputPlate.clear();
    setLaneState("");
    m_weigh_inputPlate.clear();
    m_print_inputPlate.clear();
    m_vehicle = LaneVehicle();
    m_Edt_weigh11.clear();
    m_Edt_arriveWeigh.clear();
    // curtain1 is the state of the curtain now, curtain1Seen remembers that it was interrupted
    // since the flags were last cleared. Curtains 3 and 4 are not touched by this lane's reset.
    m_context.curtain1 = "0";
    m_context.curtain1Seen = "0";
    m_context.curtain2 = "0";
    m_context.curtain2Seen = "0";
    m_weighing.forgetCurtains();
    showWeight("0");

    // The Monitor always shows the arrival weight; the arrival instance reads the scale
    // only while a vehicle is weighed.
    if ((m_context.stationMode == StationMode::Monitor || m_weighing.zeroCheck()) && !m_context.settings.weight11.empty()) {
        // The tag of this timer holds the count of failed readings. 0 counts as online, so the
        // first failure after a reset is journalled as a change.
        m_arriveWeighTimer->setTag(0);
        m_arriveWeighTimer->start();
    }
}

// A read admits in Arrival mode, and otherwise only with handWorkArrive set while no other
// instance works the lane. A Monitor that may not admit just shows the plate. The plate is taken
// by value because the caller's text may be gone when the coroutine resumes; the camera is a
// reference and must outlive it.
Task<void> ArrivalLane::onArrivalPlate(std::string plate, TCarnoCamera& camera)
{
    const bool admits = m_context.stationMode == StationMode::Arrival
        || (m_context.settings.handWorkArrive && !m_context.laneWorkedElsewhere(CameraLane::Arrival));
    if (admits) {
        m_context.trace("进场服务识别车牌号成功！开始自动进场");
        m_context.note(JournalLane::Arrival, plate, {}, JournalKind::PlateRead);
        setEdtInputPlate(plate);
        // The picture of this read shows the vehicle an admission now lets in.
        m_readMark = m_context.plateReadMark(CameraLane::Arrival, plate);
        const ReadMarkScope scope{m_readMark};
        // Only a free lane is held back for an empty scale. A plate that has to wait is taken up
        // later by arriveWeighTimerTimer(), when readyToAdmit() hands it back.
        if (m_lbl_inputPlate.empty() && m_weighing.waitsForZero(plate, *m_arriveWeighTimer))
            co_return;
        // With printAfterArriveWeigh the ticket follows the weighing, never the admission.
        if (co_await checkArrival(plate, camera, m_context.inputPollRounds(), m_context.retries()))
            startWeighingQuietly();
        co_return;
    }
    if (m_context.stationMode == StationMode::Monitor) {
        // Compared before the box is overwritten, so repeated reads of one standing vehicle do not
        // refresh the list each time.
        if (!sameText(m_edt_inputPlate, plate))
            refreshListIfShown();
        setEdtInputPlate(plate);
    }
}

// Returns true only after admit() has run; the caller must then start the weighing. The plate is
// asked as read and then, with inputLike "1", in its fuzzy form. An interruption repeats the whole
// check with one retry less, so retries = 2 gives at most three passes. A refusal starts the
// polling, whereas a reply that could not be parsed ends the check without it.
Task<bool> ArrivalLane::checkArrival(std::string plate, TCarnoCamera& camera, int pollRounds, int retries)
{
    plate = trimmed(plate);

    // The plate is not compared: a second read of the vehicle on the lane is told the same.
    if (!m_last_inputPlate.empty() && (isAdmitted() || isWeighed()) && !m_weigh_inputPlate.empty()) {
        voice(camera, "请排队,等待前车过磅");
        m_context.note(JournalLane::Arrival, plate, {}, JournalKind::Queued, {},
                       "请排队,等待前车过磅 (车道上: " + m_weigh_inputPlate + ")");
        co_return false;
    }
    // For a plate that is not blank this is reached only when m_weigh_inputPlate is empty, as
    // clearArrivalLane() leaves it while the state still says weighed. The vehicle that just left
    // is then not sent to the backend again.
    if (sameText(m_last_inputPlate, plate) && (isAdmitted() || isWeighed()))
        co_return false;

    setLaneState("");
    // Set before the request goes out. Polling continues only while m_pollPlate matches this
    // field, so asking about another vehicle also keeps a round already under way from starting
    // the timer again.
    m_last_inputPlate = plate;
    if (m_inputTimer->running())
        stopPolling();

    const std::string base = m_context.settings.serverIp;
    LaneReply reply = co_await m_context.askReply(kArrivalExchanges, &BackendApi::arrive, base, plate, "");
    if (!reply.parsed)
        co_return false;
    if (reply.accepted()) {
        admit(reply, plate, camera, admissionMark());
        co_return true;
    }

    bool interrupted = reply.serviceInterruption();
    if (!interrupted && m_context.settings.inputLike == "1") {
        // The fuzzy form goes into the second plate argument with the first one empty: "闽AR2346"
        // is asked as "AR2346". This reply replaces the first one, so the code and message used
        // below are those of the fuzzy question.
        LaneReply fuzzyReply = co_await m_context.askReply(kArrivalExchanges, &BackendApi::arrive, base, "", filterChars(plate));
        reply = std::move(fuzzyReply);
        if (!reply.parsed)
            co_return false;
        if (reply.accepted()) {
            admit(reply, plate, camera, admissionMark());
            co_return true;
        }
        interrupted = reply.serviceInterruption();
    }
    if (interrupted) {
        // Done before the retries are checked, so a rejected token is expired even after the last
        // attempt and not left for the next vehicle.
        if (reply.tokenRejected())
            m_context.backend.expireToken();
        if (retries < 1) {
            serviceInterrupted("入场判断", camera);
            co_return false;
        }
        co_return co_await checkArrival(plate, camera, pollRounds, retries - 1);
    }

    m_context.note(JournalLane::Arrival, plate, {}, JournalKind::Refused, reply.code, reply.msg);
    // These two refusals are also shown in the window and on the lane display; the others appear
    // in the journal only.
    if (reply.code == "111" || reply.code == "112") {
        m_context.ui.showMessage(reply.msg);
        display(camera, reply.msg, 1);
    }
    // pollRounds only decides whether polling starts. How many rounds are asked is read from the
    // context at each tick of inputTimerTimer().
    if (pollRounds > 0) {
        m_pollPlate = plate;
        // The vehicle polled for is the one read at the barrier.
        m_pollMark = admissionMark();
        m_inputTimer->start();
        m_pollCount = 0;
    }
    co_return false;
}

// The picture number from which the vehicle's pictures are looked for: that of the plate read
// being handled, or, when an operator admits without a read, the next one to come.
std::uint64_t ArrivalLane::admissionMark() const
{
    return m_readMark.value_or(m_context.nextPictureSequence());
}

// The state, plate and order id are set before the first note(), which takes the plate and id from
// those fields. Nothing here starts the weighing; that is left to the caller, so that a failure
// there cannot undo the admission.
void ArrivalLane::admit(const LaneReply& reply, const std::string& askedPlate, TCarnoCamera& camera,
                        std::uint64_t since)
{
    setLaneState(kAdmitted);
    const nlohmann::json& order = reply.result();
    // An admission whose reply names no vehicle would leave the lane admitted but never
    // weighed, and its plate blocked; the plate that was asked for stands in.
    std::string carNumber = trimmed(fieldText(order, "carNumber"));
    m_weigh_inputPlate = carNumber.empty() ? askedPlate : carNumber;
    // Holds the order's id, not a plate. note() writes it to the journal and printArrivalTicket()
    // queries the order by it.
    m_print_inputPlate = fieldText(order, "id");
    // A sale's first weighing is its empty one.
    m_emptyWeighing = fieldText(order, "orderType") == "0";
    // Both plates are passed because the order's plate can differ from the one that was read,
    // above all after a fuzzy match.
    m_vehicle = m_context.admittedVehicle(CameraLane::Arrival, {m_weigh_inputPlate, askedPlate}, since);
    note(JournalKind::Admitted, reply.code, reply.msg);

    if (camera.openGate())
        note(JournalKind::GateOpened, "", camera.address());
    display(camera, m_weigh_inputPlate, 1);
    display(camera, "", 2);
    voice(camera, m_weigh_inputPlate + "请上磅");
}

// True means the caller must stop, and the operator has been told why. The action is the Chinese
// verb that completes the message.
bool ArrivalLane::entryWorkedElsewhere(const char* action)
{
    // The arrival instance may be admitting or weighing this very vehicle; acting here as
    // well would admit and weigh it twice. Its window offers neither button in normal use,
    // so the operator ends it first.
    if (!m_context.laneWorkedElsewhere(CameraLane::Arrival))
        return false;
    m_context.ui.showMessage(std::string("进场服务正在运行,请先退出进场服务再") + action);
    return true;
}

// Follows the same path as a camera read, but without asking waitsForZero(). The plate is copied
// before the question is put, so a plate event that changes the box meanwhile does not change
// which vehicle the operator confirmed.
Task<void> ArrivalLane::btnInputPlateClick()
{
    const std::string plate = trimmed(m_edt_inputPlate);
    if (plate.empty())
        co_return;
    if (entryWorkedElsewhere("手动入场"))
        co_return;
    if (!m_context.ui.askYesNo("是否确认 该车辆手动入场？", "提示信息"))
        co_return;
    m_context.modeTrace("开始手工进场");
    TCarnoCamera& camera = m_context.laneCamera(CameraLane::Arrival);
    if (co_await checkArrival(plate, camera, m_context.inputPollRounds(), m_context.retries())) {
        startWeighingQuietly();
        refreshListIfShown();
    }
}

bool ArrivalLane::manualArrivalVisible() const
{
    switch (m_context.stationMode) {
    case StationMode::Monitor:
        return true;
    case StationMode::Arrival:
        return m_context.settings.debug;
    case StationMode::Leave:
        return false;
    }
    // Reached only by a value outside the enum. With no default label the compiler can warn when a
    // new mode is not handled above.
    return false;
}

// Enter does the same as the button, so it has to be ignored wherever the button is not offered.
Task<void> ArrivalLane::edt_inputPlateKeyPress(char32_t key)
{
    if (key != U'\r' || isBlank(m_edt_inputPlate) || !manualArrivalVisible())
        co_return;
    co_await btnInputPlateClick();
}

Task<bool> ArrivalLane::pollOnce(std::string carNumber, std::string carNumber2, TCarnoCamera& camera)
{
    LaneReply reply = co_await m_context.askReply(kArrivalExchanges, &BackendApi::arrive,
                                                            m_context.settings.serverIp, carNumber, carNumber2);
    if (!reply.accepted())
        co_return false;
    // The polled plate is passed rather than carNumber, which is empty in a fuzzy round. The mark
    // is the one saved at the refusal, since the read itself is long over.
    admit(reply, m_pollPlate, camera, m_pollMark);
    startWeighingQuietly();
    // Cleared only after admit(), which holds a reference to this very text as the plate that was
    // asked for.
    m_pollPlate.clear();
    m_pollCount = 0;
    co_return true;
}

// One polling round for a refused plate. The count starts at 0 and a round is asked while it does
// not exceed the limit: with a limit of 3 the plate is asked at counts 0, 1, 2 and 3, and the next
// tick finds 4 and reports that polling has stopped.
Task<void> ArrivalLane::inputTimerTimer()
{
    const int rounds = m_context.inputPollRounds();
    // Checked twice per tick. Before the round a lane that is merely not admitted is enough; after
    // it the state must be empty, because other work may have changed the lane during the awaits.
    const auto stillPolling = [&](bool needIdle) {
        return m_weigh_inputPlate.empty() && (needIdle ? m_lbl_inputPlate.empty() : !isAdmitted())
            && !m_pollPlate.empty() && sameText(m_pollPlate, m_last_inputPlate) && m_pollCount <= rounds;
    };
    if (!stillPolling(false)) {
        m_inputTimer->stop();
        m_context.ui.showMessage(" 停止自动轮询 车牌号【" + m_pollPlate + "】");
        m_pollPlate.clear();
        m_pollCount = 0;
        co_return;
    }

    TCarnoCamera& camera = m_context.laneCamera(CameraLane::Arrival);
    // Stopped for the length of the round, so a slow backend does not let further ticks pile up
    // behind it.
    m_inputTimer->stop();
    m_context.ui.showMessage(std::to_string(m_pollCount) + "次轮询 车牌号【" + m_pollPlate + "】");

    const std::string plate = m_pollPlate;
    // Refusals and interruptions stay silent here; the next round asks again.
    const auto poll = [&](std::string carNumber, std::string carNumber2) -> Task<bool> {
        // An exception counts as a round without success. Were it to leave this method, the
        // stopped timer would not be started again and the polling would end unnoticed.
        try {
            co_return co_await pollOnce(std::move(carNumber), std::move(carNumber2), camera);
        } catch (const std::exception& error) {
            lane::writeGuardedError("inputTimerTimer arrive", error.what());
        }
        co_return false;
    };
    // The coroutine lambda keeps its captures in the lambda object, so poll must stay a named
    // local that outlives the await. A success returns at once, with the timer already stopped.
    if (co_await poll(plate, ""))
        co_return;
    if (m_context.settings.inputLike == "1" && co_await poll("", filterChars(plate)))
        co_return;

    if (stillPolling(true)) {
        m_inputTimer->start();
        ++m_pollCount;
    }
}

// Starts the scale and curtain timers with everything cleared, but only for a lane that admit()
// has filled in. The decision timer is not started here: that waits until the curtains show the
// vehicle on the scale.
void ArrivalLane::startArriveWeigh()
{
    m_context.modeTrace("开始启动进场称重");
    if (isBlank(m_last_inputPlate) || !isAdmitted() || isBlank(m_weigh_inputPlate))
        return;

    m_arriveWeighTimer->stop();
    // A weight left from the previous vehicle must not be taken for this one's before the first
    // reading arrives.
    m_Edt_weigh11 = "0";
    showWeight("0");
    m_arriveRasterTimer->stop();
    m_weighing.newVehicle();

    m_context.curtain1 = "0";
    m_context.curtain1Seen = "0";
    m_context.curtain2 = "0";
    m_context.curtain2Seen = "0";

    m_arriveRasterTimer->setTag(0);
    m_arriveRasterTimer->setInterval(kReadIntervalMs);
    m_arriveRasterTimer->start();
    m_arriveWeighTimer->setTag(0);
    m_arriveWeighTimer->setInterval(kReadIntervalMs);
    m_arriveWeighTimer->start();
    showWeight("0");

    m_context.modeTrace("成功启动进场称重");
}

// The reading is done through away() on copies of the settings and the state, so the lane's fields
// are not touched until the result is back. The result then serves the jump watch, the zero check,
// the stable weighing and the display, in that order.
Task<void> ArrivalLane::arriveWeighTimerTimer()
{
    ArrivalWeightSetup setup;
    setup.weight11 = m_context.settings.weight11;
    setup.debug = m_context.settings.debug;
    setup.modeWord = modeWord(m_context.stationMode);
    setup.weighUnit = m_context.weighUnit;

    ArrivalScaleState state;
    state.Edt_weigh11 = m_Edt_weigh11;
    state.StaticText_AutoGetWeigh11 = m_weighDisplay;
    state.failureCount = m_arriveWeighTimer->tag();

    // Kept to see whether the reading changed the message. Only then is it shown, so a message
    // that appeared during the reading is not overwritten by the old text.
    const std::string shown = m_context.ui.shownMessage();
    std::string message = shown;
    auto reading = [&transport = m_context.transport, &processes = m_context.processes, setup, state,
                    message]() mutable {
        readArrivalWeight(transport, processes, setup, state, message);
        return std::pair(state, message);
    };
    // The exchange is named, never a temporary of the co_await (see exchange()).
    auto readingAway = m_context.away(kArrivalExchanges, std::move(reading));
    const std::pair<ArrivalScaleState, std::string> read = co_await readingAway;
    state = read.first;
    message = read.second;

    m_Edt_weigh11 = state.Edt_weigh11;
    m_scaleStable = state.Edt_weigh11 == kFailedArrivalWeight ? std::nullopt : state.stable;
    // Only a change is journalled: a count going from 0 to 1 notes the scale offline, 1 to 2 notes
    // nothing, 2 to 0 notes it online. This has to precede setTag(), which overwrites the old
    // count.
    if ((m_arriveWeighTimer->tag() == 0) != (state.failureCount == 0))
        note(state.failureCount == 0 ? JournalKind::DeviceOnline : JournalKind::DeviceOffline, "",
             "进场地磅服务 " + m_context.settings.weight11);
    m_arriveWeighTimer->setTag(state.failureCount);
    const bool failed = state.Edt_weigh11 == kFailedArrivalWeight;
    // A failed reading becomes no value rather than 0, so a scale that does not answer is not
    // mistaken for an empty one.
    const std::optional<double> kg =
        failed ? std::nullopt : std::optional(decimalOrZero(state.Edt_weigh11) * kWeighDivisor);
    if (m_finishArriveWeigh->running() && isAdmitted())
        m_weighing.watchReading(kg, state.stable);
    if (m_weighing.zeroCheck()) {
        m_weighing.zeroReading(kg, state.stable);
        // The waiting plate is asked for only while the lane is free, so it cannot displace a
        // vehicle that was admitted in the meantime.
        const std::optional<std::string> waiting = m_lbl_inputPlate.empty() ? m_weighing.readyToAdmit() : std::nullopt;
        if (waiting && co_await checkArrival(*waiting, m_context.laneCamera(CameraLane::Arrival),
                                             m_context.inputPollRounds(), m_context.retries()))
            startWeighingQuietly();
    }
    // With the stable-weight option the truck standing on the scale is weighed as soon as its
    // readings settle, not at the end of the decision interval.
    if (m_weighing.settling() && m_finishArriveWeigh->running() && isAdmitted()) {
        m_weighing.addReading(kg, state.stable);
        // There is an amount only once the weighing is ready for one. From there the path is that
        // of the decision timer, and both share m_arriveWeighBusy.
        const std::optional<std::string> amount = m_weighing.amountNow(m_weigh_inputPlate);
        if (amount)
            co_await weighNow(*amount, m_context.arrivalPlateCamera());
    }
    if (state.StaticText_AutoGetWeigh11 != m_weighDisplay) {
        m_weighDisplay = state.StaticText_AutoGetWeigh11;
        m_context.ui.showWeight(WeightDisplay::Arrival, m_weighDisplay);
    }
    if (message != shown)
        m_context.ui.showMessage(message);
}

// Reads the curtains and derives two steps from them: an admitted vehicle found on the scale
// starts the decision timer, and a weighed one found gone clears the lane. Without an address in
// raster11 neither happens here. The busy flag drops a tick that comes while an earlier one still
// waits for its reading.
Task<void> ArrivalLane::arriveRasterTimerTimer()
{
    if (m_arriveRasterBusy || m_context.settings.raster11.empty())
        co_return;
    BusyScope busy(m_arriveRasterBusy);

    StationContext& c = m_context;
    Result<int> reading = Error{};
    try {
        auto readingAway = c.away(kArrivalExchanges, [&transport = c.transport, address = c.settings.raster11] {
            return readCurtainReading(transport, address);
        });
        reading = co_await readingAway;
    } catch (const std::exception& error) {
        lane::writeGuardedError("readArrivalCurtains", error.what());
        // An exception is turned into a failed result, so it reaches curtainsUnknown() like any
        // other reading that failed.
        reading = Error{-1, error.what()};
    }
    // A curtain that was not read is neither clear nor interrupted: nothing below may decide on it.
    if (!reading) {
        m_weighing.curtainsUnknown(reading.error(), isAdmitted(), decimalOrZero(m_Edt_weigh11));
        co_return;
    }
    applyCurtainCode(reading.value(), ScaleSide::Arrival, CurtainFlags{c.curtain1, c.curtain1Seen, c.curtain2, c.curtain2Seen});
    m_weighing.curtainsRead();

    const bool bothClear = c.curtain1 == "0" && c.curtain2 == "0";
    const bool bothCovered = c.curtain1 == "1" && c.curtain2 == "1";
    const bool arrivalTraces = c.debug() && c.stationMode == StationMode::Arrival;

    // Between the curtains, or long enough to cover both: the vehicle is on the scale.
    if (isAdmitted() && c.curtain1Seen == "1" && (bothClear || bothCovered)) {
        // A truck breaking curtain 1 alone gives 1 and 0, which starts nothing. Once it is past,
        // both are 0 while curtain1Seen is still "1", and the decision timer starts. Later ticks
        // find the timer running and leave it alone.
        if (!m_finishArriveWeigh->running()) {
            // From here the tag counts the empty-scale ticks used further down, so it begins at 0
            // for this vehicle.
            m_arriveRasterTimer->setTag(0);
            m_finishArriveWeigh->start();
            if (m_weighing.beginStanding())
                m_arriveWeighTimer->setInterval(kSettleReadIntervalMs);
            if (arrivalTraces)
                writeErrorLog(bothClear ? "进场服务 成功启动入场称重循环" : "进场服务 成功启动入场称重循环(双超光栅)");
        }
        co_return;
    }
    if (!bothClear || !isWeighed())
        co_return;

    // reportArriveWeigh() cleared this flag when the weight was accepted, so "1" means that
    // curtain 2 was interrupted after the weighing: the vehicle drove off forwards.
    if (c.curtain2Seen == "1") {
        co_await clearArrivalLane();
        if (arrivalTraces)
            writeErrorLog("进场服务 清空入场称重(光栅2)");
        co_return;
    }
    // Reversed off without touching curtain 2: an empty scale, counted over ticks that need
    // not follow each other (a failed reading is not 0 and does not count).
    if (decimalOrZero(m_Edt_weigh11) == 0.0) {
        m_arriveRasterTimer->setTag(m_arriveRasterTimer->tag() + 1);
        // At a tag of 29 the next zero tick makes 30 and clears the lane; stopWeighing() then sets
        // the tag back to 0. The weight compared is the last one the scale timer stored, not one
        // read by this tick.
        if (m_arriveRasterTimer->tag() >= kZeroTicksBeforeClearing) {
            co_await clearArrivalLane();
            if (arrivalTraces)
                writeErrorLog("进场服务 清空入场称重(地磅为0)");
        }
    }
}

Task<void> ArrivalLane::finishArriveWeighTimer()
{
    co_await m_weighing.decide(m_weigh_inputPlate, m_Edt_weigh11,
                               [this](std::string amount) { return weighNow(std::move(amount), m_context.arrivalPlateCamera()); });
}

// Both ways to a weight end here, the decision tick and the settled readings. The reporting and
// the printing are handed to weighOnce() as steps, together with the timers concerned and the
// shared busy flag. The steps capture the camera by reference, so it must outlive the weighing.
Task<void> ArrivalLane::weighNow(std::string amount, TCarnoCamera& camera)
{
    m_Edt_arriveWeigh = amount;
    ScaleWeighing::Steps steps;
    // Reads the plate and the amount from the lane when it runs, not when it is built, so those
    // fields must stay filled until then.
    steps.report = [this, &camera] {
        return reportArriveWeigh(m_weigh_inputPlate, camera, decimalOrZero(m_Edt_arriveWeigh), m_context.retries());
    };
    steps.after = [this, &camera]() -> Task<void> {
        if (m_context.printAfterArriveWeigh)
            co_await printArrivalTicket(m_print_inputPlate, camera, m_context.retries());
    };
    steps.decision = m_finishArriveWeigh.get();
    steps.reading = m_arriveWeighTimer.get();
    steps.where = "finishArriveWeighTimer";
    steps.emptyWeighing = m_emptyWeighing;
    steps.plate = m_weigh_inputPlate;
    steps.amount = m_Edt_arriveWeigh;
    steps.exchanges = kArrivalExchanges;
    co_await m_weighing.weighOnce(m_arriveWeighBusy, std::move(steps));
}

// True only when the backend has accepted the weight. An interruption repeats the call with one
// retry less, in the same way as checkArrival().
Task<bool> ArrivalLane::reportArriveWeigh(std::string plate, TCarnoCamera& camera, double weight, int retries)
{
    plate = trimmed(plate);
    // The negated comparison also turns away NaN, for which every ordering comparison is false,
    // besides zero and negative weights.
    if (plate.empty() || !(weight > 0))
        co_return false;

    const std::string amount = shortestDecimal(weight);
    const LaneReply reply = co_await m_context.askReply(kArrivalExchanges, &BackendApi::weigh1,
                                                                  m_context.settings.serverIp, plate, amount,
                                                                  m_context.settings.weighNumber11);
    if (reply.accepted()) {
        // The drive-off through curtain 2 must be seen afresh, not remembered from the drive-on.
        m_context.curtain2 = "0";
        m_context.curtain2Seen = "0";
        // Set together with the curtain 2 flags and before the first await that follows, so a
        // curtain tick during the picture work finds a weighed lane with a fresh curtain 2.
        setLaneState(kArriveWeighed);
        auto evidenceTask = m_context.evidencePicture(JournalLane::Arrival, m_vehicle, m_weigh_inputPlate, amount,
                                                      m_context.settings.weighNumber11, m_print_inputPlate);
        const EvidenceOutcome evidence = co_await evidenceTask;
        note(JournalKind::Weighed, "weigh1", lane::joinedNote(m_weighing.weighedNote(), evidence.note),
             weight, evidence.path, evidence.clip);
        display(camera, amount, 2);
        voice(camera, m_weigh_inputPlate + "已入场称重,请下磅");
        co_return true;
    }
    // A refusal is final and only an interruption is tried again. Code 113 alone is also shown in
    // the window and on the lane display.
    if (!reply.serviceInterruption()) {
        note(JournalKind::WeightRefused, reply.code, reply.msg, weight);
        if (reply.code == "113") {
            m_context.ui.showMessage(reply.msg);
            display(camera, reply.msg, 1);
        }
        co_return false;
    }
    if (reply.tokenRejected())
        m_context.backend.expireToken();
    if (retries < 1) {
        serviceInterrupted("入场称重", camera);
        co_return false;
    }
    co_return co_await reportArriveWeigh(plate, camera, weight, retries - 1);
}

// Looks the order up by its id alone and prints the first entry of the reply. An empty id, as
// after a manual weighing without a known order, returns before anything is asked. The weight has
// been accepted by then, so a failure here costs only the ticket.
Task<void> ArrivalLane::printArrivalTicket(std::string orderId, TCarnoCamera& camera, int retries)
{
    orderId = trimmed(orderId);
    if (orderId.empty())
        co_return;
    m_context.modeTrace("开始进场打印二维码");

    const LaneReply reply = co_await m_context.askReply(
        kArrivalExchanges, &BackendApi::query, m_context.settings.serverIp, "", "", "", "", "", "", "", orderId, 100, 1);
    if (!reply.parsed)
        co_return;
    if (reply.code == "0") {
        const nlohmann::json& result = reply.result();
        // The list is looked up only in an object, and the test below asks for that again first. A
        // missing, non-array or empty list thus ends in the message, and front() is not called on
        // an empty array, which would be undefined.
        const auto list = result.is_object() ? result.find("list") : result.end();
        if (!result.is_object() || list == result.end() || !list->is_array() || list->empty()) {
            m_context.ui.showMessage("车牌号不存在！(无法打印)");
            m_context.modeTrace("车牌号不存在！(无法打印)入场二维码");
            note(JournalKind::TicketFailed, reply.code, "装货单: 车牌号不存在！(无法打印)");
            co_return;
        }
        WeighOrder order = lane::withPrintTime(WeighOrder(list->front()), m_context.clock);
        m_context.modeTrace("调用模板打印二维码");
        // The order is copied into the callable, so the pointer given to the printer refers to a
        // copy that lives as long as the call.
        auto printing = m_context.away(kPrintExchanges, [&printer = m_context.printer, order] {
            return printer.printLoadingTicket("PrintOut", &order, false);
        });
        const bool printed = co_await printing;
        note(printed ? JournalKind::TicketPrinted : JournalKind::TicketFailed, "",
             ticketNote("装货单", m_context.settings.inputPrinter));
        co_return;
    }
    if (!reply.serviceInterruption())
        co_return;
    if (reply.tokenRejected())
        m_context.backend.expireToken();
    if (retries > 0) {
        co_await printArrivalTicket(orderId, camera, retries - 1);
        co_return;
    }
    serviceInterrupted("进场打印", camera);
}

// Ends the weighing but leaves the plates and the state label alone; both callers clear those
// afterwards. The curtains are not read again until startArriveWeigh() restarts their timer.
void ArrivalLane::stopWeighing()
{
    m_finishArriveWeigh->stop();
    m_finishArriveWeigh->setTag(0);
    m_arriveRasterTimer->stop();
    m_arriveRasterTimer->setTag(0);
    m_context.curtain1 = "0";
    m_context.curtain1Seen = "0";
    m_context.curtain2 = "0";
    m_context.curtain2Seen = "0";

    // The Monitor keeps reading the scale so the weight stays on display, and the zero check
    // so that it knows when the scale is empty.
    if (m_context.stationMode != StationMode::Monitor && !m_weighing.zeroCheck())
        m_arriveWeighTimer->stop();
    m_arriveWeighTimer->setTag(0);
    // The curtain tick may have shortened this to kSettleReadIntervalMs for a vehicle weighed by
    // stable readings.
    m_arriveWeighTimer->setInterval(kReadIntervalMs);
    m_weighing.newVehicle();
    m_Edt_weigh11 = "0";
    m_Edt_arriveWeigh = "0";
    showWeight("0");
}

// True when the command was carried out. Accept and Refuse apply only to a weighing that is being
// held and that the command's target names to release(); otherwise false comes back and the lane
// stays as it is.
bool ArrivalLane::onCommand(const LaneCommand& command)
{
    const bool accept = command.kind == LaneCommandKind::Accept;
    TCarnoCamera& camera = m_context.arrivalPlateCamera();
    switch (command.kind) {
    case LaneCommandKind::Acknowledge:
    case LaneCommandKind::ClearLane: // a coroutine of its own: clearArrivalLane()
        return false;
    case LaneCommandKind::OpenBarrier:
    case LaneCommandKind::Say:
        return lane::actAtLaneCamera(camera, m_context.ui, command,
                                     [this](std::string text) { note(JournalKind::GateOpened, "", std::move(text)); });
    case LaneCommandKind::Accept:
    case LaneCommandKind::Refuse:
        break;
    }
    switch (m_weighing.release(command.target, accept)) {
    case ScaleWeighing::Release::NotHeld:
        return false;
    case ScaleWeighing::Release::Accepted:
        m_context.ui.showMessage(std::string(lane::kReleasedText) + " " + m_weigh_inputPlate);
        return true;
    case ScaleWeighing::Release::Refused:
        break;
    }
    // Sent back as a refused vehicle: the lane forgets it and waits for the next.
    note(JournalKind::LaneCleared, "", lane::kSentBackText);
    stopWeighing();
    m_weigh_inputPlate.clear();
    m_print_inputPlate.clear();
    // Emptied here, though clearArrivalLane() keeps it: journal entries that follow would
    // otherwise fall back to the plate of the vehicle that was sent back.
    m_last_inputPlate.clear();
    m_vehicle = LaneVehicle();
    setEdtInputPlate("");
    setLaneState("");
    m_context.ui.showMessage(lane::kSentBackText);
    display(m_context.arrivalPlateCamera(), lane::kSentBackText, 1);
    voice(m_context.arrivalPlateCamera(), lane::kSentBackText);
    return true;
}

// Ends the stay of a weighed vehicle and goes straight on to one that queued behind it. In any
// other state it does nothing, so an admitted vehicle that is not yet weighed is not dropped by
// it.
Task<void> ArrivalLane::clearArrivalLane()
{
    if (m_weigh_inputPlate.empty() || !isWeighed())
        co_return;

    note(JournalKind::LaneCleared, "", "");
    stopWeighing();

    // Worked out before the plate is emptied. If a second truck was read while the first stood on
    // the scale, it was told to queue but its plate stayed in the box, so the two differ and the
    // second one is checked next.
    const bool nobodyWaits = sameText(m_weigh_inputPlate, m_edt_inputPlate);
    m_weigh_inputPlate.clear();
    m_print_inputPlate.clear();
    m_vehicle = LaneVehicle();

    if (nobodyWaits) {
        refreshListIfShown();
        setEdtInputPlate("");
        setLaneState("");
        co_return;
    }

    if (m_weighing.waitsForZero(m_edt_inputPlate, *m_arriveWeighTimer)) {
        // The scale tick takes up a waiting plate only while the state is empty, so leaving it at
        // weighed would keep that vehicle out.
        setLaneState("");
        co_return;
    }
    TCarnoCamera& camera = m_context.arrivalPlateCamera();
    // The state still says weighed at this point. The check gets past its queue test only because
    // m_weigh_inputPlate was emptied above.
    if (co_await checkArrival(m_edt_inputPlate, camera, m_context.inputPollRounds(), m_context.retries())) {
        startWeighingQuietly();
        refreshListIfShown();
        co_return;
    }
    // The plate box may hold the vehicle that just left, read under another form than the
    // order's plate; the check then refuses it as a repeat and must not leave the empty lane
    // looking weighed.
    if (m_weigh_inputPlate.empty() && isWeighed())
        setLaneState("");
}

bool ArrivalLane::curtainTestVisible() const
{
    return m_context.settings.debug;
}

// Imitates an interrupted curtain by raising both of its flags. For an admitted vehicle,
// curtain1Seen is what the curtain tick needs before it starts the decision timer.
void ArrivalLane::BtnG1Click()
{
    if (!curtainTestVisible())
        return;
    m_context.curtain1 = "1";
    m_context.curtain1Seen = "1";
}

void ArrivalLane::BtnG2Click()
{
    if (!curtainTestVisible())
        return;
    m_context.curtain2 = "1";
    m_context.curtain2Seen = "1";
}

// Curtains 3 and 4 play no part in the arrival decisions; here they are only set and listed by
// BtnGClick().
void ArrivalLane::BtnG3Click()
{
    if (!curtainTestVisible())
        return;
    m_context.curtain3 = "1";
    m_context.curtain3Seen = "1";
}

void ArrivalLane::BtnG4Click()
{
    if (!curtainTestVisible())
        return;
    m_context.curtain4 = "1";
    m_context.curtain4Seen = "1";
}

void ArrivalLane::BtnGClick()
{
    if (!curtainTestVisible())
        return;
    // Shows the present signal and, separately, whether there was one before: "0" now with "1"
    // remembered for curtain 1 gives "光栅1 没有信号(响过)".
    const auto line = [](int number, const std::string& current, const std::string& seen) {
        std::string text = "光栅" + std::to_string(number) + (current == "1" ? " 出现信号" : " 没有信号");
        if (seen == "1")
            text += "(响过)";
        return text + "\n";
    };
    const StationContext& c = m_context;
    m_context.ui.messageBox(line(1, c.curtain1, c.curtain1Seen) + line(2, c.curtain2, c.curtain2Seen)
                            + line(3, c.curtain3, c.curtain3Seen) + line(4, c.curtain4, c.curtain4Seen));
}

// Weighs a vehicle that is already inside without asking the backend for admission. It fills in
// the fields admit() would have set, except the order id, which is not known, and needs a free
// lane so that no other vehicle's data is replaced.
void ArrivalLane::BtnArriveClick()
{
    const std::string plate = trimmed(m_edt_inputPlate);
    if (!m_lbl_inputPlate.empty() || plate.empty())
        return;
    if (entryWorkedElsewhere("补皮重"))
        return;
    if (!m_context.ui.askYesNo("是否确认补皮重 该车辆已入场但未称皮重？", "提示信息"))
        return;
    // A plate event may have admitted another vehicle while the question was open; that
    // vehicle keeps the lane.
    if (!m_lbl_inputPlate.empty())
        return;

    m_last_inputPlate = plate;
    m_weigh_inputPlate = plate;
    m_emptyWeighing = false; // the order is not known here
    m_vehicle = m_context.admittedVehicle(CameraLane::Arrival, {plate}, m_context.nextPictureSequence());
    setLaneState(kAdmitted);
    m_context.ui.showMessage("补充皮重");
    m_context.arrivalPlateCamera().openGate();
    startWeighingQuietly();
}

} // namespace station
