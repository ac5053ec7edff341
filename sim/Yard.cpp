/*
 * Keeps load, residue, motion and curtain flags for two scales and derives weight readings and
 * curtain codes from them on request. The setters store state under one mutex, and setLoad and
 * nudge also note when a swing began and how large it is. readWeightKg works the swing out from
 * the time elapsed since then, so no timer or thread is needed.
 */
#include "Yard.h"

#include <algorithm>
#include <cmath>

namespace station::sim {

const char* laneName(LaneId lane)
{
    return lane == LaneId::Arrival ? "arrival" : "leave";
}

int curtainCode(bool c1, bool c2, bool c3, bool c4)
{
    // Curtains 1 and 3 give mask 1 | 4 = 5, and kCodes[5] is 6.
    const int mask = (c1 ? 1 : 0) | (c2 ? 2 : 0) | (c3 ? 4 : 0) | (c4 ? 8 : 0);
    // Index: bit mask of curtains 1..4; value: the service's code for that combination.
    static constexpr int kCodes[16] = {0, 1, 2, 5, 3, 6, 8, 11, 4, 7, 9, 12, 10, 13, 14, 15};
    return kCodes[mask];
}

Yard::Yard(Options options) : m_options(options), m_random(options.randomSeed) {}

void Yard::setLoad(LaneId lane, double kg)
{
    std::lock_guard lock(m_mutex);
    const int i = static_cast<int>(lane);
    kg = kg < 0 ? 0 : kg;
    // Repeating the same load must not restart a swing that is still dying away. The swing is a
    // share of the new load, so driving off to 0 leaves none.
    if (kg != m_load[i]) {
        m_changedAt[i] = std::chrono::steady_clock::now();
        m_swingKg[i] = m_options.swingFraction * kg;
    }
    m_load[i] = kg;
}

void Yard::shiftLoad(LaneId lane, double deltaKg)
{
    std::lock_guard lock(m_mutex);
    const int i = static_cast<int>(lane);
    // The swing fields stay as they are, so a swing already running carries on; taking off more
    // than is there stops at 0.
    m_load[i] = std::max(0.0, m_load[i] + deltaKg);
}

void Yard::nudge(LaneId lane, double fraction)
{
    std::lock_guard lock(m_mutex);
    const int i = static_cast<int>(lane);
    m_changedAt[i] = std::chrono::steady_clock::now();
    // Replaces a swing still running. The share is taken of the load alone, without the residue.
    m_swingKg[i] = fraction * m_load[i];
}

double Yard::load(LaneId lane) const
{
    std::lock_guard lock(m_mutex);
    return m_load[static_cast<int>(lane)];
}

void Yard::setResidue(LaneId lane, double kg)
{
    std::lock_guard lock(m_mutex);
    m_residue[static_cast<int>(lane)] = kg < 0 ? 0 : kg;
}

double Yard::residue(LaneId lane) const
{
    std::lock_guard lock(m_mutex);
    return m_residue[static_cast<int>(lane)];
}

void Yard::setMoving(LaneId lane, bool moving)
{
    std::lock_guard lock(m_mutex);
    m_moving[static_cast<int>(lane)] = moving;
}

bool Yard::moving(LaneId lane) const
{
    std::lock_guard lock(m_mutex);
    return m_moving[static_cast<int>(lane)];
}

void Yard::setCurtain(int number, bool interrupted)
{
    // Numbers outside 1 to 4 are ignored, as they would index beyond the array.
    if (number < 1 || number > 4) return;
    std::lock_guard lock(m_mutex);
    m_curtains[number - 1] = interrupted;
}

bool Yard::curtain(int number) const
{
    if (number < 1 || number > 4) return false;
    std::lock_guard lock(m_mutex);
    return m_curtains[number - 1];
}

double Yard::readWeightKg(LaneId lane)
{
    // The lock also guards m_random, whose state advances with each draw.
    std::lock_guard lock(m_mutex);
    const int i = static_cast<int>(lane);
    const double load = m_load[i] + m_residue[i];
    // Returns before noise and swing are added, so an empty scale reads exactly 0; residue alone
    // is enough to keep it from reading empty.
    if (load <= 0) return 0;
    std::uniform_real_distribution<double> noise(-m_options.noiseKg, m_options.noiseKg);
    double reading = load + (m_options.noiseKg > 0 ? noise(m_random) : 0.0);
    if (m_swingKg[i] != 0) {
        // A damped swing: e^(-t/0.45 s) leaves about 1 % of it after two seconds.
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_changedAt[i]).count();
        // A 100 kg swing adds 100 at first, takes off about 37 after 0.45 s and adds about 14
        // after 0.9 s.
        reading += m_swingKg[i] * std::exp(-t / 0.45) * std::cos(2 * 3.14159265358979 * t / 0.9);
    }
    // With a division of 10, 1234 becomes 1230. A reading of 3 rounds to 0 and is then lifted to
    // 10 below.
    if (m_options.divisionKg > 0) reading = std::round(reading / m_options.divisionKg) * m_options.divisionKg;
    // Noise must never make a loaded scale look empty or negative.
    if (reading <= 0) reading = m_options.divisionKg > 0 ? m_options.divisionKg : load;
    return reading;
}

int Yard::laneCurtainCode(LaneId lane) const
{
    std::lock_guard lock(m_mutex);
    // The other scale's curtains are passed as clear, so they cannot alter this lane's code.
    if (lane == LaneId::Arrival) return curtainCode(m_curtains[0], m_curtains[1], false, false);
    return curtainCode(false, false, m_curtains[2], m_curtains[3]);
}

int Yard::allCurtainsCode() const
{
    std::lock_guard lock(m_mutex);
    return curtainCode(m_curtains[0], m_curtains[1], m_curtains[2], m_curtains[3]);
}

} // namespace station::sim
