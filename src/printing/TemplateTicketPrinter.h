#pragma once

#include "printing/TicketPrinter.h"
#include "util/Result.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace station {

class PrintSpooler;
class PrintUi;
class SpreadsheetRenderer;
class XlsxWorkbook;
struct StationSettings;

// Where the time of the last ticket went: filling the workbook copy (template opened, sheets
// deleted, cells, picture, saved), rendering it to PDF, and handing the PDF to the spooler.
struct TicketTimings {
    std::chrono::microseconds fill{0};
    std::chrono::microseconds render{0};
    std::chrono::microseconds spool{0};
};

// Tickets from the spreadsheet templates in the station folder: a copy of the template is
// filled in memory, rendered to PDF and spooled, shown, or opened for the user.
//
// stationMode is the instance's role as numbered throughout the station (0 Monitor,
// 1 Arrival, 2 Leave); it picks the debug traces. The settings are read at every print,
// so a confirmed settings dialog takes effect with the next ticket.
class TemplateTicketPrinter : public TicketPrinter {
public:
    TemplateTicketPrinter(const StationSettings& settings, int stationMode, PrintUi& ui,
                          SpreadsheetRenderer& renderer, PrintSpooler& spooler);

    bool printLoadingTicket(std::string_view outputMode, const WeighOrder* order, bool interactive) override;
    bool printOutboundTicket(std::string_view outputMode, const WeighOrder* order, bool interactive) override;

    const TicketTimings& lastTimings() const { return m_timings; }

private:
    using Filler = std::function<Result<void>(XlsxWorkbook&)>;
    bool printTemplate(const std::string& templateName, const std::string& printer, std::string_view outputMode,
                       bool interactive, const Filler& fill);
    void refuse(std::string_view text, bool interactive);

    const StationSettings& m_settings;
    int m_stationMode;
    PrintUi& m_ui;
    SpreadsheetRenderer& m_renderer;
    PrintSpooler& m_spooler;
    TicketTimings m_timings;
    // One ticket at a time, whichever thread asks: one office, one spooler, one work folder.
    std::mutex m_printMutex;
};

// Texts the ticket engine shows.
inline constexpr std::string_view kNoCarNumberText = "没有需要打印的 车号！";
inline constexpr std::string_view kNoSpreadsheetText = "创建Excel对象失败！请确认已经安装EXCEL!";
inline constexpr std::string_view kPrintFailedText = "打印失败！";
inline constexpr std::string_view kBulkNoLoadingTicketText = "散装水泥无需打印装货单";
inline constexpr std::string_view kMessageCaption = "提示";

inline constexpr std::string_view kSalesOutboundTemplate = "销售出库单.xlsx";
inline constexpr std::string_view kPurchaseReceiptTemplate = "采购收货单.xlsx";
inline constexpr std::string_view kLoadingTemplate = "装货单.xlsx";

// The eight comma-joined fields of the loading ticket's QR code.
std::string loadingQrText(const WeighOrder& order);

// The QR picture's file name: arriveNo, "-", seconds since 1970 of the local clock, ".bmp".
// Characters that would lead out of the picture folder are replaced.
std::string qrPictureName(std::string_view arriveNo, std::chrono::system_clock::time_point now);

} // namespace station
