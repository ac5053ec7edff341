// An operator at the central room's console, for the roads: runs the console's own window on
// its settings folder (connected to the road's broker), watches one station's tile on the wall
// and, when told, opens that station's view and clicks one of its command buttons, answering
// the confirmation with yes. It reports on standard output, a line each:
//   wall <the tile's lines, " | " between>   each time the tile shows something new
//   look live|alarm|grey                     each time the tile's colour changes
//   asked <the confirmation's text>
//   sent <command id>
//   answer <1|0> <the station's text>
//   events <events of the station received>
// Exit 0 once the station answered the command ok; 1 refused or failed; 2 bad arguments; 3
// timed out.
//
//   central_operator FOLDER STATION_KEY GO_FILE BUTTON SECONDS
//
// The button is clicked once GO_FILE exists (BUTTON: a button's object name in the station
// view, e.g. btn_openEntry_arrival); SECONDS bounds the whole run.

#include "central/CentralModel.h"
#include "central/CentralPrompts.h"
#include "central/CentralWindow.h"
#include "central/StationView.h"
#include "central/StationWall.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace {

using namespace station::central;

class YesPrompts : public CentralPrompts {
public:
    void message(QWidget*, const QString& caption, const QString& text) override
    {
        std::printf("message %s: %s\n", caption.toUtf8().constData(), text.toUtf8().constData());
        std::fflush(stdout);
    }
    bool confirm(QWidget*, const QString&, const QString& text) override
    {
        std::printf("asked %s\n", text.toUtf8().constData());
        std::fflush(stdout);
        return true;
    }
    bool inputText(QWidget*, const QString&, const QString&, QString&) override { return false; }
};

const char* lookName(StationWall::Look look)
{
    switch (look) {
    case StationWall::Look::Live: return "live";
    case StationWall::Look::Alarm: return "alarm";
    case StationWall::Look::Grey: return "grey";
    }
    return "?";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: central_operator FOLDER STATION_KEY GO_FILE BUTTON SECONDS\n");
        return 2;
    }
    QApplication app(argc, argv);
    const std::filesystem::path folder = argv[1];
    const std::string key = argv[2];
    const std::filesystem::path go = argv[3];
    const QString button = QString::fromUtf8(argv[4]);
    const int seconds = std::atoi(argv[5]);
    if (seconds <= 0) {
        std::fprintf(stderr, "central_operator: SECONDS must be a positive number\n");
        return 2;
    }

    YesPrompts prompts;
    CentralWindow window(folder, prompts);
    window.show();

    std::set<QString> shown;
    std::string lastLook;
    std::string commandId;
    int exitCode = 3;
    const auto report = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    const auto finish = [&](int code) {
        if (const StationInfo* info = window.model().station(key))
            report("events " + std::to_string(window.model().events(key, CentralModel::kMaxEvents).size())
                   + " last " + std::to_string(info->lastEventId));
        exitCode = code;
        app.quit();
    };

    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (!window.model().station(key))
            return;
        const QStringList lines = window.wall().tileTexts(key);
        const QString text = lines.join(QStringLiteral(" | "));
        if (!text.isEmpty() && shown.insert(text).second)
            report("wall " + text.toStdString());
        const std::string name = lookName(window.wall().tileLook(key));
        if (name != lastLook)
            report("look " + (lastLook = name));

        if (commandId.empty() && std::filesystem::exists(go)) {
            StationView* view = window.openStation(key);
            auto* target = view ? view->findChild<QPushButton*>(button) : nullptr;
            if (!target) {
                report("no button " + button.toStdString());
                finish(2);
                return;
            }
            const std::size_t before = window.model().commands().size();
            target->click();
            if (window.model().commands().size() == before) {
                report("not sent");
                finish(1);
                return;
            }
            const SentCommand& sent = window.model().commands().back();
            commandId = sent.command.id;
            report("sent " + commandId);
            if (sent.state == CommandState::NotSent) {
                report("answer 0 " + sent.text);
                finish(1);
            }
            return;
        }
        if (!commandId.empty()) {
            const SentCommand* sent = window.model().command(commandId);
            if (sent && sent->state == CommandState::Answered) {
                report(std::string("answer ") + (sent->ok ? "1 " : "0 ") + sent->text);
                finish(sent->ok ? 0 : 1);
            }
        }
    });
    look.start(100);
    QTimer::singleShot(std::chrono::seconds(seconds), [&] {
        report("timed out");
        finish(3);
    });
    app.exec();
    return exitCode;
}
