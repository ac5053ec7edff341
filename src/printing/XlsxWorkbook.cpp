/*
 * Edits an xlsx package in memory and writes it back as a new zip. Opening copies the parts into a
 * map of names to bytes and parses the content types, the workbook and its relationships;
 * selecting a sheet parses that one into a tree, which the cell and picture calls then read and
 * change. Trees and bytes are two copies of the same content, so a changed tree counts for the
 * saved file only once it has been stored back into the map. A sheet has to be selected before
 * cells, ranges, pictures or the deletion of the other sheets can work. Saving stores the sheet
 * and the content types and zips the map.
 */
#include "printing/XlsxWorkbook.h"

#include "util/Utf8.h"

#include <pugixml.hpp>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace station {

namespace {

constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kRelTypeBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr const char* kPkgRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kDrawingType = "application/vnd.openxmlformats-officedocument.drawing+xml";

// A workbook is a handful of small XML parts; these caps only keep a damaged or hostile
// file from eating the station's memory.
constexpr zip_uint64_t kMaxPartBytes = 64u * 1024 * 1024;
// Both size caps are compared with the unpacked sizes the zip directory states, before memory for
// a part is allocated.
constexpr zip_uint64_t kMaxTotalBytes = 256u * 1024 * 1024;
constexpr zip_int64_t kMaxParts = 20000;
// Excel refuses longer cell texts.
constexpr std::size_t kMaxCellChars = 32767;

// Column widths are stored in characters of the workbook's default font; Excel's default
// (11 point Calibri) has a maximum digit width of 7 pixels at 96 dpi, 0.75 points a pixel.
constexpr double kPointsPerWidthUnit = 7 * 0.75;
// In points this is 9.140625 * 5.25, about 47.99, which is 64 pixels at 96 dpi.
constexpr double kDefaultColumnWidth = 9.140625; // what Excel stores for 8.43 characters
constexpr double kDefaultRowHeight = 15.0;
constexpr long long kEmuPerPoint = 12700;

Error fail(std::string message) { return Error{-1, std::move(message)}; }

std::string_view localName(std::string_view qualified)
{
    const auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Compares the name without its prefix, so a file that writes x:row is read like one that writes
// row. The namespace address itself is not compared.
bool isNamed(const pugi::xml_node& node, std::string_view local)
{
    return node.type() == pugi::node_element && localName(node.name()) == local;
}

// An absent child gives an empty node. pugixml accepts calls on an empty node and answers with
// empty results, which is why lookups can be nested without a check at each level.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view local)
{
    for (auto n : parent.children())
        if (isNamed(n, local)) return n;
    return {};
}

// The handles are collected before the caller sees them, so a caller may remove the element it is
// looking at without disturbing its loop over the rest.
std::vector<pugi::xml_node> children(const pugi::xml_node& parent, std::string_view local)
{
    std::vector<pugi::xml_node> out;
    for (auto n : parent.children())
        if (isNamed(n, local)) out.push_back(n);
    return out;
}

// The relationship id attribute (r:id, whatever prefix the file bound to the namespace).
pugi::xml_attribute relIdAttribute(const pugi::xml_node& node)
{
    // The colon is required: a plain id attribute is not a relationship id, and sheetId does not
    // match because its whole local name is compared.
    for (auto a : node.attributes())
        if (localName(a.name()) == "id" && std::string_view(a.name()).find(':') != std::string_view::npos)
            return a;
    return {};
}

// Only A to Z change. Bytes of multi-byte UTF-8 characters stay as they are, so the result does
// not depend on the locale, and sheet names that differ in the case of an accented letter remain
// different.
std::string lowerAscii(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string folderOf(const std::string& part)
{
    const auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash);
}

// The relationships of xl/worksheets/sheet1.xml are in xl/worksheets/_rels/sheet1.xml.rels; those
// of a part at the package root are in _rels.
std::string relsPartOf(const std::string& part)
{
    const auto slash = part.rfind('/');
    if (slash == std::string::npos) return "_rels/" + part + ".rels";
    return part.substr(0, slash) + "/_rels/" + part.substr(slash + 1) + ".rels";
}

// Resolves a relationship target against the folder of its source part.
std::string resolveTarget(const std::string& sourcePart, std::string_view target)
{
    // The result has no leading slash, as the keys of the part map have none. From
    // xl/worksheets/sheet1.xml the target ../drawings/drawing1.xml becomes
    // xl/drawings/drawing1.xml, and /xl/media/image1.png becomes xl/media/image1.png whatever the
    // source is.
    std::string joined;
    if (!target.empty() && target.front() == '/') joined = std::string(target.substr(1));
    else {
        const auto folder = folderOf(sourcePart);
        joined = folder.empty() ? std::string(target) : folder + "/" + std::string(target);
    }
    std::vector<std::string> segments;
    std::stringstream in(joined);
    std::string seg;
    while (std::getline(in, seg, '/')) {
        if (seg.empty() || seg == ".") continue;
        // A step up from the package root is dropped, so a result cannot point outside the
        // package.
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(seg);
    }
    std::string out;
    for (const auto& s : segments) out += (out.empty() ? "" : "/") + s;
    return out;
}

// Text bound for XML: control characters that XML 1.0 cannot carry are dropped, U+FFFE and
// U+FFFF (no XML characters either) and every byte that starts no well-formed UTF-8 character
// become '?', so that a strange order field or template label cannot make the workbook
// unreadable.
std::string xmlSafeText(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    // Counts characters read, not bytes written; dropped and replaced ones count too. Cutting at a
    // character boundary keeps a multi-byte character from being split at the cap.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < in.size() && chars < kMaxCellChars; ++chars) {
        const auto c = decodeUtf8(in, i);
        if (!c) {
            out += '?';
            // Going on by a single byte lets decoding find the next good character, at the price
            // of one question mark for each bad byte.
            ++i;
            continue;
        }
        if (c->codePoint == 0xFFFE || c->codePoint == 0xFFFF) {
            out += '?';
            i += c->length;
            continue;
        }
        const char32_t cp = c->codePoint;
        if (cp >= 0x20 || cp == '\t' || cp == '\n' || cp == '\r') out.append(in.substr(i, c->length));
        i += c->length;
    }
    return out;
}

// Letters are digits from 1 to 26 without a zero, hence the column - 1 in both steps. For 28 the
// remainder is 1, giving B, and the rest is 1, giving A in front: AB. For 26 the remainder is 25,
// giving Z, and the rest is 0, which ends the loop.
std::string columnLetters(int column)
{
    std::string letters;
    while (column > 0) {
        const int rem = (column - 1) % 26;
        letters.insert(letters.begin(), static_cast<char>('A' + rem));
        column = (column - 1) / 26;
    }
    return letters;
}

std::string a1(CellRef cell) { return columnLetters(cell.column) + std::to_string(cell.row); }

std::string serialize(const pugi::xml_document& doc)
{
    std::ostringstream out;
    // Raw format adds no indentation or line breaks, which would otherwise become extra text
    // between elements. The parser's default options drop the XML declaration, and save writes a
    // new one.
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

// Serves the entries of the shared string table and the is element of inline cells, which are
// built alike.
std::string textOfSharedItem(const pugi::xml_node& si)
{
    // Rich text runs are concatenated; phonetic hints (rPh) are not part of the value.
    std::string text;
    for (auto n : si.children()) {
        if (isNamed(n, "t")) text += n.text().get();
        else if (isNamed(n, "r"))
            if (auto t = child(n, "t")) text += t.text().get();
    }
    return text;
}

// Order of the worksheet's child elements after sheetData that a new <drawing> must respect.
const std::vector<std::string>& elementsAfterDrawing()
{
    // insertPicture puts the new element before the first child found in this list. With the
    // children sheetData, pageMargins and tableParts it goes between the last two.
    static const std::vector<std::string> names{"legacyDrawing", "legacyDrawingHF", "drawingHF", "picture",
                                                "oleObjects",    "controls",        "webPublishItems",
                                                "tableParts",    "extLst"};
    return names;
}

// True when a defined name's formula text refers to the sheet: Name! or 'Name'! (quotes
// inside doubled), not as the tail of a longer sheet name.
bool refersToSheet(const std::string& formula, const std::string& sheet)
{
    // A sheet called It's is searched for as 'It''s'!, the form in which a formula has to write
    // it.
    std::string quoted = "'";
    for (char c : sheet) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += "'!";
    if (formula.find(quoted) != std::string::npos) return true;
    const std::string plain = sheet + "!";
    for (auto at = formula.find(plain); at != std::string::npos; at = formula.find(plain, at + 1)) {
        // The character in front decides whether the match is a whole name. For the sheet Data,
        // OldData!A1 has a d there and does not count, while SUM(Data!A1) has a bracket and does.
        // A match at the very start is treated as if it followed an equals sign.
        const char before = at == 0 ? '=' : formula[at - 1];
        if (std::string_view("=,(:;+-*/&^<> ").find(before) != std::string_view::npos) return true;
    }
    return false;
}

} // namespace

// Accepts column letters in either case followed by a row number and nothing else, so $A$1, A1:B2,
// A0 and an empty text are errors. AB12 gives column 1 * 26 + 2 = 28 and row 12.
Result<CellRef> parseCellRef(std::string_view text)
{
    std::size_t i = 0;
    long long column = 0;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
        column = column * 26 + (std::toupper(static_cast<unsigned char>(text[i])) - 'A' + 1);
        // Tested after each letter, as the row is after each digit, so a very long text is refused
        // before the number can overflow.
        if (column > 16384) return fail("column out of range: " + std::string(text));
        ++i;
    }
    long long row = 0;
    const std::size_t digitsStart = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        row = row * 10 + (text[i] - '0');
        if (row > 1048576) return fail("row out of range: " + std::string(text));
        ++i;
    }
    if (column == 0 || i == digitsStart || i != text.size() || row == 0)
        return fail("not a cell address: " + std::string(text));
    return CellRef{static_cast<int>(row), static_cast<int>(column)};
}

