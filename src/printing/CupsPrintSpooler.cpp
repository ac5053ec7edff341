#include "printing/CupsPrintSpooler.h"

#include "services/DailyLog.h"

#include <cups/cups.h>

#include <memory>

namespace station {

PrintSpooler::~PrintSpooler() = default;

namespace {

// A scheduler that takes the connection but never answers (hung, stopped with a signal)
// would hold the window thread as long as the library waits by itself, minutes. Every wait
// for it ends after this instead, and the ticket is a failed one.
constexpr int kSchedulerConnectMs = 5000;
constexpr double kSchedulerAnswerSeconds = 5.0;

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

int stopWaiting(http_t*, void*)
{
    return 0;
}

// A connection of our own to the scheduler CUPS finds (CUPS_SERVER, client.conf, socket),
// with bounded waits.
std::unique_ptr<http_t, HttpCloser> connectScheduler()
{
    std::unique_ptr<http_t, HttpCloser> http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC,
                                                          cupsEncryption(), 1, kSchedulerConnectMs, nullptr));
    if (http) httpSetTimeout(http.get(), kSchedulerAnswerSeconds, &stopWaiting, nullptr);
    return http;
}

std::string optionOf(const cups_dest_t& dest, const char* name)
{
    const char* value = cupsGetOption(name, dest.num_options, dest.options);
    return value ? value : "";
}

} // namespace

std::vector<std::string> CupsPrintSpooler::printerNames()
{
    const auto http = connectScheduler();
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

Result<int> CupsPrintSpooler::printFile(const std::filesystem::path& pdf, std::string_view printer,
                                        std::string_view title)
{
    const auto http = connectScheduler();
    if (!http) return Error{-1, std::string("print service not reachable at ") + cupsServer()};
    const std::string name = trimmed(printer);
    std::unique_ptr<cups_dest_t, DestDeleter> dest(
        cupsGetNamedDest(http.get(), name.empty() ? nullptr : name.c_str(), nullptr));
    if (!dest) {
        // A lookup cut short by the time limit is no answer about the printer.
        if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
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
    const int job = cupsPrintFile2(http.get(), dest->name, pdf.c_str(), jobTitle.c_str(), optionCount, options);
    cupsFreeOptions(optionCount, options);
    if (job <= 0) return Error{static_cast<int>(cupsLastError()), cupsLastErrorString()};
    // A stopped queue takes the job and holds it until it is started again: the ticket is not
    // lost, but nothing comes out of the printer meanwhile, which someone must hear of.
    if (optionOf(*dest, "printer-state") == "5")
        writeErrorLog("打印机已停止, 票据在队列中等待: " + std::string(dest->name) + " 任务 " + std::to_string(job));
    return job;
}

} // namespace station
