/*
 * Runs the three vehicle lists against a scripted HTTP server, from the query a tab sends to the
 * rows, buttons, tickets and corrections that follow from the reply. The transport, the backend
 * client and the grids are the real ones; the prompts, the ticket printer and the hooks record
 * what they were asked. A test scripts a reply, chooses a tab, refreshes, and then looks at the
 * grid and at the requests the server received. Replies include empty, failed, misshapen,
 * oversized and very deeply nested lists, none of which may leave the list unusable.
 */
#include "ShellTestSupport.h"
#include "record/WeighOrder.h"
#include "services/BackendApi.h"
#include "services/Clock.h"
#include "services/HttpTransport.h"
#include "station/VehicleGrid.h"
#include "station/VehicleLists.h"
#include "support/RecordingTicketPrinter.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempStation.h"
#include "util/StationSettings.h"
#include "util/TextUtils.h"

#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace station::test {
namespace {

const char* const kLogin = "/api/weigh/json/login";
const char* const kQuery = "/api/weigh/json/query";

// Builds one order as JSON by joining text. Nothing is escaped, so id and plate must not contain
// quotes or backslashes. A non-empty extra is placed before the closing brace as it is and must
// begin with its own comma, as in ,"flag":"x".
std::string order(const std::string& id, const std::string& plate, const std::string& status,
                  const std::string& extra = {})
{
    return "{\"id\":\"" + id + "\",\"carNumber\":\"" + plate + "\",\"statusCode\":\"" + status +
           "\",\"driver\":\"王五\",\"orderQuantity\":\"30.50000\",\"arriveWeighAmount\":\"15.2\"," +
           "\"orderType\":\"0\",\"isBag\":\"1\",\"note\":\"急\",\"orderNumber\":\"SO-" + id + "\"" + extra + "}";
}

std::string listReply(const std::vector<std::string>& orders)
{
    std::string list;
    // The comma goes before each order but the first, so an empty vector gives a valid empty list.
    for (const std::string& o : orders)
        list += (list.empty() ? "" : ",") + o;
    return "{\"code\":0,\"msg\":\"\",\"result\":{\"list\":[" + list + "]}}";
}

// Wires the lists to real widgets and a backend that has logged in through the scripted server.
// The lists object refers to the other members, so it is declared last: it is built when they
// exist and destroyed before they go.
class VehicleListsTest : public ::testing::Test {
protected:
    VehicleListsTest()
    {
        // The first grid needs its columns before the other two can copy them.
        first.buildColumns();
        left.copyColumnsFrom(first, false);
        notArrived.copyColumnsFrom(first, true);
        // The order of these calls fixes the tab numbers the tests use: 0 on site, 1 left, 2 not
        // arrived.
        pages.addTab(&first, QStringLiteral("在场车辆"));
        pages.addTab(&left, QStringLiteral("已离场"));
        pages.addTab(&notArrived, QStringLiteral("未入场"));
        // Address and account have to be set, and the login reply scripted, before startupLogin
        // sends its request.
        settings.serverIp = server.url("/");
        settings.userNo = "car";
        settings.password = "pw";
        server.scriptJson(kLogin, R"({"code":0,"msg":"","result":{"user":"张三","Client":"c1","Token":"t1"}})");
        loggedIn = backend.startupLogin();
        // Forgets the login request, so a test counts only what it caused itself.
        server.clearRequests();
    }
    ~VehicleListsTest() override
    {
        // removeTab takes a page out without deleting it, which suits grids that are members of
        // this fixture. Counting down keeps the remaining indexes valid.
        for (int i = pages.count() - 1; i >= 0; --i)
            pages.removeTab(i);
    }

    nlohmann::json lastQuery() const
    {
        const auto requests = server.requestsTo(kQuery);
        // Without a query so far the result is a null JSON value, not a parse error.
        return requests.empty() ? nlohmann::json() : nlohmann::json::parse(requests.back().body);
    }

    std::string failLog() const { return station.logText("FailLog_"); }

