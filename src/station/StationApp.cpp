#include "station/StationApp.h"

#include "devices/NetcamSdk.h"
#include "printing/CupsPrintSpooler.h"
#include "printing/FolderPrintSpooler.h"
#include "printing/LibreOfficeRenderer.h"
#include "printing/TemplateTicketPrinter.h"
#include "printing/WarmOfficeRenderer.h"
#include "services/Clock.h"
#include "services/DailyLog.h"
#include "services/HttpTransport.h"
#include "services/ProcessControl.h"
#include "station/Prompts.h"
#include "station/RetentionRunner.h"
#include "station/SingleInstance.h"
#include "station/StationCaptions.h"
#include "station/TFrmMain_lanecam.h"
#include "util/StationPaths.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <filesystem>
#include <memory>
#include <string_view>

namespace station {

namespace {

QFont stationFont()
{
    // The station has always been drawn in 宋体; where that face is missing the CJK
    // fallback of the system takes over.
    QFont font;
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"), QStringLiteral("WenQuanYi Zen Hei"),
                      QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(16);
    return font;
}

int signalPipe[2] = {-1, -1};

void quitOnSignal(int)
{
    // Only async-signal-safe work here: the loop learns of it through the pipe.
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the program like "退出": the Monitor keeps its settings and the
// cameras are shut down.
void quitOnTermination(std::function<void()> quit)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [quit = std::move(quit)] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        quit();
    });
    struct sigaction action = {};
    action.sa_handler = quitOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// Tickets are rendered by the warm office that the instances of the station folder share;
// LANECAM_OFFICE=per-ticket starts an office process for each ticket instead, as the station
// always did. A folder without ticket templates starts its office with the first ticket only.
std::unique_ptr<SpreadsheetRenderer> makeRenderer()
{
    const char* choice = std::getenv("LANECAM_OFFICE");
    if (choice && std::string_view(choice) == "per-ticket") return std::make_unique<LibreOfficeRenderer>();
    WarmOfficeRenderer::Options options;
    options.stationFolder = stationFolder();
    options.startNow = false;
    for (const auto name : {kLoadingTemplate, kSalesOutboundTemplate, kPurchaseReceiptTemplate}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(options.stationFolder / name, ec)) options.startNow = true;
    }
    return std::make_unique<WarmOfficeRenderer>(options);
}

} // namespace

int runStation(StationMode mode, int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("lanecam"));
    // The desktop finds the packages' entry and icon for every window of the three programs.
    QGuiApplication::setDesktopFileName(QStringLiteral("lanecam"));
    QApplication::setFont(stationFont());

    // An installed station's folder is made at its first start, before anything reads it.
    if (const auto prepared = prepareInstalledStationFolder(); !prepared) {
        std::cerr << "lanecam: 站点目录准备失败: " << prepared.error().message << std::endl;
        writeErrorLog("站点目录准备失败: " + prepared.error().message);
    }

    const QString caption = QString::fromStdString(modeCaption(mode));
    SingleInstance instance(caption, QString::fromStdString(stationFolder().string()));
    if (!instance.acquire()) {
        instance.activateRunning();
        return 0;
    }

    // From here on a termination request ends the instance cleanly, also one that comes
    // while it is still starting: the office it may have started must not outlive it.
    std::function<void()> quit;
    bool quitEarly = false;
    quitOnTermination([&quit, &quitEarly] {
        if (quit) quit();
        else quitEarly = true;
    });

    CurlHttpTransport transport;
    SystemProcessControl processes;
    NetcamSdk cameraSdk;
    DialogPrompts prompts;
    SystemClock clock;
    const auto renderer = makeRenderer();
    // A machine without a print system keeps its tickets as PDF files in the folder named by
    // LANECAM_PRINT_FOLDER; otherwise they go to the print queues.
    const char* ticketFolder = std::getenv("LANECAM_PRINT_FOLDER");
    std::unique_ptr<PrintSpooler> spooler;
    if (ticketFolder && *ticketFolder)
        spooler = std::make_unique<FolderPrintSpooler>(ticketFolder);
    else
        spooler = std::make_unique<CupsPrintSpooler>();
    StationPlatform platform{transport, processes, cameraSdk, prompts, clock, *renderer, *spooler,
                             [](int milliseconds) { QThread::msleep(static_cast<unsigned long>(milliseconds)); }};

    std::unique_ptr<TFrmMain_lanecam> window;
    try {
        window = std::make_unique<TFrmMain_lanecam>(mode, platform);
    } catch (const std::exception& error) {
        writeErrorLog(std::string("主界面创建失败 ") + error.what());
        return 1;
    }
    QObject::connect(&instance, &SingleInstance::activationRequested, window.get(), &TFrmMain_lanecam::bringUp);

    quit = [&window] { window->quitFromTray(); };
    if (quitEarly) {
        window->quitFromTray();
        window.reset();
        return 0;
    }

    // Logs, snapshots, pictures and kept tickets would fill the disk within a year or two.
    RetentionRunner retention;

    if (mode == StationMode::Arrival)
        QApplication::setQuitOnLastWindowClosed(false);
    window->showAtStart();
    const int result = QApplication::exec();
    window.reset();
    return result;
}

} // namespace station
