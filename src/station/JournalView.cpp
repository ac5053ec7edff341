/*
 * Shows the lane journal as a filtered table with the selected row's picture beside it, exports
 * the matching rows as CSV, and can stand in a window of its own that remembers its geometry.
 * Reading, picture loading and export run as exchanges: the work lambda gets copies and a shared
 * result, and the closing callback reaches the view through a QPointer. A refresh goes from
 * filter() through the read to showRows(), which refills the model, restores selection and scroll
 * position and ends in showPicture(). A timer repeats the refresh while the view is shown; flags
 * keep a second read or export from overlapping the first.
 */
#include "station/JournalView.h"

#include "services/SqliteLaneJournal.h"
#include "station/Prompts.h"
#include "station/WindowWatchdog.h"
#include "util/StationSettings.h"
#include "util/WeightFormat.h"
#include "workflow/LaneTask.h"
#include "workflow/StationContext.h"

#include <QAbstractTableModel>
#include <QImage>
#include <QPointer>

#include <QByteArray>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QFontMetrics>
#include <QFile>
#include <QSaveFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QItemSelectionModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <string>
#include <vector>

namespace station {
namespace {

QString q(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The order is shared with the header labels, and data() has a case for each column; a new column
// needs an entry in both. ColCount stays last, as it is the number of columns.
enum Column { ColTime, ColLane, ColPlate, ColOrder, ColKind, ColCode, ColText, ColWeight, ColMode, ColCount };
// The first moment of the day in local time, which QDate also finds on a day whose midnight is
// skipped by a clock change.
std::int64_t startOfDayMs(const QDate& date)
{
    return date.startOfDay().toMSecsSinceEpoch();
}

const QSize kPictureSize(240, 160);

} // namespace

// The rows as read; a cell's text is made only when the view paints or asks for it, so a
// refresh costs the same for five rows and for five thousand.
class JournalTableModel final : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    void setRows(std::vector<JournalRow> rows)
    {
        // A reset makes the view forget its selection, and the old rows go away. Callers therefore
        // save an id beforehand and must not keep a pointer from row() across this call.
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    }
    const JournalRow* row(int r) const
    {
        return r >= 0 && r < static_cast<int>(m_rows.size()) ? &m_rows[static_cast<std::size_t>(r)] : nullptr;
    }
    // Finds where a row went after a reload, as positions shift when rows are added; -1 when the
    // new rows no longer hold the id.
    int rowOf(std::int64_t id) const
    {
        for (std::size_t r = 0; r < m_rows.size(); ++r)
            if (m_rows[r].id == id)
                return static_cast<int>(r);
        return -1;
    }

    int rowCount(const QModelIndex& parent = {}) const override
    {
        // The rows have no children, so a valid parent reports none; Qt expects this of a flat
        // table model.
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : ColCount; }

