/*
 * Keeps a list of timers and a virtual clock that advance() moves from one due tick to the next
 * and then to its target. Whoever asked for a timer owns it; the wheel holds a plain pointer,
 * which the timer's destructor removes through forget(). Starting or re-timing a timer computes
 * its due time from the wheel's clock, and advance() picks the next tick from those due times.
 */
#include "support/ManualTimerWheel.h"

#include <algorithm>
#include <stdexcept>

namespace station::test {

ManualTimerWheel::ManualTimerWheel(std::function<void(std::chrono::milliseconds)> onTimeMoved)
    : m_onTimeMoved(std::move(onTimeMoved))
{
}

ManualTimerWheel::~ManualTimerWheel()
{
    // Timers owned by lanes may outlive the wheel in a badly ordered fixture; cut them loose.
    for (ManualLaneTimer* timer : m_timers)
        timer->m_wheel = nullptr;
}

std::unique_ptr<LaneTimer> ManualTimerWheel::createTimer(const std::string& name, int intervalMs)
{
    auto timer = std::make_unique<ManualLaneTimer>(*this, name, intervalMs);
    m_timers.push_back(timer.get());
    return timer;
}

void ManualTimerWheel::forget(ManualLaneTimer* timer)
{
    m_timers.erase(std::remove(m_timers.begin(), m_timers.end(), timer), m_timers.end());
}

void ManualTimerWheel::moveTo(std::int64_t ms)
{
    // Time never runs back: a nested advance() may already have passed this point.
    if (ms <= m_nowMs)
        return;
    const auto step = std::chrono::milliseconds(ms - m_nowMs);
    m_nowMs = ms;
    if (m_onTimeMoved)
        m_onTimeMoved(step);
}

void ManualTimerWheel::advance(std::chrono::milliseconds by)
{
    std::int64_t target = m_nowMs + by.count();
    for (;;) {
        ManualLaneTimer* next = nullptr;
        for (ManualLaneTimer* timer : m_timers) {
            if (timer->m_running && timer->m_dueMs <= target && (!next || timer->m_dueMs < next->m_dueMs))
                next = timer;
        }
        if (!next)
            break;
        moveTo(next->m_dueMs);
        // Rescheduled before the tick, so a handler's stop(), setInterval() or nested advance()
        // works on the next due time. With a 100 ms interval started at 0, advance(250) ticks at
        // 100 and 200, then leaves the timer due at 300 and the clock at 250. The minimum of 1
        // keeps a zero interval from looping forever at one instant.
        next->m_dueMs += std::max(1, next->m_intervalMs);
        next->fireNow();
        // A nested advance may have carried time past our target.
        target = std::max(target, m_nowMs);
    }
    moveTo(target);
}

void ManualTimerWheel::fire(const std::string& name)
{
    timer(name).fireNow();
}

ManualLaneTimer* ManualTimerWheel::find(const std::string& name) const
{
    for (ManualLaneTimer* timer : m_timers) {
        if (timer->name() == name)
            return timer;
    }
    return nullptr;
}

ManualLaneTimer& ManualTimerWheel::timer(const std::string& name) const
{
    ManualLaneTimer* found = find(name);
    if (!found)
        throw std::out_of_range("no timer named " + name);
    return *found;
}

ManualLaneTimer::ManualLaneTimer(ManualTimerWheel& wheel, std::string name, int intervalMs)
    : m_wheel(&wheel)
    , m_name(std::move(name))
    , m_intervalMs(intervalMs)
{
}

ManualLaneTimer::~ManualLaneTimer()
{
    if (m_wheel)
        m_wheel->forget(this);
}

void ManualLaneTimer::start()
{
    // Starting a running timer neither postpones its tick nor counts as a start.
    if (m_running)
        return;
    m_running = true;
    ++m_starts;
    m_dueMs = (m_wheel ? m_wheel->nowMs() : 0) + std::max(1, m_intervalMs);
}

void ManualLaneTimer::stop()
{
    m_running = false;
}

void ManualLaneTimer::setInterval(int milliseconds)
{
    m_intervalMs = milliseconds;
    if (m_running)
        m_dueMs = (m_wheel ? m_wheel->nowMs() : 0) + std::max(1, m_intervalMs);
}

void ManualLaneTimer::fireNow()
{
    ++m_ticks;
    tick();
}

} // namespace station::test
