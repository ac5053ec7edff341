#pragma once

#include <string_view>

namespace station {

// True when a running process's executable (its full path, or the file-name part of it)
// equals name without regard to ASCII case. Uses the full executable path, so names longer
// than the kernel's 15-character process name are found. False when /proc cannot be read.
bool isProcessRunning(std::string_view name);

// Ends the first process that isProcessRunning would match: asks it to stop, and kills it
// when it has not gone after a short grace time. True when that process is gone; false when
// nothing matched or it could not be ended.
bool killProcess(std::string_view name);

} // namespace station
