#pragma once

#include "workflow/StationContext.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace station {

class ProcessControl;
class Prompts;
struct StationSettings;

inline constexpr const char* kScaleService = "vantoComm";
inline constexpr const char* kCurtainService = "vantoRaster";

// The Monitor keeps the scale service and the arrival instance running. It keeps no record
// of what it started: every action looks at the running processes by name first.
class ServiceSupervisor {
public:
    // Shows (true) or hides the busy panel with the given text, repainted at once.
    using BusyPanel = std::function<void(bool visible, const QString& text)>;
    // Blocks the calling thread for the given milliseconds (a thread of its own, in the
    // window).
    using Wait = std::function<void(int milliseconds)>;
    // One line for the error log.
    using Log = std::function<void(const std::string& text)>;

    ServiceSupervisor(ProcessControl& processes, Prompts& prompts, QWidget* window, BusyPanel busy, Wait wait,
                      Log log);

    // Where the stop and the pause of a restart run: in the window a thread of its own, so
    // that the window (the video, the other lane) goes on while the busy panel is up. At once
    // on the calling thread until set.
    void setExchanges(Exchanges& exchanges) { m_exchanges = &exchanges; }

    // A scale or curtain address is configured, so the scale service is needed.
    static bool needsScaleService(const StationSettings& settings);
    static bool needsCurtainService(const StationSettings& settings);

    // End of initStation in the Monitor: start what is needed and not running, quietly.
    void startAtInitialisation(const StationSettings& settings);

    // F2 / F3: end the process if it runs, wait, and start it again unless something
    // (the process itself or a second copy) is still running. A key pressed again while a
    // restart is under way does nothing.
    void restart(const std::string& name);
    bool restarting() const { return m_restarting; }

    // The services part of the periodic check, with its log lines.
    void periodicCheck(const StationSettings& settings);

private:
    void startIfMissing(const std::string& name);
    void startAfterStop(const std::string& name);

    ProcessControl& m_processes;
    Prompts& m_prompts;
    QWidget* m_window;
    BusyPanel m_busy;
    Wait m_wait;
    Log m_log;
    Exchanges* m_exchanges;
    bool m_restarting = false;
};

} // namespace station
