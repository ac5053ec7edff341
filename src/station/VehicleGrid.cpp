/*
 * Shows vehicle records in a table whose last row is a footer, with three views laid over it so
 * that the left columns and the footer stay in sight while the rest scrolls. The overlays share
 * the table's model and selection model, take column widths and row heights from it, and are
 * positioned by placeOverlays. Cells keep raw text; the delegate asks displayText for what to
 * draw, and searching and copying use that shown text too, while sorting compares the raw text.
 * Rows must be made by setDataRowCount before setCell can fill them, and captions come from
 * buildColumns or copyColumnsFrom. The search bar drives the grid through displayText, the current
 * cell and item backgrounds.
 */
#include "station/VehicleGrid.h"

#include "station/Prompts.h"
#include "util/GridWidthStore.h"
#include "util/StationPaths.h"
#include "util/WeightFormat.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>

namespace station {

namespace {

// One column of the layout table below. A column's place in that table is its index in the grid,
// so entries must stay in step with the Col constants used throughout.
struct ColumnSpec {
    // Stored on the header item and read back by columnKey. An empty key marks a column that
    // vehicleCount ignores when it decides whether a row holds a vehicle.
    const char* key;
    const char* caption;
    // Width in layout pixels before defaultColumnWidth adapts it to the font; 0 hides the column.
    int width;
};

// clang-format off
const std::array<ColumnSpec, VehicleGrid::kColumnCount> kColumns{{
    {"id", "ord", 0},                       {"", "序号", 40},
    {"", "全选", 0},                         {"", "状态", 80},
    {"", "操作时间", 150},                   {"carNumber", "车号", 100},
    {"driver", "司机", 70},                  {"driverMobile", "司机电话", 0},
    {"materialTId", "货物Tid", 0},           {"materialTCode", "货物TCode", 0},
    {"materialName", "货物名称", 80},        {"materialGG", "货物规格", 0},
    {"arriveNo", "进场编号", 100},           {"arriveTime", "入场时间", 150},
    {"arriveWeighNumber", "入场磅台", 70},   {"arriveWeighAmount", "入场重量", 80},
    {"arriveWeighTime", "入场称重", 150},    {"leaveWeighNumber", "离场磅台", 70},
    {"leaveWeighAmount", "离场重量", 80},    {"leaveWeighTime", "离场称重", 150},
    {"realQuantity", "净重", 80},            {"leaveTime", "离场时间", 150},
    {"leaveNo", "离场编号", 100},            {"", "打印时间", 0},
    {"orderNumber", "下单单号", 180},        {"orderType", "下单类型", 0},
    {"payTime", "下单日期", 0},              {"orderId", "下单id", 0},
    {"orderUser", "往来单位id", 0},          {"orderUserCode", "往来单位编码", 0},
    {"orderUserName", "往来单位名称", 120},  {"orderUserMobile", "订货电话", 0},
    {"tAddress", "收货地址", 0},             {"tName", "收货人", 0},
    {"tMobile", "收货人电话", 0},            {"typeProject", "销售类型", 0},
    {"codeProject", "区域编码", 0},          {"nameProject", "销售区域", 0},
    {"orderQuantity", "订单数量", 90},       {"isBag", "袋装", 0},
    {"bagNumber", "袋装数量", 0},            {"note", "备注", 0},
    {"finished", "完成标志", 0},             {"statusCode", "称重状态", 0},
    {"flag", "状态", 0},                     {"mark", "状态", 0},
    {"checkflag", "状态", 0},                {"", "操作", 80},
}};
// clang-format on

constexpr int kKeyRole = Qt::UserRole + 1;
// Set on the operation cell's item when the row has a button. The button is a widget and not cell
// data, so sortRows needs this flag to know which rows get one again.
constexpr int kButtonRole = Qt::UserRole + 2;
// The table and its overlays both use this as default row height; with different values their rows
// would not line up.
constexpr int kRowHeight = 28;
// 15387318, a colour number that keeps blue in its high byte: 0xEACAB6 is RGB(0xb6, 0xca, 0xea).
const QColor kActiveRowColour(0xb6, 0xca, 0xea);

// %1 is the widget class the rules apply to and %2 the selection colour. The table passes
// QTableWidget and the overlays QTableView, so each gets its own sheet.
const QString kGridStyle = QStringLiteral("%1 { gridline-color: black; }"
                                          "%1::item:selected { background: %2; color: black; }");

// Draws cells for the table and for the overlays alike. Because they share one model, an index
// from any of them has the row and column numbers that displayText and currentRow of the grid
// expect.
class GridDelegate : public QStyledItemDelegate {
public:
    GridDelegate(VehicleGrid* grid, QObject* parent) : QStyledItemDelegate(parent), m_grid(grid) {}

    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        // The base class fills in the raw text and the item's own brush first; the lines after it
        // replace the text and test that brush, so they have to come second.
        QStyledItemDelegate::initStyleOption(option, index);
        option->text = m_grid->displayText(index.row(), index.column());
        // The whole row of the current cell is marked; a cell's own colour (a search match)
        // stays visible on it.
        const int row = index.row();
        // The footer is tested before the current row, so it keeps its button colour even when the
        // current cell lies in it.
        if (row == m_grid->footerRow())
            option->backgroundBrush = m_grid->palette().button();
        else if (row == m_grid->currentRow() && option->backgroundBrush.style() == Qt::NoBrush)
            option->backgroundBrush = kActiveRowColour;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The separator is drawn after the base class has painted, otherwise the cell's background
        // would cover it.
        QStyledItemDelegate::paint(painter, option, index);
        const int column = index.column();
        if (column == VehicleGrid::ColArriveNo || column == VehicleGrid::ColLeaveWeighNumber ||
            column == VehicleGrid::ColOperation) {
            painter->save();
            painter->setPen(QPen(Qt::black, 1));
            painter->drawLine(option.rect.topLeft(), option.rect.bottomLeft());
            painter->restore();
        }
    }

private:
    VehicleGrid* m_grid;
};

// Lets the width store work on a grid through the GridColumns interface. A width of 0 stands for a
// hidden column in both directions, and writes go through setGridColumnWidth so that the overlays
// follow.
class TableColumns : public GridColumns {
public:
    explicit TableColumns(VehicleGrid& grid) : m_grid(grid) {}
    int columnCount() const override { return m_grid.columnCount(); }
    int columnWidth(int column) const override { return m_grid.gridColumnWidth(column); }
    void setColumnWidth(int column, int width) override { m_grid.setGridColumnWidth(column, width); }

private:
    VehicleGrid& m_grid;
};

// Columns whose raw text is a full timestamp, which displayText shortens. ColStepTime is also
// handled earlier in displayText, where its text is taken from another column.
bool isTimeColumn(int column)
{
    return column == VehicleGrid::ColStepTime || column == VehicleGrid::ColArriveTime ||
           column == VehicleGrid::ColArriveWeighTime || column == VehicleGrid::ColLeaveWeighTime ||
           column == VehicleGrid::ColLeaveTime;
}

// Columns whose text displayText passes through formatWeightText unless it is blank.
bool isWeightColumn(int column)
{
    return column == VehicleGrid::ColArriveWeighAmount || column == VehicleGrid::ColLeaveWeighAmount ||
           column == VehicleGrid::ColRealQuantity;
}

// What a column must show uncut whatever its layout width: the longest status text, a time
// as the lists shorten it, a product name, and the arrival and leave numbers the backend
// gives out (two letters, the date, four digits).
QString widthSample(int column)
{
    switch (column) {
    case VehicleGrid::ColStatusText:
        return QStringLiteral("已离场称重");
    case VehicleGrid::ColStepTime:
    case VehicleGrid::ColArriveTime:
    case VehicleGrid::ColArriveWeighTime:
    case VehicleGrid::ColLeaveWeighTime:
    case VehicleGrid::ColLeaveTime:
        return QStringLiteral("00-00-00 00:00");
    case VehicleGrid::ColMaterialName:
        return QStringLiteral("袋装水泥");
    case VehicleGrid::ColArriveNo:
        return QStringLiteral("RC202612310001");
    case VehicleGrid::ColLeaveNo:
        return QStringLiteral("CC202612310001");
    default:
        return {};
    }
}

// "yyyy-MM-dd HH:mm:ss" shown without the century and the seconds.
QString shortTime(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return trimmed;
    // Skips two characters and keeps fourteen: "2026-12-31 08:05:09" becomes "26-12-31 08:05". A
    // bare date "2026-12-31" gives "26-12-31", and text of one or two characters gives nothing, as
    // mid stops at the end of the string.
    return trimmed.mid(2, 14);
}

} // namespace

