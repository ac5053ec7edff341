#pragma once

#include "workflow/StationMode.h"

namespace station {

// Program entry of every build: one instance per mode, the main window, the message loop.
int runStation(StationMode mode, int argc, char** argv);

} // namespace station
