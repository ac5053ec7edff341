#include "devices/ClipBuffer.h"

#include <gtest/gtest.h>

namespace station::test {
namespace {

// Fifteen pictures a second, a key frame each second, 1000 bytes a picture.
EncodedUnit picture(int n, std::size_t size = 1000)
{
    EncodedUnit unit;
    unit.receivedMs = n * 1000 / 15;
    unit.ptsNs = static_cast<std::uint64_t>(n) * 1'000'000'000 / 15;
    unit.key = n % 15 == 0;
    unit.bytes.assign(size, static_cast<std::uint8_t>(n));
    return unit;
}

TEST(ClipBufferTest, KeepsTheSecondsAskedStartingAtAKeyFrame)
{
    ClipBuffer buffer(3000, 10'000'000);
    buffer.setFormat("video/x-h264");
    // A viewer joining between key frames: nothing before the first key frame is any use.
    for (int n = 7; n < 15 * 10; ++n) buffer.push(picture(n));
    const auto all = buffer.slice(0, 100'000);
    ASSERT_FALSE(all.units.empty());
    EXPECT_TRUE(all.units.front()->key);
    // Three seconds back from the newest are still there, and not much more than one
    // group of pictures beyond.
    const std::int64_t newest = picture(15 * 10 - 1).receivedMs;
    EXPECT_LE(all.units.front()->receivedMs, newest - 3000);
    EXPECT_GT(all.units.front()->receivedMs, newest - 3000 - 1000);
    EXPECT_EQ(buffer.bytes(), buffer.units() * 1000);
}

TEST(ClipBufferTest, SliceStartsAtTheKeyFrameBeforeItsTimeAndSaysWhetherItIsWhole)
{
    ClipBuffer buffer(5000, 10'000'000);
    buffer.setFormat("video/x-h264");
    for (int n = 0; n < 15 * 6; ++n) buffer.push(picture(n));
    struct Case {
        std::int64_t from, to;
        std::int64_t firstMs; // the key frame the slice must start with
        bool complete;
    };
    const Case cases[] = {
        {2500, 4000, 2000, true},  // between key frames: the one before
        {3000, 4000, 3000, true},  // on a key frame: that one
        {4000, 9000, 4000, false}, // reaches past the newest picture
        {-500, 1000, 0, false},    // reaches before the oldest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        const auto slice = buffer.slice(c.from, c.to);
        ASSERT_FALSE(slice.units.empty());
        EXPECT_TRUE(slice.units.front()->key);
        EXPECT_EQ(slice.units.front()->receivedMs, c.firstMs);
        EXPECT_LE(slice.units.back()->receivedMs, c.to);
        EXPECT_EQ(slice.complete, c.complete);
        EXPECT_EQ(slice.caps, "video/x-h264");
    }
}

TEST(ClipBufferTest, BoundedByBytesAndEmptiedByANewFormatOrALoss)
{
    // A stream far above its expected bitrate loses its oldest groups, not the station's memory.
    ClipBuffer buffer(60'000, 40'000);
    buffer.setFormat("video/x-h264");
    for (int n = 0; n < 15 * 10; ++n) buffer.push(picture(n, 1000));
    EXPECT_LE(buffer.bytes(), 40'000u);
    EXPECT_TRUE(buffer.slice(0, 100'000).units.front()->key);

    // One group larger than the bound (a camera without key frames) is not kept at all.
    ClipBuffer tiny(60'000, 5'000);
    tiny.setFormat("video/x-h264");
    for (int n = 0; n < 14; ++n) tiny.push(picture(n, 1000));
    EXPECT_LE(tiny.bytes(), 5'000u);

    buffer.setFormat("video/x-h265");
    EXPECT_EQ(buffer.units(), 0u);
    buffer.push(picture(1)); // not a key frame: waits for one
    EXPECT_EQ(buffer.units(), 0u);
    buffer.push(picture(15));
    EXPECT_EQ(buffer.units(), 1u);
    buffer.clear();
    EXPECT_EQ(buffer.units(), 0u);
    EXPECT_EQ(buffer.bytes(), 0u);
}

} // namespace
} // namespace station::test
