#include "printing/LibreOfficeRenderer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace station {

SpreadsheetRenderer::~SpreadsheetRenderer() = default;

namespace {

std::string fileUrl(const std::filesystem::path& path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : std::filesystem::absolute(path).string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') url += static_cast<char>(c);
        else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

// The argument vector, built before fork: after fork only async-signal-safe calls follow.
struct Argv {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    Argv(const std::filesystem::path& program, std::vector<std::string> args)
    {
        texts.push_back(program.string());
        for (auto& a : args) texts.push_back(std::move(a));
        for (auto& t : texts) pointers.push_back(t.data());
        pointers.push_back(nullptr);
    }
};

[[noreturn]] void execInChild(Argv& argv, bool ownSession)
{
    if (ownSession) setsid();
    else
        setpgid(0, 0);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        if (devnull > STDERR_FILENO) close(devnull);
    }
    // Descriptors of the station (sockets, log files) must not live on in the program.
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) close(fd);
    execv(argv.pointers[0], argv.pointers.data());
    _exit(127);
}

// Starts the program in a process group of its own (the group id is the child's pid), so
// that it and every helper process it forks can be stopped with one signal.
pid_t spawnGroup(Argv& argv)
{
    const pid_t pid = fork();
    if (pid == 0) execInChild(argv, false);
    if (pid > 0) setpgid(pid, pid);
    return pid;
}

void stopGroup(pid_t group)
{
    if (group > 0) kill(-group, SIGKILL);
}

} // namespace

LibreOfficeRenderer::LibreOfficeRenderer() : LibreOfficeRenderer(Options{}) {}

LibreOfficeRenderer::LibreOfficeRenderer(Options options) : m_options(std::move(options))
{
    if (m_options.profileDir.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "lanecam-office-XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            m_options.profileDir = pattern;
            m_ownsProfile = true;
        }
    }
}

LibreOfficeRenderer::~LibreOfficeRenderer()
{
    if (m_ownsProfile) {
        std::error_code ec;
        std::filesystem::remove_all(m_options.profileDir, ec);
    }
}

std::filesystem::path LibreOfficeRenderer::findProgram() const
{
    auto executable = [](const std::filesystem::path& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    if (!m_options.program.empty()) return executable(m_options.program) ? m_options.program : std::filesystem::path();
    const char* path = std::getenv("PATH");
    std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue; // a relative PATH entry would follow the working folder
        for (const char* name : {"soffice", "libreoffice"}) {
            const auto candidate = std::filesystem::path(dir) / name;
            if (executable(candidate)) return candidate;
        }
    }
    return {};
}

bool LibreOfficeRenderer::available() { return !findProgram().empty(); }

RenderResult LibreOfficeRenderer::renderPdf(const std::filesystem::path& workbook, const std::filesystem::path& pdf,
                                            const std::function<void()>& idle)
{
    const auto program = findProgram();
    if (program.empty()) return {RenderStatus::NotInstalled, "LibreOffice (soffice) not found"};
    if (m_options.profileDir.empty()) return {RenderStatus::Failed, "no profile folder for LibreOffice"};

    // A window event handled while this call waits may print another ticket. That nested
    // call gets a profile and an output folder of its own: two office processes on one
    // profile would hand the work to each other, and one would clear the other's output.
    const int depth = m_depth++;
    struct DepthGuard {
        int& depth;
        ~DepthGuard() { --depth; }
    } depthGuard{m_depth};
    const std::string suffix = depth == 0 ? std::string() : "-" + std::to_string(depth);
    const auto profile = m_options.profileDir / ("profile" + suffix);

    std::error_code ec;
    const auto outDir = m_options.profileDir / ("out" + suffix);
    std::filesystem::remove_all(outDir, ec);
    std::filesystem::create_directories(outDir, ec);
    // A profile lock left by a run that was stopped would make the next one wait for a
    // user that is not there; the profile is ours alone, so the lock is stale.
    std::filesystem::remove(profile / "user" / ".lock", ec);
    std::filesystem::remove(profile / ".lock", ec);

    const std::vector<std::string> args{
        "-env:UserInstallation=" + fileUrl(profile),
        "--headless", "--invisible", "--nologo", "--norestore", "--nodefault", "--nolockcheck",
        "--convert-to", "pdf", "--outdir", outDir.string(), std::filesystem::absolute(workbook).string()};
    Argv argv(program, args);
    const pid_t pid = spawnGroup(argv);
    if (pid < 0) return {RenderStatus::NotInstalled, "cannot start " + program.string()};

    const auto deadline = std::chrono::steady_clock::now() + m_options.timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            stopGroup(pid);
            return {RenderStatus::Failed, "lost the LibreOffice process"};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            stopGroup(pid);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return {RenderStatus::TimedOut, "LibreOffice did not finish in time"};
        }
        if (idle) idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The launcher may exit before the office process it started; nothing of it may stay.
    stopGroup(pid);

    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return {RenderStatus::NotInstalled, "cannot run " + program.string()};
    const auto produced = outDir / (workbook.stem().string() + ".pdf");
    if (!std::filesystem::exists(produced) || std::filesystem::file_size(produced, ec) == 0) {
        std::filesystem::remove_all(outDir, ec);
        return {RenderStatus::Failed, "LibreOffice produced no PDF (exit status " + std::to_string(status) + ")"};
    }
    std::filesystem::remove(pdf, ec);
    std::filesystem::rename(produced, pdf, ec);
    if (ec) {
        std::filesystem::copy_file(produced, pdf, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) return {RenderStatus::Failed, "cannot move the PDF: " + ec.message()};
    }
    std::filesystem::remove_all(outDir, ec);
    return {};
}

RenderResult LibreOfficeRenderer::openForUser(const std::filesystem::path& workbook)
{
    const auto program = findProgram();
    if (program.empty()) return {RenderStatus::NotInstalled, "LibreOffice (soffice) not found"};
    // Started through an intermediate child so the station never has to reap it, and in a
    // session of its own so it outlives the print call and the station's process group.
    Argv argv(program, {"--calc", "--norestore", std::filesystem::absolute(workbook).string()});
    const pid_t middle = fork();
    if (middle < 0) return {RenderStatus::NotInstalled, "cannot start " + program.string()};
    if (middle == 0) {
        const pid_t pid = fork();
        if (pid == 0) execInChild(argv, true);
        _exit(pid > 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {RenderStatus::NotInstalled, "cannot start " + program.string()};
    return {};
}

} // namespace station
