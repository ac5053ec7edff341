#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace station::test {

// A CA, and a server certificate it signed for 127.0.0.1 and localhost, made by the openssl
// command line into a folder. ok false (with the command's output in error) when openssl failed.
struct TestCertificates {
    bool ok = false;
    std::string error;
    std::filesystem::path caFile;   // ca.crt
    std::filesystem::path caKey;    // ca.key
    std::filesystem::path certFile; // server.crt
    std::filesystem::path keyFile;  // server.key
};
// name: the files' prefix and the CA's common name, so two calls into one folder make two
// unrelated CAs (one for the broker, one "wrong" for a client that must be refused).
// names: the server certificate's subjectAltName entries.
TestCertificates makeTestCertificates(const std::filesystem::path& folder, const std::string& name = "test",
                                      const std::string& names = "IP:127.0.0.1,DNS:localhost");

// Debian's mosquitto on a free loopback port, configured in a folder of its own. The port
// stays the same across stop() and start(), so clients reconnect to a broker that was away.
// Without users anyone may connect; with users, only they (a password file made by
// mosquitto_passwd) and, with an ACL text, only to what it allows.
class MosquittoBroker {
public:
    struct Options {
        std::vector<std::pair<std::string, std::string>> users; // user, password
        std::string acl;          // mosquitto acl_file text; empty: none
        bool tls = false;         // the listener speaks TLS with certificates made for the run
        std::string extraConfig;  // appended to mosquitto.conf as it is
        std::string tlsNames = "IP:127.0.0.1,DNS:localhost"; // the server certificate's names
    };

    MosquittoBroker();
    explicit MosquittoBroker(Options options);
    ~MosquittoBroker(); // stops the broker, removes the folder
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts (again) and waits until it takes connections; false with the reason in error().
    bool start();
    // Ends it with SIGTERM and waits; retained messages go with it (no persistence).
    void stop();
    // Ends it with SIGKILL, as a power cut would.
    void kill();
    bool restart() { stop(); return start(); }
    bool running() const { return m_pid > 0; }

    int port() const { return m_port; }
    // "127.0.0.1:<port>", or "mqtts://127.0.0.1:<port>" with TLS (a name in the certificate).
    std::string address() const;
    const std::filesystem::path& folder() const { return m_folder; }
    const TestCertificates& certificates() const { return m_certificates; }
    const std::string& error() const { return m_error; }
    // What the broker logged so far.
    std::string log() const;

private:
    bool writeConfig();

    Options m_options;
    std::filesystem::path m_folder;
    TestCertificates m_certificates;
    int m_port = 0;
    pid_t m_pid = -1;
    bool m_configured = false;
    std::string m_error;
};

// Runs a command line through /bin/sh; its exit status, its output (stdout and stderr) in *output.
int runCommand(const std::string& commandLine, std::string* output = nullptr);

} // namespace station::test
