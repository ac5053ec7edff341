/*
 * Builds small .xlsx workbooks in memory and moves zip archives between memory and disk. A
 * workbook is a set of parts keyed by their path in the package: fixtureWorkbook fills such a set,
 * writeZip turns it into a file, and readZip brings a file back into the same form. Content types
 * and workbook relationships are collected while the sheets are built, so a new kind of part has
 * to be entered there as well as in the set.
 */
#include "XlsxFixture.h"

#include <zip.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace station::test {

// Replaces an existing file. libzip gets the buffers without copying or owning them and reads them
// in zip_close, so `parts` must stay alive and unchanged until then.
void writeZip(const std::filesystem::path& file, const ZipParts& parts)
{
    int error = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) throw std::runtime_error("cannot create " + file.string());
    // The binding must be a reference: a copy would be gone at the end of its round, before
    // zip_close reads the bytes.
    for (const auto& [name, bytes] : parts) {
        zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
        zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    }
    // The archive is written here, so errors such as a full disk or a missing folder show up at
    // this point.
    if (zip_close(z) != 0) throw std::runtime_error("cannot write " + file.string());
}

ZipParts readZip(const std::filesystem::path& file)
{
    int error = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &error);
    if (!z) throw std::runtime_error("cannot open " + file.string());
    ZipParts parts;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        // The size is the uncompressed one, so the buffer has room for the whole unpacked part.
        std::string bytes(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, i, 0);
        zip_fread(f, bytes.data(), bytes.size());
        zip_fclose(f);
        // Should two entries have the same name, the later one replaces the earlier.
        parts[st.name] = bytes;
    }
    // Nothing was changed, so the archive is closed without writing.
    zip_discard(z);
    return parts;
}

// Reads in binary mode, so no byte is translated. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string fileBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {
const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const char* kPkg = "http://schemas.openxmlformats.org/package/2006/relationships";

// A 2 × 2 pixel BMP is enough for a logo.
std::string tinyBmp()
{
    // The header fields are little-endian and their values fit into the lowest byte, so the zeros
    // of the string supply the rest. The pixel offset 54 is the 14 byte file header plus the 40
    // byte info header.
    std::string b(62, '\0');
    b[0] = 'B';
    b[1] = 'M';
    b[2] = 62;
    b[10] = 54;
    b[14] = 40;
    b[18] = 2;
    b[22] = 2;
    b[26] = 1;
    b[28] = 24;
    return b;
}
} // namespace

