#include "station/QtLaneTimer.h"

#include "station/WindowWatchdog.h"

namespace station {

QtLaneTimer::QtLaneTimer(const QString& name, int intervalMs)
{
    m_timer.setObjectName(name);
    m_activity = name.toStdString();
    m_timer.setInterval(intervalMs);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        const WindowWatchdog::Activity activity(m_activity.c_str());
        tick();
    });
}

void QtLaneTimer::start()
{
    // A window timer that is already running keeps its phase.
    if (!m_timer.isActive())
        m_timer.start();
}

void QtLaneTimer::stop()
{
    m_timer.stop();
}

bool QtLaneTimer::running() const
{
    return m_timer.isActive();
}

void QtLaneTimer::setInterval(int milliseconds)
{
    // QTimer restarts a running timer with the new interval, as a window timer does.
    m_timer.setInterval(milliseconds);
}

int QtLaneTimer::interval() const
{
    return m_timer.interval();
}

std::unique_ptr<LaneTimer> QtTimerSource::createTimer(const std::string& name, int intervalMs)
{
    return std::make_unique<QtLaneTimer>(QString::fromStdString(name), intervalMs);
}

} // namespace station
