#pragma once

#include <chrono>
#include <string>

namespace station {

// `when` in the machine's local time, written with a strftime pattern ("%Y-%m-%d %H:%M:%S"
// for the backend's and the logs' times). Texts longer than 63 bytes come back empty.
std::string formatLocalTime(std::chrono::system_clock::time_point when, const char* pattern);

} // namespace station
