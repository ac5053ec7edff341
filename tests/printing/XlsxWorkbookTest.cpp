/*
 * Builds small packages with writeZip, edits and saves them through XlsxWorkbook, then checks the
 * saved file from two sides: raw, through readZip and pugixml, and by opening it again with the
 * engine. The raw side catches a mistake that the engine's writing and reading would both make and
 * so hide from each other. Control runs open, selectSheet, edits, save; an edit without a selected
 * sheet is expected to fail. Tests that touch files each own a TempStation, so no state passes
 * from one to the next. The frame and cell address tests at the end need no file at all.
 */
#include "printing/XlsxWorkbook.h"

#include "XlsxFixture.h"
#include "support/TempStation.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <iconv.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace station::test {
namespace {

// load_buffer parses a private copy, so the document stays valid after `bytes` is gone. EXPECT
// only records a failure: on malformed XML the test goes on with whatever was parsed, and later
// lookups may fail as well.
pugi::xml_document parseXml(const std::string& bytes)
{
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_buffer(bytes.data(), bytes.size()));
    return doc;
}

// The value of a cell as an independent reader sees it in the saved sheet XML.
struct RawCell {
    bool present = false;
    std::string style;
    std::string type;
    std::string text;
};

// Looks the cell up by its r attribute wherever it stands in the sheet. A missing cell comes back
// with present == false and empty strings, so a caller that expects empty text must check present
// too.
RawCell rawCell(const std::string& sheetXml, const std::string& ref)
{
    auto doc = parseXml(sheetXml);
    auto node = doc.select_node(("//c[@r='" + ref + "']").c_str()).node();
    RawCell cell;
    if (!node) return cell;
    cell.present = true;
    cell.style = node.attribute("s").value();
    cell.type = node.attribute("t").value();
    // Joins every <t> below the cell, so text split into several runs reads as one string.
    for (auto t : node.select_nodes(".//t")) cell.text += t.node().text().get();
    // Only a cell without a type falls back to <v>. A shared-string cell (t="s") has just an index
    // there and reads as empty text, so comparing an edited cell's text here also requires that
    // its text stands in the cell itself.
    if (cell.type.empty()) cell.text = node.child("v").text().get();
    return cell;
}

