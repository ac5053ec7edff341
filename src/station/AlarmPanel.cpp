/*
 * Shows the open alarms of the last 24 hours in a table and turns the operator's choice on one of
 * them into a lane command. A timer starts a read every two seconds; the journal is read in an
 * exchange, and the closing callback fills the table and the four lists that run parallel to its
 * rows. A decision copies its data out of those lists, asks for name and password, then checks the
 * login and posts the command in another exchange. Two flags allow one read and one decision at a
 * time, and a shared flag tells late callbacks that the panel is gone.
 */
#include "station/AlarmPanel.h"

#include "services/BackendApi.h"
#include "services/LaneCommands.h"
#include "services/SqliteLaneJournal.h"
#include "station/Prompts.h"
#include "util/StationSettings.h"
#include "util/TextUtils.h"
#include "workflow/StationContext.h"

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace station {

namespace {

constexpr int kRefreshMs = 2000;
// Alarms older than this are left to the journal.
constexpr std::int64_t kShownForMs = 24LL * 3600 * 1000;

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

AlarmPanel::AlarmPanel(std::filesystem::path stationFolder, Prompts& prompts, BackendApi& backend,
                       const StationSettings& settings, Exchanges& exchanges, QWidget* parent)
    : QWidget(parent)
    , m_database(journalDatabase(stationFolder))
    , m_prompts(prompts)
    , m_backend(backend)
    , m_settings(settings)
    , m_exchanges(exchanges)
{
    setObjectName(QStringLiteral("pnl_alarms"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* head = new QHBoxLayout;
    head->addWidget(new QLabel(QStringLiteral("报警"), this));
    head->addStretch();
    const struct {
        const char* name;
        QString caption;
        LaneCommandKind kind;
    } buttons[] = {
        {"btnAlarmAccept", QStringLiteral("放行"), LaneCommandKind::Accept},
        {"btnAlarmRefuse", QStringLiteral("退回"), LaneCommandKind::Refuse},
        {"btnAlarmAcknowledge", QStringLiteral("确认"), LaneCommandKind::Acknowledge},
    };
    for (const auto& b : buttons) {
        auto* button = new QPushButton(b.caption, this);
        button->setObjectName(QString::fromLatin1(b.name));
        // Keeps Enter in a surrounding dialog from pressing a decision button by default.
        button->setAutoDefault(false);
        // Carried as an int because decide() takes one; decide() casts it back.
        const int kind = static_cast<int>(b.kind);
        connect(button, &QPushButton::clicked, this, [this, kind] { decide(kind); });
        head->addWidget(button);
    }
    layout->addLayout(head);
    m_table = new QTableWidget(0, 5, this);
    m_table->setObjectName(QStringLiteral("tbl_alarms"));
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("报警"), QStringLiteral("车道"), QStringLiteral("车牌"), QStringLiteral("数据"), QStringLiteral("时间")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->hide();
    m_table->setMaximumHeight(140);
    layout->addWidget(m_table);
    hide();

    m_timer = new QTimer(this);
    m_timer->setInterval(kRefreshMs);
    connect(m_timer, &QTimer::timeout, this, &AlarmPanel::refresh);
    m_timer->start();
}

// The callbacks hold their own copy of the shared flag, so they can still read it after the
// members are destroyed and return before touching the panel.
AlarmPanel::~AlarmPanel()
{
    *m_alive = false;
}

int AlarmPanel::alarmCount() const
{
    return static_cast<int>(m_ids.size());
}

void AlarmPanel::refresh()
{
    // A tick that comes while a read is still under way is dropped; a later tick reads again.
    if (m_reading)
        return;
    m_reading = true;
    const std::int64_t sinceMs = QDateTime::currentMSecsSinceEpoch() - kShownForMs;
    // Shared by the two lambdas: the first fills the vector, the second shows it, and it lives
    // until both are gone. The path and the cut-off go in as copies, so the read does not touch
    // the panel.
    auto alarms = std::make_shared<std::vector<OpenAlarm>>();
    m_exchanges.run(
        kJournalExchanges, [alarms, database = m_database, sinceMs] { *alarms = openAlarms(database, sinceMs); },
        [this, alive = m_alive, alarms] {
            if (!*alive)
                return;
            m_reading = false;
            show(*alarms);
            emit refreshed();
        });
}

void AlarmPanel::show(const std::vector<OpenAlarm>& alarms)
{
    // The selection is remembered by alarm id, since a row number may belong to another alarm
    // after the refill. It must be read before m_ids is cleared.
    const QString selected = m_table->currentRow() >= 0 && m_table->currentRow() < alarmCount()
        ? fromUtf8(m_ids[static_cast<std::size_t>(m_table->currentRow())])
        : QString();
    // Row r of the table is described by element r of each of these lists. They are cleared and
    // refilled together, because decide() indexes all four with the selected row.
    m_ids.clear();
    m_lanes.clear();
    m_plates.clear();
    m_owners.clear();
    m_table->setRowCount(static_cast<int>(alarms.size()));
    bool fresh = false;
    for (std::size_t i = 0; i < alarms.size(); ++i) {
        const OpenAlarm& alarm = alarms[i];
        const int row = static_cast<int>(i);
        const std::string text = alarm.text;
        // The text is split at its first blank: "A 1 2" gives "A" for the first column and "1 2"
        // for the fourth. Without a blank the whole text goes into the first and the fourth stays
        // empty.
        const std::size_t blank = text.find(' ');
        m_table->setItem(row, 0, new QTableWidgetItem(fromUtf8(text.substr(0, blank))));
        m_table->setItem(row, 1, new QTableWidgetItem(fromUtf8(std::string(journalLaneLabel(alarm.lane)))));
        m_table->setItem(row, 2, new QTableWidgetItem(fromUtf8(alarm.plate)));
        m_table->setItem(row, 3, new QTableWidgetItem(blank == std::string::npos ? QString() : fromUtf8(text.substr(blank + 1))));
        m_table->setItem(row, 4, new QTableWidgetItem(QDateTime::fromMSecsSinceEpoch(alarm.timeMs).toString(
                                     QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
        m_ids.push_back(alarm.id);
        m_lanes.push_back(static_cast<int>(alarm.lane));
        m_plates.push_back(alarm.plate);
        m_owners.push_back(alarm.mode);
        // The insert stands left of || so that it runs for each alarm. The other way round, the
        // first new alarm would keep later new ones out of m_heard, and they would sound on the
        // next read.
        fresh = m_heard.insert(alarm.id).second || fresh;
        if (fromUtf8(alarm.id) == selected)
            m_table->selectRow(row);
    }
    setVisible(!alarms.empty());
    // Heard once per alarm, however often the list is read.
    if (fresh)
        QApplication::beep();
}

void AlarmPanel::decide(int commandKind)
{
    const int row = m_table->currentRow();
    if (m_deciding || row < 0 || row >= alarmCount())
        return;
    // The command takes copies before any prompt opens: a refresh that runs while a prompt waits
    // may rebuild the lists and move the row.
    LaneCommand command;
    command.kind = static_cast<LaneCommandKind>(commandKind);
    command.lane = static_cast<JournalLane>(m_lanes[static_cast<std::size_t>(row)]);
    command.target = m_ids[static_cast<std::size_t>(row)];
    command.plate = m_plates[static_cast<std::size_t>(row)];
    // The instance that raised the alarm holds the truck: it alone takes the decision, even
    // while it restarts and another instance works the lane meanwhile.
    command.owner = m_owners[static_cast<std::size_t>(row)];
    command.source = "monitor";
    // An alarm that holds a weighing closes only with its decision: acknowledged, it would
    // leave the list while the truck still waits.
    if (command.kind == LaneCommandKind::Acknowledge && alarmKindOf(command.target) != kZeroAlarm.name) {
        m_prompts.message(window(), QStringLiteral("提示"), QStringLiteral("该报警需放行或退回！"), Prompts::Icon::Warning);
        return;
    }

    QString name;
    if (!m_prompts.inputBox(window(), QStringLiteral("人工处理"), QStringLiteral("操作员:"), name, false))
        return;
    command.operatorName = name.trimmed().toStdString();
    if (command.operatorName.empty()) {
        m_prompts.message(window(), QStringLiteral("提示"), QStringLiteral("请输入操作员！"), Prompts::Icon::Warning);
        return;
    }
    QString password;
    if (!m_prompts.inputBox(window(), QStringLiteral("请输入密码"), QStringLiteral("print的密码:"), password, true))
        return;
    // Only the digest leaves this function; the password itself is neither kept nor logged.
    const std::string digest = md5LowerHex(password.toStdString());
    password.fill(QLatin1Char(' '));
    // Set only once the prompts are through, so a cancelled prompt leaves nothing to reset; the
    // callback clears it.
    m_deciding = true;
    auto outcome = std::make_shared<int>(0); // 0 posted, 1 wrong password, 2 not posted
    m_exchanges.run(
        kDialogExchanges,
        [outcome, command, digest, database = m_database, base = m_settings.serverIp, backend = &m_backend]() mutable {
            // The login comes first and a refusal returns at once, so a command is posted only
            // after the login succeeded. The backend is held by pointer and must outlive the
            // exchange.
            if (!backend->login(base, "print", digest, false)) {
                *outcome = 1;
                return;
            }
            *outcome = postLaneCommand(database, command) ? 0 : 2;
        },
        [this, alive = m_alive, outcome] {
            if (!*alive)
                return;
            m_deciding = false;
            if (*outcome == 1)
                m_prompts.message(window(), QStringLiteral("提示"), QStringLiteral("密码错误！"), Prompts::Icon::Error);
            else if (*outcome == 2)
                m_prompts.message(window(), QStringLiteral("提示"), QStringLiteral("指令未能送出,请重试！"),
                                  Prompts::Icon::Error);
            emit decided(*outcome == 0);
            refresh();
        });
}

} // namespace station
