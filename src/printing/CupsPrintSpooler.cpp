#include "printing/CupsPrintSpooler.h"

#include <cups/cups.h>

#include <memory>

namespace station {

PrintSpooler::~PrintSpooler() = default;

namespace {
std::string trimmed(std::string_view s)
{
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return std::string(s);
}

struct DestDeleter {
    void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};
} // namespace

std::vector<std::string> CupsPrintSpooler::printerNames()
{
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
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
    const std::string name = trimmed(printer);
    std::unique_ptr<cups_dest_t, DestDeleter> dest(
        cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.empty() ? nullptr : name.c_str(), nullptr));
    if (!dest) {
        if (name.empty()) return Error{-1, "no default printer"};
        return Error{-1, "no printer named " + name};
    }
    const std::string jobTitle(title);
    cups_option_t* options = nullptr;
    int optionCount = 0;
    for (int i = 0; i < dest->num_options; ++i)
        optionCount = cupsAddOption(dest->options[i].name, dest->options[i].value, optionCount, &options);
    optionCount = cupsAddOption("copies", "1", optionCount, &options);
    const int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, dest->name, pdf.c_str(), jobTitle.c_str(), optionCount, options);
    cupsFreeOptions(optionCount, options);
    if (job <= 0) return Error{static_cast<int>(cupsLastError()), cupsLastErrorString()};
    return job;
}

} // namespace station
