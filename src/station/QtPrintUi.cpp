#include "station/QtPrintUi.h"

#include "station/Prompts.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPdfDocument>
#include <QPdfView>
#include <QScreen>
#include <QVBoxLayout>

namespace station {

namespace {
QString q(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
} // namespace

QtPrintUi::QtPrintUi(QWidget& window, QLabel& statusField, Prompts& prompts)
    : m_window(window)
    , m_statusField(statusField)
    , m_prompts(prompts)
{
}

void QtPrintUi::showMessage(std::string_view text, std::string_view caption, MessageIcon icon)
{
    const Prompts::Icon kind = icon == MessageIcon::Warning ? Prompts::Icon::Warning
                               : icon == MessageIcon::Error ? Prompts::Icon::Error
                                                            : Prompts::Icon::Information;
    m_prompts.message(&m_window, q(caption), q(text), kind);
}

void QtPrintUi::showStatus(std::string_view text)
{
    m_statusField.setText(q(text));
}

void QtPrintUi::showPdfModal(const std::filesystem::path& pdf, std::string_view title)
{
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
    QApplication::processEvents();
}

std::string QtPrintUi::windowCaption() const
{
    return m_window.windowTitle().toStdString();
}

} // namespace station
