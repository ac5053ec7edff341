/*
 * Drives QtPrintUi with real widgets: the status callback, the caption, the wait cursor and the
 * modal PDF preview. The preview gets a PDF built in memory, and a timer queued beforehand
 * inspects and closes the dialog while the call under test is blocking.
 */
#include "printing/ui/QtPrintUi.h"

#include "support/TempStation.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <sstream>

namespace station::test {
namespace {

// A two-page PDF with a correct cross-reference table.
std::string twoPagePdf()
{
    std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
    };
    std::ostringstream pdf;
    pdf << "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is written. The first is 9, the length of
        // "%PDF-1.4" and its line break.
        offsets.push_back(static_cast<std::size_t>(pdf.tellp()));
        pdf << i + 1 << " 0 obj\n" << objects[i] << "\nendobj\n";
    }
    const auto xref = static_cast<std::size_t>(pdf.tellp());
    pdf << "xref\n0 " << objects.size() + 1 << "\n0000000000 65535 f \n";
    for (auto o : offsets) {
        char line[32];
        // A cross-reference entry must be exactly 20 bytes, hence the fixed widths and the blank
        // before the line break.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf << line;
    }
    pdf << "trailer\n<< /Size " << objects.size() + 1 << " /Root 1 0 R >>\nstartxref\n" << xref << "\n%%EOF\n";
    return pdf.str();
}

class QtPrintUiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // QApplication keeps references to argc and argv, so they must live as long as it does. A
        // process can have just one, so an existing instance is reused.
        static int argc = 1;
        static char name[] = "printing_dialog_tests";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
    }
};

TEST_F(QtPrintUiTest, StatusCaptionAndBusyPointer)
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("离场服务"));
    QString status;
    QtPrintUi ui(&window, [&](const QString& text) { status = text; });
    ui.showStatus("散装水泥无需打印装货单");
    EXPECT_EQ(status, QStringLiteral("散装水泥无需打印装货单"));
    EXPECT_EQ(ui.windowCaption(), "离场服务");
    ui.setBusy(true);
    EXPECT_NE(QApplication::overrideCursor(), nullptr);
    ui.setBusy(false);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(QtPrintUiTest, PreviewShowsEveryPageAndReturnsWhenClosed)
{
    TempStation station;
    station.writeFile("ticket.pdf", twoPagePdf());
    int pages = -1;
    QString title;
    // Must be queued before showPdfModal(), which returns after the dialog closes; the timer fires
    // inside the dialog's event loop. If no visible preview is found, pages stays -1.
    QTimer::singleShot(0, [&] {
        for (auto* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<PdfPreviewDialog*>(w); d && d->isVisible()) {
                pages = d->pageCount();
                title = d->windowTitle();
                d->accept();
            }
    });
    QWidget window;
    QtPrintUi ui(&window, {});
    ui.showPdfModal(station.path() / "ticket.pdf", "监控服务");
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(title, QStringLiteral("监控服务"));
}

} // namespace
} // namespace station::test
