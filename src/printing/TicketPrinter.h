#pragma once

#include <string_view>

namespace station {

class WeighOrder;

// The two ticket kinds the lanes and the vehicle lists print. Both run on the window
// thread and block it until the ticket is spooled (or the preview is closed); while they
// wait for the spreadsheet renderer, pending window events are handled, so a lane timer
// may tick inside the call and the lanes guard against that with their busy flags.
//
// outputMode: "PrintOut" (the station's own callers), "Preview", "Excelout" or "out",
//             compared without regard to case; any other text prints.
// order:      the order record as the backend returned it, plus the print-side keys the
//             lists add (currentTime, remark, materialUnit, printStatus); nullptr gives false.
// interactive: true when the operator asked for the ticket (refusals as message boxes),
//             false when a lane prints on its own (silent).
// Result: true when the ticket was printed (or shown).
class TicketPrinter {
public:
    virtual ~TicketPrinter();

    // The loading ticket with its QR code; sales orders only ("装货单.xlsx", inputPrinter).
    virtual bool printLoadingTicket(std::string_view outputMode, const WeighOrder* order,
                                    bool interactive) = 0;

    // The outbound ticket: the sales outbound note for orderType "0", the purchase receipt
    // otherwise ("销售出库单.xlsx" / "采购收货单.xlsx", outputPrinter).
    virtual bool printOutboundTicket(std::string_view outputMode, const WeighOrder* order,
                                     bool interactive) = 0;
};

} // namespace station