// sheet "Logo" first, "SHEET1" (the ticket sheet, in other letter case) second, "Sheet2" last:
// deleting around the ticket sheet exercises index renumbering in both directions.
class ThreeSheetWorkbook : public ::testing::Test {
protected:
    // The <v> of a t="s" cell is a zero-based index into the shared strings passed to
    // fixtureWorkbook below: A3 holds 0, "客户编码：", and the logo cell 3, "厂标". Changing the order of
    // that list changes the labels the tests expect.
    void SetUp() override
    {
        FixtureSheet logo{"Logo", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>3</v></c></row>", "", "", true};
        // The cells carry different kinds of content on purpose: labels in A3, B5 and D12, a plain
        // number in D3, and G5 with a style but no value. Apart from B5 and G5, which share style
        // 3, the styles differ, so a style taken from the wrong cell shows up.
        FixtureSheet ticket{"SHEET1",
                            "<row r=\"3\"><c r=\"A3\" s=\"2\" t=\"s\"><v>0</v></c><c r=\"D3\" s=\"4\"><v>15.2</v></c></row>"
                            "<row r=\"5\"><c r=\"B5\" s=\"3\" t=\"s\"><v>1</v></c><c r=\"G5\" s=\"3\"/></row>"
                            "<row r=\"12\"><c r=\"D12\" s=\"5\" t=\"s\"><v>2</v></c></row>",
                            "", "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"};
        // A formula that refers to the ticket sheet, with its cached result 15.2 * 2 = 30.4. It
        // gives the workbook a reason to have a calc chain.
        FixtureSheet other{"Sheet2", "<row r=\"1\"><c r=\"A1\"><f>SHEET1!D3*2</f><v>30.4</v></c></row>"};
        // localSheetId is the zero-based position of the sheet, so 1 is SHEET1 and 2 is Sheet2.
        // The last name refers to XSheet2, which merely ends in the name of a deleted sheet: a
        // plain substring search for "Sheet2!" would wrongly drop it. LogoCell covers the quoted
        // form of a sheet name.
        const std::string names =
            "<definedName name=\"_xlnm.Print_Area\" localSheetId=\"1\">SHEET1!$A$1:$H$20</definedName>"
            "<definedName name=\"_xlnm.Print_Area\" localSheetId=\"2\">Sheet2!$A$1:$B$2</definedName>"
            "<definedName name=\"LogoCell\">'Logo'!$A$1</definedName>"
            "<definedName name=\"Rate\">SHEET1!$D$3</definedName>"
            "<definedName name=\"Elsewhere\">XSheet2!$A$1</definedName>";
        writeZip(templatePath(), fixtureWorkbook({logo, ticket, other}, {"客户编码：", "车号：", "皮重：", "厂标"}, names, true));
    }
    std::filesystem::path templatePath() const { return station.path() / "template.xlsx"; }
    std::filesystem::path outPath() const { return station.path() / "out.xlsx"; }

    // Selects by "sheet1" although the sheet is called "SHEET1", so each test using this helper
    // also depends on matching without regard to case. The checks are EXPECT because ASSERT macros
    // cannot be used in a function that returns a value.
    XlsxWorkbook openTicketSheet()
    {
        auto book = XlsxWorkbook::open(templatePath());
        EXPECT_TRUE(book.ok()) << (book.ok() ? "" : book.error().message);
        auto selected = book.value().selectSheet("sheet1");
        EXPECT_TRUE(selected.ok());
        return std::move(book.value());
    }

    // GoogleTest creates a new fixture object for each test, so template.xlsx and out.xlsx are
    // never shared between tests.
    TempStation station;
};

TEST_F(ThreeSheetWorkbook, DeleteOtherSheets_LeavesOnlyTicketSheetAndNothingReferringToOthers)
{
    auto book = openTicketSheet();
    ASSERT_TRUE(book.deleteOtherSheets().ok());
    ASSERT_TRUE(book.save(outPath()).ok());

    const auto parts = readZip(outPath());
    auto workbook = parseXml(parts.at("xl/workbook.xml"));
    // local-name() matches the element with or without a namespace prefix, so the check does not
    // depend on how the writer spells its tags.
    const auto sheets = workbook.select_nodes("//*[local-name()='sheet']");
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_STREQ(sheets.first().node().attribute("name").value(), "SHEET1");

    // Parts of the deleted sheets and what only they used are gone, the calc chain too.
    for (const char* gone : {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet3.xml", "xl/drawings/drawing1.xml",
                             "xl/media/logo1.bmp", "xl/calcChain.xml", "xl/worksheets/_rels/sheet1.xml.rels"}) {
        SCOPED_TRACE(gone);
        EXPECT_EQ(parts.count(gone), 0u);
    }
    // The ticket sheet moves from position 1 to 0, but its part keeps the name sheet2.xml.
    // Position and part name are independent, and only the workbook relationships link them.
    EXPECT_EQ(parts.count("xl/worksheets/sheet2.xml"), 1u);
    EXPECT_EQ(parts.count("xl/sharedStrings.xml"), 1u);

    // Every content type override and workbook relationship names a part that exists.
    auto types = parseXml(parts.at("[Content_Types].xml"));
    for (auto o : types.select_nodes("//*[local-name()='Override']")) {
        // PartName starts with a slash ("/xl/workbook.xml") while zip entries do not, so the first
        // character is cut off. An empty PartName would make substr throw.
        const std::string part = std::string(o.node().attribute("PartName").value()).substr(1);
        EXPECT_EQ(parts.count(part), 1u) << part;
    }
    auto rels = parseXml(parts.at("xl/_rels/workbook.xml.rels"));
    for (auto r : rels.select_nodes("//*[local-name()='Relationship']")) {
        // Targets are resolved against the xl folder, where workbook.xml lies; this lookup
        // therefore accepts relative targets only.
        EXPECT_EQ(parts.count("xl/" + std::string(r.node().attribute("Target").value())), 1u)
            << r.node().attribute("Target").value();
    }

    // Names of the deleted sheets go, the ticket sheet's print area moves to index 0.
    const auto names = workbook.select_nodes("//*[local-name()='definedName']");
    std::vector<std::string> kept;
    for (auto n : names)
        kept.push_back(std::string(n.node().attribute("name").value()) + "@" + n.node().attribute("localSheetId").value() +
                       "=" + n.node().text().get());
    // Each entry reads name@localSheetId=reference, with nothing after the @ for a workbook-wide
    // name. The ticket sheet's print area went from @1 to @0; LogoCell and the print area of
    // Sheet2 are gone.
    EXPECT_EQ(kept, (std::vector<std::string>{"_xlnm.Print_Area@0=SHEET1!$A$1:$H$20", "Rate@=SHEET1!$D$3",
                                              "Elsewhere@=XSheet2!$A$1"}));

    auto reopened = XlsxWorkbook::open(outPath());
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened.value().sheetNames(), std::vector<std::string>{"SHEET1"});
}

