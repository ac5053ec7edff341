#pragma once

#include "util/Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace station::test {

enum class ClipCoding { H264, H265, Jpeg };

// Writes an MP4 clip as a camera's recording would be: `frames` pictures of 640x360 at `fps`,
// no reordered pictures, a key frame every `keyEvery`. Each picture carries its own number as
// the simulator's machine-readable stamp along its top edge (sim/VideoStamp.h), so whoever
// decodes a picture can tell which one it is. Jpeg makes a clip of a coding the station refuses.
Result<void> writeStampedClip(const std::filesystem::path& file, int frames, int fps = 25,
                              ClipCoding coding = ClipCoding::H264, int keyEvery = 10);

// The number stamped into a decoded picture (32 bits a pixel, B G R x), nothing when none.
std::optional<std::int64_t> pictureNumber(const std::uint8_t* bgrx, int stride, int width, int height);

} // namespace station::test
