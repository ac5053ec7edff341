// Not a test: the central room's console under the load of many stations.
//   central_bench [STATIONS] [SECONDS]
// Starts a Mosquitto of its own on a free port, lanecam-sim publishing as STATIONS (500)
// simulated stations (both lanes' state each second, events, pictures, alarms), and the
// console's main window in this process (offscreen, large enough for every tile to show).
// After the wall has every station and a warm-up, it measures for SECONDS (60): the time
// from a state's publishing (its time stamp) to its tile painted on the wall (median, 99th
// percentile, largest), the console's CPU as a share of one core, its resident memory and
// the growth, and how late a 16 ms timer on the window thread gets.
#include "central/CentralPrompts.h"
#include "central/CentralSettings.h"
#include "central/CentralWindow.h"
#include "central/StationWall.h"
#include "support/MosquittoBroker.h"
#include "support/OwnMemory.h"
#include "support/TempStation.h"
#include "ShellTestSupport.h"

#include <QApplication>
#include <QDateTime>
#include <QScrollBar>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace station::central;
namespace fs = std::filesystem;

namespace {

class NoPrompts : public CentralPrompts {
public:
    void message(QWidget*, const QString&, const QString&) override {}
    bool confirm(QWidget*, const QString&, const QString&) override { return false; }
    bool inputText(QWidget*, const QString&, const QString&, QString&) override { return false; }
};

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds.
std::string readWhole(const fs::path& file)
{
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every process now, by id.
std::vector<pid_t> processes()
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// The broker the helper started: the mosquitto whose command line names its folder.
pid_t brokerPid(const fs::path& folder)
{
    for (const pid_t pid : processes()) {
        const std::string line = readWhole("/proc/" + std::to_string(pid) + "/cmdline");
        if (line.find("mosquitto") != std::string::npos && line.find(folder.string()) != std::string::npos)
            return pid;
    }
    return -1;
}

// The fields of /proc/<pid>/stat after the command's name: state, parent, ...
std::vector<std::string> statFields(pid_t pid)
{
    const std::string text = readWhole("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream in(text.substr(close + 2));
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

// utime + stime of one process, in seconds.
double ownCpuSeconds(pid_t pid)
{
    const auto fields = statFields(pid);
    if (fields.size() < 13)
        return 0;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A process and its children (the simulator plays its stations in several processes).
double processCpuSeconds(pid_t pid)
{
    double total = ownCpuSeconds(pid);
    for (const pid_t other : processes()) {
        const auto fields = statFields(other);
        if (fields.size() > 1 && std::atol(fields[1].c_str()) == pid)
            total += ownCpuSeconds(other);
    }
    return total;
}

// Runs the window's event loop for a while; the loop sleeps between events, so the figures
// are the window's own.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv)
{
    const int stations = argc > 1 ? std::atoi(argv[1]) : 500;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    if (stations <= 0 || seconds <= 0) {
        std::fprintf(stderr, "usage: central_bench [STATIONS] [SECONDS]\n");
        return 2;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    station::test::MosquittoBroker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "central_bench: mosquitto did not start\n");
        return 1;
    }
    const std::string address = broker.address();
    const pid_t mosquittoPid = brokerPid(broker.folder());
    const fs::path folder = fs::temp_directory_path() / ("central-bench-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    CentralSettings settings;
    settings.mqttAddress = address;
    settings.operatorName = "bench";
    saveCentralSettings(centralSettingsFile(folder), settings);
    const fs::path paintLog = folder / "paint.log";

    const std::string sim = (station::test::binaryFolder() / "bin" / "lanecam-sim").string();
    const std::string count = std::to_string(stations);
    const pid_t simPid = fork();
    if (simPid == 0) {
        execl(sim.c_str(), sim.c_str(), "--mqtt-stations", count.c_str(), "--mqtt-address", address.c_str(), "--quiet",
              static_cast<char*>(nullptr));
        _exit(127);
    }

    NoPrompts prompts;
    CentralWindow window(folder, prompts, paintLog);
    // Every tile on the wall at once, as on the room's video wall.
    const int columns = std::max(1, static_cast<int>(std::ceil(std::sqrt(stations * 1.6))));
    const int rows = (stations + columns - 1) / columns;
    window.resize(columns * (StationWall::kTileWidth + StationWall::kGap) * 5 / 4 + 80,
                  rows * (StationWall::kTileHeight + StationWall::kGap) + 140);
    window.show();

    std::printf("central_bench: %d stations x 2 lanes at 1 Hz into mosquitto %s\n", stations, address.c_str());
    QElapsedTimer started;
    started.start();
    station::test::waitFor([&] { return window.model().stations().size() >= static_cast<std::size_t>(stations); }, 120000);
    std::printf("wall has %zu stations after %.1f s\n", window.model().stations().size(), started.elapsed() / 1000.0);
    auto* area = window.findChild<QScrollArea*>(QStringLiteral("pnl_wallArea"));
    int shown = 0;
    for (const StationInfo* info : window.model().stations())
        shown += area->viewport()->rect().contains(window.wall().tileRect(info->key).translated(-area->horizontalScrollBar()->value(), -area->verticalScrollBar()->value())) ? 1 : 0;
    std::printf("tiles in view: %d of %zu (window %dx%d)\n", shown, window.model().stations().size(), window.width(),
                window.height());
    runFor(10000); // warm-up: the retained states, the first pictures

    std::vector<double> lateness;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QElapsedTimer tick;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        lateness.push_back(std::max<double>(0, static_cast<double>(tick.nsecsElapsed()) / 1e6 - 16.0));
        tick.restart();
    });
    const double rssBefore = station::test::ownResidentKiB() / 1024.0;
    const double cpuBefore = cpuSeconds();
    const double simBefore = processCpuSeconds(simPid);
    const double brokerBefore = ownCpuSeconds(mosquittoPid);
    const auto measureFromMs = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer measured;
    measured.start();
    tick.start();
    probe.start(16);
    runFor(seconds * 1000);
    probe.stop();
    const double wall = measured.elapsed() / 1000.0;
    const double cpu = (cpuSeconds() - cpuBefore) / wall * 100.0;
    const double simCpu = (processCpuSeconds(simPid) - simBefore) / wall * 100.0;
    const double brokerCpu = (ownCpuSeconds(mosquittoPid) - brokerBefore) / wall * 100.0;
    const double rssAfter = station::test::ownResidentKiB() / 1024.0;
    const auto measureToMs = QDateTime::currentMSecsSinceEpoch();

    kill(simPid, SIGTERM);
    waitpid(simPid, nullptr, 0);

    std::vector<double> latencies;
    {
        std::ifstream in(paintLog);
        long long paintedMs = 0, latencyMs = 0;
        while (in >> paintedMs >> latencyMs)
            if (paintedMs >= measureFromMs && paintedMs <= measureToMs)
                latencies.push_back(static_cast<double>(latencyMs));
    }
    const double expected = 2.0 * stations * wall;
    std::printf("measured %.1f s\n", wall);
    std::printf("%-40s %zu (%.0f %% of the %.0f published)\n", "lane states painted", latencies.size(),
                100.0 * static_cast<double>(latencies.size()) / expected, expected);
    std::printf("%-40s p50 %.0f ms  p99 %.0f ms  max %.0f ms\n", "publish -> painted on the wall", percentile(latencies, 0.5),
                percentile(latencies, 0.99), latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
    std::printf("%-40s %.1f %% of one core\n", "console CPU (window and network thread)", cpu);
    std::printf("%-40s %.1f MB (growth %.1f MB over the run)\n", "console resident memory", rssAfter, rssAfter - rssBefore);
    std::printf("%-40s p99 %.1f ms  max %.1f ms\n", "16 ms timer on the window thread, late", percentile(lateness, 0.99),
                lateness.empty() ? 0.0 : *std::max_element(lateness.begin(), lateness.end()));
    std::printf("%-40s %.1f %% / %.1f %% of one core\n", "simulator / mosquitto CPU", simCpu, brokerCpu);
    fs::remove_all(folder);
    return 0;
}
