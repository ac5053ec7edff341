#include "station/JournalView.h"

#include "services/SqliteLaneJournal.h"
#include "station/Prompts.h"
#include "util/WeightFormat.h"

#include <QCheckBox>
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
#include <QTableWidget>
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

enum Column { ColTime, ColLane, ColPlate, ColOrder, ColKind, ColCode, ColText, ColWeight, ColMode, ColCount };
constexpr int kIdRole = Qt::UserRole;
constexpr int kPictureRole = Qt::UserRole + 1;

std::int64_t startOfDayMs(const QDate& date)
{
    return date.startOfDay().toMSecsSinceEpoch();
}

} // namespace

JournalView::JournalView(std::filesystem::path stationFolder, Prompts& prompts, QWidget* parent)
    : QWidget(parent)
    , m_stationFolder(std::move(stationFolder))
    , m_prompts(prompts)
{
    setObjectName(QStringLiteral("JournalView"));
    m_plate = new QLineEdit(this);
    m_plate->setObjectName(QStringLiteral("journalPlate"));
    m_plate->setPlaceholderText(QStringLiteral("车牌(部分)"));
    m_lane = new QComboBox(this);
    m_lane->setObjectName(QStringLiteral("journalLane"));
    m_lane->addItem(QStringLiteral("全部车道"), QString());
    for (JournalLane lane : {JournalLane::Arrival, JournalLane::Leave})
        m_lane->addItem(q(journalLaneLabel(lane)), q(journalLaneName(lane)));
    m_kind = new QComboBox(this);
    m_kind->setObjectName(QStringLiteral("journalKind"));
    m_kind->addItem(QStringLiteral("全部事件"), QString());
    for (JournalKind kind : kJournalKinds)
        m_kind->addItem(q(journalKindLabel(kind)), q(journalKindName(kind)));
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
    auto* exportButton = new QPushButton(QStringLiteral("导出"), this);
    exportButton->setObjectName(QStringLiteral("journalExport"));

    auto* filters = new QHBoxLayout;
    filters->addWidget(m_plate, 2);
    filters->addWidget(m_lane);
    filters->addWidget(m_kind);
    filters->addWidget(m_byDate);
    filters->addWidget(m_from);
    filters->addWidget(new QLabel(QStringLiteral("至"), this));
    filters->addWidget(m_to);
    filters->addWidget(search);
    filters->addWidget(exportButton);

    m_table = new QTableWidget(0, ColCount, this);
    m_table->setObjectName(QStringLiteral("journalTable"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("时间"), QStringLiteral("车道"), QStringLiteral("车牌"),
                                        QStringLiteral("单号"), QStringLiteral("事件"), QStringLiteral("代码"),
                                        QStringLiteral("说明"), QStringLiteral("重量"), QStringLiteral("实例")});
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
    connect(exportButton, &QPushButton::clicked, this, &JournalView::chooseExportFile);
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &JournalView::showPicture);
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
        f.fromMs = startOfDayMs(m_from->date());
        f.toMs = startOfDayMs(m_to->date().addDays(1));
    }
    return f;
}

void JournalView::refresh()
{
    std::int64_t selectedId = -1;
    if (const QList<QTableWidgetItem*> chosen = m_table->selectedItems(); !chosen.isEmpty())
        selectedId = m_table->item(chosen.front()->row(), ColTime)->data(kIdRole).toLongLong();
    const int scroll = m_table->verticalScrollBar() ? m_table->verticalScrollBar()->value() : 0;

    std::string error;
    const std::vector<JournalRow> rows = readJournal(journalDatabase(m_stationFolder), filter(), &error);

    const QSignalBlocker quiet(m_table);
    m_table->clearSelection();
    m_table->setRowCount(static_cast<int>(rows.size()));
    int reselect = -1;
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const JournalRow& row = rows[static_cast<std::size_t>(r)];
        const JournalEntry& e = row.entry;
        const auto kind = journalKindFromName(row.kindName);
        const QString cells[ColCount] = {
            QDateTime::fromMSecsSinceEpoch(e.timeMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
            q(journalLaneLabel(e.lane)),
            q(e.plate),
            q(e.orderId),
            kind ? q(journalKindLabel(*kind)) : q(row.kindName),
            q(e.code),
            q(e.text),
            e.weight ? q(formatWeight(*e.weight)) : QString(),
            q(e.mode),
        };
        for (int c = 0; c < ColCount; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            if (c == ColTime) {
                item->setData(kIdRole, static_cast<qlonglong>(row.id));
                item->setData(kPictureRole, q(e.picture));
            }
            m_table->setItem(r, c, item);
        }
        if (row.id == selectedId)
            reselect = r;
    }
    if (reselect >= 0)
        m_table->selectRow(reselect);
    if (m_table->verticalScrollBar())
        m_table->verticalScrollBar()->setValue(scroll);
    m_status->setText(error.empty() ? QStringLiteral("共 %1 条").arg(rows.size()) : q(error));
    showPicture();
}

void JournalView::showPicture()
{
    const QList<QTableWidgetItem*> chosen = m_table->selectedItems();
    const QString picture =
        chosen.isEmpty() ? QString() : m_table->item(chosen.front()->row(), ColTime)->data(kPictureRole).toString();
    if (picture.isEmpty()) {
        m_picture->clear();
        m_picture->setText(chosen.isEmpty() ? QString() : QStringLiteral("无图片"));
        return;
    }
    const auto file = evidencePicturePath(m_stationFolder, picture.toStdString());
    QPixmap pixmap;
    if (!file || !pixmap.load(QString::fromStdString(file->string()))) {
        m_picture->clear();
        m_picture->setText(QStringLiteral("图片不存在"));
        return;
    }
    m_picture->setPixmap(pixmap.scaled(m_picture->size().expandedTo(QSize(240, 160)), Qt::KeepAspectRatio,
                                       Qt::SmoothTransformation));
}

bool JournalView::exportCsv(const QString& file)
{
    // Every matching row, however many, a line at a time; the file appears only when whole, and
    // one that was there stays as it was when the export fails.
    JournalFilter all = filter();
    all.limit = -1;
    QSaveFile out(file);
    std::size_t count = 0;
    std::string readError;
    const auto write = [&out](const std::string& text) {
        return out.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
    };
    bool written = out.open(QIODevice::WriteOnly) && write(journalCsvHeader());
    const bool read = written
        && forEachJournalRow(
            journalDatabase(m_stationFolder), all,
            [&](const JournalRow& row) {
                written = write(journalCsvLine(row));
                count += written ? 1 : 0;
                return written;
            },
            &readError);
    if (!written || !read || !out.commit()) {
        const QString why = written && !read ? QStringLiteral("车道记录无法读取 ") + q(readError) : out.errorString();
        out.cancelWriting();
        m_status->setText(QStringLiteral("导出失败: ") + why);
        m_prompts.message(this, QStringLiteral("提示信息"), QStringLiteral("导出失败: ") + why, Prompts::Icon::Error);
        return false;
    }
    m_status->setText(QStringLiteral("已导出 %1 条到 %2").arg(count).arg(file));
    return true;
}

void JournalView::chooseExportFile()
{
    const QString file = QFileDialog::getSaveFileName(
        this, QStringLiteral("导出车道记录"),
        QStringLiteral("车道记录_%1.csv").arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd"))),
        QStringLiteral("CSV (*.csv)"));
    if (!file.isEmpty())
        exportCsv(file);
}

void JournalView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refresh();
    m_timer->start();
}

void JournalView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

} // namespace station
