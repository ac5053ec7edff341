#include "printing/SharedOffice.h"

#include "printing/OfficeProgram.h"
#include "services/DailyLog.h"
#include "services/WallClockCheck.h"
#include "util/WholeFile.h"

#include <openssl/evp.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace station {

namespace {

using namespace std::chrono_literals;

// How long an instance waits for a lock another instance holds: they hold them for the
// time of a start or stop, a few seconds at worst.
constexpr auto kLockWait = 10s;
// How long the office gets to go after SIGKILL (a stopped or busy process goes at once;
// this is for the kernel to finish the exits).
constexpr auto kExitWait = 5s;

// Files under /proc vanish with their process while being read, which a stream reports by
// throwing; a process that ends meanwhile simply has nothing to say.
std::string readAll(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) text.clear();
        break;
    }
    ::close(fd);
    return text;
}

} // namespace

int lockOfficeFile(const std::filesystem::path& file, int operation, std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& givenUp)
{
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return fd;
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline ||
            (givenUp && givenUp())) {
            ::close(fd);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
}

std::set<pid_t> processesWithArgument(const std::string& needle)
{
    std::set<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = readAll(entry.path() / "cmdline");
        if (!cmdline.empty() && cmdline.find(needle) != std::string::npos) found.insert(std::stoi(name));
    }
    return found;
}

namespace {
std::filesystem::path canonicalFolder(const std::filesystem::path& folder)
{
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(folder), ec);
    return ec ? std::filesystem::absolute(folder) : canonical;
}
} // namespace

std::string officePipeName(const std::filesystem::path& stationFolder)
{
    // One name per station folder (FNV-1a of the path's bytes), short enough for a socket
    // path, made only of characters that no layer of the office's pipe naming changes.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : canonicalFolder(stationFolder).string()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("lanecam_") + hex;
}

std::filesystem::path officePipePath(const std::string& pipeName)
{
    // Where the office's pipe layer puts a named pipe of this user.
    const std::filesystem::path dir = ::access("/tmp", W_OK) == 0 ? "/tmp" : "/var/tmp";
    return dir / ("OSL_PIPE_" + std::to_string(::getuid()) + "_" + pipeName);
}

SharedOffice::SharedOffice(std::filesystem::path stationFolder, std::filesystem::path program)
    : m_program(std::move(program))
{
    m_folder = canonicalFolder(stationFolder) / "office";
    m_pipeName = officePipeName(stationFolder);
    m_needle = "--accept=pipe,name=" + m_pipeName + ";";

    std::error_code ec;
    std::filesystem::create_directories(m_folder / "profile", ec);
    if (ec) {
        m_failure = "cannot create " + m_folder.string() + ": " + ec.message();
        return;
    }
    m_instanceFd = lockOfficeFile(m_folder / "instances.lock", LOCK_SH, std::chrono::steady_clock::now() + kLockWait);
    if (m_instanceFd < 0) m_failure = "cannot lock " + (m_folder / "instances.lock").string();
}

SharedOffice::~SharedOffice()
{
    if (m_instanceFd < 0) return;
    const int control = lockControl();
    ::close(m_instanceFd);
    m_instanceFd = -1;
    if (control < 0) return; // another instance is starting or stopping it: that one decides
    const int probe = ::open((m_folder / "instances.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) == 0) {
        // No other instance holds its shared lock: this was the last one.
        Handle state = current();
        stopProcesses();
        state.pid = 0;
        writeState(state);
    }
    if (probe >= 0) ::close(probe);
    reapChildren();
    ::close(control);
}

int SharedOffice::lockControl() const
{
    return lockOfficeFile(m_folder / "control.lock", LOCK_EX, std::chrono::steady_clock::now() + kLockWait);
}

SharedOffice::Handle SharedOffice::current() const
{
    Handle handle;
    std::istringstream in(readAll(m_folder / "state"));
    long long wallMs = 0;
    if (!(in >> handle.generation >> handle.pid >> wallMs))
        return {};
    long long bootMs = 0;
    // Without its boot time (a file of an older station) the office counts as started long ago.
    if (in >> bootMs && bootMs > 0)
        handle.started = std::chrono::milliseconds(bootMs);
    return handle;
}

bool SharedOffice::writeState(const Handle& handle) const
{
    const auto wallMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    const std::string text = std::to_string(handle.generation) + ' ' + std::to_string(handle.pid) + ' '
        + std::to_string(wallMs.count()) + ' ' + std::to_string(handle.started.count()) + '\n';
    if (replaceFileWhole(m_folder / "state", text))
        return true;
    writeErrorLog("表格进程状态无法写入 " + (m_folder / "state").string());
    return false;
}

bool SharedOffice::alive(const Handle& handle) const
{
    if (handle.pid <= 0) return false;
    const std::string cmdline = readAll("/proc/" + std::to_string(handle.pid) + "/cmdline");
    return cmdline.find(m_needle) != std::string::npos;
}

long SharedOffice::residentKiB() const
{
    long total = 0;
    for (const pid_t pid : processesWithArgument(m_needle)) {
        std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("VmRSS:")) total += std::atol(line.c_str() + 6);
    }
    return total;
}

