#pragma once

#include <string>

namespace station {

// The role an instance plays; fixed when the program is built and never changed later.
enum class StationMode {
    Monitor = 0,
    Arrival = 1,
    Leave = 2,
};

// The word every debug trace of the instance begins with ("监控服务", "进场服务", "离场服务").
std::string modeWord(StationMode mode);

} // namespace station
