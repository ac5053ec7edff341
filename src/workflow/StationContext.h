#pragma once

#include "devices/ClipRecorder.h"
#include "devices/TCarnoCamera.h"
#include "services/LaneJournal.h"
#include "workflow/LaneReply.h"
#include "workflow/LaneTask.h"
#include "workflow/PlatePictures.h"
#include "workflow/StationMode.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace station {

struct StationSettings;
class BackendApi;
class Clock;
class HttpTransport;
class ProcessControl;
class StationUi;
class TicketPrinter;
class TimerSource;

// The programs of the dedicated lane instances.
inline constexpr const char* kArrivalInstanceProgram = "lanecam_input";
inline constexpr const char* kLeaveInstanceProgram = "lanecam_output";

struct JournalSetup;


// The journal's setup from the settings (journalDays, journalMaxMb) for this instance.
JournalSetup journalSetup(const StationSettings& settings, const std::filesystem::path& stationFolder,
                          StationMode mode);

// Which exchanges follow each other: each lane's own, and every ticket of the station one at
// a time (one office, one spooler). The journal tab reads on one thread and exports on another,
// so a long export never holds the list; the journal's prune, the restart of a service and
// the checks of the dialogs have a thread each.
enum ExchangeKey : int {
    kArrivalExchanges = 0,
    kLeaveExchanges = 1,
    kPrintExchanges = 2,
    kListExchanges = 3,
    kJournalExchanges = 4,
    kJournalExportExchanges = 5,
    kHousekeepingExchanges = 6,
    kServiceExchanges = 7,
    kDialogExchanges = 8,
    // Each lane's clips wait for their seconds after the weighing and are written here, never
    // among the lane's own exchanges, which go on meanwhile.
    kArrivalClipExchanges = 9,
    kLeaveClipExchanges = 10,
};

// The clip's seconds before and after a weighing (clipSeconds) in milliseconds, or none while
// clips are off (empty, not a number, or not above 0); at most a minute either side.
std::optional<std::int64_t> clipMilliseconds(const StationSettings& settings);

// What the lanes share, owned by the main window for the life of the process. Everything
// here is touched on the window thread only, so nothing is locked; the exchanges run
// elsewhere with copies of what they need and hand their results back.
class StationContext {
public:
    // transport reaches the local scale and curtain service; processes restarts it.
    StationContext(StationMode mode, StationSettings& settings, BackendApi& backend,
                   HttpTransport& transport, ProcessControl& processes, StationCameras& cameras,
                   Clock& clock, TimerSource& timers, StationUi& ui, TicketPrinter& printer,
                   LaneJournal& journal);
    ~StationContext();
    StationContext(const StationContext&) = delete;
    StationContext& operator=(const StationContext&) = delete;

    const StationMode stationMode;
    StationSettings& settings;

    // Fixed working values of the window, kept as text where the lanes always read them as text.
    const std::string weighUnit{"吨"};
    const std::string weighDivisor{"1000"}; // scale kilograms to tonnes
    const std::string retryBudget{"3"};
    const double minWeighAmount = 0.8;
    const bool printAfterArriveWeigh = true;

    // Result of the start-up login; the token itself lives in the backend client.
    bool loggedIn = false;

    BackendApi& backend;
    HttpTransport& transport;
    ProcessControl& processes;
    StationCameras& cameras;
    Clock& clock;
    TimerSource& timers;
    StationUi& ui;
    TicketPrinter& printer;
    LaneJournal& journal;

    // Light-curtain flags, "0"/"1": the current state and the latch since the lane last reset
    // them. Curtains 1 and 2 stand at the arrival scale, 3 and 4 at the leave scale.
    std::string curtain1{"0"};
    std::string curtain1Seen{"0"};
    std::string curtain2{"0"};
    std::string curtain2Seen{"0"};
    std::string curtain3{"0"};
    std::string curtain3Seen{"0"};
    std::string curtain4{"0"};
    std::string curtain4Seen{"0"};

    // The camera whose plate events carry this number, or nullptr.
    TCarnoCamera* cameraByRole(int role) const;
    // The lane's plate camera when open, else its panorama camera when open, else the plate
    // camera (on which every later call then does nothing).
    TCarnoCamera& laneCamera(CameraLane lane) const;
    TCarnoCamera& arrivalPlateCamera() const { return *cameras.arrivalPlateCamera; }
    TCarnoCamera& leavePlateCamera() const { return *cameras.leavePlateCamera; }

    // A Monitor on a machine that runs the lane's own instance leaves the lane to it: two
    // instances working one camera would both admit and weigh the vehicle, and the second
    // weighing, refused, would send the driver back right after the good one. The plate
    // announcement asks it too, on the camera library's thread.
    bool laneWorkedElsewhere(CameraLane lane) const;

