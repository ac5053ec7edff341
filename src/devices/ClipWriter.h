#pragma once

#include "devices/ClipBuffer.h"
#include "util/Result.h"

#include <filesystem>

namespace station {

// Writes a slice of a camera's stream as an MP4 file, the pictures as the camera coded them.
// The file is written beside `target` under another name, reaches the disk and only then takes
// its name: after a crash or on a full disk there is no clip or a whole one, never a cut one.
// Blocks for as long as the muxing takes (a fraction of a second for ten seconds of video):
// never on the window thread.
Result<void> writeClip(const ClipBuffer::Slice& slice, const std::filesystem::path& target);

// The name a clip has while it is written; one left by a crash is removed by whoever sweeps.
std::filesystem::path clipPartName(const std::filesystem::path& target);

} // namespace station
