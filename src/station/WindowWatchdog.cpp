/*
 * Measures how late a periodic timer fires on the window thread and reports that lateness as a
 * stall. Handlers put up an Activity while they run, which leaves its name in two globals; tick()
 * reads them to say who held the window. An optional second, faster timer writes its own lateness
 * to a file.
 */
#include "station/WindowWatchdog.h"

#include "services/DailyLog.h"
#include "services/StationMetrics.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>

namespace station {

namespace {
// Window thread only.
const char* g_activity = nullptr;
// Outlives the Activity that set it, so a tick that arrives after a slow handler has returned can
// still name it.
const char* g_lastActivity = nullptr;
} // namespace

// Keeps only the pointer, so name must stay valid after the Activity ends, as a string literal
// does. The outer name is saved for nested activities.
WindowWatchdog::Activity::Activity(const char* name)
    : m_outer(g_activity)
{
    g_activity = name;
    g_lastActivity = name;
}

WindowWatchdog::Activity::~Activity()
{
    g_activity = m_outer;
}

const char* WindowWatchdog::lastActivity()
{
    return g_activity ? g_activity : g_lastActivity;
}

struct WindowWatchdog::Probe {
    static constexpr int kPeriodMs = 16;
    std::FILE* file = nullptr;
    QTimer timer;
    QElapsedTimer since;
    ~Probe()
    {
        if (file)
            std::fclose(file);
    }
};

WindowWatchdog::WindowWatchdog(std::function<void(double)> report)
    : m_report(std::move(report))
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(static_cast<int>(kWindowWatchdogPeriod.count()));
    QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    m_since.start();
    m_timer.start();

    if (const char* folder = std::getenv("LANECAM_LATENESS_LOG"); folder && *folder) {
        // One file a program, so the instances of a station can share the folder.
        const std::string path =
            std::string(folder) + "/" + QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString() +
            ".lateness";
        auto created = std::make_unique<Probe>();
        created->file = std::fopen(path.c_str(), "a");
        if (created->file) {
            created->timer.setTimerType(Qt::PreciseTimer);
            created->timer.setInterval(Probe::kPeriodMs);
            QObject::connect(&created->timer, &QTimer::timeout, [this] { probe(); });
            created->since.start();
            created->timer.start();
            // The timer already runs, but its timeout comes through the event loop, so m_probe is
            // set before probe() uses it.
            m_probe = std::move(created);
        } else {
            writeErrorLog("LANECAM_LATENESS_LOG 无法写入: " + path);
        }
    }
}

// Defined here because unique_ptr needs the complete Probe to delete it.
WindowWatchdog::~WindowWatchdog() = default;

void WindowWatchdog::probe()
{
    const qint64 elapsedMs = m_probe->since.restart();
    const long long epochMs = QDateTime::currentMSecsSinceEpoch();
    // A tick 40 ms after the previous one is logged as 24 late; an early one as 0.
    std::fprintf(m_probe->file, "%lld %lld\n", epochMs, std::max<qint64>(0, elapsedMs - Probe::kPeriodMs));
    // Flushed about once a second, so the file is current for a reader without costing a
    // write a tick.
    if (epochMs % 1000 < Probe::kPeriodMs)
        std::fflush(m_probe->file);
}

void WindowWatchdog::tick()
{
    const qint64 elapsedMs = m_since.restart();
    // A tick 250 ms overdue gives 0.25; one that comes early counts as 0, not as a negative stall.
    const double stall = std::max<qint64>(0, elapsedMs - kWindowWatchdogPeriod.count()) / 1000.0;
    m_longest = std::max(m_longest, stall);
    if (m_report)
        m_report(stall);
    const char* held = lastActivity();
    // Cleared after reading, so a handler that ended before this tick is not blamed for the next
    // stall.
    g_lastActivity = nullptr;
    if (stall * 1000 > kWindowStallNamedMs)
        writeErrorLog("窗口停顿 " + std::to_string(static_cast<long long>(stall * 1000)) + " 毫秒: " +
                      (held ? held : "未知"));
    // Tested apart from the limit above: a stall that passes both writes both lines.
    if (stall * 1000 >= kWindowStallLogged.count()) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", stall);
        writeErrorLog(std::string("窗口无响应 ") + seconds + " 秒");
    }
}

} // namespace station
