#pragma once

#include "workflow/StationUi.h"

#include <QObject>

#include <functional>
#include <string>

class QLabel;
class QTabWidget;

namespace station {

class BackendApi;
class Clock;
class Exchanges;
class Prompts;
class TicketPrinter;
class VehicleGrid;
class WeighOrder;
struct StationSettings;

// The three lists of the Monitor: fills the grid of the tab in front from the backend,
// reprints from a row, and opens the arrival-weight correction behind the "print" password.
class VehicleLists : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // Settles an order again after its outbound ticket was reprinted.
        std::function<void(const WeighOrder& order)> settle;
        // The arrival-weight edit dialog for an order id; true when it saved.
        std::function<bool(const std::string& id)> editArrivalWeight;
        // Whether the list panel is on screen; nothing is queried while it is hidden.
        std::function<bool()> listShown;
        // Result of the start-up login.
        std::function<bool()> loggedIn;
    };

    VehicleLists(QTabWidget& pages, VehicleGrid& present, VehicleGrid& left, VehicleGrid& notArrived,
                 QLabel& userField, QLabel& messageField, BackendApi& backend, const StationSettings& settings,
                 Prompts& prompts, TicketPrinter& printer, Clock& clock, Hooks hooks);

    // Asks the backend on the lists' exchange thread (at once without one) and fills the grid
    // of the tab in front when the answer is back.
    void refreshVehicleList();
    void setExchanges(Exchanges& exchanges) { m_exchanges = &exchanges; }
    ListTab shownTab() const;
    VehicleGrid& activeGrid() const;

    // The "补打" button of a row of the grid in front.
    void reprint(int row);
    // Double click in the on-site list.
    void correctArrivalWeight(int row, int column);


private:
    VehicleGrid& gridOf(ListTab tab) const;
    void fillGrid(ListTab tab, int pageSize, const std::string& replyText);

    QTabWidget& m_pages;
    VehicleGrid& m_present;
    VehicleGrid& m_left;
    VehicleGrid& m_notArrived;
    QLabel& m_userField;
    QLabel& m_messageField;
    BackendApi& m_backend;
    const StationSettings& m_settings;
    Prompts& m_prompts;
    TicketPrinter& m_printer;
    Clock& m_clock;
    Hooks m_hooks;
    // nullptr: the query runs at once (the lists without a window, in tests).
    Exchanges* m_exchanges = nullptr;
    int m_generation = 0;
};

// The record a reprint prints from: the row's raw cells under the order keys, plus the
// print-side keys, in the order the tickets expect.
WeighOrder printRecordOfRow(const VehicleGrid& grid, int row, const std::string& currentTime);

} // namespace station
