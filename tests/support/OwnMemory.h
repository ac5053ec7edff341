#pragma once

#include <fstream>
#include <string>

namespace station::test {

// This process's resident memory in KiB, for benchmarks that print figures; 0 when /proc
// cannot tell.
inline long ownResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

} // namespace station::test
