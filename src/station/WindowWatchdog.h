#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

namespace station {

// Ticks on the window thread every kWindowWatchdogPeriod and tells how late each tick came:
// the time the window thread spent without handling events (a blocking call, a long handler).
// Measured on the monotonic clock, so a wall clock set meanwhile is no stall. A stall of
// kWindowStallLogged or more also goes to the ErrorLog; so does every stall of more than
// kWindowStallNamed, with the name of the handler that held the window, so that a blocking
// call that comes back names itself.
class WindowWatchdog {
public:
    // Names what the window thread runs now; handlers that may take long put one up.
    class Activity {
    public:
        explicit Activity(const char* name);
        ~Activity();
        Activity(const Activity&) = delete;
        Activity& operator=(const Activity&) = delete;

    private:
        const char* m_outer;
    };
    // The innermost activity running now, or of the last one that ended since the last tick.
    static const char* lastActivity();

    // report: the stall of each tick in seconds (0 for a tick on time); window thread.
    explicit WindowWatchdog(std::function<void(double)> report);
    ~WindowWatchdog();
    WindowWatchdog(const WindowWatchdog&) = delete;
    WindowWatchdog& operator=(const WindowWatchdog&) = delete;

    double longestStallSeconds() const { return m_longest; }

private:
    void tick();
    void probe();

    // LANECAM_LATENESS_LOG=FOLDER: a 16 ms timer beside the watchdog writes the lateness of
    // each of its ticks to FOLDER/<program>.lateness ("<epoch ms> <lateness ms>" a line), for
    // the stall benchmark.
    struct Probe;
    std::unique_ptr<Probe> m_probe;

    std::function<void(double)> m_report;
    QTimer m_timer;
    QElapsedTimer m_since;
    double m_longest = 0;
};

inline constexpr int kWindowStallNamedMs = 100;

} // namespace station
