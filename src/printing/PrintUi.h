#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace station {

enum class MessageIcon { Information, Warning, Error };

// What ticket printing needs of the window it runs in. The Qt shell implements it;
// tests use a recording fake. Every call comes on the window thread.
class PrintUi {
public:
    virtual ~PrintUi();

    // A modal message box; returns when the operator has closed it.
    virtual void showMessage(std::string_view text, std::string_view caption, MessageIcon icon) = 0;

    // The status-bar field Edt_msg (lane refusals that must not block the lane).
    virtual void showStatus(std::string_view text) = 0;

    // Shows the PDF in a modal preview window titled `title`; returns when it is closed.
    virtual void showPdfModal(const std::filesystem::path& pdf, std::string_view title) = 0;

    // Busy mouse pointer on (true) or back to normal (false).
    virtual void setBusy(bool busy) = 0;

    // Lets pending window events (timer ticks, plate events) run once.
    virtual void processEvents() = 0;

    // The main window's caption; the spreadsheet side of a ticket is titled with it.
    virtual std::string windowCaption() const = 0;
};

} // namespace station
