#pragma once

#include "workflow/LaneTask.h"

#include <string>

namespace station {

enum class JournalKind;
class StationContext;
class TCarnoCamera;
class WeighOrder;

// What follows an accepted leave weight: the outbound ticket is printed from the order as
// the backend now holds it, the order is settled (tcheck), and with outputOpenGate the exit
// barrier opens. Each step runs only after the one before succeeded, so a vehicle without a
// ticket or without settlement stays behind a closed barrier until the operator acts.
//
// Window thread; the fetch, the ticket and the settlement run as the leave lane's exchanges.
class Settlement {
public:
    explicit Settlement(StationContext& context);

    // Fetch, print, settle, release. True only when the ticket printed and the settlement was
    // accepted. camera receives the lane messages and carries the barrier; nullptr for none.
    // retries: repeats left for service interruptions of the fetch.
    Task<bool> printLeaveTicket(std::string orderId, TCarnoCamera* camera, int retries);

    // One settlement of the order with its messages and retries; also the row button of the
    // list "已离场", which settles whatever its print gave. nullptr order: false.
    Task<bool> settleOrder(const WeighOrder* order, TCarnoCamera* camera, int retries);

private:
    void serviceInterrupted(const std::string& place, TCarnoCamera* camera);
    void note(const WeighOrder* order, JournalKind kind, std::string code, std::string text);

    StationContext& m_context;
};

} // namespace station
