/*
 * Builds the station's main window and ties it to the lanes, cameras, journal, backend and
 * dialogs, in one of three modes: Monitor, Arrival or Leave. FormCreate makes the parts in the
 * order they depend on each other, and initStation puts them into a starting state, again whenever
 * the settings change. Plate events enter through the dispatch and button presses through
 * laneAction, which posts them to a lane's sequence, where a handler may wait for an exchange.
 * Slow work runs on the exchanges' threads and its second callback updates the window. Those
 * threads read the server account and scale addresses from copies guarded by m_addressMutex. The
 * destructor takes the parts down so that borrowed pointers stay valid until their users have
 * stopped.
 */
#include "station/TFrmMain_lanecam.h"

#include "devices/CameraSdk.h"
#include "devices/ClipRecorder.h"
#include "devices/EvidencePicture.h"
#include "devices/ui/TFrmRasterTest.h"
#include "printing/TemplateTicketPrinter.h"
#include "printing/ui/TFrmLocalPrinter.h"
#include "record/WeighOrder.h"
#include "services/Clock.h"
#include "services/DailyLog.h"
#include "services/LaneCommands.h"
#include "services/ProcessControl.h"
#include "services/SqliteLaneJournal.h"
#include "services/StationMetrics.h"
#include "services/StationPublisher.h"
#include "util/WeightFormat.h"
#include "station/WindowWatchdog.h"
#include "station/AlarmPanel.h"
#include "station/JournalView.h"
#include "station/Prompts.h"
#include "station/QtExchanges.h"
#include "station/QtLaneTimer.h"
#include "station/QtPrintUi.h"
#include "station/ServiceSupervisor.h"
#include "station/StationCaptions.h"
#include "station/TFrmConfig_lanecam.h"
#include "station/VehicleGrid.h"
#include "station/VehicleLists.h"
#include "station/VideoFeed.h"
#include "station/VideoPanel.h"
#include "util/DesktopAutostart.h"
#include "util/GridWidthStore.h"
#include "util/StationPaths.h"
#include "workflow/ArrivalLane.h"
#include "workflow/LeaveLane.h"
#include "workflow/Settlement.h"
#include "workflow/ui/TFrmOrderDeliverEdit.h"
#include "workflow/PlateEventDispatch.h"
#include "workflow/StationContext.h"

#include <QTimer>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QThreadPool>
#include <QVBoxLayout>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace station {

namespace {

// A settlement asked for from the list "已离场": the order is the list's row as it was, so the
// handler keeps its own copy while it waits for the backend.
Task<void> settleListed(Settlement& settlement, WeighOrder order, TCarnoCamera* camera, int retries)
{
    // The by-value parameter lives in the coroutine frame, so its address stays valid while
    // settleOrder is suspended. A reference parameter would dangle as soon as the lambda that
    // started this task returned.
    co_await settlement.settleOrder(&order, camera, retries);
}

// These two are also the smallest sizes applyPanelSizes reckons with, because the splitters may
// not have their real size yet when the settings are loaded.
constexpr int kWindowWidth = 1498;
constexpr int kWindowHeight = 771;
// Both lane message panels are fixed at this height, and applyPanelSizes subtracts the same number
// when it shares out a lane's height, so the two must stay equal.
constexpr int kMessagePanelHeight = 100;
constexpr int kTimer1Interval = 60000;
constexpr int kJournalInterval = 5000;
// How soon an operator's decision reaches the lane.
constexpr int kCommandInterval = 1000;

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Sizes are in pixels, not points, so text keeps its proportion to the fixed pixel heights
// whatever the screen's dpi: the 53-pixel weight digits have to fit into the 100-pixel message
// panel.
QFont pixelFont(const QFont& base, int pixels, bool bold = false)
{
    QFont font = base;
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// The program's tray and window icon: drawn here so the program needs no resource file.
QIcon mainIcon()
{
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1f, 0x5f, 0xa8));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRect(2, 2, 60, 60), 10, 10);
    painter.setBrush(QColor(0xf0, 0xf0, 0xf0));
    painter.drawRect(QRect(10, 40, 44, 8));
    painter.drawRect(QRect(16, 18, 20, 20));
    painter.drawEllipse(QRect(14, 46, 10, 10));
    painter.drawEllipse(QRect(40, 46, 10, 10));
    return QIcon(pixmap);
}

// The object name is the key to the field: initStation, syncLaneFields and publishLanes look edits
// up with findChild and use the result directly. A name changed here has to change there too.
QLineEdit* hiddenEdit(const char* name, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->hide();
    return edit;
}

// Tab focus only: a mouse click on a button leaves the keyboard focus in the plate box, while the
// button can still be reached with the Tab key.
QPushButton* button(const char* name, const QString& caption, QWidget* parent)
{
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

// The large weight display of a lane, its disabled state field and its hidden working edits.
void addWeighDisplayAndFields(QWidget* panel, QHBoxLayout* row, const char* scale, const char* stateName,
                              std::initializer_list<const char*> hiddenNames)
{
    // The scale's number completes the object names: "11" gives RzPanel_AutoGetWeigh11 and
    // StaticText_AutoGetWeigh11. showWeight and initStation look for exactly these names.
    auto* weighPanel = new QFrame(panel);
    weighPanel->setObjectName(QStringLiteral("RzPanel_AutoGetWeigh") + QLatin1String(scale));
    auto* weighLayout = new QVBoxLayout(weighPanel);
    weighLayout->setContentsMargins(0, 0, 0, 0);
    auto* weight = new QLabel(QStringLiteral("0 吨"), weighPanel);
    weight->setObjectName(QStringLiteral("StaticText_AutoGetWeigh") + QLatin1String(scale));
    weight->setFont(pixelFont(panel->font(), 53, true));
    weight->setStyleSheet(QStringLiteral("background: black; color: lime;"));
    weight->setAlignment(Qt::AlignCenter);
    weight->setMinimumWidth(220);
    weighLayout->addWidget(weight);
    row->addWidget(weighPanel, 1);

    auto* state = new QLineEdit(panel);
    state->setObjectName(QString::fromLatin1(stateName));
    // Disabled, so the operator cannot type into it. Its text comes from the lane through
    // showLaneField, and publishLanes sends it on as the lane's status.
    state->setEnabled(false);
    state->setMaximumWidth(110);
    row->addWidget(state);
    for (const char* name : hiddenNames)
        hiddenEdit(name, panel);
}

} // namespace

// QLabel has no clicked signal of its own, so the press itself counts as the click, whichever
// mouse button it was.
void ClickableField::mousePressEvent(QMouseEvent* event)
{
    QLabel::mousePressEvent(event);
    emit clicked();
}

// The platform is moved into the member before FormCreate runs, because the parts made there are
// handed the clock, prompts, spooler and other services out of m_platform. The parameter itself is
// emptied by the move.
TFrmMain_lanecam::TFrmMain_lanecam(StationMode mode, StationPlatform platform, QWidget* parent)
    : QMainWindow(parent)
    , m_mode(mode)
    , m_platform(std::move(platform))
{
    FormCreate();
}

TFrmMain_lanecam::~TFrmMain_lanecam()
{
    // The endpoint's thread reads the journal's counters; it stops before anything goes.
    m_metricsServer.reset();
    // Its journal hook posts rows to this window, so the publisher ends while the window is still
    // whole.
    m_publisher.reset();
    // The watchdog reports stalls through a plain pointer to the metrics, so it has to end before
    // they do.
    m_watchdog.reset();
    // FormDestroy: the exchanges under way end within their time-outs and their results are
    // dropped; then the lanes go (they hold the cameras), then the cameras and the library.
    // The journal's own window reads through the exchanges: it goes before them.
    delete m_journalWindow.data();
    // An exception that left a destructor would end the program, so whatever is thrown here stops
    // at the catch. What the skipped steps would have released is then left to the members' own
    // destructors.
    try {
        // Ending the exchanges waits for the work under way, and a prune of a large journal takes
        // seconds, so pruning is told to stop first.
        m_journal->stopPruning();
        // A clip waiting for its seconds after the weighing is written now with what came.
        for (const auto& recorder : m_clipRecorders)
            if (recorder)
                recorder->stop();
        // Tasks on these threads hold plain pointers to the journal and the backend, and their
        // result callbacks use the lanes, so the threads end while all of these still exist.
        m_exchanges.reset();
        releaseClips();
        m_dispatch.reset();
        m_leaveLane.reset();
        m_arrivalLane.reset();
        destroyCameras(m_cameras);
    } catch (...) {
    }
    // The filter sits on the application, which outlives this window.
    qApp->removeEventFilter(this);
}

