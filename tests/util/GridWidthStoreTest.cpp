/*
 * Runs the store that keeps a grid's column widths in an ini file through its save, load and
 * delete modes. An in-memory grid stands in for the widget, and each test gets its own station
 * folder, so the file starts out missing or with exactly the text the test wrote. Deletion takes
 * two steps: delete leaves a mark in the section, and the next load drops the section without
 * applying it.
 */
#include "util/GridWidthStore.h"

#include "support/TempStation.h"

#include <gtest/gtest.h>

#include <vector>

using namespace station;
using station::test::TempStation;

namespace {

// Keeps the widths in a public vector, so a test can compare the whole grid at once. Access goes
// through at(), which throws on a column outside the grid instead of reading past the end.
class TableGrid : public GridColumns {
public:
    explicit TableGrid(std::vector<int> widths) : widths(std::move(widths)) {}
    int columnCount() const override { return static_cast<int>(widths.size()); }
    int columnWidth(int column) const override { return widths.at(static_cast<std::size_t>(column)); }
    void setColumnWidth(int column, int width) override { widths.at(static_cast<std::size_t>(column)) = width; }
    std::vector<int> widths;
};

constexpr const char* kFile = "bin/Gridswidth.ini";
// Written in mixed case on purpose: the file holds the name in capitals, and lookups must still
// find it.
constexpr const char* kSection = "FrmMain_lanecam!@#grid_onSite";

} // namespace

TEST(GridWidthStore, SaveThenLoadRestoresVisibleColumns)
{
    TempStation station;
    TableGrid saved({0, 40, 0, 80});
    ASSERT_TRUE(gridWidthStore(saved, kGridWidthSave, kSection));
    EXPECT_EQ(station.readFile(kFile), "[FRMMAIN_LANECAM!@#GRID_ONSITE]\r\nCOLCOUNT=4\r\nCOLWIDTHS=0,40,0,80\r\n");

    // Column 0 keeps its 10 because the stored entry is 0, while columns 1 and 3 take 40 and 80.
    TableGrid loaded({10, 10, 0, 10});
    ASSERT_TRUE(gridWidthStore(loaded, kGridWidthLoad, "FRMMAIN_LANECAM!@#GRID_ONSITE"));
    // Entries of 0 are skipped and a hidden column stays hidden.
    EXPECT_EQ(loaded.widths, (std::vector<int>{10, 40, 0, 80}));
}

TEST(GridWidthStore, LoadAppliesOnlyWhatFits)
{
    struct Case {
        const char* what;
        std::string section;
        std::vector<int> before;
        std::vector<int> after;
    };
    // The stored count must equal the grid's own column count, or nothing is applied: 5 against 4
    // leaves all four widths at 10. Past that check each entry stands alone, so in "0,abc, 70 ,-5"
    // only the third is used, and it still lands in the third column.
    const std::vector<Case> cases{
        {"fewer entries than columns", "Colcount=4\nColwidths=50,60\n", {10, 10, 10, 10}, {50, 60, 10, 10}},
        {"zero and broken entries", "Colcount=4\nColwidths=0,abc, 70 ,-5\n", {10, 10, 10, 10}, {10, 10, 70, 10}},
        {"more entries than the count", "Colcount=2\nColwidths=50,60,70\n", {10, 10}, {50, 60}},
        {"column count changed", "Colcount=5\nColwidths=50,60,70,80,90\n", {10, 10, 10, 10}, {10, 10, 10, 10}},
        {"count not a number", "Colcount=four\nColwidths=50,60,70,80\n", {10, 10, 10, 10}, {10, 10, 10, 10}},
        {"no widths at all", "Colcount=2\n", {10, 10}, {10, 10}},
        {"blanks around values", "Colcount= 2 \nColwidths= 30,40 \nDelFlag= 0 \n", {10, 10}, {30, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps one case's file from reaching the next.
        TempStation station;
        station.writeFile(kFile, "[frmmain_lanecam!@#grid_onsite]\n" + c.section);
        TableGrid grid(c.before);
        // True means that the section was found, even when none of its widths could be applied.
        EXPECT_TRUE(gridWidthStore(grid, kGridWidthLoad, kSection));
        EXPECT_EQ(grid.widths, c.after);
    }
}

TEST(GridWidthStore, DelFlagDiscardsTheSectionWithoutApplying)
{
    TempStation station;
    station.writeFile(kFile, "[OTHER]\r\nCOLCOUNT=1\r\n[FRMMAIN_LANECAM!@#GRID_ONSITE]\r\nCOLCOUNT=2\r\nCOLWIDTHS=50,60\r\nDELFLAG=1\r\n");
    TableGrid grid({10, 10});
    EXPECT_TRUE(gridWidthStore(grid, kGridWidthLoad, kSection));
    EXPECT_EQ(grid.widths, (std::vector<int>{10, 10}));
    // The load itself rewrites the file: the marked section is gone and its neighbour is
    // untouched. That is why the second load reports false.
    EXPECT_EQ(station.readFile(kFile), "[OTHER]\r\nCOLCOUNT=1\r\n");
    EXPECT_FALSE(gridWidthStore(grid, kGridWidthLoad, kSection));
}

TEST(GridWidthStore, DeleteMarksAndASaveAfterItKeepsTheMark)
{
    TempStation station;
    TableGrid grid({10, 20});
    EXPECT_FALSE(gridWidthStore(grid, kGridWidthDelete, kSection)); // nothing saved yet
    ASSERT_TRUE(gridWidthStore(grid, kGridWidthSave, kSection));
    ASSERT_TRUE(gridWidthStore(grid, kGridWidthDelete, kSection));
    // The mark replaces the count and the widths; they are not kept beside it.
    EXPECT_EQ(station.readFile(kFile), "[FRMMAIN_LANECAM!@#GRID_ONSITE]\r\nDELFLAG=1\r\n");

    // Closing the window saves again; the next start still discards what was deleted.
    ASSERT_TRUE(gridWidthStore(grid, kGridWidthSave, kSection));
    // The grid has two columns, as the saved one had, so a differing count cannot be why nothing
    // is applied; only the mark can.
    TableGrid next({5, 5});
    EXPECT_TRUE(gridWidthStore(next, kGridWidthLoad, kSection));
    EXPECT_EQ(next.widths, (std::vector<int>{5, 5}));
}

TEST(GridWidthStore, MissingFileAndOtherModes)
{
    TempStation station;
    TableGrid grid({10});
    EXPECT_FALSE(gridWidthStore(grid, kGridWidthLoad, kSection));
    EXPECT_FALSE(gridWidthStore(grid, 10, kSection)); // column resizing is the grid's own business
    EXPECT_FALSE(gridWidthStore(grid, 0, kSection));
}
