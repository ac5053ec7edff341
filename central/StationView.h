#pragma once

#include "central/CentralMessages.h"

#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QTableWidget;

namespace station::central {

class CentralModel;
struct StoredEvent;
struct StoredEvidence;

// One station up close (a double click on its tile): both lanes, its live events newest
// first, the weighing pictures, and the lane commands. Pictures are decoded on a worker
// thread; the newest asked for is the one shown.
class StationView : public QDialog {
    Q_OBJECT
public:
    static constexpr int kEventRows = 200;
    static constexpr int kMaxPictureSide = 4096;

    StationView(const CentralModel& model, std::string key, QWidget* parent = nullptr);
    ~StationView() override;

    const std::string& key() const { return m_key; }
    void refreshLanes();
    // Events of any station; this view keeps its own.
    void addEvents(const std::vector<const StoredEvent*>& events);
    void addEvidence(const StoredEvidence& evidence);
    // The journal id of the picture shown (0: none), for tests.
    std::int64_t shownPicture() const { return m_shownPicture; }

signals:
    void commandRequested(const QString& stationKey, int action, int lane);

private:
    void showPicture(const StoredEvidence& evidence);
    void eventSelected();

    const CentralModel& m_model;
    const std::string m_key;
    QLabel* m_lanes[2] = {nullptr, nullptr};
    QTableWidget* m_events = nullptr;
    QLabel* m_picture = nullptr;
    QLabel* m_pictureCaption = nullptr;
    std::vector<std::int64_t> m_rowIds; // journal id per row
    std::int64_t m_shownPicture = 0;
    std::uint64_t m_pictureAsked = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace station::central
