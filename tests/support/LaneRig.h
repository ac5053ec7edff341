#pragma once

#include "devices/NetcamSdk.h"
#include "devices/TCarnoCamera.h"
#include "services/BackendApi.h"
#include "services/HttpTransport.h"
#include "services/ProcessControl.h"
#include "services/SqliteLaneJournal.h"
#include "support/FakeClock.h"
#include "support/FakeStationUi.h"
#include "support/ManualTimerWheel.h"
#include "support/PostedEvents.h"
#include "support/RecordingTicketPrinter.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempStation.h"
#include "support/TestCamera.h"
#include "util/StationSettings.h"
#include "workflow/StationContext.h"
#include "workflow/StationMode.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace station::test {

// Processes as the scale reader sees them: nothing really starts; starts are counted.
class RecordingProcessControl : public ProcessControl {
public:
    bool isRunning(const std::string& name) override { return running; }
    bool start(const std::string& name) override;
    bool kill(const std::string& name) override { return false; }
    bool exists(const std::string& name) override { return present; }

    bool present = true;
    // Read by the plate announcement on the camera library's thread.
    std::atomic<bool> running{false};
    std::vector<std::string> started;
};

// A whole station around the lanes, with every real client on the loopback address: the
// backend and the local scale service are scripted HTTP servers, the two plate cameras are
// test cameras reached through the netcam library, timers run on a manual wheel that moves
// the fake clock. Plate events and camera work posted by the library run only when the test
// calls deliverPlate or runs events, on the test thread, as on the window thread.
// One rig at a time: its temporary station folder restores, when it goes, the folder it found.
class LaneRig {
public:
    explicit LaneRig(StationMode mode);
    ~LaneRig();
    LaneRig(const LaneRig&) = delete;
    LaneRig& operator=(const LaneRig&) = delete;

    // Accepts logins so token-bearing calls go through.
    void acceptLogin();

    // Opens the arrival plate camera (1) and the leave plate camera (11) on the test cameras
    // and waits until both are connected and online.
    void openPlateCameras();

    // The arrival scale reads this many kilograms / fails / the arrival curtains report this code.
    void setArrivalWeightKg(const std::string& kilograms);
    // A reading with the service's "stable" flag.
    void setArrivalWeightKg(const std::string& kilograms, bool stable);
    void failArrivalScale();
    void setArrivalCurtains(int code);
    // The same for the leave scale (weight22, raster21).
    void setLeaveWeightKg(const std::string& kilograms);
    void setLeaveWeightKg(const std::string& kilograms, bool stable);
    void setLeaveCurtains(int code);
    // The curtain service answers with a failure of this code (5: the IO module's read failed).
    void failArrivalCurtains(int code);
    void failLeaveCurtains(int code);
    // Journal rows of one kind, oldest first, as "code|text".
    std::vector<std::string> journalRows(JournalKind kind) const;

    // The camera sends a plate (with fullPicture when set); waits for its event and runs it on
    // this thread.
    bool deliverPlate(TestCamera& camera, const std::string& plate);
    std::string fullPicture;

    // Everything the station sent to the camera since the last call, in order and decoded:
    // "gate", "voice:<text>", "display1:<text>", "display2:<text>", "clips:<codes>",
    // "raw:<text>" (unframed serial bytes), or "?<line>". Synchronises with the camera first.
    std::vector<std::string> laneMessages(TestCamera& camera);

    void advance(std::chrono::milliseconds by) { wheel.advance(by); }

    std::string backendPath(const std::string& operation) const { return "/api/weigh/json/" + operation; }
    std::vector<RecordedRequest> backendRequests(const std::string& operation) const;

    TempStation station;
    FakeClock clock;
    ManualTimerWheel wheel;
    ScriptedHttpServer backendServer;
    ScriptedHttpServer scaleServer;
    CurlHttpTransport transport;
    StationSettings settings;
    BackendApi backend;
    RecordingProcessControl processes;
    PostedEvents events;
    NetcamSdk sdk;
    StationCameras cameras;
    TestCamera entryCamera;
    TestCamera exitCamera;
    FakeStationUi ui;
    RecordingTicketPrinter printer;
    SqliteLaneJournal journal;
    StationContext context;

private:
    std::string scaleUrl(const std::string& path, const std::string& body);
    TCarnoCamera& stationSideOf(TestCamera& camera);

    std::vector<std::string> m_scripted;
    std::size_t m_entrySeen = 0;
    std::size_t m_exitSeen = 0;
    int m_syncCounter = 0;
};

} // namespace station::test
