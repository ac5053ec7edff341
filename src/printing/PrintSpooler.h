#pragma once

#include "util/Result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// The machine's printers. Calls come on the window thread and talk to the local print
// service; they return as soon as a job is queued, not when the paper is out.
class PrintSpooler {
public:
    virtual ~PrintSpooler();

    // Installed printer names in the order the print service gives them.
    virtual std::vector<std::string> printerNames() = 0;

    // Queues one copy of the PDF on `printer`, or on the default printer when it is blank.
    // The job id on success; an unknown printer or no default printer is an error.
    virtual Result<int> printFile(const std::filesystem::path& pdf, std::string_view printer,
                                  std::string_view title) = 0;
};

} // namespace station
