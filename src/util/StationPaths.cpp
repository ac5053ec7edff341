#include "util/StationPaths.h"

#include <cstdlib>
#include <system_error>

namespace station {

std::filesystem::path stationFolder()
{
    if (const char* home = std::getenv("LANECAM_HOME"); home && *home)
        return std::filesystem::path(home);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

std::filesystem::path stationBinFolder()
{
    return stationFolder() / "bin";
}

} // namespace station
