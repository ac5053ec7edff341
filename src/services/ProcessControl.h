#pragma once

#include <string>

namespace station {

// Finding, starting and ending the station's helper processes by executable name (the file
// name in the station folder or, for an installed station, among the installed programs,
// e.g. "vantoComm"). Window thread; each call returns promptly.
// isRunning is also asked from a camera library thread, while the window thread may use the
// same object: implementations keep it safe to call from two threads at once.
class ProcessControl {
public:
    virtual ~ProcessControl() = default;

    // True when a running process has this executable name (compared without regard to case,
    // also against the file-name part of its path).
    virtual bool isRunning(const std::string& name) = 0;
    // Starts the program (see stationProgram) detached from the station, in the station folder,
    // with the station's environment and no arguments. False when it could not be started.
    virtual bool start(const std::string& name) = 0;
    // Ends the first matching process. False when none matched or it could not be ended.
    virtual bool kill(const std::string& name) = 0;
    // Whether the program exists in the station folder or, for an installed station, among the
    // installed programs (stationProgram); only existing programs are ever started.
    virtual bool exists(const std::string& name);
};

// The real processes of this machine.
class SystemProcessControl final : public ProcessControl {
public:
    bool isRunning(const std::string& name) override;
    bool start(const std::string& name) override;
    bool kill(const std::string& name) override;
};

} // namespace station
