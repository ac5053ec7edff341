#pragma once

#include "workflow/OrderDeliverEditModel.h"

#include <QDialog>

#include <functional>

class QLineEdit;
class QPushButton;

namespace station {

// "修改进场称重": one order's arrival weight, added or corrected at the backend. The
// dialog shows what the model loaded and passes the typed weight back to it.
class TFrmOrderDeliverEdit : public QDialog {
    Q_OBJECT
public:
    // A message box of the dialog: modal, returns when closed.
    using MessageBox = std::function<void(QWidget* parent, const QString& text)>;

    TFrmOrderDeliverEdit(BackendApi& backend, const StationSettings& settings, MessageBox messageBox,
                         QWidget* parent = nullptr);

    // Loads the order and fills the boxes; called before the dialog is shown.
    void load(const std::string& id);
    // Shows the dialog modally for this order; true when a weight was saved.
    bool editOrder(const std::string& id);

    bool saved() const { return m_model.saved(); }
    const OrderDeliverEditModel& model() const { return m_model; }

    void SBtnSearchClick();
    void SBtnClearClick();

private:
    void apply(const OrderDeliverEditModel::Outcome& outcome);
    void showBoxes();

    OrderDeliverEditModel m_model;
    MessageBox m_messageBox;
    QLineEdit* m_weight = nullptr;
    QPushButton* m_search = nullptr;
    QPushButton* m_clear = nullptr;
};

} // namespace station
