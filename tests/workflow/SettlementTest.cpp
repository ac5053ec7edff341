/*
 * Exercises the leave lane's closing sequence: fetch the order, print its ticket, settle it with
 * the backend's tcheck call, then open the barrier. Each step runs only if the one before it
 * succeeded, and the tests break the chain at each point to see that nothing later happens.
 * Results are read from four places: the requests the scripted backend received, the tickets the
 * printer was given, the status bar messages and the exit camera's lane messages, where the
 * barrier shows up as "gate". The last test swaps the recording printer for the real ticket
 * engine.
 */
#include "workflow/Settlement.h"

#include "printing/PrintSpooler.h"
#include "printing/PrintUi.h"
#include "printing/SpreadsheetRenderer.h"
#include "printing/TemplateTicketPrinter.h"
#include "record/WeighOrder.h"
#include "services/DailyLog.h"
#include "support/LaneRig.h"
#include "workflow/StationContext.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace station::test {
namespace {

using Messages = std::vector<std::string>;

constexpr const char* kPlate = "闽A379NK";

nlohmann::json record(const std::string& id)
{
    return {{"id", id},
            {"carNumber", kPlate},
            {"orderType", "0"},
            {"statusCode", "4"},
            {"arriveWeighAmount", "15.2"},
            {"leaveWeighAmount", "45.7"},
            {"realQuantity", "30.5"},
            {"leaveTime", "2026-12-14 12:01:02"},
            {"leaveNo", "L-0042"}};
}

// The id is the only part that varies, and it must come back in the tcheck body.
std::string orderList(const std::string& id)
{
    return nlohmann::json{{"code", 0}, {"result", {{"list", {record(id)}}}}}.dump();
}

std::string reply(int code, const std::string& msg = "")
{
    return nlohmann::json{{"code", code}, {"msg", msg}}.dump();
}

class SettlementTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One station folder at a time: each points LANECAM_HOME at itself while it lives.
        TearDown();
        // Monitor mode is not enough here: the exit side is under test, so the rig runs as the
        // leave station.
        rig = std::make_unique<LaneRig>(StationMode::Leave);
        rig->settings.outputOpenGate = true;
        // The plate cameras carry both the display texts and the barrier pulse, which
        // exitMessages() reads back.
        rig->openPlateCameras();
        settlement = std::make_unique<Settlement>(rig->context);
    }

    // The settlement works on the rig's context, so it is released before the rig.
    void TearDown() override
    {
        settlement.reset();
        rig.reset();
    }

    void scriptQuery(const std::string& body) { rig->backendServer.scriptJson(rig->backendPath("query"), body); }
    void scriptTcheck(const std::string& body) { rig->backendServer.scriptJson(rig->backendPath("tcheck"), body); }
    // An HTTP 500 is what the code under test treats as an interrupted service, which is retried,
    // unlike a refusal that arrives as a normal reply with a nonzero code.
    void scriptDown(const std::string& operation)
    {
        rig->backendServer.script(rig->backendPath(operation), ScriptedReply::text("down", 500));
    }

    // Waits for the whole sequence including retries, so the checks that follow see its final
    // state.
    bool printLeaveTicket(const std::string& id = "701")
    {
        return settlement->printLeaveTicket(id, rig->cameras.leavePlateCamera.get(), rig->context.retries()).get();
    }

    Messages exitMessages() { return rig->laneMessages(rig->exitCamera); }
    std::size_t requests(const std::string& operation) { return rig->backendRequests(operation).size(); }

    std::unique_ptr<LaneRig> rig;
    std::unique_ptr<Settlement> settlement;
};

