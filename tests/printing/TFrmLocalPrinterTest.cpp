/*
 * Exercises the printer selection dialog through its grid, buttons and key events, then through
 * chooseLocalPrinter(), which runs it modally. The fixture's shown() builds a visible dialog for a
 * given printer list and stored name, and ticks() reads the tick column back as one string per
 * row. Message box texts are collected in the fixture, so a test can check what the operator would
 * have been told.
 */
#include "printing/ui/TFrmLocalPrinter.h"

#include "PrintingFakes.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QTableWidget>
#include <QTimer>
#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

namespace station::test {
namespace {

class LocalPrinterDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Static because QApplication refers to argc and argv for its whole life. An instance made
        // earlier in the process is reused, as there can be just one.
        static int argc = 1;
        static char name[] = "printing_dialog_tests";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
    }

    // The dialog shown (offscreen) with `stored` as the lane's current setting.
    std::unique_ptr<TFrmLocalPrinter> shown(const std::vector<std::string>& printers, const std::string& stored)
    {
        auto dialog = std::make_unique<TFrmLocalPrinter>(printers);
        // Replaces the message box, so a refusal is recorded and doesn't wait for someone to close
        // a window. The callback holds the fixture's this pointer, so the dialog must not outlive
        // the test.
        dialog->setMessageBox([this](const QString& text) { messages.push_back(text.toStdString()); });
        // Set before show(), because tests expect the stored printer to be ticked as soon as the
        // dialog is visible.
        dialog->selectedPrinter = stored;
        dialog->show();
        return dialog;
    }

    static std::vector<std::string> ticks(const TFrmLocalPrinter& d)
    {
        std::vector<std::string> out;
        for (int r = 0; r < d.AdvGrid1()->rowCount(); ++r) {
            // A cell without an item reads as "", so the result has one entry per row and can be
            // compared as a whole.
            auto* item = d.AdvGrid1()->item(r, TFrmLocalPrinter::colChosen);
            out.push_back(item ? item->text().toStdString() : "");
        }
        return out;
    }

    std::vector<std::string> messages;
};

TEST_F(LocalPrinterDialog, Grid_OneNumberedRowPerPrinterAndOnlyThreeVisibleColumns)
{
    auto d = shown({" Ticket ", "Office"}, "");
    auto* grid = d->AdvGrid1();
    ASSERT_EQ(grid->rowCount(), 2);
    EXPECT_EQ(grid->item(0, 0)->text(), "1");
    EXPECT_EQ(grid->item(1, 0)->text(), "2");
    EXPECT_EQ(grid->item(0, 1)->text(), "Ticket");
    EXPECT_EQ(grid->horizontalHeaderItem(2)->text(), "指定打印机");
    for (int c = 3; c < TFrmLocalPrinter::kColumnCount; ++c) EXPECT_TRUE(grid->isColumnHidden(c)) << c;
    EXPECT_EQ(d->windowTitle(), "选择本地打印机");

    // An empty printer list still leaves one blank row. Confirm_RefusesARowWithoutName relies on
    // that row.
    auto empty = shown({}, "");
    EXPECT_EQ(empty->AdvGrid1()->rowCount(), 1);
    EXPECT_EQ(empty->AdvGrid1()->item(0, 1)->text(), "");
}

TEST_F(LocalPrinterDialog, Show_TicksTheStoredPrinterIgnoringBlanksAndCase)
{
    struct Case {
        const char* stored;
        std::vector<std::string> ticks;
    };
    // "  office " must tick the second row despite blanks and case; a printer no longer in the
    // list ticks nothing.
    for (const Case& c : {Case{"  office ", {"", "√"}}, Case{"Ticket", {"√", ""}}, Case{"Gone", {"", ""}},
                          Case{"", {"", ""}}}) {
        SCOPED_TRACE(c.stored);
        auto d = shown({"Ticket", "Office"}, c.stored);
        EXPECT_FALSE(d->confirmed);
        EXPECT_EQ(ticks(*d), c.ticks);
    }
}

TEST_F(LocalPrinterDialog, DoubleClick_MovesOrRemovesTheSingleTick)
{
    auto d = shown({"A", "B", "C"}, "A");
    // With A ticked, a double click on row 2 moves the tick there, and a second one on the same
    // cell clears it, leaving no printer chosen.
    d->gridDoubleClick(2, TFrmLocalPrinter::colChosen);
    EXPECT_EQ(ticks(*d), (std::vector<std::string>{"", "", "√"}));
    d->gridDoubleClick(2, TFrmLocalPrinter::colChosen);
    EXPECT_EQ(ticks(*d), (std::vector<std::string>{"", "", ""}));
    d->gridDoubleClick(1, TFrmLocalPrinter::colName); // only the tick column reacts
    EXPECT_EQ(ticks(*d), (std::vector<std::string>{"", "", ""}));
}

