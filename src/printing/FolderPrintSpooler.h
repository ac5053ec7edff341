#pragma once

#include "printing/PrintSpooler.h"

#include <filesystem>

namespace station {

// Tickets kept as PDF files in a folder instead of a print queue, for a machine without a
// print system (a demonstration yard, a laptop). Every ticket gets a name of its own, made
// of the time, the process and a number; no ticket ever replaces another. The printer asked
// for does not matter: there is only the folder.
class FolderPrintSpooler : public PrintSpooler {
public:
    explicit FolderPrintSpooler(std::filesystem::path folder);

    std::vector<std::string> printerNames() override;
    // The job id is the ticket's number in this run, from 1.
    Result<int> printFile(const std::filesystem::path& pdf, std::string_view printer,
                          std::string_view title) override;

    const std::filesystem::path& folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
    int m_jobs = 0;
};

} // namespace station
