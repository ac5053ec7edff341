/*
 * Runs a real mosquitto process for a test, using shell commands to make its certificates and
 * password file. The constructor settles the folder and the port; the first successful
 * writeConfig() fills the folder, and later starts reuse it, so certificates and passwords outlive
 * stop() and kill(). start() spawns the broker and polls the port until it answers. m_pid is
 * positive only while a child has not been reaped, and start(), stop() and kill() all decide by
 * it.
 */
#include "support/MosquittoBroker.h"

#include "support/LoopbackPort.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace station::test {

namespace {

// Inside single quotes the shell treats only the quote itself as special. Each one therefore
// closes the string, adds an escaped quote and opens the string again: a'b becomes 'a'\''b'.
std::string shellQuoted(const std::filesystem::path& path)
{
    std::string text = "'";
    for (char c : path.string()) {
        if (c == '\'')
            text += "'\\''";
        else
            text += c;
    }
    return text + "'";
}

// A single connection attempt, closed at once; only its success matters. On loopback a port
// without a listener refuses immediately, which lets start() call this in a loop.
bool acceptsConnections(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::filesystem::path brokerProgram()
{
    for (const char* candidate : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"})
        if (std::filesystem::exists(candidate))
            return candidate;
    // The bare name leaves the search through PATH to posix_spawnp.
    return "mosquitto";
}

} // namespace

int runCommand(const std::string& commandLine, std::string* output)
{
    std::FILE* pipe = ::popen((commandLine + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[4096];
    // Read to the end before pclose(), so that a command with much output is neither blocked on a
    // full pipe nor cut off.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output)
        *output = text;
    // A command ended by a signal has no exit status and gives -1, like a failed popen().
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Three openssl runs, each needing the files of the ones before: a self-signed CA, the server's
// key and signing request, then the certificate the CA signs from that request. The first failure
// ends the work with ok still false.
TestCertificates makeTestCertificates(const std::filesystem::path& folder, const std::string& name,
                                      const std::string& names)
{
    std::filesystem::create_directories(folder);
    TestCertificates made;
    made.caFile = folder / (name + "-ca.crt");
    made.caKey = folder / (name + "-ca.key");
    made.certFile = folder / (name + "-server.crt");
    made.keyFile = folder / (name + "-server.key");
    const auto csr = folder / (name + "-server.csr");
    const auto ext = folder / (name + "-server.ext");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(ext) << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\n"
                          "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    // EC keys: made in milliseconds, where RSA keys take a good part of a second each.
    const std::string steps[] = {
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
            " CA' -keyout " + shellQuoted(made.caKey) + " -out " + shellQuoted(made.caFile),
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=localhost' -keyout " +
            shellQuoted(made.keyFile) + " -out " + shellQuoted(csr),
        "openssl x509 -req -days 2 -in " + shellQuoted(csr) + " -CA " + shellQuoted(made.caFile) + " -CAkey " +
            shellQuoted(made.caKey) + " -CAcreateserial -extfile " + shellQuoted(ext) + " -out " + shellQuoted(made.certFile),
    };
    for (const auto& step : steps) {
        std::string output;
        if (runCommand(step, &output) != 0) {
            made.error = step + ": " + output;
            return made;
        }
    }
    made.ok = true;
    return made;
}

MosquittoBroker::MosquittoBroker() : MosquittoBroker(Options{}) {}

MosquittoBroker::MosquittoBroker(Options options) : m_options(std::move(options))
{
    // mkdtemp() writes the final name over the X's, so this must be a writable array. When it
    // fails m_folder stays empty, which writeConfig() reports.
    char pattern[] = "/tmp/mosquitto-test-XXXXXX";
    if (const char* made = ::mkdtemp(pattern))
        m_folder = made;
    m_port = closedLoopbackPort();
}

MosquittoBroker::~MosquittoBroker()
{
    // The broker has to be gone before its folder is, since it keeps its log there. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    stop();
    std::error_code ignored;
    if (!m_folder.empty())
        std::filesystem::remove_all(m_folder, ignored);
}

std::string MosquittoBroker::address() const
{
    if (m_options.tls)
        return "mqtts://127.0.0.1:" + std::to_string(m_port);
    return "127.0.0.1:" + std::to_string(m_port);
}

// Reads the file afresh on each call; without a log file the result is empty.
std::string MosquittoBroker::log() const
{
    std::ifstream in(m_folder / "mosquitto.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Collects the configuration in memory and writes it last. m_configured is set only after every
// step succeeded, so after a failure the next start() goes through all of them again.
bool MosquittoBroker::writeConfig()
{
    if (m_folder.empty()) {
        m_error = "no folder for the broker";
        return false;
    }
    std::ostringstream config;
    config << "per_listener_settings false\n"
           << "persistence false\n"
           << "log_dest file " << (m_folder / "mosquitto.log").string() << "\n"
           << "log_type error\nlog_type warning\nlog_type notice\n"
           << "listener " << m_port << " 127.0.0.1\n";
    // Run as root, the broker would change to the user "mosquitto" and lose its own files.
    if (::geteuid() == 0)
        config << "user root\n";
    // Anonymous access is stated outright in both branches, so it does not depend on the broker's
    // default.
    if (m_options.users.empty()) {
        config << "allow_anonymous true\n";
    } else {
        const auto passwords = m_folder / "passwords";
        // mosquitto_passwd without -c updates an existing file, so an empty one is made first;
        // this also drops entries left by an earlier failed attempt.
        std::ofstream(passwords).flush();
        for (const auto& [user, password] : m_options.users) {
            std::string output;
            // User and password convert to paths for the quoting, so spaces and quotes in them
            // reach the command unchanged.
            if (runCommand("mosquitto_passwd -b " + shellQuoted(passwords) + " " + shellQuoted(user) + " " + shellQuoted(password),
                           &output) != 0) {
                m_error = "mosquitto_passwd: " + output;
                return false;
            }
        }
        ::chmod(passwords.c_str(), 0600);
        config << "allow_anonymous false\npassword_file " << passwords.string() << "\n";
    }
    if (!m_options.acl.empty()) {
        const auto acl = m_folder / "acl";
        std::ofstream(acl) << m_options.acl << "\n";
        ::chmod(acl.c_str(), 0600);
        config << "acl_file " << acl.string() << "\n";
    }
    if (m_options.tls) {
        m_certificates = makeTestCertificates(m_folder / "tls", "broker", m_options.tlsNames);
        if (!m_certificates.ok) {
            m_error = m_certificates.error;
            return false;
        }
        config << "cafile " << m_certificates.caFile.string() << "\n"
               << "certfile " << m_certificates.certFile.string() << "\n"
               << "keyfile " << m_certificates.keyFile.string() << "\n"
               << "tls_version tlsv1.2\n";
    }
    config << m_options.extraConfig << "\n";
    std::ofstream(m_folder / "mosquitto.conf") << config.str();
    m_configured = true;
    return true;
}

bool MosquittoBroker::start()
{
    if (m_pid > 0)
        return true;
    if (!m_configured && !writeConfig())
        return false;
    // Both strings are kept in locals because argv holds pointers into them until the spawn
    // returns.
    const std::string program = brokerProgram().string();
    const std::string configFile = (m_folder / "mosquitto.conf").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("-c"),
                            const_cast<char*>(configFile.c_str()), nullptr};
    // Its warnings (running as root, for one) go to its log file, not into the test's output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The result is an error number, not -1 with errno. Zero says only that a process was created,
    // not that the broker accepted its configuration, hence the polling below.
    const int spawned = posix_spawnp(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // After a failed spawn the stored id means nothing; stop() must not signal it.
        m_pid = -1;
        m_error = "mosquitto did not start";
        return false;
    }
    // The port was just freed by a broker that stopped; binding it again can take a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends in one of three ways: the port answers, the broker exits, or ten seconds pass. With 20
    // ms between attempts that is at most about 500 tries.
    while (std::chrono::steady_clock::now() < deadline) {
        if (acceptsConnections(m_port))
            return true;
        int status = 0;
        // WNOHANG gives 0 while the broker still runs. Its own id means it has ended and is now
        // reaped, so m_pid is cleared before anything could signal that number again.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_error = "mosquitto ended at start: " + log();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_error = "mosquitto does not take connections on port " + std::to_string(m_port) + ": " + log();
    // stop() leaves m_error alone, so the reason set above survives.
    stop();
    return false;
}

// Returns only when the process is gone, so its port is released before restart() starts the next
// one.
void MosquittoBroker::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

// Differs from stop() only in the signal: SIGKILL cannot be caught, so the broker gets no chance
// to shut down in order. A later start() uses the same port and configuration.
void MosquittoBroker::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

} // namespace station::test
