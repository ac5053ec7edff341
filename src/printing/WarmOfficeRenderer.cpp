#include "printing/WarmOfficeRenderer.h"

#include "services/DailyLog.h"
#include "services/WallClockCheck.h"

#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace station {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = UnoOfficeClient::Outcome;

// How often the caller's thread gets `idle` while it waits.
constexpr auto kIdleEvery = 10ms;

// Holds the folder's render lock: the office converts one document at a time, whichever
// instance it comes from.
class RenderLock {
public:
    RenderLock(const std::filesystem::path& file, Clock::time_point deadline, const std::function<bool()>& givenUp)
        : m_fd(lockOfficeFile(file, LOCK_EX, deadline, givenUp))
    {
    }
    ~RenderLock()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    RenderLock(const RenderLock&) = delete;
    RenderLock& operator=(const RenderLock&) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

LibreOfficeRenderer::Options fallbackOptions(const WarmOfficeRenderer::Options& options)
{
    auto fallback = options.fallback;
    if (fallback.program.empty()) fallback.program = options.program;
    return fallback;
}

} // namespace

struct WarmOfficeRenderer::Job {
    enum class Phase { Queued, Waiting, Connecting, Converting, Done };
    std::function<UnoOfficeClient::Answer(Job&)> work;
    Clock::time_point deadline;
    // Work on the office process itself (its start), done without the render lock and without
    // connecting to an office first.
    bool onProcess = false;

    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::Queued;
    bool cancelled = false;
    UnoOfficeClient::Answer answer;
    SharedOffice::Handle office; // the office the work went to
    bool officeFailed = false;   // the office, not the wait for it, failed the work

    void enter(Phase next)
    {
        std::lock_guard lock(mutex);
        phase = next;
        changed.notify_all();
    }
    // The caller that gave up on the job either sees it converting (and stops the office
    // before it writes the file itself) or the job sees it given up and never starts.
    bool startConverting()
    {
        std::lock_guard lock(mutex);
        if (cancelled || Clock::now() >= deadline) return false;
        phase = Phase::Converting;
        changed.notify_all();
        return true;
    }
    bool isCancelled()
    {
        std::lock_guard lock(mutex);
        return cancelled;
    }
    bool expired() { return Clock::now() >= deadline || isCancelled(); }
};

WarmOfficeRenderer::WarmOfficeRenderer(Options options)
    : m_options(std::move(options)),
      m_office(m_options.stationFolder, m_options.program),
      m_fallback(fallbackOptions(m_options))
{
    // The warm-up's workbook lives in the station folder's office folder, named after this
    // process: one left by an instance that was killed goes with the next instance's start.
    const auto officeFolder = m_options.stationFolder / "office";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(officeFolder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("warmup-", 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + 7, nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), ec);
    }
    static std::atomic<int> made{0};
    const auto warmUp = officeFolder / ("warmup-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    if (std::filesystem::create_directories(warmUp, ec) || std::filesystem::is_directory(warmUp, ec))
        m_warmUpFolder = warmUp;
    m_worker = std::thread([this] { workerLoop(); });
    if (!m_office.joined()) writeErrorLog("表格进程无法共用,每张票单独启动: " + m_office.failure());
    if (m_options.startNow) startOffice();
}

WarmOfficeRenderer::~WarmOfficeRenderer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        auto jobs = m_jobs;
        if (m_running) jobs.push_back(m_running);
        for (auto& job : jobs) {
            std::lock_guard jobLock(job->mutex);
            job->cancelled = true;
        }
    }
    m_wake.notify_all();
    // A call still waiting for the office returns at once, and no new one starts.
    m_client.shutdown();
    m_worker.join();
    std::error_code ec;
    if (!m_warmUpFolder.empty()) std::filesystem::remove_all(m_warmUpFolder, ec);
    // m_office leaves last; the last instance out stops the office.
}

bool WarmOfficeRenderer::available() { return m_fallback.available(); }

RenderResult WarmOfficeRenderer::openForUser(const std::filesystem::path& workbook)
{
    return m_fallback.openForUser(workbook);
}

