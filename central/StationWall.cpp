/*
 * Draws all stations as a grid of tiles on one widget instead of one widget per station. Tile
 * positions follow from a station's index in the model's list and the current width, and painting,
 * hit testing and sizing share that arithmetic. The index from key to position is a cache built by
 * relayout, which has to run after the station list changes; after that, changed repaints only the
 * tiles named. Painting also writes to the model: it clears the time stamps of lane states waiting
 * to be painted, after reporting their age to the probe if one is set.
 */
#include "central/StationWall.h"

#include "central/CentralModel.h"
#include "util/WeightFormat.h"

#include <QDateTime>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

namespace station::central {

namespace {

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A lane without data shows "--", which differs from a known lane with no plate; the weight is
// added only when there is one.
QString laneLine(const StationInfo& station, Lane lane)
{
    const LaneView& view = station.lanes[lane == Lane::Arrival ? 0 : 1];
    QString line = fromUtf8(std::string(laneLabel(lane))) + QLatin1Char(' ');
    if (!view.known)
        return line + QStringLiteral("--");
    line += view.state.plate.empty() ? QStringLiteral("无车") : fromUtf8(view.state.plate);
    if (view.state.weight)
        line += QLatin1Char(' ') + QString::fromStdString(formatWeight(*view.state.weight)) + QStringLiteral("吨");
    return line;
}

// An unknown lane gives an empty string, not a missing line, so the later lines of the tile keep
// their places.
QString statusLine(const StationInfo& station, Lane lane)
{
    const LaneView& view = station.lanes[lane == Lane::Arrival ? 0 : 1];
    return view.known ? QStringLiteral("  ") + fromUtf8(view.state.status) : QString();
}

} // namespace

StationWall::StationWall(CentralModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("pnl_wall"));
    // Qt no longer clears the background before painting, so paintEvent must fill the whole dirty
    // area itself or old pixels stay in the gaps.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_nameFont = font();
    m_nameFont.setPixelSize(14);
    m_nameFont.setBold(true);
    m_lineFont = font();
    m_lineFont.setPixelSize(12);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The height depends on how many columns fit the width, so layouts have to ask heightForWidth.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void StationWall::setPaintProbe(std::function<void(std::int64_t)> probe)
{
    m_probe = std::move(probe);
}

int StationWall::columns() const
{
    // One gap stands at the left and one after each tile, so n columns need kGap + n * (kTileWidth
    // + kGap). A widget narrower than one tile still gets one column, which keeps the divisions by
    // the column count valid.
    return std::max(1, (width() - kGap) / (kTileWidth + kGap));
}

// Tiles run left to right, then down: with 3 columns, index 7 lands in column 7 % 3 = 1 and row 7
// / 3 = 2.
QRect StationWall::rectAt(int index) const
{
    const int cols = columns();
    return {kGap + (index % cols) * (kTileWidth + kGap), kGap + (index / cols) * (kTileHeight + kGap), kTileWidth,
            kTileHeight};
}

int StationWall::heightForWidth(int width) const
{
    // Uses the width asked about, not the widget's own, but must keep the same formula as
    // columns().
    const int cols = std::max(1, (width - kGap) / (kTileWidth + kGap));
    // Rounds up so a partly filled row counts: 7 stations in 3 columns give (7 + 2) / 3 = 3 rows.
    // No stations give 0 rows and a height of one gap.
    const int rows = (static_cast<int>(m_model.stations().size()) + cols - 1) / cols;
    return kGap + rows * (kTileHeight + kGap);
}

QSize StationWall::sizeHint() const
{
    return {kGap + 6 * (kTileWidth + kGap), heightForWidth(kGap + 6 * (kTileWidth + kGap))};
}

// Rebuilds the positions from the model's order. Until it runs, changed and tileRect do not find a
// newly added station, although painting reads the list directly.
void StationWall::relayout()
{
    m_index.clear();
    const auto& stations = m_model.stations();
    for (std::size_t i = 0; i < stations.size(); ++i)
        m_index.emplace(stations[i]->key, static_cast<int>(i));
    setMinimumHeight(heightForWidth(width()));
    updateGeometry();
    update();
}

void StationWall::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A new width can change the column count and so the rows needed; the minimum height keeps a
    // layout from cutting off the lower rows.
    setMinimumHeight(heightForWidth(width()));
}

void StationWall::changed(const std::set<std::string>& keys)
{
    // Qt merges these updates into a later paint event. Keys that have no tile are skipped.
    for (const std::string& key : keys)
        if (const auto it = m_index.find(key); it != m_index.end())
            update(rectAt(it->second));
}

QRect StationWall::tileRect(const std::string& key) const
{
    const auto it = m_index.find(key);
    return it == m_index.end() ? QRect() : rectAt(it->second);
}

std::string StationWall::stationAt(const QPoint& point) const
{
    const int cols = columns();
    const int col = (point.x() - kGap) / (kTileWidth + kGap);
    const int row = (point.y() - kGap) / (kTileHeight + kGap);
    // Right of the last column the index would run into the next row: with 3 columns, column 3 of
    // row 0 would give index 3, the first tile of row 1.
    if (point.x() < kGap || point.y() < kGap || col >= cols)
        return {};
    const int index = row * cols + col;
    const auto& stations = m_model.stations();
    // The rectangle test rejects points in the gaps between tiles, which the divisions assign to
    // the tile before the gap.
    if (index < 0 || index >= static_cast<int>(stations.size()) || !rectAt(index).contains(point))
        return {};
    return stations[static_cast<std::size_t>(index)]->key;
}

