#include "ShellTestSupport.h"
#include "station/VehicleGrid.h"
#include "support/TempStation.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace station::test {
namespace {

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
    EXPECT_EQ(first.gridColumnWidth(0), 0);
    EXPECT_EQ(first.gridColumnWidth(13), 150);
    EXPECT_EQ(first.gridColumnWidth(21), 150);

    VehicleGrid left(QStringLiteral("AdvGrid2"));
    VehicleGrid notArrived(QStringLiteral("AdvGrid3"));
    left.copyColumnsFrom(first, false);
    notArrived.copyColumnsFrom(first, true);
    for (int column : {13, 16, 19}) {
        EXPECT_EQ(left.gridColumnWidth(column), 100) << column;
        EXPECT_EQ(notArrived.gridColumnWidth(column), 100) << column;
    }
    EXPECT_EQ(left.gridColumnWidth(21), 150);
    EXPECT_EQ(notArrived.gridColumnWidth(21), 100);
    EXPECT_EQ(left.columnKey(24), "orderNumber");
}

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
    EXPECT_EQ(first.footerRow(), 3);
    EXPECT_EQ(first.displayText(first.footerRow(), VehicleGrid::ColPlate), "合计:");
    EXPECT_EQ(first.displayText(first.footerRow(), VehicleGrid::ColDriver), "3");
    EXPECT_EQ(first.cell(2, VehicleGrid::ColRowNumber), "3");

    // The empty row a refill leaves is numbered but is no vehicle.
    first.resetRows();
    EXPECT_EQ(first.dataRowCount(), 1);
    EXPECT_EQ(first.cell(0, VehicleGrid::ColRowNumber), "1");
    EXPECT_EQ(first.displayText(first.footerRow(), VehicleGrid::ColDriver), "0");
    EXPECT_EQ(first.currentRow(), 0);
    EXPECT_EQ(first.currentColumn(), VehicleGrid::ColStatusText);
}

TEST_F(VehicleGridTest, Sorting_MovesRowButtonsWithTheirRowsAndLeavesTheFooter)
{
    first.setDataRowCount(3);
    const QStringList plates = {"闽C3", "闽A1", "闽B2"};
    const QStringList weights = {"10", "9.5", "100"};
    for (int row = 0; row < 3; ++row) {
        first.setCell(row, VehicleGrid::ColPlate, plates[row]);
        first.setCell(row, VehicleGrid::ColArriveWeighAmount, weights[row]);
    }
    first.setRowButton(1); // 闽A1 only

    first.sortRows(VehicleGrid::ColPlate, Qt::AscendingOrder);
    EXPECT_EQ(first.cell(0, VehicleGrid::ColPlate), "闽A1");
    EXPECT_NE(first.rowButton(0), nullptr);
    EXPECT_EQ(first.rowButton(1), nullptr);
    EXPECT_EQ(first.displayText(first.footerRow(), VehicleGrid::ColPlate), "合计:");

    // Weights sort as numbers, not as text.
    first.sortRows(VehicleGrid::ColArriveWeighAmount, Qt::DescendingOrder);
    EXPECT_EQ(first.cell(0, VehicleGrid::ColArriveWeighAmount), "100");
    EXPECT_EQ(first.cell(2, VehicleGrid::ColArriveWeighAmount), "9.5");
    EXPECT_EQ(first.cell(0, VehicleGrid::ColRowNumber), "1");

    int clicked = -1;
    QObject::connect(&first, &VehicleGrid::rowButtonClicked, [&](int row) { clicked = row; });
    const int rowWithButton = first.rowButton(0) ? 0 : first.rowButton(1) ? 1 : 2;
    first.rowButton(rowWithButton)->click();
    EXPECT_EQ(clicked, rowWithButton);
    EXPECT_EQ(first.cell(clicked, VehicleGrid::ColPlate), "闽A1");
}

TEST_F(VehicleGridTest, ActiveRow_TheWholeRowOfTheCurrentCellIsMarkedInTheListColour)
{
    // 15387318 keeps blue in its high byte and red in its low byte.
    const int listColour = 15387318;
    const std::string marked = QColor(listColour & 0xff, (listColour >> 8) & 0xff, (listColour >> 16) & 0xff).name().toStdString();
    first.setDataRowCount(3);
    first.resize(900, 300);
    first.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
    auto colourAt = [this](int row, int column) {
        const QPoint centre = first.visualRect(first.model()->index(row, column)).center();
        return first.viewport()->grab().toImage().pixelColor(centre).name().toStdString();
    };

    // The current cell itself carries the selection and focus marks on top.
    first.setCurrentCell(1, VehicleGrid::ColPlate);
    for (const int column : {int(VehicleGrid::ColStatusText), int(VehicleGrid::ColDriver), 10})
        EXPECT_EQ(colourAt(1, column), marked) << column;
    EXPECT_NE(colourAt(0, VehicleGrid::ColDriver), marked);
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
    EXPECT_TRUE(first.handleGridKey(Qt::Key_Left, Qt::NoModifier));
    EXPECT_EQ(first.currentColumn(), 3);

    // From the driver (6) Right jumps over the hidden 7, 8, 9 to the material name (10).
    first.setCurrentCell(0, 6);
    first.handleGridKey(Qt::Key_Right, Qt::NoModifier);
    EXPECT_EQ(first.currentColumn(), 10);
    first.handleGridKey(Qt::Key_Left, Qt::NoModifier);
    EXPECT_EQ(first.currentColumn(), 6);

    // The last visible column with only hidden columns after it keeps the cursor.
    for (int column = 39; column < 48; ++column)
        first.setGridColumnWidth(column, 0);
    first.setCurrentCell(0, 38);
    first.handleGridKey(Qt::Key_Right, Qt::NoModifier);
    EXPECT_EQ(first.currentColumn(), 38);
}