    TempStation station;
    ScriptedHttpServer server;
    CurlHttpTransport transport;
    SystemClock clock;
    StationSettings settings;
    BackendApi backend{transport, clock, settings};
    RecordingPrompts prompts;
    RecordingTicketPrinter printer;
    bool loggedIn = false;
    std::vector<std::string> settled;
    std::vector<std::string> edited;
    // What the edit hook answers: true means the correction was saved, and the list is then
    // expected to refresh.
    bool editSaves = false;

    QTabWidget pages;
    VehicleGrid first{QStringLiteral("AdvGrid1")};
    VehicleGrid left{QStringLiteral("AdvGrid2")};
    VehicleGrid notArrived{QStringLiteral("AdvGrid3")};
    QLabel user;
    QLabel message;
    VehicleLists lists{pages, first, left, notArrived, user, message, backend, settings, prompts, printer, clock,
                       VehicleLists::Hooks{
                           [this](const WeighOrder& o) { settled.push_back(o.id()); },
                           [this](const std::string& id) {
                               edited.push_back(id);
                               return editSaves;
                           },
                           [] { return true; },
                           [this] { return loggedIn; },
                       }};
};

// The same two orders are sent for each tab, so what differs is the query and whether the rows get
// buttons. Choosing orders is left to the server; the lists only pass on the filter.
TEST_F(VehicleListsTest, Refresh_QueriesPerTabAndFillsRowsWithButtons)
{
    struct Case {
        int tab;
        std::string orderby;
        int pageSize;
        nlohmann::json filter; // the keys that select the tab's orders
        bool buttons;
    };
    // The tabs differ in sort key, page size and filter. On site asks for several status codes at
    // once, while not arrived also demands unfinished orders and gets no buttons.
    const std::vector<Case> cases = {
        {0, "4", 9999, {{"statusCodeList", {2, 3, 4}}}, true},
        {1, "6", 30, {{"statusCode", "5"}}, true},
        {2, "1", 50, {{"statusCode", "0"}, {"finished", false}}, false},
    };
    server.scriptJson(kQuery, listReply({order("7", "闽A11111", "3"), order("8", "闽B22222", "4")}));
    ASSERT_TRUE(loggedIn);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tab);
        pages.setCurrentIndex(c.tab);
        lists.refreshVehicleList();
        const nlohmann::json query = lastQuery();
        EXPECT_EQ(query["orderby"], c.orderby);
        EXPECT_EQ(query["pageSize"], c.pageSize);
        EXPECT_EQ(query["pageNumber"], 1);
        EXPECT_FALSE(query.contains("orderType"));
        // Only the keys named in the case are compared, so further keys in the query do not matter
        // here.
        for (const auto& [key, value] : c.filter.items())
            EXPECT_EQ(query[key], value) << key;

        VehicleGrid& grid = lists.activeGrid();
        ASSERT_EQ(grid.dataRowCount(), 2);
        EXPECT_EQ(grid.cell(0, VehicleGrid::ColId), "7");
        EXPECT_EQ(grid.cell(1, VehicleGrid::ColPlate), "闽B22222");
        EXPECT_EQ(grid.cell(0, VehicleGrid::ColNote), "急");
        // The reply said 30.50000. The quantity is already shortened when the row is filled, so
        // the stored cell itself holds 30.5.
        EXPECT_EQ(grid.cell(0, VehicleGrid::ColOrderQuantity), "30.5");
        EXPECT_EQ(grid.cell(0, VehicleGrid::ColRowNumber), "1");
        EXPECT_EQ(grid.cell(1, VehicleGrid::ColRowNumber), "2");
        EXPECT_EQ(grid.cell(0, 23), ""); // the print time has no key
        EXPECT_EQ(grid.rowButton(0) != nullptr, c.buttons);
        EXPECT_EQ(grid.displayText(grid.footerRow(), VehicleGrid::ColDriver), "2");
    }
    EXPECT_EQ(user.text(), "张三");
}

