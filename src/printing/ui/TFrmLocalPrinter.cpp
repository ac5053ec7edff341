/*
 * Shows the printer names in a grid, lets the operator tick one, and hands the choice back through
 * two public fields. The caller sets selectedPrinter before showing; showEvent turns it into a
 * tick, double-clicks move or remove that tick, and the confirm button reads the grid back into
 * selectedPrinter. The grid's tick column is the working state in between, so nothing reaches
 * selectedPrinter until a button is pressed. Callers must check confirmed first, because an empty
 * selectedPrinter is a valid answer that means the default printer.
 */
#include "printing/ui/TFrmLocalPrinter.h"

#include "printing/PrintSpooler.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace station {

namespace {
// The same constant is written into the grid and compared against on confirming, so both sides
// must keep using it.
const QString kTick = QStringLiteral("√");
const QString kSongTi = QStringLiteral("宋体");

QFont songTi(int pointSize, bool bold = false)
{
    QFont font(kSongTi, pointSize);
    font.setBold(bold);
    return font;
}

// Used for grid names and the stored name alike, so stray spaces at either end can't prevent a
// match.
QString trimmed(const std::string& text) { return QString::fromStdString(text).trimmed(); }
} // namespace

TFrmLocalPrinter::TFrmLocalPrinter(const std::vector<std::string>& printerNames, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("选择本地打印机"));
    setFont(songTi(14));
    setFixedSize(732, 409);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    m_grid = new QTableWidget(this);
    m_grid->setObjectName(QStringLiteral("AdvGrid1"));
    m_grid->setColumnCount(kColumnCount);
    m_grid->setHorizontalHeaderLabels({QStringLiteral("序号"), QStringLiteral("名称"), QStringLiteral("指定打印机"),
                                       QStringLiteral("ord"), QStringLiteral("编码"), QStringLiteral("排序"),
                                       QStringLiteral("备注"), QStringLiteral("授权值"), QStringLiteral("期初值")});
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
    m_grid->verticalHeader()->hide();
    m_grid->verticalHeader()->setDefaultSectionSize(24);
    m_grid->setFont(songTi(16));
    m_grid->horizontalHeader()->setFont(songTi(16, true));
    m_grid->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    m_grid->horizontalHeader()->setFixedHeight(26);
    m_grid->setColumnWidth(colNumber, 40);
    m_grid->setColumnWidth(colName, 350);
    m_grid->setColumnWidth(colChosen, 200);
    // Columns 3 to 8 stay in the grid but out of sight.
    for (int c = colChosen + 1; c < kColumnCount; ++c) m_grid->setColumnHidden(c, true);

    // An empty list still shows one (empty) row, which "确认并保存" then refuses.
    const int rows = printerNames.empty() ? 1 : static_cast<int>(printerNames.size());
    m_grid->setRowCount(rows);
    // Every cell gets an item here, hidden ones included. Row numbers shown to the operator start
    // at 1 while r starts at 0.
    for (int r = 0; r < rows; ++r) {
        setCellText(r, colNumber, QString::number(r + 1));
        setCellText(r, colName, printerNames.empty() ? QString() : trimmed(printerNames[r]));
        setCellText(r, colChosen, QString());
        for (int c = colChosen + 1; c < kColumnCount; ++c) setCellText(r, c, QString());
    }
    connect(m_grid, &QTableWidget::cellDoubleClicked, this, &TFrmLocalPrinter::gridDoubleClick);
    // Key presses go to the focused grid before the dialog sees them, so Enter has to be caught by
    // a filter on the grid.
    m_grid->installEventFilter(this);

    m_btn1 = new QPushButton(QStringLiteral("确认并保存"), this);
    m_btnDefault = new QPushButton(QStringLiteral("默认设置"), this);
    m_btn2 = new QPushButton(QStringLiteral("取消(ESC)"), this);
    m_btn2->setFont(songTi(19, true));
    // Enter belongs to the grid (next row); no button may take it as the default action.
    for (auto* b : {m_btn1, m_btnDefault, m_btn2}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    connect(m_btn1, &QPushButton::clicked, this, &TFrmLocalPrinter::btn1Click);
    connect(m_btnDefault, &QPushButton::clicked, this, &TFrmLocalPrinter::btnDefaultClick);
    connect(m_btn2, &QPushButton::clicked, this, &TFrmLocalPrinter::btn2Click);

    m_ckbPicturePrinter = new QCheckBox(QStringLiteral("打印图片"), this);
    m_ckbPicturePrinter->setObjectName(QStringLiteral("ckb_picturePrinter"));
    m_ckbPicturePrinter->setStyleSheet(QStringLiteral("color: blue;"));

    auto* hintLabel = new QLabel(QStringLiteral("举例"), this);
    auto* hint1 = new QLabel(QStringLiteral("调取本地安装的打印机，打勾为 指定打印机打印， 没有则是默认打印机"), this);
    hint1->setObjectName(QStringLiteral("RzFieldStatus1"));
    hint1->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
    auto* hint2 = new QLabel(QStringLiteral("已选择的打印机不存在，重新选择必须点击保存"), this);
    hint2->setObjectName(QStringLiteral("RzFieldStatus2"));
    hint2->setStyleSheet(QStringLiteral("color: blue; font-weight: bold;"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_ckbPicturePrinter);
    buttons->addStretch();
    buttons->addWidget(m_btn1);
    buttons->addWidget(m_btnDefault);
    buttons->addWidget(m_btn2);
    auto* status = new QHBoxLayout;
    status->addWidget(hintLabel);
    status->addWidget(hint1, 1);
    status->addWidget(hint2, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_grid, 1);
    layout->addLayout(buttons);
    layout->addLayout(status);

    // The default box blocks until dismissed. Capturing this is sound because the function is a
    // member and can't outlive the dialog unless copied out.
    m_messageBox = [this](const QString& text) { QMessageBox::warning(this, QStringLiteral("提示"), text); };
}

QString TFrmLocalPrinter::cellText(int row, int column) const
{
    const auto* item = m_grid->item(row, column);
    return item ? item->text() : QString();
}

void TFrmLocalPrinter::setCellText(int row, int column, const QString& text)
{
    // item() is null for a cell that was never filled. setItem gives the table ownership of the
    // new item, so it is not deleted here.
    auto* item = m_grid->item(row, column);
    if (!item) {
        item = new QTableWidgetItem;
        m_grid->setItem(row, column, item);
    }
    item->setText(text);
    if (column == colChosen || column == colNumber) item->setTextAlignment(Qt::AlignCenter);
}

void TFrmLocalPrinter::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A spontaneous show is the window system restoring the dialog (from minimised): ticking
    // the stored printer again then would put a second tick beside the operator's choice.
    if (event->spontaneous()) return;
    // Each fresh show starts unconfirmed, so a dialog shown again can't report the previous
    // round's confirmation.
    confirmed = false;
    const QString wanted = trimmed(selectedPrinter);
    if (!wanted.isEmpty()) {
        // Case is ignored, so a stored "hp laser" ticks the row "HP Laser", and confirming then
        // returns the grid's spelling. A stored printer that is not in the list ticks nothing;
        // confirming in that state selects the default printer.
        for (int r = 0; r < m_grid->rowCount(); ++r)
            if (cellText(r, colName).trimmed().compare(wanted, Qt::CaseInsensitive) == 0) setCellText(r, colChosen, kTick);
    }
    m_grid->setFocus();
}

