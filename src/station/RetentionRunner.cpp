#include "station/RetentionRunner.h"

#include "services/DailyLog.h"
#include "services/Retention.h"
#include "services/WallClockCheck.h"
#include "util/IniFile.h"
#include "util/StationPaths.h"
#include "util/StationSettings.h"

#include <cstdlib>

namespace station {

namespace {

// The two keys straight from the file, read only: the window owns the settings and may be
// writing them.
RetentionPolicy currentPolicy()
{
    IniFile file(stationBinFolder() / "FormLayout.ini");
    file.load();
    StationSettings settings;
    const std::string section(kSettingsSection);
    if (auto days = file.value(section, "RETENTIONDAYS")) settings.retentionDays = *days;
    if (auto gb = file.value(section, "MINFREEGB")) settings.minFreeGb = *gb;
    return RetentionPolicy::from(settings);
}

} // namespace

RetentionRunner::RetentionRunner(QObject* parent) : QObject(parent)
{
    m_daily.setInterval(24 * 60 * 60 * 1000);
    connect(&m_daily, &QTimer::timeout, this, [this] { runNow(); });
    m_daily.start();
    runNow();
}

RetentionRunner::~RetentionRunner()
{
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void RetentionRunner::runNow()
{
    if (m_running) return;
    if (m_thread.joinable()) m_thread.join();
    m_running = true;
    const RetentionPolicy policy = currentPolicy();
    RetentionFolders folders{stationFolder(), std::nullopt};
    if (const char* tickets = std::getenv("LANECAM_PRINT_FOLDER"); tickets && *tickets) folders.tickets = tickets;
    m_thread = std::thread([this, policy, folders] {
        const RetentionRun run = pruneStationFiles(folders, policy, std::chrono::system_clock::now(), bootClockNow(),
                                                   freeBytesOf, &m_stop);
        // Told once: the setting stays wrong until someone changes it, a line a day helps nobody.
        if (run.ticketsRefused && !m_ticketsRefusalLogged.exchange(true))
            writeErrorLog("清理站点文件: 单据目录 " + folders.tickets->string() + " 包含站点目录, 不清理");
        writeErrorLog(retentionLogLine(run, policy));
        m_running = false;
    });
}

} // namespace station