// The steps share one grid and build on each other: it first holds a vehicle, so that a later
// empty row shows the old content was cleared.
TEST_F(VehicleListsTest, Refresh_EmptyListErrorReplyAndNoLogin)
{
    server.scriptJson(kQuery, listReply({order("7", "闽A11111", "3")}));
    lists.refreshVehicleList();
    ASSERT_EQ(first.dataRowCount(), 1);
    EXPECT_EQ(first.displayText(first.footerRow(), VehicleGrid::ColDriver), "1");

    server.scriptJson(kQuery, R"({"code":0,"result":{"list":[]}})");
    // A leftover message, so that the empty label below proves the refresh cleared it.
    message.setText(QStringLiteral("old"));
    lists.refreshVehicleList();
    EXPECT_EQ(first.dataRowCount(), 1);
    EXPECT_EQ(first.cell(0, VehicleGrid::ColPlate), "");
    EXPECT_EQ(first.cell(0, VehicleGrid::ColRowNumber), "1");
    EXPECT_EQ(first.rowButton(0), nullptr);
    EXPECT_TRUE(message.text().isEmpty());
    // The one empty row is there for the cursor; it is no vehicle.
    EXPECT_EQ(first.displayText(first.footerRow(), VehicleGrid::ColDriver), "0");

    server.scriptJson(kQuery, R"({"code":500,"msg":"数据库忙"})");
    lists.refreshVehicleList();
    EXPECT_EQ(first.dataRowCount(), 1);
    // An error reply is not shown in a message box here; its text is looked for in the failure
    // log.
    EXPECT_NE(failLog().find("数据库忙"), std::string::npos);
    EXPECT_EQ(first.displayText(first.footerRow(), VehicleGrid::ColDriver), "0");

    // A reply that is not the expected shape leaves the grid as it is, nothing raised.
    server.scriptJson(kQuery, R"({"code":0,"result":{"list":"nope"}})");
    lists.refreshVehicleList();
    EXPECT_EQ(first.dataRowCount(), 1);

    // Not logged in: nothing is asked and the rows stay.
    server.scriptJson(kQuery, listReply({order("9", "闽C3", "2")}));
    lists.refreshVehicleList();
    ASSERT_EQ(first.cell(0, VehicleGrid::ColPlate), "闽C3");
    // The hook reads this flag whenever it is asked, so the change takes effect at the next
    // refresh.
    loggedIn = false;
    server.clearRequests();
    lists.refreshVehicleList();
    EXPECT_EQ(user.text(), "未知 --- 首次未登录");
    // Nothing at all was sent, not even an attempt to log in.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(first.cell(0, VehicleGrid::ColPlate), "闽C3");
}

// The server ignores the page size and sends 34 orders where 30 were asked for. The list keeps the
// first 30, so row 29 holds id 30 and the last four are dropped.
TEST_F(VehicleListsTest, Refresh_TakesNoMoreRowsThanThePageAskedFor)
{
    std::vector<std::string> orders;
    for (int i = 1; i <= 34; ++i)
        orders.push_back(order(std::to_string(i), "闽A" + std::to_string(i), "5"));
    server.scriptJson(kQuery, listReply(orders));
    pages.setCurrentIndex(1);
    lists.refreshVehicleList();
    ASSERT_EQ(lastQuery()["pageSize"], 30);
    ASSERT_EQ(left.dataRowCount(), 30);
    EXPECT_EQ(left.cell(29, VehicleGrid::ColId), "30");
    EXPECT_EQ(left.cell(29, VehicleGrid::ColRowNumber), "30");
    // The last row kept is complete, with its button as well.
    EXPECT_NE(left.rowButton(29), nullptr);
    EXPECT_EQ(left.displayText(left.footerRow(), VehicleGrid::ColDriver), "30");
}

