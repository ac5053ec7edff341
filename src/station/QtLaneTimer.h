/*
 * Runs lane timers on QTimer: the source hands them out as LaneTimer, and each timeout calls
 * tick() under a watchdog activity named after the timer.
 */
#pragma once

#include "workflow/LaneTimer.h"

#include <QTimer>

#include <string>

namespace station {

// A lane timer over a QTimer of the window thread.
class QtLaneTimer final : public LaneTimer {
public:
    QtLaneTimer(const QString& name, int intervalMs);

    void start() override;
    void stop() override;
    bool running() const override;
    void setInterval(int milliseconds) override;
    int interval() const override;

    QTimer& timer() { return m_timer; }

private:
    // Kept as a member because every timeout passes its c_str() on.
    std::string m_activity;
    QTimer m_timer;
};

class QtTimerSource final : public TimerSource {
public:
    std::unique_ptr<LaneTimer> createTimer(const std::string& name, int intervalMs) override;
};

} // namespace station
