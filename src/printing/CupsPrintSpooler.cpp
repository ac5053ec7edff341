#include "printing/CupsPrintSpooler.h"

#include "services/DailyLog.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

namespace station {

PrintSpooler::~PrintSpooler() = default;

namespace {

using Clock = std::chrono::steady_clock;

// Waits on the scheduler are cut into short slices so that one that takes the connection but
// never answers (hung, stopped with a signal) lets go at the call's deadline, not after the
// minutes the library would wait by itself.
constexpr double kAnswerSliceSeconds = 0.25;
// Of the call's deadline, this much is kept for asking after a job whose sending failed.
constexpr std::chrono::milliseconds kCheckReserve{3000};

std::string trimmed(std::string_view s)
{
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return std::string(s);
}

struct DestDeleter {
    void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};
struct HttpCloser {
    void operator()(http_t* http) const { httpClose(http); }
};
struct IppDeleter {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

int untilDeadline(http_t*, void* data)
{
    return Clock::now() < *static_cast<const Clock::time_point*>(data) ? 1 : 0;
}

// A connection of our own to the scheduler CUPS finds (CUPS_SERVER, client.conf, socket) that
// gives up at `deadline`, which must outlive it.
std::unique_ptr<http_t, HttpCloser> connectScheduler(const Clock::time_point& deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return nullptr;
    std::unique_ptr<http_t, HttpCloser> http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC,
                                                          cupsEncryption(), 1, static_cast<int>(left), nullptr));
    if (http) httpSetTimeout(http.get(), kAnswerSliceSeconds, &untilDeadline, const_cast<Clock::time_point*>(&deadline));
    return http;
}

std::string optionOf(const cups_dest_t& dest, const char* name)
{
    const char* value = cupsGetOption(name, dest.num_options, dest.options);
    return value ? value : "";
}

bool failed(ipp_status_t status)
{
    return status > IPP_STATUS_OK_EVENTS_COMPLETE;
}

// A request about one job by its own address, as the scheduler's jobs are named.
ipp_t* jobRequest(ipp_op_t operation, int job)
{
    ipp_t* request = ippNewRequest(operation);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%d", job);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

// The library's own calls report a request cut short by the deadline as the status of the
// request before it; only an answer in hand is an answer.
std::unique_ptr<ipp_t, IppDeleter> answerOf(http_t* http, ipp_t* request, const char* resource = "/")
{
    return std::unique_ptr<ipp_t, IppDeleter>(cupsDoRequest(http, request, resource));
}

// What the scheduler says of a job; nothing when it does not answer in time.
enum class JobFate { NotPrinted, Printed, Gone };

std::optional<JobFate> askAfterJob(http_t* http, int job)
{
    ipp_t* request = jobRequest(IPP_OP_GET_JOB_ATTRIBUTES, job);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
    const auto response = answerOf(http, request);
    if (!response) return std::nullopt;
    if (ippGetStatusCode(response.get()) == IPP_STATUS_ERROR_NOT_FOUND) return JobFate::Gone;
    if (failed(ippGetStatusCode(response.get()))) return std::nullopt;
    ipp_attribute_t* state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
    if (!state) return std::nullopt;
    switch (static_cast<ipp_jstate_t>(ippGetInteger(state, 0))) {
    case IPP_JSTATE_PENDING:
    case IPP_JSTATE_HELD:
    case IPP_JSTATE_STOPPED: return JobFate::NotPrinted;
    // Paper may already be coming out: cancelling now could only tear the ticket.
    case IPP_JSTATE_PROCESSING:
    case IPP_JSTATE_COMPLETED: return JobFate::Printed;
    case IPP_JSTATE_CANCELED:
    case IPP_JSTATE_ABORTED: return JobFate::Gone;
    }
    return std::nullopt;
}

// Cancels a job that has not printed. Printed or Gone when it is settled either way, nothing
// when the scheduler could not say.
std::optional<JobFate> cancelUnlessPrinted(http_t* http, int job)
{
    const auto fate = askAfterJob(http, job);
    if (fate != JobFate::NotPrinted) return fate;
    const auto response = answerOf(http, jobRequest(IPP_OP_CANCEL_JOB, job));
    if (response && !failed(ippGetStatusCode(response.get()))) return JobFate::Gone;
    // Finished between the question and the cancel, or no answer: ask once more.
    const auto after = askAfterJob(http, job);
    return after == JobFate::NotPrinted ? std::nullopt : after;
}

// Sends the PDF as the job's one document; the scheduler's verdict on it.
ipp_status_t sendDocument(http_t* http, const char* queue, int job, const std::filesystem::path& pdf,
                          const std::string& title)
{
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(pdf.c_str(), "rb"));
    if (!in) return IPP_STATUS_ERROR_DOCUMENT_ACCESS;
    if (cupsStartDocument(http, queue, job, title.c_str(), CUPS_FORMAT_PDF, 1) != HTTP_STATUS_CONTINUE)
        return failed(cupsLastError()) ? cupsLastError() : IPP_STATUS_ERROR_INTERNAL;
    char buffer[32768];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
        if (cupsWriteRequestData(http, buffer, got) != HTTP_STATUS_CONTINUE) {
            cupsFinishDocument(http, queue);
            return failed(cupsLastError()) ? cupsLastError() : IPP_STATUS_ERROR_INTERNAL;
        }
    }
    if (std::ferror(in.get())) {
        cupsFinishDocument(http, queue);
        return IPP_STATUS_ERROR_DOCUMENT_ACCESS;
    }
    const std::string resource = std::string("/printers/") + queue;
    const std::unique_ptr<ipp_t, IppDeleter> response(cupsGetResponse(http, resource.c_str()));
    if (!response) return failed(cupsLastError()) ? cupsLastError() : IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
    return ippGetStatusCode(response.get());
}

} // namespace

