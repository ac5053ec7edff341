#pragma once

#include "ScenarioDriver.h"
#include "util/Result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace station::sim {

// Everything the simulator is told at start: from a small key=value file (--config FILE)
// and from options (--key=value or --key value), options winning.
struct SimConfig {
    std::filesystem::path dataFolder = "lanecam-sim-data";
    std::string backend = "127.0.0.1:8090";
    std::string scale = "127.0.0.1:44444";
    // Field devices instead of the HTTP scale service: indicators on pseudo-terminals
    // (<data>/tty-scale1 stx18, tty-scale2 ascii) and a Modbus TCP IO module at `modbus`, for
    // the real scale and IO service to read; `scale` is then left to that service.
    bool fieldDevices = false;
    // Both indicators speak this instead ("eqrev" or "eqfwd"); empty: stx18 and ascii as above.
    std::string fieldFormat;
    std::string modbus = "127.0.0.1:1502";
    std::string admin = "127.0.0.1:8119";
    std::string arrivalCamera = "127.0.0.11:8117";
    std::string leaveCamera = "127.0.0.12:8117";
    // The four cameras' live video over RTSP: HOST:PORT of the first camera, the others on the
    // next ports (port 0: a free port each); empty: no video. rtspUser "user:password" makes
    // the streams ask for those credentials.
    std::string rtsp;
    std::string rtspUser;
    bool rtspH265 = false; // the streams in H.265 instead of H.264
    std::filesystem::path seedFile; // empty: lanecam-sim-seed.json beside the executable
    std::uint32_t randomSeed = 1;
    std::string scenario = "none";
    bool keep = false;  // keep serving after the scenario ended
    bool reset = false; // start from the seed again, dropping stored orders and the transcript
    bool quiet = false; // no transcript lines on standard output
    int tokenLifetimeSeconds = 3 * 3600;
    double noiseKg = 5;       // idle engine and wind: a few kilograms either way
    double swingPercent = 1.5; // the platform's swing when a truck stops, decaying within ~2 s
    int scenarioTimeoutSeconds = 900;
    // Which of the station's lane checks are switched on: the cheats scenario expects a cheat
    // stopped where its check is on and going through where it is off.
    struct StationChecks {
        bool zeroKg = false;
        bool tareCheckPercent = false;
        bool jumpKg = false;
    } stationChecks;
    DriverTiming timing;
    // Publish as this many simulated stations to an MQTT broker instead of running the yard
    // (the central room's load); 0: the yard as ever.
    int mqttStations = 0;
    std::string mqttAddress = "127.0.0.1:1883";
    std::string mqttUser;
    std::filesystem::path mqttPasswordFile; // the password's file: a password never goes on a command line
    std::string mqttCa;
};

Result<SimConfig> parseSimConfig(const std::vector<std::string>& args);
std::string simUsage();

} // namespace station::sim
