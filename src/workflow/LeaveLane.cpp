#include "workflow/LeaveLane.h"

#include "devices/LaneFrames.h"
#include "devices/TCarnoCamera.h"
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
#include "workflow/LaneTimer.h"
#include "workflow/LaneSupport.h"
#include "workflow/StationContext.h"
#include "workflow/StationUi.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace station {

using lane::BusyScope;
using lane::guarded;
using lane::leaveTrace;
using lane::sameText;
using lane::trimmed;

namespace {

constexpr int kReadIntervalMs = 1000;
// The scale service is asked less often while it fails: 1, 2, ... up to 5 s between reads.
constexpr int kMaxReadBackOff = 5;
// A vehicle that backs off the scale without passing curtain 4 frees the lane after this many
// curtain ticks at exactly 0 t.
constexpr int kZeroTicksBeforeReset = 20;

void voice(TCarnoCamera* camera, const std::string& text)
{
    if (camera)
        camera->sendLaneMessage(text, kVoiceCommand, 1);
}

void display(TCarnoCamera* camera, const std::string& text, int window)
{
    if (camera)
        camera->sendLaneMessage(text, kDisplayCommand, window);
}

// The read's mark lasts as long as its handling, however that ends.
struct ReadMarkScope {
    std::optional<std::uint64_t>& mark;
    ~ReadMarkScope() { mark.reset(); }
};

} // namespace

LeaveLane::LeaveLane(StationContext& context)
    : m_context(context)
    , m_settlement(context)
    , m_weighing(context, ScaleSide::Leave,
                 [this](JournalKind kind, std::string code, std::string text, std::optional<double> weight) {
                     note(kind, std::move(code), std::move(text), weight);
                 })
    , m_leaveWeighTimer(context.timers.createTimer("leaveWeighTimer", kReadIntervalMs))
    , m_leaveRasterTimer(context.timers.createTimer("leaveRasterTimer", kReadIntervalMs))
    , m_finishLeaveWeigh(context.timers.createTimer("finishLeaveWeigh", context.decisionIntervalMs()))
{
    m_leaveWeighTimer->setHandler([this] {
        m_sequence.postTick("leaveWeighTimerTimer", *m_leaveWeighTimer, [this] { return leaveWeighTimerTimer(); });
    });
    m_leaveRasterTimer->setHandler([this] {
        m_sequence.postTick("leaveRasterTimerTimer", *m_leaveRasterTimer, [this] { return leaveRasterTimerTimer(); });
    });
    m_finishLeaveWeigh->setHandler([this] {
        m_sequence.postTick("finishLeaveWeighTimer", *m_finishLeaveWeigh, [this] { return finishLeaveWeighTimer(); });
    });
}

LeaveLane::~LeaveLane() = default;

bool LeaveLane::isArriveWeighed() const
{
    return m_lbl_outputPlate == kArriveWeighed;
}

bool LeaveLane::hasLeft() const
{
    return m_lbl_outputPlate == kLeft;
}

void LeaveLane::setEdtOutputPlate(std::string text)
{
    m_edt_outputPlate = std::move(text);
    m_context.ui.showLaneField(LaneField::EdtOutputPlate, m_edt_outputPlate);
}

void LeaveLane::setOutputPlateText(std::string text)
{
    m_edt_outputPlate = std::move(text);
}

void LeaveLane::setLaneState(const char* state)
{
    m_lbl_outputPlate = state;
    m_context.ui.showLaneField(LaneField::LblOutputPlate, m_lbl_outputPlate);
}

void LeaveLane::showWeight(const std::string& weight)
{
    m_context.ui.showWeight(WeightDisplay::Leave, weight + " " + m_context.weighUnit);
}

void LeaveLane::note(JournalKind kind, std::string code, std::string text, std::optional<double> weight,
                     std::string picture, std::string clip)
{
    const std::string& plate = m_weigh_outputPlate.empty() ? m_last_outputPlate : m_weigh_outputPlate;
    m_context.note(JournalLane::Leave, plate, m_print_outputPlate, kind, std::move(code), std::move(text), weight,
                   std::move(picture), std::move(clip));
}