TEST_F(VehicleGridTest, ArrowKeys_NeverEnterTheFooterAndSkipEmptyRows)
{
    first.setDataRowCount(3);
    first.setRowHeight(1, 0);
    first.setCurrentCell(0, 5);
    first.handleGridKey(Qt::Key_Down, Qt::NoModifier);
    EXPECT_EQ(first.currentRow(), 2);
    first.handleGridKey(Qt::Key_Down, Qt::NoModifier);
    EXPECT_EQ(first.currentRow(), 2);
    first.handleGridKey(Qt::Key_Up, Qt::NoModifier);
    EXPECT_EQ(first.currentRow(), 0);
    first.handleGridKey(Qt::Key_Up, Qt::NoModifier);
    EXPECT_EQ(first.currentRow(), 0);
}

TEST_F(VehicleGridTest, WidthStore_SaveLoadAndDeleteThroughAltKeys)
{
    first.setGridColumnWidth(5, 123);
    first.setGridColumnWidth(24, 201);
    ASSERT_TRUE(first.handleGridKey(Qt::Key_S, Qt::AltModifier));
    EXPECT_EQ(prompts.texts().last(), "设置配置成功！");
    EXPECT_TRUE(station.readFile("bin/Gridswidth.ini").find("123") != std::string::npos);

    // A fresh grid of the same name takes the saved widths; hidden columns stay hidden.
    VehicleGrid again(QStringLiteral("AdvGrid1"));
    again.buildColumns();
    again.setPrompts(&prompts);
    again.setSection("FrmMain_lanecam!@#AdvGrid1");
    again.handleGridKey(Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(prompts.texts().last(), "读取配置成功！");
    EXPECT_EQ(again.gridColumnWidth(5), 123);
    EXPECT_EQ(again.gridColumnWidth(24), 201);
    EXPECT_EQ(again.gridColumnWidth(0), 0);

    // Delete marks the section: the next load reports success, erases it and applies nothing.
    again.handleGridKey(Qt::Key_D, Qt::AltModifier);
    EXPECT_EQ(prompts.texts().last(), "删除配置成功！");
    again.setGridColumnWidth(5, 99);
    again.handleGridKey(Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(prompts.texts().last(), "读取配置成功！");
    EXPECT_EQ(again.gridColumnWidth(5), 99);
    again.handleGridKey(Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(prompts.texts().last(), "ini文件不存在或当前配置不存在！");
    EXPECT_EQ(prompts.messages.back().icon, Prompts::Icon::Error);
}

TEST_F(VehicleGridTest, CtrlC_CopiesWhatTheCellsShow)
{
    oneRow({{VehicleGrid::ColPlate, "闽A12345"}, {VehicleGrid::ColDriver, "李四"}});
    first.setCurrentCell(0, VehicleGrid::ColPlate);
    first.setRangeSelected(QTableWidgetSelectionRange(0, VehicleGrid::ColPlate, 0, VehicleGrid::ColDriver), true);
    first.handleGridKey(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "闽A12345\t李四");
}

TEST_F(VehicleGridTest, SearchBar_FindsInTheCurrentColumnOnly)
{
    GridSearchBar bar(&first);
    first.setSearchBar(&bar);
    first.setDataRowCount(3);
    first.setCell(0, VehicleGrid::ColDriver, "闽B9");
    first.setCell(1, VehicleGrid::ColPlate, "闽A1");
    first.setCell(2, VehicleGrid::ColPlate, "闽B9");
    first.setCurrentCell(0, VehicleGrid::ColPlate);
    first.handleGridKey(Qt::Key_F, Qt::ControlModifier);
    EXPECT_FALSE(bar.isHidden());
    EXPECT_EQ(bar.column(), VehicleGrid::ColPlate);
    bar.findChild<QLineEdit*>(QStringLiteral("edtSearch"))->setText(QStringLiteral("B9"));
    EXPECT_EQ(first.currentRow(), 2);
    EXPECT_TRUE(bar.findNext(true)); // wraps round to itself
    EXPECT_EQ(first.currentRow(), 2);
}

TEST_F(VehicleGridTest, PositionGuard_BringsTheCursorBackAfterARefill)
{
    first.setDataRowCount(5);
    first.setCurrentCell(4, 30);
    first.resetRows();
    first.setCurrentCell(-1, -1);
    first.guardPosition();
    EXPECT_EQ(first.currentRow(), 0);
    EXPECT_EQ(first.currentColumn(), VehicleGrid::kFixedColumns);
}

} // namespace
} // namespace station::test
