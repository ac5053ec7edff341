/*
 * Builds the dialog that shows one order and lets its arrival weight be typed in and saved. The
 * model holds the box values and decides which buttons are enabled; the dialog only mirrors it.
 * load() starts a task that ends in showBoxes(), and the two save buttons start tasks that end in
 * apply(). All of them use the single slot in m_pending, which the destructor abandons so that no
 * late answer reaches a deleted dialog.
 */
#include "workflow/ui/TFrmOrderDeliverEdit.h"

#include "util/TextUtils.h"
#include "workflow/LaneTask.h"

#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QValidator>
#include <QVBoxLayout>

namespace station {

namespace {

// Weights are typed as numbers with at most three decimals; every key goes through the
// station's numeric filter before the box sees it.
class WeightKeyFilter : public QObject {
public:
    // The box is also the parent, so the filter is deleted with it and m_edit never dangles while
    // the filter is in use.
    explicit WeightKeyFilter(QLineEdit* edit) : QObject(edit), m_edit(edit) {}

protected:
    // Returning true swallows the key, false lets the box handle it. Keys that yield no single
    // printable character, and combinations with Ctrl, pass through, so arrows, Backspace and copy
    // and paste keep working.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_edit || event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        const QString typed = key->text();
        // Control characters edit rather than type; X11 gives the Delete key the text "\x7f".
        const char16_t code = typed.size() == 1 ? typed.at(0).unicode() : 0;
        if (typed.size() != 1 || code < 0x20 || code == 0x7f || key->modifiers() & Qt::ControlModifier)
            return false;
        const QString text = m_edit->text();
        // A selection is about to be replaced by the key, so its range goes to the filter along
        // with the text; without one the range is empty and sits at the cursor.
        const int selStart = m_edit->hasSelectedText() ? m_edit->selectionStart() : m_edit->cursorPosition();
        const int selLength = m_edit->hasSelectedText() ? static_cast<int>(m_edit->selectedText().size()) : 0;
        const char32_t accepted = numericKeyFilter(text.toStdString(), m_edit->cursorPosition(), selStart, selLength,
                                                   typed.at(0).unicode(), kWeightEntryKind);
        return accepted == 0;
    }

private:
    QLineEdit* m_edit;
};

// Pasted text and what an input method commits never pass the key filter: the whole text is
// held to the same rule, as if it had been typed key by key. An edit that breaks it is undone
// by the box; a loaded value that already breaks it can still be shortened.
class WeightTextValidator : public QValidator {
public:
    using QValidator::QValidator;

    // Replays the text into an empty string with the cursor at the end. For "12.5" the filter is
    // asked about "1" after nothing, "2" after "1", "." after "12" and "5" after "12.". Empty text
    // never enters the loop and is acceptable, so the box can be cleared.
    State validate(QString& input, int&) const override
    {
        std::string typed;
        for (const QChar c : input) {
            const char32_t accepted = numericKeyFilter(typed, static_cast<int>(typed.size()),
                                                       static_cast<int>(typed.size()), 0, c.unicode(), kWeightEntryKind);
            // A control character may count as an editing key when pressed, but it has no place
            // inside the text.
            if (accepted == 0 || accepted < 0x20)
                return Invalid;
            typed += static_cast<char>(accepted);
        }
        return Acceptable;
    }
};

} // namespace

// One slot for loading and both ways of saving. load() abandons what it held; the click handlers
// return early while the model is busy.
struct TFrmOrderDeliverEdit::Pending {
    Task<void> task;
};

namespace {

// id and show are parameters by value, so they live in the coroutine's frame after load() has
// returned. model is only a reference and must outlive the task.
Task<void> loadAndShow(OrderDeliverEditModel& model, std::string id, std::function<void()> show)
{
    auto loading = model.load(std::move(id));
    co_await loading;
    show();
}

// Owns the running save until its outcome is there, then hands that to the dialog.
Task<void> saveAndApply(Task<OrderDeliverEditModel::Outcome> saving,
                        std::function<void(const OrderDeliverEditModel::Outcome&)> apply)
{
    const OrderDeliverEditModel::Outcome outcome = co_await saving;
    apply(outcome);
}

} // namespace