TEST_F(ThreeSheetWorkbook, CellWrites_SetAppendClearKeepStyleAndReadBack)
{
    auto book = openTicketSheet();
    // Addresses are {row, column}, both counted from 1, so {3, 1} is A3 and {3, 4} is D3. Swapping
    // the two still compiles and reads another cell.
    EXPECT_EQ(book.cellText({3, 1}), "客户编码：");
    EXPECT_EQ(book.cellText({3, 4}), "15.2");
    ASSERT_TRUE(book.appendCell({3, 1}, "C0042").ok());  // shared-string label
    ASSERT_TRUE(book.appendCell({3, 4}, " t").ok());     // number cell read as its text
    ASSERT_TRUE(book.setCell({5, 7}, "无").ok());        // existing empty styled cell
    ASSERT_TRUE(book.clearCell({12, 4}).ok());           // label removed, style kept
    ASSERT_TRUE(book.setCell({15, 7}, "2024-05-06 07:08:09").ok()); // row that does not exist
    ASSERT_TRUE(book.setCell({5, 3}, "between").ok());   // new cell between B5 and G5
    ASSERT_TRUE(book.save(outPath()).ok());

    const std::string sheet = readZip(outPath()).at("xl/worksheets/sheet2.xml");
    struct Expect {
        const char* ref;
        const char* style;
        const char* text;
    };
    // Cells that existed keep their style, even D12 after its text is cleared. G15 and C5 are new
    // and expect an empty style: nothing is taken over from neighbours such as B5 or G5.
    for (const Expect& e : {Expect{"A3", "2", "客户编码：C0042"}, Expect{"D3", "4", "15.2 t"}, Expect{"G5", "3", "无"},
                            Expect{"D12", "5", ""}, Expect{"G15", "", "2024-05-06 07:08:09"}, Expect{"C5", "", "between"}}) {
        SCOPED_TRACE(e.ref);
        const auto cell = rawCell(sheet, e.ref);
        EXPECT_TRUE(cell.present);
        EXPECT_EQ(cell.style, e.style);
        EXPECT_EQ(cell.text, e.text);
    }
    // Cells stay in column order inside their row, rows in row order: readers rely on it.
    auto doc = parseXml(sheet);
    std::vector<std::string> order;
    for (auto c : doc.select_nodes("//*[local-name()='c']")) order.emplace_back(c.node().attribute("r").value());
    // Row 15 was written before C5, so this order shows that cells are placed by address and not
    // appended in the order of the calls.
    EXPECT_EQ(order, (std::vector<std::string>{"A3", "D3", "B5", "C5", "G5", "D12", "G15"}));

    auto reopened = XlsxWorkbook::open(outPath());
    ASSERT_TRUE(reopened.ok());
    ASSERT_TRUE(reopened.value().selectSheet("Sheet1").ok());
    EXPECT_EQ(reopened.value().cellText({3, 1}), "客户编码：C0042");
    EXPECT_EQ(reopened.value().cellText({12, 4}), "");
}