void LeaveLane::serviceInterrupted(const std::string& place, TCarnoCamera* camera)
{
    note(JournalKind::ServiceDown, "-1", place);
    m_context.ui.showMessage(std::string(lane::kServiceDown) + "(" + place + ")");
    display(camera, lane::kServiceDown, 1);
}

void LeaveLane::startWeighingQuietly()
{
    // The admission stands whatever happens while the weighing starts.
    guarded("startLeaveWeigh", [this] { startLeaveWeigh(); });
}

void LeaveLane::reset()
{
    // Whatever the lane was waiting for belongs to the state that goes now.
    m_sequence.clear();
    m_leaveRasterBusy = false;
    m_leaveWeighBusy = false;

    m_leaveRasterTimer->stop();
    m_leaveRasterTimer->setTag(0);
    m_leaveWeighTimer->stop();
    m_leaveWeighTimer->setTag(0);
    m_leaveWeighTimer->setInterval(kReadIntervalMs);
    m_finishLeaveWeigh->stop();
    m_finishLeaveWeigh->setInterval(m_context.decisionIntervalMs());
    m_weighing.newVehicle();

    setEdtOutputPlate("");
    m_last_outputPlate.clear();
    setLaneState("");
    m_weigh_outputPlate.clear();
    m_print_outputPlate.clear();
    m_weigh2Unanswered = false;
    m_vehicle = LaneVehicle();
    m_Edt_weigh22.clear();
    m_Edt_leaveWeigh.clear();
    m_context.curtain3 = "0";
    m_context.curtain3Seen = "0";
    m_context.curtain4 = "0";
    m_context.curtain4Seen = "0";
    m_weighing.forgetCurtains();
    showWeight("0");

    const bool worksLeaveLane =
        m_context.stationMode == StationMode::Monitor || m_context.stationMode == StationMode::Leave;
    if (worksLeaveLane && !m_context.settings.raster21.empty())
        m_leaveRasterTimer->start();
    if (worksLeaveLane && m_weighing.zeroCheck() && !m_context.settings.weight22.empty())
        m_leaveWeighTimer->start();
}

Task<void> LeaveLane::onLeavePlate(std::string plate, TCarnoCamera& camera)
{
    return leavePlate(std::move(plate), camera);
}

Task<void> LeaveLane::leavePlate(std::string plate, TCarnoCamera& camera)
{
    setEdtOutputPlate(trimmed(plate));
    m_context.note(JournalLane::Leave, trimmed(plate), {}, JournalKind::PlateRead);
    // The picture of this read shows the vehicle an admission now lets onto the scale.
    m_readMark = m_context.plateReadMark(CameraLane::Leave, plate);
    const ReadMarkScope scope{m_readMark};
    const bool idle = m_weigh_outputPlate.empty() && m_lbl_outputPlate.empty();
    if (idle && m_weighing.waitsForZero(trimmed(plate), *m_leaveWeighTimer))
        co_return;
    if (co_await checkLeave(plate, &camera, m_context.retries()))
        startWeighingQuietly();
}

void LeaveLane::showLeavePlate(const std::string& plate)
{
    // A vehicle in work keeps its plate in the box; the newer read is only of interest then.
    if (m_weigh_outputPlate.empty())
        setEdtOutputPlate(trimmed(plate));
}