    // retryBudget as a number (3 when it is not one).
    int retries() const;
    // The inputTimer setting as a number of polling rounds (0 when it is not one).
    int inputPollRounds() const;
    // The outputTimer setting as the decision interval in milliseconds (10 s when not a number).
    int decisionIntervalMs() const;

    // Where the exchanges run: at once unless the window gives its worker threads. Set once,
    // before the lanes start.
    Exchanges& exchanges() const { return *m_exchanges; }
    void setExchanges(Exchanges& exchanges) { m_exchanges = &exchanges; }

    // One backend operation away from the window thread, its arguments copied:
    // co_await context.ask(kArrivalExchanges, &BackendApi::arrive, base, plate, "").
    template <typename Operation, typename... Args>
    auto ask(ExchangeKey key, Operation operation, Args&&... args) const
    {
        return exchange(*m_exchanges, key,
                        [api = &backend, operation, arguments = std::tuple<std::decay_t<Args>...>(
                                                             std::forward<Args>(args)...)]() mutable {
                            return std::apply([&](auto&... values) { return (api->*operation)(values...); },
                                              arguments);
                        });
    }
    // One backend operation as a lane reads its reply:
    // const LaneReply reply = co_await context.askReply(kArrivalExchanges, &BackendApi::arrive, base, plate, "").
    template <typename Operation, typename... Args>
    Task<LaneReply> askReply(ExchangeKey key, Operation operation, Args... args) const
    {
        auto call = ask(key, operation, std::move(args)...);
        const std::string text = co_await call;
        co_return parseLaneReply(text);
    }
    // Any other exchange: auto op = context.away(key, [copies] { ... }); co_await op.
    template <typename Work>
    auto away(ExchangeKey key, Work work) const
    {
        return exchange(*m_exchanges, key, std::move(work));
    }

    // A journal row stamped with the lanes' clock; never fails the lane.
    void note(JournalLane lane, std::string plate, std::string orderId, JournalKind kind, std::string code = {},
              std::string text = {}, std::optional<double> weight = std::nullopt, std::string picture = {},
              std::string clip = {}) const;

    // A plate event of one of the lane's cameras (window thread, as the event is handled):
    // its full picture is kept for the evidence of the vehicle's weighing.
    void keepPlatePicture(CameraLane lane, const PlateResult& result);
    // The sequence of the newest kept picture of this plate on the lane (the event that read
    // it), or the sequence the next picture will get when there is none.
    std::uint64_t plateReadMark(CameraLane lane, std::string_view plate) const;
    std::uint64_t nextPictureSequence() const { return m_nextPicture; }
    // The vehicle admitted now, with the plates it goes by and the first picture that counts.
    LaneVehicle admittedVehicle(CameraLane lane, std::vector<std::string> plates, std::uint64_t since) const;

    // The picture of an accepted weighing, stamped and saved as its evidence: a picture of the
    // weighed vehicle itself from the lane's cameras (its plate, taken since its admission),
    // otherwise the frame of the lane's panorama panel when its video plays, otherwise none
    // (the outcome's note says so). Never the picture of another vehicle, such as the next
    // one in the queue. amount: tonnes as reported. The picture is taken here, on the window
    // thread; the stamping and saving run among the lane's exchanges (a failure is logged).
    Task<EvidenceOutcome> evidencePicture(JournalLane lane, LaneVehicle vehicle, std::string plate, std::string amount,
                                          std::string scale, std::string orderId) const;

    // The recorder of the lane's video, set by the window with clipSeconds on and the lane's
    // stream known (null: none). Window thread.
    void setClipRecorder(CameraLane lane, std::shared_ptr<ClipRecorder> recorder);

    bool debug() const;
    // Appends text to today's ErrorLog when the setting debug is on.
    void trace(std::string_view text) const;
    // The same, prefixed with the mode word and a blank ("进场服务 ...").
    void modeTrace(std::string_view text) const;

private:
    // Waits on the lane's clip thread for the clip to be written, then journals what became of it.
    Task<void> keepClip(JournalLane lane, std::shared_ptr<ClipRecorder> recorder, ClipRecorder::Pending pending,
                        std::string clip, std::string plate, std::string orderId) const;
    // The newest picture of the vehicle among those kept, or null.
    std::shared_ptr<const PlatePicture> vehiclePicture(CameraLane lane, const LaneVehicle& vehicle) const;

    InlineExchanges m_inlineExchanges;
    Exchanges* m_exchanges = &m_inlineExchanges;
    // The last plate pictures of each lane (arrival, leave), oldest first.
    std::deque<std::shared_ptr<const PlatePicture>> m_platePictures[2];
    std::uint64_t m_nextPicture = 1;
    std::shared_ptr<ClipRecorder> m_clipRecorders[2];
};

} // namespace station