TEST_F(ThreeSheetWorkbook, CellText_HostileOrderTextStaysReadable)
{
    auto book = openTicketSheet();
    // Mixes markup characters, control characters and two bytes that can never occur in UTF-8. The
    // pieces are joined with + so that no hex escape can run on into the following characters.
    const std::string hostile = std::string("<b>&amp;\"'") + '\x01' + "\xff\xfe" + "闽A" + '\x1f' + "\x7f";
    ASSERT_TRUE(book.setCell({4, 2}, hostile).ok());
    // Longer than the 32767 characters Excel allows in a cell; the text must be cut to that
    // length, not rejected. All characters are ASCII, so the byte count checked below equals the
    // character count.
    ASSERT_TRUE(book.setCell({4, 3}, std::string(40000, 'x')).ok());
    ASSERT_TRUE(book.save(outPath()).ok());

    auto reopened = XlsxWorkbook::open(outPath());
    ASSERT_TRUE(reopened.ok()) << reopened.error().message;
    ASSERT_TRUE(reopened.value().selectSheet("sheet1").ok());
    // 0x01 and 0x1F vanish, 0xFF and 0xFE become one '?' each, and 0x7F stays because XML 1.0
    // permits it. The literal "&amp;" comes back unchanged, so it was escaped once on writing and
    // unescaped once on reading.
    EXPECT_EQ(reopened.value().cellText({4, 2}), "<b>&amp;\"'??闽A\x7f");
    EXPECT_EQ(reopened.value().cellText({4, 3}).size(), 32767u);
}

TEST_F(ThreeSheetWorkbook, Template_UnchangedByteForByteAfterSuccessAndFailure)
{
    const std::string before = fileBytes(templatePath());
    {
        // The inner scopes destroy each workbook before the final comparison, so anything done on
        // destruction is covered as well.
        auto book = openTicketSheet();
        ASSERT_TRUE(book.deleteOtherSheets().ok());
        ASSERT_TRUE(book.setCell({3, 1}, "x").ok());
        ASSERT_TRUE(book.save(outPath()).ok());
    }
    {
        auto book = XlsxWorkbook::open(templatePath());
        ASSERT_TRUE(book.ok());
        // Two failures in a row on the same workbook: a sheet that does not exist, then a target
        // folder that does not exist.
        EXPECT_FALSE(book.value().selectSheet("ticket").ok());
        EXPECT_FALSE(book.value().save(station.path() / "no-such-folder" / "out.xlsx").ok());
    }
    EXPECT_EQ(fileBytes(templatePath()), before);
}

