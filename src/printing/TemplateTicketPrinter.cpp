/*
 * Turns a weigh order into a printed ticket, a PDF preview or a workbook opened for the user.
 * printOutboundTicket and printLoadingTicket check the order and its template file, then pass
 * printTemplate a filler that writes the order's values into the opened workbook. printTemplate
 * does the shared work under one mutex: it saves the filled copy in a temporary folder, has it
 * rendered and hands the PDF to the spooler or the preview. The loading ticket's filler also
 * writes a QR picture, places it in the sheet and deletes the file again.
 */
#include "printing/TemplateTicketPrinter.h"

#include "printing/PrintSpooler.h"
#include "printing/PrintUi.h"
#include "printing/QrCode.h"
#include "printing/SpreadsheetRenderer.h"
#include "printing/XlsxWorkbook.h"
#include "record/WeighOrder.h"
#include "services/DailyLog.h"
#include "util/StationPaths.h"
#include "util/StationSettings.h"
#include "util/Utf8.h"
#include "util/WeightFormat.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <unistd.h>

namespace station {

TicketPrinter::~TicketPrinter() = default;
PrintUi::~PrintUi() = default;

namespace {

using Clock = std::chrono::steady_clock;

enum class Output { PrintOut, Preview, Workbook };

// Matches without regard to ASCII case, so "Preview" and "PREVIEW" are the same. Anything not
// recognised, an empty mode included, goes to the printer.
Output outputOf(std::string_view mode)
{
    std::string lower(mode);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "excelout" || lower == "out") return Output::Workbook;
    if (lower == "preview") return Output::Preview;
    return Output::PrintOut;
}

// Blank as the station has always read it: control characters and spaces only.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    return text;
}

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

// Characters, not bytes: a time field may carry anything the backend sent.
std::string firstChars(std::string_view text, std::size_t count)
{
    // Cutting by code point keeps a multi-byte character from being split, which would leave
    // invalid UTF-8 in the cell.
    auto points = utf8ToCodePoints(text);
    if (points.size() > count) points.resize(count);
    return codePointsToUtf8(points);
}

// Characters `from` to `to`, counted from 1, as far as the text reaches.
std::string charRange(std::string_view text, std::size_t from, std::size_t to)
{
    const auto points = utf8ToCodePoints(text);
    // substr throws when its start lies beyond the end, so a text that is too short yields an
    // empty string here. A range that merely runs over the end is cut by substr itself.
    if (from > points.size()) return {};
    return codePointsToUtf8(std::u32string_view(points).substr(from - 1, to - from + 1));
}

std::string quantity(const WeighOrder& order, std::string_view key) { return formatWeightText(order.text(key)); }

// Meant for the cell names written in this code: value() is taken without a check, so text from
// outside must not come through here.
CellRef at(const char* a1) { return parseCellRef(a1).value(); }

// Fills cells and stops at the first write that fails.
class CellWriter {
public:
    explicit CellWriter(XlsxWorkbook& book) : m_book(book) {}
    CellWriter& set(const char* cell, std::string_view text) { return run([&] { return m_book.setCell(at(cell), text); }); }
    CellWriter& append(const char* cell, std::string_view text)
    {
        return run([&] { return m_book.appendCell(at(cell), text); });
    }
    CellWriter& clear(const char* cell) { return run([&] { return m_book.clearCell(at(cell)); }); }
    Result<void> result() const { return m_result; }

private:
    template <typename F>
    CellWriter& run(F&& write)
    {
        // Once a write has failed, the later calls of the chain do nothing, so result() holds the
        // first error and not a later one.
        if (m_result) m_result = write();
        return *this;
    }
    XlsxWorkbook& m_book;
    Result<void> m_result;
};

// Ties the busy pointer to a scope, so that every early return sets it back to normal.
struct BusyPointer {
    PrintUi& ui;
    explicit BusyPointer(PrintUi& u) : ui(u) { ui.setBusy(true); }
    ~BusyPointer() { ui.setBusy(false); }
};