// Sets up the table first, then the overlays that copy its settings, then the signals that keep
// them together, and last the empty rows. Captions and column widths are not set here;
// buildColumns or copyColumnsFrom has to be called for them.
VehicleGrid::VehicleGrid(const QString& name, QWidget* parent)
    : QTableWidget(parent)
{
    setObjectName(name);
    setColumnCount(kColumnCount);
    setRowCount(2);
    setItemDelegate(new GridDelegate(this, this));
    verticalHeader()->hide();
    // Without a minimum of 0 the header would hold sections at the style's smallest size. The same
    // is done for the columns and in the overlays.
    verticalHeader()->setMinimumSectionSize(0);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setSortIndicatorShown(true);
    // Section -1 means that no column carries a sort mark until the first sort.
    horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    horizontalHeader()->setMinimumSectionSize(0);
    setSelectionMode(QAbstractItemView::ContiguousSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    setWordWrap(false);
    setShowGrid(true);
    setTabKeyNavigation(true);
    setStyleSheet(kGridStyle.arg(QStringLiteral("QTableWidget"), kActiveRowColour.name()));
    // The overlaid views follow the table pixel by pixel.
    setHorizontalScrollMode(ScrollPerPixel);
    setVerticalScrollMode(ScrollPerPixel);

    QFont cellFont = font();
    cellFont.setPixelSize(19);
    setFont(cellFont);
    QFont captionFont = font();
    captionFont.setPixelSize(16);
    captionFont.setBold(true);
    // The caption font has to be in place before addOverlay runs, since that copies it to the
    // overlay's header.
    horizontalHeader()->setFont(captionFont);

    // The corner is created last, and placeOverlays tests it to tell whether all three overlays
    // exist. Keep this order.
    m_frozenColumns = addOverlay("frozenColumns", true);
    m_footer = addOverlay("footer", false);
    m_footerCorner = addOverlay("footerCorner", false);
    for (int column = 0; column < kColumnCount; ++column)
        syncOverlayColumn(column);
    // The vertical bars are tied in both directions. This does not loop, because a scroll bar
    // emits valueChanged only when its value really changes.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, m_frozenColumns->verticalScrollBar(), &QScrollBar::setValue);
    connect(m_frozenColumns->verticalScrollBar(), &QScrollBar::valueChanged, verticalScrollBar(), &QScrollBar::setValue);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, m_footer->horizontalScrollBar(), &QScrollBar::setValue);
    // The footer's range can still be too small when the table's value arrives, which would clamp
    // it. Once the range changes, the table's position is applied again.
    connect(m_footer->horizontalScrollBar(), &QScrollBar::rangeChanged, this,
            [this] { m_footer->horizontalScrollBar()->setValue(horizontalScrollBar()->value()); });
    for (QTableView* footer : {m_footer, m_footerCorner}) {
        // A footer view is one row high and always shows the last row.
        QScrollBar* bar = footer->verticalScrollBar();
        // The range changes with the number of rows and the height of the view, so the bar is sent
        // to its new end each time; the second connection undoes any other move away from the end.
        connect(bar, &QScrollBar::rangeChanged, bar, [bar](int, int max) { bar->setValue(max); });
        connect(bar, &QScrollBar::valueChanged, bar, [bar](int value) {
            if (value != bar->maximum())
                bar->setValue(bar->maximum());
        });
    }
    // Catches each width change in the table, whether the user drags a caption or code sets it,
    // and passes it to the overlays.
    connect(horizontalHeader(), &QHeaderView::sectionResized, this,
            [this](int column, int, int) { syncOverlayColumn(column); });
    // The operator may widen a held column on its own caption.
    connect(m_frozenColumns->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int size) {
        // Three cases are turned away: a resize that syncOverlayColumn itself makes, a column that
        // is not held, and the size 0 of a column being hidden. What remains goes to the table,
        // whose own sectionResized then updates the other overlays.
        if (!m_syncingColumns && column < kFrozenColumns && size > 0)
            setColumnWidth(column, size);
    });
    connect(verticalHeader(), &QHeaderView::sectionResized, this, [this](int row, int, int size) {
        for (QTableView* view : {m_frozenColumns, m_footer, m_footerCorner})
            view->setRowHeight(row, size);
        // The footer's height and position depend on row heights, so the overlays are laid out
        // again.
        placeOverlays();
    });

    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &VehicleGrid::onHeaderClicked);
    connect(this, &QTableWidget::cellClicked, this, [this](int, int) { guardPosition(); });
    connect(this, &QTableWidget::cellDoubleClicked, this, &VehicleGrid::cellDoubleClickedAt);
    // The active row's colour moves with the current cell, so both rows are drawn again.
    connect(this, &QTableWidget::currentCellChanged, this, [this] { viewport()->update(); });
    // Comes after the connections and leaves one numbered data row plus the footer, so that the
    // grid has valid items and a current cell from the start.
    resetRows();
}

