// Measures the live video of the Monitor's four camera panels in one run, side by side with
// the same main window without video: CPU of this process (as a share of one core), resident
// memory, how old a picture is when its panel paints it (read from the simulator's time stamp
// in the picture), and how long a stream that was gone for 10 s takes to be live again.
// The simulator runs as its own process (lanecam-sim --rtsp), so its encoders are not
// counted. Not a test: it only prints figures.
//
// Usage: video_bench [SECONDS] [--screenshot FILE]   (each phase; default 20)
// --screenshot saves the window with its four live panels as a PNG once the streams play.
#include "RtspStreams.h"
#include "ShellTestSupport.h"
#include "VideoStamp.h"
#include "devices/NetcamSdk.h"
#include "printing/CupsPrintSpooler.h"
#include "printing/LibreOfficeRenderer.h"
#include "services/Clock.h"
#include "services/HttpTransport.h"
#include "station/TFrmMain_lanecam.h"
#include "station/VideoPanel.h"
#include "support/ScriptedHttpServer.h"
#include "support/OwnMemory.h"
#include "support/TempStation.h"

#include <QApplication>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <httplib.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

using namespace station;
using namespace station::test;

namespace {

// Wall-clock time, because the stamps in the pictures come from another process; a steady clock
// would not be comparable with them.
std::int64_t epochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// User plus system time of all threads of this process. RUSAGE_SELF leaves out child processes, so
// the simulator started by main does not count.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double rssMb()
{
    return ownResidentKiB() / 1024.0;
}

// Runs the window's event loop for a while, or until `done` holds (looked at every 10 ms);
// the loop sleeps between events, so the figures are the window's own.
void spin(int ms, const std::function<bool()>& done = {})
{
    // With `loop` as context object, the single shot dies with the loop when `done` ends the wait
    // early. Without `done` the check timer is never started, and the wait lasts the full `ms`.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    QTimer check;
    if (done) {
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (done())
                loop.quit();
        });
        check.start(10);
    }
    loop.exec();
}

// Notes the age of every new picture at the moment its panel paints it.
class PaintClock : public QObject {
public:
    // Runs before the panel's own paint handling, so picture() is what is about to be drawn. It
    // returns false in every case, as true would swallow the event and leave the panel unpainted.
    // Install it on VideoPanel objects only: the cast is not checked.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint)
            return false;
        auto* panel = static_cast<VideoPanel*>(watched);
        const QImage& picture = panel->picture();
        // cacheKey tells pictures apart without comparing pixels. A repaint of the same picture,
        // after an expose for instance, must not count: its age would have grown since it was
        // first shown.
        if (picture.isNull() || m_lastKey[panel] == picture.cacheKey())
            return false;
        m_lastKey[panel] = picture.cacheKey();
        const std::int64_t now = epochMs();
        const auto stamp = sim::readStamp([&](int x, int y) { return qGray(picture.pixel(x, y)); }, now);
        // A picture whose stamp cannot be read still counts as painted but adds no age, so `ages`
        // can hold fewer entries than `painted`.
        if (stamp) {
            ages.push_back(now - *stamp);
            m_lastStamp[panel] = *stamp;
        }
        ++painted;
        return false;
    }
    // A panel that has had no readable stamp yet gives 0, which lies before any time taken from
    // epochMs, so main's comparison keeps waiting.
    std::int64_t lastStamp(VideoPanel* panel) { return m_lastStamp[panel]; }

    std::vector<std::int64_t> ages;
    int painted = 0;

private:
    // Kept per panel, because one PaintClock watches all four and their pictures arrive
    // independently.
    std::map<QObject*, qint64> m_lastKey;
    std::map<QObject*, std::int64_t> m_lastStamp;
};

struct Phase {
    double cpuPercent = 0;
    double rss = 0;
};

// What a window needs from outside, shared by both phases. In main the rig is declared before the
// windows and so outlives them.
struct Rig {
    TempStation station;
    ScriptedHttpServer server;
    CurlHttpTransport transport;
    FakeProcessControl processes;
    NetcamSdk cameraSdk;
    RecordingPrompts prompts;
    SystemClock clock;
    LibreOfficeRenderer renderer;
    CupsPrintSpooler spooler;

