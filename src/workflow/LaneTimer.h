#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace station {

// One window timer of the lanes. Every call and every tick happens on the window thread.
// A tick may run nested inside another handler that lets messages through (a message box,
// ticket printing); the lanes guard that with their own busy flags, the timer does not.
class LaneTimer {
public:
    using Handler = std::function<void()>;

    virtual ~LaneTimer() = default;

    // Starting a running timer changes nothing: it keeps its phase, as a window timer does.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool running() const = 0;
    // A running timer restarts its period from now.
    virtual void setInterval(int milliseconds) = 0;
    virtual int interval() const = 0;

    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // The counter the lanes keep in the timer itself (failed readings, ticks at zero weight).
    int tag() const { return m_tag; }
    void setTag(int value) { m_tag = value; }

protected:
    // Called by the implementation for each tick.
    void tick()
    {
        if (m_handler)
            m_handler();
    }

private:
    Handler m_handler;
    int m_tag = 0;
};

// Makes the lanes' timers; the shell gives real window timers, tests a manual wheel.
// A new timer is stopped.
class TimerSource {
public:
    virtual ~TimerSource() = default;
    virtual std::unique_ptr<LaneTimer> createTimer(const std::string& name, int intervalMs) = 0;
};

} // namespace station
