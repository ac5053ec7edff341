#include "station/WindowWatchdog.h"

#include "services/DailyLog.h"
#include "services/StationMetrics.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace station {

WindowWatchdog::WindowWatchdog(std::function<void(double)> report)
    : m_report(std::move(report))
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(static_cast<int>(kWindowWatchdogPeriod.count()));
    QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    m_since.start();
    m_timer.start();
}

void WindowWatchdog::tick()
{
    const qint64 elapsedMs = m_since.restart();
    const double stall = std::max<qint64>(0, elapsedMs - kWindowWatchdogPeriod.count()) / 1000.0;
    m_longest = std::max(m_longest, stall);
    if (m_report)
        m_report(stall);
    if (stall * 1000 >= kWindowStallLogged.count()) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", stall);
        writeErrorLog(std::string("窗口无响应 ") + seconds + " 秒");
    }
}

} // namespace station
