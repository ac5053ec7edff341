/*
 * Fills and refreshes the dialog for a single station, reading the model through a const reference
 * and changing nothing in it. The constructor builds the widgets first, then loads lanes, past
 * events and a stored picture through the same methods that later updates use. Button clicks leave
 * as a signal, so confirming and sending happen elsewhere. Each picture travels from the GUI
 * thread to a pool thread for decoding and back through the application's event queue, where a
 * request counter and a shared alive flag decide whether the result may still be shown.
 */
#include "central/StationView.h"

#include "central/CentralModel.h"
#include "util/WeightFormat.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QThreadPool>
#include <QVBoxLayout>

namespace station::central {

namespace {

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Shows the time in the console's own time zone, not the station's.
QString timeText(std::int64_t ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString barrierText(Barrier barrier)
{
    return barrier == Barrier::Open ? QStringLiteral("开") : barrier == Barrier::Closed ? QStringLiteral("关") : QStringLiteral("未知");
}

QString curtainText(Curtain curtain)
{
    return curtain == Curtain::Blocked ? QStringLiteral("遮挡") : curtain == Curtain::Clear ? QStringLiteral("正常") : QStringLiteral("未知");
}

// A picture from outside: its size is read from the header before anything is decoded, and
// a picture larger than any camera's is refused before it can take the memory.
QImage decodePicture(const std::string& jpeg)
{
    // The buffer reads from this array without copying it, so the array has to outlive both the
    // buffer and the reader.
    QByteArray bytes(jpeg.data(), static_cast<qsizetype>(jpeg.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    // The limit is in megabytes and is static in Qt, so it holds for every image reader in the
    // process. A 4096 x 4096 picture at 4 bytes a pixel takes exactly 64 MB, the largest the side
    // check below lets through.
    reader.setAllocationLimit(64);
    const QSize size = reader.size();
    // A header without a readable size counts as a refusal too. A side of 4096 passes and 4097
    // does not; the null image returned is what showPicture reports as not displayable.
    if (!size.isValid() || size.width() > StationView::kMaxPictureSide || size.height() > StationView::kMaxPictureSide)
        return {};
    return reader.read();
}

} // namespace

StationView::StationView(const CentralModel& model, std::string key, QWidget* parent)
    : QDialog(parent)
    , m_model(model)
    , m_key(std::move(key))
{
    setObjectName(QStringLiteral("FrmStation"));
    // The model may not know the station; the title then falls back to the bare key and the lane
    // labels stay empty.
    const StationInfo* info = m_model.station(m_key);
    setWindowTitle(info ? fromUtf8(info->station) + QStringLiteral(" (") + fromUtf8(info->site) + QStringLiteral(")")
                        : fromUtf8(m_key));
    resize(1100, 700);

    auto* layout = new QVBoxLayout(this);
    auto* lanes = new QGridLayout;
    for (const Lane lane : {Lane::Arrival, Lane::Leave}) {
        // Row 0 is the arrival lane and row 1 the leaving lane, the same order as
        // StationInfo::lanes, which refreshLanes relies on.
        const int row = lane == Lane::Arrival ? 0 : 1;
        auto* label = new QLabel(this);
        label->setObjectName(QStringLiteral("lbl_lane_%1").arg(QLatin1String(laneName(lane).data())));
        m_lanes[row] = label;
        lanes->addWidget(label, row, 0);
        // Only the opening command differs by lane; Say and ClearLane are shared and tell the
        // lanes apart by the signal's lane argument.
        const Action open = lane == Lane::Arrival ? Action::OpenEntry : Action::OpenExit;
        int column = 1;
        for (const Action action : {open, Action::Say, Action::ClearLane}) {
            auto* button = new QPushButton(fromUtf8(std::string(actionLabel(action))), this);
            button->setObjectName(QStringLiteral("btn_%1_%2").arg(QLatin1String(actionName(action).data()),
                                                                 QLatin1String(laneName(lane).data())));
            // Buttons in a QDialog are auto-default, so pressing Enter elsewhere in the dialog
            // could otherwise click one and request a lane command.
            button->setAutoDefault(false);
            connect(button, &QPushButton::clicked, this, [this, action, lane] {
                emit commandRequested(QString::fromStdString(m_key), static_cast<int>(action), static_cast<int>(lane));
            });
            lanes->addWidget(button, row, column++);
        }
    }
    lanes->setColumnStretch(0, 1);
    layout->addLayout(lanes);

    auto* split = new QSplitter(Qt::Horizontal, this);
    // The seven columns must match the header labels here and the cells array in addEvents, in
    // number and order.
    m_events = new QTableWidget(0, 7, split);
    m_events->setObjectName(QStringLiteral("tbl_events"));
    m_events->setHorizontalHeaderLabels({QStringLiteral("编号"), QStringLiteral("时间"), QStringLiteral("车道"),
                                         QStringLiteral("车牌"), QStringLiteral("类型"), QStringLiteral("内容"),
                                         QStringLiteral("重量")});
    m_events->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_events->setSelectionMode(QAbstractItemView::SingleSelection);
    m_events->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_events->verticalHeader()->hide();
    m_events->horizontalHeader()->setSectionResizeMode(5, QHeaderView::Stretch);
    connect(m_events, &QTableWidget::itemSelectionChanged, this, &StationView::eventSelected);
    auto* pictureBox = new QWidget(split);
    auto* pictureLayout = new QVBoxLayout(pictureBox);
    m_pictureCaption = new QLabel(QStringLiteral("称重图片"), pictureBox);
    m_picture = new QLabel(pictureBox);
    m_picture->setObjectName(QStringLiteral("lbl_evidence"));
    // An explicit minimum overrides the one QLabel derives from its pixmap, so a large picture
    // does not stop the splitter from shrinking this side.
    m_picture->setMinimumSize(320, 240);
    m_picture->setAlignment(Qt::AlignCenter);
    m_picture->setStyleSheet(QStringLiteral("background: black; color: white;"));
    m_picture->setText(QStringLiteral("无图片"));
    pictureLayout->addWidget(m_pictureCaption);
    pictureLayout->addWidget(m_picture, 1);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    layout->addWidget(split, 1);

    refreshLanes();
    auto known = m_model.events(m_key, kEventRows);
    // addEvents puts each event on top of the last, so the list has to run from oldest to newest
    // for the newest to end in row 0.
    std::reverse(known.begin(), known.end());
    addEvents(known);
    if (const StoredEvidence* evidence = m_model.evidence(m_key))
        showPicture(*evidence);
}

StationView::~StationView()
{
    *m_alive = false;
}

// Rewrites both lane labels from the model's current state. If the station is unknown, the labels
// keep their old text.
void StationView::refreshLanes()
{
    const StationInfo* info = m_model.station(m_key);
    if (!info)
        return;
    for (const Lane lane : {Lane::Arrival, Lane::Leave}) {
        const LaneView& view = info->lanes[lane == Lane::Arrival ? 0 : 1];
        QString text = fromUtf8(std::string(laneLabel(lane))) + QStringLiteral(": ");
        if (!view.known) {
            m_lanes[lane == Lane::Arrival ? 0 : 1]->setText(text + QStringLiteral("无数据"));
            continue;
        }
        const LaneState& s = view.state;
        text += (s.plate.empty() ? QStringLiteral("无车") : fromUtf8(s.plate)) + QStringLiteral("  ");
        text += s.weight ? QString::fromStdString(formatWeight(*s.weight)) + QStringLiteral("吨") : QStringLiteral("--");
        // Stability is optional: when the station did not report it, neither word is shown, rather
        // than claiming the weight is unstable.
        if (s.stable)
            text += *s.stable ? QStringLiteral(" 稳定") : QStringLiteral(" 不稳");
        text += QStringLiteral("  光栅 ") + curtainText(s.curtains[0]) + QLatin1Char('/') + curtainText(s.curtains[1]);
        text += QStringLiteral("  道闸 ") + barrierText(s.barrier);
        text += QStringLiteral("  ") + fromUtf8(s.status);
        text += QStringLiteral("  (") + timeText(s.timeMs) + QLatin1Char(')');
        m_lanes[lane == Lane::Arrival ? 0 : 1]->setText(text);
    }
}

// Inserts in the order given, so callers pass older events first. Texts and ids are copied into
// the table and m_rowIds, and the pointers are not kept after the call.
void StationView::addEvents(const std::vector<const StoredEvent*>& events)
{
    m_events->setUpdatesEnabled(false);
    for (const StoredEvent* stored : events) {
        if (stored->stationKey != m_key)
            continue;
        const StationEvent& e = stored->event;
        m_events->insertRow(0);
        const QString cells[] = {QString::number(e.id), timeText(e.timeMs), fromUtf8(e.lane), fromUtf8(e.plate),
                                 fromUtf8(e.kind), fromUtf8(e.text),
                                 e.weight ? QString::fromStdString(formatWeight(*e.weight)) : QString()};
        for (int c = 0; c < 7; ++c)
            m_events->setItem(0, c, new QTableWidgetItem(cells[c]));
        // m_rowIds mirrors the table row by row, because eventSelected uses the row number to find
        // the journal id. Every insert or removal in one needs the same in the other.
        m_rowIds.insert(m_rowIds.begin(), e.id);
        // The table holds at most 200 rows: the 201st event pushes out the bottom row, which is
        // the oldest when events come in order.
        if (m_events->rowCount() > kEventRows) {
            m_events->removeRow(m_events->rowCount() - 1);
            m_rowIds.pop_back();
        }
    }
    m_events->setUpdatesEnabled(true);
}

// A new picture of this station replaces the one on display, even if the operator had picked that
// one by selecting an event.
void StationView::addEvidence(const StoredEvidence& evidence)
{
    if (evidence.stationKey == m_key)
        showPicture(evidence);
}

void StationView::eventSelected()
{
    // The current row is -1 when there is none. An event without stored evidence leaves the
    // previous picture and its caption in place.
    const int row = m_events->currentRow();
    if (row < 0 || row >= static_cast<int>(m_rowIds.size()))
        return;
    if (const StoredEvidence* evidence = m_model.evidence(m_key, m_rowIds[static_cast<std::size_t>(row)]))
        showPicture(*evidence);
}

// Starts decoding and returns at once; the labels and m_shownPicture change later, on the GUI
// thread, if this request is still the newest.
void StationView::showPicture(const StoredEvidence& evidence)
{
    // Decodes can finish out of order. If requests 4 and 5 are running and 4 ends last, 4 no
    // longer equals m_pictureAsked and its image is dropped.
    const std::uint64_t asked = ++m_pictureAsked;
    const std::int64_t journalId = evidence.journalId;
    QPointer<StationView> self(this);
    // The task captures its own values instead of the evidence reference, which may be gone by the
    // time a pool thread runs it.
    QThreadPool::globalInstance()->start([self, alive = m_alive, asked, journalId, jpeg = evidence.jpeg] {
        QImage image = decodePicture(*jpeg);
        // The result is posted to the application object, not to the view, because the view may be
        // destroyed while the worker is still decoding.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, alive, asked, journalId, image = std::move(image)] {
                // The destructor clears the flag and this runs on the GUI thread as well, so the
                // view cannot disappear between the check and the lines below.
                if (!*alive || !self || asked != self->m_pictureAsked)
                    return;
                self->m_pictureCaption->setText(QStringLiteral("称重图片 #%1").arg(journalId));
                if (image.isNull()) {
                    self->m_picture->setPixmap(QPixmap());
                    self->m_picture->setText(QStringLiteral("图片无法显示"));
                    // The caption still names the failed picture, but 0 records that no picture is
                    // on display.
                    self->m_shownPicture = 0;
                    return;
                }
                // QPixmap belongs to the GUI thread, which is why the worker hands over a QImage.
                // Scaling uses the label's size at this moment; a later resize does not scale it
                // again.
                self->m_picture->setPixmap(QPixmap::fromImage(image).scaled(self->m_picture->size(), Qt::KeepAspectRatio,
                                                                             Qt::SmoothTransformation));
                self->m_shownPicture = journalId;
            },
            Qt::QueuedConnection);
    });
}

} // namespace station::central