Task<bool> LeaveLane::checkLeave(std::string plate, TCarnoCamera* camera, int retries)
{
    plate = trimmed(plate);
    if (plate.empty())
        co_return false;

    // A vehicle in work keeps the lane; a plate read meanwhile waits in the plate box.
    const bool inWork = isArriveWeighed() || hasLeft();
    if (inWork && !m_weigh_outputPlate.empty() && !m_last_outputPlate.empty())
        co_return false;
    if (inWork && sameText(m_last_outputPlate, plate))
        co_return false;

    setLaneState("");
    m_last_outputPlate = plate;

    // An unreadable reply leaves the lane as it is; an error goes to the lane's guard.
    const std::string base = m_context.settings.serverIp;
    LaneReply reply = co_await m_context.askReply(kLeaveExchanges, &BackendApi::query, base, "", "3", "0", "3", "",
                                                  plate, "", "", 100, 1);
    if (!reply.parsed)
        co_return false;
    if (reply.code != "0" && !reply.serviceInterruption())
        co_return false;
    bool interrupted = reply.code != "0";
    const nlohmann::json* found = interrupted ? nullptr : lane::firstListRecord(reply);
    if (found) {
        admit(*found, plate, camera);
        co_return true;
    }

    // A plate without a single letter or digit has no fuzzy form; asking without one would
    // match every vehicle waiting to leave.
    const std::string fuzzy = filterChars(plate);
    if (!interrupted && m_context.settings.outputLike == "1" && !fuzzy.empty()) {
        LaneReply fuzzyReply = co_await m_context.askReply(kLeaveExchanges, &BackendApi::query, base, "", "3", "0",
                                                           "3", "", "", fuzzy, "", 100, 1);
        reply = std::move(fuzzyReply);
        const nlohmann::json* fuzzyFound = reply.accepted() ? lane::firstListRecord(reply) : nullptr;
        if (fuzzyFound) {
            admit(*fuzzyFound, plate, camera);
            co_return true;
        }
        interrupted = !reply.accepted() && reply.serviceInterruption();
    }

    if (!interrupted) {
        m_context.ui.showMessage("车牌号不存在！(离场判断)");
        m_context.note(JournalLane::Leave, plate, {}, JournalKind::Refused, reply.code, "车牌号不存在！(离场判断)");
        co_return false;
    }
    if (reply.tokenRejected())
        m_context.backend.expireToken();
    if (retries < 1) {
        serviceInterrupted("离场判断", camera);
        co_return false;
    }
    co_return co_await checkLeave(plate, camera, retries - 1);
}

void LeaveLane::admit(const nlohmann::json& record, const std::string& askedPlate, TCarnoCamera* camera)
{
    const std::string carNumber = fieldText(record, "carNumber");
    const std::string id = fieldText(record, "id");
    // A purchase's second weighing is its empty one.
    m_emptyWeighing = fieldText(record, "orderType") == "1";
    setLaneState(kArriveWeighed);
    // A record without a plate would leave the lane admitted but never weighed; the plate
    // that was asked for stands in.
    const std::string plate = trimmed(carNumber);
    m_weigh_outputPlate = plate.empty() ? askedPlate : plate;
    m_print_outputPlate = id;
    m_weigh2Unanswered = false;
    m_vehicle = m_context.admittedVehicle(CameraLane::Leave, {m_weigh_outputPlate, askedPlate},
                                          m_readMark.value_or(m_context.nextPictureSequence()));
    note(JournalKind::Admitted, "0", "");

    display(camera, m_weigh_outputPlate, 1);
    display(camera, "", 2);
    voice(camera, m_weigh_outputPlate + "请上磅,离场称重");
}

void LeaveLane::startLeaveWeigh()
{
    leaveTrace(m_context, "开始启动离场称重");
    if (m_last_outputPlate.empty() || !isArriveWeighed() || m_weigh_outputPlate.empty())
        return;

    m_leaveWeighTimer->stop();
    m_Edt_weigh22 = "0";
    showWeight("0");
    m_leaveWeighTimer->setTag(0);
    m_leaveWeighTimer->setInterval(kReadIntervalMs);
    m_leaveWeighTimer->start();
    leaveTrace(m_context, "成功启动离场称重");
}

