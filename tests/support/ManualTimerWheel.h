#pragma once

#include "workflow/LaneTimer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace station::test {

class ManualLaneTimer;

// Virtual time for the lanes' timers: nothing ticks until a test moves time on. advance()
// fires every due tick in time order (equal times in creation order), each as its own
// window message would, so a 10-second decision runs in microseconds and always the same way.
// A handler may call advance() or fire() again, as a message box or a print pumping
// messages would; the nested ticks run inside it.
class ManualTimerWheel : public TimerSource {
public:
    // onTimeMoved gets every step of virtual time (to move a FakeClock along).
    explicit ManualTimerWheel(std::function<void(std::chrono::milliseconds)> onTimeMoved = {});
    ~ManualTimerWheel() override;

    std::unique_ptr<LaneTimer> createTimer(const std::string& name, int intervalMs) override;

    void advance(std::chrono::milliseconds by);
    // Runs one tick of the named timer now, whether it runs or not. A real timer sends no tick
    // once stopped; this is for proving that a handler's guard holds against a nested tick.
    void fire(const std::string& name);

    // The named timer, or nullptr.
    ManualLaneTimer* find(const std::string& name) const;
    ManualLaneTimer& timer(const std::string& name) const;

    std::int64_t nowMs() const { return m_nowMs; }

private:
    friend class ManualLaneTimer;
    void forget(ManualLaneTimer* timer);
    void moveTo(std::int64_t ms);

    std::function<void(std::chrono::milliseconds)> m_onTimeMoved;
    std::vector<ManualLaneTimer*> m_timers;
    std::int64_t m_nowMs = 0;
};

class ManualLaneTimer : public LaneTimer {
public:
    ManualLaneTimer(ManualTimerWheel& wheel, std::string name, int intervalMs);
    ~ManualLaneTimer() override;

    void start() override;
    void stop() override;
    bool running() const override { return m_running; }
    void setInterval(int milliseconds) override;
    int interval() const override { return m_intervalMs; }

    const std::string& name() const { return m_name; }
    std::int64_t dueMs() const { return m_dueMs; }
    int ticks() const { return m_ticks; }
    int starts() const { return m_starts; }

private:
    friend class ManualTimerWheel;
    void fireNow();

    ManualTimerWheel* m_wheel;
    std::string m_name;
    int m_intervalMs;
    bool m_running = false;
    std::int64_t m_dueMs = 0;
    int m_ticks = 0;
    int m_starts = 0;
};

} // namespace station::test