StationWall::Look StationWall::tileLook(const std::string& key) const
{
    // Grey wins over alarm: a station that is not live stays grey even with open alarms, though
    // paintTile still writes their count.
    const StationInfo* station = m_model.station(key);
    if (!station || !station->live)
        return Look::Grey;
    return station->openAlarms > 0 ? Look::Alarm : Look::Live;
}

QStringList StationWall::tileTexts(const std::string& key) const
{
    const StationInfo* station = m_model.station(key);
    if (!station)
        return {};
    QString head = fromUtf8(station->station) + QStringLiteral("  ") + fromUtf8(station->site);
    if (station->online == false)
        head += QStringLiteral("  离线");
    return {head, laneLine(*station, Lane::Arrival), statusLine(*station, Lane::Arrival), laneLine(*station, Lane::Leave),
            statusLine(*station, Lane::Leave)};
}

// The station is not const because painting clears its lanes' waiting stamps.
void StationWall::paintTile(QPainter& painter, const QRect& rect, StationInfo& station)
{
    const Look look = tileLook(station.key);
    const QColor background = look == Look::Grey ? QColor(200, 200, 200)
                              : look == Look::Alarm ? QColor(255, 200, 190)
                                                    : QColor(255, 255, 255);
    const QColor text = look == Look::Grey ? QColor(96, 96, 96) : QColor(0, 0, 0);
    painter.fillRect(rect, background);
    painter.setPen(look == Look::Alarm ? QPen(Qt::red, 2) : QPen(QColor(128, 128, 128)));
    // An outline drawn by drawRect reaches one pixel past the right and bottom of its rectangle,
    // hence the shrink.
    painter.drawRect(rect.adjusted(0, 0, -1, -1));

    const QStringList lines = tileTexts(station.key);
    const QRect inner = rect.adjusted(5, 3, -5, -3);
    // The alarm count keeps its corner; the station's name gives way to it.
    const QString alarms = station.openAlarms > 0 ? QStringLiteral("报警%1").arg(station.openAlarms) : QString();
    const int alarmsWidth = alarms.isEmpty() ? 0 : QFontMetrics(m_nameFont).horizontalAdvance(alarms) + 6;
    int y = inner.top();
    for (int i = 0; i < lines.size(); ++i) {
        const QFont& font = i == 0 ? m_nameFont : m_lineFont;
        painter.setFont(font);
        // The five lines take 18 + 4 * 16 = 82 pixels below the inset; a taller font or another
        // line needs room in kTileHeight.
        const int height = i == 0 ? 18 : 16;
        QColor colour = text;
        if (i == 2 || i == 4)
            colour = look == Look::Grey ? text : QColor(0, 0, 160);
        painter.setPen(colour);
        const int width = inner.width() - (i == 0 ? alarmsWidth : 0);
        const QRect line(inner.left(), y, width, height);
        painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, QFontMetrics(font).elidedText(lines[i], Qt::ElideRight, width));
        y += height;
    }
    if (!alarms.isEmpty()) {
        painter.setFont(m_nameFont);
        painter.setPen(Qt::red);
        painter.drawText(inner, Qt::AlignRight | Qt::AlignTop, alarms);
    }

    if (m_probe) {
        const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
        for (LaneView& lane : station.lanes) {
            // A stamp of 0 means nothing new is waiting. A state stamped 1000 and painted at 1120
            // reports 120 ms once; the reset keeps later repaints of the same state from being
            // reported again.
            if (lane.unpaintedSinceMs > 0)
                m_probe(now - lane.unpaintedSinceMs);
            lane.unpaintedSinceMs = 0;
        }
    } else {
        // Cleared without a probe too, so one set later does not report delays from long ago.
        for (LaneView& lane : station.lanes)
            lane.unpaintedSinceMs = 0;
    }
}

void StationWall::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRect dirty = event->rect();
    painter.fillRect(dirty, palette().color(QPalette::Window));
    const auto& stations = m_model.stations();
    const int cols = columns();
    // A dirty area starting in the top margin can give a negative row, so it is held at 0.
    const int firstRow = std::max(0, (dirty.top() - kGap) / (kTileHeight + kGap));
    const int lastRow = (dirty.bottom() - kGap) / (kTileHeight + kGap);
    for (int row = firstRow; row <= lastRow; ++row) {
        for (int col = 0; col < cols; ++col) {
            const int index = row * cols + col;
            // Indexes only grow from here on, so the first one past the end finishes the whole
            // paint.
            if (index >= static_cast<int>(stations.size()))
                return;
            const QRect rect = rectAt(index);
            if (rect.intersects(dirty))
                paintTile(painter, rect, *stations[static_cast<std::size_t>(index)]);
        }
    }
}

void StationWall::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A double click in a gap or past the last tile gives an empty key and opens nothing.
    const std::string key = stationAt(event->position().toPoint());
    if (!key.empty())
        emit stationOpened(QString::fromStdString(key));
}

} // namespace station::central
