#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace station {

class Clock;
class StationContext;
class WeighOrder;
struct LaneReply;

// Small pieces both lanes share.
namespace lane {

inline constexpr const char* kServiceDown = "服务中断,请等下再试";
// An operator decided a held weighing.
inline constexpr const char* kReleasedText = "已人工放行";
inline constexpr const char* kSentBackText = "已退回,请倒车离开";
// The central room opened the lane's barrier.
inline constexpr const char* kRemoteGateText = "远程抬杆";

std::string trimmed(std::string_view text);

// Plates differ in letter case only between a camera read and a typed entry.
bool sameText(std::string_view a, std::string_view b);

// Debug trace of the leave side into the FailLog, prefixed with the mode word; the arrival
// instance never works the leave lane and writes none.
void leaveTrace(const StationContext& context, std::string_view text);

// The first record of a query reply's result.list, or nullptr when there is none.
const nlohmann::json* firstListRecord(const LaneReply& reply);

// The order as the lanes hand it to the ticket printer: the backend sends no currentTime, and
// without it a ticket has no print time and the loading ticket's QR code no date, so the
// station's clock fills it in. A record that carries its own keeps it.
WeighOrder withPrintTime(const WeighOrder& order, Clock& clock);

// The text of a ticket row: the ticket's name and where it went ("默认打印机" when no printer is set).
std::string ticketNote(std::string_view ticket, std::string_view printer);

void writeGuardedError(const char* where, const char* what);

// At most `characters` characters of outside text, for a log line or a journal row.
std::string shortText(std::string_view text, std::size_t characters = 80);

// Two notes of one journal row, either of which may be empty.
std::string joinedNote(const std::string& first, const std::string& second);


// The vehicle has passed the drive-on curtain and covers neither curtain alone: the curtain
// flags ("0"/"1") of a scale say it stands where it can be weighed.
inline bool standsInPlace(const std::string& firstSeen, const std::string& first, const std::string& second)
{
    return firstSeen == "1" && !(first == "1" && second == "0") && !(second == "1" && first == "0");
}

// A timer tick or button must never let an error escape into the window's event loop; the
// lane keeps its state and the next tick tries again.
template <typename Work>
void guarded(const char* where, Work&& work)
{
    try {
        work();
    } catch (const std::exception& error) {
        writeGuardedError(where, error.what());
    } catch (...) {
        writeGuardedError(where, "");
    }
}

// Clears a busy flag on every way out of the guarded work.
class BusyScope {
public:
    explicit BusyScope(bool& flag)
        : m_flag(flag)
    {
        m_flag = true;
    }
    ~BusyScope() { m_flag = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool& m_flag;
};

} // namespace lane
} // namespace station
