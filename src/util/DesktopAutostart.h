#pragma once

#include "util/Result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// The desktop session's autostart entry of the station: lanecam.desktop in the autostart
// folder of $XDG_CONFIG_HOME (~/.config/autostart when that is unset or not absolute).
std::filesystem::path autostartFileFor(std::string_view xdgConfigHome, std::string_view home);
std::filesystem::path autostartFile();

// The Exec value of a desktop entry that runs these words as one command: each word quoted
// where the entry format asks for it, '%' doubled, backslashes escaped for the value. A word
// with a line break or another control character cannot be written safely and is refused.
Result<std::string> desktopExecValue(const std::vector<std::string>& words);

// How the session starts this program as it runs now: an installed program by the name it
// has in the PATH (installedName), a build tree's by its full path; a LANECAM_HOME of this
// process goes with it, so the session's instance uses the same station folder.
std::vector<std::string> startCommandOfThisProgram(std::string_view installedName);

// Writes the entry (on) so that the session runs command under the given name, or removes it
// (off; an entry that is not there is fine). The entry is written beside its place and then
// renamed over it, so a half-written one never starts anything.
Result<void> setAutostart(bool on, const std::vector<std::string>& command, std::string_view name);

} // namespace station
