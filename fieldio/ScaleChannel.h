#pragma once

#include "DeviceThread.h"
#include "FieldConfig.h"
#include "FieldLog.h"
#include "IndicatorFrames.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace station::fieldio {

using SteadyTime = std::chrono::steady_clock::time_point;

// What a scale section knows at one moment; replies are made from it alone.
struct ScaleState {
    bool open = false;
    std::string openError;                 // why the device could not be opened (or was lost)
    std::optional<IndicatorReading> last;  // the newest good frame
    SteadyTime lastGood{};                 // when it came (epoch: never)
    SteadyTime lastBytes{};                // when any byte came
    bool stable = false;                   // the indicator's motion flag, or steady readings where it has none
    std::optional<FrameFormat> format;     // read or detected
    FrameCounters counters;
    std::uint64_t readings = 0;            // good frames since start, across reopenings
};

// Reply codes of the service; 0 is a good reading.
enum ReplyCode {
    kReplyOk = 0,
    kReplyDeviceAbsent = 1,  // the serial line or IO module cannot be opened
    kReplyStale = 2,         // no good frame for staleMs: the indicator sends nothing
    kReplyOverload = 3,      // the indicator reports over or under range
    kReplyUnreadable = 4,    // bytes come, but no good frame among them
    kReplyModbusFailed = 5,  // the IO module did not answer the last read
    kReplyNet = 6,           // the indicator shows a net weight: someone took a tare on it
};

// {"code":0,"value":<kg>,"stable":true|false} or {"code":n,"value":0,"message":"..."}.
std::string scaleReply(const ScaleState& state, const ScaleSection& section, SteadyTime now);

// Tells a steady load for formats without a motion flag: steady while every reading of the
// last `window` lies within `spreadKg` of the others, counted only once the readings cover the
// whole window. Minimum and maximum are kept as they go, so a fast line costs no more per
// reading than a slow one.
class SettleWindow {
public:
    SettleWindow(std::chrono::milliseconds window, double spreadKg) : m_window(window), m_spreadKg(spreadKg) {}
    // Returns whether the load is steady with this reading.
    bool add(SteadyTime when, double kg);
    void clear();

private:
    struct Sample {
        SteadyTime when;
        double kg;
        std::uint64_t seq;
    };
    std::chrono::milliseconds m_window;
    double m_spreadKg;
    std::uint64_t m_next = 0;
    std::deque<Sample> m_samples; // the last reading before the window, then those in it
    std::deque<Sample> m_low;     // ascending kg: candidates for the window's minimum
    std::deque<Sample> m_high;    // descending kg: candidates for its maximum
};

// One indicator on one serial line, read on a thread of its own. The line is opened again
// by its path every reopenMs after it failed or vanished; each change is one log line.
class ScaleChannel final : public DeviceThread {
public:
    ScaleChannel(ScaleSection section, int reopenMs, FieldLog& log);
    ~ScaleChannel() override;

    ScaleState state() const;
    std::string reply() const { return scaleReply(state(), m_section, std::chrono::steady_clock::now()); }
    const ScaleSection& section() const { return m_section; }

private:
    void run() override;
    // `bytes`: the readings came with bytes just now (not from the line's falling quiet).
    void take(const std::vector<IndicatorReading>& readings, SteadyTime now, std::optional<FrameFormat> format, bool bytes);
    void note(const std::string& text);

    ScaleSection m_section;
    int m_reopenMs;
    FieldLog& m_log;
    ScaleState m_state;
    // Recent readings of stx12 under its older rule (no settle keys given).
    std::deque<std::pair<SteadyTime, double>> m_recent;
    SettleWindow m_settle;
};

} // namespace station::fieldio
