#include "workflow/OrderDeliverEditModel.h"

#include "record/WeighOrder.h"
#include "services/BackendApi.h"
#include "services/DailyLog.h"
#include "util/StationSettings.h"
#include "util/WeightFormat.h"
#include "workflow/LaneReply.h"
#include "workflow/LaneSupport.h"

#include <exception>
#include <string>

namespace station {

OrderDeliverEditModel::OrderDeliverEditModel(BackendApi& backend, const StationSettings& settings)
    : m_backend(backend)
    , m_settings(settings)
{
}

void OrderDeliverEditModel::load(const std::string& id)
{
    m_boxes = Boxes{};
    m_searchEnabled = false;
    m_clearEnabled = false;
    m_focusWeightOnShow = false;
    m_saved = false;

    try {
        const std::string replyText = m_backend.query(m_settings.serverIp, "", "", "", "", "", "", "", id, 9999, 1);
        const LaneReply reply = parseLaneReply(replyText);
        if (!reply.parsed) {
            writeErrorLog("修改进场称重 无法读取回复: " + replyText.substr(0, 2000));
            return;
        }
        // The code is read as a number here: 0 and "0" both accept.
        if (parseInteger(reply.code).value_or(-1) != 0) {
            writeFailLog(replyText);
            return;
        }
        const nlohmann::json* record = lane::firstListRecord(reply);
        if (!record)
            return;

        const WeighOrder order(*record);
        m_boxes.edt_carNumber = order.text("carNumber");
        m_boxes.edt_driver = order.text("driver");
        m_boxes.edt_driverMobile = order.text("driverMobile");
        m_boxes.edt_materialTCode = order.text("materialTCode");
        m_boxes.edt_materialName = order.text("materialName");
        m_boxes.edt_materialGG = order.text("materialGG");
        m_boxes.edt_orderNumber = order.text("orderNumber");
        m_boxes.edt_orderUserName = order.text("orderUserName");
        m_boxes.edt_orderQuantity = order.weightDisplay("orderQuantity");
        m_boxes.edt_arriveWeighAmount = order.text("arriveWeighAmount");
        m_boxes.edt_arriveWeighNumber = order.text("arriveWeighNumber");
        if (m_boxes.edt_arriveWeighNumber.empty())
            m_boxes.edt_arriveWeighNumber = m_settings.weighNumber11;
        m_boxes.edt_statusCode = order.statusCode();
        m_boxes.edt_id = order.id();

        m_focusWeightOnShow = true;
        m_searchEnabled = m_boxes.edt_statusCode == "2";
        m_clearEnabled = m_boxes.edt_statusCode == "3";
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    }
}

OrderDeliverEditModel::Outcome OrderDeliverEditModel::SBtnSearchClick()
{
    if (!m_searchEnabled)
        return {};
    return save(true);
}

OrderDeliverEditModel::Outcome OrderDeliverEditModel::SBtnClearClick()
{
    if (!m_clearEnabled)
        return {};
    return save(false);
}

OrderDeliverEditModel::Outcome OrderDeliverEditModel::save(bool supplement)
{
    Outcome outcome;
    outcome.showBox = true;
    const double weight = decimalOrZero(m_boxes.edt_arriveWeighAmount);
    if (!(weight > 0)) {
        outcome.message = "皮重必须大于0";
        outcome.focusWeight = true;
        return outcome;
    }

    const std::string amount = formatWeight(weight);
    std::string replyText;
    try {
        replyText = supplement
            ? m_backend.weigh1(m_settings.serverIp, m_boxes.edt_carNumber, amount, m_boxes.edt_arriveWeighNumber)
            : m_backend.updateArriveWeigh(m_settings.serverIp, m_boxes.edt_id, amount);
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    }

    const LaneReply reply = parseLaneReply(replyText);
    if (reply.accepted()) {
        m_saved = true;
        outcome.message = supplement ? "补充皮重成功！" : "修改皮重成功！";
        outcome.close = true;
        return outcome;
    }
    outcome.message = reply.msg;
    return outcome;
}

} // namespace station