// Creates one view over the table as its child. It shows the same model, and syncOverlayColumn
// later hides the columns it should not show, so column numbers stay the same in every view. Only
// the held columns ask for a header; the footer views have none.
QTableView* VehicleGrid::addOverlay(const char* name, bool withHeader)
{
    auto* view = new QTableView(this);
    view->setObjectName(QString::fromLatin1(name));
    view->setModel(model());
    // Has to follow setModel, which gives the view a selection model of its own. With the table's
    // selection model, a click in an overlay moves the table's current cell and both show the same
    // selection.
    view->setSelectionModel(selectionModel());
    view->setItemDelegate(new GridDelegate(this, view));
    view->setSelectionMode(selectionMode());
    view->setSelectionBehavior(selectionBehavior());
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The table scrolls; the overlays only follow it.
    view->setFocusPolicy(Qt::NoFocus);
    // Otherwise the overlay would scroll by itself when the shared current cell changes, and leave
    // the position taken from the table.
    view->setAutoScroll(false);
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setHorizontalScrollMode(ScrollPerPixel);
    view->setVerticalScrollMode(ScrollPerPixel);
    view->setWordWrap(false);
    view->setShowGrid(true);
    view->setStyleSheet(kGridStyle.arg(QStringLiteral("QTableView"), kActiveRowColour.name()));
    view->verticalHeader()->hide();
    view->verticalHeader()->setMinimumSectionSize(0);
    view->verticalHeader()->setDefaultSectionSize(kRowHeight);
    QHeaderView* captions = view->horizontalHeader();
    captions->setVisible(withHeader);
    captions->setMinimumSectionSize(0);
    captions->setFont(horizontalHeader()->font());
    captions->setSectionResizeMode(QHeaderView::Interactive);
    captions->setSectionsClickable(true);
    captions->setSortIndicatorShown(true);
    captions->setSortIndicator(-1, Qt::AscendingOrder);
    // The held columns' captions cover those of the table, so their clicks must lead to the same
    // sorting.
    connect(captions, &QHeaderView::sectionClicked, this, &VehicleGrid::onHeaderClicked);
    // Sends the overlay's viewport events through eventFilter, which passes wheel turns to the
    // table.
    view->viewport()->installEventFilter(this);
    // Brings the keyboard back to the table after a press on an overlay, so that keyPressEvent
    // still receives the shortcuts and arrows.
    connect(view, &QTableView::pressed, this, [this] { setFocus(); });
    connect(view, &QTableView::clicked, this, [this] { guardPosition(); });
    connect(view, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { emit cellDoubleClickedAt(index.row(), index.column()); });
    return view;
}

// Copies one column's width and hidden state from the table to the overlays. The footer shows
// every visible column, the other two only the held ones.
void VehicleGrid::syncOverlayColumn(int column)
{
    if (!m_frozenColumns || column < 0 || column >= kColumnCount)
        return;
    const bool hidden = isColumnHidden(column);
    const int width = columnWidth(column);
    // Setting widths makes the held columns' header emit sectionResized. The flag keeps its
    // handler from writing that width back into the table.
    m_syncingColumns = true;
    for (QTableView* view : {m_frozenColumns, m_footer, m_footerCorner}) {
        const bool shown = !hidden && (view == m_footer || column < kFrozenColumns);
        view->setColumnHidden(column, !shown);
        if (shown)
            view->setColumnWidth(column, width);
    }
    m_syncingColumns = false;
    // The width of the held part may have changed, and with it the size of two overlays.
    placeOverlays();
}

// Sum of the visible held columns; a hidden one adds 0.
int VehicleGrid::frozenWidth() const
{
    int width = 0;
    for (int column = 0; column < kFrozenColumns; ++column)
        width += gridColumnWidth(column);
    return width;
}

// Top of the footer in viewport coordinates: right below the data while it fits, otherwise at the
// lower edge. With a viewport 280 pixels high and rows of 28, the edge position is 252; three data
// rows put the footer at 84, fifty rows (1400) at 252. It is never negative, even if the viewport
// is lower than one row.
int VehicleGrid::footerTop() const
{
    const int bottom = viewport()->height() - rowHeight(footerRow());
    return std::max(0, std::min(rowViewportPosition(footerRow()), bottom));
}