// The order of the steps matters. The layout comes before loadSaveSettings(0), which sets splitter
// sizes; the settings come before the printer, journal and context, which are built from them; the
// context comes before the lanes, and the exchanges before the lists and the supervisor. Metrics,
// transport and backend are stacked in that order, each using the one before it.
void TFrmMain_lanecam::FormCreate()
{
    setObjectName(QString::fromLatin1(kMainWindowName));
    m_settings.debug = false;
    setWindowTitle(q(modeCaption(m_mode)));
    setWindowIcon(mainIcon());
    setFont(pixelFont(font(), 16));
    m_watchdogTicks = 0;

    m_metrics = std::make_unique<StationMetrics>(stationFolder(), STATION_VERSION);
    // Both run on the exchange threads, so they read the shared copy, never the settings.
    m_measuredTransport = std::make_unique<MeasuredTransport>(
        m_platform.transport, *m_metrics,
        [this](const std::string& url) {
            std::lock_guard lock(m_addressMutex);
            // Every string starts with the empty string, so without the first test an unset server
            // address would claim all requests as its own. The server is recognised by prefix,
            // because calls add a path to its address.
            return !m_sharedCredentials.serverIp.empty() && url.starts_with(m_sharedCredentials.serverIp);
        },
        [this](const std::string& url) {
            std::lock_guard lock(m_addressMutex);
            // A scale is recognised by its whole address. The empty test keeps an unset scale
            // setting from matching an empty URL.
            return !url.empty() && (url == m_sharedWeight11 || url == m_sharedWeight22);
        });
    m_backend = std::make_unique<BackendApi>(*m_measuredTransport, m_platform.clock, [this] {
        // The set is returned by value under the lock, so one exchange gets the server, user and
        // password digest of the same save, never a mix of old and new.
        std::lock_guard lock(m_addressMutex);
        return m_sharedCredentials;
    });
    buildLayout();

    // The queued connection runs the task later from the window's event loop, even when it is
    // posted from the window thread itself, so a camera callback never runs in the middle of other
    // window code. Qt discards tasks still queued when the window is destroyed.
    auto post = [this](std::function<void()> task) {
        QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
    };
    m_cameras = createCameras(m_platform.cameraSdk, post);
    m_cameras.setPlateHandler([this](int number) { onPlateEvent(number); });
    m_cameras.setFrameHandler([this](int number, const std::string& jpeg) { onFrame(number, jpeg); });

    // The arrival instance loads its settings with withHandWork off, so the field gets a definite
    // value before the load.
    m_settings.handWorkArrive = false;
    loadSaveSettings(0);

    m_timerSource = std::make_unique<QtTimerSource>();
    m_printUi = std::make_unique<QtPrintUi>(*this, *m_msgField, m_platform.prompts);
    m_printer = std::make_unique<TemplateTicketPrinter>(m_settings, static_cast<int>(m_mode), *m_printUi,
                                                        m_platform.renderer, m_platform.spooler);
    m_journal = std::make_unique<SqliteLaneJournal>(journalSetup(m_settings, stationFolder(), m_mode),
                                                    m_platform.clock);
    // Rows that could not be written wait in memory; this retries them, and prunes hourly on the
    // housekeeping thread (a prune of a large journal takes seconds).
    m_journalTimer = std::make_unique<QtLaneTimer>(QStringLiteral("journalTimer"), kJournalInterval);
    m_journalTimer->setHandler([this] {
        m_journal->maintain();
        if (m_journal->pruneDue())
            m_exchanges->run(kHousekeepingExchanges, [journal = m_journal.get()] { journal->prune(); }, [] {});
    });
    m_journalTimer->start();
    m_metrics->setJournalCounters([journal = m_journal.get()] { return journal->counters(); });
    m_watchdog = std::make_unique<WindowWatchdog>([metrics = m_metrics.get()](double stall) {
        metrics->windowResponded(stall);
    });
    // The counters are set before this, because the endpoint's thread may ask for them at once.
    // The endpoint and the central room are started here and nowhere else, so a changed address
    // takes effect at the next program start, not with initStation.
    startMetricsServer();
    startCentralRoom();
    // The context is given references to these members, and the lanes and the dispatch work
    // through it, so the destructor lets the lanes go while all of them still exist.
    m_context = std::make_unique<StationContext>(m_mode, m_settings, *m_backend, *m_measuredTransport,
                                                 m_platform.processes, m_cameras, m_platform.clock, *m_timerSource,
                                                 *this, *m_printer, *m_journal);
    m_exchanges = std::make_unique<QtExchanges>();
    m_context->setExchanges(*m_exchanges);
    m_arrivalLane = std::make_unique<ArrivalLane>(*m_context);
    m_leaveLane = std::make_unique<LeaveLane>(*m_context);
    m_dispatch = std::make_unique<PlateEventDispatch>(*m_context, *m_arrivalLane, m_leaveLane.get());
    // A handler that waited for its exchange changed the lane after its event was handled.
    m_arrivalLane->sequence().setIdleHandler([this] {
        m_inputSplitter->unsetCursor();
        syncLaneFields();
    });
    m_leaveLane->sequence().setIdleHandler([this] {
        m_outputSplitter->unsetCursor();
        syncLaneFields();
    });
    // The open alarms of both lanes stand above the vehicle lists, in the Monitor only.
    if (m_mode == StationMode::Monitor && m_alarmsPlace) {
        m_alarms = new AlarmPanel(stationFolder(), m_platform.prompts, *m_backend, m_settings, *m_exchanges, m_showList);
        m_alarmsPlace->insertWidget(0, m_alarms);
        m_alarms->refresh();
    }
    m_commandTimer = std::make_unique<QtLaneTimer>(QStringLiteral("commandTimer"), kCommandInterval);
    m_commandTimer->setHandler([this] { takeCommands(); });
    m_commandTimer->start();

    VehicleLists::Hooks hooks;
    hooks.listShown = [this] { return m_mode == StationMode::Monitor && !m_showList->isHidden(); };
    hooks.loggedIn = [this] { return loggedIn(); };
    hooks.settle = [this](const WeighOrder& order) {
        // The inner lambda copies the order out of the list. When the lane is busy the handler
        // waits its turn, and the list may have been refreshed by then.
        laneAction(m_leaveLane->sequence(), m_outputSplitter, "settleOrder", [this, order] {
            return settleListed(m_leaveLane->settlement(), order, m_cameras.leavePlateCamera.get(), m_context->retries());
        });
    };
    // The arrival build carries no arrival-weight edit dialog.
    if (m_mode != StationMode::Arrival)
        hooks.editArrivalWeight = [this](const std::string& id) { return editArrivalWeight(id); };
    m_lists = std::make_unique<VehicleLists>(*m_pages, *m_grids[0], *m_grids[1], *m_grids[2], *m_userField,
                                             *m_msgField, *m_backend, m_settings, m_platform.prompts, *m_printer,
                                             m_platform.clock, std::move(hooks));
    m_lists->setExchanges(*m_exchanges);
    // The journal reads the station folder's database, not the backend, on threads of its own;
    // it refreshes itself.
    if (m_mode == StationMode::Monitor) {
        m_journalView = new JournalView(stationFolder(), m_platform.prompts, nullptr, m_exchanges.get());
        m_pages->addTab(m_journalView, QStringLiteral("车道记录"));
        m_journalView->setWindowButtonVisible(true);
        connect(m_journalView, &JournalView::windowRequested, this, [this] { openJournalWindow(); });
    }
    // Connected only after all pages are in place, since adding the first page to a QTabWidget
    // already emits currentChanged and would ask for a list too early.
    connect(m_pages, &QTabWidget::currentChanged, this, [this] { refreshVehicleList(); });

    m_supervisor = std::make_unique<ServiceSupervisor>(
        m_platform.processes, m_platform.prompts, this,
        [this](bool visible, const QString& text) { showBusy(visible, text); }, m_platform.wait,
        [](const std::string& text) { writeErrorLog(text); });
    m_supervisor->setExchanges(*m_exchanges);
    m_timer1 = std::make_unique<QtLaneTimer>(QStringLiteral("Timer1"), kTimer1Interval);
    m_timer1->setHandler([this] { Timer1Timer(); });

    qApp->installEventFilter(this);
    buildTray();

    if (m_mode == StationMode::Arrival) {
        // The arrival instance lives in the tray: no close, no window at start.
        addTrayIcon();
        initStation();
    }
}

// Runs before the lanes exist, so a handler connected here either tests its lane pointer or can
// only be reached by a user's action later. Both lane panels are built in every mode; initStation
// hides the one that is not wanted.
void TFrmMain_lanecam::buildLayout()
{
    resize(kWindowWidth, kWindowHeight);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("pnl_main"));
    auto* clientLayout = new QVBoxLayout(m_client);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    setCentralWidget(m_client);

    m_mainSplitter = new QSplitter(Qt::Vertical, m_client);
    m_mainSplitter->setChildrenCollapsible(false);
    clientLayout->addWidget(m_mainSplitter);

    m_laneSplitter = new QSplitter(Qt::Horizontal, m_mainSplitter);
    m_laneSplitter->setObjectName(QStringLiteral("pnl_client"));
    m_laneSplitter->setChildrenCollapsible(false);
    m_clientLeft = buildArrivalPanel();
    m_clientClient = buildLeavePanel();
    m_laneSplitter->addWidget(m_clientLeft);
    m_laneSplitter->addWidget(m_clientClient);
    // Extra width goes to the leave side, so the arrival side keeps the width taken from the
    // settings when the window grows.
    m_laneSplitter->setStretchFactor(1, 1);

    m_showList = new QWidget(m_mainSplitter);
    m_showList->setObjectName(QStringLiteral("pnl_showList"));
    auto* listLayout = new QVBoxLayout(m_showList);
    listLayout->setContentsMargins(0, 0, 0, 0);
    m_pages = new QTabWidget(m_showList);
    m_pages->setObjectName(QStringLiteral("RzPageControl1"));
    // Kept so that FormCreate can insert the alarm panel above the tabs once the exchanges and the
    // backend it needs are there.
    m_alarmsPlace = listLayout;
    listLayout->addWidget(m_pages);
    buildGrids();
    // Both widgets are already children of the splitter; adding them again fixes their order.
    // applyPanelSizes and takePanelSizes count on the lanes at index 0 and the lists at index 1.
    m_mainSplitter->addWidget(m_laneSplitter);
    m_mainSplitter->addWidget(m_showList);
    m_mainSplitter->setStretchFactor(0, 1);

    buildStatusBar();

    // The panel belongs to no layout, so it can float over the lanes. placeBusyPanel centres it
    // whenever it is shown or the window is resized.
    m_busyPanel = new QFrame(m_client);
    m_busyPanel->setObjectName(QStringLiteral("PnlShow"));
    static_cast<QFrame*>(m_busyPanel)->setFrameShape(QFrame::Box);
    m_busyPanel->setAutoFillBackground(true);
    m_busyPanel->setFixedSize(412, 81);
    auto* busyLayout = new QVBoxLayout(m_busyPanel);
    m_busyLabel = new QLabel(QStringLiteral("正在处理数据，请稍等......"), m_busyPanel);
    m_busyLabel->setObjectName(QStringLiteral("LblShow"));
    m_busyLabel->setFont(pixelFont(font(), 20, true));
    m_busyLabel->setAlignment(Qt::AlignCenter);
    busyLayout->addWidget(m_busyLabel);
    m_busyPanel->hide();
}

