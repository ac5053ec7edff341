#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace station {

enum class RenderStatus {
    Ok,
    NotInstalled, // the spreadsheet program cannot be started at all
    Failed,       // it ran but produced nothing usable
    TimedOut,     // it did not finish in time and was stopped
};

struct RenderResult {
    RenderStatus status = RenderStatus::Ok;
    std::string message;
    bool ok() const { return status == RenderStatus::Ok; }
};

// Turns a filled ticket workbook into something a printer or a person can use. Called on
// the window thread; renderPdf blocks it but calls `idle` every few milliseconds so that
// pending window events keep running while the spreadsheet program works.
class SpreadsheetRenderer {
public:
    virtual ~SpreadsheetRenderer();

    // True when the spreadsheet program is there to be started. Cheap, does not start it.
    virtual bool available() = 0;

    // Writes the workbook as PDF to `pdf` (replacing a file there). Whatever the outcome,
    // no process of the spreadsheet program is left running when it returns.
    virtual RenderResult renderPdf(const std::filesystem::path& workbook, const std::filesystem::path& pdf,
                                   const std::function<void()>& idle) = 0;

    // Opens the workbook in the desktop's spreadsheet program for the user and returns at
    // once; that program stays open and is the user's to close.
    virtual RenderResult openForUser(const std::filesystem::path& workbook) = 0;
};

} // namespace station
