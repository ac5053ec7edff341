#pragma once

#include <filesystem>
#include <string_view>

namespace station {

enum class AppendOutcome {
    Written,
    FolderMissing,
    Failed,
};

// Appends `bytes` to `file` (created when missing) as one unit: other processes appending to
// the same file with this routine never see their entries interleave with ours.
AppendOutcome appendWholeEntry(const std::filesystem::path& file, std::string_view bytes);

} // namespace station