void VehicleGrid::placeOverlays()
{
    // Qt can call updateGeometries while the constructor is still running, before the overlays
    // exist.
    if (!m_footerCorner)
        return;
    const QRect area = viewport()->geometry();
    const int captionHeight = horizontalHeader()->isHidden() ? 0 : horizontalHeader()->height();
    // The overlays are children of the table and not of its viewport, so they must be kept from
    // spreading over the scroll bar when the held columns are wider than the viewport.
    const int frozen = std::min(frozenWidth(), area.width());
    m_frozenColumns->horizontalHeader()->setFixedHeight(captionHeight);
    // Starts above the viewport by the caption height, so that this overlay's own header lies
    // exactly over the table's captions and its rows line up with the table's rows.
    m_frozenColumns->setGeometry(area.x(), area.y() - captionHeight, frozen, area.height() + captionHeight);
    const int top = area.y() + footerTop();
    const int footerHeight = std::min(rowHeight(footerRow()), area.height());
    m_footer->setGeometry(area.x(), top, area.width(), footerHeight);
    m_footerCorner->setGeometry(area.x(), top, frozen, footerHeight);
    for (QTableView* view : {m_frozenColumns, m_footer, m_footerCorner}) {
        // With all held columns hidden, only the footer has anything to show.
        view->setVisible(frozen > 0 || view == m_footer);
        // The order of the list is also the stacking order: the footer covers the held columns,
        // and the corner covers the footer where both meet.
        view->raise();
    }
    // New sizes change the scroll ranges, which can shift an overlay, so both positions are taken
    // from the table again.
    m_footer->horizontalScrollBar()->setValue(horizontalScrollBar()->value());
    m_frozenColumns->verticalScrollBar()->setValue(verticalScrollBar()->value());
}

void VehicleGrid::resizeEvent(QResizeEvent* event)
{
    QTableWidget::resizeEvent(event);
    placeOverlays();
}

// Qt calls this when headers, scroll bars or row counts change the layout, cases in which no
// resize event need arrive.
void VehicleGrid::updateGeometries()
{
    QTableWidget::updateGeometries();
    placeOverlays();
}

bool VehicleGrid::eventFilter(QObject* watched, QEvent* event)
{
    // The wheel over an overlay scrolls the table, which the overlays follow.
    const bool overOverlay = m_frozenColumns && (watched == m_frozenColumns->viewport() || watched == m_footer->viewport()
                                                 || watched == m_footerCorner->viewport());
    if (event->type() == QEvent::Wheel && overOverlay) {
        // The event goes to the table's viewport, and returning true stops the overlay from
        // scrolling as well.
        QCoreApplication::sendEvent(viewport(), event);
        return true;
    }
    return QTableWidget::eventFilter(watched, event);
}

// The base class brings a cell into the viewport but knows nothing of the overlays, which may
// still cover it. The steps after the base call scroll further until the cell is clear of the held
// columns and of the footer.
void VehicleGrid::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    const int left = horizontalScrollBar()->value();
    QTableWidget::scrollTo(index, hint);
    if (!index.isValid())
        return;
    if (index.column() < kFrozenColumns) {
        // A held column is always in view; only its row may need scrolling.
        horizontalScrollBar()->setValue(left);
    } else if (const int covered = frozenWidth() - columnViewportPosition(index.column()); covered > 0) {
        // With held columns 300 pixels wide and the cell's left edge at 120, 180 pixels are
        // covered, so the table scrolls back by 180.
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - covered);
    }
    if (index.row() != footerRow()) {
        // How far the row's lower edge reaches under the footer. A row at 240 with height 28 ends
        // at 268; with the footer at 252 the table scrolls on by 16.
        const int below = rowViewportPosition(index.row()) + rowHeight(index.row()) - footerTop();
        if (below > 0)
            verticalScrollBar()->setValue(verticalScrollBar()->value() + below);
    }
}

// Turns a layout width into the width used on screen, the largest of three: the scaled layout
// width, the width of the column's sample text, and the width of its caption with the sort mark. A
// layout width of 0 or less returns 0, which setGridColumnWidth takes as hidden.
int VehicleGrid::defaultColumnWidth(int column, int layoutWidth) const
{
    if (layoutWidth <= 0)
        return 0;
    // The layout was drawn for "宋体" at 19 pixels: ideographs 19 pixels wide, digits half
    // that. A wider font widens every column alike.
    const QFontMetrics cells(font());
    // Ten digits took 95 pixels and six ideographs 114 in the layout font. If the digits now need
    // 110, the scale is about 1.158 and a width of 100 becomes 116. The 1.0 keeps a narrower font
    // from shrinking the columns.
    const double scale = std::max({1.0, cells.horizontalAdvance(QStringLiteral("0123456789")) / 95.0,
                                   cells.horizontalAdvance(QStringLiteral("车辆过磅称重")) / 114.0});
    int width = static_cast<int>(std::lround(layoutWidth * scale));

    if (const QString sample = widthSample(column); !sample.isEmpty()) {
        // As wide as the style asks for the cell's text with its margins (what the item
        // delegate goes by before it cuts a text short), and a pixel for the grid line.
        QStyleOptionViewItem option;
        option.initFrom(viewport());
        option.font = font();
        option.fontMetrics = cells;
        option.features = QStyleOptionViewItem::HasDisplay;
        option.text = sample;
        width = std::max(width, style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).width() + 1);
    }
    // Room for the caption and the sort mark a click puts beside it.
    const QFontMetrics captions(horizontalHeader()->font());
    const int headerMargin = style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, horizontalHeader());
    const int sortMark = style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, horizontalHeader());
    const QString caption = column < kColumnCount ? QString::fromUtf8(kColumns[column].caption) : QString();
    // Three header margins in total, two around the caption and one beside the mark. A caption of
    // 64 with margins of 4 and a mark of 12 needs 88, so a layout width of 80 grows to 88.
    return std::max(width, captions.horizontalAdvance(caption) + 2 * headerMargin + sortMark + headerMargin);
}

