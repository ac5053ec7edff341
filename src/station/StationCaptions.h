#pragma once

#include "workflow/StationMode.h"

#include <string>

namespace station {

// The program's title. It is not handed to Qt as the display name: the X11 and Wayland
// platforms append that to every window caption, and the captions must read exactly as set.
inline constexpr const char* kApplicationTitle = "【车辆管理系统V2.0.2】";
// The same tip in every mode: the tray is where the arrival instance lives.
inline constexpr const char* kTrayTip = "【车辆管理系统(进场)】";
inline constexpr const char* kMainWindowName = "FrmMain_lanecam";

// Window caption, and the name under which one instance per mode is allowed.
std::string modeCaption(StationMode mode);

} // namespace station
