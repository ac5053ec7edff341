/*
 * Small stateless helpers for the lanes: they compare and shorten text, build journal notes, write
 * log lines, stamp orders with a print time and carry out two operator commands at a lane's
 * camera. Each works only from its arguments. LeaveLane takes the order to admit from
 * firstListRecord, and guarded hands the exceptions it catches to writeGuardedError.
 */
#include "workflow/LaneSupport.h"

#include "devices/LaneFrames.h"
#include "devices/TCarnoCamera.h"
#include "record/WeighOrder.h"
#include "services/Clock.h"
#include "services/DailyLog.h"
#include "services/LaneCommands.h"
#include "util/LocalTime.h"
#include "util/Utf8.h"
#include "workflow/LaneReply.h"
#include "workflow/StationContext.h"
#include "workflow/StationUi.h"

namespace station::lane {

std::string trimmed(std::string_view text)
{
    return std::string(trimBlanks(text));
}

bool sameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Folds ASCII letters only; the bytes of a multi-byte UTF-8 character must match exactly, so
    // "京a12" equals "京A12".
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

WeighOrder withPrintTime(const WeighOrder& order, Clock& clock)
{
    // A currentTime of blanks counts as missing and is filled in.
    if (!trimmed(order.text("currentTime")).empty())
        return order;
    // The record inside an order is already cut to a depth that copies safely.
    nlohmann::json record = order.json();
    record["currentTime"] = formatLocalTime(clock.now(), "%Y-%m-%d %H:%M:%S");
    return WeighOrder(std::move(record));
}

void leaveTrace(const StationContext& context, std::string_view text)
{
    if (!context.debug() || context.stationMode == StationMode::Arrival)
        return;
    writeFailLog(modeWord(context.stationMode) + " " + std::string(text));
}

const nlohmann::json* firstListRecord(const LaneReply& reply)
{
    const nlohmann::json& result = reply.result();
    if (!result.is_object())
        return nullptr;
    const auto list = result.find("list");
    if (list == result.end() || !list->is_array() || list->empty())
        return nullptr;
    // Points into the reply's own JSON, so the reply must outlive the pointer and not be
    // reassigned while it is used.
    return &list->front();
}

std::string ticketNote(std::string_view ticket, std::string_view printer)
{
    const std::string target = trimmed(printer);
    return std::string(ticket) + " → " + (target.empty() ? std::string("默认打印机") : target);
}

void writeGuardedError(const char* where, const char* what)
{
    // what must not be null; an empty one, as for an exception of unknown type, leaves where
    // without a trailing space.
    writeErrorLog(*what ? std::string(where) + " " + what : std::string(where));
}

std::string joinedNote(const std::string& first, const std::string& second)
{
    // With one side empty the sum is just the other, without a stray separator.
    if (first.empty() || second.empty())
        return first + second;
    return first + "; " + second;
}

std::string shortText(std::string_view text, std::size_t characters)
{
    // Counting code points rather than bytes keeps a cut from splitting a Chinese character.
    std::u32string points = utf8ToCodePoints(trimBlanks(text));
    if (points.size() <= characters)
        return codePointsToUtf8(points);
    points.resize(characters);
    // The ellipsis comes on top of the limit: 100 characters cut to 80 give 81.
    return codePointsToUtf8(points) + "…";
}

bool actAtLaneCamera(TCarnoCamera& camera, StationUi& ui, const LaneCommand& command,
                     const std::function<void(std::string)>& noteGate)
{
    switch (command.kind) {
    case LaneCommandKind::OpenBarrier:
        // The camera's relay, as the lanes open the gate for an admitted truck.
        if (!camera.openGate())
            return false;
        // Noted only once the relay call has succeeded; a failed one returns false with no note or
        // message.
        noteGate(joinedNote(camera.address(), "操作员 " + command.operatorName));
        ui.showMessage(kRemoteGateText);
        return true;
    case LaneCommandKind::Say:
        camera.sendLaneMessage(command.target, kDisplayCommand, 2);
        camera.sendLaneMessage(command.target, kVoiceCommand, 1);
        ui.showMessage(command.target);
        return true;
    default:
        return false;
    }
}

} // namespace station::lane
