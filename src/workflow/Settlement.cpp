/*
 * Takes a weighed order through its last exchanges with the backend in two coroutines,
 * printLeaveTicket and settleOrder, the first ending in a call of the second. Each sends one
 * request, sorts the reply by its code, and calls itself again with one retry less when the
 * service was interrupted. Results are journaled through note(), and messages for the people at
 * the lane go to the status bar and the lane display.
 */
#include "workflow/Settlement.h"

#include "devices/LaneFrames.h"
#include "devices/TCarnoCamera.h"
#include "printing/TicketPrinter.h"
#include "record/WeighOrder.h"
#include "services/BackendApi.h"
#include "services/LaneJournal.h"
#include "util/StationSettings.h"
#include "workflow/LaneReply.h"
#include "workflow/LaneSupport.h"
#include "workflow/StationContext.h"
#include "workflow/StationUi.h"

#include <exception>
#include <string>

namespace station {

using lane::leaveTrace;
using lane::trimmed;

namespace {

// Does nothing without a camera, so callers hand their pointer on unchecked.
void display1(TCarnoCamera* camera, const std::string& text)
{
    if (camera)
        camera->sendLaneMessage(text, kDisplayCommand, 1);
}

} // namespace

Settlement::Settlement(StationContext& context)
    : m_context(context)
{
}

// Without an order the row carries an empty plate and id, as the service-down row does.
void Settlement::note(const WeighOrder* order, JournalKind kind, std::string code, std::string text)
{
    m_context.note(JournalLane::Leave, order ? trimmed(order->carNumber()) : std::string(),
                   order ? order->id() : std::string(), kind, std::move(code), std::move(text));
}

// Called once the retry budget is spent, not at each interruption, so a run of failed repeats
// gives a single journal row and message.
void Settlement::serviceInterrupted(const std::string& place, TCarnoCamera* camera)
{
    note(nullptr, JournalKind::ServiceDown, "-1", place);
    m_context.ui.showMessage(std::string(lane::kServiceDown) + "(" + place + ")");
    display1(camera, lane::kServiceDown);
}

Task<bool> Settlement::printLeaveTicket(std::string orderId, TCarnoCamera* camera, int retries)
{
    orderId = trimmed(orderId);
    if (orderId.empty())
        co_return false;
    leaveTrace(m_context, "开始离场打印出库单");

    WeighOrder order;
    bool retry = false;
    try {
        const LaneReply reply = co_await m_context.askReply(
            kLeaveExchanges, &BackendApi::query, m_context.settings.serverIp, "", "", "", "", "", "", "", orderId, 100, 1);
        // An unreadable reply leaves no order to print, so nothing is printed or settled.
        if (!reply.parsed)
            co_return false;
        if (reply.code != "0") {
            if (!reply.serviceInterruption())
                co_return false;
            // Comes before the budget check, so a rejected token is expired on the last attempt
            // too.
            if (reply.tokenRejected())
                m_context.backend.expireToken();
            // retries counts repeats, not requests: starting with 3, requests go out with 3, 2, 1
            // and 0 left, and the fourth interruption ends here.
            if (retries <= 0) {
                serviceInterrupted("离场打印", camera);
                co_return false;
            }
            retry = true;
        } else {
            const nlohmann::json* record = lane::firstListRecord(reply);
            if (!record) {
                m_context.ui.showMessage("车牌号不存在！(无法打印)");
                m_context.note(JournalLane::Leave, {}, orderId, JournalKind::TicketFailed, reply.code,
                               "出库单: 车牌号不存在！(无法打印)");
                co_return false;
            }
            order = lane::withPrintTime(WeighOrder(*record), m_context.clock);
        }
    } catch (const std::exception&) {
        co_return false;
    }
    // The repeat runs the whole chain, ticket and settlement included, so this level only passes
    // its result on and must not print as well.
    if (retry)
        co_return co_await printLeaveTicket(orderId, camera, retries - 1);

    leaveTrace(m_context, "调用模板打印出库单");
    // The exchange works on its own copy of the order, under the print key instead of the leave
    // lane's.
    auto printing = m_context.away(kPrintExchanges, [&printer = m_context.printer, order] {
        return printer.printOutboundTicket("PrintOut", &order, false);
    });
    const bool printed = co_await printing;
    note(&order, printed ? JournalKind::TicketPrinted : JournalKind::TicketFailed, "",
         lane::ticketNote(order.text("orderType") == "0" ? "销售出库单" : "采购收货单", m_context.settings.outputPrinter));
    if (!printed)
        co_return false;

    leaveTrace(m_context, "开始调用T+结算单");
    // The settlement gets a full retry budget, whatever the fetch has used. The pointer to the
    // local order stays valid because this coroutine's frame lives through the await.
    if (!co_await settleOrder(&order, camera, m_context.retries()))
        co_return false;

    // A barrier that is not wanted or does not open leaves the result true; it only means no
    // GateOpened row.
    if (m_context.settings.outputOpenGate && camera && camera->openGate())
        note(&order, JournalKind::GateOpened, "", camera->address());
    co_return true;
}

// order is read again after the reply and on each repeat, so the caller must keep it alive until
// the task is done.
Task<bool> Settlement::settleOrder(const WeighOrder* order, TCarnoCamera* camera, int retries)
{
    if (!order)
        co_return false;
    bool retry = false;
    try {
        const LaneReply reply = co_await m_context.askReply(kLeaveExchanges, &BackendApi::tcheck, m_context.settings.serverIp, order->id());
        if (reply.accepted()) {
            leaveTrace(m_context, "开始调用T+结算单");
            note(order, JournalKind::Settled, reply.code, reply.msg);
            co_return true;
        }
        if (!reply.parsed)
            co_return false;
        // An interruption is not a refusal: it gets no row here, only the service-down row when
        // the retries run out.
        if (!reply.serviceInterruption())
            note(order, JournalKind::Refused, reply.code, reply.code == "125" ? "T+结算失败,请标记" : reply.msg);
        if (reply.code == "125") {
            // The operator marks the order by hand; the station keeps no record of it.
            m_context.ui.showMessage("T+结算失败,请标记");
            display1(camera, "T+结算失败,请标记");
            co_return false;
        }
        if (reply.code == "1") {
            m_context.ui.showMessage(reply.msg);
            display1(camera, reply.msg);
            co_return false;
        }
        if (!reply.serviceInterruption())
            co_return false;
        if (reply.tokenRejected())
            m_context.backend.expireToken();
        if (retries <= 0) {
            serviceInterrupted("更改结算状态", camera);
            co_return false;
        }
        retry = true;
    } catch (const std::exception&) {
        leaveTrace(m_context, "开始调用T+结算单");
        co_return false;
    }
    co_return retry && co_await settleOrder(order, camera, retries - 1);
}

} // namespace station
