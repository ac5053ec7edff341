// The operator at the Monitor's alarm list, for the roads of trucks through the real programs:
// the list widget the Monitor shows (AlarmPanel) on the station folder of LANECAM_HOME, the
// alarm of a plate selected and one of its real buttons pressed. The name goes in the name
// box, the weight-correction password, read from standard input, in the password box.
//
//   alarm_operator --plate PLATE --operator NAME [--decision 退回|放行|确认] [--wait-seconds N]
//
// 放行 and 退回 go to an alarm that holds the truck, 确认 to one that does not. Once posted, it
// waits until the alarm has left the list (the lane's instance took the decision). Exit 0 done, 1 not done (what went wrong on standard error),
// 2 bad arguments.

#include "services/BackendApi.h"
#include "services/Clock.h"
#include "services/HttpTransport.h"
#include "services/LaneCommands.h"
#include "station/AlarmPanel.h"
#include "station/Prompts.h"
#include "station/QtExchanges.h"
#include "util/StationPaths.h"
#include "util/StationSettings.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <functional>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace {

using namespace station;

// The operator at the boxes: his name, then the password; every message box he would see is
// told on standard error and counts as the decision not taken.
class OperatorPrompts : public Prompts {
public:
    OperatorPrompts(QString name, QString password)
        : m_name(std::move(name))
        , m_password(std::move(password))
    {
    }
    ~OperatorPrompts() override { m_password.fill(QLatin1Char(' ')); }

    void message(QWidget*, const QString& caption, const QString& text, Icon) override
    {
        std::cerr << "alarm_operator: " << caption.toStdString() << ": " << text.toStdString() << '\n';
        shown = true;
    }
    bool question(QWidget*, const QString&, const QString&) override { return false; }
    bool inputBox(QWidget*, const QString&, const QString&, QString& value, bool masked) override
    {
        value = masked ? m_password : m_name;
        return true;
    }

    bool shown = false;

private:
    QString m_name;
    QString m_password;
};

struct Arguments {
    std::string plate;
    QString operatorName;
    const char* button = "btnAlarmRefuse";
    bool holding = true; // the alarm wanted holds the truck
    int waitSeconds = 60;
};

std::optional<Arguments> parse(int argc, char** argv)
{
    Arguments a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--plate")
            a.plate = value;
        else if (key == "--operator")
            a.operatorName = QString::fromStdString(value);
        else if (key == "--decision") {
            if (value == "退回")
                a.button = "btnAlarmRefuse";
            else if (value == "放行")
                a.button = "btnAlarmAccept";
            else if (value == "确认") {
                a.button = "btnAlarmAcknowledge";
                a.holding = false;
            } else
                return std::nullopt;
        } else if (key == "--wait-seconds") {
            a.waitSeconds = std::atoi(value.c_str());
            if (a.waitSeconds <= 0)
                return std::nullopt;
        } else
            return std::nullopt;
    }
    if (argc % 2 == 0 || a.plate.empty() || a.operatorName.isEmpty())
        return std::nullopt;
    return a;
}

// The row of the plate's alarm of the kind wanted, -1 while there is none.
int rowOf(QTableWidget& table, const std::string& plate, bool holding)
{
    const QString wanted = QString::fromStdString(plate);
    const QString zero = QString::fromUtf8(kZeroAlarm.label.data(), static_cast<qsizetype>(kZeroAlarm.label.size()));
    for (int row = 0; row < table.rowCount(); ++row) {
        const QTableWidgetItem* kind = table.item(row, 0);
        const QTableWidgetItem* item = table.item(row, 2);
        if (kind && item && item->text() == wanted && (kind->text() != zero) == holding)
            return row;
    }
    return -1;
}

// Reads the list again until done() holds or the time is up.
bool refreshUntil(AlarmPanel& panel, const std::function<bool()>& done, QElapsedTimer& clock, int seconds)
{
    while (clock.elapsed() < seconds * 1000LL) {
        QEventLoop loop;
        QObject::connect(&panel, &AlarmPanel::refreshed, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        panel.refresh();
        loop.exec();
        if (done())
            return true;
        QEventLoop pause;
        QTimer::singleShot(300, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<Arguments> arguments = parse(argc, argv);
    if (!arguments) {
        std::cerr << "usage: alarm_operator --plate PLATE --operator NAME [--decision 退回|放行|确认] "
                     "[--wait-seconds N]  (the password on standard input, LANECAM_HOME the station folder)\n";
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    QApplication app(argc, argv);

    StationSettings settings;
    if (!loadSaveSettings(settings, 0)) {
        std::cerr << "alarm_operator: cannot read the settings of " << stationFolder() << '\n';
        return 1;
    }
    CurlHttpTransport transport;
    SystemClock clock;
    BackendApi backend(transport, clock, settings);
    OperatorPrompts prompts(arguments->operatorName, QString::fromStdString(password));
    password.assign(password.size(), ' ');
    QtExchanges exchanges;
    AlarmPanel panel(stationFolder(), prompts, backend, settings, exchanges);
    auto* table = panel.findChild<QTableWidget*>(QStringLiteral("tbl_alarms"));
    auto* button = panel.findChild<QPushButton*>(QString::fromLatin1(arguments->button));
    if (!table || !button) {
        std::cerr << "alarm_operator: the alarm list has no table or no such button\n";
        return 1;
    }

    QElapsedTimer elapsed;
    elapsed.start();
    const std::string& plate = arguments->plate;
    const bool holding = arguments->holding;
    if (!refreshUntil(panel, [&] { return rowOf(*table, plate, holding) >= 0; }, elapsed, arguments->waitSeconds)) {
        std::cerr << "alarm_operator: no open alarm of " << plate << " within " << arguments->waitSeconds << " s\n";
        return 1;
    }
    table->selectRow(rowOf(*table, plate, holding));
    std::optional<bool> posted;
    QEventLoop decided;
    QObject::connect(&panel, &AlarmPanel::decided, &decided, [&](bool ok) {
        posted = ok;
        decided.quit();
    });
    button->click();
    // A decision refused before any exchange (no operator, an alarm that needs another word)
    // shows its box at once and posts nothing.
    if (!posted && !prompts.shown) {
        QTimer::singleShot(20000, &decided, &QEventLoop::quit);
        decided.exec();
    }
    if (!posted || !*posted) {
        std::cerr << "alarm_operator: the decision on " << plate << "'s alarm was not posted\n";
        return 1;
    }
    // The list shows the alarm until the instance that holds the truck took the decision.
    if (!refreshUntil(panel, [&] { return rowOf(*table, plate, holding) < 0; }, elapsed, arguments->waitSeconds)) {
        std::cerr << "alarm_operator: the alarm of " << plate << " is still listed after " << arguments->waitSeconds
                  << " s: no lane instance took the decision\n";
        return 1;
    }
    std::cout << "decided " << plate << '\n';
    return 0;
}
