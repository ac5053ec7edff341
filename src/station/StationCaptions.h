#pragma once

#include "workflow/StationMode.h"

#include <string>

namespace station {

// The same tip in every mode: the tray is where the arrival instance lives.
inline constexpr const char* kTrayTip = "【车辆管理系统(进场)】";
inline constexpr const char* kMainWindowName = "FrmMain_lanecam";

// Window caption, and the name under which one instance per mode is allowed.
std::string modeCaption(StationMode mode);

} // namespace station