// The picture is a square fitted to the shorter side of the range. A range 100 points wide and 60
// high gives a side of 56, placed 3 points in from the left and top, which leaves 1 point below. A
// range of 4 points or less gives a side of zero or below, which the caller has to refuse.
PointRect pictureFrame(const PointRect& range)
{
    const double side = std::min(range.height, range.width) - 4;
    return PointRect{range.left + 3, range.top + 3, side, side};
}

// Holds the package as bytes in parts and, for the few parts that are edited, as parsed trees
// beside them. A method that reads parts sees the last stored state of a tree, not its latest
// edits.
struct XlsxWorkbook::Impl {
    // Has the same names as the keys of parts, each once. Add and remove through addPart and
    // removePart, which change both; save looks up each name listed here and would throw on one
    // that parts lacks.
    std::vector<std::string> order;             // part names in archive order
    std::map<std::string, std::string> parts;   // part name -> bytes
    std::string workbookPart;
    // Override and Default entries are changed in this tree only; its bytes in parts stay outdated
    // until save stores them.
    pugi::xml_document contentTypes;
    pugi::xml_document workbook;
    pugi::xml_document workbookRels;
    // Indexed by the number that a cell of type s carries. The table is only read: setCell writes
    // its text into the cell itself, so these indexes stay valid.
    std::vector<std::string> sharedStrings;

