/*
 * Shows the lane journal as a filtered table with the selected row's picture or clip beside it,
 * and exports rows and clips to files. Reads, picture loads and exports share one pattern: a first
 * closure runs through m_exchanges and fills a shared result, then a second checks that the view
 * still exists and puts the result up. refresh() leads to showRows(), which swaps the model's rows
 * and ends in showPicture(), where it is also decided whether an open clip may stay. m_clipRow,
 * not m_clip, tells whether the clip page is open, and showClipState() sets the controls from
 * both. Row pointers point into the model and last only until its next setRows().
 */
#include "station/JournalView.h"

#include "services/SqliteLaneJournal.h"
#include "station/ClipFeed.h"
#include "station/Prompts.h"
#include "station/VideoPanel.h"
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
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QItemSelectionModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <string>
#include <vector>

namespace station {
namespace {

// The size is passed along because a string_view need not end in a null byte.
QString q(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// ColCount must stay last: it is the number of columns and the size of the header's label array,
// whose labels stand in this same order.
enum Column { ColTime, ColLane, ColPlate, ColOrder, ColKind, ColCode, ColText, ColWeight, ColMode, ColCount };
// The day begins by the station's local clock, and startOfDay() also copes with days on which a
// clock change skips midnight.
std::int64_t startOfDayMs(const QDate& date)
{
    return date.startOfDay().toMSecsSinceEpoch();
}

// The least box a picture is scaled into, so a label that is still small or not laid out yet does
// not yield a tiny picture.
const QSize kPictureSize(240, 160);

// "01:05.040": a picture forward changes the last digits, so the operator sees it moved.
QString clipTime(std::int64_t ms)
{
    ms = std::max<std::int64_t>(ms, 0);
    // For 65040 ms: 65040 / 60000 = 1 minute, 65 % 60 = 5 seconds, 65040 % 1000 = 40 thousandths.
    // Minutes do not roll over into hours, so 3600000 ms reads "60:00.000".
    return QStringLiteral("%1:%2.%3")
        .arg(ms / 60000, 2, 10, QLatin1Char('0'))
        .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// The values are the page indexes in the stack, used both to insert the pages and to switch
// between them, so they must run from 0 without gaps.
enum PanePage { PicturePage = 0, ClipPage = 1 };

} // namespace

// The rows as read; a cell's text is made only when the view paints or asks for it, so a
// refresh costs the same for five rows and for five thousand.
class JournalTableModel final : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    // Replaces all the rows at once. The reset makes the view drop its selection and indexes, and
    // every pointer handed out by row() is dead afterwards; showRows() therefore remembers the
    // selected id first.
    void setRows(std::vector<JournalRow> rows)
    {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    }
    // Null for a row out of range, -1 included, so callers test the pointer instead of the index.
    const JournalRow* row(int r) const
    {
        return r >= 0 && r < static_cast<int>(m_rows.size()) ? &m_rows[static_cast<std::size_t>(r)] : nullptr;
    }
    // A search from the top by journal id, -1 when the id is no longer listed. Row numbers cannot
    // be used for this, as new entries shift them.
    int rowOf(std::int64_t id) const
    {
        for (std::size_t r = 0; r < m_rows.size(); ++r)
            if (m_rows[r].id == id)
                return static_cast<int>(r);
        return -1;
    }

    int rowCount(const QModelIndex& parent = {}) const override
    {
        // A table has no rows below a cell, so a valid parent gets 0; otherwise each cell would
        // seem to have the whole table as children.
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : ColCount; }

    QVariant data(const QModelIndex& index, int role) const override
    {
        const JournalRow* r = row(index.row());
        // Only the text is supplied; for the other roles the view falls back to its defaults.
        if (!r || role != Qt::DisplayRole)
            return {};
        const JournalEntry& e = r->entry;
        switch (index.column()) {
        case ColTime: return QDateTime::fromMSecsSinceEpoch(e.timeMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        case ColLane: return q(journalLaneLabel(e.lane));
        case ColPlate: return q(e.plate);
        case ColOrder: return q(e.orderId);
        case ColKind: {
            // A kind name this program does not know is shown as it is stored, so the row is still
            // readable.
            const auto kind = journalKindFromName(r->kindName);
            return kind ? q(journalKindLabel(*kind)) : q(r->kindName);
        }
        case ColCode: return q(e.code);
        case ColText: return q(e.text);
        // An entry without a weight gets an empty cell, which keeps it apart from one that weighed
        // zero.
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

// Builds the widgets and wires them but reads nothing; the first read comes with showEvent(). The
// prompts and the exchanges are kept as references, so both must outlive the view.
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
    m_lane->addItem(QStringLiteral("全部车道"), QString());
    // The item's text is the label for the operator, its data the name that filter() turns back
    // into a lane. The kinds below work the same way.
    for (JournalLane lane : {JournalLane::Arrival, JournalLane::Leave})
        m_lane->addItem(q(journalLaneLabel(lane)), q(journalLaneName(lane)));
    m_kind = new QComboBox(this);
    m_kind->setObjectName(QStringLiteral("journalKind"));
    m_kind->addItem(QStringLiteral("全部事件"), QString());
    for (JournalKind kind : kJournalKinds)
        m_kind->addItem(q(journalKindLabel(kind)), q(journalKindName(kind)));
    m_byDate = new QCheckBox(QStringLiteral("日期"), this);
    m_byDate->setObjectName(QStringLiteral("journalByDate"));
    // Both dates start at today but count only while the date box is checked.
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
    // This has to come before the connection to selectionModel() below, because setModel() gives
    // the table a new selection model.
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
    // The clip plays where the picture was; the picture stays the first thing shown.
    m_clipVideo = new VideoPanel(QStringLiteral("journalClipVideo"), this);
    m_pane = new QStackedWidget(this);
    m_pane->setObjectName(QStringLiteral("journalPicturePane"));
    m_pane->insertWidget(PicturePage, m_picture);
    m_pane->insertWidget(ClipPage, m_clipVideo);
    m_clipPlay = new QPushButton(QStringLiteral("播放录像"), this);
    m_clipPlay->setObjectName(QStringLiteral("journalClipPlay"));
    m_clipSlider = new QSlider(Qt::Horizontal, this);
    m_clipSlider->setObjectName(QStringLiteral("journalClipSlider"));
    m_clipSlider->setRange(0, 0);
    m_clipTime = new QLabel(this);
    m_clipTime->setObjectName(QStringLiteral("journalClipTime"));
    m_clipStep = new QPushButton(QStringLiteral("下一帧"), this);
    m_clipStep->setObjectName(QStringLiteral("journalClipStep"));
    m_clipPicture = new QPushButton(QStringLiteral("图片"), this);
    m_clipPicture->setObjectName(QStringLiteral("journalClipPicture"));
    m_clipExport = new QPushButton(QStringLiteral("导出录像"), this);
    m_clipExport->setObjectName(QStringLiteral("journalClipExport"));
    m_clipBar = new QWidget(this);
    m_clipBar->setObjectName(QStringLiteral("journalClipBar"));
    // The slider the whole width of the pane, for a fine seek; the buttons under it.
    auto* clipBar = new QVBoxLayout(m_clipBar);
    clipBar->setContentsMargins(0, 0, 0, 0);
    clipBar->addWidget(m_clipSlider);
    auto* clipControls = new QHBoxLayout;
    clipControls->addWidget(m_clipPlay);
    clipControls->addWidget(m_clipTime);
    clipControls->addStretch(1);
    clipControls->addWidget(m_clipStep);
    clipControls->addWidget(m_clipPicture);
    clipControls->addWidget(m_clipExport);
    clipBar->addLayout(clipControls);
    m_clipBar->hide();
    auto* paneColumn = new QWidget(this);
    auto* paneLayout = new QVBoxLayout(paneColumn);
    paneLayout->setContentsMargins(0, 0, 0, 0);
    paneLayout->addWidget(m_pane, 1);
    paneLayout->addWidget(m_clipBar);
    auto* splitter = new QSplitter(this);
    splitter->addWidget(m_table);
    splitter->addWidget(paneColumn);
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
    // Covers the operator's own choice of a row; showRows() blocks this signal and calls
    // showPicture() itself.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &JournalView::showPicture);
    connect(m_clipPlay, &QPushButton::clicked, this, &JournalView::playOrPause);
    connect(m_clipStep, &QPushButton::clicked, this, [this] {
        // An open clip page has no player when the clip's file could not be resolved.
        if (m_clip)
            m_clip->step();
    });
    connect(m_clipPicture, &QPushButton::clicked, this, &JournalView::closeClip);
    connect(m_clipExport, &QPushButton::clicked, this, &JournalView::chooseClipFile);
    // Only the operator's moves seek: the playing clip moves the slider with signals blocked.
    // A drag asks for many places; the player takes the last.
    connect(m_clipSlider, &QSlider::valueChanged, this, [this](int ms) {
        if (m_clip)
            m_clip->seek(ms);
    });
    // Sets the controls for the closed state: the play button ready, the slider, time and stepping
    // hidden.
    showClipState();
}

// Defined here because the header only declares ClipFeed, and the unique_ptr needs the whole type
// to delete it. Members go before QWidget deletes its children, so the player is gone before the
// panel it was given.
JournalView::~JournalView() = default;

void JournalView::setWindowButtonVisible(bool visible)
{
    m_ownWindow->setVisible(visible);
}

// Reads the widgets, so it must run on the window thread; the closures that work elsewhere get the
// finished copy.
JournalFilter JournalView::filter() const
{
    JournalFilter f;
    f.plate = m_plate->text().trimmed().toStdString();
    // The lane stays unset for a name that gives no lane and for None, so neither narrows the
    // search.
    if (const auto lane = journalLaneFromName(m_lane->currentData().toString().toStdString());
        lane && *lane != JournalLane::None)
        f.lane = lane;
    f.kind = journalKindFromName(m_kind->currentData().toString().toStdString());
    if (m_byDate->isChecked()) {
        f.fromMs = startOfDayMs(m_from->date());
        // The end is the start of the day after the last one chosen, so that day counts whole:
        // from the 3rd to the 3rd gives the start of the 3rd and the start of the 4th.
        f.toMs = startOfDayMs(m_to->date().addDays(1));
    }
    return f;
}

// -1 stands for no selection, which showRows() tells apart by testing for 0 and above.
std::int64_t JournalView::selectedId() const
{
    const JournalRow* row = selectedRow();
    return row ? row->id : -1;
}

void JournalView::refresh()
{
    // However many calls arrive during a read, they leave one flag: three of them cause one more
    // read, which takes the filters as they stand by then.
    if (m_reading) {
        m_readAgain = true;
        return;
    }
    // Set before run(), because exchanges that work at once have already run the closure that
    // clears it when run() returns.
    m_reading = true;
    struct Read {
        std::vector<JournalRow> rows;
        std::string error;
    };
    // Owned by both closures together, so the reading side always has somewhere to write, even
    // when the view is closed meanwhile.
    auto read = std::make_shared<Read>();
    // Only copies cross to the reading thread.
    m_exchanges.run(
        kJournalExchanges,
        [read, database = journalDatabase(m_stationFolder), filter = filter()] {
            read->rows = readJournal(database, filter, &read->error);
        },
        [view = QPointer<JournalView>(this), read] {
            // The view may have been deleted during the read; the QPointer is null then and the
            // rows are dropped.
            if (!view)
                return;
            // Must be cleared before the refresh() below, which would otherwise take the read for
            // unfinished and only set m_readAgain again.
            view->m_reading = false;
            view->showRows(std::move(read->rows), read->error);
            if (std::exchange(view->m_readAgain, false))
                view->refresh();
        });
}

// Swaps in the new rows while keeping the selected entry and the scroll position. With an error
// the status line shows it in place of the count.
void JournalView::showRows(std::vector<JournalRow> rows, const std::string& error)
{
    const WindowWatchdog::Activity activity("JournalView::showRows");
    // Taken before the swap, as the reset drops the selection and the row it points to.
    const std::int64_t selected = selectedId();
    const int scroll = m_table->verticalScrollBar() ? m_table->verticalScrollBar()->value() : 0;
    // Taken now because the vector is moved into the model below.
    const std::size_t count = rows.size();
    {
        // Without this, reselecting the row would start showPicture() here and the call at the end
        // would start it again.
        const QSignalBlocker quiet(m_table->selectionModel());
        m_model->setRows(std::move(rows));
        // An entry that is no longer listed leaves nothing selected, and showPicture() then
        // empties the pane.
        const int reselect = selected >= 0 ? m_model->rowOf(selected) : -1;
        if (reselect >= 0)
            m_table->selectRow(reselect);
    }
    // Put back after the reset and the reselection so the list does not jump under the operator;
    // the scroll bar itself limits the value when the new list is shorter.
    if (m_table->verticalScrollBar())
        m_table->verticalScrollBar()->setValue(scroll);
    m_status->setText(error.empty() ? QStringLiteral("共 %1 条").arg(count) : q(error));
    showPicture();
}

// The pointer leads into the model's rows. Use it at once or copy from it, and do not hold it
// across anything that may let a refresh in.
const JournalRow* JournalView::selectedRow() const
{
    const QModelIndexList chosen = m_table->selectionModel()->selectedRows();
    return chosen.isEmpty() ? nullptr : m_model->row(chosen.front().row());
}

void JournalView::showPicture()
{
    // Raised before the early return for a row without a picture too, so a picture still loading
    // for the former row cannot replace the text set there.
    const int generation = ++m_pictureGeneration;
    const JournalRow* row = selectedRow();
    // A clip that plays stays through the refresh that keeps its row; another row has its own.
    if (m_clipRow >= 0 && (!row || row->id != m_clipRow || row->entry.clip != m_clipName))
        closeClip();
    // Shown for a row that names a clip even before it is opened, since the bar holds the play
    // button.
    m_clipBar->setVisible(row && !row->entry.clip.empty());
    const std::string picture = row ? row->entry.picture : std::string();
    if (picture.empty()) {
        m_picture->clear();
        m_picture->setText(row ? QStringLiteral("无图片") : QString());
        return;
    }
    // Decoding and scaling a camera's picture is work for the reading thread; the window only
    // puts the result up, unless the operator has chosen another row meanwhile.
    auto image = std::make_shared<QImage>();
    const QSize size = m_picture->size().expandedTo(kPictureSize);
    m_exchanges.run(
        kJournalExchanges,
        [image, file = evidencePicturePath(m_stationFolder, picture), size] {
            // The shared image stays null when the name gives no path or the file does not load,
            // and the closure below turns that into the message.
            QImage loaded;
            if (file && loaded.load(QString::fromStdString(file->string())))
                *image = loaded.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        },
        [view = QPointer<JournalView>(this), image, generation] {
            // Say row A asked as number 4 and row B as number 5: if A's picture arrives last, 4
            // differs from 5 and it is dropped.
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

// One button with three uses: it opens the selected row's clip when none is open, and otherwise
// switches between pause and play.
void JournalView::playOrPause()
{
    if (m_clipRow < 0) {
        if (const JournalRow* row = selectedRow(); row && !row->entry.clip.empty())
            openClip(*row);
        return;
    }
    // The page is open without a player, as openClip() leaves it when the file cannot be resolved;
    // there is nothing to play.
    if (!m_clip)
        return;
    if (m_clip->state() == ClipState::Playing)
        m_clip->pause();
    else
        m_clip->play();
}

// Called only while no clip is open. The id and name are copied because the row belongs to the
// model and the next refresh replaces it, while showPicture() compares them with the new rows.
void JournalView::openClip(const JournalRow& row)
{
    m_clipRow = row.id;
    m_clipName = row.entry.clip;
    m_clipVideo->clearPicture();
    m_clipVideo->setStateText({});
    m_pane->setCurrentIndex(ClipPage);
    // Only a file in the evidence folder is opened, as for the pictures.
    const auto file = evidencePicturePath(m_stationFolder, m_clipName);
    // The page stays open with the missing text and m_clip null, until the operator goes back to
    // the picture or another row is shown.
    if (!file) {
        m_clipVideo->setStateText(ClipFeed::stateText(ClipState::Missing));
        showClipState();
        return;
    }
    m_clip = std::make_unique<ClipFeed>(m_clipVideo, *file);
    // Connected before start(), so a change reported while starting already reaches the controls.
    connect(m_clip.get(), &ClipFeed::changed, this, &JournalView::showClipState);
    m_clip->start();
    m_clip->play();
    showClipState();
}

void JournalView::closeClip()
{
    // The player goes first, so it cannot put another picture on the panel after it is cleared.
    m_clip.reset();
    // Has to be reset before showClipState(), which takes a value below 0 as closed.
    m_clipRow = -1;
    m_clipName.clear();
    m_clipVideo->clearPicture();
    m_clipVideo->setStateText({});
    m_pane->setCurrentIndex(PicturePage);
    showClipState();
}

// Sets every clip control from m_clipRow and the player's state. It runs on each change the player
// reports and after opening or closing, so no other method needs to adjust single controls.
void JournalView::showClipState()
{
    const bool open = m_clipRow >= 0;
    // No player counts as missing, which also makes playable false below.
    const ClipState state = m_clip ? m_clip->state() : ClipState::Missing;
    const bool playable = m_clip && state != ClipState::Missing && state != ClipState::Unplayable;
    m_clipPlay->setText(!open ? QStringLiteral("播放录像")
                              : state == ClipState::Playing ? QStringLiteral("暂停") : QStringLiteral("播放"));
    // With no clip open the button stays enabled, because pressing it is what opens one.
    m_clipPlay->setEnabled(!open || playable);
    for (QWidget* w : std::initializer_list<QWidget*>{m_clipSlider, m_clipTime, m_clipStep, m_clipPicture})
        w->setVisible(open);
    // playable is false without a player, so m_clip is not followed when null.
    m_clipSlider->setEnabled(playable && m_clip->durationMs() > 0);
    m_clipStep->setEnabled(playable);
    const std::int64_t duration = m_clip ? m_clip->durationMs() : 0;
    const std::int64_t position = m_clip ? m_clip->positionMs() : 0;
    // While the operator holds the handle it is left alone; the playing position would pull it
    // away from under the mouse.
    if (!m_clipSlider->isSliderDown()) {
        // Otherwise setValue() would count as the operator's move and seek the clip to where it
        // already plays.
        const QSignalBlocker quiet(m_clipSlider);
        // The slider works in int while the player counts in 64 bits; the cap of 2147483647 ms is
        // reached after almost 25 days.
        m_clipSlider->setRange(0, static_cast<int>(std::min<std::int64_t>(duration, INT32_MAX)));
        m_clipSlider->setValue(static_cast<int>(std::min<std::int64_t>(position, INT32_MAX)));
    }
    m_clipTime->setText(open ? clipTime(position) + QStringLiteral(" / ") + clipTime(duration) : QString());
}

void JournalView::exportCsv(const QString& file)
{
    if (m_exporting)
        return;
    // Held until exportDone() clears it; together with the disabled button it keeps a second
    // export from starting.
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
    JournalFilter all = filter();
    // Lifts the limit on this copy only; the list goes on reading with the filter's own.
    all.limit = -1;
    // Every matching row, however many, a line at a time; the file appears only when whole, and
    // one that was there stays as it was when the export fails.
    m_exchanges.run(
        kJournalExportExchanges,
        [result, database = journalDatabase(m_stationFolder), all, file] {
            QSaveFile out(file);
            std::string readError;
            // A write that takes fewer bytes than given counts as failed, so a full disk cannot
            // pass for success.
            const auto write = [&out](const std::string& text) {
                return out.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
            };
            // The header is tried only when the file opened, and the journal is read only when the
            // header was written.
            bool written = out.open(QIODevice::WriteOnly) && write(journalCsvHeader());
            const bool read = written
                && forEachJournalRow(
                    database, all,
                    [&](const JournalRow& row) {
                        written = write(journalCsvLine(row));
                        // Counts only rows that reached the file, for the status line.
                        result->count += written ? 1 : 0;
                        return written;
                    },
                    &readError);
            // commit() stands last so that it runs only when everything before it went well; it is
            // the step that puts the file in place.
            if (!written || !read || !out.commit()) {
                // written still true with read false means the journal failed; in the other cases
                // the reason is the file's own. If row 501 cannot be written, written is false and
                // the file's error is shown. It is taken before cancelWriting().
                result->why = written && !read ? QStringLiteral("车道记录无法读取 ") + q(readError) : out.errorString();
                out.cancelWriting();
                return;
            }
            result->written = result->read = true;
        },
        [view = QPointer<JournalView>(this), result, file] {
            // The export is carried through even when the view is gone; only the report is
            // dropped.
            if (view)
                view->exportDone(result->written && result->read, result->count, file, result->why);
        });
}

// Back on the view after the export, well or not: frees the button first, then reports.
void JournalView::exportDone(bool ok, std::size_t count, const QString& file, const QString& why)
{
    m_exporting = false;
    m_export->setEnabled(true);
    if (!ok) {
        m_status->setText(QStringLiteral("导出失败: ") + why);
        // Modal, so exportFinished goes out only after the operator has closed it; the status line
        // already shows the reason meanwhile.
        m_prompts.message(this, QStringLiteral("提示信息"), QStringLiteral("导出失败: ") + why, Prompts::Icon::Error);
    } else {
        // The path is filled in last, so a percent sign in it is not taken for a place marker.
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
    // Empty when the operator cancelled the dialog. The filters are read afterwards, in
    // exportCsv().
    if (!file.isEmpty())
        exportCsv(file);
}

void JournalView::exportClip(const QString& file)
{
    const JournalRow* row = selectedRow();
    if (m_exportingClip || !row || row->entry.clip.empty())
        return;
    // A flag apart from m_exporting, so a clip and a CSV export may be under way together.
    m_exportingClip = true;
    m_clipExport->setEnabled(false);
    m_status->setText(QStringLiteral("正在导出录像…"));
    struct Copy {
        bool ok = false;
        QString why;
    };
    auto result = std::make_shared<Copy>();
    // Copied off the window thread; the file takes its name only when whole, and one that was
    // there stays as it was when the copy fails.
    m_exchanges.run(
        kJournalExportExchanges,
        [result, source = evidencePicturePath(m_stationFolder, row->entry.clip), file] {
            // source is empty when the name gives no path in the evidence folder; that and a file
            // that does not open get the same message.
            QFile in(source ? QString::fromStdString(source->string()) : QString());
            if (!source || !in.open(QIODevice::ReadOnly)) {
                result->why = QStringLiteral("录像不存在");
                return;
            }
            QSaveFile out(file);
            bool ok = out.open(QIODevice::WriteOnly);
            // Copies 1 MiB at a time, so a long clip is not held in memory whole: 2.5 MiB takes
            // two full pieces and a half one. An empty piece ends the loop.
            for (QByteArray chunk; ok && !(chunk = in.read(1 << 20)).isEmpty();)
                ok = out.write(chunk) == chunk.size();
            // read() gives an empty piece at a failure as well as at the end, so only this check
            // keeps a clip cut short from being committed as whole.
            if (ok && in.error() != QFileDevice::NoError) {
                result->why = in.errorString();
                ok = false;
            }
            if (ok && !out.commit())
                ok = false;
            if (!ok) {
                // A reason from the reading side is kept; otherwise the failure was the written
                // file's.
                if (result->why.isEmpty())
                    result->why = out.errorString();
                out.cancelWriting();
            }
            result->ok = ok;
        },
        [view = QPointer<JournalView>(this), result, file] {
            if (view)
                view->clipExportDone(result->ok, file, result->why);
        });
}

// The counterpart of exportDone() for clips, with the same order: flag and button first, then the
// message, then the signal.
void JournalView::clipExportDone(bool ok, const QString& file, const QString& why)
{
    m_exportingClip = false;
    m_clipExport->setEnabled(true);
    if (!ok) {
        m_status->setText(QStringLiteral("导出录像失败: ") + why);
        m_prompts.message(this, QStringLiteral("提示信息"), QStringLiteral("导出录像失败: ") + why,
                          Prompts::Icon::Error);
    } else {
        m_status->setText(QStringLiteral("已导出录像到 %1").arg(file));
    }
    emit clipExportFinished(ok);
}

void JournalView::chooseClipFile()
{
    const JournalRow* row = selectedRow();
    // row is used only until the dialog opens. The refresh timer runs on while it is up and may
    // replace the rows, so exportClip() looks the selection up again.
    if (!row || row->entry.clip.empty())
        return;
    const QString file = QFileDialog::getSaveFileName(
        this, QStringLiteral("导出录像"),
        QString::fromStdString(std::filesystem::path(row->entry.clip).filename().string()),
        QStringLiteral("MP4 (*.mp4)"));
    if (!file.isEmpty())
        exportClip(file);
}

void JournalView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Reads at once, as the timer's first tick comes only after kRefreshMs, 5 seconds.
    refresh();
    m_timer->start();
}

void JournalView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Ends the regular reads while hidden. A read already under way still finishes and fills the
    // table.
    m_timer->stop();
    // A clip left playing behind another tab would go on decoding for nobody.
    if (m_clip)
        m_clip->pause();
}

namespace {
constexpr std::string_view kJournalWindowSection = "JOURNALWINDOW";
constexpr std::string_view kGeometryKey = "GEOMETRY";
} // namespace

// Has no parent, so it is a top-level window; the view inside is the same as on the tab, with its
// own filters, selection and clip.
JournalWindow::JournalWindow(std::filesystem::path stationFolder, Prompts& prompts, Exchanges* exchanges)
{
    setObjectName(QStringLiteral("JournalWindow"));
    setWindowTitle(QStringLiteral("车道记录"));
    // The window deletes itself when closed, so whoever opened it must not delete it again or keep
    // a plain pointer. Work still running is covered by the QPointer checks in the view.
    setAttribute(Qt::WA_DeleteOnClose);
    m_view = new JournalView(std::move(stationFolder), prompts, this, exchanges);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_view);
    std::string geometry;
    // The last argument is 0 to read here and 1 to write in closeEvent(). With nothing stored, or
    // a geometry Qt does not accept, the size below is used.
    if (settingsValue(kJournalWindowSection, kGeometryKey, geometry, 0)
        && restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(geometry))))
        return;
    resize(1280, 800);
}

void JournalWindow::closeEvent(QCloseEvent* event)
{
    // saveGeometry() gives raw bytes; base64 makes them plain text that fits a settings value, and
    // the constructor decodes it again.
    std::string geometry = saveGeometry().toBase64().toStdString();
    settingsValue(kJournalWindowSection, kGeometryKey, geometry, 1);
    QWidget::closeEvent(event);
}

} // namespace station