// Gives every column its caption, key and starting width from kColumns. The key travels on the
// header item, so columnKey returns nothing, and vehicleCount 0, for a grid without header items.
void VehicleGrid::buildColumns()
{
    for (int column = 0; column < kColumnCount; ++column) {
        auto* header = new QTableWidgetItem(QString::fromUtf8(kColumns[column].caption));
        header->setData(kKeyRole, QString::fromUtf8(kColumns[column].key));
        header->setTextAlignment(Qt::AlignCenter);
        if (column == ColOperation)
            header->setForeground(QColor(255, 0, 0));
        setHorizontalHeaderItem(column, header);
        setGridColumnWidth(column, defaultColumnWidth(column, kColumns[column].width));
    }
}

// Takes over captions, keys and widths from another grid, including which columns are hidden, as
// gridColumnWidth reports those as 0. Some time columns are then set anew from a layout width of
// 100, which also shows them if they were hidden in the first grid.
void VehicleGrid::copyColumnsFrom(const VehicleGrid& first, bool notArrivedList)
{
    for (int column = 0; column < kColumnCount; ++column) {
        const QTableWidgetItem* source = first.horizontalHeaderItem(column);
        // The table owns its header items, so each grid needs a clone; the clone carries the key
        // along with the caption.
        setHorizontalHeaderItem(column, source ? source->clone() : new QTableWidgetItem);
        setGridColumnWidth(column, first.gridColumnWidth(column));
    }
    for (int column : {int(ColArriveTime), int(ColArriveWeighTime), int(ColLeaveWeighTime)})
        setGridColumnWidth(column, defaultColumnWidth(column, 100));
    if (notArrivedList)
        setGridColumnWidth(ColLeaveTime, defaultColumnWidth(ColLeaveTime, 100));
}

QString VehicleGrid::columnKey(int column) const
{
    const QTableWidgetItem* header = horizontalHeaderItem(column);
    return header ? header->data(kKeyRole).toString() : QString();
}

QString VehicleGrid::caption(int column) const
{
    const QTableWidgetItem* header = horizontalHeaderItem(column);
    return header ? header->text() : QString();
}

int VehicleGrid::dataRowCount() const
{
    return std::max(0, rowCount() - 1);
}

// Counts data rows with text in at least one keyed column. The row number has no key, so the
// numbered blank row of an empty grid counts as 0. The footer calls this whenever it needs its
// total, so the figure needs no updating.
int VehicleGrid::vehicleCount() const
{
    int count = 0;
    for (int row = 0; row < dataRowCount(); ++row) {
        for (int column = 0; column < kColumnCount; ++column) {
            if (!columnKey(column).isEmpty() && !cell(row, column).trimmed().isEmpty()) {
                ++count;
                break;
            }
        }
    }
    return count;
}

void VehicleGrid::resetRows()
{
    for (int row = 0; row < rowCount(); ++row)
        removeCellWidget(row, ColOperation);
    // Deletes the cell items together with their button flags and colours; setDataRowCount below
    // creates fresh ones.
    clearContents();
    setRowCount(2); // one empty data row and the footer
    setDataRowCount(1);
    setCurrentCell(0, ColStatusText);
}

// Sets the number of data rows, at least one, plus the footer. Existing items keep their text, and
// missing ones are created, so that setCell, which skips cells without an item, works on every
// cell afterwards.
void VehicleGrid::setDataRowCount(int count)
{
    count = std::max(1, count);
    setRowCount(count + 1);
    for (int row = 0; row < rowCount(); ++row) {
        for (int column = 0; column < kColumnCount; ++column) {
            if (item(row, column))
                continue;
            auto* cellItem = new QTableWidgetItem;
            cellItem->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            if (column == ColRowNumber)
                cellItem->setTextAlignment(Qt::AlignCenter);
            setItem(row, column, cellItem);
        }
    }
    // Only the operation column is editable, so its buttons can be pressed.
    for (int row = 0; row < rowCount(); ++row) {
        Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
        // Flags are set for all rows and not just new ones, because a change of the row count
        // makes another row the footer: the old footer becomes a data row, or a data row becomes
        // the footer.
        if (row != footerRow())
            flags |= Qt::ItemIsEditable;
        item(row, ColOperation)->setFlags(flags);
    }
    renumberRows();
}

void VehicleGrid::renumberRows()
{
    for (int row = 0; row < dataRowCount(); ++row)
        setCell(row, ColRowNumber, QString::number(row + 1));
}

QString VehicleGrid::cell(int row, int column) const
{
    const QTableWidgetItem* cellItem = item(row, column);
    return cellItem ? cellItem->text() : QString();
}

// Does nothing if the cell has no item, so rows must exist through setDataRowCount first.
void VehicleGrid::setCell(int row, int column, const QString& text)
{
    if (QTableWidgetItem* cellItem = item(row, column))
        cellItem->setText(text);
}

// Puts a reprint button into a data row's operation cell; the footer and rows out of range are
// ignored. The holder widget is there to centre the button, and the table owns it once
// setCellWidget has taken it.
void VehicleGrid::setRowButton(int row)
{
    if (row < 0 || row >= dataRowCount())
        return;
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* button = new QPushButton(QStringLiteral("补打"), holder);
    button->setObjectName(QStringLiteral("btnReprint"));
    button->setFixedSize(60, 22);
    QFont small = button->font();
    small.setPixelSize(14);
    button->setFont(small);
    layout->addWidget(button, 0, Qt::AlignCenter);
    setCellWidget(row, ColOperation, holder);
    if (QTableWidgetItem* cellItem = item(row, ColOperation))
        cellItem->setData(kButtonRole, true);
    connect(button, &QPushButton::clicked, this, [this, holder] {
        // Rows move when sorted, so the row is looked up at the moment of the click.
        for (int r = 0; r < dataRowCount(); ++r) {
            // The holder identifies the row. The current cell is moved before the signal goes out,
            // so a receiver finds the grid already standing on that row.
            if (cellWidget(r, ColOperation) == holder) {
                setCurrentCell(r, ColOperation);
                emit rowButtonClicked(r);
                return;
            }
        }
    });
}