    std::string sheetPart;                      // the ticket sheet
    pugi::xml_document sheet;
    // Guards sheet and sheetPart, which mean nothing until selectSheet has succeeded once.
    bool sheetLoaded = false;

    Result<void> load(const std::filesystem::path& file);
    Result<void> parsePart(const std::string& name, pugi::xml_document& doc) const;
    void storeDoc(const std::string& name, const pugi::xml_document& doc);
    void addPart(const std::string& name, std::string bytes);
    void removePart(const std::string& name);
    std::string sheetTarget(const pugi::xml_node& sheetNode) const;
    void flushSheet();
    void collectUnreachableParts();
    void removeOverride(const std::string& part);
    void ensureDefault(const std::string& extension, const std::string& type);
    void ensureOverride(const std::string& part, const std::string& type);
    std::string uniquePartName(const std::string& prefix, const std::string& extension) const;

    pugi::xml_node sheetData() const;
    pugi::xml_node findCell(CellRef cell) const;
    pugi::xml_node findOrCreateCell(CellRef cell);
    std::string valueOf(const pugi::xml_node& c) const;
    double columnWidthPoints(int column) const;
    double rowHeightPoints(int row) const;
};

// Fills an empty Impl. It stops at the first unreadable part, exceeded cap or missing workbook
// piece; open then throws the half-filled object away.
Result<void> XlsxWorkbook::Impl::load(const std::filesystem::path& file)
{
    int errorCode = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &errorCode);
    if (!archive) return fail("cannot open workbook " + file.string());
    struct Closer {
        zip_t* z;
        // Runs on each way out of load and closes the archive without writing to it.
        ~Closer() { zip_discard(z); }
    } closer{archive};

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0 || count > kMaxParts) return fail("too many parts in " + file.string());
    zip_uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // libzip marks which fields of the result it has filled in; name and size are used below
        // and must both be there.
        if (zip_stat_index(archive, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
            return fail("unreadable part in " + file.string());
        std::string name = st.name;
        // Entries ending in a slash are folders and hold no bytes.
        if (name.empty() || name.back() == '/') continue;
        // The size of the single part is tested first, so the running total grows only by sizes
        // already below the part cap and cannot overflow.
        if (st.size > kMaxPartBytes || (total += st.size) > kMaxTotalBytes)
            return fail("workbook too large: " + file.string());
        std::string bytes(static_cast<std::size_t>(st.size), '\0');
        zip_file_t* entry = zip_fopen_index(archive, i, 0);
        if (!entry) return fail("unreadable part " + name);
        const zip_int64_t got = bytes.empty() ? 0 : zip_fread(entry, bytes.data(), bytes.size());
        zip_fclose(entry);
        if (got != static_cast<zip_int64_t>(bytes.size())) return fail("unreadable part " + name);
        // If an archive holds two entries with the same name, the later bytes win at the earlier
        // position, and order still lists the name once.
        if (!parts.count(name)) order.push_back(name);
        parts[name] = std::move(bytes);
    }

    if (auto r = parsePart("[Content_Types].xml", contentTypes); !r) return r;
    pugi::xml_document rootRels;
    if (auto r = parsePart("_rels/.rels", rootRels); !r) return r;
    for (auto rel : child(rootRels, "Relationships").children()) {
        // Matching the end of the type accepts both the transitional and the strict form of the
        // format, whose type addresses begin differently.
        if (std::string_view(rel.attribute("Type").value()).ends_with("/officeDocument"))
            workbookPart = resolveTarget("", rel.attribute("Target").value());
    }
    if (workbookPart.empty()) return fail("no workbook part in " + file.string());
    if (auto r = parsePart(workbookPart, workbook); !r) return r;
    if (auto r = parsePart(relsPartOf(workbookPart), workbookRels); !r) return r;

    // A workbook without a shared string table is valid and leaves the list empty. A table that is
    // named but cannot be read is an error, since cells would lose their texts.
    for (auto rel : child(workbookRels, "Relationships").children()) {
        if (!std::string_view(rel.attribute("Type").value()).ends_with("/sharedStrings")) continue;
        pugi::xml_document sst;
        if (auto r = parsePart(resolveTarget(workbookPart, rel.attribute("Target").value()), sst); !r) return r;
        for (auto si : children(child(sst, "sst"), "si")) sharedStrings.push_back(textOfSharedItem(si));
    }
    if (!child(workbook, "workbook") || !child(child(workbook, "workbook"), "sheets"))
        return fail("workbook without sheets: " + file.string());
    return {};
}

// The document gets a copy of the bytes, so the part may be replaced or removed while the tree is
// in use. What the document held before is discarded.
Result<void> XlsxWorkbook::Impl::parsePart(const std::string& name, pugi::xml_document& doc) const
{
    const auto it = parts.find(name);
    if (it == parts.end()) return fail("missing part " + name);
    const auto parsed = doc.load_buffer(it->second.data(), it->second.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) return fail("malformed part " + name + ": " + parsed.description());
    return {};
}

void XlsxWorkbook::Impl::storeDoc(const std::string& name, const pugi::xml_document& doc)
{
    addPart(name, serialize(doc));
}

void XlsxWorkbook::Impl::addPart(const std::string& name, std::string bytes)
{
    if (!parts.count(name)) order.push_back(name);
    parts[name] = std::move(bytes);
}

// Also drops the part's content type entry, which would otherwise name a part that is gone.
// Default entries stay, as they apply to an extension and other parts may share it.
void XlsxWorkbook::Impl::removePart(const std::string& name)
{
    parts.erase(name);
    order.erase(std::remove(order.begin(), order.end(), name), order.end());
    removeOverride(name);
}

