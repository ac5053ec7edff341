#include "workflow/Settlement.h"

#include "devices/LaneFrames.h"
#include "devices/TCarnoCamera.h"
#include "printing/TicketPrinter.h"
#include "record/WeighOrder.h"
#include "services/BackendApi.h"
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

void Settlement::serviceInterrupted(const std::string& place, TCarnoCamera* camera)
{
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
            return false;
        }
        order = lane::withPrintTime(WeighOrder(*record), m_context.clock);
    } catch (const std::exception&) {
        return false;
    }

    leaveTrace(m_context, "调用模板打印出库单");
    if (!m_context.printer.printOutboundTicket("PrintOut", &order, false))
        return false;

    leaveTrace(m_context, "开始调用T+结算单");
    if (!settleOrder(&order, camera, m_context.retries()))
        return false;

    if (m_context.settings.outputOpenGate && camera)
        camera->openGate();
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
            return true;
        }
        if (!reply.parsed)
            return false;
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
