#pragma once

#include <memory>
#include <string>

namespace station {

class BackendApi;
class Exchanges;
struct StationSettings;
template <typename T>
class Task;

// What the arrival-weight edit dialog "修改进场称重" (TFrmOrderDeliverEdit) knows and does,
// without its widgets: one order looked up by id, its boxes, which weight button is enabled,
// and the two weight actions that go to the backend. The window wraps it: it shows the boxes,
// passes the typed weight in, shows the outcome's message in a box and closes when told.
// Nothing is written locally; a refusal shows the backend's own text.
//
// Window thread. load and the two actions each await one backend exchange, which runs through
// the given exchanges (the window's lists thread; at once on the caller's thread by default):
// the window goes on meanwhile, and busy() says an exchange is under way.
class OrderDeliverEditModel {
public:
    // The boxes of the dialog, named as the window names them; all read-only except
    // edt_arriveWeighAmount.
    struct Boxes {
        std::string edt_carNumber;         // "车 牌 号"
        std::string edt_driver;            // "司机"
        std::string edt_driverMobile;      // "司机电话"
        std::string edt_materialTCode;     // "存货编码"
        std::string edt_materialName;      // "存货名称"
        std::string edt_materialGG;        // "存货规格"
        std::string edt_orderNumber;       // "订单编号"
        std::string edt_orderUserName;     // "客户名称"
        std::string edt_orderQuantity;     // "订单数量", "0.####"
        std::string edt_arriveWeighAmount; // "进场重量", editable (numericKeyFilter kind 5)
        std::string edt_arriveWeighNumber; // "地磅编号", weighNumber11 when the order has none
        std::string edt_statusCode;        // "单据状态", the code itself
        std::string edt_id;                // hidden
    };

    // What the window does after a weight button.
    struct Outcome {
        bool showBox = false;     // a message box is due; a refusal without msg shows an empty one
        std::string message;      // the box's text
        bool close = false;       // the weight was saved; close the dialog
        bool focusWeight = false; // the weight was refused; focus goes back to its box
    };

    static constexpr const char* kCaption = "修改进场称重";

    OrderDeliverEditModel(BackendApi& backend, const StationSettings& settings, Exchanges* exchanges = nullptr,
                          int exchangeKey = 0);
    OrderDeliverEditModel(const OrderDeliverEditModel&) = delete;
    OrderDeliverEditModel& operator=(const OrderDeliverEditModel&) = delete;

    // On show: saved false, both weight buttons off, the order fetched afresh and the boxes
    // filled from it. A failed load leaves every box empty and both buttons off; the reason
    // goes to the fail or error log only.
    Task<void> load(std::string id);

    // "补充皮重": the missing arrival weight, reported as a first weighing (weigh1). A button
    // that is not enabled, or pressed while an exchange is under way, does nothing.
    Task<Outcome> SBtnSearchClick();
    // "修改皮重": a wrong arrival weight corrected (updateArriveWeigh).
    Task<Outcome> SBtnClearClick();

    // An exchange is under way: both weight buttons wait for it.
    bool busy() const { return m_busy; }

    // The operator typed into the weight box.
    void setArriveWeighAmount(std::string text) { m_boxes.edt_arriveWeighAmount = std::move(text); }

    const Boxes& boxes() const { return m_boxes; }
    bool searchEnabled() const { return m_searchEnabled; } // "补充皮重", order at "2"
    bool clearEnabled() const { return m_clearEnabled; }   // "修改皮重", order at "3"
    // After a successful load the weight box takes the focus.
    bool focusWeightOnShow() const { return m_focusWeightOnShow; }
    // The dialog's result: a weight button succeeded; the caller then refreshes its list.
    bool saved() const { return m_saved; }

private:
    Task<Outcome> save(bool supplement);

    BackendApi& m_backend;
    const StationSettings& m_settings;
    Exchanges& m_exchanges;
    int m_exchangeKey;
    bool m_busy = false;
    Boxes m_boxes;
    bool m_searchEnabled = false;
    bool m_clearEnabled = false;
    bool m_focusWeightOnShow = false;
    bool m_saved = false;
};

} // namespace station
