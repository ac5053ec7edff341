/*
 * Fills the vehicle lists from the backend and acts on their rows. A refresh empties the grid in
 * front, sends a query chosen by its tab as an exchange and fills the grid from the reply, unless
 * a newer refresh has raised m_generation meanwhile. Reprinting goes the other way: the row's
 * cells are gathered into an order record again, and a second kind of exchange prints it. The
 * orders themselves are not kept after a fill, so what a ticket shows depends on the columns
 * fillGrid wrote.
 */
#include "station/VehicleLists.h"

#include "workflow/StationContext.h"

#include "printing/TicketPrinter.h"
#include "record/WeighOrder.h"
#include "services/BackendApi.h"
#include "services/Clock.h"
#include "services/DailyLog.h"
#include "services/JsonValues.h"
#include "station/Prompts.h"
#include "station/VehicleGrid.h"
#include "util/StationSettings.h"
#include "util/TextUtils.h"
#include "util/WeightFormat.h"

#include <QDateTime>
#include <QLabel>
#include <QTabWidget>

#include <algorithm>
#include <ctime>

namespace station {

namespace {

// fromStdString reads the bytes as UTF-8, so text passed in must be UTF-8.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Local time to the second, taken from the Clock passed in rather than from the system directly.
std::string timeText(Clock& clock)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(clock.now());
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

// The pointers refer to string literals, so a copy taken along by an exchange stays valid after
// refreshVehicleList has returned.
struct TabQuery {
    const char* orderby;
    int pageSize;
    const char* finished;
    const char* statusCode;
    const char* statusCodeList;
};

// The page size is used twice: the backend is asked for that many orders, and fillGrid cuts the
// reply to it. NotArrived leaves the switch and takes the last return, as would a value outside
// the enum.
TabQuery queryOf(ListTab tab)
{
    switch (tab) {
    case ListTab::Present: return {"4", 9999, "", "", "2,3,4"};
    case ListTab::Left: return {"6", 30, "", "5", ""};
    case ListTab::NotArrived: break;
    }
    return {"1", 50, "0", "0", ""};
}

} // namespace

VehicleLists::VehicleLists(QTabWidget& pages, VehicleGrid& present, VehicleGrid& left, VehicleGrid& notArrived,
                           QLabel& userField, QLabel& messageField, BackendApi& backend,
                           const StationSettings& settings, Prompts& prompts, TicketPrinter& printer, Clock& clock,
                           Hooks hooks)
    : m_pages(pages)
    , m_present(present)
    , m_left(left)
    , m_notArrived(notArrived)
    , m_userField(userField)
    , m_messageField(messageField)
    , m_backend(backend)
    , m_settings(settings)
    , m_prompts(prompts)
    , m_printer(printer)
    , m_clock(clock)
    , m_hooks(std::move(hooks))
{
    // The signal carries a row but not its grid; reprint looks the row up in the grid in front,
    // which is where a button can be clicked.
    for (VehicleGrid* grid : {&m_present, &m_left, &m_notArrived})
        connect(grid, &VehicleGrid::rowButtonClicked, this, [this](int row) { reprint(row); });
    connect(&m_present, &VehicleGrid::cellDoubleClickedAt, this, &VehicleLists::correctArrivalWeight);
}

// The page order is fixed here: 1 is Left, 2 is NotArrived. Any other index counts as Present,
// including the -1 a QTabWidget gives when it has no pages.
ListTab VehicleLists::shownTab() const
{
    switch (m_pages.currentIndex()) {
    case 1: return ListTab::Left;
    case 2: return ListTab::NotArrived;
    default: return ListTab::Present;
    }
}

VehicleGrid& VehicleLists::gridOf(ListTab tab) const
{
    switch (tab) {
    case ListTab::Left: return m_left;
    case ListTab::NotArrived: return m_notArrived;
    case ListTab::Present: break;
    }
    return m_present;
}

VehicleGrid& VehicleLists::activeGrid() const
{
    return gridOf(shownTab());
}

void VehicleLists::refreshVehicleList()
{
    // An unset listShown hook counts as shown, whereas an unset loggedIn hook below counts as not
    // logged in.
    if (m_hooks.listShown && !m_hooks.listShown())
        return;
    if (!m_hooks.loggedIn || !m_hooks.loggedIn()) {
        m_userField.setText(QStringLiteral("未知 --- 首次未登录"));
        m_messageField.clear();
        return;
    }
    m_userField.setText(q(m_backend.loginSnapshot().user));
    m_messageField.clear();

    // The tab is settled now and travels with the exchange, so the answer goes to the list it was
    // asked for even if the operator changes tabs meanwhile.
    const ListTab tab = shownTab();
    VehicleGrid& grid = gridOf(tab);
    try {
        // Emptied before the query goes out: a failed or empty reply leaves an empty list, not the
        // rows of the last one. If this throws, nothing is queried.
        grid.resetRows();
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        return;
    }
    // The query goes out on the lists' own exchange thread; a refresh asked for meanwhile
    // makes this answer stale, and only the latest one fills the grid.
    const int generation = ++m_generation;
    const TabQuery query = queryOf(tab);
    // Shared by both lambdas: the work writes the reply, the completion reads it, and it outlives
    // this call.
    auto replyText = std::make_shared<std::string>();
    // Stands in when setExchanges was not called; the work and its completion then run within this
    // call.
    static InlineExchanges atOnce;
    (m_exchanges ? *m_exchanges : static_cast<Exchanges&>(atOnce)).run(
        kListExchanges,
        [replyText, backend = &m_backend, base = m_settings.serverIp, query] {
            *replyText = backend->query(base, "", query.orderby, query.finished, query.statusCode, query.statusCodeList,
                                        "", "", "", query.pageSize, 1);
        },
        [this, replyText, generation, tab, query] {
            // If refresh 7 is still out when refresh 8 starts, m_generation is 8 when the answer
            // to 7 arrives, and that answer is dropped.
            if (generation == m_generation)
                fillGrid(tab, query.pageSize, *replyText);
        });
}

// Writes rows only for a reply that parses, has code 0 and holds a non-empty array at result.list.
// Every other case leaves the grid as refreshVehicleList emptied it.
void VehicleLists::fillGrid(ListTab tab, int pageSize, const std::string& replyText)
{
    VehicleGrid& grid = gridOf(tab);
    try {
        auto reply = parseJson(replyText);
        if (!reply || replyCodeOf(*reply) != 0) {
            writeFailLog(replyText);
            return;
        }
        // Points into reply, whose entries are moved out one by one below, so reply has to live
        // until the loop is done.
        Json* list = nullptr;
        if (const auto result = reply->find("result"); result != reply->end() && result->is_object()) {
            if (const auto found = result->find("list"); found != result->end() && found->is_array())
                list = &*found;
        }
        if (!list || list->empty())
            return;

        // A backend that ignores the page size asked for gets no more rows than that.
        const int rows = static_cast<int>(std::min<std::size_t>(list->size(), static_cast<std::size_t>(pageSize)));
        // At least one row here, as an empty list has returned already. With a page size of 30, 45
        // entries give 30 rows.
        grid.setDataRowCount(rows);
        for (int row = 0; row < rows; ++row) {
            // Moved, never copied: copying a JSON value walks it recursively, and an entry
            // nested deeply enough would overflow the stack before the order could guard it.
            const WeighOrder order(std::move((*list)[static_cast<std::size_t>(row)]));
            // Set apart from the others because the loop starts at the plate, column 5; columns 1
            // to 4 are not taken from the order here.
            grid.setCell(row, VehicleGrid::ColId, q(order.text(grid.columnKey(VehicleGrid::ColId).toStdString())));
            for (int column = VehicleGrid::ColPlate; column < VehicleGrid::kColumnCount; ++column) {
                const QString key = grid.columnKey(column).trimmed();
                // A column whose key is blank has no order value, so its cell is left alone.
                if (!key.isEmpty())
                    grid.setCell(row, column, q(order.text(key.toStdString())));
            }
            // The quantity is stored formatted, so a reprint, which reads this cell, gets the
            // formatted text too. An empty one stays empty.
            const QString quantity = grid.cell(row, VehicleGrid::ColOrderQuantity);
            if (!quantity.isEmpty())
                grid.setCell(row, VehicleGrid::ColOrderQuantity, q(formatWeightText(quantity.toStdString())));
            // Orders that have not arrived have no ticket to reprint; reprint() turns that tab
            // away as well.
            if (tab != ListTab::NotArrived)
                grid.setRowButton(row);
        }
    } catch (const std::exception& error) {
        // Rows written before the exception stay in the grid.
        writeErrorLog(error.what());
    }
}

// The bare numbers are grid columns and must stay in step with VehicleGrid's layout: 24 is
// ColOrderNumber, 15 ColArriveWeighAmount, 38 ColOrderQuantity. A column moved there without a
// change here would put the wrong value on the ticket. Every value is passed as text, weights
// included.
WeighOrder printRecordOfRow(const VehicleGrid& grid, int row, const std::string& currentTime)
{
    auto cell = [&](int column) { return grid.cell(row, column).toStdString(); };
    nlohmann::json record = nlohmann::json::object();
    record["currentTime"] = currentTime;
    record["orderType"] = cell(25);
    record["orderNumber"] = cell(24);
    record["orderUserCode"] = cell(29);
    record["orderUserName"] = cell(30);
    record["orderUserMobile"] = cell(31);
    record["tName"] = cell(33);
    record["tMobile"] = cell(34);
    record["tAddress"] = cell(32);
    record["typeProject"] = cell(35);
    record["codeProject"] = cell(36);
    record["nameProject"] = cell(37);
    record["orderQuantity"] = cell(38);
    record["isBag"] = cell(39);
    record["bagNumber"] = cell(40);
    record["payTime"] = cell(26);
    record["remark"] = cell(VehicleGrid::ColNote);
    record["materialName"] = cell(10);
    // A fixed unit, not read from the row.
    record["materialUnit"] = "吨";
    record["materialGG"] = cell(11);
    record["id"] = cell(VehicleGrid::ColId);
    record["carNumber"] = cell(VehicleGrid::ColPlate);
    record["driver"] = cell(6);
    record["driverMobile"] = cell(7);
    record["leaveTime"] = cell(21);
    record["arriveWeighAmount"] = cell(15);
    record["leaveWeighAmount"] = cell(18);
    record["realQuantity"] = cell(20);
    record["arriveTime"] = cell(13);
    record["statusCode"] = cell(VehicleGrid::ColStatusCode);
    record["arriveNo"] = cell(12);
    record["leaveNo"] = cell(22);
    record["printStatus"] = "补打";
    return WeighOrder(std::move(record));
}

void VehicleLists::reprint(int row)
{
    VehicleGrid& grid = activeGrid();
    const ListTab tab = shownTab();
    // The footer lies after the data rows, so this check keeps it out too.
    if (row < 0 || row >= grid.dataRowCount())
        return;
    grid.setCurrentCell(row, VehicleGrid::ColOperation);
    // The one row of an empty list has neither plate nor id.
    if (grid.cell(row, VehicleGrid::ColPlate).trimmed().isEmpty() || grid.cell(row, VehicleGrid::ColId).trimmed().isEmpty())
        return;
    if (tab == ListTab::NotArrived)
        return;
    // Taken from the cells now and copied into both lambdas, so a refresh during printing changes
    // neither the ticket nor what is settled.
    const WeighOrder record = printRecordOfRow(grid, row, timeText(m_clock));
    if (tab == ListTab::Present) {
        // The on-site list asks for status codes 2, 3 and 4. An order at 2 is refused for want of
        // a tare weight; 3 and 4 go on to print.
        if (record.statusCode() == "2") {
            m_prompts.message(grid.window(), QStringLiteral("提示"), QStringLiteral("必须有皮重 才能打印小票!"),
                              Prompts::Icon::Warning);
            return;
        }
    }
    // The ticket goes out on the station's printing thread, after any lane's ticket in hand;
    // the window does not wait for the office or the print system.
    static InlineExchanges atOnce;
    // The list decides the kind of ticket: on-site rows print a loading ticket, departed ones an
    // outbound ticket, which alone is settled afterwards.
    const bool loading = tab == ListTab::Present;
    (m_exchanges ? *m_exchanges : static_cast<Exchanges&>(atOnce))
        .run(
            kPrintExchanges,
            [printer = &m_printer, record, loading] {
                if (loading)
                    printer->printLoadingTicket("PrintOut", &record, true);
                else
                    printer->printOutboundTicket("PrintOut", &record, true);
            },
            [this, record, loading] {
                if (!loading && m_hooks.settle)
                    m_hooks.settle(record);
            });
}

// Receives double clicks on any cell of the on-site list, but goes past selecting the cell only
// for the arrival weight of a row with a plate.
void VehicleLists::correctArrivalWeight(int row, int column)
{
    if (row < 0 || row >= m_present.dataRowCount())
        return;
    m_present.setCurrentCell(row, column);
    if (m_present.cell(row, VehicleGrid::ColPlate).isEmpty() || column != VehicleGrid::ColArriveWeighAmount)
        return;
    // The password box is modal but the window keeps working behind it: a timer or a plate
    // event can refill the list meanwhile, so the order is taken from the row now.
    const std::string id = m_present.cell(row, VehicleGrid::ColId).trimmed().toStdString();
    QString password;
    if (!m_prompts.inputBox(m_present.window(), QStringLiteral("请输入密码"), QStringLiteral("print的密码:"), password,
                            true))
        return;
    // The password is checked by a backend login as the user "print", which gets its lower-case
    // hex MD5.
    if (!m_backend.login(m_settings.serverIp, "print", md5LowerHex(password.toStdString()), false)) {
        m_prompts.message(m_present.window(), QStringLiteral("提示"), QStringLiteral("密码错误！"),
                          Prompts::Icon::Error);
        return;
    }
    // Reloads only after a save. The list refreshed is the one in front by then, which need not be
    // the on-site list.
    if (m_hooks.editArrivalWeight && m_hooks.editArrivalWeight(id))
        refreshVehicleList();
}

} // namespace station