// Finds the button by the object name given in setRowButton; null if the row has none.
QPushButton* VehicleGrid::rowButton(int row) const
{
    QWidget* holder = cellWidget(row, ColOperation);
    return holder ? holder->findChild<QPushButton*>(QStringLiteral("btnReprint")) : nullptr;
}

// Single source of what the user sees, computed from the raw cells on each call. Status text and
// step time are not read from their own cells but derived from the finished mark and the status
// code.
QString VehicleGrid::displayText(int row, int column) const
{
    if (row == footerRow()) {
        if (column == ColPlate)
            return QStringLiteral("合计:");
        if (column == ColDriver)
            return QString::number(vehicleCount());
        return QString();
    }
    const QString raw = cell(row, column);
    if (column == ColStatusText || column == ColStepTime) {
        const QString status = cell(row, ColStatusCode);
        QString text;
        int source = -1;
        // The finished mark is tested first and wins over any status code. Otherwise code "4" with
        // a leave weighing time of "2026-12-31 08:05:09" gives 已离场称重 and "26-12-31 08:05". A code
        // outside the list leaves both columns empty.
        if (cell(row, ColFinished) == QLatin1String("1")) {
            text = QStringLiteral("已完成");
            source = ColLeaveTime;
        } else if (status == QLatin1String("0")) {
            text = QStringLiteral("已付款");
            source = ColPayTime;
        } else if (status == QLatin1String("2")) {
            text = QStringLiteral("已入场");
            source = ColArriveTime;
        } else if (status == QLatin1String("3")) {
            text = QStringLiteral("已入场称重");
            source = ColArriveWeighTime;
        } else if (status == QLatin1String("4")) {
            text = QStringLiteral("已离场称重");
            source = ColLeaveWeighTime;
        } else if (status == QLatin1String("5")) {
            text = QStringLiteral("已离场");
            source = ColLeaveTime;
        }
        if (column == ColStatusText)
            return text;
        return source < 0 ? QString() : shortTime(cell(row, source));
    }
    if (isTimeColumn(column))
        return shortTime(raw);
    if (isWeightColumn(column) && !raw.trimmed().isEmpty())
        return QString::fromStdString(formatWeightText(raw.toStdString()));
    return raw;
}

// A first click on a column sorts it ascending, and a click on the column already sorted ascending
// turns it to descending. The state comes from m_sortColumn and m_sortOrder, not from the header's
// own indicator.
void VehicleGrid::onHeaderClicked(int column)
{
    const Qt::SortOrder order = (column == m_sortColumn && m_sortOrder == Qt::AscendingOrder)
                                    ? Qt::DescendingOrder
                                    : Qt::AscendingOrder;
    sortRows(column, order);
}

void VehicleGrid::setSortMark(int column, Qt::SortOrder order)
{
    m_sortColumn = column;
    m_sortOrder = order;
    horizontalHeader()->setSortIndicator(column, order);
    // The held columns have their own header; -1 clears its mark when the sorted column is not
    // among them.
    m_frozenColumns->horizontalHeader()->setSortIndicator(column < kFrozenColumns ? column : -1, order);
}

// Sorts the data rows by copying them out, ordering the copies and writing the texts back into the
// same items. The footer is left out, since only dataRowCount rows are read. Only text and the
// button flag move with a record; the current cell keeps its position.
void VehicleGrid::sortRows(int column, Qt::SortOrder order)
{
    if (column < 0 || column >= kColumnCount)
        return;
    setSortMark(column, order);

    struct Row {
        QStringList cells;
        bool button = false;
    };
    std::vector<Row> rows;
    const int count = dataRowCount();
    for (int r = 0; r < count; ++r) {
        Row row;
        for (int c = 0; c < kColumnCount; ++c)
            row.cells << cell(r, c);
        const QTableWidgetItem* op = item(r, ColOperation);
        row.button = op && op->data(kButtonRole).toBool();
        rows.push_back(std::move(row));
    }
    // Numbers sort as numbers, everything else as text; empty cells go last either way.
    auto less = [column](const Row& a, const Row& b) {
        const QString& x = a.cells[column];
        const QString& y = b.cells[column];
        // Exactly one of the two is empty here, and the filled one comes first.
        if (x.isEmpty() != y.isEmpty())
            return !x.isEmpty();
        bool xNumber = false;
        bool yNumber = false;
        const double xv = x.toDouble(&xNumber);
        const double yv = y.toDouble(&yNumber);
        // Both texts must parse as numbers for this, so "9" comes before "10", which a text
        // comparison would turn round.
        if (xNumber && yNumber)
            return xv < yv;
        return QString::localeAwareCompare(x, y) < 0;
    };
    if (order == Qt::AscendingOrder)
        std::stable_sort(rows.begin(), rows.end(), less);
    else
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            // Emptiness is settled before the operands are swapped, otherwise the swap would bring
            // empty cells to the top. The values 3, empty, 10 give 10, 3, empty here and 3, 10,
            // empty in ascending order.
            if (a.cells[column].isEmpty() != b.cells[column].isEmpty())
                return !a.cells[column].isEmpty();
            return less(b, a);
        });

    for (int r = 0; r < count; ++r) {
        // All old buttons and flags go first, so that a row whose new record has no button does
        // not keep the previous one.
        removeCellWidget(r, ColOperation);
        if (QTableWidgetItem* op = item(r, ColOperation))
            op->setData(kButtonRole, false);
    }
    for (int r = 0; r < count; ++r) {
        for (int c = 0; c < kColumnCount; ++c)
            setCell(r, c, rows[r].cells[c]);
        if (rows[r].button)
            setRowButton(r);
    }
    // The old row numbers were sorted along with the records, so they are written again from 1.
    renumberRows();
}