void XlsxWorkbook::Impl::removeOverride(const std::string& part)
{
    auto types = child(contentTypes, "Types");
    // Content types write part names with a leading slash; resolving them against the root gives
    // the form used as key in parts.
    for (auto o : children(types, "Override"))
        if (resolveTarget("", o.attribute("PartName").value()) == part) types.remove_child(o);
}

// The extension is expected in lower case and without its dot. An entry already there for it is
// left alone, whatever type it names.
void XlsxWorkbook::Impl::ensureDefault(const std::string& extension, const std::string& type)
{
    auto types = child(contentTypes, "Types");
    for (auto d : children(types, "Default"))
        if (lowerAscii(d.attribute("Extension").value()) == extension) return;
    auto d = types.prepend_child("Default");
    d.append_attribute("Extension") = extension.c_str();
    d.append_attribute("ContentType") = type.c_str();
}

// Removing first leaves exactly one entry for the part.
void XlsxWorkbook::Impl::ensureOverride(const std::string& part, const std::string& type)
{
    removeOverride(part);
    auto o = child(contentTypes, "Types").append_child("Override");
    o.append_attribute("PartName") = ("/" + part).c_str();
    o.append_attribute("ContentType") = type.c_str();
}

// Takes the lowest free number: with image1.png present the next is image2.png. The name is not
// reserved, so the same one comes back until a part has been added under it.
std::string XlsxWorkbook::Impl::uniquePartName(const std::string& prefix, const std::string& extension) const
{
    for (int n = 1;; ++n) {
        std::string name = prefix + std::to_string(n) + extension;
        if (!parts.count(name)) return name;
    }
}

// Goes from the sheet's relationship id through the workbook's relationships to a part name; empty
// when no relationship has that id.
std::string XlsxWorkbook::Impl::sheetTarget(const pugi::xml_node& sheetNode) const
{
    const std::string id = relIdAttribute(sheetNode).value();
    for (auto rel : child(workbookRels, "Relationships").children())
        if (id == rel.attribute("Id").value()) return resolveTarget(workbookPart, rel.attribute("Target").value());
    return {};
}

// Does nothing while no sheet is selected. The tree stays in use afterwards, so this can be called
// as often as needed.
void XlsxWorkbook::Impl::flushSheet()
{
    if (sheetLoaded) storeDoc(sheetPart, sheet);
}

// Drops every part that no relationship chain from the package root reaches any more
// (the deleted sheets and what only they used: drawings, pictures, comments, printer
// settings), so the saved file carries no orphans for the spreadsheet program to trip on.
void XlsxWorkbook::Impl::collectUnreachableParts()
{
    std::set<std::string> reachable{"[Content_Types].xml", "_rels/.rels"};
    // The empty name stands for the package itself, whose relationships are in _rels/.rels.
    std::vector<std::string> todo{""};
    std::set<std::string> visited;
    while (!todo.empty()) {
        const std::string source = todo.back();
        todo.pop_back();
        // Parts may refer to each other in a circle; taking each source only once makes the walk
        // end.
        if (!visited.insert(source).second) continue;
        const std::string relsName = source.empty() ? "_rels/.rels" : relsPartOf(source);
        if (!parts.count(relsName)) continue;
        reachable.insert(relsName);
        pugi::xml_document rels;
        if (!parsePart(relsName, rels)) continue;
        for (auto rel : child(rels, "Relationships").children()) {
            // An external target is an address outside the package, such as a hyperlink, and not a
            // part name.
            if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
            const auto target = resolveTarget(source, rel.attribute("Target").value());
            reachable.insert(target);
            todo.push_back(target);
        }
    }
    // A copy is needed because removePart erases from order, which would upset the loop and the
    // name it is holding.
    const auto names = order;
    for (const auto& name : names)
        if (!reachable.count(name)) removePart(name);
}

pugi::xml_node XlsxWorkbook::Impl::sheetData() const
{
    return child(child(sheet, "worksheet"), "sheetData");
}

// The row and cell addresses are optional in the format: an element without one comes directly
// after its predecessor. After a row 5, a row without a number is therefore row 6, and cells count
// in the same way. An address that cannot be parsed is treated like a missing one. The result is
// an empty node when the cell does not exist.
pugi::xml_node XlsxWorkbook::Impl::findCell(CellRef cell) const
{
    int rowIndex = 0;
    for (auto row : children(sheetData(), "row")) {
        const auto r = row.attribute("r");
        rowIndex = r ? r.as_int() : rowIndex + 1;
        if (rowIndex != cell.row) continue;
        int columnIndex = 0;
        for (auto c : children(row, "c")) {
            const auto ref = c.attribute("r");
            if (ref) {
                auto parsed = parseCellRef(ref.value());
                columnIndex = parsed ? parsed.value().column : columnIndex + 1;
            } else
                ++columnIndex;
            if (columnIndex == cell.column) return c;
        }
        return {};
    }
    return {};
}

