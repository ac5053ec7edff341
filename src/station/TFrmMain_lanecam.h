#pragma once

#include "devices/TCarnoCamera.h"
#include "services/BackendApi.h"
#include "util/StationSettings.h"
#include "workflow/StationMode.h"
#include "workflow/StationUi.h"

#include <QLabel>
#include <QMainWindow>
#include <QPointer>

#include <array>
#include <functional>
#include <memory>
#include <mutex>

class QLineEdit;
class QPushButton;
class QSplitter;
class QSystemTrayIcon;
class QTabWidget;
class QVBoxLayout;
class QMenu;

namespace station {

class AlarmPanel;
class ArrivalLane;
class LeaveLane;
class CameraSdk;
class Clock;
class HttpTransport;
class PlateEventDispatch;
class PrintSpooler;
class ProcessControl;
class Prompts;
class QtLaneTimer;
class QtPrintUi;
class QtTimerSource;
class ServiceSupervisor;
class SpreadsheetRenderer;
class StationContext;
class StationMetrics;
class LaneSequence;
template <typename T>
class Task;
class MeasuredTransport;
class QtExchanges;
class MetricsServer;
class StationPublisher;
class JournalView;
class JournalWindow;
class SqliteLaneJournal;
class TemplateTicketPrinter;
class VehicleGrid;
class VehicleLists;
class VideoFeed;
class VideoPanel;
class WindowWatchdog;

// The outside facilities the window works with: the real ones in the program, loopback
// servers and fakes in tests.
struct StationPlatform {
    HttpTransport& transport;
    ProcessControl& processes;
    CameraSdk& cameraSdk;
    Prompts& prompts;
    Clock& clock;
    SpreadsheetRenderer& renderer;
    PrintSpooler& spooler;
    // The pause of a manual service restart; blocks the window thread.
    std::function<void(int milliseconds)> wait;
};

// A status-bar field that acts on a click.
class ClickableField : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The station's main window in all three modes. It owns the settings, the cameras, the
// lanes and their timers for the life of the process; everything runs on its thread.
class TFrmMain_lanecam : public QMainWindow, public StationUi, public CameraStatusUi {
    Q_OBJECT
public:
    // Window creation: builds the controls and the lists, creates the cameras, reads the
    // settings; the arrival instance also goes to the tray and initialises at once.
    TFrmMain_lanecam(StationMode mode, StationPlatform platform, QWidget* parent = nullptr);
    // Shuts the cameras and the camera library down.
    ~TFrmMain_lanecam() override;

    StationMode stationMode() const { return m_mode; }
    StationSettings& settings() { return m_settings; }
    bool loggedIn() const;
    int watchdogTicks() const { return m_watchdogTicks; }
    static constexpr int watchdogPeriod = 5;

    void initStation();
    void refreshVehicleList() override;
    void startupLogin();
    void openJournalWindow();
    // Reads (0) or writes (1) the settings file, with the panel sizes.
    void loadSaveSettings(int mode);

    // Keys of the window (they reach it before the focused control).
    void showSettingsDialog();
    void restartScaleService();
    void restartArrivalInstance();
    void showRasterTest();
    // One tick of the supervision timer.
    void Timer1Timer();

    // Tray.
    bool addTrayIcon();
    bool removeTrayIcon();
    void showFromTray();
    void hideToTray();
    void quitFromTray();
    // A second start of this mode asked for the window.
    void bringUp();
    // The window as the program starts: the Monitor and the leave instance maximised, the
    // arrival instance in the tray only. On a desktop without a tray a lane instance starts
    // minimised in the task list instead, under the windows already there.
    void showAtStart();

    // StationUi.
    void showMessage(const std::string& text) override;
    std::string shownMessage() const override;
    void showLaneField(LaneField field, const std::string& text) override;
    void showWeight(WeightDisplay display, const std::string& text) override;
    void messageBox(const std::string& text) override;
    bool askYesNo(const std::string& text, const std::string& caption) override;
    ListTab shownListTab() const override;
    bool panoramaPicture(CameraLane lane, RgbPicture& picture) const override;

    // CameraStatusUi.
    void setCameraHint(int cameraNumber, const std::string& hint) override;

