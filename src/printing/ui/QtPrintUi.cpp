/*
 * Carries out the print window port's calls with Qt Widgets. Text arrives as UTF-8 views and is
 * converted to QString before it reaches a widget or the status callback. Message boxes and the
 * PDF preview run their own event loop, so those calls return only after the operator closes the
 * window.
 */
#include "printing/ui/QtPrintUi.h"

#include <QApplication>
#include <QMessageBox>
#include <QPdfDocument>
#include <QPdfView>
#include <QPushButton>
#include <QVBoxLayout>

namespace station {

namespace {
// The length is passed explicitly because a string_view need not end in a null character.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
} // namespace

QtPrintUi::QtPrintUi(QWidget* window, std::function<void(const QString&)> statusField)
    : m_window(window), m_statusField(std::move(statusField))
{
}

void QtPrintUi::showMessage(std::string_view text, std::string_view caption, MessageIcon icon)
{
    // A value other than Error or Warning falls through to the information icon.
    const auto kind = icon == MessageIcon::Error     ? QMessageBox::Critical
                      : icon == MessageIcon::Warning ? QMessageBox::Warning
                                                     : QMessageBox::Information;
    QMessageBox box(kind, qt(caption), qt(text), QMessageBox::Ok, m_window);
    box.exec();
}

void QtPrintUi::showStatus(std::string_view text)
{
    // An empty std::function throws when called, so without a status field the text is dropped.
    if (m_statusField) m_statusField(qt(text));
}

void QtPrintUi::showPdfModal(const std::filesystem::path& pdf, std::string_view title)
{
    PdfPreviewDialog dialog(QString::fromStdString(pdf.string()), qt(title), m_window);
    dialog.exec();
}

void QtPrintUi::setBusy(bool busy)
{
    // Qt keeps override cursors on a stack, so each setBusy(true) needs its own setBusy(false)
    // before the normal pointer returns.
    if (busy) QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void QtPrintUi::processEvents() { QApplication::processEvents(); }

std::string QtPrintUi::windowCaption() const
{
    // m_window is a QPointer and turns null once the window is destroyed; the caption is then
    // empty.
    return m_window ? m_window->windowTitle().toStdString() : std::string();
}

PdfPreviewDialog::PdfPreviewDialog(const QString& pdfPath, const QString& title, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(title);
    resize(900, 700);
    // The dialog is the parent of the document, view and button, so they are deleted with it.
    m_document = new QPdfDocument(this);
    m_document->load(pdfPath);
    auto* view = new QPdfView(this);
    view->setDocument(m_document);
    view->setPageMode(QPdfView::PageMode::MultiPage);
    view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    auto* close = new QPushButton(QStringLiteral("关闭"), this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view, 1);
    layout->addWidget(close, 0, Qt::AlignRight);
}

int PdfPreviewDialog::pageCount() const { return m_document->pageCount(); }

} // namespace station
