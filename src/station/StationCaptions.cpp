/*
 * Maps a station mode to its fixed caption; a value outside the three cases gives empty text.
 */
#include "station/StationCaptions.h"

namespace station {

std::string modeCaption(StationMode mode)
{
    switch (mode) {
    case StationMode::Monitor: return "Kelvora水泥-车辆管理系统(监控)";
    case StationMode::Arrival: return "Kelvora水泥-车辆管理系统(进场)";
    case StationMode::Leave: return "Kelvora水泥-车辆管理系统(离场)";
    }
    return {};
}

} // namespace station
