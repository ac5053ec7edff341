#pragma once

#include "printing/PrintUi.h"

class QLabel;
class QWidget;

namespace station {

class Prompts;

// What ticket printing asks of the window, with Qt.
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
    int m_busyDepth = 0;
};

} // namespace station