TEST_F(LocalPrinterDialog, RestoredWindow_KeepsTheOperatorsTick)
{
    auto d = shown({"A", "B"}, "A");
    d->gridDoubleClick(1, TFrmLocalPrinter::colChosen);

    // What the window system sends when the dialog comes back from being minimised.
    QShowEvent restored;
    // Qt marks events from the window system as spontaneous, while show() called by the program
    // sends one that isn't. sendEvent() would clear the mark, hence notify() below. Ticking the
    // stored "A" afresh here would lose the operator's choice of B.
    QSpontaneKeyEvent::setSpontaneous(&restored);
    ASSERT_TRUE(restored.spontaneous());
    QApplication::instance()->notify(d.get(), &restored); // delivered as it is, unlike sendEvent

    EXPECT_EQ(ticks(*d), (std::vector<std::string>{"", "√"}));
}

// Each block has a fresh dialog, since closing one leaves its result and confirmed flag set.
// Between them they cover confirming a new tick, confirming with none, the default button and
// Escape.
TEST_F(LocalPrinterDialog, Buttons_ResultAndConfirmed)
{
    {
        auto d = shown({"A", "B"}, "a");
        d->gridDoubleClick(1, TFrmLocalPrinter::colChosen);
        d->btn1()->click();
        EXPECT_TRUE(d->confirmed);
        EXPECT_EQ(d->selectedPrinter, "B");
        EXPECT_EQ(d->result(), QDialog::Accepted);
    }
    {
        auto d = shown({"A", "B"}, "A");
        d->gridDoubleClick(0, TFrmLocalPrinter::colChosen); // untick
        d->btn1()->click();
        EXPECT_TRUE(d->confirmed);
        EXPECT_EQ(d->selectedPrinter, "");
    }
    {
        auto d = shown({"A", "B"}, "B");
        // The default button gives an empty name although B is still the stored and ticked
        // printer.
        d->btnDefault()->click();
        EXPECT_TRUE(d->confirmed);
        EXPECT_EQ(d->selectedPrinter, "");
    }
    {
        auto d = shown({"A", "B"}, "B");
        d->gridDoubleClick(0, TFrmLocalPrinter::colChosen);
        // Escape closes the dialog unconfirmed, even after the tick has been moved.
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(d.get(), &esc);
        EXPECT_FALSE(d->confirmed);
        EXPECT_FALSE(d->isVisible());
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(LocalPrinterDialog, Confirm_RefusesARowWithoutName)
{
    auto d = shown({}, "");
    d->btn1()->click();
    EXPECT_EQ(messages, std::vector<std::string>{"打印机名称 不能为空！"});
    EXPECT_FALSE(d->confirmed);
    EXPECT_TRUE(d->isVisible());
    // The refusal also leaves the current cell on the row that lacks a name.
    EXPECT_EQ(d->AdvGrid1()->currentRow(), 0);
    d->btnDefault()->click(); // still usable
    EXPECT_TRUE(d->confirmed);
}

TEST_F(LocalPrinterDialog, EnterKey_MovesDownButNotPastTheLastRow)
{
    auto d = shown({"A", "B"}, "");
    d->AdvGrid1()->setCurrentCell(0, 1);
    // Two presses from row 0: the first goes to row 1, the second stays there because it is the
    // last.
    for (int expected : {1, 1}) {
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(d->AdvGrid1(), &enter);
        EXPECT_EQ(d->AdvGrid1()->currentRow(), expected);
    }
    EXPECT_TRUE(d->isVisible()); // Enter never closes the dialog
}

TEST_F(LocalPrinterDialog, ChooseLocalPrinter_ReturnsTrimmedChoiceOrNothing)
{
    RecordingSpooler printers{std::filesystem::temp_directory_path()}; // lists "Ticket" and "Office"
    auto answer = [](std::function<void(TFrmLocalPrinter&)> act) {
        // Queued before chooseLocalPrinter() is called, since that blocks until the dialog closes;
        // the timer then fires in the dialog's own loop. act is captured by value because answer()
        // has returned by then.
        QTimer::singleShot(0, [act] {
            for (auto* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<TFrmLocalPrinter*>(w); d && d->isVisible()) act(*d);
        });
    };
    answer([](TFrmLocalPrinter& d) {
        d.gridDoubleClick(1, TFrmLocalPrinter::colChosen);
        d.btn1Click();
    });
    EXPECT_EQ(chooseLocalPrinter(nullptr, printers, " ticket "), std::optional<std::string>("Office"));
    // The same tick as before but left through the other button: the result is nullopt, so a moved
    // tick counts only once confirmed.
    answer([](TFrmLocalPrinter& d) {
        d.gridDoubleClick(1, TFrmLocalPrinter::colChosen);
        d.btn2Click();
    });
    EXPECT_EQ(chooseLocalPrinter(nullptr, printers, "Ticket"), std::nullopt);
}

} // namespace
} // namespace station::test