std::shared_ptr<WarmOfficeRenderer::Job> WarmOfficeRenderer::submit(std::function<UnoOfficeClient::Answer(Job&)> work,
                                                                    Clock::time_point deadline, bool onProcess)
{
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->deadline = deadline;
    job->onProcess = onProcess;
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(job);
    }
    m_wake.notify_all();
    return job;
}

void WarmOfficeRenderer::workerLoop()
{
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) return;
            job = m_jobs.front();
            m_jobs.pop_front();
            m_running = job;
        }
        UnoOfficeClient::Answer answer{Outcome::Lost, "cancelled"};
        if (job->onProcess) {
            if (!job->expired()) answer = job->work(*job);
        } else if (!job->expired()) {
            job->enter(Job::Phase::Waiting);
            RenderLock lock(m_office.renderLockFile(), job->deadline, [&] { return job->isCancelled(); });
            if (lock.held()) {
                job->enter(Job::Phase::Connecting);
                answer = reachOffice(*job);
                if (answer.ok() && job->startConverting()) {
                    answer = job->work(*job);
                    std::lock_guard jobLock(job->mutex);
                    job->officeFailed = !answer.ok();
                } else if (answer.ok()) {
                    answer = {Outcome::Lost, "cancelled"};
                }
            } else {
                answer = {Outcome::NotListening, "the office was busy with other tickets"};
            }
        }
        {
            std::lock_guard lock(m_mutex);
            m_running.reset();
        }
        std::lock_guard lock(job->mutex);
        job->answer = answer;
        job->phase = Job::Phase::Done;
        job->changed.notify_all();
    }
}

// Connects to the folder's current office unless already connected to it. An office that
// is still starting is waited for; one that is gone, or past its start time and still not
// accepting, has failed.
UnoOfficeClient::Answer WarmOfficeRenderer::reachOffice(Job& job)
{
    const auto office = m_office.current();
    auto failed = [&](UnoOfficeClient::Answer answer) {
        std::lock_guard lock(job.mutex);
        job.officeFailed = true;
        return answer;
    };
    {
        std::lock_guard lock(job.mutex);
        job.office = office;
    }
    if (!m_office.alive(office)) return failed({Outcome::Lost, "the office is not running"});
    if (m_client.connected() && m_connectedGeneration == office.generation) return {};
    const auto acceptBy = office.started + m_options.startTime;
    for (;;) {
        auto answer = m_client.connect(m_office.pipeName());
        if (answer.ok()) {
            m_connectedGeneration = office.generation;
            return answer;
        }
        if (!m_office.alive(office)) return failed({Outcome::Lost, "the office ended while starting"});
        if (bootClockNow() >= acceptBy)
            return failed({Outcome::NotListening, "the office does not accept: " + answer.message});
        if (job.expired()) return {Outcome::NotListening, "the office is still starting"};
        std::this_thread::sleep_for(50ms);
    }
}

void WarmOfficeRenderer::startOffice()
{
    m_startAsked = true;
    const auto deadline = Clock::now() + m_options.startTime + m_options.timeout;
    // The instance that started the office has it convert a workbook right away, so that the
    // first ticket of the day finds it warm too; the others connect to it meanwhile, so that
    // their first ticket does not wait for that either. Nobody waits for these jobs. The start
    // itself is the worker's too: clearing a stale office, or waiting for another instance
    // that is stopping one, takes seconds that neither the window nor a ticket should wait.
    auto started = std::make_shared<bool>(false);
    submit(
        [this, started](Job&) {
            *started = m_office.ensureRunning();
            return UnoOfficeClient::Answer{};
        },
        deadline, true);
    submit(
        [this, started](Job&) {
            if (*started && !m_warmUpFolder.empty()) return m_client.warmUp(m_warmUpFolder);
            return UnoOfficeClient::Answer{};
        },
        deadline);
}

