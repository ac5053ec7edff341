#include "util/TextCodec.h"

#include <gtest/gtest.h>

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
