#pragma once

#include "central/CentralMessages.h"
#include "central/CentralModel.h"
#include "central/CentralSettings.h"

#include <QMainWindow>
#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

class QLabel;
class QScrollArea;
class QTableWidget;
class QTimer;

namespace station::central {

class BrokerLink;
class CentralLog;
class CentralPrompts;
class StationView;
class StationWall;

// The central room's console: the wall of stations, the alarms of all of them, the commands
// sent and their answers, and a view of one station at a time. The window takes what came
// from the broker on a short timer and repaints only what changed.
class CentralWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kApplyMs = 150;
    static constexpr int kLivenessMs = 1000;
    static constexpr int kMalformedLogMs = 10000;

    // folder: the console's folder (settings, Log/). paintLog: when not empty, a line
    // "<painted ms> <latency ms>" per lane state painted on the wall is appended to it.
    CentralWindow(std::filesystem::path folder, CentralPrompts& prompts, std::filesystem::path paintLog = {},
                  QWidget* parent = nullptr);
    ~CentralWindow() override;

    const CentralModel& model() const { return m_model; }
    StationWall& wall() { return *m_wall; }
    CentralLog& log() { return *m_log; }
    BrokerLink& broker() { return *m_broker; }
    const CentralSettings& settings() const { return m_settings; }
    // Applies what came from the broker now (the timer does it every kApplyMs).
    void applyIncoming();
    StationView* openStation(const std::string& key);
    StationView* stationView(const std::string& key) const;
    // Sends a command to a station after the operator confirmed it; false when not sent.
    bool sendCommand(const std::string& stationKey, Action action, Lane lane, const std::string& alarm = {});
    // The alarm list's buttons, for the selected row.
    void decideAlarm(Action action);
    void openSettings();
    // Messages refused since the start.
    std::uint64_t refusedMessages() const { return m_refusedTotal; }

private:
    void connectBroker();
    void showAlarms();
    void showCommands();
    void logRefused(bool force);
    void updateTitle(bool connected, const QString& reason);

    const std::filesystem::path m_folder;
    CentralPrompts& m_prompts;
    CentralSettings m_settings;
    CentralModel m_model;
    std::unique_ptr<CentralLog> m_log;
    BrokerLink* m_broker = nullptr;
    StationWall* m_wall = nullptr;
    QScrollArea* m_wallArea = nullptr;
    QTableWidget* m_alarms = nullptr;
    QTableWidget* m_commands = nullptr;
    QLabel* m_connection = nullptr;
    QLabel* m_counts = nullptr;
    QTimer* m_applyTimer = nullptr;
    QTimer* m_livenessTimer = nullptr;
    std::map<std::string, QPointer<StationView>> m_views;
    std::vector<std::pair<std::string, std::string>> m_alarmKeys; // station key, alarm id per row
    std::uint64_t m_refusedTotal = 0;
    std::uint64_t m_refusedUnlogged = 0;
    std::uint64_t m_droppedUnlogged = 0;
    std::string m_lastRefused;
    std::int64_t m_lastRefusedLogMs = 0;
    std::ofstream m_paintLog;
};

} // namespace station::central