// Done on the worker while it holds the render lock, so that no instance's ticket is in the
// office when it stops; the warm-up queued behind it has the new office ready before the next
// ticket comes. Another instance that renewed the same office first makes this a no-op.
void WarmOfficeRenderer::renewOffice(const SharedOffice::Handle& office)
{
    m_rendersSinceRenewal = 0;
    ++m_counters.renewals;
    const auto deadline = Clock::now() + m_options.startTime + m_options.timeout;
    submit(
        [this, office](Job&) {
            m_client.disconnect();
            const long kib = m_office.residentKiB();
            if (m_office.stopFaulty(office) && m_office.ensureRunning()) {
                writeSuccessLog("表格进程已定期重启,重启前占用内存 " + std::to_string(kib / 1024) + " MB");
                if (!m_warmUpFolder.empty())
                    submit([this](Job&) { return m_client.warmUp(m_warmUpFolder); },
                           Clock::now() + m_options.startTime + m_options.timeout);
            }
            return UnoOfficeClient::Answer{};
        },
        deadline);
}

bool WarmOfficeRenderer::waitUntilWarm(std::chrono::milliseconds limit)
{
    if (!m_office.joined()) return false;
    if (!m_startAsked) startOffice();
    // Jobs run in order: this one is done after the warm-up.
    auto job = submit([](Job&) { return UnoOfficeClient::Answer{}; }, Clock::now() + limit);
    std::unique_lock lock(job->mutex);
    job->changed.wait_until(lock, job->deadline + 1s, [&] { return job->phase == Job::Phase::Done; });
    job->cancelled = true;
    return job->phase == Job::Phase::Done && job->answer.ok();
}

RenderResult WarmOfficeRenderer::renderPdf(const std::filesystem::path& workbook, const std::filesystem::path& pdf,
                                           const std::function<void()>& idle)
{
    if (!m_office.joined()) {
        ++m_counters.fallback;
        return m_fallback.renderPdf(workbook, pdf, idle);
    }
    // Not started with the instance: this first ticket waits for the office instead.
    if (!m_startAsked) startOffice();
    auto job = submit([this, workbook, pdf](Job&) { return m_client.convertToPdf(workbook, pdf); },
                      Clock::now() + m_options.timeout);

    std::unique_lock lock(job->mutex);
    while (job->phase != Job::Phase::Done && Clock::now() < job->deadline) {
        job->changed.wait_for(lock, kIdleEvery);
        if (job->phase == Job::Phase::Done) break;
        lock.unlock();
        if (idle) idle();
        lock.lock();
    }
    const bool done = job->phase == Job::Phase::Done;
    const bool converting = job->phase == Job::Phase::Converting;
    const bool connecting = job->phase == Job::Phase::Connecting;
    // Waiting for an office that had all its start time to accept is waiting for a hung one.
    const bool officeFailed = done ? job->officeFailed
                                   : converting || (connecting && bootClockNow() >=
                                                                      job->office.started + m_options.startTime);
    job->cancelled = true;
    const auto answer = job->answer;
    const auto office = job->office;
    lock.unlock();

    if (done && answer.ok()) {
        ++m_counters.warm;
        const bool worn = ++m_rendersSinceRenewal >= m_options.renewAfterRenders && m_options.renewAfterRenders > 0;
        if (worn || (m_options.renewAboveKiB > 0 && m_office.residentKiB() > m_options.renewAboveKiB))
            renewOffice(office);
        return {};
    }

    // An office that has the ticket in hand and does not answer, or that failed it, is
    // stopped. One that never got to it (still starting, or busy with another instance's
    // ticket that hangs) is left alone: that instance deals with its own ticket.
    const std::string why = done ? answer.message
                                 : std::string(officeFailed ? "no answer" : "not reached") + " within " +
                                       std::to_string(m_options.timeout.count()) + " ms";
    if (!done && (converting || connecting)) m_client.disconnect();
    if (officeFailed && m_office.stopFaulty(office)) ++m_counters.restarts;
    writeErrorLog("表格进程出错,本张改用单独进程: " + why);
    ++m_counters.fallback;
    const auto result = m_fallback.renderPdf(workbook, pdf, idle);
    startOffice();
    return result;
}

} // namespace station
