#include "station/RetentionRunner.h"

#include "services/DailyLog.h"
#include "services/Retention.h"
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
    std::vector<std::filesystem::path> roots{dailyLogFolder()};
    if (const char* tickets = std::getenv("LANECAM_PRINT_FOLDER"); tickets && *tickets) roots.emplace_back(tickets);
    m_thread = std::thread([this, policy, roots] {
        const auto folder = stationFolder();
        const RetentionRun run = pruneFolders(roots, policy, std::filesystem::file_time_type::clock::now(),
                                              [folder] { return freeBytesOf(folder); }, &m_stop);
        writeErrorLog(retentionLogLine(run, policy));
        m_running = false;
    });
}

} // namespace station