CupsPrintSpooler::CupsPrintSpooler(std::chrono::milliseconds deadline, std::function<void(int)> jobCreated)
    : m_deadline(deadline)
    , m_jobCreated(std::move(jobCreated))
{
}

std::vector<std::string> CupsPrintSpooler::printerNames()
{
    const Clock::time_point deadline = Clock::now() + m_deadline;
    const auto http = connectScheduler(deadline);
    if (!http) return {};
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(http.get(), &dests);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        // Instances (name/instance) are option sets of one queue; the queue is listed once.
        if (dests[i].instance) continue;
        names.emplace_back(dests[i].name);
    }
    cupsFreeDests(count, dests);
    return names;
}

std::vector<int> CupsPrintSpooler::uncertainJobs() const
{
    std::lock_guard lock(m_mutex);
    return m_uncertain;
}

void CupsPrintSpooler::settleUncertainJobs(Clock::time_point deadline)
{
    std::lock_guard lock(m_mutex);
    if (m_uncertain.empty()) return;
    const auto http = connectScheduler(deadline);
    if (!http) return;
    std::erase_if(m_uncertain, [&](int job) {
        const auto fate = cancelUnlessPrinted(http.get(), job);
        if (!fate) return false;
        writeErrorLog(*fate == JobFate::Printed ? "失败的打印任务 " + std::to_string(job) + " 已打出"
                                                : "失败的打印任务 " + std::to_string(job) + " 已撤销");
        return true;
    });
}

Result<int> CupsPrintSpooler::printFile(const std::filesystem::path& pdf, std::string_view printer,
                                        std::string_view title)
{
    const Clock::time_point deadline = Clock::now() + m_deadline;
    const Clock::time_point sendBy = deadline - std::min(kCheckReserve, m_deadline / 3);
    // A ticket that failed before may still come out later: a reprint must not make it two.
    settleUncertainJobs(sendBy);

    const auto http = connectScheduler(sendBy);
    if (!http) return Error{-1, std::string("print service not reachable at ") + cupsServer()};
    const std::string name = trimmed(printer);
    std::unique_ptr<cups_dest_t, DestDeleter> dest(
        cupsGetNamedDest(http.get(), name.empty() ? nullptr : name.c_str(), nullptr));
    if (!dest) {
        // A lookup cut short by the time limit is no answer about the printer.
        if (failed(cupsLastError()) && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
            return Error{static_cast<int>(cupsLastError()), cupsLastErrorString()};
        if (name.empty()) return Error{-1, "no default printer"};
        return Error{-1, "no printer named " + name};
    }
    const std::string jobTitle(title);
    cups_option_t* options = nullptr;
    int optionCount = 0;
    for (int i = 0; i < dest->num_options; ++i)
        optionCount = cupsAddOption(dest->options[i].name, dest->options[i].value, optionCount, &options);
    optionCount = cupsAddOption("copies", "1", optionCount, &options);
    // The job first, the ticket after: a job id in hand is what lets a failed send be
    // looked after instead of printing unseen later.
    const int job = cupsCreateJob(http.get(), dest->name, jobTitle.c_str(), optionCount, options);
    cupsFreeOptions(optionCount, options);
    if (job <= 0) return Error{static_cast<int>(cupsLastError()), cupsLastErrorString()};
    if (m_jobCreated) m_jobCreated(job);

    const ipp_status_t sent = sendDocument(http.get(), dest->name, job, pdf, jobTitle);
    if (failed(sent)) {
        const Error error{static_cast<int>(sent), ippErrorString(sent)};
        const auto checker = connectScheduler(deadline);
        const auto fate = checker ? cancelUnlessPrinted(checker.get(), job) : std::nullopt;
        if (fate == JobFate::Printed) {
            writeErrorLog("打印任务 " + std::to_string(job) + " 回复失败, 但已打出: " + error.message);
            return job;
        }
        if (!fate) {
            std::lock_guard lock(m_mutex);
            m_uncertain.push_back(job);
            writeErrorLog("打印任务 " + std::to_string(job) + " 状态不明, 下次打印前撤销");
        }
        return error;
    }
    // A stopped queue takes the job and holds it until it is started again: the ticket is not
    // lost, but nothing comes out of the printer meanwhile, which someone must hear of.
    if (optionOf(*dest, "printer-state") == "5")
        writeErrorLog("打印机已停止, 票据在队列中等待: " + std::string(dest->name) + " 任务 " + std::to_string(job));
    return job;
}

} // namespace station
