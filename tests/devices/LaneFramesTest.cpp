/*
 * Checks the byte layout of the frames for the lane's display and voice, both against fixed bytes
 * and by parsing what was built. A frame is a head with command and length byte, then a window
 * block or an option byte, then GBK text and a CRC with the low byte first. Texts go in and come
 * back as UTF-8, so the tests convert wherever they count or compare raw bytes. The refusal tests
 * change good frames or build wrong ones by hand.
 */
#include "devices/LaneFrames.h"

#include "util/TextCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace station::test {
namespace {

// Takes int values so that bytes above 127 need no cast at each use; zero bytes are kept, which a
// literal without a length would not do.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string hex(std::string_view data)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // unsigned char matters: a negative char would give a negative index into digits.
    for (unsigned char c : data) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(Crc16Modbus, CheckValueAndZeroBytesKept)
{
    EXPECT_EQ(crc16Modbus("123456789"), 0x4B37);
    // With no input the CRC is its start value.
    EXPECT_EQ(crc16Modbus(""), 0xFFFF);
    // The display frame of an empty window 2 ends in 0E 07; search a frame whose CRC has a
    // zero byte and check it still goes out as two bytes.
    for (int window = 0; window < 256; ++window) {
        const std::string frame = buildDisplayFrame("", window);
        const std::uint16_t crc = crc16Modbus(std::string_view(frame).substr(0, frame.size() - 2));
        // Skips windows whose CRC has no zero byte; the first one that has is checked and ends the
        // test.
        if ((crc & 0xFF) != 0 && (crc >> 8) != 0) continue;
        EXPECT_EQ(frame.size(), 27u);
        EXPECT_EQ(static_cast<unsigned char>(frame[25]), crc & 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(frame[26]), crc >> 8);
        return;
    }
    GTEST_SKIP() << "no window number gives a CRC with a zero byte";
}

TEST(LaneFrames, EmptyDisplayTextForWindowTwo)
{
    // The length byte 13 is hex for the 19 bytes of the window block, which starts with window 02.
    // The text length at index 23 is 0.
    EXPECT_EQ(hex(buildDisplayFrame("", 2)),
              "00 64 FF FF 62 13 02 15 01 00 3C 15 01 03 00 FF 00 00 00 00 00 00 00 00 00 0E 07");
}

TEST(LaneFrames, VoiceFrameOfWelcomeSentence)
{
    const std::string text = "欢迎光临,请入场停车";
    const std::string gbk = utf8ToGbk(text);
    ASSERT_EQ(gbk.size(), 19u);
    // The length byte counts the option as well: 1 + 19 text bytes = 20, or 0x14.
    EXPECT_EQ(buildVoiceFrame(text, 1), bytes({0x00, 0x64, 0xFF, 0xFF, 0x30, 0x14, 0x01}) + gbk + bytes({0xA9, 0x36}));
}

TEST(LaneFrames, DisplayFrameCarriesWindowAndTextLength)
{
    const std::string frame = buildDisplayFrame("闽A379NK", 1);
    const std::string gbk = utf8ToGbk("闽A379NK");
    // The plate is 8 bytes in GBK, so the frame has 6 + 19 + 8 + 2 = 35 bytes, its length byte is
    // 27 and the text starts at index 25.
    ASSERT_EQ(frame.size(), 6 + 19 + gbk.size() + 2);
    EXPECT_EQ(static_cast<unsigned char>(frame[5]), 19 + gbk.size());
    EXPECT_EQ(static_cast<unsigned char>(frame[6]), 1);
    EXPECT_EQ(static_cast<unsigned char>(frame[23]), gbk.size());
    EXPECT_EQ(frame.substr(25, gbk.size()), gbk);
}

TEST(LaneFrames, VoiceOptionByteFromSlot)
{
    // Only 0, 1 and 2 pass through; other values become 1. 256 shows that the value is checked
    // before it is narrowed to a byte, which would make it 0.
    const std::vector<std::pair<int, int>> cases{{0, 0}, {1, 1}, {2, 2}, {3, 1}, {5, 1}, {-1, 1}, {256, 1}};
    for (const auto& [slot, option] : cases) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(static_cast<unsigned char>(buildVoiceFrame("请上磅", slot)[6]), option);
    }
}

