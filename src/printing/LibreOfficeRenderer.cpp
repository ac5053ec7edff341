#include "printing/LibreOfficeRenderer.h"

#include "printing/OfficeProgram.h"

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

std::filesystem::path LibreOfficeRenderer::findProgram() const { return findOfficeProgram(m_options.program); }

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
    // The office's own temporary files live and go with this run, however it ends.
    const auto tmpDir = m_options.profileDir / ("tmp" + suffix);
    std::filesystem::remove_all(tmpDir, ec);
    std::filesystem::create_directories(tmpDir, ec);
    struct TmpGuard {
        std::filesystem::path folder;
        ~TmpGuard()
        {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } tmpGuard{tmpDir};
    // A profile lock left by a run that was stopped would make the next one wait for a
    // user that is not there; the profile is ours alone, so the lock is stale.
    std::filesystem::remove(profile / "user" / ".lock", ec);
    std::filesystem::remove(profile / ".lock", ec);

    const std::vector<std::string> args{
        "-env:UserInstallation=" + officeFileUrl(profile),
        "--headless", "--invisible", "--nologo", "--norestore", "--nodefault", "--nolockcheck",
        "--convert-to", "pdf", "--outdir", outDir.string(), std::filesystem::absolute(workbook).string()};
    OfficeArgv argv(program, args);
    argv.setTemporaryFolder(tmpDir);
    const pid_t pid = spawnOffice(argv, OfficeSession::Group);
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
    OfficeArgv argv(program, {"--calc", "--norestore", std::filesystem::absolute(workbook).string()});
    const pid_t middle = fork();
    if (middle < 0) return {RenderStatus::NotInstalled, "cannot start " + program.string()};
    if (middle == 0) {
        const pid_t pid = fork();
        if (pid == 0) execOffice(argv, OfficeSession::Session);
        _exit(pid > 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {RenderStatus::NotInstalled, "cannot start " + program.string()};
    return {};
}

} // namespace station
