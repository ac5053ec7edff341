/*
 * Checks when a series of scale readings counts as settled and which mean weight it then yields.
 * Readings are added with made-up time points, so no test waits on a real clock, and settled() is
 * asked afterwards with the setup to judge them by. The last test covers how that setup is derived
 * from the station's text settings.
 */
#include "workflow/SettleWindow.h"

#include "util/StationSettings.h"

#include <gtest/gtest.h>

namespace station {
namespace {

using namespace std::chrono_literals;

TEST(SettleWindow, SettlesOnlyOverAnUnbrokenRunOfTheWholeWindow)
{
    const StableWeighSetup setup{true, 1000ms, 20};
    const SettleWindow::TimePoint t0{};
    // The first case averages 5020 / 5 = 1004. A reading of 1021 against 1000 is a spread of 21,
    // one over the limit. At 1250 the window reaches back to 250, so the 900 no longer counts. The
    // last three cases restart the run at 750, 2000 and 0, which leaves only 500, 500 and 750 ms
    // of the 1000 needed.
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::optional<double>>> readings; // ms, kg
        std::optional<double> mean;
    } cases[] = {
        {"a second of steady readings", {{0, 1000}, {250, 1010}, {500, 1000}, {750, 1010}, {1000, 1000}}, 1004},
        {"not yet a whole window", {{0, 1000}, {250, 1000}, {500, 1000}, {750, 1000}}, std::nullopt},
        {"spread over the limit", {{0, 1000}, {250, 1021}, {500, 1000}, {750, 1000}, {1000, 1000}}, std::nullopt},
        {"old swing left the window", {{0, 900}, {250, 1000}, {500, 1000}, {750, 1000}, {1000, 1000}, {1250, 1000}}, 1000},
        {"a failed reading starts afresh",
         {{0, 1000}, {250, 1000}, {500, std::nullopt}, {750, 1000}, {1000, 1000}, {1250, 1000}}, std::nullopt},
        {"a gap in the readings starts afresh", {{0, 1000}, {2000, 1000}, {2250, 1000}, {2500, 1000}}, std::nullopt},
        {"the clock set back starts afresh", {{5000, 1000}, {0, 1000}, {250, 1000}, {500, 1000}, {750, 1000}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SettleWindow window;
        for (const auto& [ms, kg] : c.readings) window.add(t0 + std::chrono::milliseconds(ms), kg, std::nullopt);
        const auto mean = window.settled(setup);
        // Presence is compared first, so a missing or unexpected mean fails by name without
        // dereferencing an empty optional.
        EXPECT_EQ(mean.has_value(), c.mean.has_value()) << c.name;
        if (mean && c.mean) EXPECT_NEAR(*mean, *c.mean, 1e-9) << c.name;
    }
}

TEST(SettleWindow, AWindowShorterThanTwoReadingsIsTheLastTwo)
{
    const StableWeighSetup setup{true, 100ms, 20}; // readings come every 250 ms
    const SettleWindow::TimePoint t0{};
    // With 250 ms between readings a 100 ms window would hold just one, so two are the minimum.
    // The third case averages 1100 and 1110 to 1105; counting the 1000 as well would give a spread
    // of 110 and never settle.
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> readings; // ms, kg
        std::optional<double> mean;
    } cases[] = {
        {"one reading says nothing", {{0, 1000}}, std::nullopt},
        {"the last two apart", {{0, 1000}, {250, 1100}}, std::nullopt},
        {"the last two together", {{0, 1000}, {250, 1100}, {500, 1110}}, 1105},
        {"not three: an older swing does not hold it", {{0, 900}, {250, 1100}, {500, 1100}}, 1100},
    };
    for (const auto& c : cases) {
        SettleWindow window;
        for (const auto& [ms, kg] : c.readings) window.add(t0 + std::chrono::milliseconds(ms), kg, std::nullopt);
        const auto mean = window.settled(setup);
        EXPECT_EQ(mean.has_value(), c.mean.has_value()) << c.name;
        if (mean && c.mean) EXPECT_NEAR(*mean, *c.mean, 1e-9) << c.name;
    }
}

TEST(SettleWindow, TheLastReplysMotionFlagHoldsIt)
{
    const StableWeighSetup setup{true, 500ms, 20};
    SettleWindow window;
    const SettleWindow::TimePoint t0{};
    // The weights are equal and span the full 500 ms, so the false flag on the last reading is the
    // only thing that can hold the result back.
    for (int ms = 0; ms <= 500; ms += 250) window.add(t0 + std::chrono::milliseconds(ms), 1000, ms == 500 ? false : true);
    EXPECT_FALSE(window.settled(setup));
    // The reading flagged false at 500 is still inside the window, yet it no longer matters: only
    // the newest reply's flag is looked at.
    window.add(t0 + 750ms, 1000, std::nullopt);
    EXPECT_TRUE(window.settled(setup)) << "a reply without the flag does not hold it";
}

TEST(SettleWindow, SettingsWithFallbacks)
{
    StationSettings s;
    // Untouched settings give the defaults: off, 2000 ms and 20 kg.
    EXPECT_FALSE(StableWeighSetup::from(s).on);
    EXPECT_EQ(StableWeighSetup::from(s).window, 2000ms);
    EXPECT_EQ(StableWeighSetup::from(s).spreadKg, 20);
    s.stableWeigh = true;
    s.stableSeconds = "1.5";
    s.stableKg = "abc";
    EXPECT_EQ(StableWeighSetup::from(s).window, 1500ms);
    EXPECT_EQ(StableWeighSetup::from(s).spreadKg, 20);
    // A negative number parses but is no usable duration, so it falls back to the default just as
    // unreadable text does.
    s.stableSeconds = "-3";
    EXPECT_EQ(StableWeighSetup::from(s).window, 2000ms);
}

} // namespace
} // namespace station
