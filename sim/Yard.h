#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace station::sim {

enum class LaneId { Arrival, Leave };

const char* laneName(LaneId lane);

// The code the scale and IO service reports for a set of interrupted curtains
// (curtains 1 and 2 at the arrival scale, 3 and 4 at the leave scale).
int curtainCode(bool c1, bool c2, bool c3, bool c4);

// The physical state of both scales: the load that trucks put on them and which light
// curtains they interrupt. Trucks write it; the scale service reads it. Thread-safe.
class Yard {
public:
    struct Options {
        std::uint32_t randomSeed = 1;
        double noiseKg = 20;    // readings of a loaded scale wander by up to this much
        double divisionKg = 10; // scale terminals report in steps of this size
        // A truck coming to a stop sets the platform swinging by this share of its weight,
        // decaying within about two seconds; 0 reads the load at once.
        double swingFraction = 0;
    };

    explicit Yard(Options options);

    void setLoad(LaneId lane, double kg);
    // Weight put on or taken off a standing truck without moving it (someone climbing onto the
    // load, a weight hooked under the body): the reading steps, the platform does not swing.
    void shiftLoad(LaneId lane, double deltaKg);
    // A creeping truck shakes the platform again: a swing of `fraction` of the load.
    void nudge(LaneId lane, double fraction);
    double load(LaneId lane) const;
    // What a truck left lying on the platform (spilled load): read with whatever stands on the
    // scale until someone cleans it away.
    void setResidue(LaneId lane, double kg);
    double residue(LaneId lane) const;

    // A truck drives on or off the scale: its indicator shows motion meanwhile.
    void setMoving(LaneId lane, bool moving);
    bool moving(LaneId lane) const;

    // number 1 to 4
    void setCurtain(int number, bool interrupted);
    bool curtain(int number) const;

    // A reading as the scale terminal gives it: the load plus noise, rounded to the
    // division. An empty scale reads exactly 0, since the station clears a lane on that.
    double readWeightKg(LaneId lane);

    // Code of the two curtains of one scale only, or of all four.
    int laneCurtainCode(LaneId lane) const;
    int allCurtainsCode() const;

private:
    Options m_options;
    mutable std::mutex m_mutex;
    std::array<double, 2> m_load{0, 0};
    std::array<double, 2> m_residue{0, 0};
    std::array<bool, 4> m_curtains{false, false, false, false};
    std::array<bool, 2> m_moving{false, false};
    std::array<std::chrono::steady_clock::time_point, 2> m_changedAt{};
    std::array<double, 2> m_swingKg{0, 0};
    std::mt19937 m_random;
};

} // namespace station::sim
