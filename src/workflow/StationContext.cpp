#include "workflow/StationContext.h"

#include "services/DailyLog.h"
#include "services/ProcessControl.h"
#include "util/StationSettings.h"
#include "util/WeightFormat.h"

#include <algorithm>
#include <limits>
#include <string>

namespace station {

StationContext::StationContext(StationMode mode, StationSettings& settings, BackendApi& backend,
                               HttpTransport& transport, ProcessControl& processes, StationCameras& cameras,
                               Clock& clock, TimerSource& timers, StationUi& ui, TicketPrinter& printer)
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