// Code points of UTF-8 text as the C library's converter reads it; nothing when the text is
// not well-formed UTF-8.
std::optional<std::u32string> strictCodePoints(const std::string& utf8)
{
    // UTF-32LE names the byte order, so the converter puts no byte order mark in front. The bytes
    // are read back as char32_t, which presumes a little-endian machine.
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Every code point takes at least one byte in UTF-8, so one slot per input byte is always
    // enough and the conversion cannot stop for lack of room.
    std::u32string out(utf8.size(), U'\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* dst = reinterpret_cast<char*>(out.data());
    std::size_t dstLeft = out.size() * sizeof(char32_t);
    const std::size_t rc = iconv(cd, &in, &inLeft, &dst, &dstLeft);
    iconv_close(cd);
    // iconv returns -1 both for an invalid sequence and for one cut off at the end of the input,
    // so either gives nullopt.
    if (rc == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
    // Drops the slots that were not filled. For "a©", 3 bytes give 3 slots or 12 bytes; two code
    // points use 8, the 4 left are one slot, and the size becomes 2.
    out.resize(out.size() - dstLeft / sizeof(char32_t));
    return out;
}

// The gaps matter most: surrogates, U+FFFE, U+FFFF and control characters other than tab, line
// feed and carriage return are refused.
bool isXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

// A template's label may hold any bytes (the engine reads the template as it is); appended to
// or written over, the cell must still be well-formed XML, each broken byte one '?'.
TEST(XlsxWorkbook, CellText_BrokenUtf8BecomesWellFormedXml)
{
    struct Case {
        const char* name;
        std::string bytes;
        // The expected text. U+FFFE and U+FFFF are correctly encoded but not allowed in XML, so
        // their three bytes give a single '?', while a control character gives nothing.
        std::string shown;
    };
    const std::vector<Case> cases{
        {"lead byte F5", "\xF5\x80\x80\x80", "????"},
        {"lead byte FF", "\xFF", "?"},
        {"lead byte F7 of a five-byte-like form", "\xF7\xBF\xBF\xBF", "????"},
        {"overlong slash", "\xC0\xAF", "??"},
        {"overlong of three bytes", "\xE0\x80\xAF", "???"},
        {"overlong of four bytes", "\xF0\x80\x80\xAF", "????"},
        {"first surrogate", "\xED\xA0\x80", "???"},
        {"last surrogate", "\xED\xBF\xBF", "???"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"U+FFFE", "\xEF\xBF\xBE", "?"},
        {"U+FFFF", "\xEF\xBF\xBF", "?"},
        {"cut before the next character", "\xE9\x97", "??"},
        {"stray continuation byte", "\x80", "?"},
        {"control character", "\x01", ""},
        {"well-formed characters", "\xC2\xA9\xE9\x97\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
         "\xC2\xA9\xE9\x97\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
    };
    TempStation station;
    std::vector<std::string> labels;
    std::string rows;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The broken bytes sit between good characters. After the cut sequence E9 97 comes the
        // first byte of "：", which a decoder that trusts the length announced by the lead byte
        // would swallow.
        labels.push_back("车号" + cases[i].bytes + "：");
        const std::string r = std::to_string(i + 1);
        rows += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"s\"><v>" + std::to_string(i) + "</v></c></row>";
    }
    const auto templatePath = station.path() / "template.xlsx";
    const auto outPath = station.path() / "out.xlsx";
    writeZip(templatePath, fixtureWorkbook({FixtureSheet{"Sheet1", rows}}, labels));

    auto book = XlsxWorkbook::open(templatePath);
    ASSERT_TRUE(book.ok()) << book.error().message;
    ASSERT_TRUE(book.value().selectSheet("Sheet1").ok());
    // Covers both ways into a cell: column A appends to a label read from the template, column B
    // gets the same bytes straight from setCell.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const int row = static_cast<int>(i + 1);
        ASSERT_TRUE(book.value().appendCell({row, 1}, "闽A379NK").ok());
        ASSERT_TRUE(book.value().setCell({row, 2}, cases[i].bytes + "t").ok());
    }
    ASSERT_TRUE(book.value().save(outPath).ok());

    const std::string sheet = readZip(outPath).at("xl/worksheets/sheet1.xml");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(sheet.data(), sheet.size()));
    // pugixml does not check that text is valid UTF-8, so a successful load proves too little and
    // the raw bytes are decoded separately.
    const auto codePoints = strictCodePoints(sheet);
    ASSERT_TRUE(codePoints) << "the sheet is not well-formed UTF-8";
    for (const char32_t c : *codePoints) ASSERT_TRUE(isXmlChar(c)) << "U+" << std::hex << static_cast<unsigned>(c);

    auto reopened = XlsxWorkbook::open(outPath);
    ASSERT_TRUE(reopened.ok());
    ASSERT_TRUE(reopened.value().selectSheet("Sheet1").ok());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const int row = static_cast<int>(i + 1);
        EXPECT_EQ(rawCell(sheet, "A" + std::to_string(row)).text, "车号" + cases[i].shown + "：闽A379NK");
        EXPECT_EQ(reopened.value().cellText({row, 2}), cases[i].shown + "t");
    }
}

