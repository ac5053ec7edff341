/*
 * Exercises the vehicle grid as an operator would see and use it: column layout, display texts,
 * sorting, keyboard moves, stored widths, copying and searching. Tests fill cells with backend
 * text and then compare two views of it, cell() for what is stored and displayText() for what is
 * shown. The footer is a row of its own behind the data rows, so many tests check that sorting,
 * the cursor and scrolling treat it apart. Tests that need real geometry show the widget and let
 * the event loop turn before they measure.
 */
#include "ShellTestSupport.h"
#include "station/VehicleGrid.h"
#include "support/TempStation.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QStyle>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace station::test {
namespace {

// Supplies a grid with columns, prompts and a section for stored widths already set. The prompts
// are declared before the grid, so they outlive the grid that was given their address.
class VehicleGridTest : public ::testing::Test {
protected:
    VehicleGridTest()
    {
        first.buildColumns();
        first.setPrompts(&prompts);
        first.setSection("FrmMain_lanecam!@#AdvGrid1");
    }

    // One data row with the given cells.
    void oneRow(std::initializer_list<std::pair<int, QString>> cells)
    {
        // A reset leaves one empty data row, so row 0 exists for the cells that follow and nothing
        // from an earlier call stays in it.
        first.resetRows();
        for (const auto& [column, text] : cells)
            first.setCell(0, column, text);
    }

