#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/types.h>

namespace station {

// The pipe name of a station folder's office, and the socket file the office makes for it.
std::string officePipeName(const std::filesystem::path& stationFolder);
std::filesystem::path officePipePath(const std::string& pipeName);

// The one office process that all station instances of a station folder share, and the
// files through which they agree on it, all in <station folder>/office:
//
//   profile/        the office's own user profile
//   instances.lock  every instance holds a shared lock on it while it lives; the kernel
//                   drops the lock of an instance that dies, so the last one out knows it
//   control.lock    held while an instance starts or stops the office
//   render.lock     held for one conversion: the office works one document at a time
//   state           "<generation> <pid> <start, ms since 1970> <start, ms of CLOCK_BOOTTIME>"
//                   of the office started last (pid 0: stopped); the generation tells a
//                   connection that it is stale. The boot clock neither jumps with the wall
//                   clock nor differs between instances; a file of an older station without
//                   it reads as an office started long ago. Written whole or not at all.
//
// The office accepts on a local pipe named after the folder, never on a network port. Its
// processes are recognised by that name on their command line, so a pid that the system
// has given to another program is never signalled.
//
// Any thread, but one object is used by one thread at a time. Calls block for at most a few
// seconds (a lock held by another instance, processes being stopped).
class SharedOffice {
public:
    struct Handle {
        unsigned long generation = 0;
        pid_t pid = 0;
        std::chrono::milliseconds started{0}; // on CLOCK_BOOTTIME
    };

    // Joins the instances of the folder. Starts nothing.
    SharedOffice(std::filesystem::path stationFolder, std::filesystem::path program);
    // Leaves; the last instance out stops the office and waits until its processes are gone.
    ~SharedOffice();
    SharedOffice(const SharedOffice&) = delete;
    SharedOffice& operator=(const SharedOffice&) = delete;

    // False when the folder's office files cannot be used; failure() says why.
    bool joined() const { return m_instanceFd >= 0; }
    const std::string& failure() const { return m_failure; }

    const std::string& pipeName() const { return m_pipeName; }
    std::filesystem::path pipePath() const { return officePipePath(m_pipeName); }
    std::filesystem::path renderLockFile() const { return m_folder / "render.lock"; }

    // Starts the office unless a live office of the folder runs: stray processes of an
    // earlier office are stopped, a stale pipe file and profile lock removed first. True when
    // this call started it (it then needs a few seconds before it accepts).
    bool ensureRunning();
    // Stops the office `seen` unless another instance has replaced it already; true when
    // this call stopped it.
    bool stopFaulty(const Handle& seen);

    Handle current() const;
    // The office of `handle` runs (its launcher is there and is this folder's office).
    bool alive(const Handle& handle) const;
    // Resident memory of the folder's office processes in KiB; 0 when none runs.
    long residentKiB() const;

private:
    int lockControl() const;
    bool writeState(const Handle& handle) const;
    void stopProcesses();
    std::filesystem::path profilePipePath() const;
    void reapChildren();

    std::filesystem::path m_folder;
    std::filesystem::path m_program;
    std::string m_pipeName;
    std::string m_needle; // what the office's command line carries, and nothing else's
    int m_instanceFd = -1;
    std::string m_failure;
    std::set<pid_t> m_children; // offices this instance started and has not reaped yet
};

// A descriptor of `file` (created when missing) locked with `operation` (LOCK_SH or LOCK_EX),
// or -1 when the lock could not be had by `deadline` or `givenUp` said so first. Not
// inherited by the programs the station starts; closing it releases the lock.
int lockOfficeFile(const std::filesystem::path& file, int operation, std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& givenUp = {});

// Ids of running processes whose command line contains `needle`; zombies are not running.
std::set<pid_t> processesWithArgument(const std::string& needle);

} // namespace station