// The splitter's children are, in order, plate camera, message panel and panorama camera.
// applyPanelSizes passes its three sizes in this order and takePanelSizes reads index 0, so
// another widget in between would shift both.
QWidget* TFrmMain_lanecam::buildArrivalPanel()
{
    m_inputSplitter = new QSplitter(Qt::Vertical);
    m_inputSplitter->setObjectName(QStringLiteral("pnl_client_left"));
    m_inputSplitter->setChildrenCollapsible(false);
    m_inputCamera = new VideoPanel(QStringLiteral("rzpnl_inputCamera"));
    m_inputSplitter->addWidget(m_inputCamera);

    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("rzpnl_inputMsg"));
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFixedHeight(kMessagePanelHeight);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(4, 2, 4, 2);
    auto* plateLabel = new QLabel(QStringLiteral("入口车牌"), panel);
    plateLabel->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
    auto* plate = new QLineEdit(panel);
    plate->setObjectName(QStringLiteral("edt_inputPlate"));
    plate->setFont(pixelFont(font(), 48));
    plate->setMinimumWidth(220);
    plateLabel->setBuddy(plate);
    auto* column = new QVBoxLayout;
    column->addWidget(plateLabel);
    column->addWidget(plate);
    row->addLayout(column, 1);

    auto* buttons = new QVBoxLayout;
    QPushButton* manual = button("btnInputPlate", QStringLiteral("手动入场"), panel);
    QPushButton* tare = button("BtnArrive", QStringLiteral("补皮重"), panel);
    buttons->addWidget(manual);
    buttons->addWidget(tare);
    auto* tests = new QHBoxLayout;
    QPushButton* g = button("BtnG", QStringLiteral("光"), panel);
    QPushButton* g1 = button("BtnG1", QStringLiteral("光1"), panel);
    QPushButton* g2 = button("BtnG2", QStringLiteral("光2"), panel);
    // The three test buttons start hidden; initStation shows them when the debug setting is on.
    for (QPushButton* b : {g, g1, g2}) {
        b->setMaximumWidth(40);
        b->hide();
        tests->addWidget(b);
    }
    buttons->addLayout(tests);
    row->addLayout(buttons);

    addWeighDisplayAndFields(panel, row, "11", "lbl_inputPlate",
                             {"last_inputPlate", "weigh_inputPlate", "print_inputPlate", "Edt_weigh11", "Edt_arriveWeigh"});
    m_inputSplitter->addWidget(panel);

    m_inputCamera2 = new VideoPanel(QStringLiteral("rzpnl_inputCamera2"));
    m_inputSplitter->addWidget(m_inputCamera2);
    m_inputSplitter->setStretchFactor(2, 1);

    // textEdited fires for typing only, not for setText, so a plate the lane itself writes into
    // the box through showLaneField does not come back to it as operator input.
    connect(plate, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (m_arrivalLane)
            m_arrivalLane->setInputPlateText(text.toStdString());
    });
    const auto arrival = [this](const char* name, std::function<Task<void>()> handler) {
        laneAction(m_arrivalLane->sequence(), m_inputSplitter, name, std::move(handler));
    };
    // Turns a plain function into a handler that returns a task, so that short actions take their
    // turn in the same lane sequence as those that wait for the backend.
    const auto now = [](std::function<void()> handler) {
        return [handler] { return synchronous(handler); };
    };
    // The helper lambdas are captured by value because they are locals of this method and a key or
    // click comes long after it has returned. The lane's handler expects a typed character, so
    // Enter is passed on as a carriage return.
    connect(plate, &QLineEdit::returnPressed, this,
            [=, this] { arrival("edt_inputPlateKeyPress", [this] { return m_arrivalLane->edt_inputPlateKeyPress(U'\r'); }); });
    connect(manual, &QPushButton::clicked, this,
            [=, this] { arrival("btnInputPlateClick", [this] { return m_arrivalLane->btnInputPlateClick(); }); });
    connect(tare, &QPushButton::clicked, this,
            [=, this] { arrival("BtnArriveClick", now([this] { m_arrivalLane->BtnArriveClick(); })); });
    connect(g, &QPushButton::clicked, this, [=, this] { arrival("BtnGClick", now([this] { m_arrivalLane->BtnGClick(); })); });
    connect(g1, &QPushButton::clicked, this, [=, this] { arrival("BtnG1Click", now([this] { m_arrivalLane->BtnG1Click(); })); });
    connect(g2, &QPushButton::clicked, this, [=, this] { arrival("BtnG2Click", now([this] { m_arrivalLane->BtnG2Click(); })); });
    return m_inputSplitter;
}

QWidget* TFrmMain_lanecam::buildLeavePanel()
{
    m_outputSplitter = new QSplitter(Qt::Vertical);
    m_outputSplitter->setObjectName(QStringLiteral("pnl_client_client"));
    m_outputSplitter->setChildrenCollapsible(false);
    m_outputCamera = new VideoPanel(QStringLiteral("rzpnl_outputCamera"));
    m_outputSplitter->addWidget(m_outputCamera);

    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("rzpnl_outputMsg"));
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFixedHeight(kMessagePanelHeight);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(4, 2, 4, 2);
    auto* plateLabel = new QLabel(QStringLiteral("出口车牌"), panel);
    auto* plate = new QLineEdit(panel);
    plate->setObjectName(QStringLiteral("edt_outputPlate"));
    plate->setFont(pixelFont(font(), 48));
    plate->setMinimumWidth(220);
    plateLabel->setBuddy(plate);
    auto* column = new QVBoxLayout;
    column->addWidget(plateLabel);
    column->addWidget(plate);
    row->addLayout(column, 1);

    auto* buttons = new QVBoxLayout;
    QPushButton* manual = button("BtnOutputPlate", QStringLiteral("人工离场"), panel);
    buttons->addWidget(manual);
    auto* pair = new QHBoxLayout;
    QPushButton* clear = button("BtnLeave", QStringLiteral("清空"), panel);
    QPushButton* reprint = button("BtnPrint", QStringLiteral("补打"), panel);
    pair->addWidget(clear);
    pair->addWidget(reprint);
    connect(plate, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (m_leaveLane)
            m_leaveLane->setOutputPlateText(text.toStdString());
    });
    const auto leave = [this](const char* name, std::function<Task<void>()> handler) {
        laneAction(m_leaveLane->sequence(), m_outputSplitter, name, std::move(handler));
    };
    connect(plate, &QLineEdit::returnPressed, this,
            [=, this] { leave("edt_outputPlateKeyPress", [this] { return m_leaveLane->edt_outputPlateKeyPress(U'\r'); }); });
    connect(manual, &QPushButton::clicked, this,
            [=, this] { leave("BtnOutputPlateClick", [this] { return m_leaveLane->BtnOutputPlateClick(); }); });
    connect(clear, &QPushButton::clicked, this, [=, this] {
        leave("BtnLeaveClick", [this] { return synchronous([this] { m_leaveLane->BtnLeaveClick(); }); });
    });
    connect(reprint, &QPushButton::clicked, this,
            [=, this] { leave("BtnPrintClick", [this] { return m_leaveLane->BtnPrintClick(); }); });
    buttons->addLayout(pair);
    auto* tests = new QHBoxLayout;
    // One handler serves both buttons and tells them apart by the name it copied, "BtnG3" or
    // "BtnG4". The press is posted to the leave lane's sequence although the methods belong to the
    // arrival lane, so it is ordered with the other work on the leave side.
    for (auto [name, caption] : {std::pair{"BtnG3", "光3"}, std::pair{"BtnG4", "光4"}}) {
        QPushButton* b = button(name, QString::fromUtf8(caption), panel);
        b->setMaximumWidth(40);
        b->hide();
        tests->addWidget(b);
        // The curtain flags of the leave scale live beside the arrival lane's, in the context.
        connect(b, &QPushButton::clicked, this, [this, n = QString::fromLatin1(name)] {
            laneAction(m_leaveLane->sequence(), m_outputSplitter, "BtnG3Click", [this, n] {
                return synchronous([this, n] {
                    if (n == QLatin1String("BtnG3"))
                        m_arrivalLane->BtnG3Click();
                    else
                        m_arrivalLane->BtnG4Click();
                });
            });
        });
    }
    buttons->addLayout(tests);
    row->addLayout(buttons);

    addWeighDisplayAndFields(panel, row, "22", "lbl_outputPlate",
                             {"last_outputPlate", "weigh_outputPlate", "print_outputPlate", "Edt_weigh22", "Edt_leaveWeigh"});
    m_outputSplitter->addWidget(panel);

    m_outputCamera2 = new VideoPanel(QStringLiteral("rzpnl_outputCamera2"));
    m_outputSplitter->addWidget(m_outputCamera2);
    m_outputSplitter->setStretchFactor(2, 1);
    return m_outputSplitter;
}

