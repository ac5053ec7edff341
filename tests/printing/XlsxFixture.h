#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace station::test {

// Small hand-made workbooks for the engine tests, and a plain reader of the saved package
// that shares no code with the engine.
using ZipParts = std::map<std::string, std::string>;

void writeZip(const std::filesystem::path& file, const ZipParts& parts);
ZipParts readZip(const std::filesystem::path& file);

struct FixtureSheet {
    FixtureSheet(std::string n, std::string data = {}, std::string before = {}, std::string after = {}, bool logo = false)
        : name(std::move(n)), sheetData(std::move(data)), beforeData(std::move(before)), afterData(std::move(after)),
          withLogo(logo)
    {
    }
    std::string name;
    std::string sheetData;      // the <row> elements
    std::string beforeData;     // <cols>, <sheetFormatPr> ... (placed before sheetData)
    std::string afterData;      // <mergeCells>, <pageSetup> ... (placed after sheetData)
    bool withLogo = false;      // a drawing with a picture, as a logo sheet would carry
};

// A workbook with the given sheets (in order), shared strings `shared`, an optional calc
// chain and defined names (raw <definedName> elements).
ZipParts fixtureWorkbook(const std::vector<FixtureSheet>& sheets, const std::vector<std::string>& shared,
                         const std::string& definedNames = {}, bool withCalcChain = false);

std::string fileBytes(const std::filesystem::path& file);

} // namespace station::test