// Code that goes one call deeper for each level could run out of stack on such an entry. The test
// accepts two outcomes, refusing the whole reply or taking the order without the field, as long as
// the program goes on.
TEST_F(VehicleListsTest, Refresh_SurvivesAnEntryNestedHundredsOfThousandsDeep)
{
    const std::size_t depth = 200000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    // The order already has a note, and extra repeats the key with the nested value. The empty
    // note expected below therefore means the later value replaced the first one.
    server.scriptJson(kQuery, listReply({order("7", "闽A11111", "3", ",\"flag\":\"x\",\"note\":" + deep),
                                         order("8", "闽B22222", "3")}));
    lists.refreshVehicleList();
    if (first.cell(0, VehicleGrid::ColPlate).isEmpty()) {
        // Refused as a whole where the reply is read: the list shows nothing, as for any bad reply.
        EXPECT_EQ(first.dataRowCount(), 1);
        EXPECT_EQ(first.rowButton(0), nullptr);
    } else {
        // Taken: the order shows, the unreadable field reads empty.
        ASSERT_EQ(first.dataRowCount(), 2);
        EXPECT_EQ(first.cell(0, VehicleGrid::ColId), "7");
        // The flag stands before the nested value in the same order and must still be read.
        EXPECT_EQ(first.cell(0, 44), "x");
        EXPECT_EQ(first.cell(0, VehicleGrid::ColNote), "");
        EXPECT_EQ(first.cell(1, VehicleGrid::ColPlate), "闽B22222");
    }

    // The list still works afterwards.
    server.scriptJson(kQuery, listReply({order("9", "闽C3", "2")}));
    lists.refreshVehicleList();
    EXPECT_EQ(first.cell(0, VehicleGrid::ColPlate), "闽C3");
}

// Both orders carry the same arrival weight of 15.2 and differ in status. It is status 2, entered
// but not weighed, that refuses the ticket, while status 3 prints.
TEST_F(VehicleListsTest, Reprint_RefusedWithoutArrivalWeightOnSite)
{
    server.scriptJson(kQuery, listReply({order("7", "闽A11111", "2"), order("8", "闽B22222", "3")}));
    lists.refreshVehicleList();
    first.rowButton(0)->click();
    EXPECT_EQ(prompts.texts(), QStringList{"必须有皮重 才能打印小票!"});
    EXPECT_TRUE(printer.tickets.empty());

    first.rowButton(1)->click();
    // One ticket after two clicks: the refused one never reached the printer.
    ASSERT_EQ(printer.tickets.size(), 1u);
    const auto& ticket = printer.tickets[0];
    EXPECT_EQ(ticket.kind, RecordingTicketPrinter::Kind::Loading);
    EXPECT_EQ(ticket.outputMode, "PrintOut");
    EXPECT_TRUE(ticket.interactive);
    const nlohmann::json record = nlohmann::json::parse(ticket.orderJson);
    EXPECT_EQ(record["id"], "8");
    EXPECT_EQ(record["carNumber"], "闽B22222");
    EXPECT_EQ(record["printStatus"], "补打");
    // The ticket's remark is taken from the order's note, which the reply gave as 急.
    EXPECT_EQ(record["remark"], "急");
    EXPECT_EQ(record["materialUnit"], "吨");
    EXPECT_EQ(record["arriveWeighAmount"], "15.2");
    // The clock is the real one, so only the length is checked: a time such as 2026-12-14 08:05:09
    // has 19 characters.
    EXPECT_EQ(record["currentTime"].get<std::string>().size(), 19u);
    // Reprinting for a vehicle still on site must not settle its order.
    EXPECT_TRUE(settled.empty());
}

// The tab decides what a reprint does: for a vehicle that has left it prints the outbound ticket
// and also passes the order to the settle hook.
TEST_F(VehicleListsTest, Reprint_LeftVehiclePrintsTheOutboundTicketAndSettles)
{
    server.scriptJson(kQuery, listReply({order("11", "闽A11111", "5")}));
    pages.setCurrentIndex(1);
    lists.refreshVehicleList();
    left.rowButton(0)->click();
    ASSERT_EQ(printer.tickets.size(), 1u);
    EXPECT_EQ(printer.tickets[0].kind, RecordingTicketPrinter::Kind::Outbound);
    EXPECT_EQ(settled, std::vector<std::string>{"11"});

    // The not-arrived list has no buttons, and its operation column does nothing.
    pages.setCurrentIndex(2);
    server.scriptJson(kQuery, listReply({order("12", "闽A2", "0")}));
    lists.refreshVehicleList();
    // Called directly because this list has no button to click. The count stays at the one ticket
    // printed before.
    lists.reprint(0);
    EXPECT_EQ(printer.tickets.size(), 1u);
}

