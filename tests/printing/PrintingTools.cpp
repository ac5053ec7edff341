/*
 * Runs outside programs under a deadline and uses that helper to decode QR pictures, pull text
 * from PDFs and administer a private print scheduler. The PrivateCups constructor writes a
 * configuration under one temporary root, launch() forks cupsd and waits until its socket takes
 * connections, and after that the CUPS client library in this process is pointed at it. Queue
 * commands name the same socket themselves with -h. Whether a scheduler process exists is kept in
 * m_pid, which stop(), start(), freeze() and addPdfQueue() consult first. Finished PDFs land
 * outside the root, so their paths are remembered for the destructor.
 */
#include "PrintingTools.h"

#include "printing/SharedOffice.h"

#include <cups/cups.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace station::test {

ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::seconds limit)
{
    // execvp() wants writable char pointers and a null at the end. The pointers in args point into
    // copies, so copies must not change or go away before the exec.
    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    for (auto& a : copies) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leads a process group of its own, so kill(-pid) on time-out also reaches
        // programs it has started, such as those run by sh.
        setpgid(0, 0);
        dup2(out[1], STDOUT_FILENO);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        execvp(args[0], args.data());
        // _exit() skips the exit handlers and stdio buffers inherited from the test process. 127
        // is also what a shell reports for a command it can't find.
        _exit(127);
    }
    // While the parent held this write end, read() would never report end of output and the loop
    // would run on to the deadline.
    close(out[1]);
    ProgramRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        // The cast drops fractions, so 0.6 ms left counts as 0 and ends the wait. That also keeps
        // a negative time-out, which means "wait forever", away from poll().
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(-pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal, including our own SIGKILL, gives -1. Output read before that is
    // kept.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool haveProgram(const std::string& name)
{
    // "command -v" is built into the shell, hence sh. The name travels as $0 instead of being
    // pasted into the command text, so the shell doesn't parse it.
    return runProgram({"sh", "-c", "command -v \"$0\"", name}).exitCode == 0;
}

std::vector<std::string> decodeQr(const std::filesystem::path& picture)
{
    // zbarimg prints each symbol as "QR-Code:<text>"; --raw drops the prefix but then a text
    // with a line break could not be told from two symbols, so keep the prefix.
    const auto run = runProgram({"zbarimg", "-q", picture.string()});
    std::vector<std::string> symbols;
    std::istringstream lines(run.output);
    std::string line;
    // The prefix is 8 characters long, so "QR-Code:A" yields "A". Lines without it, such as the
    // second line of a text with a break, add no entry.
    while (std::getline(lines, line))
        if (line.starts_with("QR-Code:")) symbols.push_back(line.substr(8));
    return symbols;
}

std::string pdfText(const std::filesystem::path& pdf)
{
    return runProgram({"pdftotext", "-layout", pdf.string(), "-"}).output;
}

std::vector<std::string> decodeQrInPdf(const std::filesystem::path& pdf)
{
    // With -singlefile the tool adds just ".png" to the prefix and no page number, so ticket.pdf
    // gives ticket-page.png beside it, a name known in advance.
    const auto prefix = pdf.parent_path() / (pdf.stem().string() + "-page");
    runProgram({"pdftoppm", "-r", "150", "-f", "1", "-l", "1", "-png", "-singlefile", pdf.string(), prefix.string()});
    const auto png = prefix.string() + ".png";
    auto symbols = decodeQr(png);
    std::error_code ec;
    std::filesystem::remove(png, ec);
    return symbols;
}

std::vector<int> processesWith(const std::string& needle)
{
    std::vector<int> found;
    for (const pid_t pid : processesWithArgument(needle))
        if (pid != getpid()) found.push_back(pid);
    return found;
}

namespace {
void writeText(const std::filesystem::path& file, const std::string& text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Connecting is enough and nothing is sent. A socket file left behind with no listener refuses the
// connection, which a mere check for the file would miss.
bool socketAnswers(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

std::filesystem::path pdfOutputFolder()
{
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/root") / "PDF";
}
} // namespace

// A failed precondition is not thrown: its reason goes to m_failure and m_pid stays -1, so callers
// ask running() before they use the queues.
PrivateCups::PrivateCups()
{
    if (geteuid() != 0) {
        m_failure = "a private CUPS scheduler needs root";
        return;
    }
    if (access("/usr/sbin/cupsd", X_OK) != 0 || access("/usr/lib/cups/backend/cups-pdf", F_OK) != 0) {
        m_failure = "cupsd or cups-pdf not installed";
        return;
    }
    // mkdtemp() overwrites the six X in place, so the string holds the real path afterwards.
    std::string pattern = "/tmp/lanecam-cups-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        m_failure = "mkdtemp failed";
        return;
    }
    m_root = pattern;
    // mkdtemp() creates the folder with mode 0700, but the configuration below names the user lp,
    // who must be able to pass through it.
    std::filesystem::permissions(m_root, std::filesystem::perms(0755));
    const auto root = m_root.string();
    writeText(m_root / "etc" / "cups-files.conf",
              "ServerRoot " + root + "/etc\nRequestRoot " + root + "/spool\nCacheDir " + root + "/cache\nStateDir " +
                  root + "/state\nTempDir " + root + "/spool/tmp\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n" +
                  "DocumentRoot /usr/share/cups/doc-root\nErrorLog " + root + "/log/error_log\nAccessLog " + root +
                  "/log/access_log\nPageLog " + root + "/log/page_log\nUser lp\nGroup lp\nSystemGroup root\n" +
                  "FileDevice No\nSandboxing Relaxed\n");
    writeText(m_root / "etc" / "cupsd.conf",
              "Listen " + socket() + "\nLogLevel warn\nWebInterface No\nBrowsing Off\nDefaultAuthType None\n" +
                  "MaxJobs 100\nPreserveJobHistory Yes\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n" +
                  "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n" +
                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    for (const char* sub : {"spool/tmp", "cache", "state", "log"}) std::filesystem::create_directories(m_root / sub);
    if (launch()) cupsSetServer(socket().c_str());
}

bool PrivateCups::launch()
{
    const auto root = m_root.string();
    const std::string conf = (m_root / "etc" / "cupsd.conf").string();
    const std::string files = (m_root / "etc" / "cups-files.conf").string();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        // With -f cupsd stays in the foreground, so the forked pid is the scheduler itself and can
        // be signalled and waited for.
        execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        m_failure = "fork failed";
        return false;
    }
    // Parent and child both set the group; whichever runs first, it exists before stop() signals
    // -m_pid.
    setpgid(pid, pid);
    m_pid = pid;
    // Waits up to about 200 × 50 ms = 10 s. An early exit is noticed and reaped here, and m_pid is
    // reset so that no later signal goes to a reused id.
    for (int i = 0; i < 200 && !socketAnswers(socket()); ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            m_pid = -1;
            m_failure = "cupsd exited; see " + root + "/log/error_log";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!socketAnswers(socket())) {
        m_failure = "cupsd did not answer";
        return false;
    }
    return true;
}

void PrivateCups::stop()
{
    if (m_pid <= 0) return;
    // A frozen scheduler can't act on SIGTERM until it is continued, so SIGCONT goes first. It
    // then has about 100 × 50 ms = 5 s to end by itself before SIGKILL goes to the group.
    kill(-m_pid, SIGCONT);
    kill(-m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) != m_pid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(-m_pid, SIGKILL);
    waitpid(m_pid, &status, WNOHANG);
    m_pid = -1;
    std::error_code ec;
    std::filesystem::remove(socket(), ec);
}

// Configuration and spool are still on disk after stop(), so launching again is enough, and
// m_haveDefault keeps its value.
bool PrivateCups::start()
{
    return m_pid > 0 || launch();
}

void PrivateCups::freeze(bool frozen)
{
    if (m_pid > 0) kill(m_pid, frozen ? SIGSTOP : SIGCONT);
}

bool PrivateCups::enableQueue(const std::string& name, bool enabled)
{
    return runProgram({enabled ? "cupsenable" : "cupsdisable", "-h", socket(), name}).exitCode == 0;
}

// The scheduler is stopped before its folder is removed, as it could still be writing there.
// m_root is empty if the constructor gave up early, and then no folder is removed.
PrivateCups::~PrivateCups()
{
    cupsSetServer(nullptr);
    stop();
    std::error_code ec;
    for (const auto& out : m_outputs) std::filesystem::remove(out, ec);
    if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
}

bool PrivateCups::addPdfQueue(const std::string& name)
{
    if (!running()) return false;
    // The place of -E matters to lpadmin: after -p it enables the queue and lets it accept jobs,
    // before it would ask for encryption.
    const auto added = runProgram({"lpadmin", "-h", socket(), "-p", name, "-E", "-v", "cups-pdf:/", "-P",
                                   "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"});
    if (added.exitCode != 0) return false;
    if (!m_haveDefault) {
        if (runProgram({"lpadmin", "-h", socket(), "-d", name}).exitCode != 0) return false;
        m_haveDefault = true;
    }
    return true;
}

// The title is matched anywhere in the file name, so "J01" also finds J012.pdf, and an older PDF
// that matches is returned at once. Use a title that is unique in the output folder.
std::filesystem::path PrivateCups::waitForOutput(const std::string& title, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::is_directory(pdfOutputFolder(), ec)) {
            for (const auto& entry : std::filesystem::directory_iterator(pdfOutputFolder(), ec)) {
                const auto name = entry.path().filename().string();
                if (name.find(title) == std::string::npos || !name.ends_with(".pdf")) continue;
                // cups-pdf writes in place; a complete file ends with the PDF trailer.
                std::ifstream in(entry.path(), std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (bytes.find("%%EOF") == std::string::npos) continue;
                m_outputs.push_back(entry.path());
                return entry.path();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return {};
}

} // namespace station::test
