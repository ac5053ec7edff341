#include "IndicatorFrames.h"

#include <cstddef>
#include <cstdint>

using namespace station::fieldio;

// The first byte chooses how the line delivers the rest: whole or in small pieces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 17;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<IndicatorReading> out;
    FrameReader automatic(std::nullopt);
    for (std::size_t at = 0; at < bytes.size(); at += piece) automatic.feed(bytes.substr(at, piece), out);
    for (auto format : {FrameFormat::Stx18, FrameFormat::Ascii, FrameFormat::Stx12}) {
        FrameReader fixed(format);
        fixed.feed(bytes, out);
    }
    for (const auto& r : out) (void)kilogramText(r.kg);
    return 0;
}