void TFrmMain_lanecam::buildStatusBar()
{
    QStatusBar* bar = statusBar();
    // Returns two widgets: the holder, with the optional caption, goes into the bar, while the
    // value inside it receives the clicks and, for the operator and message fields, later texts.
    auto field = [bar](const char* name, const QString& label, const QString& text, const QString& style) {
        auto* holder = new QWidget(bar);
        auto* layout = new QHBoxLayout(holder);
        layout->setContentsMargins(2, 0, 2, 0);
        if (!label.isEmpty())
            layout->addWidget(new QLabel(label, holder));
        auto* value = new ClickableField(text, holder);
        value->setObjectName(QString::fromLatin1(name));
        value->setStyleSheet(style);
        layout->addWidget(value);
        return std::pair{holder, value};
    };
    auto [f1Holder, f1] = field("RzFieldStatus1", QStringLiteral("注意："), QStringLiteral("F1系统配置"), QString());
    auto [f2Holder, f2] = field("RzFieldStatus3", QString(), QStringLiteral("F2重启称重服务"),
                                QStringLiteral("color: red; font-weight: bold;"));
    auto [f3Holder, f3] = field("RzFieldStatus4", QString(), QStringLiteral("F3重启进场服务"), QStringLiteral("color: red;"));
    auto [f5Holder, f5] = field("RzFieldStatus5", QString(), QString(), QString());
    // This field has neither caption nor text, so the fixed width keeps it from shrinking to
    // nothing. A click on it opens the raster test.
    f5Holder->setFixedWidth(39);
    auto [userHolder, user] = field("RzFieldStatus2", QStringLiteral("操作员:"), QString(),
                                    QStringLiteral("color: red; font-weight: bold;"));
    auto [msgHolder, msg] = field("Edt_msg", QStringLiteral("提示信息:"), QString(), QString());
    m_userField = user;
    m_msgField = msg;
    bar->addWidget(f1Holder);
    bar->addWidget(f2Holder);
    bar->addWidget(f3Holder);
    bar->addWidget(f5Holder);
    bar->addWidget(userHolder);
    bar->addWidget(msgHolder, 1);
    // A click does exactly what the key does: the key itself is posted to the window.
    connect(f1, &ClickableField::clicked, this, [this] { postKey(Qt::Key_F1); });
    connect(f2, &ClickableField::clicked, this, [this] { postKey(Qt::Key_F2); });
    connect(f3, &ClickableField::clicked, this, [this] { postKey(Qt::Key_F3); });
    connect(f5, &ClickableField::clicked, this, [this] { showRasterTest(); });
}

// The first grid defines the columns and the other two copy them, so index 0 has to be built first
// and a column added to it reaches all three lists.
void TFrmMain_lanecam::buildGrids()
{
    const char* names[3] = {"AdvGrid1", "AdvGrid2", "AdvGrid3"};
    const char* pages[3] = {"TabSheet1", "TabSheet2", "TabSheet3"};
    const QString captions[3] = {QStringLiteral("在场车辆"), QStringLiteral("已离场"), QStringLiteral("未入场")};
    for (int i = 0; i < 3; ++i) {
        auto* page = new QWidget;
        page->setObjectName(QString::fromLatin1(pages[i]));
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* grid = new VehicleGrid(QString::fromLatin1(names[i]), page);
        grid->setPrompts(&m_platform.prompts);
        // The section is the main window's name, "!@#" and the grid's name, for example ending in
        // "!@#AdvGrid1". Changing any of the three parts means that widths saved under the old
        // section are no longer found.
        grid->setSection(std::string(kMainWindowName) + "!@#" + names[i]);
        auto* search = new GridSearchBar(grid, page);
        grid->setSearchBar(search);
        layout->addWidget(grid, 1);
        layout->addWidget(search);
        m_pages->addTab(page, captions[i]);
        m_grids[i] = grid;
        if (i == 0) {
            grid->buildColumns();
            grid->setSortMark(VehicleGrid::ColPlate, Qt::AscendingOrder);
        } else {
            grid->copyColumnsFrom(*m_grids[0], i == 2);
        }
        // Stored widths can only be applied to columns that exist, so this follows the building or
        // copying of the columns.
        grid->widthStore(kGridWidthLoad);
    }
}

// Makes only the menu, in every mode. The icon that shows it is created by addTrayIcon, at the
// start of the arrival instance or when a window is first minimised.
void TFrmMain_lanecam::buildTray()
{
    m_trayMenu = new QMenu(this);
    m_trayMenu->setObjectName(QStringLiteral("TrayPopMenu"));
    QAction* show = m_trayMenu->addAction(QStringLiteral("显示主界面"));
    show->setObjectName(QStringLiteral("N1"));
    QAction* conceal = m_trayMenu->addAction(QStringLiteral("隐藏主界面"));
    conceal->setObjectName(QStringLiteral("N2"));
    QAction* quit = m_trayMenu->addAction(QStringLiteral("退出"));
    quit->setObjectName(QStringLiteral("N3"));
    connect(show, &QAction::triggered, this, &TFrmMain_lanecam::showFromTray);
    connect(conceal, &QAction::triggered, this, [this] { hide(); });
    connect(quit, &QAction::triggered, this, &TFrmMain_lanecam::quitFromTray);
}

// Creates the icon on the first call and merely shows it again later. The result tells changeEvent
// whether there is an icon to bring the window back with, and so whether it may be hidden.
bool TFrmMain_lanecam::addTrayIcon()
{
    // A bare X server or the offscreen platform has no notification area: the instance
    // then simply works without a tray icon.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    if (!m_tray) {
        m_tray = new QSystemTrayIcon(windowIcon(), this);
        m_tray->setToolTip(QString::fromUtf8(kTrayTip));
        m_tray->setContextMenu(m_trayMenu);
        // Where the system reports the first click of a double click as Trigger, a double click
        // hides the window and then shows it again, so it still ends up in front.
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger)
                hideToTray();
            else if (reason == QSystemTrayIcon::DoubleClick)
                showFromTray();
        });
    }
    m_tray->show();
    return true;
}

// Returns false when no icon was ever made. The icon is only hidden, so addTrayIcon can show the
// same one again.
bool TFrmMain_lanecam::removeTrayIcon()
{
    if (!m_tray)
        return false;
    m_tray->hide();
    return true;
}

