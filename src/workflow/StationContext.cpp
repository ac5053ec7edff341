#include "workflow/StationContext.h"

#include "devices/EvidencePicture.h"
#include "services/Clock.h"
#include "services/DailyLog.h"
#include "services/ProcessControl.h"
#include "services/SqliteLaneJournal.h"
#include "util/StationPaths.h"
#include "util/StationSettings.h"
#include "util/WeightFormat.h"
#include "workflow/LaneSupport.h"
#include "workflow/StationUi.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>

namespace station {

namespace {

// Plate events kept per lane: the cameras read a waiting queue several times over, and each
// picture is up to a megabyte.
constexpr std::size_t kKeptPlatePictures = 8;

std::size_t laneIndex(CameraLane lane)
{
    return lane == CameraLane::Arrival ? 0 : 1;
}

// A picture counts from the vehicle's mark onwards: with since 12, picture 11 is refused and 12
// can pass. Blank plates are skipped, or a picture with no plate read would match a vehicle that
// has an empty entry.
bool showsVehicle(const PlatePicture& picture, const LaneVehicle& vehicle)
{
    if (picture.sequence < vehicle.since || picture.jpeg.empty())
        return false;
    for (const std::string& plate : vehicle.plates)
        if (!lane::trimmed(plate).empty() && lane::sameText(picture.plate, lane::trimmed(plate)))
            return true;
    return false;
}

} // namespace

JournalSetup journalSetup(const StationSettings& settings, const std::filesystem::path& stationFolder,
                          StationMode mode)
{
    JournalSetup setup;
    setup.stationFolder = stationFolder;
    setup.mode = modeWord(mode);
    // Text that is not an integer gives 90 days; 0 or less gives 1.
    setup.keepDays = static_cast<int>(std::clamp<long long>(parseInteger(settings.journalDays).value_or(90), 1, 36500));
    // The default of 4096 MB is 4294967296 bytes, too much for 32 bits, so the value is widened
    // before it is multiplied. The upper limit of 2^30 MB gives 2^50 bytes and fits easily.
    const long long megabytes = std::clamp<long long>(parseInteger(settings.journalMaxMb).value_or(4096), 0, 1LL << 30);
    setup.maxBytes = static_cast<std::uint64_t>(megabytes) * 1024 * 1024;
    return setup;
}

std::optional<std::int64_t> clipMilliseconds(const StationSettings& settings)
{
    const std::optional<int> seconds = parseInteger(lane::trimmed(settings.clipSeconds));
    if (!seconds || *seconds <= 0)
        return std::nullopt;
    return static_cast<std::int64_t>(std::min(*seconds, 60)) * 1000;
}

StationContext::StationContext(StationMode mode, StationSettings& settings, BackendApi& backend,
                               HttpTransport& transport, ProcessControl& processes, StationCameras& cameras,
                               Clock& clock, TimerSource& timers, StationUi& ui, TicketPrinter& printer,
                               LaneJournal& journal)
    : stationMode(mode)
    , settings(settings)
    , backend(backend)
    , transport(transport)
    , processes(processes)
    , cameras(cameras)
    , clock(clock)
    , timers(timers)
    , ui(ui)
    , printer(printer)
    , journal(journal)
{
    // Both instances have the lane's camera open and each would announce every plate: the
    // driver would hear the plate twice. The instance that works the lane announces it.
    cameras.setAnnounceGate([this](CameraLane lane) { return !laneWorkedElsewhere(lane); });
}

// The gate captured this, so it has to be removed before the context goes, and the cameras must
// outlive the context.
StationContext::~StationContext()
{
    cameras.setAnnounceGate(nullptr);
}

TCarnoCamera* StationContext::cameraByRole(int role) const
{
    return cameras.byRole(role);
}

TCarnoCamera& StationContext::laneCamera(CameraLane lane) const
{
    return pickLaneCamera(cameras, lane);
}

// A dedicated instance gets false without a look at the processes. A Monitor asks anew each time,
// so the answer may change between two calls.
bool StationContext::laneWorkedElsewhere(CameraLane lane) const
{
    if (stationMode != StationMode::Monitor)
        return false;
    return processes.isRunning(lane == CameraLane::Arrival ? kArrivalInstanceProgram : kLeaveInstanceProgram);
}

int StationContext::retries() const
{
    return parseInteger(retryBudget).value_or(3);
}

int StationContext::inputPollRounds() const
{
    return parseInteger(settings.inputTimer).value_or(0);
}

int StationContext::decisionIntervalMs() const
{
    const long long seconds = parseInteger(settings.outputTimer).value_or(10);
    // A zero or negative interval would make the timer tick without pause; a huge one must
    // not overflow into a negative interval.
    if (seconds <= 0)
        return 10000;
    // 3000000 seconds would be 3000000000 ms and is cut to 2147483647; the product is formed in
    // long long so that the limit can be applied before narrowing.
    return static_cast<int>(std::min<long long>(seconds * 1000, std::numeric_limits<int>::max()));
}

void StationContext::note(JournalLane lane, std::string plate, std::string orderId, JournalKind kind,
                          std::string code, std::string text, std::optional<double> weight, std::string picture,
                          std::string clip) const
{
    JournalEntry entry;
    entry.lane = lane;
    entry.plate = std::move(plate);
    entry.orderId = std::move(orderId);
    entry.kind = kind;
    entry.code = std::move(code);
    entry.text = std::move(text);
    entry.weight = weight;
    entry.picture = std::move(picture);
    entry.clip = std::move(clip);
    entry.timeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    try {
        journal.record(std::move(entry));
    } catch (const std::exception& error) {
        // Only memory can run out here; the lane carries on without the row.
        writeErrorLog(std::string("车道记录 ") + error.what());
    }
}

void StationContext::keepPlatePicture(CameraLane lane, const PlateResult& result)
{
    auto picture = std::make_shared<PlatePicture>();
    // One counter serves both lanes, so the numbers within a lane rise but may have gaps. An event
    // without a picture also takes a number and a place: plateReadMark can still find it, while
    // showsVehicle passes over its empty jpeg.
    picture->sequence = m_nextPicture++;
    picture->plate = result.plateText();
    // A reported length above kPictureSize is cut to it before the copy.
    if (result.fullPictureLength > 0)
        picture->jpeg.assign(reinterpret_cast<const char*>(result.fullPicture),
                             std::min<std::size_t>(static_cast<std::size_t>(result.fullPictureLength), PlateResult::kPictureSize));
    auto& kept = m_platePictures[laneIndex(lane)];
    kept.push_back(std::move(picture));
    // The ninth event pushes out the first, whose picture lives on wherever a vehicle or a running
    // save still shares it.
    while (kept.size() > kKeptPlatePictures)
        kept.pop_front();
}

// Searches from the newest event back. With events 5 and 7 kept for this plate and 8 for another,
// the mark is 7. For a plate that is not kept it is the next number, so no picture already taken
// can count for that vehicle.
std::uint64_t StationContext::plateReadMark(CameraLane lane, std::string_view plate) const
{
    const std::string wanted = lane::trimmed(plate);
    const auto& kept = m_platePictures[laneIndex(lane)];
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        if (lane::sameText((*it)->plate, wanted))
            return (*it)->sequence;
    return m_nextPicture;
}

LaneVehicle StationContext::admittedVehicle(CameraLane lane, std::vector<std::string> plates, std::uint64_t since) const
{
    LaneVehicle vehicle;
    vehicle.plates = std::move(plates);
    vehicle.since = since;
    // Held from now on, since vehicles behind may push the picture out of the kept ones before the
    // weighing. plates and since must be set first because the search reads them.
    vehicle.admittedPicture = vehiclePicture(lane, vehicle);
    return vehicle;
}

std::shared_ptr<const PlatePicture> StationContext::vehiclePicture(CameraLane lane, const LaneVehicle& vehicle) const
{
    const auto& kept = m_platePictures[laneIndex(lane)];
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        if (showsVehicle(**it, vehicle))
            return *it;
    // The picture held since admission is the fallback once the kept ones have moved on, and it
    // must pass the same test.
    if (vehicle.admittedPicture && showsVehicle(*vehicle.admittedPicture, vehicle))
        return vehicle.admittedPicture;
    return nullptr;
}

Task<EvidenceOutcome> StationContext::evidencePicture(JournalLane lane, LaneVehicle vehicle, std::string plate,
                                                      std::string amount, std::string scale, std::string orderId) const
{
    const CameraLane cameraLane = lane == JournalLane::Arrival ? CameraLane::Arrival : CameraLane::Leave;
    const std::string laneName(journalLaneName(lane));
    EvidenceStamp stamp;
    stamp.plate = plate;
    stamp.weight = amount + " " + weighUnit;
    stamp.scale = std::move(scale);
    stamp.lane = std::string(journalLaneLabel(lane));
    stamp.orderId = orderId;
    stamp.when = clock.now();
    // The clip's seconds before the weighing are taken now, before the picture is made.
    const bool clips = clipMilliseconds(settings).has_value();
    const std::shared_ptr<ClipRecorder> recorder = clips ? m_clipRecorders[laneIndex(cameraLane)] : nullptr;
    std::optional<ClipRecorder::Pending> pending;
    if (recorder)
        pending = recorder->begin();

    EvidenceOutcome outcome;
    // The plate camera's newest event may be the next vehicle in the queue: only a picture of
    // this one will do, else what the panorama camera shows of the scale now.
    const std::shared_ptr<const PlatePicture> own = vehiclePicture(cameraLane, vehicle);
    RgbPicture panorama;
    if (!own && !ui.panoramaPicture(cameraLane, panorama)) {
        outcome.note = "无本车图片";
    } else {
        const ExchangeKey key = lane == JournalLane::Arrival ? kArrivalExchanges : kLeaveExchanges;
        // Kept pictures are never changed, so the exchange shares the plate picture; the panel's
        // frame is a copy already.
        auto saving = away(key, [folder = stationFolder(), laneName, stamp, own, panorama = std::move(panorama), plate] {
            const Result<std::string> saved = own ? saveEvidencePicture(folder, laneName, stamp, own->jpeg)
                                                  : saveEvidencePicture(folder, laneName, stamp, panorama);
            if (!saved) {
                writeErrorLog("称重图片未保存 " + plate + " " + saved.error().message);
                return std::string();
            }
            return saved.value();
        });
        outcome.path = co_await saving;
        if (outcome.path.empty())
            outcome.note = "称重图片未保存";
        else if (!own)
            outcome.note = "图片取自全景视频";
    }
    if (!clips)
        co_return outcome;
    if (!recorder) {
        outcome.note = lane::joinedNote(outcome.note, "无录像: 车道未设置视频地址");
        co_return outcome;
    }
    // The clip is named like the picture, which it stands beside.
    std::filesystem::path clip = outcome.path.empty() ? evidenceName(laneName, stamp) : std::filesystem::path(outcome.path);
    clip.replace_extension(".mp4");
    outcome.clip = clip.generic_string();
    // Not awaited: the lane goes on while the seconds after the weighing come.
    keepClip(lane, recorder, std::move(*pending), outcome.clip, plate, orderId);
    co_return outcome;
}

Task<void> StationContext::keepClip(JournalLane lane, std::shared_ptr<ClipRecorder> recorder,
                                    ClipRecorder::Pending pending, std::string clip, std::string plate,
                                    std::string orderId) const
{
    const ExchangeKey key = lane == JournalLane::Arrival ? kArrivalClipExchanges : kLeaveClipExchanges;
    const std::filesystem::path folder = stationFolder();
    auto writing = away(key, [recorder, pending = std::move(pending), target = folder / clip] {
        return recorder->finish(pending, target);
    });
    const ClipOutcome kept = co_await writing;
    // The file is the clip's own name or one beside it, always under the station folder; taken
    // apart as text, since the window thread asks the disk nothing.
    std::string written;
    if (kept.kept != ClipOutcome::Kept::None) {
        const std::string file = kept.file.generic_string(), prefix = folder.generic_string() + "/";
        written = file.starts_with(prefix) ? file.substr(prefix.size()) : clip;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", kept.seconds);
    switch (kept.kept) {
    case ClipOutcome::Kept::Whole:
        note(lane, plate, orderId, JournalKind::Clip, "saved", std::string("录像已保存 ") + seconds + " 秒", std::nullopt,
             {}, written);
        break;
    case ClipOutcome::Kept::Partial:
        note(lane, plate, orderId, JournalKind::Clip, "partial",
             "录像不完整 " + std::string(seconds) + " 秒: " + kept.reason, std::nullopt, {}, written);
        break;
    case ClipOutcome::Kept::None:
        // A clip that could not be written is the station's fault, not the camera's: it is told
        // where faults are read.
        if (kept.reason != "无视频" && kept.reason != "录像前退出")
            writeErrorLog("称重录像未保存 " + plate + " " + clip + " " + kept.reason);
        note(lane, plate, orderId, JournalKind::Clip, "failed", "录像未保存: " + kept.reason);
        break;
    }
}

void StationContext::setClipRecorder(CameraLane lane, std::shared_ptr<ClipRecorder> recorder)
{
    m_clipRecorders[laneIndex(lane)] = std::move(recorder);
}

bool StationContext::debug() const
{
    return settings.debug;
}

void StationContext::trace(std::string_view text) const
{
    if (settings.debug)
        writeErrorLog(text);
}

void StationContext::modeTrace(std::string_view text) const
{
    if (settings.debug)
        writeErrorLog(modeWord(stationMode) + " " + std::string(text));
}

} // namespace station
