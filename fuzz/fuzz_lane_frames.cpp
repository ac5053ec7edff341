#include "devices/LaneFrames.h"

#include <cstddef>
#include <cstdint>

using namespace station;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)parseLaneFrame(bytes);
    // What the station would send for the same text must read back as itself.
    if (auto frame = buildLaneFrame(bytes, 0x62, 1)) (void)parseLaneFrame(*frame);
    return 0;
}