void TFrmMain_lanecam::showFromTray()
{
    // Only the minimised flag is taken away, so a maximised window comes back maximised.
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TFrmMain_lanecam::hideToTray()
{
    hide();
}

// The flag is set before close(), because closeEvent otherwise refuses to close the arrival
// instance. In the Monitor the same close saves the settings and the column widths. quit() then
// ends the event loop even if the window was already hidden.
void TFrmMain_lanecam::quitFromTray()
{
    removeTrayIcon();
    m_quitting = true;
    close();
    QApplication::quit();
}

// True for an arrival or leave instance that has no tray to hide in; such a window stays in the
// task list instead. The Monitor is meant to be seen, so the answer for it is false.
bool TFrmMain_lanecam::laneWithoutTray() const
{
    return m_mode != StationMode::Monitor && !QSystemTrayIcon::isSystemTrayAvailable();
}

// For the Monitor and the leave instance the first show also starts the station, since showEvent
// calls initStation. An arrival instance with a tray shows nothing here and was started by
// FormCreate.
void TFrmMain_lanecam::showAtStart()
{
    if (laneWithoutTray()) {
        showInTaskListOnly();
        return;
    }
    // The arrival instance went to the tray when it was created.
    if (m_mode != StationMode::Arrival)
        showMaximized();
}

void TFrmMain_lanecam::showInTaskListOnly()
{
    // Taken from the task list, the window comes back maximised, as the lanes were drawn.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowState(Qt::WindowMaximized | Qt::WindowMinimized);
    show();
    // Without a window manager (a bare X server) a minimised window is drawn where it is
    // mapped, on top; below the others it leaves the Monitor in sight there as well.
    lower();
}

void TFrmMain_lanecam::bringUp()
{
    // A second start of a lane instance (the Monitor's check, the session's autostart) comes
    // from the machine, not the operator: without a tray the window stays in the task list.
    if (laneWithoutTray()) {
        if (!isVisible())
            showInTaskListOnly();
        return;
    }
    // Minimising makes changeEvent queue a hide for the tray. By the time that runs the window is
    // maximised again, and its isMinimized() test lets the window stay.
    showMinimized();
    showMaximized();
    raise();
    activateWindow();
}

bool TFrmMain_lanecam::loggedIn() const
{
    return m_context && m_context->loggedIn;
}

// The remainder of mode by 3 picks the action: 0 loads and then applies the panel sizes, 1 first
// takes the sizes from the splitters so that they are saved with the rest. Mode 4, for example,
// leaves remainder 1 and acts like 1.
void TFrmMain_lanecam::loadSaveSettings(int mode)
{
    const bool withHandWork = m_mode != StationMode::Arrival;
    if (mode % 3 == 1)
        takePanelSizes();
    // A save that fails (disk full, folder read-only) leaves the file as it was; the station
    // works on with the settings in memory.
    if (!station::loadSaveSettings(m_settings, mode, withHandWork) && mode % 3 != 0)
        writeErrorLog("设置无法保存: " + (stationBinFolder() / "FormLayout.ini").string());
    // Needed after a save as well as after a load: the dialog has written new values into
    // m_settings by then, and the exchange threads see only the shared copy.
    shareAddresses();
    if (mode % 3 == 0)
        applyPanelSizes();
}

// Turns the stored sizes of the list, arrival side and cameras into full sets for the splitters.
// With the window not laid out yet, the height counts as 771, so a stored list height of 250 gives
// 521 and 250. The floor of 1 keeps a size positive when the stored one is larger than the window.
void TFrmMain_lanecam::applyPanelSizes()
{
    const int total = std::max(m_mainSplitter->height(), kWindowHeight);
    m_mainSplitter->setSizes({std::max(1, total - m_settings.pnl_showList), m_settings.pnl_showList});
    const int width = std::max(m_laneSplitter->width(), kWindowWidth);
    m_laneSplitter->setSizes({m_settings.pnl_client_left, std::max(1, width - m_settings.pnl_client_left)});
    for (QSplitter* lane : {m_inputSplitter, m_outputSplitter}) {
        // A lane is reckoned at 500 pixels or more. At exactly 500 with a stored camera height of
        // 300, the sizes are 300 for the camera, 100 for the message panel and 100 for the
        // panorama.
        const int height = std::max(lane->height(), 500);
        const int camera = lane == m_inputSplitter ? m_settings.rzpnl_inputCamera : m_settings.rzpnl_outputCamera;
        lane->setSizes({camera, kMessagePanelHeight, std::max(1, height - camera - kMessagePanelHeight)});
    }
}

// A splitter reports 0 for a hidden child, so sizes are taken only while the panels concerned are
// not hidden; otherwise the stored values stay. The second argument of value() does the same if
// the index is missing.
void TFrmMain_lanecam::takePanelSizes()
{
    if (!m_showList->isHidden())
        m_settings.pnl_showList = m_mainSplitter->sizes().value(1, m_settings.pnl_showList);
    if (!m_clientLeft->isHidden() && !m_clientClient->isHidden())
        m_settings.pnl_client_left = m_laneSplitter->sizes().value(0, m_settings.pnl_client_left);
    m_settings.rzpnl_inputCamera = m_inputSplitter->sizes().value(0, m_settings.rzpnl_inputCamera);
    // Both lanes share one camera height, the arrival lane's, so after the next load they are
    // divided alike.
    m_settings.rzpnl_outputCamera = m_settings.rzpnl_inputCamera;
}

// Runs more than once: in FormCreate for the arrival instance, at each program-made show in the
// other modes, also when the window returns from the tray, and after confirmed settings in the
// Monitor. Each step therefore has to work on a station that is already running: close before
// opening, stop before starting, clear before filling.
void TFrmMain_lanecam::initStation()
{
    // Cameras, lanes and timers start over from a clean state with the current settings.
    m_arrivalLane->reset();
    m_leaveLane->reset();

    for (const char* name : {"BtnG", "BtnG1", "BtnG2", "BtnG3", "BtnG4"})
        findChild<QPushButton*>(QString::fromLatin1(name))->setVisible(m_settings.debug);

    {
        // Going back to the first page would emit currentChanged and ask for a list before the new
        // login has answered. startupLogin refreshes the list itself when the answer is there.
        const QSignalBlocker quiet(m_pages);
        m_pages->setCurrentIndex(0);
    }

    // Closed before any is opened below, since the addresses may have changed in the settings.
    for (TCarnoCamera* camera : {m_cameras.arrivalPlateCamera.get(), m_cameras.arrivalPanoramaCamera.get(),
                                 m_cameras.leavePlateCamera.get(), m_cameras.leavePanoramaCamera.get()})
        if (camera)
            camera->close();

    m_timer1->stop();
    m_watchdogTicks = 0;

    // The lanes were reset above; the window's fields follow, so nothing of the previous vehicle
    // stays in view. The names exist in every mode because both lane panels are always built.
    for (const char* name : {"edt_inputPlate", "last_inputPlate", "lbl_inputPlate", "weigh_inputPlate",
                             "print_inputPlate", "Edt_weigh11", "Edt_arriveWeigh", "edt_outputPlate",
                             "last_outputPlate", "lbl_outputPlate", "weigh_outputPlate", "print_outputPlate",
                             "Edt_weigh22", "Edt_leaveWeigh"})
        findChild<QLineEdit*>(QString::fromLatin1(name))->clear();
    m_context->curtain1 = m_context->curtain1Seen = "0";
    m_context->curtain2 = m_context->curtain2Seen = "0";
    m_context->curtain3 = m_context->curtain3Seen = "0";
    m_context->curtain4 = m_context->curtain4Seen = "0";
    showWeight(WeightDisplay::Arrival, "0 " + m_context->weighUnit);
    showWeight(WeightDisplay::Leave, "0 " + m_context->weighUnit);
    m_inputCamera->clearPicture();
    m_outputCamera->clearPicture();
    startVideo();

    const QString inputIp = q(m_settings.inputIp).trimmed();
    // A setting without a dot, such as an empty one, does not count as an address and leaves the
    // camera closed. The mode test keeps an instance off the other lane's plate camera; the
    // Monitor opens both.
    if (inputIp.contains(QLatin1Char('.')) && m_mode != StationMode::Leave)
        m_cameras.arrivalPlateCamera->open(inputIp.toStdString());
    const QString outputIp = q(m_settings.outputIp).trimmed();
    if (outputIp.contains(QLatin1Char('.')) && m_mode != StationMode::Arrival)
        m_cameras.leavePlateCamera->open(outputIp.toStdString());

    findChild<QLineEdit*>(QStringLiteral("edt_inputPlate"))->clear();
    findChild<QLineEdit*>(QStringLiteral("edt_outputPlate"))->clear();

    // An unset address leaves its timer unstarted. The arrival weighing timer is started in the
    // Monitor alone, the leave raster timer in the leave instance too.
    if (!m_settings.weight11.empty() && m_mode == StationMode::Monitor)
        m_arrivalLane->arriveWeighTimer().start();
    if (!m_settings.raster21.empty() && m_mode != StationMode::Arrival)
        m_leaveLane->leaveRasterTimer().start();

    startupLogin();

    if (m_mode == StationMode::Monitor) {
        m_supervisor->startAtInitialisation(m_settings);
        // The check would otherwise never run: nothing else starts its timer.
        m_timer1->start();
    }

    if (m_mode == StationMode::Arrival) {
        findChild<QPushButton*>(QStringLiteral("btnInputPlate"))->setVisible(m_settings.debug);
        for (const char* name : {"BtnArrive", "BtnOutputPlate", "BtnLeave", "BtnPrint"})
            findChild<QPushButton*>(QString::fromLatin1(name))->hide();
        findChild<QWidget*>(QStringLiteral("RzPanel_AutoGetWeigh22"))->hide();
        m_clientClient->hide();
        m_showList->hide();
    }
    if (m_mode == StationMode::Leave) {
        m_clientLeft->hide();
        m_showList->hide();
    }
    syncLaneFields();
}

void TFrmMain_lanecam::startupLogin()
{
    // The login goes out on the lists' thread, so the first list query follows it there; a
    // lane's exchange meanwhile waits inside the backend for this login's token. A login of
    // an earlier initialisation that answers late is dropped.
    const int generation = ++m_loginGeneration;
    m_context->loggedIn = false;
    // Shared by both callbacks, because this method has long returned when they run. The exchange
    // thread writes it and the window thread reads it only afterwards, in the result callback.
    auto loggedIn = std::make_shared<bool>(false);
    m_exchanges->run(
        kListExchanges,
        [backend = m_backend.get(), loggedIn] {
            // A failed request is logged on the exchange thread and leaves the result false, so
            // the callback still runs and refreshes the list as not logged in.
            try {
                *loggedIn = backend->startupLogin();
            } catch (const std::exception& error) {
                writeErrorLog(error.what());
            }
        },
        [this, generation, loggedIn] {
            if (generation != m_loginGeneration)
                return;
            m_context->loggedIn = *loggedIn;
            if (*loggedIn) {
                m_userField->setText(q(m_backend->loginSnapshot().user));
                m_msgField->clear();
            }
            refreshVehicleList();
        });
}

// Made at the first request and reused afterwards; the destructor deletes it before the exchanges
// it reads through.
void TFrmMain_lanecam::openJournalWindow()
{
    if (!m_journalWindow) {
        m_journalWindow = new JournalWindow(stationFolder(), m_platform.prompts, m_exchanges.get());
        m_journalWindow->setWindowIcon(windowIcon());
    }
    m_journalWindow->show();
    m_journalWindow->raise();
    m_journalWindow->activateWindow();
}

// The timer, a tab change and the login's answer all come here, so the conditions are tested in
// this one place: only the Monitor has lists to fill, and the journal tab looks after itself.
void TFrmMain_lanecam::refreshVehicleList()
{
    if (m_mode != StationMode::Monitor || !m_lists || (m_journalView && m_pages->currentWidget() == m_journalView))
        return;
    m_lists->refreshVehicleList();
}

void TFrmMain_lanecam::startVideo()
{
    // The order fixes the index of each feed in m_videoFeeds: 0 arrival plate, 1 arrival panorama,
    // 2 leave plate, 3 leave panorama. startClips, onFrame and panoramaPicture use these numbers.
    const std::array<std::pair<VideoPanel*, std::string>, 4> panels{{
        {m_inputCamera, m_settings.arrivalPlateVideo},
        {m_inputCamera2, m_settings.arrivalPanoramaVideo},
        {m_outputCamera, m_settings.leavePlateVideo},
        {m_outputCamera2, m_settings.leavePanoramaVideo},
    }};
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const auto& [panel, address] = panels[i];
        // The old feed goes before the panel is cleared and a new feed is made, so two feeds never
        // draw on the same panel.
        m_videoFeeds[i].reset();
        panel->setStateText({});
        panel->clearPicture();
        // The arrival instance has no window to show video in.
        if (address.empty() || m_mode == StationMode::Arrival)
            continue;
        RtspOptions options;
        options.address = address;
        options.udp = m_settings.videoUdp;
        m_videoFeeds[i] = std::make_unique<VideoFeed>(panel, options, [](const std::string& line) { writeErrorLog(line); });
    }
    // The recorders are attached between making the feeds and starting them, so a shared stream is
    // recorded from its first data.
    startClips(panels[0].second, panels[1].second, panels[2].second, panels[3].second);
    for (const auto& feed : m_videoFeeds)
        if (feed)
            feed->start();
}