pugi::xml_node XlsxWorkbook::Impl::findOrCreateCell(CellRef cell)
{
    if (auto found = findCell(cell)) return found;
    auto data = sheetData();
    // New elements take over the prefix of sheetData, so they land in the same namespace as their
    // neighbours.
    const std::string prefix = [&] {
        const std::string_view name = data.name();
        const auto colon = name.find(':');
        return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
    }();

    pugi::xml_node row;
    pugi::xml_node rowAfter;
    int rowIndex = 0;
    for (auto r : children(data, "row")) {
        rowIndex = r.attribute("r") ? r.attribute("r").as_int() : rowIndex + 1;
        if (rowIndex == cell.row) {
            row = r;
            break;
        }
        // Rows have to stay in ascending order, so a new one goes before the first with a higher
        // number. A row without a number counts just one past its predecessor and so cannot jump
        // over the wanted row; the one found here carries its own number and keeps it after the
        // insertion.
        if (rowIndex > cell.row) {
            rowAfter = r;
            break;
        }
    }
    if (!row) {
        row = rowAfter ? data.insert_child_before((prefix + "row").c_str(), rowAfter)
                       : data.append_child((prefix + "row").c_str());
        row.append_attribute("r") = cell.row;
    }
    // Rows written without explicit cell addresses would be renumbered by the new cell.
    int columnIndex = 0;
    for (auto c : children(row, "c")) {
        // In row 4 a cell without an address that follows B4 is written down as C4.
        if (!c.attribute("r")) c.append_attribute("r") = a1({cell.row, columnIndex + 1}).c_str();
        auto parsed = parseCellRef(c.attribute("r").value());
        columnIndex = parsed ? parsed.value().column : columnIndex + 1;
    }
    // Cells must ascend by column within the row. The new one goes before the first cell further
    // right, or at the end if there is none.
    pugi::xml_node after;
    for (auto c : children(row, "c")) {
        auto parsed = parseCellRef(c.attribute("r").value());
        if (parsed && parsed.value().column > cell.column) {
            after = c;
            break;
        }
    }
    auto c = after ? row.insert_child_before((prefix + "c").c_str(), after) : row.append_child((prefix + "c").c_str());
    c.append_attribute("r") = a1(cell).c_str();
    // A new cell takes the row's style, else the column's, as Excel does when typing into it.
    if (row.attribute("customFormat").as_bool() && row.attribute("s")) c.append_attribute("s") = row.attribute("s").value();
    else
        for (auto col : children(child(child(sheet, "worksheet"), "cols"), "col"))
            if (col.attribute("min").as_int() <= cell.column && cell.column <= col.attribute("max").as_int() &&
                col.attribute("style"))
                c.append_attribute("s") = col.attribute("style").value();
    return c;
}

// Gives the stored value as text, not as the sheet displays it: number formats are not applied, so
// a date comes back as its serial number. A formula cell gives the result saved with it.
std::string XlsxWorkbook::Impl::valueOf(const pugi::xml_node& c) const
{
    const std::string_view type = c.attribute("t").value();
    if (type == "inlineStr") {
        auto is = child(c, "is");
        return is ? textOfSharedItem(is) : std::string();
    }
    const std::string v = child(c, "v").text().get();
    if (type == "s") {
        char* end = nullptr;
        const unsigned long index = std::strtoul(v.c_str(), &end, 10);
        // An index with trailing characters or beyond the table reads as an empty text.
        if (v.empty() || *end || index >= sharedStrings.size()) return {};
        return sharedStrings[index];
    }
    if (type == "b") return v == "1" ? "TRUE" : "FALSE";
    return v;
}

// The first col element covering the column decides: hidden gives 0, a width is converted, so 10
// becomes 52.5 points. One without a width falls through to the sheet's default width, then to its
// base width, then to the built-in default.
double XlsxWorkbook::Impl::columnWidthPoints(int column) const
{
    const auto ws = child(sheet, "worksheet");
    for (auto col : children(child(ws, "cols"), "col")) {
        if (col.attribute("min").as_int() <= column && column <= col.attribute("max").as_int()) {
            if (col.attribute("hidden").as_bool()) return 0;
            if (col.attribute("width")) return col.attribute("width").as_double() * kPointsPerWidthUnit;
        }
    }
    const auto format = child(ws, "sheetFormatPr");
    if (format.attribute("defaultColWidth")) return format.attribute("defaultColWidth").as_double() * kPointsPerWidthUnit;
    // The base width counts characters only, and the extra 1.140625 is the margin that turns 8
    // characters into the default width. A base of 10 gives 11.140625 units, about 58.49 points.
    if (format.attribute("baseColWidth"))
        return (format.attribute("baseColWidth").as_double() + kDefaultColumnWidth - 8) * kPointsPerWidthUnit;
    return kDefaultColumnWidth * kPointsPerWidthUnit;
}

// Heights are stored in points and need no conversion. A row without a height of its own gets the
// same default as a row that is not in the file, and a hidden one counts as 0.
double XlsxWorkbook::Impl::rowHeightPoints(int rowNumber) const
{
    int rowIndex = 0;
    for (auto row : children(sheetData(), "row")) {
        rowIndex = row.attribute("r") ? row.attribute("r").as_int() : rowIndex + 1;
        if (rowIndex != rowNumber) continue;
        if (row.attribute("hidden").as_bool()) return 0;
        if (row.attribute("ht")) return row.attribute("ht").as_double();
        break;
    }
    const auto format = child(child(sheet, "worksheet"), "sheetFormatPr");
    return format.attribute("defaultRowHeight") ? format.attribute("defaultRowHeight").as_double() : kDefaultRowHeight;
}

