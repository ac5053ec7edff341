#pragma once

#include "printing/SpreadsheetRenderer.h"

#include <chrono>

namespace station {

// LibreOffice Calc, headless, one process per ticket in its own process group and with a
// profile folder of its own, so a desktop LibreOffice of the user neither takes over the
// conversion nor is disturbed by it.
class LibreOfficeRenderer : public SpreadsheetRenderer {
public:
    struct Options {
        std::filesystem::path program;      // empty: "soffice" from PATH
        std::filesystem::path profileDir;   // empty: a private folder under the temp folder
        std::chrono::milliseconds timeout{90000};
    };

    LibreOfficeRenderer();
    explicit LibreOfficeRenderer(Options options);
    ~LibreOfficeRenderer() override;
    LibreOfficeRenderer(const LibreOfficeRenderer&) = delete;
    LibreOfficeRenderer& operator=(const LibreOfficeRenderer&) = delete;

    bool available() override;
    RenderResult renderPdf(const std::filesystem::path& workbook, const std::filesystem::path& pdf,
                           const std::function<void()>& idle) override;
    RenderResult openForUser(const std::filesystem::path& workbook) override;

private:
    std::filesystem::path findProgram() const;

    Options m_options;
    bool m_ownsProfile = false;
    int m_depth = 0; // renderPdf calls in progress on this thread (nested through idle)
};

} // namespace station
