#pragma once

#include "printing/LibreOfficeRenderer.h"
#include "printing/SharedOffice.h"
#include "printing/SpreadsheetRenderer.h"
#include "printing/UnoOfficeClient.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace station {

// Keeps one headless office process running for all instances of a station folder and has
// it convert each ticket over a local pipe: a ticket takes a tenth of a second instead of an
// office start. The first instance of the folder starts the office when it is made, the
// last one stops it when it ends (SharedOffice). Tickets of all instances go through the
// office one at a time, each from and to files of its own.
//
// An office that does not answer within the time-out, has died, or refuses the document is
// stopped and started again, and the ticket in hand is rendered by a LibreOfficeRenderer of
// its own (one office process for that ticket), so no ticket is lost to the warm office.
// The UNO calls and the office's starts run on a thread of this object; renderPdf waits for
// them on the caller's thread (in the station, its printing thread) and calls `idle` meanwhile.
class WarmOfficeRenderer : public SpreadsheetRenderer {
public:
    struct Options {
        std::filesystem::path stationFolder;
        std::filesystem::path program; // empty: "soffice" from PATH
        // One ticket in the warm office, waiting for it included (another instance's ticket,
        // an office that is still starting).
        std::chrono::milliseconds timeout{15000};
        // How long a started office may take before it accepts.
        std::chrono::milliseconds startTime{30000};
        // The one-process-per-ticket path taken after a fault.
        LibreOfficeRenderer::Options fallback;
        // Start the office when this object is made; otherwise with the first ticket.
        bool startNow = true;
        // The office keeps caches of every document it converted and grows by a hundred KiB or
        // more a ticket, so it is started afresh between tickets after this many warm tickets
        // of this object, or once its resident memory passes renewAboveKiB (0: never).
        int renewAfterRenders = 200;
        long renewAboveKiB = 600 * 1024;
    };

    // How the tickets of this object went; for the benchmark and the maintainer's log.
    struct Counters {
        int warm = 0;     // rendered by the warm office
        int fallback = 0; // rendered by a process of their own after a fault
        int restarts = 0; // faulty offices this object stopped
        int renewals = 0; // healthy offices this object started afresh between tickets
    };

    // Joins the folder's office and has the thread of this object start it when none runs
    // (startNow); returns without waiting for either.
    explicit WarmOfficeRenderer(Options options);
    ~WarmOfficeRenderer() override;
    WarmOfficeRenderer(const WarmOfficeRenderer&) = delete;
    WarmOfficeRenderer& operator=(const WarmOfficeRenderer&) = delete;

    bool available() override;
    RenderResult renderPdf(const std::filesystem::path& workbook, const std::filesystem::path& pdf,
                           const std::function<void()>& idle) override;
    RenderResult openForUser(const std::filesystem::path& workbook) override;

    Counters counters() const { return m_counters; }
    // Waits (without idle calls) until the office accepts and the warm-up this object asked
    // for is done; false when that did not happen within `limit`. For measurements that
    // want the steady state.
    bool waitUntilWarm(std::chrono::milliseconds limit);
    // Resident memory of the folder's office processes in KiB; 0 when none runs.
    long officeResidentKiB() const { return m_office.residentKiB(); }
    const std::string& pipeName() const { return m_office.pipeName(); }

private:
    struct Job;
    std::shared_ptr<Job> submit(std::function<UnoOfficeClient::Answer(Job&)> work, std::chrono::steady_clock::time_point deadline,
                                bool onProcess = false);
    void workerLoop();
    UnoOfficeClient::Answer reachOffice(Job& job);
    void startOffice();
    void renewOffice(const SharedOffice::Handle& office);
    bool m_startAsked = false;
    int m_rendersSinceRenewal = 0;

    Options m_options;
    SharedOffice m_office;
    UnoOfficeClient m_client;
    LibreOfficeRenderer m_fallback;
    Counters m_counters;

    // Worker side: the jobs, and the office generation the client is connected to.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_jobs;
    std::shared_ptr<Job> m_running;
    bool m_stopping = false;
    unsigned long m_connectedGeneration = 0;
    std::filesystem::path m_warmUpFolder;
    std::thread m_worker;
};

} // namespace station
