#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <functional>

namespace station {

// Ticks on the window thread every kWindowWatchdogPeriod and tells how late each tick came:
// the time the window thread spent without handling events (a blocking call, a long handler).
// Measured on the monotonic clock, so a wall clock set meanwhile is no stall. A stall of
// kWindowStallLogged or more also goes to the ErrorLog.
class WindowWatchdog {
public:
    // report: the stall of each tick in seconds (0 for a tick on time); window thread.
    explicit WindowWatchdog(std::function<void(double)> report);
    WindowWatchdog(const WindowWatchdog&) = delete;
    WindowWatchdog& operator=(const WindowWatchdog&) = delete;

    double longestStallSeconds() const { return m_longest; }

private:
    void tick();

    std::function<void(double)> m_report;
    QTimer m_timer;
    QElapsedTimer m_since;
    double m_longest = 0;
};

} // namespace station