// A private folder for the files of one print run, deleted with its contents at the end of the run
// unless `keep` is set. An empty `path` means that it could not be created.
struct WorkFolder {
    std::filesystem::path path;
    bool keep = false;
    WorkFolder()
    {
        // mkdtemp replaces the six X in place, so it needs a writable string, and `pattern` then
        // holds the real folder name.
        std::string pattern = (std::filesystem::temp_directory_path() / "lanecam-ticket-XXXXXX").string();
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~WorkFolder()
    {
        // The error code overload is used because a destructor must not throw; a folder that
        // cannot be removed is left behind.
        std::error_code ec;
        if (!keep && !path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// Values of the station mode. In this code they decide only whether a successful print is logged
// in debug mode and under which service name.
constexpr int kMonitor = 0;
constexpr int kArrival = 1;
constexpr int kLeave = 2;

} // namespace

// Joins the fields with commas in a fixed order. An empty field still gets its comma, so the
// fields after it keep their positions for the reader.
std::string loadingQrText(const WeighOrder& order)
{
    const bool bagged = order.isBag();
    const std::string printTime = order.text("currentTime");
    // Takes year, month and day by position and drops the separators: "2024-05-17 08:30:00"
    // becomes "20240517".
    const std::string dateCompact = charRange(printTime, 1, 4) + charRange(printTime, 6, 7) + charRange(printTime, 9, 10);
    const std::string fields[] = {
        order.text("arriveNo"),
        order.text("carNumber"),
        bagged ? quantity(order, "bagNumber") : quantity(order, "orderQuantity"),
        dateCompact,
        order.region() + order.text("orderUserCode"),
        order.text("materialGG"),
        bagged ? "编织袋" : "罐式容器",
        order.text("orderUserName"),
    };
    std::string text = fields[0];
    for (std::size_t i = 1; i < std::size(fields); ++i) text += "," + fields[i];
    return text;
}

std::string qrPictureName(std::string_view arriveNo, std::chrono::system_clock::time_point now)
{
    // The arrival number comes from the backend and becomes part of a path the station
    // writes and deletes: nothing in it may step out of the picture folder.
    std::string safe;
    // "A/12" becomes "A_12". Bytes from 0x80 up pass unchanged, so UTF-8 text survives.
    for (unsigned char c : std::string(arriveNo)) safe += (c < 0x20 || c == '/' || c == '\\') ? '_' : static_cast<char>(c);
    // A leading dot gets an underscore before it, so ".." becomes "_..".
    if (safe.starts_with(".")) safe.insert(safe.begin(), '_');
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // Seconds of the local wall clock, not of UTC: at UTC+8, 1000000000 becomes 1000028800.
    const long long localSeconds = static_cast<long long>(t) + local.tm_gmtoff;
    return safe + "-" + std::to_string(localSeconds) + ".bmp";
}

TemplateTicketPrinter::TemplateTicketPrinter(const StationSettings& settings, int stationMode, PrintUi& ui,
                                             SpreadsheetRenderer& renderer, PrintSpooler& spooler)
    : m_settings(settings), m_stationMode(stationMode), m_ui(ui), m_renderer(renderer), m_spooler(spooler)
{
}

void TemplateTicketPrinter::refuse(std::string_view text, bool interactive)
{
    if (interactive) m_ui.showMessage(text, kMessageCaption, MessageIcon::Information);
}

// Runs one print from template to output and returns true once the job is queued, the preview
// closed or the workbook opened. `fill` gets the workbook when only its ticket sheet is left; an
// error it returns ends the run before anything is saved or rendered.
bool TemplateTicketPrinter::printTemplate(const std::string& templateName, const std::string& printer,
                                          std::string_view outputMode, bool interactive, const Filler& fill)
{
    std::lock_guard printing(m_printMutex);
    // Cleared first, so a run that stops early shows zero for the steps it did not reach.
    m_timings = {};
    if (!m_renderer.available()) {
        // Shown on the silent path too: without the spreadsheet program no lane can print.
        m_ui.showMessage(kNoSpreadsheetText, kMessageCaption, MessageIcon::Error);
        return false;
    }
    m_ui.processEvents();
    // Reset before anything waits for the operator (a message box, the preview): the busy
    // pointer is for the work, not for the answer.
    std::optional<BusyPointer> busy(std::in_place, m_ui);
    const Output output = outputOf(outputMode);
    const std::string caption = m_ui.windowCaption();

    // The common way out after an error: the pointer goes back to normal before the box waits for
    // the operator. The reason is logged on the silent path too, while the box shows only the
    // general text.
    auto failed = [&](std::string_view why) {
        busy.reset();
        writeErrorLog("打印失败 " + templateName + ": " + std::string(why));
        if (interactive) m_ui.showMessage(kPrintFailedText, kMessageCaption, MessageIcon::Error);
        return false;
    };

    // Declared after the busy pointer, so the folder is deleted while the pointer still shows
    // work, unless the pointer was reset earlier.
    WorkFolder work;
    if (work.path.empty()) return failed("no work folder");
    const auto fillStart = Clock::now();
    auto book = XlsxWorkbook::open(stationFolder() / templateName);
    if (!book) return failed(book.error().message);
    if (auto r = book.value().selectSheet("sheet1"); !r) return failed(r.error().message);
    // The other sheets must go before rendering, or they could end up as extra pages of the
    // ticket.
    if (auto r = book.value().deleteOtherSheets(); !r) return failed(r.error().message);
    if (auto r = fill(book.value()); !r) return failed(r.error().message);
    // The workbook opened for the user keeps the template's name, the one rendered does not
    // need to (the office program is happiest with a plain file name).
    const auto filled = work.path / (output == Output::Workbook ? templateName : std::string("ticket.xlsx"));
    if (auto r = book.value().save(filled); !r) return failed(r.error().message);
    m_timings.fill = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - fillStart);

    if (output == Output::Workbook) {
        const auto opened = m_renderer.openForUser(filled);
        if (!opened.ok()) return failed(opened.message);
        // Set only after a successful opening; when opening fails, the folder is removed like that
        // of any other run.
        work.keep = true; // the user's spreadsheet program has the file now
        return true;
    }

    const auto renderStart = Clock::now();
    const auto pdf = work.path / "ticket.pdf";
    const auto rendered = m_renderer.renderPdf(filled, pdf, [this] { m_ui.processEvents(); });
    m_timings.render = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - renderStart);
    // Can still happen although available() said yes, since that check does not start the program.
    // Like the check above, it is shown on the silent path too.
    if (rendered.status == RenderStatus::NotInstalled) {
        busy.reset();
        m_ui.showMessage(kNoSpreadsheetText, kMessageCaption, MessageIcon::Error);
        return false;
    }
    if (!rendered.ok()) return failed(rendered.message);

    if (output == Output::Preview) {
        busy.reset();
        // The PDF lies in the work folder, which is deleted on return, so this call has to block
        // until the window is closed.
        m_ui.showPdfModal(pdf, caption);
        return true;
    }
    const auto spoolStart = Clock::now();
    // A printer setting of nothing but spaces arrives as empty and so selects the default printer.
    const auto job = m_spooler.printFile(pdf, trimmed(printer), caption);
    m_timings.spool = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - spoolStart);
    if (!job) return failed(job.error().message);
    return true;
}