    QtLaneTimer& Timer1() { return *m_timer1; }
    ArrivalLane* arrivalLane() const { return m_arrivalLane.get(); }
    LeaveLane* leaveLane() const { return m_leaveLane.get(); }
    VehicleLists* vehicleLists() const { return m_lists.get(); }
    StationCameras& cameras() { return m_cameras; }
    BackendApi& backend() { return *m_backend; }
    QSystemTrayIcon* trayIcon() const { return m_tray; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void FormCreate();
    // A lane instance on a desktop without a notification area: it has no tray to go to and
    // must never come up over the Monitor.
    bool laneWithoutTray() const;
    void showInTaskListOnly();
    void buildLayout();
    QWidget* buildArrivalPanel();
    QWidget* buildLeavePanel();
    void buildStatusBar();
    void buildGrids();
    void buildTray();
    void applyPanelSizes();
    void takePanelSizes();
    void showBusy(bool visible, const QString& text);
    void placeBusyPanel();
    void postKey(int key);
    void onPlateEvent(int cameraNumber);
    void onFrame(int cameraNumber, const std::string& jpeg);
    void syncLaneFields();
    // Camera status for the window, and a journal row for each camera that went off or came back.
    void noteCameraChanges();
    // /metrics and /health when the Monitor has a metricsAddress.
    void startMetricsServer();
    // The Monitor's link to the central room (mqttAddress set): its state, journal and commands.
    void startCentralRoom();
    void publishLanes();
    // (Re)starts the live video of every panel that has an RTSP address.
    void startVideo();
    bool editArrivalWeight(const std::string& id);
    // An operator's action on a lane, in the lane's turn: a lane still waiting for an
    // exchange says so in the status bar and shows the busy pointer over its own panel.
    void laneAction(LaneSequence& lane, QWidget* panel, const char* name, std::function<Task<void>()> handler);
    // Takes the operators' commands for the lanes this instance works and hands each to its lane.
    void takeCommands();
    // The backend's address and login and the scale addresses as the exchange threads read
    // them: a copy taken whenever the settings are read or saved.
    void shareAddresses();

    const StationMode m_mode;
    StationPlatform m_platform;
    StationSettings m_settings;
    bool m_quitting = false;
    int m_watchdogTicks = 0;
    int m_loginGeneration = 0;

    std::unique_ptr<StationMetrics> m_metrics;
    std::unique_ptr<MeasuredTransport> m_measuredTransport;
    std::unique_ptr<MetricsServer> m_metricsServer;
    std::unique_ptr<StationPublisher> m_publisher;
    std::unique_ptr<BackendApi> m_backend;
    mutable std::mutex m_addressMutex;
    BackendCredentials m_sharedCredentials;
    std::string m_sharedWeight11;
    std::string m_sharedWeight22;
    std::unique_ptr<QtExchanges> m_exchanges;
    StationCameras m_cameras;
    std::unique_ptr<QtTimerSource> m_timerSource;
    std::unique_ptr<QtPrintUi> m_printUi;
    std::unique_ptr<TemplateTicketPrinter> m_printer;
    std::unique_ptr<SqliteLaneJournal> m_journal;
    std::unique_ptr<QtLaneTimer> m_journalTimer;
    std::unique_ptr<QtLaneTimer> m_commandTimer;
    bool m_takingCommands = false;
    std::unique_ptr<StationContext> m_context;
    std::unique_ptr<ArrivalLane> m_arrivalLane;
    std::unique_ptr<LeaveLane> m_leaveLane;
    std::unique_ptr<PlateEventDispatch> m_dispatch;
    std::unique_ptr<VehicleLists> m_lists;
    std::unique_ptr<ServiceSupervisor> m_supervisor;
    std::unique_ptr<QtLaneTimer> m_timer1;
    std::unique_ptr<WindowWatchdog> m_watchdog;

    QWidget* m_client = nullptr;
    QSplitter* m_mainSplitter = nullptr;
    QSplitter* m_laneSplitter = nullptr;
    QSplitter* m_inputSplitter = nullptr;
    QSplitter* m_outputSplitter = nullptr;
    QWidget* m_showList = nullptr;
    QWidget* m_clientLeft = nullptr;
    QWidget* m_clientClient = nullptr;
    QTabWidget* m_pages = nullptr;
    QVBoxLayout* m_alarmsPlace = nullptr;
    AlarmPanel* m_alarms = nullptr;
    VehicleGrid* m_grids[3] = {};
    JournalView* m_journalView = nullptr;
    QPointer<JournalWindow> m_journalWindow;
    VideoPanel* m_inputCamera = nullptr;
    VideoPanel* m_outputCamera = nullptr;
    VideoPanel* m_inputCamera2 = nullptr;
    VideoPanel* m_outputCamera2 = nullptr;
    // Live video of the panels that have an RTSP address, in the order of panelForCamera's roles.
    std::array<std::unique_ptr<VideoFeed>, 4> m_videoFeeds;
    QLabel* m_userField = nullptr;
    QLabel* m_msgField = nullptr;
    QWidget* m_busyPanel = nullptr;
    QLabel* m_busyLabel = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_trayMenu = nullptr;
};

} // namespace station