Task<void> LeaveLane::leaveWeighTimerTimer()
{
    const std::string address = m_context.settings.weight22;
    if (address.empty())
        co_return;

    m_leaveWeighTimer->stop();
    // With the stable-weight option the truck standing on the scale is read four times a
    // second and weighed as soon as its readings settle.
    const bool settling = m_weighing.settling() && m_finishLeaveWeigh->running() && isArriveWeighed();
    const bool wasFailing = m_leaveWeighTimer->tag() > 0;
    try {
        auto readingAway = m_context.away(
            kLeaveExchanges, [&transport = m_context.transport, address] { return readScaleReading(transport, address); });
        const std::optional<ScaleReading> reading = co_await readingAway;
        if (reading) {
            m_Edt_weigh22 = reading->tonnes;
            m_scaleStable = reading->stable;
            showWeight(reading->tonnes);
            m_leaveWeighTimer->setTag(0);
            m_leaveWeighTimer->setInterval(settling ? kSettleReadIntervalMs : kReadIntervalMs);
            if (settling)
                m_weighing.addReading(decimalOrZero(reading->tonnes) * kWeighDivisor, reading->stable);
            if (m_finishLeaveWeigh->running() && isArriveWeighed())
                m_weighing.watchReading(decimalOrZero(reading->tonnes) * kWeighDivisor, reading->stable);
            m_weighing.zeroReading(decimalOrZero(reading->tonnes) * kWeighDivisor, reading->stable);
        } else {
            // A failed reading is 0, which also keeps the weigh decision from acting on it.
            m_Edt_weigh22 = "0";
            m_scaleStable.reset();
            showWeight("0");
            if (settling)
                m_weighing.addReading(std::nullopt, std::nullopt);
            m_weighing.watchReading(std::nullopt, std::nullopt);
            m_weighing.zeroReading(std::nullopt, std::nullopt);
            if (m_leaveWeighTimer->tag() < kMaxReadBackOff)
                m_leaveWeighTimer->setTag(m_leaveWeighTimer->tag() + 1);
            m_leaveWeighTimer->setInterval(m_leaveWeighTimer->tag() * kReadIntervalMs);
        }
    } catch (const std::exception& error) {
        lane::writeGuardedError("leaveWeighTimerTimer", error.what());
    }
    if (wasFailing != (m_leaveWeighTimer->tag() > 0))
        note(wasFailing ? JournalKind::DeviceOnline : JournalKind::DeviceOffline, "", "离场地磅服务 " + address);
    m_leaveWeighTimer->start();
    const std::optional<std::string> amount = settling ? m_weighing.amountNow(m_weigh_outputPlate) : std::nullopt;
    if (amount)
        co_await weighNow(*amount, m_context.leavePlateCamera());
    const bool idle = m_weigh_outputPlate.empty() && m_lbl_outputPlate.empty();
    const std::optional<std::string> waiting = idle ? m_weighing.readyToAdmit() : std::nullopt;
    if (waiting && co_await checkLeave(*waiting, &m_context.leavePlateCamera(), m_context.retries()))
        startWeighingQuietly();
}

Task<void> LeaveLane::leaveRasterTimerTimer()
{
    if (m_leaveRasterBusy || m_context.settings.raster21.empty())
        co_return;
    BusyScope busy(m_leaveRasterBusy);

    StationContext& c = m_context;
    Result<int> reading = Error{};
    try {
        auto readingAway = c.away(kLeaveExchanges, [&transport = c.transport, address = c.settings.raster21] {
            return readCurtainReading(transport, address);
        });
        reading = co_await readingAway;
    } catch (const std::exception& error) {
        lane::writeGuardedError("readLeaveCurtains", error.what());
        reading = Error{-1, error.what()};
    }
    // A curtain that was not read is neither clear nor interrupted: nothing below may decide on it.
    if (!reading) {
        m_weighing.curtainsUnknown(reading.error(), isArriveWeighed(), decimalOrZero(m_Edt_weigh22));
        co_return;
    }
    applyCurtainCode(reading.value(), ScaleSide::Leave, CurtainFlags{c.curtain3, c.curtain3Seen, c.curtain4, c.curtain4Seen});
    m_weighing.curtainsRead();

    const bool bothClear = c.curtain3 == "0" && c.curtain4 == "0";
    const bool bothCovered = c.curtain3 == "1" && c.curtain4 == "1";

    // Past the rear curtain and now between both, or long enough to cover both: on the scale.
    if (isArriveWeighed() && c.curtain3Seen == "1" && (bothClear || bothCovered)) {
        if (!m_finishLeaveWeigh->running()) {
            m_finishLeaveWeigh->start();
            m_leaveRasterTimer->setTag(0);
            if (m_weighing.beginStanding() && m_leaveWeighTimer->running() && m_leaveWeighTimer->tag() == 0)
                m_leaveWeighTimer->setInterval(kSettleReadIntervalMs);
        }
        co_return;
    }
    if (!bothClear || !hasLeft())
        co_return;

    if (c.curtain4Seen == "1") {
        co_await resetLeaveLane();
        co_return;
    }
    // Backed off without touching curtain 4: an empty scale, counted over ticks that need not
    // follow each other.
    if (decimalOrZero(m_Edt_weigh22) == 0.0) {
        m_leaveRasterTimer->setTag(m_leaveRasterTimer->tag() + 1);
        if (m_leaveRasterTimer->tag() >= kZeroTicksBeforeReset)
            co_await resetLeaveLane();
    }
}