TEST_F(SettlementTest, PrintLeaveTicket_SettlementAnswers)
{
    struct Case {
        const char* name;
        // The last scripted reply keeps being served, so a single "500" covers every attempt.
        std::vector<std::string> tcheck; // scripted in order; a 500 stands for "down"
        bool openGate;
        bool result;
        std::size_t tchecks;
        Messages statusBar;
        Messages display;
    };
    // Codes 125 and 1 are reported, the first with a fixed text and the second with the backend's
    // own; code 7 stays silent. Refusals are asked once, interruptions up to four times: the first
    // try and three retries. The status bar names the interrupted step in brackets, the lane
    // display leaves that out.
    const std::vector<Case> cases = {
        {"accepted", {reply(0)}, true, true, 1, {}, {"gate"}},
        {"accepted, barrier left to the operator", {reply(0)}, false, true, 1, {}, {}},
        {"T+ refused", {reply(125, "T+ 接口异常")}, true, false, 1, {"T+结算失败,请标记"},
         {"display1:T+结算失败,请标记"}},
        {"refused with its text", {reply(1, "单据已结算")}, true, false, 1, {"单据已结算"}, {"display1:单据已结算"}},
        {"other refusal is silent", {reply(7, "x")}, true, false, 1, {}, {}},
        {"interrupted then accepted", {"500", reply(0)}, true, true, 2, {}, {"gate"}},
        {"interrupted throughout", {"500"}, true, false, 4, {"服务中断,请等下再试(更改结算状态)"},
         {"display1:服务中断,请等下再试"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        rig->settings.outputOpenGate = c.openGate;
        scriptQuery(orderList("701"));
        for (const std::string& body : c.tcheck) {
            if (body == "500")
                scriptDown("tcheck");
            else
                scriptTcheck(body);
        }

        EXPECT_EQ(printLeaveTicket(), c.result);
        // One ticket whatever the settlement does: retrying tcheck must not print again, and a
        // refusal comes too late to prevent the print.
        ASSERT_EQ(rig->printer.tickets.size(), 1u);
        EXPECT_EQ(requests("tcheck"), c.tchecks);
        EXPECT_EQ(nlohmann::json::parse(rig->backendRequests("tcheck").front().body), (nlohmann::json{{"id", "701"}}));
        EXPECT_EQ(rig->ui.messages, c.statusBar);
        EXPECT_EQ(exitMessages(), c.display);
    }
}

TEST_F(SettlementTest, PrintLeaveTicket_FetchFailuresPrintNothing)
{
    struct Case {
        const char* name;
        std::string query; // "500" stands for an interrupted backend
        std::size_t queries;
        Messages statusBar;
        Messages display;
    };
    // An empty list and a missing list both count as an unknown order and are reported. A refusal
    // or an unreadable reply ends silently after one query; only an interruption is retried, to
    // four queries in all.
    const std::vector<Case> cases = {
        {"no such order", nlohmann::json{{"code", 0}, {"result", {{"list", nlohmann::json::array()}}}}.dump(), 1,
         {"车牌号不存在！(无法打印)"}, {}},
        {"reply without a list", R"({"code":0,"result":{}})", 1, {"车牌号不存在！(无法打印)"}, {}},
        {"refused", reply(9, "x"), 1, {}, {}},
        {"unreadable reply", "<html>", 1, {}, {}},
        {"interrupted throughout", "500", 4, {"服务中断,请等下再试(离场打印)"}, {"display1:服务中断,请等下再试"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.query == "500")
            scriptDown("query");
        else
            scriptQuery(c.query);

        EXPECT_FALSE(printLeaveTicket());
        EXPECT_EQ(requests("query"), c.queries);
        EXPECT_TRUE(rig->printer.tickets.empty());
        // No order means no ticket, and without a ticket nothing may be settled.
        EXPECT_EQ(requests("tcheck"), 0u);
        EXPECT_EQ(rig->ui.messages, c.statusBar);
        EXPECT_EQ(exitMessages(), c.display);
    }
}

TEST_F(SettlementTest, PrintLeaveTicket_RejectedTokenLogsInAgainBeforeTheRetry)
{
    ASSERT_TRUE(rig->backend.startupLogin());
    // The first query is answered with 403, the rejected token, and the second with the order, so
    // the retry has to happen for the print to succeed.
    scriptQuery(reply(403));
    scriptQuery(orderList("701"));
    scriptTcheck(reply(0));

    EXPECT_TRUE(printLeaveTicket());
    EXPECT_EQ(requests("query"), 2u);
    // The start-up login, then the one forced by the rejected token before tcheck.
    EXPECT_EQ(requests("login"), 2u);
    EXPECT_EQ(requests("tcheck"), 1u);
}

TEST_F(SettlementTest, PrintLeaveTicket_FailedPrintNeitherSettlesNorOpens)
{
    scriptQuery(orderList("701"));
    // Settlement is scripted to succeed, so the absence of a tcheck request below comes from the
    // failed print alone.
    scriptTcheck(reply(0));
    rig->printer.result = false;

    EXPECT_FALSE(printLeaveTicket());
    // The printer was asked once; a failed print is not repeated.
    EXPECT_EQ(rig->printer.tickets.size(), 1u);
    EXPECT_EQ(requests("tcheck"), 0u);
    EXPECT_EQ(exitMessages(), Messages{});
}

TEST_F(SettlementTest, PrintLeaveTicket_BlankIdAsksNothing)
{
    // An id of nothing but spaces is refused up front, without even a query.
    EXPECT_FALSE(printLeaveTicket("   "));
    EXPECT_EQ(rig->backendServer.requestCount(), 0u);
}

TEST_F(SettlementTest, PrintLeaveTicket_DebugTracesOfTheLeaveInstance)
{
    rig->settings.debug = true;
    scriptQuery(orderList("701"));
    scriptTcheck(reply(0));
    ASSERT_TRUE(printLeaveTicket());

    const std::string log = rig->station.logText("FailLog_");
    // Searching from a given offset lets the last check find a second occurrence of the same text.
    const auto at = [&](const std::string& text, std::size_t from = 0) { return log.find(text, from); };
    const std::size_t start = at("离场服务 开始离场打印出库单");
    const std::size_t found = at("离场服务 调用模板打印出库单");
    const std::size_t settle = at("离场服务 开始调用T+结算单");
    // These must stop the test before the order is compared: npos is the largest size_t, so a
    // missing later entry would pass the less-than checks.
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(found, std::string::npos);
    ASSERT_NE(settle, std::string::npos);
    EXPECT_LT(start, found);
    EXPECT_LT(found, settle);
    EXPECT_NE(at("离场服务 开始调用T+结算单", settle + 1), std::string::npos) << "written again after the settlement";
}

TEST_F(SettlementTest, SettleOrder_RowOfTheLeftListAndNoOrder)
{
    scriptTcheck(reply(0));
    const WeighOrder order(record("733"));
    // The row's order is used as it is: its id 733 goes straight into tcheck, with no query and no
    // print.
    EXPECT_TRUE(settlement->settleOrder(&order, rig->cameras.leavePlateCamera.get(), rig->context.retries()).get());
    EXPECT_EQ(nlohmann::json::parse(rig->backendRequests("tcheck").at(0).body), (nlohmann::json{{"id", "733"}}));
    EXPECT_EQ(exitMessages(), Messages{}) << "settling alone never opens the barrier";

    // A null order yields false and sends nothing, so the count below stays at the one request
    // made above.
    EXPECT_FALSE(settlement->settleOrder(nullptr, rig->cameras.leavePlateCamera.get(), rig->context.retries()).get());
    EXPECT_EQ(requests("tcheck"), 1u);

    // Without a camera the messages go to the status bar only.
    scriptTcheck(reply(125));
    EXPECT_FALSE(settlement->settleOrder(&order, nullptr, rig->context.retries()).get());
    EXPECT_EQ(rig->ui.message, "T+结算失败,请标记");
}

// The real ticket engine on a station folder without templates.
class NoTemplatesPrinting : public PrintUi, public SpreadsheetRenderer, public PrintSpooler {
public:
    // Message boxes and status texts are kept apart, because the test has to tell a silent print
    // from one that talks to the operator.
    void showMessage(std::string_view text, std::string_view, MessageIcon) override { boxes.emplace_back(text); }
    void showStatus(std::string_view text) override { statuses.emplace_back(text); }
    void showPdfModal(const std::filesystem::path&, std::string_view) override { ++rendered; }
    void setBusy(bool) override {}
    void processEvents() override {}
    std::string windowCaption() const override { return "离场"; }

    // Claims that a renderer is present, so the missing template is what stops the print and not a
    // missing spreadsheet program.
    bool available() override { return true; }
    RenderResult renderPdf(const std::filesystem::path&, const std::filesystem::path&,
                           const std::function<void()>&) override
    {
        // Rendering, opening, previewing and spooling share one counter; a value of zero at the
        // end shows that none of them was reached.
        ++rendered;
        return {RenderStatus::Failed, "not expected"};
    }
    RenderResult openForUser(const std::filesystem::path&) override
    {
        ++rendered;
        return {RenderStatus::Failed, "not expected"};
    }

    std::vector<std::string> printerNames() override { return {}; }
    Result<int> printFile(const std::filesystem::path&, std::string_view, std::string_view) override
    {
        ++rendered;
        return Error{1, "not expected"};
    }

    Messages boxes;
    Messages statuses;
    int rendered = 0;
};

TEST_F(SettlementTest, MissingOutboundTemplate_NoSettlementAndBarrierClosed)
{
    // One object plays all three roles the printer needs, so a single set of counters sees
    // everything it does. It and the objects below are declared in dependency order, which
    // destroys the settlement before the context and printer it uses.
    NoTemplatesPrinting printing;
    TemplateTicketPrinter printer(rig->settings, static_cast<int>(StationMode::Leave), printing, printing, printing);
    // Shares all of the rig's parts except the printer, so requests, lane messages and status
    // texts are still read through the rig.
    StationContext context(StationMode::Leave, rig->settings, rig->backend, rig->transport, rig->processes,
                           rig->cameras, rig->clock, rig->wheel, rig->ui, printer, rig->journal);
    Settlement withTemplates(context);
    // Guards the premise: with a template in the station folder the test would prove nothing.
    ASSERT_FALSE(std::filesystem::exists(rig->station.path() / "销售出库单.xlsx"));
    scriptQuery(orderList("701"));
    // Scripted although the first print must not reach it; the settlement at the end is the one
    // that uses this reply.
    scriptTcheck(reply(0));

    EXPECT_FALSE(withTemplates.printLeaveTicket("701", rig->cameras.leavePlateCamera.get(), context.retries()).get());
    EXPECT_EQ(requests("tcheck"), 0u);
    EXPECT_EQ(exitMessages(), Messages{});
    EXPECT_TRUE(printing.boxes.empty()) << "the lane's own print stays silent";
    EXPECT_TRUE(rig->ui.messages.empty());
    EXPECT_EQ(printing.rendered, 0);

    // The list's row button asks interactively, is told, and settles all the same.
    const WeighOrder order(record("701"));
    EXPECT_FALSE(printer.printOutboundTicket("PrintOut", &order, true));
    EXPECT_EQ(printing.boxes, (Messages{"没有找到 【销售出库单.xlsx】 模板！"}));
    // Settling does not depend on the print that just failed: this call goes directly to tcheck.
    EXPECT_TRUE(withTemplates.settleOrder(&order, rig->cameras.leavePlateCamera.get(), context.retries()).get());
    // Exactly one, because the lane's own attempt above sent none.
    EXPECT_EQ(requests("tcheck"), 1u);
}

} // namespace
} // namespace station::test
