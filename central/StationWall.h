#pragma once

#include <QWidget>

#include <functional>
#include <set>
#include <string>
#include <unordered_map>

namespace station::central {

class CentralModel;
struct StationInfo;

// The wall of station tiles, painted by one widget: a tile per station in the model's order,
// as many columns as fit. Only tiles that changed are painted again, so a thousand lanes a
// second cost a few small repaints per look, not a wall of widgets.
class StationWall : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTileWidth = 172;
    static constexpr int kTileHeight = 88;
    static constexpr int kGap = 4;

    explicit StationWall(CentralModel& model, QWidget* parent = nullptr);

    // Stations came: sizes and positions again, everything repainted.
    void relayout();
    // These stations' tiles are painted again.
    void changed(const std::set<std::string>& keys);
    // Told, for each lane state first painted, how long ago it was published (ms).
    void setPaintProbe(std::function<void(std::int64_t latencyMs)> probe);

    // The tile's place, for tests and the station view; an empty rectangle when unknown.
    QRect tileRect(const std::string& key) const;
    std::string stationAt(const QPoint& point) const;
    // What the tile shows, as one text per line (tests read the wall through it).
    QStringList tileTexts(const std::string& key) const;
    enum class Look { Live, Alarm, Grey };
    Look tileLook(const std::string& key) const;

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

signals:
    void stationOpened(const QString& key);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int columns() const;
    QRect rectAt(int index) const;
    void paintTile(QPainter& painter, const QRect& rect, StationInfo& station);

    CentralModel& m_model;
    std::unordered_map<std::string, int> m_index;
    std::function<void(std::int64_t)> m_probe;
    QFont m_nameFont;
    QFont m_lineFont;
};

} // namespace station::central
