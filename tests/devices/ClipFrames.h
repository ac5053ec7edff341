#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace station::test {

// Every picture of an MP4 file, decoded by the machine's own GStreamer: the simulator camera's
// time stamp of each (nothing where it cannot be read), or nothing at all when the file does
// not play to its end.
std::optional<std::vector<std::optional<std::int64_t>>> stampsOf(const std::filesystem::path& file);

} // namespace station::test
