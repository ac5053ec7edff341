#include "IndicatorFrames.h"
#include "SerialLine.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace station::fieldio;

// The first byte chooses how the line delivers the rest: whole or in small pieces, with or
// without quiet moments between the pieces, the display unit of formats that send none, and
// whether the line checks parity (the bytes then carry the driver's marks of damaged ones).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 17;
    const bool quietBetween = data[0] & 0x20;
    const auto unit = (data[0] & 0x40) ? DisplayUnit::Tonne : DisplayUnit::Kg;
    const bool marked = data[0] & 0x80;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<IndicatorReading> out;
    FrameReader automatic(std::nullopt, unit);
    ParityMarks marks;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (marked) {
            LineInput input;
            marks.decode(bytes.substr(at, piece), input);
            feedLineInput(automatic, input, out);
        } else {
            automatic.feed(bytes.substr(at, piece), out);
        }
        if (quietBetween) automatic.idle(out);
    }
    automatic.idle(out);
    for (auto format : {FrameFormat::Stx18, FrameFormat::Ascii, FrameFormat::Stx12, FrameFormat::EqRev, FrameFormat::EqFwd}) {
        FrameReader fixed(format, unit);
        fixed.feed(bytes, out);
        fixed.idle(out);
    }
    for (const auto& r : out) {
        // A reading is a finite weight, whatever came.
        if (!std::isfinite(r.kg)) std::abort();
        (void)kilogramText(r.kg);
    }
    return 0;
}