TEST(XlsxWorkbook, Open_FailsCleanlyOnWhatIsNotAWorkbook)
{
    TempStation station;
    const auto missing = station.path() / "none.xlsx";
    const auto text = station.path() / "text.xlsx";
    const auto noWorkbook = station.path() / "empty.xlsx";
    station.writeFile("text.xlsx", "not a zip file");
    writeZip(noWorkbook, {{"readme.txt", "hello"}});
    const auto brokenXml = station.path() / "broken.xlsx";
    // Starts from a complete package and damages only the workbook part, so nothing else can be
    // the cause of the failure.
    auto parts = fixtureWorkbook({{"sheet1", ""}}, {});
    parts["xl/workbook.xml"] = "<workbook><sheets><sheet name=";
    writeZip(brokenXml, parts);

    for (const auto& file : {missing, text, noWorkbook, brokenXml}) {
        SCOPED_TRACE(file.filename().string());
        auto book = XlsxWorkbook::open(file);
        EXPECT_FALSE(book.ok());
    }
}

TEST(XlsxWorkbook, SelectSheet_MissingTicketSheetIsAnError)
{
    TempStation station;
    // "sheet10" begins with the wanted name, so matching by prefix would pick it by mistake.
    writeZip(station.path() / "t.xlsx", fixtureWorkbook({{"Ticket", ""}, {"sheet10", ""}}, {}));
    auto book = XlsxWorkbook::open(station.path() / "t.xlsx");
    ASSERT_TRUE(book.ok());
    EXPECT_FALSE(book.value().selectSheet("sheet1").ok());
    // After the failed selection no sheet is current; writing and deleting must fail and not fall
    // back to the first sheet.
    EXPECT_FALSE(book.value().setCell({1, 1}, "x").ok());
    EXPECT_FALSE(book.value().deleteOtherSheets().ok());
}

TEST(PictureGeometry, RangeOfFiftyByEightyPoints_GivesFortySixPointSquareThreePointsIn)
{
    TempStation station;
    // Columns A and B of 25 points each (width units of 5.25 points), rows 15 to 18 of 20
    // points, above them rows 1..14 of the sheet's default 15 points and one of 30.
    const std::string cols = "<sheetFormatPr defaultRowHeight=\"15\"/><cols>"
                             "<col min=\"1\" max=\"2\" width=\"4.761904761904762\" customWidth=\"1\"/></cols>";
    const std::string rows = "<row r=\"2\" ht=\"30\" customHeight=\"1\"/>"
                             "<row r=\"15\" ht=\"20\" customHeight=\"1\"/><row r=\"16\" ht=\"20\" customHeight=\"1\"/>"
                             "<row r=\"17\" ht=\"20\" customHeight=\"1\"/><row r=\"18\" ht=\"20\" customHeight=\"1\"/>";
    writeZip(station.path() / "t.xlsx", fixtureWorkbook({{"sheet1", rows, cols}}, {}));
    auto opened = XlsxWorkbook::open(station.path() / "t.xlsx");
    ASSERT_TRUE(opened.ok());
    auto& book = opened.value();
    ASSERT_TRUE(book.selectSheet("sheet1").ok());

    // Both corners belong to the range: rows 15 to 18 are four rows of 20 points, 80 in all, and
    // columns A and B give 50. The top is the sum of the rows above, 13 * 15 + 30 = 225.
    auto range = book.rangeRect({15, 1}, {18, 2});
    ASSERT_TRUE(range.ok());
    EXPECT_NEAR(range.value().left, 0, 1e-9);
    EXPECT_NEAR(range.value().top, 13 * 15 + 30, 1e-9);
    EXPECT_NEAR(range.value().width, 50, 1e-9);
    EXPECT_NEAR(range.value().height, 80, 1e-9);
    // The side is the smaller dimension less 4, so 50 - 4 = 46, and the frame starts 3 points in
    // from the left and the top. It is not centred: the spare height stays below it.
    const auto frame = pictureFrame(range.value());
    EXPECT_NEAR(frame.left, 3, 1e-9);
    EXPECT_NEAR(frame.top, 13 * 15 + 30 + 3, 1e-9);
    EXPECT_NEAR(frame.width, 46, 1e-9);
    EXPECT_NEAR(frame.height, 46, 1e-9);

    // The picture lands in the saved file with exactly that frame (EMU, 12700 a point).
    const std::string bmp = std::string("BM") + std::string(60, '\0');
    station.writeFile("qr.bmp", bmp);
    ASSERT_TRUE(book.insertPicture(station.path() / "qr.bmp", {15, 1}, {18, 2}).ok());
    ASSERT_TRUE(book.save(station.path() / "out.xlsx").ok());
    const auto parts = readZip(station.path() / "out.xlsx");
    ASSERT_EQ(parts.count("xl/drawings/drawing1.xml"), 1u);
    EXPECT_EQ(parts.at("xl/media/image1.bmp"), bmp);
    auto drawing = parseXml(parts.at("xl/drawings/drawing1.xml"));
    auto anchor = drawing.select_node("//*[local-name()='oneCellAnchor']").node();
    ASSERT_TRUE(anchor);
    auto from = anchor.select_node("*[local-name()='from']").node();
    // Drawing anchors count rows and columns from 0, so cell A15 is column 0, row 14.
    EXPECT_STREQ(from.select_node("*[local-name()='col']").node().text().get(), "0");
    EXPECT_STREQ(from.select_node("*[local-name()='row']").node().text().get(), "14");
    // 3 points * 12700 = 38100; the side checked below is 46 * 12700 = 584200.
    EXPECT_STREQ(from.select_node("*[local-name()='colOff']").node().text().get(), "38100");
    EXPECT_STREQ(from.select_node("*[local-name()='rowOff']").node().text().get(), "38100");
    auto ext = anchor.select_node("*[local-name()='ext']").node();
    EXPECT_STREQ(ext.attribute("cx").value(), "584200");
    EXPECT_STREQ(ext.attribute("cy").value(), "584200");
    // Sheet, drawing and picture are tied together by relationships and content types.
    EXPECT_NE(parts.at("xl/worksheets/sheet1.xml").find("drawing"), std::string::npos);
    EXPECT_NE(parts.at("xl/worksheets/_rels/sheet1.xml.rels").find("drawings/drawing1.xml"), std::string::npos);
    EXPECT_NE(parts.at("xl/drawings/_rels/drawing1.xml.rels").find("media/image1.bmp"), std::string::npos);
    EXPECT_NE(parts.at("[Content_Types].xml").find("/xl/drawings/drawing1.xml"), std::string::npos);
}

