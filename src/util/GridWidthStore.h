#pragma once

#include <string_view>

namespace station {

// What the width store needs of a grid: its columns and their widths in pixels. A width of
// 0 is a hidden column.
class GridColumns {
public:
    virtual ~GridColumns() = default;
    virtual int columnCount() const = 0;
    virtual int columnWidth(int column) const = 0;
    virtual void setColumnWidth(int column, int width) = 0;
};

inline constexpr int kGridWidthLoad = 3;
inline constexpr int kGridWidthSave = 4;
inline constexpr int kGridWidthDelete = 5;

// Column widths of a grid kept in stationBinFolder()/"Gridswidth.ini", one section per grid
// (the upper-cased sectionText). Load (3) applies saved widths when the column count still
// matches (true when the section existed); save (4) writes the count and all widths; delete
// (5) marks an existing section so the next load discards it. Other modes return false.
bool gridWidthStore(GridColumns& grid, int mode, std::string_view sectionText);

} // namespace station
