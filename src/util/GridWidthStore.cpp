/*
 * Loads, saves or deletes the column widths of a grid, one INI section for each grid. Each call
 * reads the INI file afresh, works on the one section and, where it changed something, writes the
 * whole file back. A delete leaves a marked section behind, which the next load removes without
 * applying widths.
 */
#include "util/GridWidthStore.h"

#include "util/IniFile.h"
#include "util/StationPaths.h"
#include "util/Utf8.h"
#include "util/WeightFormat.h"

#include <filesystem>
#include <string>

namespace station {
namespace {

// True means the section existed, even when nothing was applied because it was marked deleted or
// its column count differs.
bool loadWidths(IniFile& file, GridColumns& grid, const std::string& section)
{
    if (!file.hasSection(section)) return false;
    const int savedCount = parseInteger(file.value(section, "Colcount").value_or("")).value_or(0);
    const std::string widths(trimBlanks(file.value(section, "Colwidths").value_or("")));
    const std::string flag(trimBlanks(file.value(section, "DelFlag").value_or("0")));
    // The mark goes together with its section, so a further load finds no section and returns
    // false.
    if (flag != "0") {
        file.eraseSection(section);
        file.save();
        return true;
    }
    // Widths saved for another layout of the grid would land on the wrong columns.
    if (grid.columnCount() != savedCount) return true;

    int column = 0;
    std::size_t start = 0;
    // With a count of 3, "80,0,120" sets columns 0 and 2 and leaves column 1 alone. A list shorter
    // than the count ends the loop early, and the remaining columns keep their widths.
    while (column < savedCount && start <= widths.size()) {
        std::size_t end = widths.find(',', start);
        if (end == std::string::npos) end = widths.size();
        const auto width = parseInteger(std::string_view(widths).substr(start, end - start));
        // Hidden columns stay hidden; a width of 0 or a broken entry leaves the column as is.
        if (grid.columnWidth(column) != 0 && width && *width > 0) grid.setColumnWidth(column, *width);
        ++column;
        if (end == widths.size()) break;
        start = end + 1;
    }
    return true;
}

// A hidden column is written as 0, which loadWidths skips.
bool saveWidths(IniFile& file, const GridColumns& grid, const std::string& section)
{
    std::string widths;
    for (int column = 0; column < grid.columnCount(); ++column) {
        if (column > 0) widths.push_back(',');
        widths += std::to_string(grid.columnWidth(column));
    }
    file.setValue(section, "Colcount", std::to_string(grid.columnCount()));
    file.setValue(section, "Colwidths", widths);
    return file.save();
}

bool deleteWidths(IniFile& file, const std::string& section)
{
    if (!file.hasSection(section)) return false;
    file.eraseSection(section);
    // Creates the section anew with only the mark in it, since the old one was just erased.
    file.setValue(section, "DelFlag", "1");
    return file.save();
}

} // namespace

bool gridWidthStore(GridColumns& grid, int mode, std::string_view sectionText)
{
    // Checked first, so an unknown mode touches neither folder nor file, and the default case
    // below can only mean delete.
    if (mode != kGridWidthLoad && mode != kGridWidthSave && mode != kGridWidthDelete) return false;
    std::error_code ec;
    std::filesystem::create_directories(stationBinFolder(), ec);
    IniFile file(stationBinFolder() / "Gridswidth.ini");
    // The result is not needed: a missing file acts as one without sections, which a save then
    // creates.
    file.load();
    const std::string section = upperName(sectionText);
    switch (mode) {
    case kGridWidthLoad: return loadWidths(file, grid, section);
    case kGridWidthSave: return saveWidths(file, grid, section);
    default: return deleteWidths(file, section);
    }
}

} // namespace station