void TFrmMain_lanecam::releaseClips()
{
    // Index 0 is the arrival lane and 1 the leave lane. The context is told first that there is no
    // recorder, so a lane does not ask one that is being stopped. Moving the pointer out leaves
    // the slot empty for a new one.
    for (std::size_t lane = 0; lane < m_clipRecorders.size(); ++lane) {
        if (m_context)
            m_context->setClipRecorder(lane == 0 ? CameraLane::Arrival : CameraLane::Leave, nullptr);
        if (std::shared_ptr<ClipRecorder> old = std::move(m_clipRecorders[lane])) {
            // A clip still waiting for its seconds after is written with what came; the recorder's
            // own player may take seconds to let go of a camera that stopped answering, so it goes
            // on a pool thread (waited for when the application ends).
            old->stop();
            QThreadPool::globalInstance()->start([old = std::move(old)]() mutable { old.reset(); });
        }
    }
}

// Starts from released recorders, so switching clips off in the settings also ends the recording
// under way: clipMilliseconds then gives no value and nothing new is made.
void TFrmMain_lanecam::startClips(const std::string& arrivalPlate, const std::string& arrivalPanorama,
                                  const std::string& leavePlate, const std::string& leavePanorama)
{
    releaseClips();
    const std::optional<std::int64_t> clipMs = clipMilliseconds(m_settings);
    if (!clipMs)
        return;
    // Each lane's instance records its own lane; the Monitor records both, for the lanes it
    // works when their instances do not run.
    for (std::size_t lane = 0; lane < m_clipRecorders.size(); ++lane) {
        const bool arrival = lane == 0;
        if ((arrival && m_mode == StationMode::Leave) || (!arrival && m_mode == StationMode::Arrival))
            continue;
        const std::string& panorama = arrival ? arrivalPanorama : leavePanorama;
        const std::string& plate = arrival ? arrivalPlate : leavePlate;
        // The panorama is preferred and the plate camera stands in when it has no address. The
        // feed's index follows the same choice: the leave lane with a panorama takes 2 + 1 = 3,
        // the arrival lane without one takes 0 + 0 = 0.
        const std::string& address = panorama.empty() ? plate : panorama;
        if (address.empty())
            continue;
        auto recorder = std::make_shared<ClipRecorder>(*clipMs);
        // A panel that plays the stream shares it: one connection to the camera, parsed once.
        VideoFeed* feed = m_videoFeeds[(arrival ? 0 : 2) + (panorama.empty() ? 0 : 1)].get();
        // The arrival instance makes no feeds, so there the recorder opens its own connection with
        // play().
        if (feed) {
            feed->recordInto(recorder->buffer());
        } else {
            RtspOptions options;
            options.address = address;
            options.udp = m_settings.videoUdp;
            recorder->play(options, [](const std::string& line) { writeErrorLog(line); });
        }
        m_clipRecorders[lane] = recorder;
        m_context->setClipRecorder(arrival ? CameraLane::Arrival : CameraLane::Leave, std::move(recorder));
    }
}

void TFrmMain_lanecam::startMetricsServer()
{
    const std::string address = m_settings.metricsAddress;
    if (m_mode != StationMode::Monitor || address.empty())
        return;
    m_metricsServer = std::make_unique<MetricsServer>(*m_metrics);
    const Result<int> started = m_metricsServer->start(address);
    if (!started) {
        // The station works on without remote monitoring; the reason is in the log.
        writeErrorLog(started.error().message);
        m_metricsServer.reset();
    }
}

// Leaves the station without a publisher when no address is set, when it cannot be parsed or when
// the start fails; the last two are logged. publishLanes then has nothing to send to.
void TFrmMain_lanecam::startCentralRoom()
{
    if (m_mode != StationMode::Monitor || m_settings.mqttAddress.empty())
        return;
    const Result<MqttAddress> address = parseMqttAddress(m_settings.mqttAddress);
    if (!address) {
        writeErrorLog("MQTT 地址无效 " + address.error().message);
        return;
    }
    StationPublisherSetup setup;
    setup.stationFolder = stationFolder();
    setup.site = m_settings.siteName;
    setup.station = m_settings.stationName;
    setup.mqtt.address = address.value();
    setup.mqtt.user = m_settings.mqttUser;
    setup.mqtt.password = m_settings.mqttPassword;
    setup.mqtt.caFile = m_settings.mqttCa;
    setup.commands = m_settings.mqttCommands;
    setup.shrinkPicture = [](std::string_view jpeg, std::size_t most) { return shrinkJpeg(jpeg, most); };
    // The rows of the commands go through the Monitor's own journal, on the window thread.
    setup.journal = [this](JournalEntry entry) {
        QMetaObject::invokeMethod(this, [this, entry = std::move(entry)]() mutable {
            if (m_journal)
                m_journal->record(std::move(entry));
        }, Qt::QueuedConnection);
    };
    m_publisher = std::make_unique<StationPublisher>(setup);
    if (const Result<void> started = m_publisher->start(); !started) {
        // The station works on without the central room; the reason is in the log.
        writeErrorLog("MQTT " + started.error().message);
        m_publisher.reset();
        return;
    }
    // Made only once the publisher has started. It hands over the state of both lanes twice a
    // second.
    auto* timer = new QTimer(this);
    timer->setInterval(500);
    connect(timer, &QTimer::timeout, this, [this] { publishLanes(); });
    timer->start();
}

void TFrmMain_lanecam::publishLanes()
{
    // The timer is set up in FormCreate before the context and the lanes exist, hence the tests
    // here and below.
    if (!m_publisher || !m_context)
        return;
    // What the window shows; the lane instances write it into the journal and the shared
    // fields the Monitor mirrors.
    const auto tonnes = [this](const std::string& shown) -> std::optional<double> {
        // The result is always in tonnes: with the unit "吨" a shown 32.5 stays 32.5, with another
        // unit 32500 becomes 32.5. Text that is not a number gives no value, so an unreadable
        // scale is not reported as zero.
        const std::optional<double> value = parseDecimal(shown);
        if (!value)
            return std::nullopt;
        return m_context->weighUnit == "吨" ? *value : *value / 1000.0;
    };
    // As long as the lane does not know its curtains, no value is sent. The context holds "0"
    // after a reset, which would otherwise be reported as a real reading.
    const auto flag = [](const std::string& text, bool known) -> std::optional<bool> {
        if (!known)
            return std::nullopt;
        return text == "1";
    };
    // Read from the window's edits, not from the lane object, so the plate and status are right
    // also when another instance works the lane and the Monitor only mirrors it.
    const auto text = [this](const char* name) {
        return findChild<QLineEdit*>(QString::fromLatin1(name))->text().toStdString();
    };
    if (m_arrivalLane) {
        LaneSnapshot arrival;
        arrival.plate = text("edt_inputPlate");
        arrival.status = text("lbl_inputPlate");
        arrival.weight = tonnes(m_arrivalLane->Edt_weigh11());
        arrival.stable = m_arrivalLane->scaleStable();
        const bool known = m_arrivalLane->curtainsKnown();
        arrival.curtains = {flag(m_context->curtain1, known), flag(m_context->curtain2, known)};
        m_publisher->setLane(JournalLane::Arrival, arrival);
    }
    if (m_leaveLane) {
        LaneSnapshot leave;
        leave.plate = text("edt_outputPlate");
        leave.status = text("lbl_outputPlate");
        leave.weight = tonnes(m_leaveLane->Edt_weigh22());
        leave.stable = m_leaveLane->scaleStable();
        const bool known = m_leaveLane->curtainsKnown();
        leave.curtains = {flag(m_context->curtain3, known), flag(m_context->curtain4, known)};
        m_publisher->setLane(JournalLane::Leave, leave);
    }
}

// Compares each camera's hint from before and after showCameraStatus, which brings it up to date.
// The old hints have to be copied first, as nothing else remembers them.
void TFrmMain_lanecam::noteCameraChanges()
{
    std::vector<std::pair<TCarnoCamera*, std::string>> before;
    for (int role : {kArrivalPlateCamera, kArrivalPanoramaCamera, kLeavePlateCamera, kLeavePanoramaCamera})
        if (TCarnoCamera* camera = m_cameras.byRole(role))
            before.emplace_back(camera, camera->statusHint());
    showCameraStatus(m_cameras, *this);
    // The online metric is set at every check, while the journal gets a row only when the hint has
    // changed, so a camera that stays offline does not fill the journal.
    for (const auto& [camera, hint] : before) {
        // The first check after start is no change; a camera never opened is not offline.
        if (camera->isOpen())
            m_metrics->cameraOnline(camera->role(), camera->online());
        // An empty old hint marks the first check, an equal one no change. Only an open camera
        // whose hint differs from a known earlier one gets past this line.
        if (hint.empty() || hint == camera->statusHint() || !camera->isOpen())
            continue;
        const bool arrival = camera->role() == kArrivalPlateCamera || camera->role() == kArrivalPanoramaCamera;
        m_context->note(arrival ? JournalLane::Arrival : JournalLane::Leave, {}, {},
                        camera->online() ? JournalKind::DeviceOnline : JournalKind::DeviceOffline, {},
                        "相机" + std::to_string(camera->role()) + " " + camera->address());
    }
}

// Ticks come once a minute and are counted up to watchdogPeriod before one does the work. If the
// period were 5, five ticks would only count and the sixth would check, so a check would come
// every six minutes.
void TFrmMain_lanecam::Timer1Timer()
{
    if (m_watchdogTicks < watchdogPeriod) {
        ++m_watchdogTicks;
        return;
    }
    // Stopped while the check runs, so a long one is not entered a second time. Errors are caught
    // below, because the timer has to be started again in any case and the count begins anew.
    m_timer1->stop();
    try {
        noteCameraChanges();
        if (m_mode == StationMode::Monitor) {
            m_supervisor->periodicCheck(m_settings);
            refreshVehicleList();
        }
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
    }
    m_timer1->start();
    m_watchdogTicks = 0;
}

