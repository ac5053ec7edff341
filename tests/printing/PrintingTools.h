#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace station::test {

struct ProgramRun {
    int exitCode = -1;
    std::string output; // standard output
};

// Runs a program (no shell) with a time limit; on time-out its process group is killed.
ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(60));
bool haveProgram(const std::string& name);

// Symbols zbarimg finds in a picture, one text each.
std::vector<std::string> decodeQr(const std::filesystem::path& picture);
// The text of a PDF as pdftotext sees it (layout kept).
std::string pdfText(const std::filesystem::path& pdf);
// Every QR symbol on the PDF's first page, rendered at print resolution.
std::vector<std::string> decodeQrInPdf(const std::filesystem::path& pdf);

// Ids of running processes whose command line contains `needle`.
std::vector<int> processesWith(const std::string& needle);

// A CUPS scheduler of the test's own (own configuration, spool and socket under a temporary
// folder), with cups-pdf queues; it never touches the machine's CUPS. Needs root.
class PrivateCups {
public:
    PrivateCups();
    ~PrivateCups();
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    bool running() const { return m_pid > 0; }
    const std::string& failure() const { return m_failure; }
    std::string socket() const { return (m_root / "cups.sock").string(); }

    // The scheduler ended (its socket gone) and started again on the same configuration,
    // queues and jobs; frozen, it takes connections but answers nothing (SIGSTOP).
    void stop();
    bool start();
    void freeze(bool frozen);
    // cupsdisable / cupsenable: a stopped queue takes jobs and holds them.
    bool enableQueue(const std::string& name, bool enabled);

    // Adds a cups-pdf queue; the first one added becomes the default.
    bool addPdfQueue(const std::string& name);
    // Waits for the PDF cups-pdf writes for a job titled `title` and returns it (empty on time-out).
    std::filesystem::path waitForOutput(const std::string& title, std::chrono::seconds limit = std::chrono::seconds(60));

private:
    bool launch();

    std::filesystem::path m_root;
    int m_pid = -1;
    std::string m_failure;
    bool m_haveDefault = false;
    std::vector<std::filesystem::path> m_outputs;
};

} // namespace station::test
