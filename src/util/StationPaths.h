#pragma once

#include <filesystem>

namespace station {

// The station folder: LANECAM_HOME when set and not empty, otherwise the folder of the
// running executable. All three instances share it (settings, logs, templates, images).
std::filesystem::path stationFolder();

// <station folder>/bin, where FormLayout.ini and Gridswidth.ini live.
std::filesystem::path stationBinFolder();

} // namespace station