void TFrmMain_lanecam::showSettingsDialog()
{
    // Remembers past the dialog's lifetime that settings were taken over. In the arrival and leave
    // instances a confirmed dialog changes nothing, because only the Monitor stores them.
    bool copied = false;
    {
        TFrmConfig_lanecam dialog(
            m_platform.prompts,
            [this](const std::string& base, const std::string& user, const std::string& digest) {
                // The last argument keeps the station's own login as it is: the dialog only wants
                // to know whether the typed account is accepted.
                return m_backend->login(base, user, digest, false);
            },
            this);
        dialog.setExchanges(*m_exchanges);
        // The name is changed only when a printer was chosen, so cancelling leaves the dialog's
        // box as it was.
        dialog.setPrinterChooser([this](QWidget* parent, QString& name) {
            const std::optional<std::string> chosen = chooseLocalPrinter(parent, m_platform.spooler, name.toStdString());
            if (chosen)
                name = q(*chosen);
            return chosen.has_value();
        });
        dialog.loadFrom(m_settings, m_mode != StationMode::Arrival);
        dialog.exec();
        if (dialog.confirmed() && m_mode == StationMode::Monitor) {
            const bool autoStartBefore = m_settings.autoStart;
            dialog.storeTo(m_settings);
            copied = true;
            // Only a change touches the session's entry, so an entry made by hand stays as long
            // as nobody changes the setting.
            if (m_settings.autoStart != autoStartBefore) {
                const auto applied = setAutostart(m_settings.autoStart, startCommandOfThisProgram("lanecam"),
                                                  modeCaption(m_mode));
                if (!applied) {
                    // The setting says what the session will do.
                    m_settings.autoStart = autoStartBefore;
                    writeErrorLog("开机自动启动设置失败: " + applied.error().message);
                    m_platform.prompts.message(this, QStringLiteral("提示"), QStringLiteral("开机自动启动设置失败！"),
                                               Prompts::Icon::Warning);
                }
            }
        }
    }
    // The dialog has been destroyed by now. Saving comes first because it also shares the new
    // server and account with the exchange threads; initStation then logs in with them and reopens
    // cameras and video.
    if (copied) {
        loadSaveSettings(1);
        initStation();
    }
}

void TFrmMain_lanecam::restartScaleService()
{
    if (m_mode == StationMode::Monitor)
        m_supervisor->restart(kScaleService);
}

void TFrmMain_lanecam::restartArrivalInstance()
{
    if (m_mode == StationMode::Monitor)
        m_supervisor->restart(kArrivalInstanceProgram);
}

void TFrmMain_lanecam::showRasterTest()
{
    TFrmRasterTest dialog(m_platform.transport, this);
    dialog.findChild<QLineEdit*>(QStringLiteral("edt_rasterUrl"))->setText(q(m_settings.raster11));
    dialog.exec();
}

// Shows or hides the notice over the lanes. repaint() draws at once instead of waiting for the
// event loop, so the notice appears even when the caller goes straight on with work on the window
// thread.
void TFrmMain_lanecam::showBusy(bool visible, const QString& text)
{
    m_busyLabel->setText(text);
    if (visible) {
        placeBusyPanel();
        m_busyPanel->show();
        m_busyPanel->raise();
    } else {
        m_busyPanel->hide();
    }
    m_busyPanel->repaint();
    m_client->repaint();
}

// Subtracting the centres gives the top left corner: in a client area of 1498 by 700 the centre is
// 748, 349 and the panel's own is 205, 40, which puts it at 543, 309.
void TFrmMain_lanecam::placeBusyPanel()
{
    m_busyPanel->move(m_client->rect().center() - m_busyPanel->rect().center());
}

// Posted, not sent, so the label's mouse handler has returned before F1 opens a modal dialog. The
// event passes through eventFilter like a real key. Qt takes ownership of posted events and
// deletes them.
void TFrmMain_lanecam::postKey(int key)
{
    QCoreApplication::postEvent(this, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
    QCoreApplication::postEvent(this, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier));
}

bool TFrmMain_lanecam::eventFilter(QObject* watched, QEvent* event)
{
    // Key preview: the window sees F1 to F3 before whichever control has the focus.
    if (event->type() == QEvent::KeyPress) {
        auto* widget = qobject_cast<QWidget*>(watched);
        // The filter sits on the whole application, so this test keeps out keys that belong to
        // other windows; F1 inside the settings dialog does not open a second one. Objects that
        // are not widgets are passed on too. Returning true below ends the key there, so the
        // focused control never sees it.
        if (widget && widget->window() == this) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            switch (key) {
            case Qt::Key_F1: showSettingsDialog(); return true;
            case Qt::Key_F2: restartScaleService(); return true;
            case Qt::Key_F3: restartArrivalInstance(); return true;
            default: break;
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TFrmMain_lanecam::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // FormShow: every time the window becomes visible, except in the arrival instance,
    // which initialised at creation.
    if (!event->spontaneous() && m_mode != StationMode::Arrival)
        initStation();
}

// Decides by mode: the arrival instance refuses to close unless it is really ending, the Monitor
// saves first, and the leave instance just closes.
void TFrmMain_lanecam::closeEvent(QCloseEvent* event)
{
    if (m_mode == StationMode::Arrival && !m_quitting) {
        // The arrival instance has no Close: it ends only through the tray menu. Where there
        // is no tray there is no menu either, so Close asks before the entry lane stops.
        if (!QSystemTrayIcon::isSystemTrayAvailable() &&
            m_platform.prompts.question(this, QStringLiteral("提示信息"), QStringLiteral("是否确认 退出进场服务？"))) {
            // Set before quit(), which may close the windows once more on its way out; that second
            // close then passes without asking the operator again.
            m_quitting = true;
            event->accept();
            QApplication::quit();
            return;
        }
        event->ignore();
        return;
    }
    // FormClose: only the Monitor keeps its settings and list widths.
    if (m_mode == StationMode::Monitor) {
        if (m_journalWindow)
            m_journalWindow->close(); // keeps its place for the next time
        loadSaveSettings(1);
        for (VehicleGrid* grid : m_grids)
            if (!grid->widthStore(kGridWidthSave))
                writeErrorLog("列宽无法保存: " + (stationBinFolder() / "Gridswidth.ini").string());
    }
    event->accept();
}

void TFrmMain_lanecam::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized()) {
        // Minimising sends the window to the tray, where there is one.
        // The window may have been brought up again before the queued hide runs.
        if (addTrayIcon())
            QMetaObject::invokeMethod(
                this, [this] {
                    if (isMinimized())
                        hide();
                },
                Qt::QueuedConnection);
    }
}

void TFrmMain_lanecam::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // The panel is made at the end of buildLayout, so a resize before that has nothing to move.
    if (m_busyPanel)
        placeBusyPanel();
}

// Shows the event's picture first and then lets the dispatch work on the plate. A handler that
// finishes at once is mirrored by the call at the end; one that waits is mirrored by its lane's
// idle handler.
void TFrmMain_lanecam::onPlateEvent(int cameraNumber)
{
    if (TCarnoCamera* camera = m_cameras.byRole(cameraNumber)) {
        const PlateResult& result = camera->plateResult();
        // A length of zero or less means the event came without a picture, and the panel keeps the
        // one it has. The string is built with the explicit length because JPEG data contains zero
        // bytes.
        if (result.fullPictureLength > 0) {
            const std::string picture(reinterpret_cast<const char*>(result.fullPicture),
                                      static_cast<std::size_t>(result.fullPictureLength));
            onFrame(cameraNumber, picture);
        }
    }
    // A named object, so that it lasts to the end of the method and covers the dispatch; an
    // unnamed temporary would be gone at the end of this statement.
    const WindowWatchdog::Activity activity("onPlateEvent");
    m_dispatch->onPlateEvent(cameraNumber);
    syncLaneFields();
}

void TFrmMain_lanecam::onFrame(int cameraNumber, const std::string& jpeg)
{
    // A panel playing live video keeps it; the event's picture still goes to the snapshots
    // and the evidence as before.
    if (cameraNumber == kArrivalPlateCamera && !m_videoFeeds[0])
        m_inputCamera->showJpeg(jpeg);
    else if (cameraNumber == kLeavePlateCamera && !m_videoFeeds[2])
        m_outputCamera->showJpeg(jpeg);
}