void SharedOffice::reapChildren()
{
    for (auto it = m_children.begin(); it != m_children.end();) {
        int status = 0;
        const pid_t done = ::waitpid(*it, &status, WNOHANG);
        it = (done == *it || (done < 0 && errno == ECHILD)) ? m_children.erase(it) : std::next(it);
    }
}

// The pipe through which an office hands a second start with the same profile over to
// itself; one that was killed leaves it behind. Named by the office after the MD5 of its
// profile URL in UTF-16, each byte in hexadecimal without leading zero.
std::filesystem::path SharedOffice::profilePipePath() const
{
    std::string utf16;
    for (const char c : officeFileUrl(m_folder / "profile")) {
        utf16 += c; // the URL is plain ASCII: every character is escaped that is not
        utf16 += '\0';
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(utf16.data(), utf16.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
    std::string name = "SingleOfficeIPC_";
    for (unsigned int i = 0; i < length; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%x", digest[i]);
        name += hex;
    }
    return officePipePath(name);
}

void SharedOffice::stopProcesses()
{
    const pid_t ownGroup = ::getpgrp();
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    for (;;) {
        reapChildren();
        const auto pids = processesWithArgument(m_needle);
        if ((pids.empty() && m_children.empty()) || std::chrono::steady_clock::now() >= deadline) break;
        for (const pid_t pid : pids) {
            // The whole group: the launcher, the office and whatever helper they forked.
            const pid_t group = ::getpgid(pid);
            if (group > 1 && group != ownGroup) ::kill(-group, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        // Our own children are ours until reaped, so their ids are safe to signal even before
        // they show the office's command line.
        for (const pid_t child : m_children) {
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
        }
        std::this_thread::sleep_for(20ms);
    }
    std::error_code ec;
    std::filesystem::remove(pipePath(), ec);
    if (const auto own = profilePipePath(); !own.empty()) std::filesystem::remove(own, ec);
    std::filesystem::remove_all(m_folder / "tmp", ec);
}

bool SharedOffice::ensureRunning()
{
    if (m_instanceFd < 0) return false;
    const int control = lockControl();
    if (control < 0) return false;
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{control};

    reapChildren();
    Handle state = current();
    if (alive(state)) return false;

    const auto program = findOfficeProgram(m_program);
    if (program.empty()) return false;
    // Whatever is left of an earlier office of this folder (a launcher that died and left its
    // office running, an instance that was killed) is stale now.
    stopProcesses();
    // A file in the way of the pipe would keep the new office from accepting: the office's
    // pipe layer replaces only a socket nobody answers on.
    std::error_code ec;
    if (std::filesystem::symlink_status(pipePath(), ec).type() != std::filesystem::file_type::not_found) {
        std::filesystem::remove(pipePath(), ec);
        if (ec) {
            writeErrorLog("表格进程管道被占用 " + pipePath().string() + ": " + ec.message());
            return false;
        }
    }
    // The profile is this folder's alone; a lock in it is left by an office that was stopped.
    std::filesystem::remove(m_folder / "profile" / ".lock", ec);
    std::filesystem::remove(m_folder / "profile" / "user" / ".lock", ec);

    OfficeArgv argv(program, {"-env:UserInstallation=" + officeFileUrl(m_folder / "profile"), "--headless", "--invisible",
                              "--nologo", "--norestore", "--nodefault", "--nolockcheck",
                              m_needle + "urp;StarOffice.ComponentContext"});
    // A session of its own: a Ctrl+C at the terminal or a signal to the station's process
    // group is for the station, which then stops the office itself when it is the last.
    // Its temporary files in the folder too, cleared with every stop (stopProcesses).
    std::filesystem::create_directories(m_folder / "tmp", ec);
    argv.setTemporaryFolder(m_folder / "tmp");
    const pid_t pid = spawnOffice(argv, OfficeSession::Session);
    if (pid <= 0) return false;
    m_children.insert(pid);
    // Until it has become the office, another instance would not recognise it as such.
    const Handle started{state.generation + 1, pid, bootClockNow()};
    for (int i = 0; i < 200 && !alive(started); ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            m_children.erase(pid);
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    // An office the state file does not name is one that no instance would know or stop.
    if (!writeState(started)) {
        stopProcesses();
        reapChildren();
        return false;
    }
    return true;
}

bool SharedOffice::stopFaulty(const Handle& seen)
{
    if (m_instanceFd < 0) return false;
    const int control = lockControl();
    if (control < 0) return false;
    Handle state = current();
    const bool stopping = state.generation == seen.generation && state.pid != 0;
    if (stopping) {
        stopProcesses();
        state.pid = 0;
        writeState(state);
    }
    reapChildren();
    ::close(control);
    return stopping;
}

} // namespace station