TFrmOrderDeliverEdit::TFrmOrderDeliverEdit(BackendApi& backend, const StationSettings& settings,
                                           MessageBox messageBox, QWidget* parent, Exchanges* exchanges,
                                           int exchangeKey)
    : QDialog(parent)
    , m_model(backend, settings, exchanges, exchangeKey)
    , m_pending(std::make_unique<Pending>())
    , m_messageBox(std::move(messageBox))
{
    setObjectName(QStringLiteral("FrmOrderDeliverEdit"));
    setWindowTitle(QString::fromUtf8(OrderDeliverEditModel::kCaption));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    // showBoxes() finds the boxes by these object names. A name changed in only one of the two
    // places makes findChild return null, which is then dereferenced.
    const std::pair<const char*, const char*> boxes[] = {
        {"edt_carNumber", "车 牌 号"},        {"edt_driver", "司机"},
        {"edt_driverMobile", "司机电话"},     {"edt_materialTCode", "存货编码"},
        {"edt_materialName", "存货名称"},     {"edt_materialGG", "存货规格"},
        {"edt_orderNumber", "订单编号"},      {"edt_orderUserName", "客户名称"},
        {"edt_orderQuantity", "订单数量"},    {"edt_arriveWeighAmount", "进场重量"},
        {"edt_arriveWeighNumber", "地磅编号"}, {"edt_statusCode", "单据状态"},
    };
    for (const auto& [name, label] : boxes) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setReadOnly(true);
        form->addRow(QString::fromUtf8(label), edit);
    }
    // Never shown or laid out, but a child of the dialog, so showBoxes() can fill it like the
    // others.
    auto* id = new QLineEdit(this);
    id->setObjectName(QStringLiteral("edt_id"));
    id->setReadOnly(true);
    id->hide();
    layout->addLayout(form);

    m_weight = findChild<QLineEdit*>(QStringLiteral("edt_arriveWeighAmount"));
    m_weight->setReadOnly(false);
    m_weight->installEventFilter(new WeightKeyFilter(m_weight));
    m_weight->setValidator(new WeightTextValidator(m_weight));
    // Fires for setText as well as for typing, so the model also hears of the weight that
    // showBoxes() fills in.
    connect(m_weight, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_model.setArriveWeighAmount(text.toStdString()); });

    auto* buttons = new QHBoxLayout;
    m_search = new QPushButton(QStringLiteral("补充皮重"), this);
    m_search->setObjectName(QStringLiteral("SBtnSearch"));
    m_clear = new QPushButton(QStringLiteral("修改皮重"), this);
    m_clear->setObjectName(QStringLiteral("SBtnClear"));
    auto* exit = new QPushButton(QStringLiteral("退出"), this);
    exit->setObjectName(QStringLiteral("SBtnExit"));
    for (QPushButton* b : {m_search, m_clear, exit}) {
        // Otherwise Enter in the weight box would press one of the buttons.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    layout->addLayout(buttons);
    // Both stay off until showBoxes() takes their state from the model.
    m_search->setEnabled(false);
    m_clear->setEnabled(false);

    connect(m_search, &QPushButton::clicked, this, &TFrmOrderDeliverEdit::SBtnSearchClick);
    connect(m_clear, &QPushButton::clicked, this, &TFrmOrderDeliverEdit::SBtnClearClick);
    connect(exit, &QPushButton::clicked, this, &QDialog::reject);
}

TFrmOrderDeliverEdit::~TFrmOrderDeliverEdit()
{
    // An answer that comes after the dialog is gone has nowhere to go.
    m_pending->task.abandon();
}

void TFrmOrderDeliverEdit::load(const std::string& id)
{
    // An earlier load that is still running must not fill the boxes with its order later.
    m_pending->task.abandon();
    m_pending->task = loadAndShow(m_model, id, [this] { showBoxes(); });
    // Comes after the start of the task: if the answer was there at once, showBoxes() has already
    // run, the model is no longer busy, and the buttons keep the state just set.
    showWaiting();
}

void TFrmOrderDeliverEdit::showWaiting()
{
    if (!m_model.busy())
        return;
    m_search->setEnabled(false);
    m_clear->setEnabled(false);
    setCursor(Qt::BusyCursor);
}

// The load is only started before exec(), whose event loop lets a later answer arrive while the
// dialog is open.
bool TFrmOrderDeliverEdit::editOrder(const std::string& id)
{
    load(id);
    exec();
    return saved();
}

void TFrmOrderDeliverEdit::showBoxes()
{
    unsetCursor();
    const OrderDeliverEditModel::Boxes& b = m_model.boxes();
    auto set = [this](const char* name, const std::string& text) {
        findChild<QLineEdit*>(QString::fromLatin1(name))->setText(QString::fromStdString(text));
    };
    set("edt_carNumber", b.edt_carNumber);
    set("edt_driver", b.edt_driver);
    set("edt_driverMobile", b.edt_driverMobile);
    set("edt_materialTCode", b.edt_materialTCode);
    set("edt_materialName", b.edt_materialName);
    set("edt_materialGG", b.edt_materialGG);
    set("edt_orderNumber", b.edt_orderNumber);
    set("edt_orderUserName", b.edt_orderUserName);
    set("edt_orderQuantity", b.edt_orderQuantity);
    set("edt_arriveWeighAmount", b.edt_arriveWeighAmount);
    set("edt_arriveWeighNumber", b.edt_arriveWeighNumber);
    set("edt_statusCode", b.edt_statusCode);
    set("edt_id", b.edt_id);
    // Read after the boxes are filled, because filling the weight box calls back into the model.
    m_search->setEnabled(m_model.searchEnabled());
    m_clear->setEnabled(m_model.clearEnabled());
    if (m_model.focusWeightOnShow())
        m_weight->setFocus();
}

// Ends the waiting state first, so cursor and buttons are right again while the message box is
// open. Without a message box function the message is dropped.
void TFrmOrderDeliverEdit::apply(const OrderDeliverEditModel::Outcome& outcome)
{
    unsetCursor();
    m_search->setEnabled(m_model.searchEnabled());
    m_clear->setEnabled(m_model.clearEnabled());
    if (outcome.showBox && m_messageBox)
        m_messageBox(this, QString::fromStdString(outcome.message));
    if (outcome.focusWeight)
        m_weight->setFocus();
    // Last, so that the message is shown while the dialog is still open.
    if (outcome.close)
        accept();
}

void TFrmOrderDeliverEdit::SBtnSearchClick()
{
    // A second save would replace the task in the slot while the first is still under way.
    if (m_model.busy())
        return;
    m_pending->task = saveAndApply(m_model.SBtnSearchClick(), [this](const auto& outcome) { apply(outcome); });
    showWaiting();
}

void TFrmOrderDeliverEdit::SBtnClearClick()
{
    if (m_model.busy())
        return;
    // Same course as SBtnSearchClick, with the model's other save operation.
    m_pending->task = saveAndApply(m_model.SBtnClearClick(), [this](const auto& outcome) { apply(outcome); });
    showWaiting();
}

} // namespace station
