#pragma once

#include "printing/PrintUi.h"

#include <QDialog>
#include <QPointer>

#include <functional>

class QPdfDocument;
class QWidget;

namespace station {

// The print window port on Qt Widgets: message boxes over the main window, the busy
// pointer, event pumping while the renderer works, and the PDF preview window.
class QtPrintUi : public PrintUi {
public:
    // statusField shows a text in the status-bar field Edt_msg.
    QtPrintUi(QWidget* window, std::function<void(const QString&)> statusField);

    void showMessage(std::string_view text, std::string_view caption, MessageIcon icon) override;
    void showStatus(std::string_view text) override;
    void showPdfModal(const std::filesystem::path& pdf, std::string_view title) override;
    void setBusy(bool busy) override;
    void processEvents() override;
    std::string windowCaption() const override;

private:
    QPointer<QWidget> m_window;
    std::function<void(const QString&)> m_statusField;
};

// A modal window showing every page of a PDF, closed with its button or Esc.
class PdfPreviewDialog : public QDialog {
    Q_OBJECT
public:
    PdfPreviewDialog(const QString& pdfPath, const QString& title, QWidget* parent = nullptr);
    // Pages the document has once loaded (0 when it could not be read).
    int pageCount() const;

private:
    QPdfDocument* m_document = nullptr;
};

} // namespace station
