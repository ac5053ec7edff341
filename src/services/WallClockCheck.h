#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace station {

// Age cut-offs (retention, the journal's rows) trust the wall clock: a date set a year ahead
// would make everything look old. Each run that goes ahead leaves its wall and steady times
// in `markFile`; a later run of the same boot whose wall clock moved more than a day beyond
// the steady clock since then is not made. The mark stays as it was, so the run after the
// clock was set right goes ahead. A new boot restarts the steady clock: its first run has
// nothing to compare with and goes ahead.
//
// `steady` must run on with the machine and be shared by the processes of one boot (the
// same clock for every run that uses this mark file). Returns the reason for the log when
// the run is to be skipped, nothing when it may go ahead (the mark is then renewed).
std::optional<std::string> wallClockJumpedAhead(const std::filesystem::path& markFile,
                                                std::chrono::system_clock::time_point wall,
                                                std::chrono::milliseconds steady);

// CLOCK_BOOTTIME: runs on while the machine sleeps, unlike the steady clock.
std::chrono::milliseconds bootClockNow();

} // namespace station
