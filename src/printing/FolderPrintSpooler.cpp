/*
 * Stands in for a print queue by copying each finished PDF into a folder. printFile checks the
 * source, creates the folder, then tries names until a copy succeeds, and returns its counter as
 * the job id. Filesystem failures come back as an Error with code -1.
 */
#include "printing/FolderPrintSpooler.h"

#include "util/LocalTime.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <string>
#include <utility>

#include <unistd.h>

namespace station {

FolderPrintSpooler::FolderPrintSpooler(std::filesystem::path folder)
    : m_folder(std::move(folder))
{
}

std::vector<std::string> FolderPrintSpooler::printerNames()
{
    return {};
}

Result<int> FolderPrintSpooler::printFile(const std::filesystem::path& pdf, std::string_view, std::string_view)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(pdf, error))
        return Error{-1, "no document " + pdf.string()};
    std::filesystem::create_directories(m_folder, error);
    if (error)
        return Error{-1, "cannot create " + m_folder.string() + ": " + error.message()};

    const std::string stamp = formatLocalTime(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");

    // Counted before the copy, so a failed copy still uses up its number.
    const int job = ++m_jobs;
    // Other instances write into the same folder: a name already taken is never overwritten,
    // the next free one is used.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[80];
        // Job 7 ends in "-007.pdf" at first, then "-007-1.pdf" if that name is taken.
        std::snprintf(name, sizeof name, "ticket-%s-%d-%03d%s.pdf", stamp.c_str(), static_cast<int>(::getpid()), job,
                      attempt == 0 ? "" : ("-" + std::to_string(attempt)).c_str());
        const std::filesystem::path target = m_folder / name;
        error.clear();
        // With copy_options::none an existing target is an error, not overwritten; only that error
        // leads to another name.
        if (std::filesystem::copy_file(pdf, target, std::filesystem::copy_options::none, error))
            return job;
        if (error != std::errc::file_exists)
            return Error{-1, "cannot write " + target.string() + ": " + error.message()};
    }
    return Error{-1, "no free ticket name in " + m_folder.string()};
}

} // namespace station
