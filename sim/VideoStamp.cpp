/*
 * Writes a time into a picture's top edge as 52 blocks, the marker first and then the time bits
 * from the highest down, and reads it back by thresholding one sample per block.
 */
#include "VideoStamp.h"

#include <cstring>

namespace station::sim {
namespace {

constexpr std::uint8_t kDark = 16;
constexpr std::uint8_t kLight = 235;

bool bitAt(std::int64_t epochMs, int index)
{
    if (index < 4) return (kStampMarker >> (3 - index)) & 1;
    return (epochMs >> (kStampBits - 1 - (index - 4))) & 1;
}

} // namespace

void drawStamp(std::uint8_t* luma, int stride, std::int64_t epochMs)
{
    for (int bit = 0; bit < kStampBits + 4; ++bit) {
        const std::uint8_t value = bitAt(epochMs, bit) ? kLight : kDark;
        for (int y = 0; y < kStampBlock; ++y)
            std::memset(luma + y * stride + bit * kStampBlock, value, kStampBlock);
    }
}

std::optional<std::int64_t> readStamp(const std::function<int(int x, int y)>& luma, std::int64_t nowMs)
{
    // Samples 6 pixels into the block both ways, as far from the neighbours' blurred edges as
    // possible.
    auto bit = [&](int index) { return luma(index * kStampBlock + kStampBlock / 2, kStampBlock / 2) > 128; };
    int marker = 0;
    for (int i = 0; i < 4; ++i) marker = marker << 1 | (bit(i) ? 1 : 0);
    if (marker != kStampMarker) return std::nullopt;
    std::int64_t low = 0;
    for (int i = 0; i < kStampBits; ++i) low = low << 1 | (bit(4 + i) ? 1 : 0);
    constexpr std::int64_t span = std::int64_t{1} << kStampBits;
    // With a span of 16, now 33 and a stamp from 31, this gives 32 | 15 = 47; that exceeds 33 + 8,
    // so one span comes off and 31 is returned.
    std::int64_t value = (nowMs & ~(span - 1)) | low;
    // A stamp from just before the low bits wrapped.
    if (value > nowMs + span / 2) value -= span;
    return value;
}

} // namespace station::sim
