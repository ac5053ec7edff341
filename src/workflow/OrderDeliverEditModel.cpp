/*
 * Loads one order into the dialog's boxes and sends a typed arrival weight to the backend, either
 * as a first weighing or as a correction. load clears the earlier state, awaits the query, and
 * lets the order's status code decide which of the two buttons is enabled. Both buttons end in
 * save, which differs between them only in the backend call and the success text. While an
 * exchange is awaited m_busy is set, and a button pressed then returns an outcome that asks
 * nothing of the window.
 */
#include "workflow/OrderDeliverEditModel.h"

#include "record/WeighOrder.h"
#include "services/BackendApi.h"
#include "services/DailyLog.h"
#include "util/StationSettings.h"
#include "util/WeightFormat.h"
#include "workflow/LaneReply.h"
#include "workflow/LaneSupport.h"
#include "workflow/LaneTask.h"

#include <exception>
#include <string>

namespace station {

OrderDeliverEditModel::OrderDeliverEditModel(BackendApi& backend, const StationSettings& settings,
                                             Exchanges* exchanges, int exchangeKey)
    : m_backend(backend)
    , m_settings(settings)
    , m_exchanges(exchanges ? *exchanges : inlineExchanges())
    , m_exchangeKey(exchangeKey)
{
}

namespace {
// Clears the busy flag however the awaiting coroutine leaves.
struct BusyWhile {
    // The struct holds a reference, so the destructor lowers the model's own flag; the model must
    // therefore outlive the coroutine that awaits.
    explicit BusyWhile(bool& flag) : flag(flag) { flag = true; }
    ~BusyWhile() { flag = false; }
    bool& flag;
};
} // namespace

Task<void> OrderDeliverEditModel::load(std::string id)
{
    // Cleared before the exchange, so each early co_return below leaves an empty dialog with both
    // buttons off.
    m_boxes = Boxes{};
    m_searchEnabled = false;
    m_clearEnabled = false;
    m_focusWeightOnShow = false;
    m_saved = false;

    try {
        std::string replyText;
        {
            const BusyWhile busy(m_busy);
            // Only copies cross to the exchange's thread.
            auto op = exchange(m_exchanges, m_exchangeKey, [&backend = m_backend, base = m_settings.serverIp, id] {
                return backend.query(base, "", "", "", "", "", "", "", id, 9999, 1);
            });
            replyText = co_await op;
        }
        const LaneReply reply = parseLaneReply(replyText);
        if (!reply.parsed) {
            writeErrorLog("修改进场称重 无法读取回复: " + replyText.substr(0, 2000));
            co_return;
        }
        // The code is read as a number here: 0 and "0" both accept.
        if (parseInteger(reply.code).value_or(-1) != 0) {
            // A code that is not a number also ends here, because value_or turns it into -1.
            writeFailLog(replyText);
            co_return;
        }
        const nlohmann::json* record = lane::firstListRecord(reply);
        if (!record)
            co_return;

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
        // weigh1 sends this box as the scale number, so an order without one gets the station's
        // own before it can be supplemented.
        if (m_boxes.edt_arriveWeighNumber.empty())
            m_boxes.edt_arriveWeighNumber = m_settings.weighNumber11;
        m_boxes.edt_statusCode = order.statusCode();
        m_boxes.edt_id = order.id();

        m_focusWeightOnShow = true;
        // Set after the boxes are filled, so an exception while reading the order enables nothing.
        // Status "2" allows only the supplement, "3" only the correction, and another code such as
        // "4" neither.
        m_searchEnabled = m_boxes.edt_statusCode == "2";
        m_clearEnabled = m_boxes.edt_statusCode == "3";
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    }
}

Task<OrderDeliverEditModel::Outcome> OrderDeliverEditModel::SBtnSearchClick()
{
    if (!m_searchEnabled || m_busy)
        co_return Outcome{};
    auto saving = save(true);
    co_return co_await saving;
}

Task<OrderDeliverEditModel::Outcome> OrderDeliverEditModel::SBtnClearClick()
{
    if (!m_clearEnabled || m_busy)
        co_return Outcome{};
    auto saving = save(false);
    co_return co_await saving;
}

Task<OrderDeliverEditModel::Outcome> OrderDeliverEditModel::save(bool supplement)
{
    Outcome outcome;
    outcome.showBox = true;
    const double weight = decimalOrZero(m_boxes.edt_arriveWeighAmount);
    // Written as a negation so that NaN is refused too; weight <= 0 would let it pass.
    if (!(weight > 0)) {
        outcome.message = "皮重必须大于0";
        outcome.focusWeight = true;
        co_return outcome;
    }

    const std::string amount = formatWeight(weight);
    std::string replyText;
    try {
        const BusyWhile busy(m_busy);
        // The box values are copied into the lambda: the operator may go on typing during the
        // exchange, and what is sent stays the weight that was checked above.
        auto op = exchange(m_exchanges, m_exchangeKey,
                           [&backend = m_backend, base = m_settings.serverIp, supplement, carNumber = m_boxes.edt_carNumber,
                            weighNumber = m_boxes.edt_arriveWeighNumber, id = m_boxes.edt_id, amount] {
                               return supplement ? backend.weigh1(base, carNumber, amount, weighNumber)
                                                 : backend.updateArriveWeigh(base, id, amount);
                           });
        replyText = co_await op;
    } catch (const std::exception& error) {
        // No return here: replyText is still empty and goes through the reply check below, so a
        // failed exchange also ends with an outcome for the window.
        writeErrorLog(error.what());
    }

    const LaneReply reply = parseLaneReply(replyText);
    if (reply.accepted()) {
        // Stays set until the next load, so a later refusal does not take back that the order was
        // changed.
        m_saved = true;
        outcome.message = supplement ? "补充皮重成功！" : "修改皮重成功！";
        outcome.close = true;
        co_return outcome;
    }
    outcome.message = reply.msg;
    co_return outcome;
}

} // namespace station
