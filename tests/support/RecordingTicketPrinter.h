#pragma once

#include "printing/TicketPrinter.h"

#include <functional>
#include <string>
#include <vector>

namespace station::test {

// Takes tickets instead of printing them and keeps what each call was given. duringPrint
// runs inside every call, where the real printer lets window events through while it waits
// for the spreadsheet renderer.
class RecordingTicketPrinter : public TicketPrinter {
public:
    enum class Kind { Loading, Outbound };

    struct Ticket {
        Kind kind;
        std::string outputMode;
        std::string orderJson; // the order as handed over, "" for none
        bool interactive = false;
    };

    bool printLoadingTicket(std::string_view outputMode, const WeighOrder* order, bool interactive) override;
    bool printOutboundTicket(std::string_view outputMode, const WeighOrder* order, bool interactive) override;

    std::vector<Ticket> tickets;
    bool result = true;
    std::function<void()> duringPrint;

private:
    bool take(Kind kind, std::string_view outputMode, const WeighOrder* order, bool interactive);
};

} // namespace station::test