// Order type "0" fills the sales template, "1" the purchase receipt. A missing order returns false
// without a message; a missing car number or template is told to the operator only when
// `interactive` is set.
bool TemplateTicketPrinter::printOutboundTicket(std::string_view outputMode, const WeighOrder* order, bool interactive)
{
    if (!order) return false;
    const WeighOrder& o = *order;
    if (isBlank(o.carNumber())) {
        refuse(kNoCarNumberText, interactive);
        return false;
    }
    const std::string orderType = o.text("orderType");
    const std::string templateName(orderType == "0" ? kSalesOutboundTemplate : kPurchaseReceiptTemplate);
    // For other order types the file is not looked for here, so a missing one shows up as a failed
    // open in printTemplate.
    if ((orderType == "0" || orderType == "1") && !std::filesystem::is_regular_file(stationFolder() / templateName)) {
        refuse("没有找到 【" + templateName + "】 模板！", interactive);
        return false;
    }

    // Nineteen characters hold "2024-05-17 08:30:00"; fractions or a zone after that are cut off.
    const std::string printTime = firstChars(o.text("currentTime"), 19);
    const std::string leaveTime = o.text("leaveTime");

    const bool ok = printTemplate(templateName, m_settings.outputPrinter, outputMode, interactive, [&](XlsxWorkbook& book) {
        CellWriter cells(book);
        if (orderType == "0") {
            const double arrive = decimalOrZero(o.text("arriveWeighAmount"));
            const double leave = decimalOrZero(o.text("leaveWeighAmount"));
            const std::string ticketQuantity = o.isBag() ? quantity(o, "orderQuantity") : quantity(o, "realQuantity");
            // The lighter weighing is the empty truck. Arriving at 15.2 and leaving at 48.6 makes
            // this false, so D12 gets the arrival weight and G12 the leaving weight; a truck that
            // unloads gives the reverse.
            const bool leaveIsTare = leave < arrive;
            // The leaving time is preferred and the print time stands in when it is empty. Use
            // append where the template's own text in the cell must stay, and set where the value
            // is the whole content.
            cells.set("G15", leaveTime.empty() ? printTime : firstChars(leaveTime, 19))
                .append("A3", o.text("orderUserCode"))
                .append("G3", o.text("orderNumber"))
                .append("A4", o.text("orderUserName"))
                .append("D4", o.text("tAddress"))
                .append("A5", o.carNumber())
                .append("G5", o.region())
                .append("G6", o.text("leaveNo"))
                .set("A8", "1")
                .set("B8", o.text("materialName"))
                .set("C8", o.text("materialGG"))
                .set("E8", o.text("materialUnit"))
                .set("F8", ticketQuantity)
                .set("C11", ticketQuantity);
            // The cells are cleared, not just skipped, because the template's text in them would
            // otherwise be printed without a weight.
            if (o.isBag() && m_settings.outputNoBagPrint)
                cells.clear("D12").clear("G12");
            else
                cells.append("D12", quantity(o, leaveIsTare ? "leaveWeighAmount" : "arriveWeighAmount"))
                    .append("G12", quantity(o, leaveIsTare ? "arriveWeighAmount" : "leaveWeighAmount"));
            cells.set("G14", m_settings.weighNumber22);
        } else if (orderType == "1") {
            cells.set("C3", leaveTime.empty() ? printTime : leaveTime)
                .set("E3", o.text("orderNumber"))
                .set("C4", o.text("orderUserMobile"))
                .set("E4", o.text("orderUserName"));
        }
        return cells.result();
    });
    if (ok && m_settings.debug && (m_stationMode == kMonitor || m_stationMode == kLeave))
        writeFailLog(std::string(m_stationMode == kMonitor ? "监控服务" : "离场服务") + " 成功打印出库单");
    return ok;
}