// Sheet names, sheet fragments, shared strings and defined names go into the XML as they are, so
// callers must pass them already escaped and well formed. `sheets` must hold at least one sheet.
ZipParts fixtureWorkbook(const std::vector<FixtureSheet>& sheets, const std::vector<std::string>& shared,
                         const std::string& definedNames, bool withCalcChain)
{
    ZipParts p;
    std::ostringstream types;
    types << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
             "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
             "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
             "<Default Extension=\"bmp\" ContentType=\"image/bmp\"/>"
             "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
             "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
    std::ostringstream wb, wbRels;
    // Opens the workbook on its last sheet: the index counts from 0, so three sheets give 2. The
    // subtraction is unsigned, which is why the list may not be empty.
    wb << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"" << kMain << "\" xmlns:r=\"" << kRel
       << "\"><bookViews><workbookView activeTab=\"" << sheets.size() - 1 << "\"/></bookViews><sheets>";
    wbRels << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" << kPkg << "\">";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // One number ties the entries together: the second sheet has sheetId 2, relationship rId2
        // and the part sheet2.xml.
        const auto n = std::to_string(i + 1);
        const auto& s = sheets[i];
        wb << "<sheet name=\"" << s.name << "\" sheetId=\"" << n << "\" r:id=\"rId" << n << "\"/>";
        wbRels << "<Relationship Id=\"rId" << n
               << "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet"
               << n << ".xml\"/>";
        types << "<Override PartName=\"/xl/worksheets/sheet" << n
              << ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
        // The schema fixes the order of elements in a worksheet: `beforeData` may hold what
        // belongs between sheetViews and sheetData, such as cols, and `afterData` what follows
        // sheetData but comes before a drawing, such as mergeCells or pageSetup.
        std::string sheet = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"") + kMain +
                            "\" xmlns:r=\"" + kRel + "\"><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>" +
                            s.beforeData + "<sheetData>" + s.sheetData + "</sheetData>" + s.afterData;
        // The logo hangs on a chain of parts: sheet, its relationships, drawing, its
        // relationships, image. Both links can be called rId1, also beside the workbook's rId1,
        // because an id counts only within the relationships of its own part. Targets are relative
        // to the part that owns them, hence the "../".
        if (s.withLogo) {
            sheet += "<drawing r:id=\"rId1\"/>";
            p["xl/worksheets/_rels/sheet" + n + ".xml.rels"] =
                std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"") + kPkg +
                "\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing\" Target=\"../drawings/drawing" +
                n + ".xml\"/></Relationships>";
            // Anchored at the top left cell. The extent is in EMU, 12700 to the point, so 254000
            // makes the logo 20 points wide and high.
            p["xl/drawings/drawing" + n + ".xml"] =
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
                "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><xdr:oneCellAnchor><xdr:from><xdr:col>0</xdr:col><xdr:colOff>0</xdr:colOff>"
                "<xdr:row>0</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:ext cx=\"254000\" cy=\"254000\"/><xdr:pic><xdr:nvPicPr>"
                "<xdr:cNvPr id=\"2\" name=\"Logo\"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill><a:blip xmlns:r=\"" +
                std::string(kRel) +
                "\" r:embed=\"rId1\"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill><xdr:spPr><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></xdr:spPr>"
                "</xdr:pic><xdr:clientData/></xdr:oneCellAnchor></xdr:wsDr>";
            p["xl/drawings/_rels/drawing" + n + ".xml.rels"] =
                std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"") + kPkg +
                "\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"../media/logo" +
                n + ".bmp\"/></Relationships>";
            // The image needs no Override, as the Default entry for the extension bmp already
            // gives its type.
            p["xl/media/logo" + n + ".bmp"] = tinyBmp();
            types << "<Override PartName=\"/xl/drawings/drawing" << n
                  << ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.drawing+xml\"/>";
        }
        p["xl/worksheets/sheet" + n + ".xml"] = sheet + "</worksheet>";
    }
    wb << "</sheets>";
    if (!definedNames.empty()) wb << "<definedNames>" << definedNames << "</definedNames>";
    wb << "</workbook>";
    // The sheets have used rId1 up to their count, so the shared strings take the next id: rId3
    // after two sheets.
    const auto next = std::to_string(sheets.size() + 1);
    wbRels << "<Relationship Id=\"rId" << next
           << "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    // The id rIdCalc cannot clash with the numbered ones. The chain's single entry is fixed to
    // cell A1 of the sheet with id 2, whatever `sheets` holds.
    if (withCalcChain) {
        wbRels << "<Relationship Id=\"rIdCalc\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain\" Target=\"calcChain.xml\"/>";
        types << "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>";
        p["xl/calcChain.xml"] = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><calcChain xmlns=\"") + kMain +
                                "\"><c r=\"A1\" i=\"2\"/></calcChain>";
    }
    wbRels << "</Relationships>";
    types << "</Types>";

    std::ostringstream sst;
    sst << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"" << kMain << "\" count=\"" << shared.size()
        << "\" uniqueCount=\"" << shared.size() << "\">";
    // A cell refers to a shared string by its position from 0, so the order of `shared` is kept
    // and duplicates stay separate entries. Without xml:space, spaces at the ends of a text could
    // be lost.
    for (const auto& s : shared) sst << "<si><t xml:space=\"preserve\">" << s << "</t></si>";
    sst << "</sst>";

    p["[Content_Types].xml"] = types.str();
    // Readers enter the package through this part, which leads them to the workbook.
    p["_rels/.rels"] = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"") + kPkg +
                       "\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
    p["xl/workbook.xml"] = wb.str();
    p["xl/_rels/workbook.xml.rels"] = wbRels.str();
    p["xl/sharedStrings.xml"] = sst.str();
    return p;
}

} // namespace station::test
