/*
 * Starts the station's helper programs, looks after them while it runs and restarts one on
 * request. The settings decide which are needed: filled-in weight and raster fields call for the
 * scale service, raster fields for the curtain service, and the arrival program is wanted
 * regardless. A restart has two halves: the slow stop and pause go through the exchanges, then the
 * start and the message to the operator follow in the completion step.
 */
#include "station/ServiceSupervisor.h"

#include "services/ProcessControl.h"
#include "station/Prompts.h"
#include "util/StationSettings.h"
#include "workflow/LaneTask.h"

namespace station {

namespace {
// 3000 ms is the three seconds the panel text in restart() promises, so change both together.
constexpr int kRestartPauseMs = 3000;
const QString kBusyText = QStringLiteral("正在处理数据，请稍等......");
} // namespace

ServiceSupervisor::ServiceSupervisor(ProcessControl& processes, Prompts& prompts, QWidget* window, BusyPanel busy,
                                     Wait wait, Log log)
    : m_processes(processes)
    , m_prompts(prompts)
    , m_window(window)
    , m_busy(std::move(busy))
    , m_wait(std::move(wait))
    , m_log(std::move(log))
    , m_exchanges(&inlineExchanges())
{
}

bool ServiceSupervisor::needsScaleService(const StationSettings& s)
{
    // A raster field alone is enough here: with only raster21 set both services are needed, with
    // only weight11 set just this one.
    return !s.weight11.empty() || !s.weight22.empty() || !s.raster11.empty() || !s.raster21.empty();
}

bool ServiceSupervisor::needsCurtainService(const StationSettings& s)
{
    return !s.raster11.empty() || !s.raster21.empty();
}

void ServiceSupervisor::startIfMissing(const std::string& name)
{
    // A program that does not exist is passed over silently, so a station without it gets no
    // error.
    if (m_processes.exists(name) && !m_processes.isRunning(name))
        m_processes.start(name);
}

void ServiceSupervisor::startAtInitialisation(const StationSettings& settings)
{
    if (needsScaleService(settings))
        startIfMissing(kScaleService);
    startIfMissing(kArrivalInstanceProgram);
}

void ServiceSupervisor::restart(const std::string& name)
{
    // A second request during a restart is dropped, not queued.
    if (m_restarting || !m_processes.exists(name))
        return;
    // Nothing to stop, so there is no panel and no pause.
    if (!m_processes.isRunning(name)) {
        startAfterStop(name);
        return;
    }
    // Ending a service that ignores the polite stop takes a few seconds before the pause even
    // starts; the panel says why from the first moment, and the window goes on behind it.
    const QString program = QString::fromStdString(name);
    if (m_busy)
        m_busy(true, QStringLiteral("正在关闭%1, 请稍等3秒......").arg(program));
    m_restarting = true;
    m_exchanges->run(
        kServiceExchanges,
        [&processes = m_processes, wait = m_wait, name] {
            // Runs on the exchange's thread when there is one, so it captures what it needs
            // instead of this and touches no widget. The pause follows only a successful kill.
            if (processes.kill(name) && wait)
                wait(kRestartPauseMs);
        },
        [this, name] {
            // Cleared before startAfterStop, whose message box stays open until the operator
            // answers; otherwise restarts would be refused all that time.
            m_restarting = false;
            if (m_busy)
                m_busy(false, kBusyText);
            startAfterStop(name);
        });
}

void ServiceSupervisor::startAfterStop(const std::string& name)
{
    const QString program = QString::fromStdString(name);
    // Still running here means the stop did not take effect or something else started the program
    // meanwhile; the operator is warned and no second copy is started.
    if (m_processes.isRunning(name)) {
        m_prompts.message(m_window, QStringLiteral("提示"), QStringLiteral("%1 服务正在运行！").arg(program),
                          Prompts::Icon::Warning);
        return;
    }
    m_processes.start(name);
    m_prompts.message(m_window, QStringLiteral("提示"), QStringLiteral("%1 服务重启成功！").arg(program),
                      Prompts::Icon::Information);
}

void ServiceSupervisor::periodicCheck(const StationSettings& settings)
{
    struct Watched {
        const char* name;
        bool needed;
        const char* runningText;
        const char* restartedText;
    };
    const Watched watched[] = {
        {kScaleService, needsScaleService(settings), "vantoComm服务 正常运行", "vantoComm服务 意外关闭，重新启动"},
        {kCurtainService, needsCurtainService(settings), "vantoRaster服务 正常运行",
         "vantoRaster服务 意外关闭，重新启动"},
    };
    for (const Watched& service : watched) {
        // Services not needed or not present leave no log line, neither running nor restarted.
        if (!service.needed || !m_processes.exists(service.name))
            continue;
        if (m_processes.isRunning(service.name)) {
            if (m_log)
                m_log(service.runningText);
        } else {
            m_processes.start(service.name);
            if (m_log)
                m_log(service.restartedText);
        }
    }
    // Looked after without a log line, unlike the two above.
    startIfMissing(kArrivalInstanceProgram);
}

} // namespace station