    QVariant data(const QModelIndex& index, int role) const override
    {
        const JournalRow* r = row(index.row());
        if (!r || role != Qt::DisplayRole)
            return {};
        const JournalEntry& e = r->entry;
        switch (index.column()) {
        case ColTime: return QDateTime::fromMSecsSinceEpoch(e.timeMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        case ColLane: return q(journalLaneLabel(e.lane));
        case ColPlate: return q(e.plate);
        case ColOrder: return q(e.orderId);
        // A stored kind name that this program does not know is shown as it stands rather than
        // left blank.
        case ColKind: {
            const auto kind = journalKindFromName(r->kindName);
            return kind ? q(journalKindLabel(*kind)) : q(r->kindName);
        }
        case ColCode: return q(e.code);
        case ColText: return q(e.text);
        case ColWeight: return e.weight ? q(formatWeight(*e.weight)) : QString();
        case ColMode: return q(e.mode);
        default: return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        static const QString labels[ColCount] = {
            QStringLiteral("时间"), QStringLiteral("车道"), QStringLiteral("车牌"), QStringLiteral("单号"),
            QStringLiteral("事件"), QStringLiteral("代码"), QStringLiteral("说明"), QStringLiteral("重量"),
            QStringLiteral("实例")};
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < ColCount)
            return labels[section];
        return QAbstractTableModel::headerData(section, orientation, role);
    }

private:
    std::vector<JournalRow> m_rows;
};

JournalView::JournalView(std::filesystem::path stationFolder, Prompts& prompts, QWidget* parent,
                         Exchanges* exchanges)
    : QWidget(parent)
    , m_stationFolder(std::move(stationFolder))
    , m_prompts(prompts)
    , m_exchanges(exchanges ? *exchanges : inlineExchanges())
{
    setObjectName(QStringLiteral("JournalView"));
    m_plate = new QLineEdit(this);
    m_plate->setObjectName(QStringLiteral("journalPlate"));
    m_plate->setPlaceholderText(QStringLiteral("车牌(部分)"));
    m_lane = new QComboBox(this);
    m_lane->setObjectName(QStringLiteral("journalLane"));
    // The items carry the stored names as data and the labels as captions, so filter() does not
    // depend on the shown text.
    m_lane->addItem(QStringLiteral("全部车道"), QString());
    for (JournalLane lane : {JournalLane::Arrival, JournalLane::Leave})
        m_lane->addItem(q(journalLaneLabel(lane)), q(journalLaneName(lane)));
    m_kind = new QComboBox(this);
    m_kind->setObjectName(QStringLiteral("journalKind"));
    m_kind->addItem(QStringLiteral("全部事件"), QString());
    for (JournalKind kind : kJournalKinds)
        m_kind->addItem(q(journalKindLabel(kind)), q(journalKindName(kind)));
    // The two dates count only while this box is checked; filter() leaves the time limits
    // untouched otherwise.
    m_byDate = new QCheckBox(QStringLiteral("日期"), this);
    m_byDate->setObjectName(QStringLiteral("journalByDate"));
    m_from = new QDateEdit(QDate::currentDate(), this);
    m_from->setObjectName(QStringLiteral("journalFrom"));
    m_from->setCalendarPopup(true);
    m_from->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    m_to = new QDateEdit(QDate::currentDate(), this);
    m_to->setObjectName(QStringLiteral("journalTo"));
    m_to->setCalendarPopup(true);
    m_to->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    auto* search = new QPushButton(QStringLiteral("查询"), this);
    search->setObjectName(QStringLiteral("journalSearch"));
    m_export = new QPushButton(QStringLiteral("导出"), this);
    m_export->setObjectName(QStringLiteral("journalExport"));
    m_ownWindow = new QPushButton(QStringLiteral("独立窗口"), this);
    m_ownWindow->setObjectName(QStringLiteral("journalOwnWindow"));
    m_ownWindow->hide();

    auto* filters = new QHBoxLayout;
    filters->addWidget(m_plate, 2);
    filters->addWidget(m_lane);
    filters->addWidget(m_kind);
    filters->addWidget(m_byDate);
    filters->addWidget(m_from);
    filters->addWidget(new QLabel(QStringLiteral("至"), this));
    filters->addWidget(m_to);
    filters->addWidget(search);
    filters->addWidget(m_export);
    filters->addWidget(m_ownWindow);

    m_table = new QTableView(this);
    m_table->setObjectName(QStringLiteral("journalTable"));
    m_model = new JournalTableModel(m_table);
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    // The time and the text whole, as the supervisor reads them; the font decides the width.
    const QFontMetrics metrics(m_table->font());
    m_table->setColumnWidth(ColTime, metrics.horizontalAdvance(QStringLiteral("2026-12-14 12:51:34")) + 16);
    m_table->setColumnWidth(ColText, metrics.horizontalAdvance(QStringLiteral("服务中断,请等下再试(入场称重)")) + 16);
    m_picture = new QLabel(this);
    m_picture->setObjectName(QStringLiteral("journalPicture"));
    m_picture->setAlignment(Qt::AlignCenter);
    m_picture->setMinimumWidth(240);
    auto* splitter = new QSplitter(this);
    splitter->addWidget(m_table);
    splitter->addWidget(m_picture);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("journalStatus"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(filters);
    layout->addWidget(splitter, 1);
    layout->addWidget(m_status);

    m_timer = new QTimer(this);
    m_timer->setInterval(kRefreshMs);
    connect(m_timer, &QTimer::timeout, this, &JournalView::refresh);
    connect(search, &QPushButton::clicked, this, &JournalView::refresh);
    connect(m_plate, &QLineEdit::returnPressed, this, &JournalView::refresh);
    connect(m_export, &QPushButton::clicked, this, &JournalView::chooseExportFile);
    connect(m_ownWindow, &QPushButton::clicked, this, &JournalView::windowRequested);
    // The selection model exists only after setModel(), so this connection has to come after it.
    // Another setModel() would bring a new selection model, which would need connecting again.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &JournalView::showPicture);
}

JournalView::~JournalView() = default;

void JournalView::setWindowButtonVisible(bool visible)
{
    m_ownWindow->setVisible(visible);
}

JournalFilter JournalView::filter() const
{
    JournalFilter f;
    f.plate = m_plate->text().trimmed().toStdString();
    if (const auto lane = journalLaneFromName(m_lane->currentData().toString().toStdString());
        lane && *lane != JournalLane::None)
        f.lane = lane;
    f.kind = journalKindFromName(m_kind->currentData().toString().toStdString());
    if (m_byDate->isChecked()) {
        // The end is the start of the day after the last one, so that day counts whole: 2026-12-14
        // in both fields spans from the 14th 00:00 to the 15th 00:00.
        f.fromMs = startOfDayMs(m_from->date());
        f.toMs = startOfDayMs(m_to->date().addDays(1));
    }
    return f;
}

std::int64_t JournalView::selectedId() const
{
    // Returns -1 without a selection, which showRows() takes as nothing to restore.
    const QModelIndexList chosen = m_table->selectionModel()->selectedRows();
    const JournalRow* row = chosen.isEmpty() ? nullptr : m_model->row(chosen.front().row());
    return row ? row->id : -1;
}

void JournalView::refresh()
{
    // Calls during a read are folded into one: three clicks on the search button leave the flag
    // set once, and a single further read follows with the filter as it is by then.
    if (m_reading) {
        m_readAgain = true;
        return;
    }
    m_reading = true;
    struct Read {
        std::vector<JournalRow> rows;
        std::string error;
    };
    auto read = std::make_shared<Read>();
    // Only copies cross to the reading thread.
    m_exchanges.run(
        kJournalExchanges,
        [read, database = journalDatabase(m_stationFolder), filter = filter()] {
            read->rows = readJournal(database, filter, &read->error);
        },
        [view = QPointer<JournalView>(this), read] {
            if (!view)
                return;
            // Cleared before the refresh below, which would otherwise only set m_readAgain once
            // more. std::exchange resets that flag first, so one request leads to one repeat.
            view->m_reading = false;
            view->showRows(std::move(read->rows), read->error);
            if (std::exchange(view->m_readAgain, false))
                view->refresh();
        });
}

void JournalView::showRows(std::vector<JournalRow> rows, const std::string& error)
{
    const WindowWatchdog::Activity activity("JournalView::showRows");
    // Selection, scroll position and count are taken before setRows(), which resets the selection
    // and takes the rows away.
    const std::int64_t selected = selectedId();
    const int scroll = m_table->verticalScrollBar() ? m_table->verticalScrollBar()->value() : 0;
    const std::size_t count = rows.size();
    {
        // With the selection model silent, the reset and the reselection do not each start a
        // picture load; showPicture() runs once at the end.
        const QSignalBlocker quiet(m_table->selectionModel());
        m_model->setRows(std::move(rows));
        const int reselect = selected >= 0 ? m_model->rowOf(selected) : -1;
        if (reselect >= 0)
            m_table->selectRow(reselect);
    }
    if (m_table->verticalScrollBar())
        m_table->verticalScrollBar()->setValue(scroll);
    m_status->setText(error.empty() ? QStringLiteral("共 %1 条").arg(count) : q(error));
    showPicture();
}

void JournalView::showPicture()
{
    // Raised even when there is no picture to load, so a load still under way for the former row
    // finds another number and its result is dropped.
    const int generation = ++m_pictureGeneration;
    const QModelIndexList chosen = m_table->selectionModel()->selectedRows();
    const JournalRow* row = chosen.isEmpty() ? nullptr : m_model->row(chosen.front().row());
    const std::string picture = row ? row->entry.picture : std::string();
    if (picture.empty()) {
        m_picture->clear();
        m_picture->setText(row ? QStringLiteral("无图片") : QString());
        return;
    }
    // Decoding and scaling a camera's picture is work for the reading thread; the window only
    // puts the result up, unless the operator has chosen another row meanwhile.
    auto image = std::make_shared<QImage>();
    // At least 240 by 160, even when the label is smaller. A picture of 1920 by 1080 scaled into
    // that keeps its shape and becomes 240 by 135.
    const QSize size = m_picture->size().expandedTo(kPictureSize);
    m_exchanges.run(
        kJournalExchanges,
        [image, file = evidencePicturePath(m_stationFolder, picture), size] {
            // The shared image stays null when there is no path or the file cannot be loaded, and
            // the callback tells by that. QImage is used here because it may be worked on outside
            // the window's thread; the QPixmap is made in the callback.
            QImage loaded;
            if (file && loaded.load(QString::fromStdString(file->string())))
                *image = loaded.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        },
        [view = QPointer<JournalView>(this), image, generation] {
            if (!view || generation != view->m_pictureGeneration)
                return;
            if (image->isNull()) {
                view->m_picture->clear();
                view->m_picture->setText(QStringLiteral("图片不存在"));
                return;
            }
            view->m_picture->setPixmap(QPixmap::fromImage(*image));
        });
}

void JournalView::exportCsv(const QString& file)
{
    if (m_exporting)
        return;
    m_exporting = true;
    m_export->setEnabled(false);
    m_status->setText(QStringLiteral("正在导出…"));
    struct Export {
        bool written = false;
        bool read = false;
        std::size_t count = 0;
        QString why;
    };
    auto result = std::make_shared<Export>();
    // The filter is taken now, before the exchange starts, so changes to the fields during the
    // export do not affect it.
    JournalFilter all = filter();
    all.limit = -1;
    // Every matching row, however many, a line at a time; the file appears only when whole, and
    // one that was there stays as it was when the export fails.
    m_exchanges.run(
        kJournalExportExchanges,
        [result, database = journalDatabase(m_stationFolder), all, file] {
            QSaveFile out(file);
            std::string readError;
            const auto write = [&out](const std::string& text) {
                return out.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
            };
            bool written = out.open(QIODevice::WriteOnly) && write(journalCsvHeader());
            const bool read = written
                && forEachJournalRow(
                    database, all,
                    [&](const JournalRow& row) {
                        // A row counts only when it is written whole; the returned false tells the
                        // reader that writing has failed.
                        written = write(journalCsvLine(row));
                        result->count += written ? 1 : 0;
                        return written;
                    },
                    &readError);
            // The order matters: commit() is reached only when reading and writing both succeeded,
            // and it is what puts the file in place. After a failure, written without read means
            // the journal could not be read to its end; otherwise the reason comes from the file.
            if (!written || !read || !out.commit()) {
                result->why = written && !read ? QStringLiteral("车道记录无法读取 ") + q(readError) : out.errorString();
                out.cancelWriting();
                return;
            }
            result->written = result->read = true;
        },
        [view = QPointer<JournalView>(this), result, file] {
            // When the view is gone the export has still run to its end, but there is nothing left
            // to report to.
            if (view)
                view->exportDone(result->written && result->read, result->count, file, result->why);
        });
}

void JournalView::exportDone(bool ok, std::size_t count, const QString& file, const QString& why)
{
    // Released first, so both outcomes leave the view ready for another export.
    m_exporting = false;
    m_export->setEnabled(true);
    if (!ok) {
        m_status->setText(QStringLiteral("导出失败: ") + why);
        m_prompts.message(this, QStringLiteral("提示信息"), QStringLiteral("导出失败: ") + why, Prompts::Icon::Error);
    } else {
        // The path is filled in last: a "%1" inside it is then not taken for a placeholder.
        m_status->setText(QStringLiteral("已导出 %1 条到 %2").arg(count).arg(file));
    }
    emit exportFinished(ok);
}

void JournalView::chooseExportFile()
{
    const QString file = QFileDialog::getSaveFileName(
        this, QStringLiteral("导出车道记录"),
        QStringLiteral("车道记录_%1.csv").arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd"))),
        QStringLiteral("CSV (*.csv)"));
    // An empty name means the dialog was cancelled.
    if (!file.isEmpty())
        exportCsv(file);
}

void JournalView::showEvent(QShowEvent* event)
{
    // Reads at once, so the table does not stay at old rows until the first tick; the timer then
    // runs only while the view is shown.
    QWidget::showEvent(event);
    refresh();
    m_timer->start();
}

void JournalView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

namespace {
constexpr std::string_view kJournalWindowSection = "JOURNALWINDOW";
constexpr std::string_view kGeometryKey = "GEOMETRY";
} // namespace

JournalWindow::JournalWindow(std::filesystem::path stationFolder, Prompts& prompts, Exchanges* exchanges)
{
    setObjectName(QStringLiteral("JournalWindow"));
    setWindowTitle(QStringLiteral("车道记录"));
    // Closing deletes the window, so it must be created with new, and whoever keeps a pointer to
    // it has to expect it to vanish.
    setAttribute(Qt::WA_DeleteOnClose);
    m_view = new JournalView(std::move(stationFolder), prompts, this, exchanges);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_view);
    std::string geometry;
    // The geometry is binary, so it is kept as base64 text. When none is stored or Qt refuses it,
    // the window takes the default size below.
    if (settingsValue(kJournalWindowSection, kGeometryKey, geometry, 0)
        && restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(geometry))))
        return;
    resize(1280, 800);
}

void JournalWindow::closeEvent(QCloseEvent* event)
{
    // The value is stored before the base class handles the event; the last argument is 1 here to
    // write, where the constructor passes 0 to read.
    std::string geometry = saveGeometry().toBase64().toStdString();
    settingsValue(kJournalWindowSection, kGeometryKey, geometry, 1);
    QWidget::closeEvent(event);
}

} // namespace station