    Rig()
    {
        // Login succeeds and the order list is empty, so both phases run against the same idle
        // backend and differ only in their video.
        server.scriptJson("/api/weigh/json/login", R"({"code":0,"result":{"user":"张三","Client":"c","Token":"t"}})");
        server.scriptJson("/api/weigh/json/query", R"({"code":0,"result":{"list":[]}})");
    }

    // Writes the ini file before making the window, so each phase has its own configuration.
    // `videoKeys` holds whole KEY=value lines that land in the same section; an empty string
    // leaves video unconfigured.
    std::unique_ptr<TFrmMain_lanecam> window(const std::string& videoKeys)
    {
        station.writeFile("bin/FormLayout.ini", "[FRMMAIN_LANECAM]\nSERVERIP=" + server.url("/")
                                                    + "\nUSERNO=car\nPASSWORD=pw\n" + videoKeys);
        auto made = std::make_unique<TFrmMain_lanecam>(
            StationMode::Monitor,
            StationPlatform{transport, processes, cameraSdk, prompts, clock, renderer, spooler, [](int) {}});
        made->resize(1280, 900);
        made->show();
        return made;
    }
};

// CPU time used divided by the wall time that really passed, since spin can overrun a little: 3 s
// of CPU in 20 s gives 15 %. Threads busy on several cores can push it above 100 %. Memory is a
// single sample at the end of the phase.
Phase measure(int seconds)
{
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    spin(seconds * 1000);
    Phase phase;
    phase.cpuPercent = 100.0 * (cpuSeconds() - cpuBefore) / (wall.elapsed() / 1000.0);
    phase.rss = rssMb();
    return phase;
}

