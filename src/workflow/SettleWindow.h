#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace station {

struct StationSettings;

// The stable-weight option: weigh as soon as the truck stands still instead of at the end of
// the decision interval. Off, the lanes weigh as they always have.
struct StableWeighSetup {
    bool on = false;
    std::chrono::milliseconds window{2000}; // stableSeconds
    double spreadKg = 20;                   // stableKg

    static StableWeighSetup from(const StationSettings& settings);
};

// How often a scale is read while a truck stands on it with the option on.
inline constexpr int kSettleReadIntervalMs = 250;
// Spoken and shown on the lane display when the weight has not settled within an interval.
inline constexpr const char* kStandStillText = "请停稳熄火";

// The readings of one scale while a truck is on it, telling when they have settled: every
// reading of the last `window` lies within `spreadKg` of the others, the readings reach back
// the whole window without a gap, and the scale's last reply did not call the load moving.
// A window holds two readings at least, however short it is set.
class SettleWindow {
public:
    // Steady: a wall clock set while a truck stands would break the window or stretch it.
    using TimePoint = std::chrono::steady_clock::time_point;

    void clear();
    // A failed reading is nothing: a weight must be read through, not across a gap.
    // `stable` is the reply's own flag where it had one.
    void add(TimePoint when, std::optional<double> kg, std::optional<bool> stable);
    // The mean of the window in kilograms once settled.
    std::optional<double> settled(const StableWeighSetup& setup) const;
    // The settled mean as the lanes report a weight ("0.####" tonnes), when it is at least
    // the smallest weight a lane weighs.
    std::optional<std::string> settledTonnes(const StableWeighSetup& setup, double minTonnes) const;
    // Largest minus smallest reading of the window, for traces; 0 when empty.
    double spreadKg() const;

private:
    struct Reading {
        TimePoint when;
        double kg;
    };
    std::deque<Reading> m_readings;
    std::optional<TimePoint> m_since; // first reading of the unbroken run
    bool m_lastSaidMoving = false;
};

// For the journal row of a weighing: "稳定窗口 2秒 波动 12kg" with the option on, else "".
std::string settleNote(const StableWeighSetup& setup, const SettleWindow& window);

} // namespace station