// Walks through the conditions in the order they are met: the right column, a row with a plate, a
// password entered, and the password accepted. The edit hook is reached only after the last of
// them.
TEST_F(VehicleListsTest, Correction_NeedsTheArrivalWeightColumnAndThePrintPassword)
{
    server.scriptJson(kQuery, listReply({order("7", "闽A11111", "3"), order("8", "", "3")}));
    lists.refreshVehicleList();

    // The row is a valid one but the column is not the arrival weight, so not even the password is
    // asked for.
    lists.correctArrivalWeight(0, VehicleGrid::ColPlate);
    lists.correctArrivalWeight(1, VehicleGrid::ColArriveWeighAmount); // no plate
    EXPECT_TRUE(prompts.inputPrompts.empty());

    // Cancelled: nothing asked of the backend.
    server.clearRequests();
    // No input is queued, so the password box counts as cancelled.
    lists.correctArrivalWeight(0, VehicleGrid::ColArriveWeighAmount);
    EXPECT_EQ(prompts.inputPrompts, std::vector<QString>{"print的密码:"});
    EXPECT_EQ(server.requestCount(), 0u);

    server.scriptJson(kLogin, R"({"code":1,"msg":"密码不对"})");
    prompts.inputs = {QStringLiteral("wrong")};
    lists.correctArrivalWeight(0, VehicleGrid::ColArriveWeighAmount);
    EXPECT_EQ(prompts.texts(), QStringList{"密码错误！"});
    ASSERT_FALSE(server.requestsTo(kLogin).empty());
    const nlohmann::json login = nlohmann::json::parse(server.requestsTo(kLogin).back().body);
    // The password is checked by a login as the user print, and it is sent as an MD5 hash in
    // lower-case hex, not as typed.
    EXPECT_EQ(login["user"], "print");
    EXPECT_EQ(login["password"], md5LowerHex("wrong"));
    EXPECT_TRUE(edited.empty());

    // The check leaves the station's own login alone.
    server.scriptJson(kLogin, R"({"code":0,"result":{"user":"print","Client":"c2","Token":"t2"}})");
    prompts.inputs = {QStringLiteral("right")};
    editSaves = true;
    server.clearRequests();
    lists.correctArrivalWeight(0, VehicleGrid::ColArriveWeighAmount);
    EXPECT_EQ(edited, std::vector<std::string>{"7"});
    // The check received its own client and token, c2 and t2, yet the station must remain logged
    // in as the user from startup.
    EXPECT_EQ(backend.loginState().user, "张三");
    EXPECT_EQ(server.requestsTo(kQuery).size(), 1u); // saved, so the list is refreshed
}

// Row numbers do not survive a refresh, so the order has to be fixed by its id before the password
// box opens.
TEST_F(VehicleListsTest, Correction_EditsTheOrderThatWasClickedEvenWhenTheListIsRefilledMeanwhile)
{
    server.scriptJson(kQuery, listReply({order("7", "闽A11111", "3"), order("8", "闽B22222", "3")}));
    lists.refreshVehicleList();
    server.scriptJson(kLogin, R"({"code":0,"result":{"user":"print","Client":"c2","Token":"t2"}})");
    prompts.inputs = {QStringLiteral("right")};
    // The list is refreshed behind the password box and comes back in another order.
    prompts.duringInput = [this] {
        // Swaps the two orders while the box is open, so that row 0 changes from order 7 to order
        // 8.
        server.scriptJson(kQuery, listReply({order("8", "闽B22222", "3"), order("7", "闽A11111", "3")}));
        lists.refreshVehicleList();
    };
    lists.correctArrivalWeight(0, VehicleGrid::ColArriveWeighAmount);
    // Makes sure the refill really happened, as the check on the edited id would otherwise pass
    // without testing anything.
    ASSERT_EQ(first.cell(0, VehicleGrid::ColId), "8");
    EXPECT_EQ(edited, std::vector<std::string>{"7"});
}

} // namespace
} // namespace station::test
