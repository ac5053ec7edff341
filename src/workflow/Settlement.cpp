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

void Settlement::note(const WeighOrder* order, JournalKind kind, std::string code, std::string text)
{
    m_context.note(JournalLane::Leave, order ? trimmed(order->carNumber()) : std::string(),
                   order ? order->id() : std::string(), kind, std::move(code), std::move(text));
}

void Settlement::serviceInterrupted(const std::string& place, TCarnoCamera* camera)
{
    note(nullptr, JournalKind::ServiceDown, "-1", place);
    m_context.ui.showMessage(std::string(lane::kServiceDown) + "(" + place + ")");
    display1(camera, lane::kServiceDown);
}

bool Settlement::printLeaveTicket(std::string orderId, TCarnoCamera* camera, int retries)
{
    orderId = trimmed(orderId);
    if (orderId.empty())
        return false;
    leaveTrace(m_context, "开始离场打印出库单");

    WeighOrder order;
    try {
        const LaneReply reply = parseLaneReply(
            m_context.backend.query(m_context.settings.serverIp, "", "", "", "", "", "", "", orderId, 100, 1));
        // An unreadable reply leaves no order to print, so nothing is printed or settled.
        if (!reply.parsed)
            return false;
        if (reply.code != "0") {
            if (!reply.serviceInterruption())
                return false;
            if (reply.tokenRejected())
                m_context.backend.expireToken();
            if (retries > 0)
                return printLeaveTicket(orderId, camera, retries - 1);
            serviceInterrupted("离场打印", camera);
            return false;
        }
        const nlohmann::json* record = lane::firstListRecord(reply);
        if (!record) {
            m_context.ui.showMessage("车牌号不存在！(无法打印)");
            m_context.note(JournalLane::Leave, {}, orderId, JournalKind::TicketFailed, reply.code,
                           "出库单: 车牌号不存在！(无法打印)");
            return false;
        }
        order = lane::withPrintTime(WeighOrder(*record), m_context.clock);
    } catch (const std::exception&) {
        return false;
    }

    leaveTrace(m_context, "调用模板打印出库单");
    const bool printed = m_context.printer.printOutboundTicket("PrintOut", &order, false);
    note(&order, printed ? JournalKind::TicketPrinted : JournalKind::TicketFailed, "",
         lane::ticketNote(order.text("orderType") == "0" ? "销售出库单" : "采购收货单", m_context.settings.outputPrinter));
    if (!printed)
        return false;

    leaveTrace(m_context, "开始调用T+结算单");
    if (!settleOrder(&order, camera, m_context.retries()))
        return false;

    if (m_context.settings.outputOpenGate && camera && camera->openGate())
        note(&order, JournalKind::GateOpened, "", camera->address());
    return true;
}

bool Settlement::settleOrder(const WeighOrder* order, TCarnoCamera* camera, int retries)
{
    if (!order)
        return false;
    try {
        const LaneReply reply = parseLaneReply(m_context.backend.tcheck(m_context.settings.serverIp, order->id()));
        if (reply.accepted()) {
            leaveTrace(m_context, "开始调用T+结算单");
            note(order, JournalKind::Settled, reply.code, reply.msg);
            return true;
        }
        if (!reply.parsed)
            return false;
        if (!reply.serviceInterruption())
            note(order, JournalKind::Refused, reply.code, reply.code == "125" ? "T+结算失败,请标记" : reply.msg);
        if (reply.code == "125") {
            // The operator marks the order by hand; the station keeps no record of it.
            m_context.ui.showMessage("T+结算失败,请标记");
            display1(camera, "T+结算失败,请标记");
            return false;
        }
        if (reply.code == "1") {
            m_context.ui.showMessage(reply.msg);
            display1(camera, reply.msg);
            return false;
        }
        if (!reply.serviceInterruption())
            return false;
        if (reply.tokenRejected())
            m_context.backend.expireToken();
        if (retries > 0)
            return settleOrder(order, camera, retries - 1);
        serviceInterrupted("更改结算状态", camera);
        return false;
    } catch (const std::exception&) {
        leaveTrace(m_context, "开始调用T+结算单");
        return false;
    }
}

} // namespace station
