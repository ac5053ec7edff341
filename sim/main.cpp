/*
 * Runs the simulator from the command line in one of two modes and turns the outcome into an exit
 * status. With MQTT stations configured, the process plays stations only, forking children when
 * there are too many for one process, until SIGINT or SIGTERM. Otherwise it starts the yard,
 * optionally runs a scenario against a deadline, then writes a summary and shuts down. Both modes
 * depend on main blocking those signals before any thread or child is created, as the waits take
 * them with sigtimedwait.
 */
#include "MqttStations.h"
#include "Simulator.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>

using namespace station::sim;

namespace {

// libmosquitto's network loop waits with select(), which cannot take a descriptor above
// 1023, and each connection holds three: one process plays at most this many stations.
constexpr int kStationsPerProcess = 250;

// Returns 2 when the stations cannot start and 0 after a stop signal. The signals must already be
// blocked by the caller, or they would end the process before stop() runs.
int publishStations(const SimConfig& c, const MqttStationsConfig& mqtt, sigset_t& signals)
{
    MqttStations stations(mqtt);
    if (auto r = stations.start(); !r) {
        std::cerr << "lanecam-sim: " << r.error().message << "\n";
        return 2;
    }
    const timespec slice{1, 0};
    int seconds = 0;
    // A time-out returns -1, so each quiet pass lasts about a second and every tenth one prints
    // the counts.
    while (sigtimedwait(&signals, nullptr, &slice) <= 0) {
        if (!c.quiet && ++seconds % 10 == 0) {
            const auto counts = stations.counts();
            // Indexes start at 0 but are printed from 1: firstIndex 250 with 250 stations reads
            // "251-500".
            std::cout << "lanecam-sim: stations " << mqtt.firstIndex + 1 << "-" << mqtt.firstIndex + mqtt.stations
                      << " connected " << counts.connected << " states " << counts.states << " events " << counts.events
                      << " commands " << counts.commands << " refused " << counts.refused << std::endl;
        }
    }
    stations.stop();
    return 0;
}

// The central room's load: simulated stations only, until told to stop; in processes of
// kStationsPerProcess stations each.
int runMqttStations(const SimConfig& c, sigset_t& signals)
{
    MqttStationsConfig mqtt;
    mqtt.address = c.mqttAddress;
    mqtt.user = c.mqttUser;
    mqtt.caFile = c.mqttCa;
    mqtt.randomSeed = c.randomSeed;
    if (!c.mqttPasswordFile.empty()) {
        std::ifstream in(c.mqttPasswordFile);
        if (!in || !std::getline(in, mqtt.password)) {
            std::cerr << "lanecam-sim: cannot read " << c.mqttPasswordFile << "\n";
            return 2;
        }
    }
    if (!c.quiet)
        std::cout << "lanecam-sim: " << c.mqttStations << " stations publishing to " << c.mqttAddress << std::endl;
    std::vector<pid_t> children;
    // With 600 stations, children take 0-249 and 250-499; at 500 the remaining 100 reach the total
    // and the loop ends, leaving them to this process.
    for (int first = 0; first < c.mqttStations; first += kStationsPerProcess) {
        mqtt.firstIndex = first;
        mqtt.stations = std::min(kStationsPerProcess, c.mqttStations - first);
        if (first + mqtt.stations >= c.mqttStations)
            break; // the last part is this process's own
        // Forking comes before this process starts its own stations, so a child inherits none of
        // their connections.
        const pid_t child = fork();
        if (child == 0) {
            // Ends with its parent, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // _exit keeps the child out of the rest of this loop and skips the exit handlers and
            // stream flushing it inherited from the parent.
            _exit(publishStations(c, mqtt, signals));
        }
        if (child > 0)
            children.push_back(child);
    }
    const int status = publishStations(c, mqtt, signals);
    // Reached after a signal and also after a failed start, so the children end in both cases.
    // They are all signalled before the first wait, so they shut down side by side.
    for (const pid_t child : children)
        kill(child, SIGTERM);
    for (const pid_t child : children)
        waitpid(child, nullptr, 0);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    auto config = parseSimConfig(args);
    // Error code 1 carries text the user asked for: it goes to standard output with status 0.
    // Other codes are real errors, with status 2.
    if (!config) {
        (config.error().code == 1 ? std::cout : std::cerr) << config.error().message << "\n";
        return config.error().code == 1 ? 0 : 2;
    }

    // Signals are taken by one thread with sigwait, so every other thread is left alone.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads and forked children inherit this mask, so it is set before either mode begins.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (config.value().mqttStations > 0)
        return runMqttStations(config.value(), signals);

    Simulator sim(config.value());
    if (auto r = sim.start(); !r) {
        std::cerr << "lanecam-sim: " << r.error().message << "\n";
        return 2;
    }

    std::atomic<bool> finished{false};
    std::thread signalThread([&] {
        // The short slice lets the thread notice `finished` within about 200 ms, which bounds the
        // join at the end.
        const timespec slice{0, 200 * 1000 * 1000};
        while (!finished) {
            if (sigtimedwait(&signals, nullptr, &slice) > 0) sim.requestShutdown();
        }
    });

    const auto& c = sim.config();
    bool scenarioRan = false;
    bool ok = true;
    if (c.scenario != "none" && !c.scenario.empty()) {
        auto started = sim.startScenario(c.scenario);
        if (!started) {
            std::cerr << "lanecam-sim: " << started.error().message << "\n";
            ok = false;
        } else {
            scenarioRan = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.scenarioTimeoutSeconds);
            // Wait for the trucks, but give way at once to a shutdown request.
            while (!sim.driver().waitAll(std::chrono::milliseconds(200))) {
                if (sim.waitForShutdown(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > deadline) {
                    sim.transcript().record("yard", "sim", "scenario", "场景未完成,停止");
                    break;
                }
            }
            // Judged after a time-out or shutdown request too, not only when the trucks have
            // finished.
            ok = sim.allAsExpected();
        }
    }
    if (!scenarioRan || c.keep) {
        // With `keep` the yard goes on after the scenario, so the result is shown now and once
        // more at the end.
        if (scenarioRan) std::cout << sim.summaryText() << std::flush;
        while (!sim.waitForShutdown(std::chrono::seconds(1))) {
        }
    }

    // The driver stops before the summary is taken, and the simulator itself only afterwards.
    sim.driver().stop();
    const std::string text = sim.summaryText();
    {
        std::ofstream out(c.dataFolder / "summary.json");
        // The replace handler substitutes invalid UTF-8; the default one would throw and lose the
        // summary.
        out << sim.summary().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    // Judged again because with `keep` the yard may have run on since the first verdict.
    if (scenarioRan) ok = sim.allAsExpected();
    std::cout << text << std::flush;
    sim.stop();
    finished = true;
    signalThread.join();
    return ok ? 0 : 1;
}
