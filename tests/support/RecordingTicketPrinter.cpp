/*
 * Both ticket calls go through take(), which records the call, runs the hook and then returns the
 * preset result. A call without an order is still recorded but returns false whatever the result
 * is set to.
 */
#include "support/RecordingTicketPrinter.h"

#include "record/WeighOrder.h"

namespace station::test {

bool RecordingTicketPrinter::printLoadingTicket(std::string_view outputMode, const WeighOrder* order,
                                                bool interactive)
{
    return take(Kind::Loading, outputMode, order, interactive);
}

bool RecordingTicketPrinter::printOutboundTicket(std::string_view outputMode, const WeighOrder* order,
                                                 bool interactive)
{
    return take(Kind::Outbound, outputMode, order, interactive);
}

bool RecordingTicketPrinter::take(Kind kind, std::string_view outputMode, const WeighOrder* order, bool interactive)
{
    // Stored before the hook runs, so duringPrint already finds this ticket in the list.
    tickets.push_back({kind, std::string(outputMode), order ? order->json().dump() : std::string(), interactive});
    if (duringPrint)
        duringPrint();
    return order != nullptr && result;
}

} // namespace station::test