// Sorts its own copy, so the caller's order stays. The index is rounded down: with 10 values and a
// share of 0.9, 0.9 * 9 = 8.1 picks index 8, the ninth smallest. No values give -1.
std::int64_t percentile(std::vector<std::int64_t> values, double share)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * (values.size() - 1))];
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication, which picks its platform when constructed. A platform set by
    // the caller wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int seconds = 20;
    QString screenshot;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--screenshot") && i + 1 < argc)
            screenshot = QString::fromLocal8Bit(argv[++i]);
        else
            seconds = std::max(5, arg.toInt());
    }

    // The simulator in a process of its own, serving the four cameras' streams.
    const QString data = QString::fromStdString((std::filesystem::temp_directory_path() / "video-bench-sim").string());
    // A ports.json left by an earlier run would otherwise be read at once and give ports nobody
    // listens on.
    std::filesystem::remove_all(data.toStdString());
    QProcess simulator;
    simulator.setProgram(QString::fromStdString((binaryFolder() / "bin" / "lanecam-sim").string()));
    // Port 0 lets the system choose free ports; the simulator's real ones are read from ports.json
    // below.
    simulator.setArguments({"--data", data, "--backend", "127.0.0.1:0", "--scale", "127.0.0.1:0", "--admin",
                            "127.0.0.1:0", "--arrival-camera", "127.0.0.1:0", "--leave-camera", "127.0.0.1:0",
                            "--rtsp", "127.0.0.1:0", "--quiet"});
    simulator.start();
    nlohmann::json ports;
    // Up to 100 tries, 100 ms apart, so about 10 s for the simulator to come up.
    for (int i = 0; i < 100 && ports.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream file(data.toStdString() + "/ports.json");
        if (file)
            ports = nlohmann::json::parse(file, nullptr, false);
        // A half-written file parses to a discarded value, which does not count as empty.
        // Resetting it to null keeps the loop trying.
        if (ports.is_discarded())
            ports = nlohmann::json();
    }
    if (ports.empty()) {
        std::fprintf(stderr, "video_bench: the simulator did not start\n");
        return 2;
    }
    const std::string admin = ports["admin"];
    auto url = [&](const char* camera) { return ports["video"][camera]["url"].get<std::string>(); };

    Rig rig;
    std::printf("video_bench: 4 streams 640x360 at 15 fps, %d s a phase, painting on the %s platform\n", seconds,
                qPrintable(QGuiApplication::platformName()));

    // The phase without video runs first, so that its memory figure holds nothing the streams have
    // allocated. The block destroys this window before the next one is made.
    Phase without;
    {
        auto window = rig.window("");
        // Three seconds to settle, so that start-up work stays out of the figures.
        spin(3000);
        without = measure(seconds);
        window->quitFromTray();
    }

    PaintClock paints;
    Phase with;
    double reconnectSeconds = -1;
    {
        auto window = rig.window("ARRIVALPLATEVIDEO=" + url("1") + "\nARRIVALPANORAMAVIDEO=" + url("2")
                                 + "\nLEAVEPLATEVIDEO=" + url("11") + "\nLEAVEPANORAMAVIDEO=" + url("12") + "\n");
        std::vector<VideoPanel*> panels;
        // The order matters: panels[0] is taken as camera 1's panel in the reconnect part below.
        for (const char* name : {"rzpnl_inputCamera", "rzpnl_inputCamera2", "rzpnl_outputCamera", "rzpnl_outputCamera2"})
            panels.push_back(window->findChild<VideoPanel*>(QString::fromLatin1(name)));
        for (VideoPanel* panel : panels)
            panel->installEventFilter(&paints);
        spin(3000);
        // Drops what was noted while the streams were starting.
        paints.ages.clear();
        paints.painted = 0;
        with = measure(seconds);
        // Copied now, because painting goes on, and the counter with it, during the reconnect
        // part.
        const int paintedInPhase = paints.painted;
        if (!screenshot.isEmpty())
            std::printf("screenshot %s: %s\n", qPrintable(screenshot),
                        window->grab().save(screenshot, "PNG") ? "saved" : "NOT saved");

        // Camera 1 goes away for 10 s and comes back.
        httplib::Client client(admin);
        client.Post("/admin/video/1", R"({"streaming":false})", "application/json");
        // Spinning instead of sleeping keeps the window's events running, so it can notice the
        // loss and change its state text.
        spin(10000);
        const bool offline = panels[0]->stateText() == QStringLiteral("离线");
        client.Post("/admin/video/1", R"({"streaming":true})", "application/json");
        // Taken after the stream was switched on again. Only a picture stamped at or after this
        // moment proves the stream is live; an older one still on its way does not.
        const std::int64_t back = epochMs();
        QElapsedTimer waited;
        waited.start();
        spin(30000, [&] { return paints.lastStamp(panels[0]) >= back; });
        // spin does not say why it ended, so the condition is looked at again. After 30 s without
        // a new picture the result stays -1.
        if (paints.lastStamp(panels[0]) >= back)
            reconnectSeconds = waited.elapsed() / 1000.0;
        std::printf("frames painted: %.1f per second over 4 panels; camera 1 showed %s while gone\n",
                    paintedInPhase / double(seconds), offline ? "离线" : "something else");
        window->quitFromTray();
    }
    // Asks the simulator to end and gives it up to 5 s; QProcess kills it on destruction if it is
    // still running.
    simulator.terminate();
    simulator.waitForFinished(5000);

    std::printf("\n%-38s %14s %14s\n", "", "without video", "4 streams");
    std::printf("%-38s %13.1f%% %13.1f%%\n", "CPU of the Monitor (one core = 100 %)", without.cpuPercent, with.cpuPercent);
    std::printf("%-38s %12.1f MB %11.1f MB\n", "resident memory", without.rss, with.rss);
    std::printf("%-38s %14s %11.1f MB\n", "resident memory growth", "", with.rss - without.rss);
    std::printf("%-38s %14s %11lld ms\n", "stamp to paint, median", "",
                static_cast<long long>(percentile(paints.ages, 0.5)));
    std::printf("%-38s %14s %11lld ms\n", "stamp to paint, 90th percentile", "",
                static_cast<long long>(percentile(paints.ages, 0.9)));
    std::printf("%-38s %14s %12.1f s\n", "live again after 10 s gone", "", reconnectSeconds);
    // The targets are printed for the reader, not checked: the exit code is 0 whatever the
    // figures, and 2 only when the simulator did not start.
    std::printf("\ntargets: CPU <= 30 %%, growth <= 80 MB, median <= 300 ms, live again <= 5 s\n");
    return 0;
}
