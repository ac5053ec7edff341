#include "devices/NetcamLines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

using namespace station;

namespace {

struct Recorded : NetcamMessageSink {
    std::vector<std::string> plates;
    std::vector<float> scores;
    std::vector<bool> statuses;
    std::vector<std::string> frames;

    void onStatus(bool online) override { statuses.push_back(online); }
    void onFrame(const std::string& jpeg) override { frames.push_back(jpeg); }
    void onPlate(PlateCallbackData& data) override
    {
        plates.emplace_back(data.plate);
        for (std::size_t i = 0; i < 4; ++i) {
            std::uint32_t bits = 0;
            for (int b = 0; b < 4; ++b)
                bits |= std::uint32_t(data.brandBlock[kBrandScoresOffset + 4 * i + b]) << (8 * b);
            float score = 0;
            std::memcpy(&score, &bits, sizeof score);
            scores.push_back(score);
        }
    }
};

} // namespace

TEST(NetcamLinesTest, BrandScoresNoFloatCanHold_CountAsNoScore)
{
    // Converting 1e300 to float is undefined behaviour; a camera must not be able to cause it.
    Recorded sink;
    readNetcamLine(R"({"type":"plate","plate":"A1","brandScores":[1e300,-1e39,0.5,"x"]})", sink);
    ASSERT_EQ(sink.plates.size(), 1u);
    EXPECT_EQ(sink.scores, (std::vector<float>{0.0f, 0.0f, 0.5f, 0.0f}));
}

TEST(NetcamLinesTest, LinesCutAtAnyPoint_ComeOutWhole)
{
    const std::string stream = "{\"type\":\"status\",\"online\":false}\n"
                               "{\"type\":\"frame\",\"jpeg\":\"anBlZw==\"}\n"
                               "{\"type\":\"plate\",\"plate\":\"B2\"}\n"
                               "{\"type\":\"status\",\"online\":true}\n";
    for (std::size_t piece : {1u, 2u, 7u, 33u, 4096u}) {
        SCOPED_TRACE(piece);
        Recorded sink;
        NetcamLineBuffer lines(1024);
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_TRUE(lines.add(std::string_view(stream).substr(at, piece), [&](std::string_view line) {
                readNetcamLine(line, sink);
                return true;
            }));
        }
        EXPECT_EQ(sink.statuses, (std::vector<bool>{false, true}));
        EXPECT_EQ(sink.frames, std::vector<std::string>{"jpeg"});
        EXPECT_EQ(sink.plates, std::vector<std::string>{"B2"});
    }
}

TEST(NetcamLinesTest, LineLongerThanTheLimit_StopsReading)
{
    const auto keep = [](std::string_view) { return true; };
    NetcamLineBuffer whole(16);
    EXPECT_FALSE(whole.add(std::string(17, 'a') + "\n", keep));
    // Without its end yet, a line past the limit is given up as soon as it is seen.
    NetcamLineBuffer partial(16);
    EXPECT_TRUE(partial.add(std::string(16, 'a'), keep));
    EXPECT_FALSE(partial.add("a", keep));
    // The reader may stop in the middle of the bytes it was given.
    NetcamLineBuffer stopping(16);
    int seen = 0;
    EXPECT_FALSE(stopping.add("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; }));
    EXPECT_EQ(seen, 2);
}
