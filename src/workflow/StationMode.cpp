/*
 * Maps an instance's mode to its Chinese word; a value outside the enum gives empty text.
 */
#include "workflow/StationMode.h"

namespace station {

std::string modeWord(StationMode mode)
{
    switch (mode) {
    case StationMode::Monitor:
        return "监控服务";
    case StationMode::Arrival:
        return "进场服务";
    case StationMode::Leave:
        return "离场服务";
    }
    return {};
}

} // namespace station