    TempStation station;
    RecordingPrompts prompts;
    VehicleGrid first{QStringLiteral("AdvGrid1")};
};

TEST_F(VehicleGridTest, Columns_KeysCaptionsAndWidthsOfTheLists)
{
    EXPECT_EQ(first.columnCount(), 48);
    EXPECT_EQ(first.columnKey(0), "id");
    EXPECT_EQ(first.columnKey(5), "carNumber");
    EXPECT_EQ(first.caption(5), "车号");
    EXPECT_EQ(first.columnKey(47), "");
    EXPECT_EQ(first.caption(47), "操作");
    // A width of 0 is how a column is hidden; it still counts among the 48 and keeps its index.
    EXPECT_EQ(first.gridColumnWidth(0), 0);
    EXPECT_EQ(first.gridColumnWidth(7), 0);
    // The layout's widths are the least a column gets; wider fonts widen them.
    EXPECT_GE(first.gridColumnWidth(13), 150);
    EXPECT_EQ(first.gridColumnWidth(21), first.gridColumnWidth(13));
    EXPECT_GE(first.gridColumnWidth(24), 180);

    VehicleGrid left(QStringLiteral("AdvGrid2"));
    VehicleGrid notArrived(QStringLiteral("AdvGrid3"));
    // Both copies narrow the time columns 13, 16 and 19. The flag decides about column 21: with
    // false it keeps the first grid's width, with true it is narrowed like the others.
    left.copyColumnsFrom(first, false);
    notArrived.copyColumnsFrom(first, true);
    const int narrowTime = left.gridColumnWidth(13);
    EXPECT_GE(narrowTime, 100);
    for (int column : {13, 16, 19}) {
        EXPECT_EQ(left.gridColumnWidth(column), narrowTime) << column;
        EXPECT_EQ(notArrived.gridColumnWidth(column), narrowTime) << column;
    }
    EXPECT_EQ(left.gridColumnWidth(21), first.gridColumnWidth(21));
    EXPECT_EQ(notArrived.gridColumnWidth(21), narrowTime);
    EXPECT_EQ(left.gridColumnWidth(24), first.gridColumnWidth(24));
    EXPECT_EQ(left.columnKey(24), "orderNumber");
}

// Fills one cell at a time with a typical long value and compares the width it needs with the
// width the column has by default. The result depends on the font in use, so no pixel numbers are
// expected here.
TEST_F(VehicleGridTest, Columns_DefaultWidthsShowStatusProductAndArrivalNumberUncut)
{
    // A cell shows its text whole when the column holds what the item delegate asks for the
    // cell, and a pixel for the grid line; narrower, the text is cut short with "…".
    auto uncut = [](VehicleGrid& grid, int column, std::initializer_list<std::pair<int, QString>> cells) {
        grid.resetRows();
        for (const auto& [cellColumn, text] : cells)
            grid.setCell(0, cellColumn, text);
        return grid.sizeHintForIndex(grid.model()->index(0, column)).width() + 1 <= grid.gridColumnWidth(column);
    };
    // Only the code is filled in. The status column derives its text from it, so the longest of
    // the derived texts must fit as well.
    for (const char* status : {"0", "2", "3", "4", "5"})
        EXPECT_TRUE(uncut(first, VehicleGrid::ColStatusText, {{VehicleGrid::ColStatusCode, status}})) << status;
    EXPECT_TRUE(uncut(first, 10, {{10, QStringLiteral("袋装水泥")}}));
    EXPECT_TRUE(uncut(first, VehicleGrid::ColArriveNo, {{VehicleGrid::ColArriveNo, QStringLiteral("RC202612140001")}}));
    EXPECT_TRUE(uncut(first, 22, {{22, QStringLiteral("CC202612140001")}}));
    // The step time has no text of its own here: with status 2 it shows the arrival time, so that
    // is the cell to fill.
    EXPECT_TRUE(uncut(first, VehicleGrid::ColStepTime,
                      {{VehicleGrid::ColStatusCode, QStringLiteral("2")},
                       {VehicleGrid::ColArriveTime, QStringLiteral("2026-12-14 08:05:09")}}));

    // The other lists keep their narrower time columns, but not so narrow that a time is cut.
    VehicleGrid left(QStringLiteral("AdvGrid2"));
    left.copyColumnsFrom(first, false);
    EXPECT_LE(left.gridColumnWidth(VehicleGrid::ColArriveTime), first.gridColumnWidth(VehicleGrid::ColArriveTime));
    EXPECT_TRUE(uncut(left, VehicleGrid::ColArriveTime, {{VehicleGrid::ColArriveTime, QStringLiteral("2026-12-14 08:05:09")}}));
}

// Checks what is painted on top at chosen points, since the held columns and the footer stay in
// place while the rows beneath them move. The scroll positions build on each other, so the order
// of the blocks matters.
TEST_F(VehicleGridTest, FixedColumnsAndFooter_StayInViewWhileTheRestScrolls)
{
    // Forty rows do not fit into a window 320 pixels high, so the list has to scroll vertically.
    first.setDataRowCount(40);
    for (int row = 0; row < 40; ++row) {
        first.setCell(row, VehicleGrid::ColId, QString::number(700 + row));
        first.setCell(row, VehicleGrid::ColPlate, QStringLiteral("闽A%1").arg(10000 + row));
        first.setCell(row, VehicleGrid::ColStatusCode, QStringLiteral("3"));
    }
    first.resize(700, 320);
    first.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
    QTest::qWait(20); // the views lay themselves out on the next turn of the loop

    // The cell the operator sees at a point of the list, whichever view draws it there.
    auto seenAt = [this](QPoint point) -> std::pair<int, int> {
        // childAt gives the innermost widget at the point, usually a viewport. Walking up the
        // parents reaches the item view that owns it, whichever of the overlapping views that is.
        QWidget* widget = first.childAt(point);
        while (widget && !qobject_cast<QAbstractItemView*>(widget))
            widget = widget->parentWidget();
        auto* view = qobject_cast<QAbstractItemView*>(widget);
        if (!view)
            return {-1, -1};
        // The point is in the grid's coordinates while indexAt expects those of the found view's
        // viewport, hence the conversion.
        const QModelIndex index = view->indexAt(view->viewport()->mapFrom(&first, point));
        return {index.row(), index.column()};
    };
    // The viewport's rectangle in grid coordinates. Points are taken 3 pixels inside its edges so
    // that they fall into a cell and not on a border.
    const QRect area = first.viewport()->geometry();
    const int rowNumberWidth = first.gridColumnWidth(VehicleGrid::ColRowNumber);
    const QPoint topLeft = area.topLeft() + QPoint(3, 3);
    const QPoint bottomLeft(area.left() + 3, area.bottom() - 3);
    // The status column follows directly after the row number, so its cell begins one row number
    // width from the left.
    const QPoint statusOfTopRow(area.left() + rowNumberWidth + 3, area.top() + 3);
    using Cell = std::pair<int, int>;

    // Scrolled fully right: row number and status are still there, and so is the footer.
    first.horizontalScrollBar()->setValue(first.horizontalScrollBar()->maximum());
    // Without a horizontal range the held columns would be in view anyway and the checks below
    // would prove nothing.
    ASSERT_GT(first.horizontalScrollBar()->maximum(), 0) << "the list must be wider than the window";
    QTest::qWait(20);
    EXPECT_EQ(seenAt(topLeft), Cell(0, VehicleGrid::ColRowNumber));
    EXPECT_EQ(seenAt(statusOfTopRow), Cell(0, VehicleGrid::ColStatusText));
    EXPECT_EQ(seenAt(bottomLeft).first, first.footerRow());
    EXPECT_EQ(seenAt({area.right() - 3, area.bottom() - 3}).first, first.footerRow());

    // At the top of a long list the footer with "合计:" and the count is under the rows in view.
    first.horizontalScrollBar()->setValue(0);
    first.verticalScrollBar()->setValue(0);
    QTest::qWait(20);
    // columnViewportPosition counts from the viewport's edge and depends on the scroll position.
    // It is taken after scrolling back to 0 and stays valid until the list is scrolled sideways
    // again.
    const int plateX = area.left() + first.columnViewportPosition(VehicleGrid::ColPlate) + 3;
    const int driverX = area.left() + first.columnViewportPosition(VehicleGrid::ColDriver) + 3;
    EXPECT_EQ(seenAt({plateX, area.bottom() - 3}), Cell(first.footerRow(), VehicleGrid::ColPlate));
    EXPECT_EQ(seenAt({driverX, area.bottom() - 3}), Cell(first.footerRow(), VehicleGrid::ColDriver));
    EXPECT_EQ(first.displayText(first.footerRow(), VehicleGrid::ColDriver), "40");

    // Scrolled to the end, the last vehicle stands just above the footer, not beneath it.
    first.verticalScrollBar()->setValue(first.verticalScrollBar()->maximum());
    QTest::qWait(20);
    const int rowHeight = first.rowHeight(0);
    // The footer takes up the lowest row height of the viewport, so 3 pixels further up lies the
    // row above it. With 40 vehicles that is row 39.
    EXPECT_EQ(seenAt({plateX, area.bottom() - rowHeight - 3}), Cell(39, VehicleGrid::ColPlate));

    // Moving the cursor brings a cell out from under the held columns and the footer.
    first.verticalScrollBar()->setValue(0);
    first.horizontalScrollBar()->setValue(first.horizontalScrollBar()->maximum());
    QTest::qWait(20);
    // With the list scrolled fully right and this column near the left, the cell would lie beneath
    // the held columns if the grid did not scroll it out.
    first.setCurrentCell(0, VehicleGrid::ColStepTime);
    QTest::qWait(20);
    // visualRect is relative to the viewport, so it is moved by the viewport's corner before
    // seenAt can use it.
    QRect cell = first.visualRect(first.model()->index(0, VehicleGrid::ColStepTime)).translated(area.topLeft());
    EXPECT_EQ(seenAt(cell.center()), Cell(0, VehicleGrid::ColStepTime));
    // rowAt looks only at this table's own rows, so at the bottom edge it names the data row that
    // the footer covers.
    first.setCurrentCell(first.rowAt(area.height() - 1), VehicleGrid::ColPlate);
    QTest::qWait(20);
    cell = first.visualRect(first.currentIndex()).translated(area.topLeft());
    EXPECT_EQ(seenAt(cell.center()), Cell(first.currentRow(), VehicleGrid::ColPlate));

    // A short list: the footer follows right under its last row.
    first.setDataRowCount(2);
    QTest::qWait(20);
    // Two rows fill the first 2 * rowHeight pixels, so 3 pixels further down is the third row,
    // which must be the footer.
    EXPECT_EQ(seenAt({area.left() + 3, area.top() + 2 * rowHeight + 3}).first, first.footerRow());
    first.hide();
}

// The step time is the time of the step the vehicle has reached, picked by the status code. Each
// time column below gets a different day, so the expected text tells which column was used: status
// 3 gives the 22nd, the arrival weighing.
TEST_F(VehicleGridTest, DisplayRules_StatusAndStepTime)
{
    struct Case {
        QString finished, status, expectedText, expectedTime;
    };
    const std::vector<Case> cases = {
        {"1", "3", "已完成", "21-01-26 08:05"}, // finished wins over the status
        {"0", "0", "已付款", "21-01-20 10:00"},
        {"", "2", "已入场", "21-01-21 11:00"},
        {"", "3", "已入场称重", "21-01-22 12:00"},
        {"", "4", "已离场称重", "21-01-23 13:00"},
        {"", "5", "已离场", "21-01-26 08:05"},
        {"", "9", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.toStdString() + "/" + c.finished.toStdString());
        // All five times are filled in for every case, so a blank step time for the unknown status
        // 9 comes from the status and not from a missing value.
        oneRow({{VehicleGrid::ColFinished, c.finished},
                {VehicleGrid::ColStatusCode, c.status},
                {VehicleGrid::ColPayTime, "2021-01-20 10:00:00"},
                {VehicleGrid::ColArriveTime, "2021-01-21 11:00:00"},
                {VehicleGrid::ColArriveWeighTime, "2021-01-22 12:00:00"},
                {VehicleGrid::ColLeaveWeighTime, "2021-01-23 13:00:00"},
                {VehicleGrid::ColLeaveTime, "2021-01-26 08:05:09"}});
        EXPECT_EQ(first.displayText(0, VehicleGrid::ColStatusText), c.expectedText);
        EXPECT_EQ(first.displayText(0, VehicleGrid::ColStepTime), c.expectedTime);
    }
}

// Formatting happens on the way to the screen. A time loses surrounding blanks, the century and
// the seconds; a weight loses trailing zeros.
TEST_F(VehicleGridTest, DisplayRules_TimesAndWeightsChangeOnlyWhatIsShown)
{
    oneRow({{VehicleGrid::ColLeaveTime, " 2021-01-26 08:05:09 "},
            {VehicleGrid::ColArriveTime, ""},
            {VehicleGrid::ColArriveWeighAmount, "35.78900"},
            {VehicleGrid::ColLeaveWeighAmount, "abc"},
            {VehicleGrid::ColRealQuantity, ""},
            {VehicleGrid::ColDriver, "张三"}});
    EXPECT_EQ(first.displayText(0, VehicleGrid::ColLeaveTime), "21-01-26 08:05");
    EXPECT_EQ(first.displayText(0, VehicleGrid::ColArriveTime), "");
    EXPECT_EQ(first.displayText(0, VehicleGrid::ColArriveWeighAmount), "35.789");
    // Text that is no number shows as 0, while an empty weight stays empty, so a vehicle not yet
    // weighed does not look like one weighing nothing.
    EXPECT_EQ(first.displayText(0, VehicleGrid::ColLeaveWeighAmount), "0");
    EXPECT_EQ(first.displayText(0, VehicleGrid::ColRealQuantity), "");
    EXPECT_EQ(first.displayText(0, VehicleGrid::ColDriver), "张三");
    // The cell keeps the backend's text for printing and sorting.
    EXPECT_EQ(first.cell(0, VehicleGrid::ColArriveWeighAmount), "35.78900");
}

TEST_F(VehicleGridTest, Footer_CountsVehiclesAndStaysLast)
{
    first.setDataRowCount(3);
    for (int row = 0; row < 3; ++row) {
        first.setCell(row, VehicleGrid::ColId, QString::number(700 + row));
        first.setCell(row, VehicleGrid::ColPlate, QStringLiteral("闽A1234%1").arg(row));
    }
    // Data rows count from 0, so with three of them the footer has index 3, the same as the number
    // of data rows.
    EXPECT_EQ(first.footerRow(), 3);
    EXPECT_EQ(first.displayText(first.footerRow(), VehicleGrid::ColPlate), "合计:");
    EXPECT_EQ(first.displayText(first.footerRow(), VehicleGrid::ColDriver), "3");
    // The test never wrote this cell: the grid numbers its rows itself, starting from 1.
    EXPECT_EQ(first.cell(2, VehicleGrid::ColRowNumber), "3");

    // The empty row a refill leaves is numbered but is no vehicle.
    first.resetRows();
    EXPECT_EQ(first.dataRowCount(), 1);
    EXPECT_EQ(first.cell(0, VehicleGrid::ColRowNumber), "1");
    // The footer counts vehicles and not rows, so it shows 0 although dataRowCount is 1.
    EXPECT_EQ(first.displayText(first.footerRow(), VehicleGrid::ColDriver), "0");
    // A reset also puts the cursor at a defined place: the first row, in the status column.
    EXPECT_EQ(first.currentRow(), 0);
    EXPECT_EQ(first.currentColumn(), VehicleGrid::ColStatusText);
}

// Sorting must move whole rows, the buttons included, while row numbers keep to their position and
// the footer keeps its place at the end.
TEST_F(VehicleGridTest, Sorting_MovesRowButtonsWithTheirRowsAndLeavesTheFooter)
{
    first.setDataRowCount(3);
    const QStringList plates = {"闽C3", "闽A1", "闽B2"};
    // The values are chosen so that sorting as text and sorting as numbers disagree: in descending
    // order text would put 9.5 first, numbers put 100 first.
    const QStringList weights = {"10", "9.5", "100"};
    for (int row = 0; row < 3; ++row) {
        first.setCell(row, VehicleGrid::ColPlate, plates[row]);
        first.setCell(row, VehicleGrid::ColArriveWeighAmount, weights[row]);
    }
    first.setRowButton(1); // 闽A1 only

    first.sortRows(VehicleGrid::ColPlate, Qt::AscendingOrder);
    EXPECT_EQ(first.cell(0, VehicleGrid::ColPlate), "闽A1");
    // The button was set at row 1. In ascending order 闽A1 comes first, so the button must now be
    // found at row 0 and no longer at row 1.
    EXPECT_NE(first.rowButton(0), nullptr);
    EXPECT_EQ(first.rowButton(1), nullptr);
    EXPECT_EQ(first.displayText(first.footerRow(), VehicleGrid::ColPlate), "合计:");

    // Weights sort as numbers, not as text.
    first.sortRows(VehicleGrid::ColArriveWeighAmount, Qt::DescendingOrder);
    EXPECT_EQ(first.cell(0, VehicleGrid::ColArriveWeighAmount), "100");
    EXPECT_EQ(first.cell(2, VehicleGrid::ColArriveWeighAmount), "9.5");
    // The row with 100 started as the third, yet it shows 1: the numbers are those of the new
    // order.
    EXPECT_EQ(first.cell(0, VehicleGrid::ColRowNumber), "1");

    int clicked = -1;
    QObject::connect(&first, &VehicleGrid::rowButtonClicked, [&](int row) { clicked = row; });
    // After the weight sort the order is 100, 10, 9.5, so 闽A1 with 9.5 is in row 2. The signal has
    // to report this row and not row 1, where the button was made.
    const int rowWithButton = first.rowButton(0) ? 0 : first.rowButton(1) ? 1 : 2;
    first.rowButton(rowWithButton)->click();
    EXPECT_EQ(clicked, rowWithButton);
    EXPECT_EQ(first.cell(clicked, VehicleGrid::ColPlate), "闽A1");
}

TEST_F(VehicleGridTest, ActiveRow_TheWholeRowOfTheCurrentCellIsMarkedInTheListColour)
{
    // 15387318 keeps blue in its high byte and red in its low byte.
    const int listColour = 15387318;
    // Worked out, 15387318 is 0xEACAB6: red 0xB6, green 0xCA and blue 0xEA, which QColor names
    // "#b6caea".
    const std::string marked = QColor(listColour & 0xff, (listColour >> 8) & 0xff, (listColour >> 16) & 0xff).name().toStdString();
    first.setDataRowCount(3);
    first.resize(900, 300);
    first.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
    // Reads one pixel from the painted viewport. The data rows have no vehicle text, so the centre
    // of a cell shows its background and not a letter.
    auto colourAt = [this](int row, int column) {
        const QPoint centre = first.visualRect(first.model()->index(row, column)).center();
        return first.viewport()->grab().toImage().pixelColor(centre).name().toStdString();
    };

    // The current cell itself carries the selection and focus marks on top.
    first.setCurrentCell(1, VehicleGrid::ColPlate);
    for (const int column : {int(VehicleGrid::ColStatusText), int(VehicleGrid::ColDriver), 10})
        EXPECT_EQ(colourAt(1, column), marked) << column;
    EXPECT_NE(colourAt(0, VehicleGrid::ColDriver), marked);
    // The footer does not belong to the current row, so it must not take the colour either.
    EXPECT_NE(colourAt(first.footerRow(), VehicleGrid::ColDriver), marked);

    // The mark follows the current cell.
    first.setCurrentCell(2, VehicleGrid::ColPlate);
    EXPECT_NE(colourAt(1, VehicleGrid::ColDriver), marked);
    EXPECT_EQ(colourAt(2, VehicleGrid::ColDriver), marked);
    first.hide();
}

TEST_F(VehicleGridTest, ArrowKeys_SkipHiddenColumnsAndBounceAtTheEdges)
{
    first.setDataRowCount(2);
    // Column 3 is the first visible one after the fixed columns (2 is hidden): Left bounces back.
    first.setCurrentCell(0, 3);
    // The key counts as handled although the cursor ends where it was, so it is not passed on as
    // unhandled.
    EXPECT_TRUE(first.handleGridKey(Qt::Key_Left, Qt::NoModifier));
    EXPECT_EQ(first.currentColumn(), 3);

    // From the driver (6) Right jumps over the hidden 7, 8, 9 to the material name (10).
    first.setCurrentCell(0, 6);
    first.handleGridKey(Qt::Key_Right, Qt::NoModifier);
    EXPECT_EQ(first.currentColumn(), 10);
    // Left must skip the same hidden columns as Right did, from 10 back to 6.
    first.handleGridKey(Qt::Key_Left, Qt::NoModifier);
    EXPECT_EQ(first.currentColumn(), 6);

    // The last visible column with only hidden columns after it keeps the cursor.
    for (int column = 39; column < 48; ++column)
        first.setGridColumnWidth(column, 0);
    first.setCurrentCell(0, 38);
    // Columns 39 to 47 now have width 0, so nothing visible is left to the right of 38. The cursor
    // must stay and not land in a hidden column.
    first.handleGridKey(Qt::Key_Right, Qt::NoModifier);
    EXPECT_EQ(first.currentColumn(), 38);
}

TEST_F(VehicleGridTest, ArrowKeys_NeverEnterTheFooterAndSkipEmptyRows)
{
    first.setDataRowCount(3);
    // A row of height 0 is hidden in the same way as a column of width 0, so Down from row 0 has
    // to go on to row 2.
    first.setRowHeight(1, 0);
    first.setCurrentCell(0, 5);
    first.handleGridKey(Qt::Key_Down, Qt::NoModifier);
    EXPECT_EQ(first.currentRow(), 2);
    // Below row 2 there is only the footer, index 3, so the cursor stays on the last data row.
    first.handleGridKey(Qt::Key_Down, Qt::NoModifier);
    EXPECT_EQ(first.currentRow(), 2);
    first.handleGridKey(Qt::Key_Up, Qt::NoModifier);
    EXPECT_EQ(first.currentRow(), 0);
    first.handleGridKey(Qt::Key_Up, Qt::NoModifier);
    EXPECT_EQ(first.currentRow(), 0);
}

// Follows one section of the ini file through its life: saved by one grid, loaded by a second,
// marked as deleted, erased by the next load, and then missing.
TEST_F(VehicleGridTest, WidthStore_SaveLoadAndDeleteThroughAltKeys)
{
    first.setGridColumnWidth(5, 123);
    first.setGridColumnWidth(24, 201);
    ASSERT_TRUE(first.handleGridKey(Qt::Key_S, Qt::AltModifier));
    EXPECT_EQ(prompts.texts().last(), "设置配置成功！");
    // The file belongs to the temporary station, so widths saved on the machine running the tests
    // play no part.
    EXPECT_TRUE(station.readFile("bin/Gridswidth.ini").find("123") != std::string::npos);

    // A fresh grid of the same name takes the saved widths; hidden columns stay hidden.
    VehicleGrid again(QStringLiteral("AdvGrid1"));
    again.buildColumns();
    again.setPrompts(&prompts);
    // The same section as the grid that saved, so both work on the same stored widths.
    again.setSection("FrmMain_lanecam!@#AdvGrid1");
    again.handleGridKey(Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(prompts.texts().last(), "读取配置成功！");
    EXPECT_EQ(again.gridColumnWidth(5), 123);
    EXPECT_EQ(again.gridColumnWidth(24), 201);
    EXPECT_EQ(again.gridColumnWidth(0), 0);

    // Delete marks the section: the next load reports success, erases it and applies nothing.
    again.handleGridKey(Qt::Key_D, Qt::AltModifier);
    EXPECT_EQ(prompts.texts().last(), "删除配置成功！");
    // A width that was never saved. If the load still applied the stored 123, the check below
    // would show it.
    again.setGridColumnWidth(5, 99);
    again.handleGridKey(Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(prompts.texts().last(), "读取配置成功！");
    EXPECT_EQ(again.gridColumnWidth(5), 99);
    // The load before this one erased the marked section, so now there is nothing to find and the
    // message is an error.
    again.handleGridKey(Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(prompts.texts().last(), "ini文件不存在或当前配置不存在！");
    EXPECT_EQ(prompts.messages.back().icon, Prompts::Icon::Error);
}

// Copies the selected cells of a row in column order with a tab between them, which spreadsheets
// paste as separate cells.
TEST_F(VehicleGridTest, CtrlC_CopiesWhatTheCellsShow)
{
    oneRow({{VehicleGrid::ColPlate, "闽A12345"}, {VehicleGrid::ColDriver, "李四"}});
    first.setCurrentCell(0, VehicleGrid::ColPlate);
    // setCurrentCell leaves only the plate selected, so the range is added afterwards to take in
    // the driver too.
    first.setRangeSelected(QTableWidgetSelectionRange(0, VehicleGrid::ColPlate, 0, VehicleGrid::ColDriver), true);
    first.handleGridKey(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "闽A12345\t李四");
}

TEST_F(VehicleGridTest, SearchBar_FindsInTheCurrentColumnOnly)
{
    GridSearchBar bar(&first);
    first.setSearchBar(&bar);
    first.setDataRowCount(3);
    // A decoy: the wanted text also stands in the driver column of an earlier row, where a search
    // across columns would stop first.
    first.setCell(0, VehicleGrid::ColDriver, "闽B9");
    first.setCell(1, VehicleGrid::ColPlate, "闽A1");
    first.setCell(2, VehicleGrid::ColPlate, "闽B9");
    first.setCurrentCell(0, VehicleGrid::ColPlate);
    first.handleGridKey(Qt::Key_F, Qt::ControlModifier);
    EXPECT_FALSE(bar.isHidden());
    // The bar takes its column from the cursor when it opens, so the current cell has to be set
    // before the key is sent.
    EXPECT_EQ(bar.column(), VehicleGrid::ColPlate);
    // Setting the text is enough to start the search, with no further key. Part of the cell
    // matches: B9 is found in 闽B9.
    bar.findChild<QLineEdit*>(QStringLiteral("edtSearch"))->setText(QStringLiteral("B9"));
    EXPECT_EQ(first.currentRow(), 2);
    EXPECT_TRUE(bar.findNext(true)); // wraps round to itself
    EXPECT_EQ(first.currentRow(), 2);
}

// A refill can leave the cursor on a row that is gone or on no cell at all. The guard then puts it
// on the first row, in the first column that scrolls.
TEST_F(VehicleGridTest, PositionGuard_BringsTheCursorBackAfterARefill)
{
    first.setDataRowCount(5);
    first.setCurrentCell(4, 30);
    first.resetRows();
    // Takes the current cell away altogether, the state the guard has to repair.
    first.setCurrentCell(-1, -1);
    first.guardPosition();
    EXPECT_EQ(first.currentRow(), 0);
    // Columns count from 0, so the number of fixed columns is also the index of the first one
    // after them.
    EXPECT_EQ(first.currentColumn(), VehicleGrid::kFixedColumns);
}

} // namespace
} // namespace station::test
