#pragma once

#include <filesystem>
#include <string_view>

namespace station {

// Replaces `file` with `bytes`, whole or not at all: the bytes go to a file of their own in the
// same folder, reach the disk, and only then take the name. False (the old file left as it
// was, nothing else left behind) when any step fails, a full disk for instance.
bool replaceFileWhole(const std::filesystem::path& file, std::string_view bytes);

} // namespace station