TEST(LaneFrames, UnknownCommandBuildsNothing)
{
    EXPECT_FALSE(buildLaneFrame("请上磅", 0x31, 1));
    EXPECT_EQ(buildLaneFrame("请上磅", kVoiceCommand, 1), buildVoiceFrame("请上磅", 1));
    EXPECT_EQ(buildLaneFrame("请上磅", kDisplayCommand, 2), buildDisplayFrame("请上磅", 2));
}

TEST(LaneFrames, OverlongTextIsCutAtCharacterBoundary)
{
    // 'A' first, so the two-byte characters sit at odd offsets and a byte cut would split one.
    std::string text = "A";
    for (int i = 0; i < 200; ++i) text += "磅";
    struct Case {
        std::string frame;
        std::size_t headroom;
        std::size_t limit;
    };
    for (const auto& c : {Case{buildDisplayFrame(text, 1), 19, kMaxDisplayTextBytes},
                          Case{buildVoiceFrame(text, 1), 1, kMaxVoiceTextBytes}}) {
        const auto parsed = parseLaneFrame(c.frame);
        ASSERT_TRUE(parsed);
        // The text is one byte plus pairs, so its length is odd and the longest one under an even
        // limit is one byte short of it. With a limit of 10 it would be 9.
        EXPECT_EQ(parsed->text.size(), c.limit - 1); // 1 + 2k must stay within the limit
        EXPECT_EQ(static_cast<unsigned char>(c.frame[5]), parsed->text.size() + c.headroom);
        // The same cut in UTF-8, where each 磅 takes 3 bytes instead of 2: for 9 GBK bytes that is
        // 1 + 4 * 3 = 13.
        EXPECT_EQ(parsed->textUtf8(), cutUtf8(text, 1 + (c.limit - 1) / 2 * 3));
    }
}

TEST(ParseLaneFrame, RoundTripsWhatIsBuilt)
{
    const auto display = parseLaneFrame(buildDisplayFrame("服务中断,请等下再试", 1));
    ASSERT_TRUE(display);
    EXPECT_EQ(display->command, kDisplayCommand);
    EXPECT_EQ(display->window, 1);
    EXPECT_EQ(display->textUtf8(), "服务中断,请等下再试");

    const auto voice = parseLaneFrame(buildVoiceFrame("闽A379NK请上磅", 0));
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->command, kVoiceCommand);
    EXPECT_EQ(voice->option, 0);
    // A voice frame carries no window, so the field stays 0.
    EXPECT_EQ(voice->window, 0);
    EXPECT_EQ(voice->text, utf8ToGbk("闽A379NK请上磅"));

    const auto empty = parseLaneFrame(buildDisplayFrame("", 2));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->window, 2);
    EXPECT_TRUE(empty->text.empty());
}

TEST(ParseLaneFrame, RejectsDamagedOrForeignBytes)
{
    const std::string good = buildDisplayFrame("请上磅", 1);
    // Changes a single bit. The CRC no longer matches either, so these cases show that damage is
    // noticed at each place, not which check notices it.
    auto flipped = [&](std::size_t at) {
        std::string copy = good;
        copy[at] = static_cast<char>(copy[at] ^ 0x01);
        return copy;
    };
    const std::vector<std::pair<const char*, std::string>> cases{
        {"empty", ""},
        {"unframed announcement", utf8ToGbk("闽A379NK 已入场")},
        {"truncated", good.substr(0, good.size() - 1)},
        {"trailing byte", good + '\0'},
        {"head", flipped(1)},
        {"length byte", flipped(5)},
        {"window block", flipped(8)},
        {"text length", flipped(23)},
        {"text", flipped(26)},
        {"crc", flipped(good.size() - 1)},
        {"unknown command", [] {
             // Given a correct CRC and a matching length, so that the command alone is the reason
             // for the refusal.
             std::string f = bytes({0x00, 0x64, 0xFF, 0xFF, 0x31, 0x01, 0x01});
             const auto crc = crc16Modbus(f);
             return f + char(crc & 0xFF) + char(crc >> 8);
         }()},
        {"voice without option", [] {
             // Length 0 with a correct CRC: a voice frame needs at least its option byte.
             std::string f = bytes({0x00, 0x64, 0xFF, 0xFF, 0x30, 0x00});
             const auto crc = crc16Modbus(f);
             return f + char(crc & 0xFF) + char(crc >> 8);
         }()},
    };
    for (const auto& [name, frame] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parseLaneFrame(frame));
    }
}

} // namespace
} // namespace station::test