// Moves the current cell back to a usable place after a click. A click on the footer, or a state
// without a current cell, leads to row 0; an invalid column leads to the first column after the
// fixed ones.
void VehicleGrid::guardPosition()
{
    int row = currentRow();
    int column = currentColumn();
    bool moved = false;
    if (row < 0 || row >= dataRowCount()) {
        row = 0;
        moved = true;
    }
    if (column < 0 || column >= columnCount()) {
        column = kFixedColumns;
        moved = true;
    }
    if (moved)
        setCurrentCell(row, column);
}

// Central way to set a width, where 0 or less hides the column.
void VehicleGrid::setGridColumnWidth(int column, int width)
{
    if (width <= 0) {
        setColumnHidden(column, true);
    } else {
        // A hidden section only remembers a new size, so the column is shown before its width is
        // set.
        setColumnHidden(column, false);
        setColumnWidth(column, width);
    }
    // Needed even though sectionResized also syncs, because that signal is not sent when the size
    // stays the same.
    syncOverlayColumn(column);
}

int VehicleGrid::gridColumnWidth(int column) const
{
    return isColumnHidden(column) ? 0 : columnWidth(column);
}

// Mode 10 is handled here and just makes the columns resizable by hand; other modes go to
// gridWidthStore, with m_section passed along.
bool VehicleGrid::widthStore(int mode)
{
    if (mode == 10) {
        horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
        return true;
    }
    TableColumns columns(*this);
    return gridWidthStore(columns, mode, m_section);
}

void VehicleGrid::message(const QString& text, bool success)
{
    // Without a prompts object the text is dropped silently.
    if (m_prompts)
        m_prompts->message(this, QStringLiteral("提示"), text,
                           success ? Prompts::Icon::Warning : Prompts::Icon::Error);
}

// Finds the next visible column from a starting point, never going left of the fixed ones. At an
// edge it stays if the edge column is visible and otherwise turns back. Suppose the first allowed
// column is 3 and hidden: going left from 4 reaches 3, turns, and ends on 4 again.
int VehicleGrid::stepColumn(int from, int direction) const
{
    const int first = kFixedColumns;
    const int last = columnCount() - 1;
    int column = from;
    // Each column is visited at most twice: once on the way out, once after the bounce.
    for (int guard = 0; guard < 2 * columnCount() + 2; ++guard) {
        const int next = column + direction;
        if (next < first || next > last) {
            if (gridColumnWidth(column) != 0)
                return column;
            direction = -direction;
            continue;
        }
        column = next;
        if (gridColumnWidth(column) != 0)
            return column;
    }
    // Reached only if no visible column was found; the guard count ends the loop that would
    // otherwise swing between the edges for ever.
    return from;
}

// Same search as stepColumn, with a row height of 0 as the sign of a hidden row. The last row it
// may reach is the last data row, so the arrow keys do not enter the footer.
int VehicleGrid::stepRow(int from, int direction) const
{
    const int first = 0;
    const int last = dataRowCount() - 1;
    int row = from;
    for (int guard = 0; guard < 2 * rowCount() + 2; ++guard) {
        const int next = row + direction;
        if (next < first || next > last) {
            if (rowHeight(row) != 0)
                return row;
            direction = -direction;
            continue;
        }
        row = next;
        if (rowHeight(row) != 0)
            return row;
    }
    return from;
}

// Returns true if the key is dealt with; on false keyPressEvent hands it to the base class. Alt
// combinations not listed fall through to the arrow keys below.
bool VehicleGrid::handleGridKey(int key, Qt::KeyboardModifiers modifiers)
{
    if (modifiers & Qt::AltModifier) {
        switch (key) {
        case Qt::Key_O:
            message(widthStore(10) ? QStringLiteral("开启可变列宽！") : QStringLiteral("开启失败！"), true);
            return true;
        case Qt::Key_R: {
            const bool ok = widthStore(kGridWidthLoad);
            message(ok ? QStringLiteral("读取配置成功！") : QStringLiteral("ini文件不存在或当前配置不存在！"), ok);
            return true;
        }
        case Qt::Key_S:
        case Qt::Key_W: {
            const bool ok = widthStore(kGridWidthSave);
            message(ok ? QStringLiteral("设置配置成功！") : QStringLiteral("设置当前配置失败！"), ok);
            return true;
        }
        case Qt::Key_D:
        case Qt::Key_Delete: {
            const bool ok = widthStore(kGridWidthDelete);
            message(ok ? QStringLiteral("删除配置成功！") : QStringLiteral("删除当前配置失败！"), ok);
            return true;
        }
        case Qt::Key_P:
            // The file manager opens on the folder holding the width file.
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(stationBinFolder().string())));
            break;
        default:
            break;
        }
    }

    const bool editing = state() == QAbstractItemView::EditingState;
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
        // An open cell editor needs Left and Right for its text cursor.
        if (editing)
            return false;
        setCurrentCell(std::max(0, currentRow()),
                       stepColumn(std::max(kFixedColumns, currentColumn()), key == Qt::Key_Left ? -1 : 1));
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down:
        // The clamp brings a missing current row (-1) or the footer back among the data rows. It
        // needs at least one data row, as its upper bound must not be below 0; setDataRowCount
        // keeps to that.
        setCurrentCell(stepRow(std::clamp(currentRow(), 0, dataRowCount() - 1), key == Qt::Key_Up ? -1 : 1),
                       std::max(0, currentColumn()));
        return true;
    default:
        break;
    }

    if (modifiers & Qt::ControlModifier) {
        if (key == Qt::Key_C) {
            copySelection();
            return true;
        }
        // The key counts as handled even when the grid has no search bar. The search starts in the
        // current column, or in the first one after the fixed columns.
        if (key == Qt::Key_F) {
            if (m_searchBar)
                m_searchBar->openFor(std::max(kFixedColumns, currentColumn()));
            return true;
        }
    }
    return false;
}

