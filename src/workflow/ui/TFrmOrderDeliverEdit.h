#pragma once

#include "workflow/OrderDeliverEditModel.h"

#include <QDialog>

#include <functional>
#include <memory>

class QLineEdit;
class QPushButton;

namespace station {

// "修改进场称重": one order's arrival weight, added or corrected at the backend. The
// dialog shows what the model loaded and passes the typed weight back to it. Its exchanges
// run through the given exchanges: the buttons wait with a busy pointer over the dialog, the
// window behind goes on, and closing the dialog drops an answer still to come.
class TFrmOrderDeliverEdit : public QDialog {
    Q_OBJECT
public:
    // A message box of the dialog: modal, returns when closed.
    using MessageBox = std::function<void(QWidget* parent, const QString& text)>;

    TFrmOrderDeliverEdit(BackendApi& backend, const StationSettings& settings, MessageBox messageBox,
                         QWidget* parent = nullptr, Exchanges* exchanges = nullptr, int exchangeKey = 0);
    ~TFrmOrderDeliverEdit() override;

    // Loads the order and fills the boxes when it comes; called before the dialog is shown.
    void load(const std::string& id);
    // Shows the dialog modally for this order; true when a weight was saved.
    bool editOrder(const std::string& id);

    bool saved() const { return m_model.saved(); }
    const OrderDeliverEditModel& model() const { return m_model; }

    void SBtnSearchClick();
    void SBtnClearClick();

    // An exchange of the dialog is under way.
    bool busy() const { return m_model.busy(); }

private:
    struct Pending;
    void apply(const OrderDeliverEditModel::Outcome& outcome);
    void showBoxes();
    void showWaiting();

    OrderDeliverEditModel m_model;
    // The exchange under way; it goes before the model it belongs to.
    std::unique_ptr<Pending> m_pending;
    MessageBox m_messageBox;
    QLineEdit* m_weight = nullptr;
    QPushButton* m_search = nullptr;
    QPushButton* m_clear = nullptr;
};

} // namespace station
