#pragma once

#include "util/Result.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace station::sim {

// Many stations on one broker, for the central room's load: each simulated station has a
// connection of its own (so its last will is its own), says "online" (retained), publishes
// the state of both lanes once a second (retained; the state's time is the moment it is
// published, so a receiver can tell how late it is), now and then a journal row on events and
// an alarm that stays open until an operator decides it, and answers commands on cmd/result.
struct MqttStationsConfig {
    int stations = 0;
    int firstIndex = 0; // the names of stations firstIndex .. firstIndex + stations - 1
    std::string address = "127.0.0.1:1883";
    // Broker user of every station; "@station" logs each in as "<site>.<station>", as the
    // broker's ACL names station users.
    std::string user;
    std::string password;
    std::string caFile;
    int intervalMs = 1000;
    std::uint32_t randomSeed = 1;
};

class MqttStations {
public:
    explicit MqttStations(MqttStationsConfig config);
    ~MqttStations();

    // Connects every station and starts publishing; an error for settings that cannot work.
    Result<void> start();
    void stop();

    struct Counts {
        std::uint64_t states = 0;
        std::uint64_t events = 0;
        std::uint64_t refused = 0; // publishes refused (not connected)
        std::uint64_t commands = 0;
        int connected = 0;
    };
    Counts counts() const;

    // The names the simulated stations go by: site "plant01", station "wb001", ...
    static std::string siteName(int index);
    static std::string stationName(int index);

private:
    struct Station;
    void run();

    MqttStationsConfig m_config;
    std::vector<std::unique_ptr<Station>> m_stations;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::atomic<std::uint64_t> m_states{0};
    std::atomic<std::uint64_t> m_events{0};
    std::atomic<std::uint64_t> m_refused{0};
    std::atomic<std::uint64_t> m_commands{0};
};

} // namespace station::sim