void TFrmLocalPrinter::gridDoubleClick(int row, int column)
{
    // Only the tick column reacts, so a double-click on a name changes nothing.
    if (column != colChosen || row < 0 || row >= m_grid->rowCount()) return;
    // A second double-click on the ticked row removes the tick, which is how the operator gets
    // back to no chosen printer.
    if (!cellText(row, colChosen).isEmpty()) {
        setCellText(row, colChosen, QString());
        return;
    }
    // Rewriting the whole column keeps at most one tick: with row 0 ticked, a double-click on row
    // 2 clears rows 0 and 1 and ticks row 2.
    for (int r = 0; r < m_grid->rowCount(); ++r) setCellText(r, colChosen, r == row ? kTick : QString());
}

bool TFrmLocalPrinter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_grid && event->type() == QEvent::KeyPress) {
        const auto key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            const int row = m_grid->currentRow();
            // With no current cell Qt reports row and column as -1. The column is raised to 0 and
            // row + 1 gives 0, so the first Enter lands on the top-left cell.
            const int column = std::max(0, m_grid->currentColumn());
            if (row < m_grid->rowCount() - 1) m_grid->setCurrentCell(row + 1, column);
            // Enter is consumed on the last row too, where the selection stays put, so it never
            // travels on to the dialog.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TFrmLocalPrinter::btn1Click()
{
    // Clearing first means that a grid without a tick yields the empty name, the default printer.
    selectedPrinter.clear();
    for (int r = 0; r < m_grid->rowCount(); ++r) {
        const QString name = cellText(r, colName).trimmed();
        // Names are checked from the top down to the ticked row. An empty one moves the selection
        // there, shows the message and leaves the dialog open with confirmed still false.
        if (name.isEmpty()) {
            m_grid->setCurrentCell(r, colName);
            m_messageBox(QStringLiteral("打印机名称 不能为空！"));
            return;
        }
        if (cellText(r, colChosen).trimmed() == kTick) {
            selectedPrinter = name.toStdString();
            break;
        }
    }
    confirmed = true;
    accept();
}

void TFrmLocalPrinter::btnDefaultClick()
{
    // Ticks in the grid are ignored here; the result is the default printer whatever is chosen.
    selectedPrinter.clear();
    confirmed = true;
    accept();
}

// confirmed stays false, and that is what tells the caller to keep its old setting.
void TFrmLocalPrinter::btn2Click() { reject(); }

std::optional<std::string> chooseLocalPrinter(QWidget* parent, PrintSpooler& printers, const std::string& current)
{
    TFrmLocalPrinter dialog(printers.printerNames(), parent);
    // Must be set before exec(), since showEvent reads it to place the tick.
    dialog.selectedPrinter = trimmed(current).toStdString();
    dialog.exec();
    // Closing with Esc or the cancel button ends here with nullopt, which differs from an empty
    // string: nullopt leaves the setting alone, an empty string selects the default printer.
    if (!dialog.confirmed) return std::nullopt;
    return trimmed(dialog.selectedPrinter).toStdString();
}

} // namespace station