Task<void> LeaveLane::finishLeaveWeighTimer()
{
    co_await m_weighing.decide(m_weigh_outputPlate, m_Edt_weigh22,
                               [this](std::string amount) { return weighNow(std::move(amount), m_context.leavePlateCamera()); });
}

Task<void> LeaveLane::weighNow(std::string amount, TCarnoCamera& camera)
{
    m_Edt_leaveWeigh = amount;
    ScaleWeighing::Steps steps;
    steps.report = [this, &camera, plate = m_weigh_outputPlate] {
        return reportLeaveWeigh(plate, camera, decimalOrZero(m_Edt_leaveWeigh), m_context.retries());
    };
    steps.after = [this, &camera]() -> Task<void> {
        const std::string orderId = m_print_outputPlate;
        co_await m_settlement.printLeaveTicket(orderId, &camera, m_context.retries());
    };
    steps.decision = m_finishLeaveWeigh.get();
    steps.reading = m_leaveWeighTimer.get();
    steps.where = "finishLeaveWeighTimer";
    steps.emptyWeighing = m_emptyWeighing;
    steps.plate = m_weigh_outputPlate;
    steps.amount = m_Edt_leaveWeigh;
    steps.exchanges = kLeaveExchanges;
    co_await m_weighing.weighOnce(m_leaveWeighBusy, std::move(steps));
}

Task<bool> LeaveLane::reportLeaveWeigh(std::string plate, TCarnoCamera& camera, double weight, int retries)
{
    plate = trimmed(plate);
    if (plate.empty() || !(weight > 0))
        co_return false;

    const std::string amount = formatWeight(weight);
    const LaneReply reply = co_await m_context.askReply(kLeaveExchanges, &BackendApi::weigh2,
                                                                  m_context.settings.serverIp, plate, amount,
                                                                  m_context.settings.weighNumber22);
    if (reply.accepted()) {
        co_await leaveWeighed(plate, camera, amount, m_weighing.weighedNote());
        co_return true;
    }
    if (reply.parsed && !reply.serviceInterruption())
        note(JournalKind::WeightRefused, reply.code, reply.msg, weight);
    // No reply, an unreadable one or a server error: the backend may still have stored it.
    if (!reply.parsed || reply.commonCode == "500" || (reply.code == "-1" && reply.commonCode != "404"))
        m_weigh2Unanswered = true;
    if (!reply.parsed)
        co_return false;
    if (reply.code == "122") {
        // The repeat of a weighing whose answer was lost is refused once the first one was
        // stored; sending the driver back would strand the order, which no longer waits for
        // its leave weight. The stored weight carries on to the ticket and the settlement.
        const std::string recorded = co_await weightStoredMeanwhile();
        if (!recorded.empty()) {
            leaveTrace(m_context, "离场称重已记录,继续打印");
            co_await leaveWeighed(plate, camera, recorded, "离场称重已记录,继续打印");
            co_return true;
        }
        // The backend wants the vehicle weighed again from the start.
        m_context.ui.showMessage(reply.msg);
        display(&camera, reply.msg, 1);
        clearLeaveLane();
        co_return false;
    }
    if (reply.code == "1") {
        m_context.ui.showMessage(reply.msg);
        display(&camera, reply.msg, 1);
        co_return false;
    }
    if (!reply.serviceInterruption())
        co_return false;
    if (reply.tokenRejected())
        m_context.backend.expireToken();
    if (retries < 1) {
        serviceInterrupted("离场称重", &camera);
        co_return false;
    }
    co_return co_await reportLeaveWeigh(plate, camera, weight, retries - 1);
}