XlsxWorkbook::XlsxWorkbook(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// The moves and the destructor are defined here because they need the complete Impl, which only
// this source file has.
XlsxWorkbook::XlsxWorkbook(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook& XlsxWorkbook::operator=(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook::~XlsxWorkbook() = default;

Result<XlsxWorkbook> XlsxWorkbook::open(const std::filesystem::path& file)
{
    auto impl = std::make_unique<Impl>();
    if (auto r = impl->load(file); !r) return r.error();
    return XlsxWorkbook(std::move(impl));
}

std::vector<std::string> XlsxWorkbook::sheetNames() const
{
    std::vector<std::string> names;
    for (auto s : children(child(child(m_impl->workbook, "workbook"), "sheets"), "sheet"))
        names.emplace_back(s.attribute("name").value());
    return names;
}

// Names are compared without regard to ASCII case. On failure the sheet selected before remains
// selected, since the new one is parsed and checked in a document of its own first.
Result<void> XlsxWorkbook::selectSheet(std::string_view name)
{
    auto& d = *m_impl;
    const auto wanted = lowerAscii(name);
    for (auto s : children(child(child(d.workbook, "workbook"), "sheets"), "sheet")) {
        if (lowerAscii(s.attribute("name").value()) != wanted) continue;
        const auto target = d.sheetTarget(s);
        if (target.empty()) return fail("sheet " + std::string(name) + " has no part");
        // Stores the edits of the current sheet before its tree is replaced. This comes before the
        // parsing, so that selecting the same sheet again reads those edits back.
        d.flushSheet();
        pugi::xml_document doc;
        if (auto r = d.parsePart(target, doc); !r) return r;
        // Chart sheets are listed among the sheets too, but have a different root element and no
        // cells.
        if (!child(doc, "worksheet") || !child(child(doc, "worksheet"), "sheetData"))
            return fail("sheet " + std::string(name) + " is not a worksheet");
        d.sheet.reset(doc);
        d.sheetPart = target;
        d.sheetLoaded = true;
        return {};
    }
    return fail("no sheet named " + std::string(name));
}

Result<void> XlsxWorkbook::deleteOtherSheets()
{
    auto& d = *m_impl;
    if (!d.sheetLoaded) return fail("no ticket sheet selected");
    auto wb = child(d.workbook, "workbook");
    auto sheets = child(wb, "sheets");
    auto rels = child(d.workbookRels, "Relationships");

    std::vector<std::string> removedNames;
    // Counts positions in the original list, because localSheetId refers to them. With the sheets
    // A, Ticket and B, Ticket is kept as index 1: names local to 1 are renumbered to 0, and those
    // local to 0 or 2 are dropped.
    int index = 0;
    int keptIndex = -1;
    for (auto s : children(sheets, "sheet")) {
        if (d.sheetTarget(s) == d.sheetPart) {
            keptIndex = index++;
            continue;
        }
        ++index;
        removedNames.emplace_back(s.attribute("name").value());
        const std::string id = relIdAttribute(s).value();
        for (auto rel : rels.children())
            if (id == rel.attribute("Id").value()) rels.remove_child(rel);
        sheets.remove_child(s);
    }

    // Excel rebuilds the calc chain; one that names deleted sheets would make it repair the file.
    for (auto rel : children(rels, "Relationship"))
        if (std::string_view(rel.attribute("Type").value()).ends_with("/calcChain")) rels.remove_child(rel);

    if (auto names = child(wb, "definedNames")) {
        for (auto dn : children(names, "definedName")) {
            bool drop = false;
            if (auto local = dn.attribute("localSheetId")) {
                if (local.as_int() != keptIndex) drop = true;
                else local.set_value(0);
            }
            // Names valid for the whole workbook are tested too: once the sheet Data is gone, a
            // name standing for Data!$A$1:$A$9 would refer to nothing.
            const std::string text = dn.text().get();
            for (const auto& removed : removedNames)
                if (refersToSheet(text, removed)) drop = true;
            if (drop) names.remove_child(dn);
        }
        if (!names.first_child()) wb.remove_child(names);
    }
    // Both attributes are positions in the sheet list and could now lie beyond its only entry.
    // Without them the first sheet is used.
    for (auto view : children(child(wb, "bookViews"), "workbookView")) {
        view.remove_attribute("activeTab");
        view.remove_attribute("firstSheet");
    }
    for (auto view : children(child(child(d.sheet, "worksheet"), "sheetViews"), "sheetView")) {
        if (!view.attribute("tabSelected")) view.append_attribute("tabSelected");
        view.attribute("tabSelected") = 1;
    }
    // collectUnreachableParts follows the stored bytes and not the trees, so the shortened
    // relationships have to be stored before it runs. Otherwise it would still reach the deleted
    // sheets and keep them.
    d.storeDoc(d.workbookPart, d.workbook);
    d.storeDoc(relsPartOf(d.workbookPart), d.workbookRels);
    d.flushSheet();
    d.collectUnreachableParts();
    return {};
}

// An empty text may mean that no sheet is selected, that the cell is missing, or that it holds
// nothing; the caller cannot tell these apart.
std::string XlsxWorkbook::cellText(CellRef cell) const
{
    if (!m_impl->sheetLoaded) return {};
    const auto c = m_impl->findCell(cell);
    return c ? m_impl->valueOf(c) : std::string();
}

// Replaces the whole content, a formula included, but keeps the cell's style, so the template's
// formatting applies to the new text. The cell is created if the file does not have it.
Result<void> XlsxWorkbook::setCell(CellRef cell, std::string_view text)
{
    auto& d = *m_impl;
    if (!d.sheetLoaded) return fail("no ticket sheet selected");
    if (cell.row < 1 || cell.column < 1) return fail("bad cell address");
    auto c = d.findOrCreateCell(cell);
    const std::string safe = xmlSafeText(text);
    const std::string prefix = [&] {
        const std::string_view n = c.name();
        const auto colon = n.find(':');
        return colon == std::string_view::npos ? std::string() : std::string(n.substr(0, colon + 1));
    }();
    while (auto first = c.first_child()) c.remove_child(first);
    c.remove_attribute("t");
    // This and the next attribute point to metadata that belonged to the old value.
    c.remove_attribute("cm");
    c.remove_attribute("vm");
    // An empty text leaves a cell that has only its address and style, so borders and fill
    // survive.
    if (safe.empty()) return {};
    // Storing the text as an inline string leaves the shared table alone and keeps the content
    // literal: 007 keeps its zeros and =A1 does not become a formula.
    c.append_attribute("t") = "inlineStr";
    auto t = c.append_child((prefix + "is").c_str()).append_child((prefix + "t").c_str());
    // Without this, leading and trailing spaces of the text could be lost on reading.
    t.append_attribute("xml:space") = "preserve";
    t.text().set(safe.c_str());
    return {};
}

// Whatever the cell held becomes text: a number 12 with " pcs" appended is then the string "12
// pcs". The length cap applies to the joined text, and a missing cell counts as empty.
Result<void> XlsxWorkbook::appendCell(CellRef cell, std::string_view text)
{
    return setCell(cell, cellText(cell) + std::string(text));
}

Result<void> XlsxWorkbook::clearCell(CellRef cell) { return setCell(cell, {}); }

// Both corners belong to the range, and hidden rows and columns add nothing. With default sizes
// B2:C3 lies about 47.99 points from the left and 15 from the top, and is about 95.98 wide and 30
// high.
Result<PointRect> XlsxWorkbook::rangeRect(CellRef topLeft, CellRef bottomRight) const
{
    const auto& d = *m_impl;
    if (!d.sheetLoaded) return fail("no ticket sheet selected");
    if (topLeft.row < 1 || topLeft.column < 1 || bottomRight.row < topLeft.row || bottomRight.column < topLeft.column ||
        bottomRight.row > 1048576 || bottomRight.column > 16384)
        return fail("bad cell range");
    PointRect rect;
    for (int c = 1; c < topLeft.column; ++c) rect.left += d.columnWidthPoints(c);
    for (int r = 1; r < topLeft.row; ++r) rect.top += d.rowHeightPoints(r);
    for (int c = topLeft.column; c <= bottomRight.column; ++c) rect.width += d.columnWidthPoints(c);
    for (int r = topLeft.row; r <= bottomRight.row; ++r) rect.height += d.rowHeightPoints(r);
    return rect;
}

// Places the picture as a square in the given range, adding the chain from sheet to drawing to
// image where links are missing. It may be called repeatedly for one sheet; later pictures join
// the same drawing.
Result<void> XlsxWorkbook::insertPicture(const std::filesystem::path& picture, CellRef topLeft, CellRef bottomRight)
{
    auto& d = *m_impl;
    auto range = rangeRect(topLeft, bottomRight);
    if (!range) return range.error();
    const PointRect frame = pictureFrame(range.value());
    if (frame.width <= 0) return fail("picture range too small");

    std::ifstream in(picture, std::ios::binary);
    if (!in) return fail("cannot read picture " + picture.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > kMaxPartBytes) return fail("picture too large");
    std::string extension;
    // The kind of picture is taken from its first bytes; the file name's extension plays no part.
    if (bytes.starts_with("BM")) extension = "bmp";
    else if (bytes.starts_with("\x89PNG")) extension = "png";
    else
        return fail("unsupported picture " + picture.string());

    // The sheet's relationships: reuse its drawing (a template may carry a logo) or make one.
    const std::string sheetRelsName = relsPartOf(d.sheetPart);
    pugi::xml_document sheetRels;
    if (d.parts.count(sheetRelsName)) {
        if (auto r = d.parsePart(sheetRelsName, sheetRels); !r) return r;
    } else {
        auto root = sheetRels.append_child("Relationships");
        root.append_attribute("xmlns") = kPkgRelNs;
    }
    auto relsRoot = child(sheetRels, "Relationships");
    // Gives the lowest free id, so rId1 and rId3 lead to rId2. Ids need to be unique only within
    // one relationships part, which is why the root to search is passed in.
    auto nextId = [](const pugi::xml_node& root) {
        std::set<std::string> used;
        for (auto rel : root.children()) used.insert(rel.attribute("Id").value());
        for (int n = 1;; ++n)
            if (!used.count("rId" + std::to_string(n))) return "rId" + std::to_string(n);
    };

    std::string drawingPart;
    for (auto rel : relsRoot.children())
        if (std::string_view(rel.attribute("Type").value()).ends_with("/drawing"))
            drawingPart = resolveTarget(d.sheetPart, rel.attribute("Target").value());
    pugi::xml_document drawing;
    if (!drawingPart.empty() && d.parts.count(drawingPart)) {
        if (auto r = d.parsePart(drawingPart, drawing); !r) return r;
    } else {
        drawingPart = d.uniquePartName("xl/drawings/drawing", ".xml");
        auto root = drawing.append_child("xdr:wsDr");
        root.append_attribute("xmlns:xdr") = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
        root.append_attribute("xmlns:a") = "http://schemas.openxmlformats.org/drawingml/2006/main";
        const std::string id = nextId(relsRoot);
        auto rel = relsRoot.append_child("Relationship");
        rel.append_attribute("Id") = id.c_str();
        rel.append_attribute("Type") = (std::string(kRelTypeBase) + "drawing").c_str();
        // The leading slash makes the target count from the package root, independent of the
        // folder the sheet is in.
        rel.append_attribute("Target") = ("/" + drawingPart).c_str();

        auto ws = child(d.sheet, "worksheet");
        pugi::xml_node before;
        for (auto n : ws.children()) {
            const auto& after = elementsAfterDrawing();
            if (n.type() == pugi::node_element &&
                std::find(after.begin(), after.end(), std::string(localName(n.name()))) != after.end()) {
                before = n;
                break;
            }
        }
        const std::string rootName = ws.name();
        const auto colon = rootName.find(':');
        const std::string drawingName = (colon == std::string::npos ? "" : rootName.substr(0, colon + 1)) + "drawing";
        auto element = before ? ws.insert_child_before(drawingName.c_str(), before) : ws.append_child(drawingName.c_str());
        // The element's own namespace binding keeps it valid whatever the sheet root declares.
        element.append_attribute("xmlns:lcr") = kRelNs;
        element.append_attribute("lcr:id") = id.c_str();
        d.ensureOverride(drawingPart, kDrawingType);
    }

    const std::string drawingRelsName = relsPartOf(drawingPart);
    pugi::xml_document drawingRels;
    if (d.parts.count(drawingRelsName)) {
        if (auto r = d.parsePart(drawingRelsName, drawingRels); !r) return r;
    } else {
        drawingRels.append_child("Relationships").append_attribute("xmlns") = kPkgRelNs;
    }
    auto drawingRelsRoot = child(drawingRels, "Relationships");
    const std::string mediaPart = d.uniquePartName("xl/media/image", "." + extension);
    const std::string imageId = nextId(drawingRelsRoot);
    auto imageRel = drawingRelsRoot.append_child("Relationship");
    imageRel.append_attribute("Id") = imageId.c_str();
    imageRel.append_attribute("Type") = (std::string(kRelTypeBase) + "image").c_str();
    imageRel.append_attribute("Target") = ("/" + mediaPart).c_str();

    int shapeId = 1;
    // Shape ids must differ within a drawing. With a logo using id 2 and another shape using 5,
    // the new picture gets 6; an empty drawing starts at 1.
    auto wsDr = drawing.first_child();
    for (auto node : wsDr.select_nodes(".//*[@id]"))
        if (localName(node.node().name()) == "cNvPr") shapeId = std::max(shapeId, node.node().attribute("id").as_int() + 1);

    // Anchored to the range's top-left cell with a 3 point offset, so the picture stays on
    // the range whatever column width model the renderer uses; the size is absolute.
    const long long off = std::llround((frame.left - range.value().left) * kEmuPerPoint);
    // The frame lies 3 points inside the range, so both offsets come to 3 * 12700 = 38100.
    // Rounding removes the small error left by subtracting two sums of widths.
    const long long offY = std::llround((frame.top - range.value().top) * kEmuPerPoint);
    const long long side = std::llround(frame.width * kEmuPerPoint);
    // Measured from the sheet's corner with the column and row sizes computed here. These fill the
    // shape's own transform, while the anchor's cell, offset and size determine where the picture
    // sits.
    const long long absX = std::llround(frame.left * kEmuPerPoint);
    const long long absY = std::llround(frame.top * kEmuPerPoint);
    // Anchor columns and rows count from zero, so B3 is written as column 1, row 2. The fragment
    // declares its own prefixes and fits into an existing drawing that uses different ones. The
    // stretch makes the image fill the square whatever its proportions are.
    std::ostringstream anchor;
    anchor << "<xdr:oneCellAnchor xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\""
              " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\""
           << kRelNs << "\">"
           << "<xdr:from><xdr:col>" << topLeft.column - 1 << "</xdr:col><xdr:colOff>" << off
           << "</xdr:colOff><xdr:row>" << topLeft.row - 1 << "</xdr:row><xdr:rowOff>" << offY
           << "</xdr:rowOff></xdr:from><xdr:ext cx=\"" << side << "\" cy=\"" << side << "\"/>"
           << "<xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"" << shapeId << "\" name=\"Picture " << shapeId
           << "\"/><xdr:cNvPicPr><a:picLocks noChangeAspect=\"0\"/></xdr:cNvPicPr></xdr:nvPicPr>"
           << "<xdr:blipFill><a:blip r:embed=\"" << imageId << "\"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill>"
           << "<xdr:spPr><a:xfrm><a:off x=\"" << absX << "\" y=\"" << absY << "\"/><a:ext cx=\"" << side << "\" cy=\""
           << side << "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></xdr:spPr></xdr:pic>"
           << "<xdr:clientData/></xdr:oneCellAnchor>";
    const std::string anchorText = anchor.str();
    if (!wsDr.append_buffer(anchorText.data(), anchorText.size())) return fail("cannot place picture");

    d.addPart(mediaPart, std::move(bytes));
    d.ensureDefault(extension, extension == "bmp" ? "image/bmp" : "image/png");
    // The next call parses the drawing and both relationship parts from the stored bytes again, so
    // they have to be stored here for it to find this drawing and the ids already used.
    d.storeDoc(drawingPart, drawing);
    d.storeDoc(drawingRelsName, drawingRels);
    d.storeDoc(sheetRelsName, sheetRels);
    d.flushSheet();
    return {};
}

// Const for the caller, yet it updates the stored bytes behind the pointer. The trees are
// untouched, so editing can go on and the workbook can be saved again.
Result<void> XlsxWorkbook::save(const std::filesystem::path& file) const
{
    auto& d = *m_impl;
    d.flushSheet();
    d.storeDoc("[Content_Types].xml", d.contentTypes);

    std::error_code ec;
    // A file that does not exist yet is no error here, so the result is ignored.
    std::filesystem::remove(file, ec);
    int errorCode = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errorCode);
    if (!archive) return fail("cannot create " + file.string());

    // [Content_Types].xml first: some readers sniff the package by its first entry.
    std::vector<std::string> names{"[Content_Types].xml"};
    for (const auto& n : d.order)
        if (n != "[Content_Types].xml") names.push_back(n);
    for (const auto& name : names) {
        // Must stay a reference into the map: libzip neither copies nor frees this buffer and
        // reads it only in zip_close, so a local copy would be gone by then.
        const auto& bytes = d.parts.at(name);
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            // The archive takes over the source only when adding succeeds; after a failure it
            // still has to be freed here.
            if (source) zip_source_free(source);
            zip_discard(archive);
            std::filesystem::remove(file, ec);
            return fail("cannot write part " + name);
        }
    }
    // The zip is actually written at this point, so a full disk shows up here. A failed close
    // leaves the archive open, hence the discard, and removing the file keeps a partial workbook
    // from being taken for a finished one.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        std::filesystem::remove(file, ec);
        return fail("cannot write " + file.string());
    }
    return {};
}

} // namespace station
