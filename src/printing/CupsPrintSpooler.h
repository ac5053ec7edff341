#pragma once

#include "printing/PrintSpooler.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace station {

// The local CUPS service (its address as CUPS finds it: CUPS_SERVER, client.conf, socket).
class CupsPrintSpooler : public PrintSpooler {
public:
    // Everything one printFile does (connect, find the queue, create the job, send the
    // ticket, and on a failure ask after the job) ends within this.
    static constexpr std::chrono::milliseconds kDefaultDeadline{15000};

    // `jobCreated` is told each job id as soon as the scheduler has given it, before the
    // ticket is sent: a watcher (a test) can hold the scheduler at exactly that step.
    explicit CupsPrintSpooler(std::chrono::milliseconds deadline = kDefaultDeadline,
                              std::function<void(int job)> jobCreated = {});

    std::vector<std::string> printerNames() override;
    Result<int> printFile(const std::filesystem::path& pdf, std::string_view printer,
                          std::string_view title) override;

    // Jobs whose sending failed while the scheduler could not say whether they will print.
    // Each is cancelled before the next ticket is spooled unless it has printed meanwhile,
    // so that a reprint never gives a second ticket.
    std::vector<int> uncertainJobs() const;

private:
    void settleUncertainJobs(std::chrono::steady_clock::time_point deadline);

    const std::chrono::milliseconds m_deadline;
    const std::function<void(int)> m_jobCreated;
    mutable std::mutex m_mutex;
    std::vector<int> m_uncertain;
};

} // namespace station