Task<void> LeaveLane::leaveWeighed(std::string plate, TCarnoCamera& camera, std::string amount, std::string how)
{
    m_weigh2Unanswered = false;
    auto evidenceTask = m_context.evidencePicture(JournalLane::Leave, m_vehicle, plate, amount,
                                                  m_context.settings.weighNumber22, m_print_outputPlate);
    const EvidenceOutcome evidence = co_await evidenceTask;
    note(JournalKind::Weighed, "weigh2", lane::joinedNote(how, evidence.note), decimalOrZero(amount), evidence.path,
         evidence.clip);
    // The drive-off past curtain 4 must be seen afresh, not remembered from the drive-on.
    m_context.curtain4 = "0";
    m_context.curtain4Seen = "0";
    setLaneState(kLeft);
    display(&camera, amount, 2);
    voice(&camera, plate + "已离场称重,请签字");
}

Task<std::string> LeaveLane::weightStoredMeanwhile()
{
    if (!m_weigh2Unanswered || trimmed(m_print_outputPlate).empty())
        co_return std::string();
    try {
        const std::string orderId = trimmed(m_print_outputPlate);
        const LaneReply reply = co_await m_context.askReply(
            kLeaveExchanges, &BackendApi::query, m_context.settings.serverIp, "", "", "", "", "", "", "", orderId, 100, 1);
        const nlohmann::json* record = reply.parsed && reply.code == "0" ? lane::firstListRecord(reply) : nullptr;
        if (!record)
            co_return std::string();
        const WeighOrder order(*record);
        if (order.statusCode() != "4" || order.id() != trimmed(m_print_outputPlate))
            co_return std::string();
        const double stored = decimalOrZero(order.text("leaveWeighAmount"));
        co_return stored > 0 ? formatWeight(stored) : std::string();
    } catch (const std::exception&) {
    }
    co_return std::string();
}

void LeaveLane::stopWeighing()
{
    m_finishLeaveWeigh->stop();
    m_weighing.newVehicle();
    m_vehicle = LaneVehicle();
    m_context.curtain3 = "0";
    m_context.curtain3Seen = "0";
    m_context.curtain4 = "0";
    m_context.curtain4Seen = "0";
    m_leaveRasterTimer->setTag(0);
    // With the zero check the scale is read on, so that the lane knows when it is empty.
    if (!m_weighing.zeroCheck())
        m_leaveWeighTimer->stop();
    m_leaveWeighTimer->setTag(0);
    m_leaveWeighTimer->setInterval(kReadIntervalMs);
    m_Edt_weigh22 = "0";
    m_Edt_leaveWeigh = "0";
    showWeight("0");
}

Task<void> LeaveLane::resetLeaveLane()
{
    if (m_weigh_outputPlate.empty() || !hasLeft())
        co_return;
    note(JournalKind::LaneCleared, "", "");
    stopWeighing();

    const bool nobodyWaits = sameText(m_edt_outputPlate, m_weigh_outputPlate);
    m_weigh_outputPlate.clear();
    m_print_outputPlate.clear();
    m_weigh2Unanswered = false;

    if (nobodyWaits) {
        const ListTab tab = m_context.ui.shownListTab();
        if (tab == ListTab::Present || tab == ListTab::Left)
            m_context.ui.refreshVehicleList();
        setEdtOutputPlate("");
        setLaneState("");
        co_return;
    }

    if (m_weighing.waitsForZero(m_edt_outputPlate, *m_leaveWeighTimer)) {
        setLaneState("");
        co_return;
    }
    if (co_await checkLeave(m_edt_outputPlate, &m_context.leavePlateCamera(), m_context.retries())) {
        startWeighingQuietly();
        co_return;
    }
    // The plate box may hold the vehicle that just left, read under another form than its
    // order's plate; the check refuses it as a repeat and must not leave the empty lane
    // looking as if a vehicle had just left.
    if (m_weigh_outputPlate.empty() && hasLeft())
        setLaneState("");
}

