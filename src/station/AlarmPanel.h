#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QPushButton;
class QTableWidget;
class QTimer;

namespace station {

class BackendApi;
class Exchanges;
class Prompts;
struct OpenAlarm;
struct StationSettings;

// The open alarms of both lanes, above the vehicle lists of the Monitor: kind and figures,
// lane, plate, time; a sound when a new one comes; hidden while there is none. The operator
// accepts ("放行"), refuses ("退回") or acknowledges ("确认") the selected one with his name and
// the weight-correction password (the backend's "print" login); the decision goes to the lane's
// instance through the lane commands and the alarm leaves the list once that instance took it.
// Reads, the password check and the posting run through the exchanges, never on the window.
class AlarmPanel : public QWidget {
    Q_OBJECT
public:
    AlarmPanel(std::filesystem::path stationFolder, Prompts& prompts, BackendApi& backend,
               const StationSettings& settings, Exchanges& exchanges, QWidget* parent = nullptr);
    ~AlarmPanel() override;

    // Reads the open alarms again (a timer does it every 2 s while the Monitor runs).
    void refresh();
    int alarmCount() const;
    // The decision buttons, for the selected alarm.
    void decide(int commandKind);

signals:
    void refreshed();
    // A decision was posted (true) or not (false, with the reason shown).
    void decided(bool posted);

private:
    void show(const std::vector<OpenAlarm>& alarms);

    const std::filesystem::path m_database;
    Prompts& m_prompts;
    BackendApi& m_backend;
    const StationSettings& m_settings;
    Exchanges& m_exchanges;
    QTableWidget* m_table = nullptr;
    QTimer* m_timer = nullptr;
    std::vector<std::string> m_ids;
    std::vector<int> m_lanes;
    std::vector<std::string> m_plates;
    std::vector<std::string> m_owners;
    std::set<std::string> m_heard;
    bool m_reading = false;
    bool m_deciding = false;
    // Guards the callbacks of exchanges that end after the panel is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace station