TEST(PictureGeometry, FrameIsSquareOfTheSmallerSide)
{
    struct Case {
        PointRect range;
        PointRect frame;
    };
    // The second range swaps the sides of the first, so the smaller one is once the width and once
    // the height. The third has equal sides and fractional origins: 30 - 4 = 26, 100.5 + 3 =
    // 103.5.
    for (const Case& c : {Case{{0, 0, 50, 80}, {3, 3, 46, 46}}, Case{{10, 20, 80, 50}, {13, 23, 46, 46}},
                          Case{{100.5, 7.25, 30, 30}, {103.5, 10.25, 26, 26}}}) {
        const auto f = pictureFrame(c.range);
        EXPECT_DOUBLE_EQ(f.left, c.frame.left);
        EXPECT_DOUBLE_EQ(f.top, c.frame.top);
        EXPECT_DOUBLE_EQ(f.width, c.frame.width);
        EXPECT_DOUBLE_EQ(f.height, c.frame.height);
    }
}

TEST(CellAddress, ParsesLettersAndDigits)
{
    EXPECT_EQ(parseCellRef("G15").value().row, 15);
    EXPECT_EQ(parseCellRef("g15").value().column, 7);
    // Column letters count in base 26 without a zero: AA is 1 * 26 + 1 = 27.
    EXPECT_EQ(parseCellRef("AA1").value().column, 27);
    // XFE is one past XFD, column 16384, the last one an xlsx sheet has. Rows start at 1, so G0 is
    // refused, and trailing characters are not ignored.
    for (const char* bad : {"", "15", "G", "G0", "1G", "G15x", "XFE1"}) EXPECT_FALSE(parseCellRef(bad).ok()) << bad;
}

} // namespace
} // namespace station::test
