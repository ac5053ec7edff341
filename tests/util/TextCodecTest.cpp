#include "util/TextCodec.h"

#include "util/TextUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace station;

TEST(TextCodec, RoundTripsChineseThroughGbk)
{
    const std::string plate = "闽A379NK";
    const std::string gbk = utf8ToGbk(plate);
    EXPECT_EQ(gbk, std::string("\xC3\xF6" "A379NK"));
    EXPECT_EQ(gbkToUtf8(gbk), plate);
}

TEST(TextCodec, UnmappableCharacterKeepsTheRest)
{
    // An emoji has no GBK form: it becomes '?' and the text around it survives.
    const std::string gbk = utf8ToGbk("京A\xF0\x9F\x98\x80" "12");
    EXPECT_EQ(gbkToUtf8(gbk), "京A?12");
    EXPECT_FALSE(fitsGbk("\xF0\x9F\x98\x80"));
    EXPECT_TRUE(fitsGbk("欢迎光临"));
}

TEST(TextCodec, InvalidBytesOnEitherSideDoNotLoseText)
{
    EXPECT_EQ(gbkToUtf8(utf8ToGbk("A\xFF" "B")), "A?B");
    EXPECT_EQ(gbkToUtf8(std::string("A\x81", 2)), "A?");
}

TEST(TextCodec, CutsNeverSplitACharacter)
{
    const std::string gbk = utf8ToGbk("欢迎A");
    EXPECT_EQ(cutGbk(gbk, 3), gbk.substr(0, 2));
    EXPECT_EQ(cutGbk(gbk, 5), gbk);
    EXPECT_EQ(cutUtf8("欢迎", 4), "欢");
}

// Each direction keeps one descriptor per thread: a text cut inside a character must not
// leave it half way for the next text, and camera callback threads convert beside the window
// thread at the same time.
TEST(TextCodec, ConvertsOnManyThreadsAtOnceWithNothingLeftOver)
{
    struct Case {
        std::string from;
        std::string expected;
        std::string (*convert)(std::string_view);
    };
    const std::vector<Case> cases{
        {"闽A379NK", std::string("\xC3\xF6" "A379NK"), utf8ToGbk},
        {std::string("\xC3\xF6" "A379NK"), "闽A379NK", gbkToUtf8},
        {std::string("A\x81", 2), "A?", gbkToUtf8},     // cut inside a character
        {std::string("\xC3\xF6"), "闽", gbkToUtf8},
        {"京A\xF0\x9F\x98\x80" "12", std::string("\xBE\xA9" "A?12"), utf8ToGbk},
        {"A\xE9\x97", "A?", utf8ToGbk},                 // cut inside a character
        {"闽", std::string("\xC3\xF6"), utf8ToGbk},
        {"", "", utf8ToGbk},
    };
    for (const auto& c : cases) ASSERT_EQ(c.convert(c.from), c.expected) << c.from;

    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    std::atomic<int> wrong{0};
    std::atomic<int> codesWrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const Case& c = cases[static_cast<std::size_t>(round + t) % cases.size()];
                if (c.convert(c.from) != c.expected) ++wrong;
                if (round % 10 == 0 && voicePhraseCodes("闽AR2346") != "121,76,92,2,3,4,6") ++codesWrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(codesWrong.load(), 0);
}
