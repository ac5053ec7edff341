#pragma once

#include "BackendServer.h"
#include "BackendService.h"
#include "FaultPlan.h"
#include "FieldDevices.h"
#include "HostPort.h"
#include "NetcamCamera.h"
#include "OrderStore.h"
#include "RtspStreams.h"
#include "ScaleService.h"
#include "ScenarioDriver.h"
#include "SeedData.h"
#include "SimConfig.h"
#include "Transcript.h"
#include "Yard.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace station::sim {

class AdminServer;

// The whole yard: backend, scale service, both lane cameras, the drivers and the admin
// endpoint, wired together over one transcript and one order store.
class Simulator {
public:
    explicit Simulator(SimConfig config);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens (and on first use seeds) the store, then starts every service.
    Result<void> start();
    void stop();

    // Adds the trucks of a scenario: none, demo (bulk, bagged, purchase), full (demo plus a
    // driver who stops on a curtain and a truck without order), curtainstop, or roles
    // joined by ','. Returns the truck numbers.
    Result<std::vector<int>> startScenario(const std::string& name);
    std::optional<TruckPlan> truckForRole(const std::string& role) const;
    // The trucks of the cheats scenario: honest visits, each cheat in turn, honest trucks between.
    Result<std::vector<TruckPlan>> cheatsPlans() const;
    // What a truck's cheat is expected to meet, given the station's checks that are on.
    void expectFromChecks(TruckPlan& plan) const;
    // The order a returning truck is weighed for: its open one, or a fresh copy of its seed order.
    std::string openOrderFor(const TruckPlan& plan);
    // Notes in the transcript which cheats the lanes stopped and which went through.
    void recordCheatsVerdict();

    // Trucks, orders and what the station did, for the closing summary and the admin endpoint.
    nlohmann::json summary();
    std::string summaryText();
    bool allAsExpected();

    void requestShutdown();
    // True when a shutdown was requested before the time-out.
    bool waitForShutdown(std::chrono::milliseconds timeout);

    const SimConfig& config() const { return m_config; }
    Transcript& transcript() { return *m_transcript; }
    OrderStore& store() { return m_store; }
    FaultPlan& faults() { return m_faults; }
    Yard& yard() { return m_yard; }
    ScaleService& scale() { return *m_scale; }
    ScenarioDriver& driver() { return *m_driver; }
    NetcamCamera& camera(LaneId lane) { return lane == LaneId::Arrival ? *m_arrivalCamera : *m_leaveCamera; }
    BackendService& backend() { return *m_backendService; }
    // The cameras' live video; null when the simulator was started without --rtsp.
    RtspStreams* video() { return m_video.get(); }
    // The plate of the truck in front of a camera (1, 2, 11, 12), empty when none is.
    std::string plateInFront(int camera) const;
    int backendPort() const { return m_backendPort; }
    int scalePort() const { return m_scalePort; }
    int adminPort() const { return m_adminPort; }
    // Where the scale service listens, for bringing it back after it went away.
    HostPort scaleAddress() const;
    int modbusPort() const { return m_modbusPort; }

    // The scale as a whole, whichever way it is played: the HTTP scale service, or the field
    // devices (running false: the indicators fall silent and the IO module goes away;
    // failing: the indicators send noise and the module answers with exceptions).
    Result<void> setScaleRunning(bool running);
    bool scaleRunning() const;
    void setScaleFailing(bool failing);
    bool scaleFailing() const;
    SerialIndicator* indicator(LaneId lane) { return lane == LaneId::Arrival ? m_arrivalIndicator.get() : m_leaveIndicator.get(); }
    ModbusIoModule* ioModule() { return m_ioModule.get(); }
    // What the drivers do to the yard beyond the scales and curtains (the IO module failing,
    // TARE pressed, a visit's order), for tests to do the same.
    const YardHooks& yardHooks() const { return m_hooks; }

private:
    SimConfig m_config;
    SeedData m_seed;
    std::unique_ptr<Transcript> m_transcript;
    OrderStore m_store;
    Yard m_yard;
    FaultPlan m_faults;
    std::unique_ptr<BackendService> m_backendService;
    std::unique_ptr<BackendServer> m_backendServer;
    std::unique_ptr<ScaleService> m_scale;
    std::unique_ptr<SerialIndicator> m_arrivalIndicator;
    std::unique_ptr<SerialIndicator> m_leaveIndicator;
    std::unique_ptr<ModbusIoModule> m_ioModule;
    std::atomic<bool> m_fieldRunning{false};
    std::atomic<bool> m_fieldFailing{false};
    int m_modbusPort = 0;
    std::unique_ptr<NetcamCamera> m_arrivalCamera;
    std::unique_ptr<NetcamCamera> m_leaveCamera;
    std::unique_ptr<RtspStreams> m_video;
    std::unique_ptr<ScenarioDriver> m_driver;
    YardHooks m_hooks;
    // Notes the cheats' verdict once the trucks of a cheats scenario have all finished.
    std::thread m_verdictWatch;
    std::atomic<bool> m_verdictStop{false};
    std::unique_ptr<AdminServer> m_admin;
    int m_backendPort = 0;
    int m_scalePort = 0;
    int m_adminPort = 0;
    std::mutex m_mutex;
    std::condition_variable m_shutdown;
    bool m_shutdownRequested = false;
    bool m_started = false;
};

} // namespace station::sim
