/*
 * Writes the fuzzer's bytes to disk, opens them as a workbook and, when that works, selects a
 * sheet, fills cells and saves a copy. Input that is refused along the way ends the run early.
 */
#include "printing/XlsxWorkbook.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace station;

// A ticket template as the office's users save it: the fuzzer's bytes are the workbook.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Built once per process; the process id in the name keeps parallel fuzzers from overwriting
    // each other's files.
    static const std::filesystem::path folder = [] {
        auto f = std::filesystem::temp_directory_path() / ("lanecam-fuzz-xlsx-" + std::to_string(::getpid()));
        std::filesystem::create_directories(f);
        return f;
    }();
    const auto file = folder / "template.xlsx";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // open reads the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    auto workbook = XlsxWorkbook::open(file);
    if (!workbook) return 0;
    auto& book = workbook.value();
    if (!book.selectSheet("sheet1")) return 0;
    (void)book.deleteOtherSheets();
    const auto a1 = parseCellRef("B2");
    if (a1) {
        (void)book.setCell(a1.value(), "闽A379NK");
        (void)book.appendCell(a1.value(), " 15.38");
        (void)book.rangeRect(a1.value(), a1.value());
    }
    (void)book.save(folder / "filled.xlsx");
    return 0;
}