// Fetches operators' decisions from the journal database on an exchange thread and posts each to
// its lane on the window thread. The flag lets one fetch run at a time: the timer ticks every
// second, and a slow database would otherwise pile up requests.
void TFrmMain_lanecam::takeCommands()
{
    if (m_takingCommands || !m_context)
        return;
    // A lane is worked by its own instance where that runs, else by the Monitor.
    std::vector<JournalLane> lanes;
    const bool monitor = m_mode == StationMode::Monitor;
    if (m_mode == StationMode::Arrival || (monitor && !m_context->laneWorkedElsewhere(CameraLane::Arrival)))
        lanes.push_back(JournalLane::Arrival);
    if (m_mode == StationMode::Leave || (monitor && !m_context->laneWorkedElsewhere(CameraLane::Leave)))
        lanes.push_back(JournalLane::Leave);
    // Tested before the flag is set, since only the result callback clears it and without a lane
    // there would be none.
    if (lanes.empty())
        return;
    m_takingCommands = true;
    const std::int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_platform.clock.now().time_since_epoch()).count();
    // The two results are shared by the callbacks, which run after this method has returned. The
    // other values are captured by copy, so the exchange thread does not touch the window's
    // members.
    auto taken = std::make_shared<std::vector<LaneCommand>>();
    auto failure = std::make_shared<std::string>();
    m_exchanges->run(
        kJournalExchanges,
        [taken, failure, lanes, nowMs, database = journalDatabase(stationFolder()), mode = modeWord(m_mode)] {
            for (const JournalLane lane : lanes) {
                std::string error;
                for (LaneCommand& command : takeLaneCommands(database, lane, mode, nowMs, &error))
                    taken->push_back(std::move(command));
                // A failure on one lane does not keep the other lane's commands from being taken.
                // If both fail, the later message is the one logged.
                if (!error.empty())
                    *failure = error;
            }
        },
        [this, taken, failure] {
            m_takingCommands = false;
            // A locked or missing database is tried again with the next tick.
            if (!failure->empty() && m_context->debug())
                writeErrorLog(modeWord(m_mode) + " 读取人工指令失败 " + *failure);
            for (const LaneCommand& command : *taken) {
                const bool arrival = command.lane == JournalLane::Arrival;
                LaneSequence& lane = arrival ? m_arrivalLane->sequence() : m_leaveLane->sequence();
                // The arrival lane's clearing may check the waiting vehicle with the backend.
                if (arrival && command.kind == LaneCommandKind::ClearLane) {
                    // This lambda is itself a coroutine and reads its captured window pointer
                    // again after the wait, so the handler object has to live until its task has
                    // ended. The fields are copied after the wait because only then has the lane
                    // been cleared.
                    lane.post("laneCommand", [this]() -> Task<void> {
                        co_await m_arrivalLane->clearArrivalLane();
                        syncLaneFields();
                    });
                    continue;
                }
                // The command is captured by copy, as the handler may wait behind earlier work
                // while the list it came from is gone.
                lane.post("laneCommand", [this, command, arrival] {
                    return synchronous([this, command, arrival] {
                        const bool acted = arrival ? m_arrivalLane->onCommand(command) : m_leaveLane->onCommand(command);
                        const bool decision =
                            command.kind == LaneCommandKind::Accept || command.kind == LaneCommandKind::Refuse;
                        if (!acted && decision)
                            writeErrorLog(modeWord(m_mode) + " 人工指令无对应报警 " + command.target);
                        else if (!acted && command.kind == LaneCommandKind::OpenBarrier)
                            writeErrorLog(modeWord(m_mode) + " 远程抬杆失败");
                        syncLaneFields();
                    });
                });
            }
        });
}

void TFrmMain_lanecam::laneAction(LaneSequence& lane, QWidget* panel, const char* name,
                                  std::function<Task<void>()> handler)
{
    const WindowWatchdog::Activity activity(name);
    // Read before posting, because afterwards the lane may be busy with this very handler. True
    // here means it has to queue behind earlier work, hence the message. A lane still busy after
    // post() means that something is waiting, hence the busy pointer; a handler that finishes at
    // once causes neither.
    const bool waits = lane.busy();
    lane.post(name, std::move(handler));
    if (waits)
        showMessage("正在处理上一步,请稍候…");
    // The lane's idle handler takes the pointer back.
    if (lane.busy() && panel)
        panel->setCursor(Qt::BusyCursor);
    syncLaneFields();
}

// Called on the window thread after each load or save. One lock covers all the values, matching
// the readers set up in FormCreate. A further setting that exchange threads are to read needs its
// copy here.
void TFrmMain_lanecam::shareAddresses()
{
    std::lock_guard lock(m_addressMutex);
    m_sharedCredentials = BackendCredentials{m_settings.serverIp, m_settings.userNo, passwordDigest(m_settings)};
    m_sharedWeight11 = m_settings.weight11;
    m_sharedWeight22 = m_settings.weight22;
}

// The copying goes one way, from lane to window. The plate boxes and state fields are left out:
// showLaneField writes those, and overwriting a plate box here could disturb what the operator is
// typing.
void TFrmMain_lanecam::syncLaneFields()
{
    // The lanes keep their working fields; the hidden edits of the window mirror them.
    auto set = [this](const char* name, const std::string& text) {
        findChild<QLineEdit*>(QString::fromLatin1(name))->setText(q(text));
    };
    if (m_arrivalLane) {
        set("last_inputPlate", m_arrivalLane->last_inputPlate());
        set("weigh_inputPlate", m_arrivalLane->weigh_inputPlate());
        set("print_inputPlate", m_arrivalLane->print_inputPlate());
        set("Edt_weigh11", m_arrivalLane->Edt_weigh11());
        set("Edt_arriveWeigh", m_arrivalLane->Edt_arriveWeigh());
    }
    if (m_leaveLane) {
        set("last_outputPlate", m_leaveLane->last_outputPlate());
        set("weigh_outputPlate", m_leaveLane->weigh_outputPlate());
        set("print_outputPlate", m_leaveLane->print_outputPlate());
        set("Edt_weigh22", m_leaveLane->Edt_weigh22());
        set("Edt_leaveWeigh", m_leaveLane->Edt_leaveWeigh());
    }
}

bool TFrmMain_lanecam::editArrivalWeight(const std::string& id)
{
    TFrmOrderDeliverEdit dialog(
        *m_backend, m_settings,
        [this](QWidget* parent, const QString& text) {
            m_platform.prompts.message(parent, QStringLiteral("提示"), text, Prompts::Icon::Information);
        },
        this, m_exchanges.get(), kListExchanges);
    return dialog.editOrder(id);
}

void TFrmMain_lanecam::showMessage(const std::string& text)
{
    m_msgField->setText(q(text));
}

std::string TFrmMain_lanecam::shownMessage() const
{
    return m_msgField->text().toStdString();
}

// The name starts with a valid value because the edit found by it is used without a test. Setting
// the text does not emit textEdited, so the lane is not told of its own change.
void TFrmMain_lanecam::showLaneField(LaneField field, const std::string& text)
{
    const char* name = "edt_inputPlate";
    switch (field) {
    case LaneField::EdtInputPlate: name = "edt_inputPlate"; break;
    case LaneField::LblInputPlate: name = "lbl_inputPlate"; break;
    case LaneField::EdtOutputPlate: name = "edt_outputPlate"; break;
    case LaneField::LblOutputPlate: name = "lbl_outputPlate"; break;
    }
    findChild<QLineEdit*>(QString::fromLatin1(name))->setText(q(text));
}

void TFrmMain_lanecam::showWeight(WeightDisplay display, const std::string& text)
{
    const QString name = display == WeightDisplay::Arrival ? QStringLiteral("StaticText_AutoGetWeigh11")
                                                           : QStringLiteral("StaticText_AutoGetWeigh22");
    findChild<QLabel*>(name)->setText(q(text));
}

void TFrmMain_lanecam::messageBox(const std::string& text)
{
    m_platform.prompts.message(this, windowTitle(), q(text), Prompts::Icon::Information);
}

bool TFrmMain_lanecam::askYesNo(const std::string& text, const std::string& caption)
{
    return m_platform.prompts.question(this, q(caption), q(text));
}

// Until the lists are made, the tab of present vehicles counts as the shown one.
ListTab TFrmMain_lanecam::shownListTab() const
{
    return m_lists ? m_lists->shownTab() : ListTab::Present;
}

// Copies the current panorama frame of a lane into a plain RGB picture. On false the picture is
// left untouched, and the caller has no view of the scale: no feed, no live stream, no frame yet
// or one that is too large.
bool TFrmMain_lanecam::panoramaPicture(CameraLane lane, RgbPicture& picture) const
{
    const bool arrival = lane == CameraLane::Arrival;
    const VideoPanel* panel = arrival ? m_inputCamera2 : m_outputCamera2;
    const VideoFeed* feed = m_videoFeeds[arrival ? 1 : 3].get();
    // Only video that plays now shows the scale as it is. The feed shows frames only while its
    // stream plays (the first ones come before it says so) and clears the panel when it stops.
    const bool live = feed && (feed->state() == StreamState::Playing || feed->state() == StreamState::Connecting);
    if (!panel || !live || panel->picture().isNull())
        return false;
    const QImage frame = panel->picture().convertToFormat(QImage::Format_RGB888);
    // Checked before memory is reserved for the copy. A null image here means that the conversion
    // to three bytes per pixel failed.
    if (frame.isNull() || frame.width() > kLargestPictureSide || frame.height() > kLargestPictureSide)
        return false;
    // The length of a row without padding. A frame 1366 pixels wide has 4098 bytes per row, while
    // QImage aligns its rows to 4 bytes and uses 4100; copying the image in one block would shift
    // each following row by 2 bytes.
    const std::size_t rowBytes = static_cast<std::size_t>(frame.width()) * 3;
    picture.width = frame.width();
    picture.height = frame.height();
    picture.rgb.resize(rowBytes * static_cast<std::size_t>(frame.height()));
    // QImage pads its rows; the picture's rows follow each other.
    for (int y = 0; y < frame.height(); ++y)
        std::memcpy(&picture.rgb[rowBytes * static_cast<std::size_t>(y)], frame.constScanLine(y), rowBytes);
    return true;
}

// The hint becomes the tooltip of the panel belonging to that camera. Numbers other than the four
// roles are ignored, so the pointer is always set when it is used.
void TFrmMain_lanecam::setCameraHint(int cameraNumber, const std::string& hint)
{
    VideoPanel* panel = nullptr;
    switch (cameraNumber) {
    case kArrivalPlateCamera: panel = m_inputCamera; break;
    case kArrivalPanoramaCamera: panel = m_inputCamera2; break;
    case kLeavePlateCamera: panel = m_outputCamera; break;
    case kLeavePanoramaCamera: panel = m_outputCamera2; break;
    default: return;
    }
    panel->setToolTip(q(hint));
}

} // namespace station