bool LeaveLane::manualLeaveVisible() const
{
    return m_context.stationMode == StationMode::Monitor || m_context.stationMode == StationMode::Leave;
}

Task<void> LeaveLane::BtnOutputPlateClick()
{
    const std::string plate = trimmed(m_edt_outputPlate);
    if (plate.empty())
        co_return;
    // The leave instance may already be weighing this vehicle; a second admission here would
    // weigh it twice. Its own window, on this machine, takes the manual leave.
    if (m_context.laneWorkedElsewhere(CameraLane::Leave)) {
        m_context.ui.showMessage("离场服务正在运行,请在离场服务窗口中手动离场");
        co_return;
    }
    if (!m_context.ui.askYesNo("是否确认 该车辆手动离场？", "提示信息"))
        co_return;
    leaveTrace(m_context, "开始手工离场");
    TCarnoCamera& camera = m_context.laneCamera(CameraLane::Leave);
    if (co_await checkLeave(plate, &camera, m_context.retries()))
        startWeighingQuietly();
}

Task<void> LeaveLane::edt_outputPlateKeyPress(char32_t key)
{
    if (key != U'\r' || trimmed(m_edt_outputPlate).empty() || !manualLeaveVisible())
        co_return;
    co_await BtnOutputPlateClick();
}

bool LeaveLane::onCommand(const LaneCommand& command)
{
    TCarnoCamera& camera = m_context.leavePlateCamera();
    switch (command.kind) {
    case LaneCommandKind::Acknowledge:
        return false;
    case LaneCommandKind::OpenBarrier:
    case LaneCommandKind::Say:
        return lane::actAtLaneCamera(camera, m_context.ui, command,
                                     [this](std::string text) { note(JournalKind::GateOpened, "", std::move(text)); });
    case LaneCommandKind::ClearLane: {
        const bool held = !m_weigh_outputPlate.empty();
        clearLeaveLane();
        return held;
    }
    case LaneCommandKind::Accept:
    case LaneCommandKind::Refuse:
        break;
    }
    switch (m_weighing.release(command.target, command.kind == LaneCommandKind::Accept)) {
    case ScaleWeighing::Release::NotHeld:
        return false;
    case ScaleWeighing::Release::Accepted:
        m_context.ui.showMessage(std::string(lane::kReleasedText) + " " + m_weigh_outputPlate);
        return true;
    case ScaleWeighing::Release::Refused:
        break;
    }
    // Sent back as "清空" does: the vehicle drives off and comes again from the start.
    clearLeaveLane();
    m_context.ui.showMessage(lane::kSentBackText);
    voice(&m_context.leavePlateCamera(), lane::kSentBackText);
    return true;
}

void LeaveLane::clearLeaveLane()
{
    if (m_context.debug())
        writeFailLog("手工清空，重新离场过磅");
    if (m_weigh_outputPlate.empty())
        return;

    note(JournalKind::LaneCleared, "", "已清空,请后退重新过磅");
    stopWeighing();
    m_weigh_outputPlate.clear();
    m_print_outputPlate.clear();
    m_weigh2Unanswered = false;
    // Forgetting the plate lets the next read of the same vehicle start afresh.
    m_last_outputPlate.clear();
    setLaneState("");
    display(&m_context.leavePlateCamera(), "已清空,请后退重新过磅", 1);
}

Task<void> LeaveLane::BtnPrintClick()
{
    if (m_weigh_outputPlate.empty() || !hasLeft())
        co_return;
    const std::string orderId = m_print_outputPlate;
    if (!co_await m_settlement.printLeaveTicket(orderId, &m_context.leavePlateCamera(), m_context.retries()))
        co_return;
    // A lane cleared meanwhile (by a settlement that answered "122") stays as it is.
    if (!m_weigh_outputPlate.empty())
        setLaneState(kLeft);
}

} // namespace station
