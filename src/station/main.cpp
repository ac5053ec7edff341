#include "station/StationApp.h"

// STATION_BUILD_MODE is set per executable: the same source is the Monitor, the arrival
// instance and the leave instance.
int main(int argc, char** argv)
{
    return station::runStation(static_cast<station::StationMode>(STATION_BUILD_MODE), argc, argv);
}
