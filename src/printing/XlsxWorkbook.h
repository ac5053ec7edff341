#pragma once

#include "util/Result.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// A cell address, row and column both counted from 1 (row 15, column 7 is G15).
struct CellRef {
    int row = 1;
    int column = 1;
};

// Parses "G15" (letters then digits, letters without regard to case).
Result<CellRef> parseCellRef(std::string_view a1);

// A rectangle on the sheet in points, measured from the sheet's top-left corner.
struct PointRect {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
};

// Where a ticket picture goes inside a cell range: 3 points in from the range's top-left
// corner, a square whose side is the range's smaller side less 4 points.
PointRect pictureFrame(const PointRect& range);

// An .xlsx workbook held in memory: the template is read once and never written; every
// change lives in this object until save() writes a new file. Not thread-safe.
class XlsxWorkbook {
public:
    static Result<XlsxWorkbook> open(const std::filesystem::path& file);

    XlsxWorkbook(XlsxWorkbook&&) noexcept;
    XlsxWorkbook& operator=(XlsxWorkbook&&) noexcept;
    ~XlsxWorkbook();

    // Sheet names in workbook order.
    std::vector<std::string> sheetNames() const;

    // Makes the sheet of that name (ASCII letters compared without regard to case) the
    // ticket sheet that the cell and picture operations work on.
    Result<void> selectSheet(std::string_view name);

    // Removes every sheet but the ticket sheet, with what refers to them: workbook entries,
    // relationships, content types, sheet-scoped and referring defined names, calc chain
    // and parts nothing refers to any more.
    Result<void> deleteOtherSheets();

    // The cell's value as text ("" for an empty or absent cell).
    std::string cellText(CellRef cell) const;

    // The cell's value becomes the text; its style is kept.
    Result<void> setCell(CellRef cell, std::string_view text);
    // The cell's current text followed by `text`.
    Result<void> appendCell(CellRef cell, std::string_view text);
    // The cell's value becomes empty (a label it held goes too); its style is kept.
    Result<void> clearCell(CellRef cell);

    // Position and size in points of the range from its column widths and row heights.
    Result<PointRect> rangeRect(CellRef topLeft, CellRef bottomRight) const;

    // Places the picture file (BMP or PNG) over the range at pictureFrame(rangeRect(...)).
    Result<void> insertPicture(const std::filesystem::path& picture, CellRef topLeft,
                               CellRef bottomRight);

    // Writes the workbook to a new file (replacing one that is there).
    Result<void> save(const std::filesystem::path& file) const;

private:
    struct Impl;
    explicit XlsxWorkbook(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace station
