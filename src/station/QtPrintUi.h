#pragma once

#include "printing/PrintUi.h"

#include <string>

class QLabel;
class QWidget;

namespace station {

class Prompts;

// What ticket printing asks of the window, with Qt. The lanes print on an exchange thread:
// from there messages and the status go to the window as queued calls, a preview waits for
// the window, and neither the busy pointer nor the event loop is touched (the window goes on).
class QtPrintUi final : public PrintUi {
public:
    QtPrintUi(QWidget& window, QLabel& statusField, Prompts& prompts);

    void showMessage(std::string_view text, std::string_view caption, MessageIcon icon) override;
    void showStatus(std::string_view text) override;
    void showPdfModal(const std::filesystem::path& pdf, std::string_view title) override;
    void setBusy(bool busy) override;
    void processEvents() override;
    std::string windowCaption() const override;

private:
    QWidget& m_window;
    QLabel& m_statusField;
    Prompts& m_prompts;
    bool onWindowThread() const;

    int m_busyDepth = 0;
    // Read on the exchange thread: the caption is the mode's, fixed before printing starts.
    const std::string m_caption;
};

} // namespace station
