#pragma once

#include "util/Result.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace station {

class HttpTransport;
class ProcessControl;

// The local scale and IO service, restarted by the arrival weight reader when it stops answering.
inline constexpr const char* kScaleServiceName = "vantoComm";
// Stands in the arrival weight field after a failed reading: negative, so no decision weighs
// on it, and not 0, so it never looks like an empty scale.
inline constexpr const char* kFailedArrivalWeight = "-0.111";
// Failed readings in a row after which every further failure checks the service.
inline constexpr int kServiceCheckFailures = 30;
inline constexpr double kWeighDivisor = 1000.0; // the service reports kilograms

// One reading of a scale address through postLocalService: the weight in tonnes as "0.####"
// text, or nothing when the reply's code is not 0. A value that is not a number reads as 0.
std::optional<std::string> readScaleWeight(HttpTransport& transport, std::string_view address);

struct ScaleReading {
    std::string tonnes;          // as readScaleWeight gives it
    std::optional<bool> stable;  // the reply's "stable" flag, where the service sends one
};
std::optional<ScaleReading> readScaleReading(HttpTransport& transport, std::string_view address);

// What the arrival weight reader needs to know about the station.
struct ArrivalWeightSetup {
    std::string weight11;    // scale address; empty switches the reader off
    bool debug = false;      // setting debug: traces and the failure count in the status bar
    std::string modeWord;    // "监控服务" or "进场服务", the prefix of the traces
    std::string weighUnit = "吨";
};

// The arrival lane's weight fields, owned by the lane.
struct ArrivalScaleState {
    std::string Edt_weigh11;               // weight in tonnes, kFailedArrivalWeight after a failure
    std::string StaticText_AutoGetWeigh11; // the large display: weight, a blank, the unit
    int failureCount = 0;                  // failed readings in a row; the lane resets it
    std::optional<bool> stable;            // the last good reading's "stable" flag, if it had one
};

// One tick of arriveWeighTimer. statusMessage is the status-bar message field Edt_msg; it is
// read and changed only when debug is on. From the 30th failure in a row on, each failing tick
// starts the scale service when its program exists and is not running. Never throws.
void readArrivalWeight(HttpTransport& transport, ProcessControl& processes, const ArrivalWeightSetup& setup,
                       ArrivalScaleState& state, std::string& statusMessage);

// Which of curtains 1 to 4 a curtain code reports interrupted (index 0 is curtain 1). Codes
// outside 0 to 15 report none.
std::array<bool, 4> interruptedCurtains(int code);

// One reading of a curtain address: the code, or nothing when the reply's code is not 0.
// A value that is not an integer reads as 0.
std::optional<int> readCurtainCode(HttpTransport& transport, std::string_view address);
// The same, with why a reading failed: the reply's code (-1 when the service did not answer
// or the reply was no JSON object) and its message.
Result<int> readCurtainReading(HttpTransport& transport, std::string_view address);

enum class ScaleSide {
    Arrival, // curtains 1 (drive-on end) and 2 (drive-off end)
    Leave,   // curtains 3 (rear) and 4 (front)
};

// A lane's two curtain flags and their latches, "0"/"1", owned by the lane.
struct CurtainFlags {
    std::string& first;      // curtain1 / curtain3
    std::string& firstSeen;  // curtain1Seen / curtain3Seen
    std::string& second;     // curtain2 / curtain4
    std::string& secondSeen; // curtain2Seen / curtain4Seen
};

// Sets the current flags of the side's curtains from a reading (nothing: both "0") and latches
// the interrupted ones. Codes 11 to 15 give the side's own curtains out of the code, so a
// vehicle on one scale is still seen while the other scale's curtains are interrupted too.
void applyCurtainCode(std::optional<int> code, ScaleSide side, CurtainFlags flags);

// One reading of raster11 into curtain1/curtain2 and one of raster21 into curtain3/curtain4.
void readArrivalCurtains(HttpTransport& transport, std::string_view raster11, CurtainFlags flags);
void readLeaveCurtains(HttpTransport& transport, std::string_view raster21, CurtainFlags flags);

} // namespace station
