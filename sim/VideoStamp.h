#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace station::sim {

// The moment a simulated camera took a picture, drawn into the picture as a row of black and
// white blocks along its top edge, so that whoever shows the decoded picture can tell how old
// it is without reading the printed time. Blocks this large survive the H.264 encoding.
inline constexpr int kStampBlock = 12;
inline constexpr int kStampBits = 48;   // milliseconds since the epoch, low 48 bits
inline constexpr int kStampMarker = 0xA; // 4 leading bits 1010 tell a stamp from a picture
inline constexpr int kStampWidth = (kStampBits + 4) * kStampBlock;

// Draws into an 8-bit luma plane at least kStampWidth wide and kStampBlock high.
void drawStamp(std::uint8_t* luma, int stride, std::int64_t epochMs);

// Reads a stamp back through `luma(x, y)` (0..255). Empty when the marker is not there.
// The result carries the full epoch time, the high bits taken from `nowMs`.
std::optional<std::int64_t> readStamp(const std::function<int(int x, int y)>& luma, std::int64_t nowMs);

} // namespace station::sim
