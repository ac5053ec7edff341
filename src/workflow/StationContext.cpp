#include "workflow/StationContext.h"

#include "devices/EvidencePicture.h"
#include "services/Clock.h"
#include "services/DailyLog.h"
#include "services/ProcessControl.h"
#include "services/SqliteLaneJournal.h"
#include "util/StationPaths.h"
#include "util/StationSettings.h"
#include "util/WeightFormat.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string>

namespace station {

JournalSetup journalSetup(const StationSettings& settings, const std::filesystem::path& stationFolder,
                          StationMode mode)
{
    JournalSetup setup;
    setup.stationFolder = stationFolder;
    setup.mode = modeWord(mode);
    setup.keepDays = static_cast<int>(std::clamp<long long>(parseInteger(settings.journalDays).value_or(90), 1, 36500));
    const long long megabytes = std::clamp<long long>(parseInteger(settings.journalMaxMb).value_or(4096), 0, 1LL << 30);
    setup.maxBytes = static_cast<std::uint64_t>(megabytes) * 1024 * 1024;
    return setup;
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
    return static_cast<int>(std::min<long long>(seconds * 1000, std::numeric_limits<int>::max()));
}

void StationContext::note(JournalLane lane, std::string plate, std::string orderId, JournalKind kind,
                          std::string code, std::string text, std::optional<double> weight, std::string picture) const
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
    entry.timeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    try {
        journal.record(std::move(entry));
    } catch (const std::exception& error) {
        // Only memory can run out here; the lane carries on without the row.
        writeErrorLog(std::string("车道记录 ") + error.what());
    }
}

Task<std::string> StationContext::evidencePicture(JournalLane lane, std::string plate, std::string amount,
                                                  std::string scale, std::string orderId) const
{
    const TCarnoCamera& camera = lane == JournalLane::Arrival ? arrivalPlateCamera() : leavePlateCamera();
    const PlateResult& result = camera.plateResult();
    if (result.fullPictureLength <= 0)
        co_return std::string();
    EvidenceStamp stamp;
    stamp.plate = plate;
    stamp.weight = amount + " " + weighUnit;
    stamp.scale = std::move(scale);
    stamp.lane = std::string(journalLaneLabel(lane));
    stamp.orderId = std::move(orderId);
    stamp.when = clock.now();
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(result.fullPictureLength),
                                                     PlateResult::kPictureSize);
    // The camera's next plate overwrites its picture, so the exchange gets a copy.
    std::string jpeg(reinterpret_cast<const char*>(result.fullPicture), length);
    const ExchangeKey key = lane == JournalLane::Arrival ? kArrivalExchanges : kLeaveExchanges;
    auto saving = away(key, [folder = stationFolder(), laneName = std::string(journalLaneName(lane)),
                             stamp = std::move(stamp), jpeg = std::move(jpeg), plate = std::move(plate)] {
        const Result<std::string> saved = saveEvidencePicture(folder, laneName, stamp, jpeg);
        if (!saved) {
            writeErrorLog("称重图片未保存 " + plate + " " + saved.error().message);
            return std::string();
        }
        return saved.value();
    });
    const std::string path = co_await saving;
    co_return path;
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
