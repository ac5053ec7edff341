#pragma once

#include "printing/PrintSpooler.h"
#include "printing/PrintUi.h"
#include "printing/SpreadsheetRenderer.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace station::test {

// Records what the ticket engine shows; the preview "window" checks the PDF is there.
class RecordingPrintUi : public PrintUi {
public:
    struct Message {
        std::string text;
        std::string caption;
        MessageIcon icon;
    };
    std::vector<Message> messages;
    std::vector<std::string> statuses;
    std::vector<std::filesystem::path> previews;
    bool previewedFileExisted = false;
    int busyDepth = 0;
    // The busy depth at each message box and preview, in the order they were shown: the
    // operator must get the normal pointer back before anything waits for them.
    std::vector<int> busyDepthWhenShown;
    int eventPumps = 0;
    std::string caption = "lanecam-test";

    std::vector<std::string> messageTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& m : messages) texts.push_back(m.text);
        return texts;
    }

    void showMessage(std::string_view text, std::string_view cap, MessageIcon icon) override
    {
        messages.push_back({std::string(text), std::string(cap), icon});
        busyDepthWhenShown.push_back(busyDepth);
    }
    void showStatus(std::string_view text) override { statuses.emplace_back(text); }
    void showPdfModal(const std::filesystem::path& pdf, std::string_view) override
    {
        previews.push_back(pdf);
        busyDepthWhenShown.push_back(busyDepth);
        previewedFileExisted = std::filesystem::exists(pdf);
    }
    void setBusy(bool busy) override { busyDepth += busy ? 1 : -1; }
    void processEvents() override { ++eventPumps; }
    std::string windowCaption() const override { return caption; }
};

// Keeps a copy of every filled workbook instead of rendering it, so tests can read the cells.
class CapturingRenderer : public SpreadsheetRenderer {
public:
    explicit CapturingRenderer(std::filesystem::path folder) : m_folder(std::move(folder)) {}

    bool installed = true;
    RenderStatus failWith = RenderStatus::Ok;
    std::vector<std::filesystem::path> captured;
    std::vector<std::filesystem::path> opened;

    bool available() override { return installed; }
    RenderResult renderPdf(const std::filesystem::path& workbook, const std::filesystem::path& pdf,
                           const std::function<void()>& idle) override
    {
        if (idle) idle();
        const auto copy = m_folder / ("captured-" + std::to_string(captured.size()) + ".xlsx");
        std::filesystem::copy_file(workbook, copy, std::filesystem::copy_options::overwrite_existing);
        captured.push_back(copy);
        if (failWith != RenderStatus::Ok) return {failWith, "told to fail"};
        std::ofstream(pdf) << "%PDF-1.4 stand-in\n%%EOF\n";
        return {};
    }
    RenderResult openForUser(const std::filesystem::path& workbook) override
    {
        opened.push_back(workbook);
        return {};
    }

private:
    std::filesystem::path m_folder;
};

// Takes jobs without a print service; keeps a copy of each PDF.
class RecordingSpooler : public PrintSpooler {
public:
    explicit RecordingSpooler(std::filesystem::path folder) : m_folder(std::move(folder)) {}

    struct Job {
        std::filesystem::path pdf;
        std::string printer;
        std::string title;
    };
    std::vector<Job> jobs;
    std::string refuse; // non-empty: every job fails with this text

    std::vector<std::string> printerNames() override { return {"Ticket", "Office"}; }
    Result<int> printFile(const std::filesystem::path& pdf, std::string_view printer, std::string_view title) override
    {
        if (!refuse.empty()) return Error{-1, refuse};
        const auto copy = m_folder / ("job-" + std::to_string(jobs.size()) + ".pdf");
        std::filesystem::copy_file(pdf, copy, std::filesystem::copy_options::overwrite_existing);
        jobs.push_back({copy, std::string(printer), std::string(title)});
        return static_cast<int>(jobs.size());
    }

private:
    std::filesystem::path m_folder;
};

} // namespace station::test