// Copies the selected block as shown on screen, with tabs between cells and line breaks between
// rows. Hidden columns inside the block are included, and only the first range is taken.
void VehicleGrid::copySelection() const
{
    const QList<QTableWidgetSelectionRange> ranges = selectedRanges();
    if (ranges.isEmpty())
        return;
    const QTableWidgetSelectionRange& range = ranges.first();
    QStringList lines;
    for (int row = range.topRow(); row <= range.bottomRow(); ++row) {
        QStringList cells;
        for (int column = range.leftColumn(); column <= range.rightColumn(); ++column)
            cells << displayText(row, column);
        lines << cells.join(QLatin1Char('\t'));
    }
    QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

void VehicleGrid::keyPressEvent(QKeyEvent* event)
{
    if (handleGridKey(event->key(), event->modifiers())) {
        event->accept();
        return;
    }
    QTableWidget::keyPressEvent(event);
}

// Builds the bar and leaves it hidden until openFor is called. Its object name is derived from the
// grid's, so bars of differently named grids can be told apart.
GridSearchBar::GridSearchBar(VehicleGrid* grid, QWidget* parent)
    : QWidget(parent)
    , m_grid(grid)
{
    setObjectName(grid->objectName() + QStringLiteral("_search"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    auto* close = new QToolButton(this);
    close->setObjectName(QStringLiteral("btnSearchClose"));
    close->setText(QStringLiteral("×"));
    close->setToolTip(QStringLiteral("关闭"));
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("edtSearch"));
    auto* next = new QPushButton(QStringLiteral("查找下一个"), this);
    next->setObjectName(QStringLiteral("btnSearchNext"));
    next->setToolTip(QStringLiteral("查找\"当前列\"下一个"));
    auto* previous = new QPushButton(QStringLiteral("查找上一个"), this);
    previous->setObjectName(QStringLiteral("btnSearchPrevious"));
    previous->setToolTip(QStringLiteral("查找\"当前列\"上一个"));
    m_highlight = new QPushButton(QStringLiteral("匹配高亮"), this);
    m_highlight->setObjectName(QStringLiteral("btnSearchHighlight"));
    m_highlight->setToolTip(QStringLiteral("匹配高亮"));
    m_highlight->setCheckable(true);
    layout->addWidget(close);
    layout->addWidget(m_edit, 1);
    layout->addWidget(next);
    layout->addWidget(previous);
    layout->addWidget(m_highlight);
    connect(close, &QToolButton::clicked, this, [this] {
        // The yellow marks are removed while the column is still known, then the keyboard goes
        // back to the grid.
        setHighlight(false);
        hide();
        m_grid->setFocus();
    });
    connect(next, &QPushButton::clicked, this, [this] { findNext(true); });
    connect(previous, &QPushButton::clicked, this, [this] { findNext(false); });
    connect(m_highlight, &QPushButton::toggled, this, &GridSearchBar::setHighlight);
    connect(m_edit, &QLineEdit::textChanged, this, &GridSearchBar::onTextChanged);
    connect(m_edit, &QLineEdit::returnPressed, this, [this] { findNext(true); });
    hide();
}

// Fixes the column that all later searches and highlights work on; moving the current cell
// elsewhere does not change it.
void GridSearchBar::openFor(int column)
{
    m_column = column;
    show();
    m_edit->setFocus();
    m_edit->selectAll();
}

// Compares with the displayed text, so a search for 已入场 finds a row whose status code is "2". Part
// of the text is enough, and an empty search matches nothing.
bool GridSearchBar::matches(int row) const
{
    const QString text = m_edit->text();
    return !text.isEmpty() && m_grid->displayText(row, m_column).contains(text, Qt::CaseInsensitive);
}

// Looks for a match after or before the current row and wraps round at the ends. The current row
// itself is tried last, so a single match is found again. Returns false if no row matches.
bool GridSearchBar::findNext(bool forward)
{
    const int count = m_grid->dataRowCount();
    if (count == 0)
        return false;
    const int start = std::clamp(m_grid->currentRow(), 0, count - 1);
    for (int step = 1; step <= count; ++step) {
        // Adding twice the count keeps the left side of % from going negative when searching
        // backwards. With five rows, starting at row 1, the backward steps give 0, 4, 3, 2 and 1.
        const int row = (start + (forward ? step : -step) + count * 2) % count;
        if (matches(row)) {
            m_grid->setCurrentCell(row, m_column);
            return true;
        }
    }
    return false;
}

void GridSearchBar::onTextChanged()
{
    // Automatic search: the current row is tried first, then onwards.
    const int count = m_grid->dataRowCount();
    // The inner max keeps the clamp's upper bound at 0 or more when there are no rows.
    const int start = std::clamp(m_grid->currentRow(), 0, std::max(0, count - 1));
    // Starting at step 0 keeps the current cell's row while it still matches the longer text, so
    // typing on does not jump ahead.
    for (int step = 0; step < count; ++step) {
        const int row = (start + step) % count;
        if (matches(row)) {
            m_grid->setCurrentCell(row, m_column);
            break;
        }
    }
    // Marks depend on the text, so they are worked out anew; rows that no longer match lose
    // theirs.
    if (m_highlight->isChecked())
        setHighlight(true);
}

// Colours the matching cells of the search column and clears the others, over all data rows. An
// empty brush has no style, which lets the delegate draw its current-row colour there again.
void GridSearchBar::setHighlight(bool on)
{
    for (int row = 0; row < m_grid->dataRowCount(); ++row) {
        if (QTableWidgetItem* cellItem = m_grid->item(row, m_column))
            cellItem->setBackground(on && matches(row) ? QBrush(QColor(255, 255, 0)) : QBrush());
    }
}

} // namespace station
