#include "workflow/SettleWindow.h"

#include "services/ScaleReaders.h"
#include "util/StationSettings.h"
#include "util/WeightFormat.h"

#include <algorithm>
#include <cmath>

namespace station {

namespace {

// Readings further apart than this are no unbroken run (the scale failed in between, the
// lane was busy printing, or the wall clock was set).
constexpr auto kLongestGap = std::chrono::milliseconds(1500);
constexpr auto kLongestWindow = std::chrono::milliseconds(60000);

} // namespace

StableWeighSetup StableWeighSetup::from(const StationSettings& settings)
{
    StableWeighSetup setup;
    setup.on = settings.stableWeigh;
    const double seconds = parseDecimal(settings.stableSeconds).value_or(2.0);
    const double kg = parseDecimal(settings.stableKg).value_or(20.0);
    if (std::isfinite(seconds) && seconds > 0)
        setup.window = std::min(std::chrono::milliseconds(std::llround(seconds * 1000)), kLongestWindow);
    if (std::isfinite(kg) && kg >= 0)
        setup.spreadKg = kg;
    return setup;
}

void SettleWindow::clear()
{
    m_readings.clear();
    m_since.reset();
    m_lastSaidMoving = false;
}

void SettleWindow::add(TimePoint when, std::optional<double> kg, std::optional<bool> stable)
{
    if (!kg || !std::isfinite(*kg)) {
        clear();
        return;
    }
    if (!m_readings.empty()) {
        const auto step = when - m_readings.back().when;
        if (step < std::chrono::milliseconds(0) || step > kLongestGap)
            clear();
    }
    if (!m_since)
        m_since = when;
    m_lastSaidMoving = stable.has_value() && !*stable;
    m_readings.push_back({when, *kg});
    // Older readings than the longest window anyone may ask for are of no use.
    while (!m_readings.empty() && when - m_readings.front().when > kLongestWindow)
        m_readings.pop_front();
}

std::optional<double> SettleWindow::settled(const StableWeighSetup& setup) const
{
    if (m_readings.empty() || m_lastSaidMoving || !m_since)
        return std::nullopt;
    const TimePoint newest = m_readings.back().when;
    if (newest - *m_since < setup.window)
        return std::nullopt;
    double low = m_readings.back().kg, high = low, sum = 0;
    int count = 0;
    // A window shorter than the time between two readings would never hold two of them, and
    // one reading says nothing about standing still: such a window is the last two readings.
    for (auto it = m_readings.rbegin(); it != m_readings.rend() && (count < 2 || newest - it->when <= setup.window); ++it) {
        low = std::min(low, it->kg);
        high = std::max(high, it->kg);
        sum += it->kg;
        ++count;
    }
    if (count < 2 || high - low > setup.spreadKg)
        return std::nullopt;
    return sum / count;
}

std::optional<std::string> SettleWindow::settledTonnes(const StableWeighSetup& setup, double minTonnes) const
{
    const auto kg = settled(setup);
    if (!kg)
        return std::nullopt;
    const std::string amount = formatWeight(*kg / kWeighDivisor);
    const double tonnes = decimalOrZero(amount);
    if (!(tonnes > 0) || tonnes < minTonnes)
        return std::nullopt;
    return amount;
}

double SettleWindow::spreadKg() const
{
    if (m_readings.empty())
        return 0;
    const auto [low, high] = std::minmax_element(m_readings.begin(), m_readings.end(),
                                                 [](const Reading& a, const Reading& b) { return a.kg < b.kg; });
    return high->kg - low->kg;
}

std::string settleNote(const StableWeighSetup& setup, const SettleWindow& window)
{
    if (!setup.on)
        return {};
    return "稳定窗口 " + formatWeight(setup.window.count() / 1000.0) + "秒 波动 " + formatWeight(window.spreadKg()) + "kg";
}

} // namespace station