// Only orders of type "0" get a loading ticket; others return false without a message. The checks
// run before printTemplate, so a refused order neither takes the print lock nor starts a
// rendering.
bool TemplateTicketPrinter::printLoadingTicket(std::string_view outputMode, const WeighOrder* order, bool interactive)
{
    if (!order) return false;
    const WeighOrder& o = *order;
    if (o.text("orderType") != "0") return false;
    // Unlike the refusals below, this one is shown on the silent path too, in the status bar
    // instead of a box.
    if (!o.isBag() && m_settings.inputBagPrint) {
        if (interactive) m_ui.showMessage(kBulkNoLoadingTicketText, kMessageCaption, MessageIcon::Information);
        else
            m_ui.showStatus(kBulkNoLoadingTicketText);
        return false;
    }
    if (isBlank(o.carNumber())) {
        refuse(kNoCarNumberText, interactive);
        return false;
    }
    const std::string templateName(kLoadingTemplate);
    if (!std::filesystem::is_regular_file(stationFolder() / templateName)) {
        refuse("没有找到 【" + templateName + "】 模板！", interactive);
        return false;
    }

    const std::string printTime = o.text("currentTime");
    const bool ok = printTemplate(templateName, m_settings.inputPrinter, outputMode, interactive, [&](XlsxWorkbook& book) {
        CellWriter cells(book);
        // Marks a reprint in the title cell, so that it can be told from the first ticket.
        if (o.text("printStatus") == "补打") cells.append("A2", "（补打）");
        cells.set("B13", printTime)
            .set("B3", o.text("arriveNo"))
            .set("B4", o.carNumber())
            .set("B5", o.text("materialName"))
            .set("B6", o.text("materialGG"))
            .set("B7", o.isBag() ? quantity(o, "bagNumber") + "袋" : quantity(o, "orderQuantity") + o.text("materialUnit"))
            .set("B8", o.text("orderUserCode"))
            .set("B9", o.text("orderUserName"))
            .set("B10", o.region() + o.text("orderUserCode"))
            .set("B11", o.text("orderNumber"))
            .set("B12", firstChars(o.text("payTime"), 10));
        // Checked before the picture is made, so a failed cell leaves no file in the Image folder.
        if (auto r = cells.result(); !r) return r;

        const auto picture =
            stationFolder() / "Image" / qrPictureName(o.text("arriveNo"), std::chrono::system_clock::now());
        makeQrBitmap(picture, loadingQrText(o)); // without a picture the ticket goes out without its code
        // The file itself is checked, since a failed save is not reported by makeQrBitmap. An
        // empty result counts as success, so the ticket is still printed.
        if (!std::filesystem::exists(picture)) return Result<void>();
        // The picture goes between the cells A15 and C20. insertPicture has to be finished with
        // the file when it returns, because the file is deleted next, whether or not the insertion
        // worked.
        auto placed = book.insertPicture(picture, at("A15"), at("C20"));
        std::error_code ec;
        std::filesystem::remove(picture, ec);
        return placed;
    });
    // Logged only in debug mode and for the monitor and arrival modes, where printOutboundTicket
    // logs for monitor and leave.
    if (ok && m_settings.debug && (m_stationMode == kMonitor || m_stationMode == kArrival))
        writeErrorLog(std::string(m_stationMode == kMonitor ? "监控服务" : "进场服务") + " 成功打印二维码");
    return ok;
}

} // namespace station
