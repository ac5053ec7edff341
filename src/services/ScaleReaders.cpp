/*
 * Reads the weight and the light curtains from local services and turns the replies into lane
 * state. Both kinds of reading go through readLocal, which sorts a reply into a valid value or a
 * failure code with its message. The arrival weight is polled into a state kept by the caller,
 * whose count of failures in a row decides when the scale service is checked and restarted.
 * Curtain codes are decoded through a table into flags for one side of the scale.
 */
#include "services/ScaleReaders.h"

#include "services/DailyLog.h"
#include "services/HttpTransport.h"
#include "services/JsonValues.h"
#include "services/ProcessControl.h"
#include "util/WeightFormat.h"

#include <exception>

namespace station {

namespace {

// Shown with the failure count appended, and searched for later to recognise this message in the
// status line.
constexpr const char* kWeightFailedTrace = "读取入场重量: 失败";

struct LocalReading {
    bool valid = false; // code 0
    Json value;
    std::optional<bool> stable;
    // Why not valid: the reply's code (-1 without one) and its message.
    int failedCode = -1;
    std::string failure;
};

LocalReading readLocal(HttpTransport& transport, std::string_view address)
{
    LocalReading reading;
    const auto reply = parseJson(postLocalService(transport, address));
    if (!reply || !reply->is_object()) {
        reading.failure = "回复无法识别";
        return reading;
    }
    const auto code = reply->find("code");
    const auto number = code == reply->end() ? std::nullopt : jsonInteger(*code);
    // An empty optional is unequal to 0, so a missing or unreadable code also takes the failure
    // path.
    if (number != 0) {
        // A code outside this range keeps the -1 default instead of being cut down to a wrong int.
        if (number && *number >= -2147483647LL && *number <= 2147483647LL) reading.failedCode = static_cast<int>(*number);
        const auto message = reply->find("message");
        if (message != reply->end()) reading.failure = jsonText(*message);
        return reading;
    }
    reading.valid = true;
    if (const auto value = reply->find("value"); value != reply->end()) reading.value = *value;
    // Anything but a JSON boolean leaves stability unknown rather than false.
    if (const auto stable = reply->find("stable"); stable != reply->end() && stable->is_boolean())
        reading.stable = stable->get<bool>();
    return reading;
}

void checkScaleService(ProcessControl& processes)
{
    // A station without the program is left alone; otherwise every check of a stopped service
    // would try to start it.
    if (!processes.exists(kScaleServiceName)) return;
    if (processes.isRunning(kScaleServiceName)) {
        writeErrorLog(std::string(kScaleServiceName) + "服务 正常运行");
        return;
    }
    processes.start(kScaleServiceName);
    writeErrorLog(std::string(kScaleServiceName) + "服务 意外关闭，重新启动");
}

} // namespace

std::optional<ScaleReading> readScaleReading(HttpTransport& transport, std::string_view address)
{
    const LocalReading reading = readLocal(transport, address);
    if (!reading.valid) return std::nullopt;
    // Only a failed reply gives no reading; a valid one without a numeric value counts as 0.
    const double kilograms = jsonNumber(reading.value).value_or(0.0);
    return ScaleReading{formatWeight(kilograms / kWeighDivisor), reading.stable};
}

std::optional<std::string> readScaleWeight(HttpTransport& transport, std::string_view address)
{
    if (auto reading = readScaleReading(transport, address)) return std::move(reading->tonnes);
    return std::nullopt;
}

void readArrivalWeight(HttpTransport& transport, ProcessControl& processes, const ArrivalWeightSetup& setup,
                       ArrivalScaleState& state, std::string& statusMessage)
{
    // A blank address leaves the state untouched, including the failure count.
    if (trimBlanks(setup.weight11).empty()) return;
    try {
        // Cleared before the read, so that a failure or an exception cannot leave the previous
        // stability standing.
        state.stable.reset();
        if (const auto reading = readScaleReading(transport, setup.weight11)) {
            const std::string* weight = &reading->tonnes;
            state.stable = reading->stable;
            state.Edt_weigh11 = *weight;
            state.StaticText_AutoGetWeigh11 = *weight + " " + setup.weighUnit;
            // Any success starts the count again, so only failures in a row reach the limit.
            state.failureCount = 0;
            if (setup.debug) {
                // Searches for the part without the count, so any count matches while other status
                // messages stay.
                if (statusMessage.find(kWeightFailedTrace) != std::string::npos) statusMessage.clear();
                writeErrorLog(setup.modeWord + " 读取入场重量:" + *weight);
            }
            return;
        }

        state.Edt_weigh11 = kFailedArrivalWeight;
        state.StaticText_AutoGetWeigh11 = std::string(kFailedArrivalWeight) + " " + setup.weighUnit;
        ++state.failureCount;
        if (setup.debug) {
            const std::string shown = kWeightFailedTrace + std::to_string(state.failureCount);
            if (statusMessage != shown) statusMessage = shown;
            writeErrorLog(setup.modeWord + " " + shown);
        }
        // The count is not reset here, so each further failed tick checks the service again until
        // a read succeeds.
        if (state.failureCount >= kServiceCheckFailures) checkScaleService(processes);
    } catch (const std::exception&) {
        // A tick that fails ends; the next one reads again.
    }
}

// The code is not itself a bit mask: 1 to 4 are single curtains, 5 to 10 pairs, 11 to 14 triples
// and 15 all four. Code 6 gives 0b0101, curtains 1 and 3.
std::array<bool, 4> interruptedCurtains(int code)
{
    // Index = code; bits 0..3 = curtains 1..4.
    static constexpr unsigned kTable[16] = {
        0b0000, 0b0001, 0b0010, 0b0100, 0b1000, 0b0011, 0b0101, 0b1001,
        0b0110, 0b1010, 0b1100, 0b0111, 0b1011, 0b1101, 0b1110, 0b1111,
    };
    std::array<bool, 4> curtains{};
    // Keeps the table index in range; an unknown code reports no curtain.
    if (code < 0 || code > 15) return curtains;
    for (int i = 0; i < 4; ++i) curtains[i] = (kTable[code] >> i) & 1u;
    return curtains;
}

std::optional<int> readCurtainCode(HttpTransport& transport, std::string_view address)
{
    const Result<int> reading = readCurtainReading(transport, address);
    if (!reading) return std::nullopt;
    return reading.value();
}

Result<int> readCurtainReading(HttpTransport& transport, std::string_view address)
{
    const LocalReading reading = readLocal(transport, address);
    // The error carries the service's own code, or -1 when the reply had none that fits.
    if (!reading.valid) return Error{reading.failedCode, reading.failure};
    const auto code = jsonInteger(reading.value);
    if (!code || *code < -2147483647LL || *code > 2147483647LL) return 0;
    return static_cast<int>(*code);
}

void applyCurtainCode(std::optional<int> code, ScaleSide side, CurtainFlags flags)
{
    // The current flags are rewritten on every call, even without a reading. The seen flags are
    // only ever set here, so they keep an earlier interruption.
    flags.first = "0";
    flags.second = "0";
    if (!code) return;
    const auto curtains = interruptedCurtains(*code);
    // Arrival uses curtains 1 and 2, leave 3 and 4. Code 6 therefore sets first and not second on
    // either side.
    const std::size_t firstIndex = side == ScaleSide::Arrival ? 0 : 2;
    if (curtains[firstIndex]) {
        flags.first = "1";
        flags.firstSeen = "1";
    }
    if (curtains[firstIndex + 1]) {
        flags.second = "1";
        flags.secondSeen = "1";
    }
}

void readArrivalCurtains(HttpTransport& transport, std::string_view raster11, CurtainFlags flags)
{
    applyCurtainCode(readCurtainCode(transport, raster11), ScaleSide::Arrival, flags);
}

void readLeaveCurtains(HttpTransport& transport, std::string_view raster21, CurtainFlags flags)
{
    // Only curtains 3 and 4 count here: code 5, curtains 1 and 2, leaves both current flags at
    // "0".
    applyCurtainCode(readCurtainCode(transport, raster21), ScaleSide::Leave, flags);
}

} // namespace station
