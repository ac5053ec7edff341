/*
 * Runs the console's main window: the station wall, the alarm and command tables, the station
 * views and the broker connection. Incoming messages wait in the broker link's inbox until a timer
 * calls applyIncoming(), which feeds them to the model and repaints only what the model reports as
 * changed. A second timer greys silent stations and writes the counts of refused messages to the
 * log. Commands go the other way, from the alarm buttons or a station view through sendCommand(),
 * which asks, publishes and records them; their answers come back with a later batch.
 */
#include "central/CentralWindow.h"

#include "central/BrokerLink.h"
#include "central/CentralLog.h"
#include "central/CentralPrompts.h"
#include "central/CentralSettingsDialog.h"
#include "central/StationView.h"
#include "central/StationWall.h"
#include "services/LaneCommands.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <system_error>

namespace station::central {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCaption = "Kelvora水泥-车辆管理系统(中心)";

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Takes milliseconds since the epoch and shows them in the console's local time zone.
QString timeText(std::int64_t ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QTableWidget* makeTable(const char* name, const QStringList& headers, QWidget* parent)
{
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setObjectName(QString::fromLatin1(name));
    table->setHorizontalHeaderLabels(headers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // One row at a time, because decideAlarm acts on a single alarm, the one of the current row.
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->hide();
    return table;
}

// Rows are filled in place: a table of a few hundred rows refilled every look must not make
// its items afresh.
template <std::size_t N>
void setRow(QTableWidget* table, int row, const QString (&cells)[N])
{
    // N is the length of the array passed in, so a caller gives as many cells as the table has
    // headers.
    for (int c = 0; c < static_cast<int>(N); ++c) {
        auto* item = table->item(row, c);
        // A cell that was never filled has no item yet, as after setRowCount has added rows. The
        // table owns the item once it is set.
        if (!item) {
            item = new QTableWidgetItem;
            table->setItem(row, c, item);
        }
        item->setText(cells[c]);
    }
}

// Gives the part of a log line that names the command; callers add the outcome, either the sending
// or the station's answer.
std::string commandLine(const SentCommand& sent)
{
    std::string line = "指令 " + sent.command.id + " " + std::string(actionName(sent.command.action)) + " "
        + sent.stationKey + " " + std::string(laneName(sent.command.lane));
    if (!sent.command.alarm.empty())
        line += " 报警 " + sent.command.alarm;
    line += " 操作员 " + sent.command.operatorName;
    return line;
}

} // namespace

// Builds things in the order they need each other: folder, log, settings, widgets, broker link,
// timers. The connection comes last, since it writes to the status label and the log.
CentralWindow::CentralWindow(fs::path folder, CentralPrompts& prompts, fs::path paintLog, QWidget* parent)
    : QMainWindow(parent)
    , m_folder(std::move(folder))
    , m_prompts(prompts)
{
    setObjectName(QStringLiteral("FrmMain_central"));
    setWindowTitle(QString::fromUtf8(kCaption));
    QFont base = font();
    base.setPixelSize(16);
    setFont(base);

    std::error_code ec;
    if (!fs::exists(m_folder, ec)) {
        fs::create_directories(m_folder, ec);
        // The folder holds the broker password: private to its owner.
        fs::permissions(m_folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    // Opened before the settings are loaded, so that a failure to load them can be logged.
    m_log = std::make_unique<CentralLog>(m_folder / "Log");
    bool tightened = false;
    const fs::path settingsFile = centralSettingsFile(m_folder);
    // A failed load is logged and the window opens all the same, which lets the operator enter the
    // settings again.
    if (auto loaded = loadCentralSettings(settingsFile, &tightened))
        m_settings = loaded.value();
    else
        m_log->error("中心设置: " + loaded.error().message);
    if (tightened)
        m_log->error("中心设置: " + settingsFile.string() + " 他人可读, 已改为仅本人可读");
    if (!paintLog.empty())
        m_paintLog.open(paintLog, std::ios::app);

    auto* settingsAction = menuBar()->addAction(QStringLiteral("设置"));
    settingsAction->setObjectName(QStringLiteral("act_settings"));
    connect(settingsAction, &QAction::triggered, this, &CentralWindow::openSettings);

    auto* split = new QSplitter(Qt::Horizontal, this);
    m_wall = new StationWall(m_model, split);
    m_wallArea = new QScrollArea(split);
    m_wallArea->setObjectName(QStringLiteral("pnl_wallArea"));
    m_wallArea->setWidget(m_wall);
    m_wallArea->setWidgetResizable(true);
    connect(m_wall, &StationWall::stationOpened, this, [this](const QString& key) { openStation(key.toStdString()); });
    // Paint times are measured only when a paint log was asked for. Each line holds the time of
    // writing and the latency, both in milliseconds.
    if (m_paintLog.is_open())
        m_wall->setPaintProbe([this](std::int64_t latencyMs) {
            m_paintLog << QDateTime::currentMSecsSinceEpoch() << ' ' << latencyMs << '\n';
        });

    auto* side = new QWidget(split);
    auto* sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    auto* alarmHead = new QHBoxLayout;
    alarmHead->addWidget(new QLabel(QStringLiteral("报警"), side));
    alarmHead->addStretch();
    for (const Action action : {Action::Accept, Action::Refuse, Action::Acknowledge}) {
        auto* button = new QPushButton(fromUtf8(std::string(actionLabel(action))), side);
        button->setObjectName(QStringLiteral("btnAlarm_%1").arg(QLatin1String(actionName(action).data())));
        button->setAutoDefault(false);
        // The action is captured by value because the loop variable is gone by the time a button
        // is clicked.
        connect(button, &QPushButton::clicked, this, [this, action] { decideAlarm(action); });
        alarmHead->addWidget(button);
    }
    sideLayout->addLayout(alarmHead);
    m_alarms = makeTable("tbl_alarms",
                         {QStringLiteral("站点"), QStringLiteral("车道"), QStringLiteral("车牌"), QStringLiteral("报警"),
                          QStringLiteral("时间")},
                         side);
    sideLayout->addWidget(m_alarms, 3);
    sideLayout->addWidget(new QLabel(QStringLiteral("指令"), side));
    m_commands = makeTable("tbl_commands",
                           {QStringLiteral("时间"), QStringLiteral("站点"), QStringLiteral("车道"), QStringLiteral("指令"),
                            QStringLiteral("结果")},
                           side);
    sideLayout->addWidget(m_commands, 2);
    // Adding the two again fixes their order, the wall area at 0 and the side panel at 1, which
    // the stretch factors go by.
    split->addWidget(m_wallArea);
    split->addWidget(side);
    split->setStretchFactor(0, 4);
    split->setStretchFactor(1, 1);
    setCentralWidget(split);

    m_connection = new QLabel(statusBar());
    m_counts = new QLabel(statusBar());
    statusBar()->addWidget(m_connection, 1);
    statusBar()->addPermanentWidget(m_counts);

    m_broker = new BrokerLink(this);
    connect(m_broker, &BrokerLink::connectionChanged, this, &CentralWindow::updateTitle);
    // Messages gather between two ticks and are applied as one batch, so the amount of repainting
    // follows the timer and not the rate of messages.
    m_applyTimer = new QTimer(this);
    m_applyTimer->setInterval(kApplyMs);
    connect(m_applyTimer, &QTimer::timeout, this, &CentralWindow::applyIncoming);
    m_applyTimer->start();
    m_livenessTimer = new QTimer(this);
    m_livenessTimer->setInterval(kLivenessMs);
    // A station that falls silent sends nothing that would make applyIncoming look at it, so its
    // ageing has to be checked by the clock.
    connect(m_livenessTimer, &QTimer::timeout, this, [this] {
        const auto changed = m_model.refreshLiveness(std::chrono::steady_clock::now(), QDateTime::currentMSecsSinceEpoch());
        m_wall->changed(changed);
        // The paint probe writes without flushing, which keeps file writes out of the painting;
        // its lines are pushed out here.
        if (m_paintLog.is_open())
            m_paintLog.flush();
        logRefused(false);
    });
    m_livenessTimer->start();

    connectBroker();
}

CentralWindow::~CentralWindow()
{
    // Forced, so that counts gathered since the last log line are not lost when the window closes.
    // The log is a member and still exists while this body runs.
    logRefused(true);
}

void CentralWindow::connectBroker()
{
    // Shows the unconnected state first. The empty reason keeps this reset out of the log, and a
    // connection made later is reported through connectionChanged.
    updateTitle(false, QString());
    if (m_settings.mqttAddress.empty()) {
        m_connection->setText(QStringLiteral("未设置服务器地址"));
        return;
    }
    // Only a failure known at once is handled here; later changes of the connection arrive at
    // updateTitle through the signal.
    if (auto r = m_broker->connectTo(m_settings); !r) {
        m_connection->setText(QStringLiteral("无法连接服务器: ") + fromUtf8(r.error().message));
        m_log->error("中心 无法连接服务器 " + m_settings.mqttAddress + ": " + r.error().message);
    }
}

void CentralWindow::updateTitle(bool connected, const QString& reason)
{
    // Without an address the label keeps the text that connectBroker puts there.
    if (m_settings.mqttAddress.empty())
        return;
    const QString address = fromUtf8(m_settings.mqttAddress);
    m_connection->setText(connected ? QStringLiteral("已连接 ") + address
                                    : QStringLiteral("未连接 ") + address
                                          + (reason.isEmpty() ? QString() : QStringLiteral(" (") + reason + QLatin1Char(')')));
    // A loss of connection is logged only with a reason; without one just the label changes.
    if (connected)
        m_log->success("中心 已连接服务器 " + m_settings.mqttAddress);
    else if (!reason.isEmpty())
        m_log->error("中心 与服务器断开 " + m_settings.mqttAddress + ": " + reason.toStdString());
}

// Takes all that waits in the inbox and applies it to the model first, as the wall, the tables and
// the views read from it afterwards. The event and picture pointers in changes are used up within
// this call, before the next apply can drop what they point to.
void CentralWindow::applyIncoming()
{
    ModelChanges changes =
        m_model.apply(m_broker->inbox().take(), std::chrono::steady_clock::now(), QDateTime::currentMSecsSinceEpoch());
    if (changes.wallLayout)
        m_wall->relayout();
    else
        m_wall->changed(changes.stations);
    if (changes.alarms)
        showAlarms();
    if (!changes.answeredCommands.empty()) {
        showCommands();
        for (const std::string& id : changes.answeredCommands)
            if (const SentCommand* sent = m_model.command(id)) {
                const std::string line = commandLine(*sent) + (sent->ok ? " 成功: " : " 失败: ") + sent->text;
                m_log->success(line);
                statusBar()->showMessage(fromUtf8(sent->stationKey + " " + std::string(actionLabel(sent->command.action))
                                                  + (sent->ok ? " 成功: " : " 失败: ") + sent->text),
                                         10000);
            }
    }
    // A closed view deletes itself and its entry then reads null. Such entries are erased in
    // passing, and erase returns the next iterator, so the loop advances by hand.
    for (auto it = m_views.begin(); it != m_views.end();) {
        if (!it->second) {
            it = m_views.erase(it);
            continue;
        }
        if (changes.stations.count(it->first))
            it->second->refreshLanes();
        // Each view is handed the new events of the whole batch, those of other stations included.
        it->second->addEvents(changes.events);
        for (const StoredEvidence* evidence : changes.evidence)
            it->second->addEvidence(*evidence);
        ++it;
    }
    // The total runs on for as long as the window lives, while the unlogged count starts again
    // after each log line. The guard keeps the last refused message from being overwritten by a
    // batch that had none.
    if (changes.malformed > 0) {
        m_refusedTotal += changes.malformed;
        m_refusedUnlogged += changes.malformed;
        m_lastRefused = changes.lastMalformed;
    }
    m_droppedUnlogged += changes.dropped;
    m_counts->setText(QStringLiteral("站点 %1  报警 %2").arg(m_model.stations().size()).arg(m_model.alarms().size()));
}

// Writes out the counts gathered since the last line, at most once per kMalformedLogMs unless
// forced. The time moves on only when something was written, so after a quiet spell the next
// refusal is logged at the next liveness tick. Refused and dropped messages share that time, but
// both may be logged in the same call.
void CentralWindow::logRefused(bool force)
{
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    if (!force && now - m_lastRefusedLogMs < kMalformedLogMs)
        return;
    // One line per interval however many came, so a flood cannot fill the disk.
    if (m_refusedUnlogged > 0) {
        m_log->error("中心 忽略无效消息 " + std::to_string(m_refusedUnlogged) + " 条 (共 " + std::to_string(m_refusedTotal)
                     + " 条), 最近: " + m_lastRefused);
        m_refusedUnlogged = 0;
        m_lastRefusedLogMs = now;
    }
    if (m_droppedUnlogged > 0) {
        m_log->error("中心 丢弃消息 " + std::to_string(m_droppedUnlogged) + " 条 (重复、积压或站点超过 "
                     + std::to_string(CentralModel::kMaxStations) + " 个)");
        m_droppedUnlogged = 0;
        m_lastRefusedLogMs = now;
    }
}

void CentralWindow::showAlarms()
{
    // The operator's row is remembered by station key and alarm id, not by number, because newer
    // alarms are put on top: with one new alarm, row 2 becomes row 3.
    std::pair<std::string, std::string> selected;
    const int current = m_alarms->currentRow();
    if (current >= 0 && current < static_cast<int>(m_alarmKeys.size()))
        selected = m_alarmKeys[static_cast<std::size_t>(current)];
    const auto& rows = m_model.alarms();
    // Painting is held back while the rows are filled, so the table is drawn once and not cell by
    // cell.
    m_alarms->setUpdatesEnabled(false);
    m_alarms->setRowCount(static_cast<int>(rows.size()));
    m_alarmKeys.clear();
    int reselect = -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const AlarmRow& row = rows[i];
        const int r = static_cast<int>(i);
        const QString cells[] = {fromUtf8(row.station + " (" + row.site + ")"), fromUtf8(std::string(laneLabel(row.lane))),
                                 fromUtf8(row.alarm.plate), fromUtf8(row.alarm.text), timeText(row.alarm.timeMs)};
        setRow(m_alarms, r, cells);
        // Entry r of m_alarmKeys belongs to table row r; decideAlarm relies on this, so the two
        // must be filled together.
        m_alarmKeys.emplace_back(row.stationKey, row.alarm.id);
        if (m_alarmKeys.back() == selected)
            reselect = r;
    }
    if (reselect >= 0)
        m_alarms->selectRow(reselect);
    else
        m_alarms->clearSelection();
    m_alarms->setUpdatesEnabled(true);
}

void CentralWindow::showCommands()
{
    const auto& commands = m_model.commands();
    m_commands->setUpdatesEnabled(false);
    m_commands->setRowCount(static_cast<int>(commands.size()));
    int r = 0;
    // The model keeps commands oldest first, so walking backwards puts the newest on top.
    for (auto it = commands.rbegin(); it != commands.rend(); ++it, ++r) {
        const SentCommand& sent = *it;
        // A command waits as sent until its answer comes. The text means the reason for one that
        // was not sent, and the station's reply for one that was answered.
        QString result = sent.state == CommandState::Sent ? QStringLiteral("已发送, 等待回复")
                         : sent.state == CommandState::NotSent
                             ? QStringLiteral("未发送: ") + fromUtf8(sent.text)
                             : (sent.ok ? QStringLiteral("成功: ") : QStringLiteral("拒绝: ")) + fromUtf8(sent.text);
        std::string what(actionLabel(sent.command.action));
        if (sent.command.action == Action::Say)
            what += " " + sent.command.text;
        const QString cells[] = {timeText(sent.command.timeMs), fromUtf8(sent.station + " (" + sent.site + ")"),
                                 fromUtf8(std::string(laneLabel(sent.command.lane))), fromUtf8(what), result};
        setRow(m_commands, r, cells);
    }
    m_commands->setUpdatesEnabled(true);
}

// Opens at most one view per station: a second request brings the open one to the front. Returns
// null for a key the model does not know.
StationView* CentralWindow::openStation(const std::string& key)
{
    if (!m_model.station(key))
        return nullptr;
    if (StationView* open = stationView(key)) {
        open->raise();
        open->activateWindow();
        return open;
    }
    auto* view = new StationView(m_model, key, this);
    view->setAttribute(Qt::WA_DeleteOnClose);
    // The signal carries action and lane as plain ints, so the view must send the values of these
    // same enums.
    connect(view, &StationView::commandRequested, this, [this](const QString& station, int action, int lane) {
        sendCommand(station.toStdString(), static_cast<Action>(action), static_cast<Lane>(lane));
    });
    // Also takes over an entry left null by a view closed since the last batch.
    m_views[key] = view;
    view->show();
    return view;
}

StationView* CentralWindow::stationView(const std::string& key) const
{
    // Null means either that no view was opened or that it has been closed and not yet erased by
    // applyIncoming.
    const auto it = m_views.find(key);
    return it == m_views.end() ? nullptr : it->second.data();
}

void CentralWindow::decideAlarm(Action action)
{
    const int row = m_alarms->currentRow();
    if (row < 0 || row >= static_cast<int>(m_alarmKeys.size())) {
        m_prompts.message(this, QStringLiteral("提示"), QStringLiteral("请先选择报警！"));
        return;
    }
    // The row number leads to the alarm's key, and the alarm itself is then looked up in the model
    // for its lane.
    const auto& [stationKey, alarmId] = m_alarmKeys[static_cast<std::size_t>(row)];
    const AlarmRow* alarm = nullptr;
    for (const AlarmRow& candidate : m_model.alarms())
        if (candidate.stationKey == stationKey && candidate.alarm.id == alarmId)
            alarm = &candidate;
    if (!alarm)
        return;
    // As in the station's own window: an alarm that holds a weighing closes only with its decision.
    if (action == Action::Acknowledge && alarmKindOf(alarmId) != kZeroAlarm.name) {
        // Acknowledge goes further only for the kind named by kZeroAlarm; Accept and Refuse are
        // not held back here.
        m_prompts.message(this, QStringLiteral("提示"), QStringLiteral("该报警需放行或退回！"));
        return;
    }
    const Lane lane = alarm->lane;
    // Copies are needed: sendCommand opens dialogs, and while they wait the apply timer may run
    // showAlarms, which clears m_alarmKeys and would leave these references dangling.
    const std::string key = stationKey;
    const std::string id = alarmId;
    sendCommand(key, action, lane, id);
}

// Carries a command from the request to the log: checks the station and operator, asks for the
// text of a Say, asks for confirmation, then publishes. Until the operator confirms, nothing is
// sent or recorded; after that the command is recorded whether or not it could be published.
// Returns true only when it was published.
bool CentralWindow::sendCommand(const std::string& stationKey, Action action, Lane lane, const std::string& alarm)
{
    // This pointer is used again after the dialogs, during which new batches may be applied. It
    // stays good because the model does not remove stations or move their StationInfo.
    const StationInfo* info = m_model.station(stationKey);
    if (!info)
        return false;
    if (m_settings.operatorName.empty()) {
        m_prompts.message(this, QStringLiteral("提示"), QStringLiteral("请先在设置中填写操作员！"));
        return false;
    }
    Command command;
    command.action = action;
    command.lane = lane;
    command.alarm = alarm;
    command.operatorName = m_settings.operatorName;
    if (action == Action::Say) {
        QString text;
        if (!m_prompts.inputText(this, QStringLiteral("喊话"), QStringLiteral("显示并播报的文字:"), text))
            return false;
        text = text.trimmed();
        if (text.isEmpty())
            return false;
        // The cut counts UTF-16 units before the conversion to UTF-8, so 64 common Chinese
        // characters make 192 bytes. The question below shows the text as cut.
        command.text = text.left(64).toStdString();
    }
    // All four values go into one arg call, which replaces them in a single pass, so a percent
    // sign and digit in a station's name is not taken for a placeholder.
    QString question = QStringLiteral("向 %1 (%2) %3 发送\"%4\"").arg(fromUtf8(info->station), fromUtf8(info->site),
                                                               fromUtf8(std::string(laneLabel(lane))),
                                                               fromUtf8(std::string(actionLabel(action))));
    if (!command.text.empty())
        question += QStringLiteral(": ") + fromUtf8(command.text);
    if (!alarm.empty())
        question += QStringLiteral(" (报警 ") + fromUtf8(alarm) + QLatin1Char(')');
    if (!m_prompts.confirm(this, QStringLiteral("确认指令"), question + QStringLiteral("？")))
        return false;

    // Id and time are taken once confirmed: a station refuses a command older than 10 s.
    command.id = newCommandId();
    command.timeMs = QDateTime::currentMSecsSinceEpoch();
    SentCommand sent;
    sent.stationKey = stationKey;
    sent.site = info->site;
    sent.station = info->station;
    sent.command = command;
    const auto published = m_broker->publish(commandTopic(info->site, info->station), commandPayload(command));
    if (!published) {
        sent.state = CommandState::NotSent;
        sent.text = published.error().message;
    }
    // Recorded before the next dialog or timer tick can run, because apply matches an answer only
    // against recorded commands.
    const SentCommand& recorded = m_model.recordCommand(std::move(sent));
    m_log->success(commandLine(recorded) + (published ? " 已发送" : " 未发送: " + recorded.text));
    showCommands();
    if (!published)
        m_prompts.message(this, QStringLiteral("提示"), QStringLiteral("指令未发送: ") + fromUtf8(recorded.text) + QStringLiteral("！"));
    return published.ok();
}

void CentralWindow::openSettings()
{
    CentralSettingsDialog dialog(m_settings, m_prompts, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const CentralSettings next = dialog.settings();
    // A failed save leaves m_settings as it was, so the console goes on with the settings that are
    // in the file and in use.
    if (auto saved = saveCentralSettings(centralSettingsFile(m_folder), next); !saved) {
        m_prompts.message(this, QStringLiteral("提示"), fromUtf8(saved.error().message) + QStringLiteral("！"));
        return;
    }
    // The operator's name is left out of the comparison: it goes into later commands and needs no
    // new connection.
    const bool reconnect = next.mqttAddress != m_settings.mqttAddress || next.mqttUser != m_settings.mqttUser
        || next.mqttPassword != m_settings.mqttPassword || next.mqttCa != m_settings.mqttCa;
    // Must come before connectBroker, which reads m_settings.
    m_settings = next;
    m_log->success("中心设置已保存");
    if (reconnect)
        connectBroker();
}

} // namespace station::central
