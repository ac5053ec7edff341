/*
 * Carries the printing code's messages, status texts and PDF previews to the window, whichever
 * thread they come from. Each call first compares the current thread with the window's: on the
 * window thread it acts directly, elsewhere it posts the work to the window's event loop or does
 * without it. Messages and status are queued and the print goes on; only a preview holds the
 * caller.
 */
#include "station/QtPrintUi.h"

#include "station/Prompts.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPdfDocument>
#include <QPdfView>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>

namespace station {

namespace {
QString q(std::string_view text)
{
    // Takes the length explicitly, since a string_view need not end in a null; the result is a
    // copy, which queued calls can keep after the caller's text is gone.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
} // namespace

QtPrintUi::QtPrintUi(QWidget& window, QLabel& statusField, Prompts& prompts)
    : m_window(window)
    , m_statusField(statusField)
    , m_prompts(prompts)
    , m_caption(window.windowTitle().toStdString())
{
}

bool QtPrintUi::onWindowThread() const
{
    return QThread::currentThread() == m_window.thread();
}

void QtPrintUi::showMessage(std::string_view text, std::string_view caption, MessageIcon icon)
{
    const Prompts::Icon kind = icon == MessageIcon::Warning ? Prompts::Icon::Warning
                               : icon == MessageIcon::Error ? Prompts::Icon::Error
                                                            : Prompts::Icon::Information;
    if (!onWindowThread()) {
        QMetaObject::invokeMethod(
            &m_window, [this, caption = q(caption), text = q(text), kind] { m_prompts.message(&m_window, caption, text, kind); },
            Qt::QueuedConnection);
        return;
    }
    m_prompts.message(&m_window, q(caption), q(text), kind);
}

void QtPrintUi::showStatus(std::string_view text)
{
    if (!onWindowThread()) {
        QMetaObject::invokeMethod(&m_statusField, [this, text = q(text)] { m_statusField.setText(text); },
                                  Qt::QueuedConnection);
        return;
    }
    m_statusField.setText(q(text));
}

void QtPrintUi::showPdfModal(const std::filesystem::path& pdf, std::string_view title)
{
    // The second call runs on the window thread and passes this check. Capturing pdf by reference
    // works only because the caller stays blocked until the dialog closes; a plain queued call
    // would leave it dangling.
    if (!onWindowThread()) {
        // The file goes with the print that made it, so the print waits for the preview.
        QMetaObject::invokeMethod(
            &m_window, [this, &pdf, title = std::string(title)] { showPdfModal(pdf, title); },
            Qt::BlockingQueuedConnection);
        return;
    }
    QDialog preview(&m_window);
    preview.setWindowTitle(q(title));
    auto* layout = new QVBoxLayout(&preview);
    QPdfDocument document;
    document.load(QString::fromStdString(pdf.string()));
    auto* view = new QPdfView(&preview);
    view->setDocument(&document);
    view->setPageMode(QPdfView::PageMode::MultiPage);
    view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    layout->addWidget(view);
    preview.resize(900, 1000);
    preview.exec();
}

void QtPrintUi::setBusy(bool busy)
{
    if (!onWindowThread())
        return;
    // Override cursors stack, so each true needs its own false: after true, true, false one wait
    // cursor remains. The depth keeps a surplus false from removing a cursor set elsewhere.
    if (busy) {
        ++m_busyDepth;
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else if (m_busyDepth > 0) {
        --m_busyDepth;
        QApplication::restoreOverrideCursor();
    }
}

void QtPrintUi::processEvents()
{
    // The lanes print on their own thread and no longer wait inside the window's loop.
}

std::string QtPrintUi::windowCaption() const
{
    // Widgets may be read only on their own thread, so other threads get the copy taken at
    // construction.
    return onWindowThread() ? m_window.windowTitle().toStdString() : m_caption;
}

} // namespace station
