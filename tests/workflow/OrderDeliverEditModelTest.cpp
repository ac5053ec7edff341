/*
 * Drives the order-edit dialog's model against a scripted backend: a load fills the boxes and
 * decides which weight button is enabled, then a click sends the weight and returns an outcome for
 * the dialog. Each test scripts the replies first, loads order 701, clicks, and checks both the
 * outcome and the request bodies the server recorded. The fixture rebuilds rig and model together,
 * so replies and recorded requests never carry over from one table case to the next.
 */
#include "workflow/OrderDeliverEditModel.h"

#include "support/LaneRig.h"
#include "workflow/LaneTask.h"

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

// Mixes JSON types on purpose: the quantity is a number and the arrival weight a string, and both
// must end up as text in the boxes. The arrival scale number is blank so that the station's own
// scale has to fill it in.
nlohmann::json record(const std::string& statusCode)
{
    return {{"id", "701"},
            {"carNumber", "闽A379NK"},
            {"driver", "陈师傅"},
            {"driverMobile", "13800000000"},
            {"materialTCode", "P.O42.5"},
            {"materialName", "水泥"},
            {"materialGG", "散装"},
            {"orderNumber", "SO-1001"},
            {"orderUserName", "建工集团"},
            {"orderQuantity", 30.5},
            {"arriveWeighAmount", "15.2"},
            {"arriveWeighNumber", ""},
            {"statusCode", statusCode}};
}

// The inner braces make a one-element array of the order. The code is the string "0" here while
// reply() sends a number, so a load that works after this shows that a textual zero counts as
// success.
std::string orderList(const nlohmann::json& order)
{
    return nlohmann::json{{"code", "0"}, {"result", {{"list", {order}}}}}.dump();
}

std::string reply(int code, const std::string& msg = "")
{
    return nlohmann::json{{"code", code}, {"msg", msg}}.dump();
}

class OrderDeliverEditModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table tests call SetUp again for each case. Clearing first destroys the old model
        // and rig before new ones are built, whereas plain assignment would construct the new rig
        // while the old one was still alive.
        TearDown();
        rig = std::make_unique<LaneRig>(StationMode::Monitor);
        model = std::make_unique<OrderDeliverEditModel>(rig->backend, rig->settings);
    }

    void TearDown() override
    {
        // The model was built on the rig's backend and settings, so it has to go first.
        model.reset();
        rig.reset();
    }

    // The reply must be scripted before the load, and get() waits until the load has finished, so
    // the boxes can be read as soon as this returns.
    void loadOrder(const std::string& statusCode)
    {
        rig->backendServer.scriptJson(rig->backendPath("query"), orderList(record(statusCode)));
        model->load("701").get();
    }

    std::unique_ptr<LaneRig> rig;
    std::unique_ptr<OrderDeliverEditModel> model;
};

TEST_F(OrderDeliverEditModelTest, Load_FillsTheBoxesAndEnablesTheButtonOfTheStatus)
{
    struct Case {
        const char* statusCode;
        bool search; // "补充皮重"
        bool clear;  // "修改皮重"
    };
    // Only status 2 enables the supplement button and only status 3 the correction button; 4 and 5
    // leave both disabled.
    const std::vector<Case> cases = {{"2", true, false}, {"3", false, true}, {"4", false, false}, {"5", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("status ") + c.statusCode);
        SetUp();
        loadOrder(c.statusCode);
        EXPECT_EQ(model->searchEnabled(), c.search);
        EXPECT_EQ(model->clearEnabled(), c.clear);
        EXPECT_EQ(model->boxes().edt_statusCode, c.statusCode);
        EXPECT_FALSE(model->saved());
    }

    // Every case built a new rig, so only the query of the last case, status 5, is counted here.
    const auto query = rig->backendRequests("query");
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(query[0].body),
              (nlohmann::json{{"pageSize", 9999}, {"pageNumber", 1}, {"id", "701"}}));
    const OrderDeliverEditModel::Boxes& boxes = model->boxes();
    EXPECT_EQ(boxes.edt_carNumber, "闽A379NK");
    EXPECT_EQ(boxes.edt_driver, "陈师傅");
    EXPECT_EQ(boxes.edt_driverMobile, "13800000000");
    EXPECT_EQ(boxes.edt_materialTCode, "P.O42.5");
    EXPECT_EQ(boxes.edt_materialName, "水泥");
    EXPECT_EQ(boxes.edt_materialGG, "散装");
    EXPECT_EQ(boxes.edt_orderNumber, "SO-1001");
    EXPECT_EQ(boxes.edt_orderUserName, "建工集团");
    EXPECT_EQ(boxes.edt_orderQuantity, "30.5");
    EXPECT_EQ(boxes.edt_arriveWeighAmount, "15.2");
    EXPECT_EQ(boxes.edt_arriveWeighNumber, "1") << "the station's arrival scale when the order names none";
    EXPECT_EQ(boxes.edt_id, "701");
    EXPECT_TRUE(model->focusWeightOnShow());

    // The counterpart of the blank scale number above: a number named by the order wins over the
    // station's own.
    nlohmann::json weighedOnScale3 = record("3");
    weighedOnScale3["arriveWeighNumber"] = "3";
    rig->backendServer.scriptJson(rig->backendPath("query"), orderList(weighedOnScale3));
    model->load("701").get();
    EXPECT_EQ(model->boxes().edt_arriveWeighNumber, "3");
}

TEST_F(OrderDeliverEditModelTest, Load_FailureLeavesTheDialogEmptyWithTheReasonLogged)
{
    struct Case {
        const char* name;
        std::string reply;
        const char* log;      // which log gets the reason
        const char* expected; // text found there
    };
    const std::vector<Case> cases = {
        {"refused", reply(5, "无权查询"), "FailLog_", "无权查询"},
        // The client turns a reply that is not JSON into its own failure envelope.
        {"unreadable", "<html>oops</html>", "FailLog_", "_COMMON_CODE_"},
        {"no record", nlohmann::json{{"code", 0}, {"result", {{"list", nlohmann::json::array()}}}}.dump(), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // A successful load comes first, so that blank boxes afterwards prove the failed load
        // cleared them and not merely that nothing had been filled in.
        loadOrder("3");
        rig->backendServer.scriptJson(rig->backendPath("query"), c.reply);
        model->load("701").get(); // what the first load filled in must go

        EXPECT_EQ(model->boxes().edt_carNumber, "");
        EXPECT_EQ(model->boxes().edt_arriveWeighAmount, "");
        EXPECT_EQ(model->boxes().edt_id, "");
        EXPECT_FALSE(model->searchEnabled());
        EXPECT_FALSE(model->clearEnabled());
        EXPECT_FALSE(model->focusWeightOnShow());
        // Only a case that names a log has its text looked up.
        if (*c.log) {
            EXPECT_NE(rig->station.logText(c.log).find(c.expected), std::string::npos);
        }
    }
}

TEST_F(OrderDeliverEditModelTest, WeightButtons_RefuseAWeightNotAboveZero)
{
    // Zero, negative, blank and non-numeric input are all refused with the same message, before
    // anything is sent.
    for (const char* typed : {"0", "", "abc", "-1.5", "0.000"}) {
        SCOPED_TRACE(std::string("typed \"") + typed + "\"");
        SetUp();
        // Status 2 is needed here: with the button disabled the click would show no box, and the
        // weight check would not be reached.
        loadOrder("2");
        model->setArriveWeighAmount(typed);
        const auto outcome = model->SBtnSearchClick().get();
        EXPECT_TRUE(outcome.showBox);
        EXPECT_EQ(outcome.message, "皮重必须大于0");
        EXPECT_TRUE(outcome.focusWeight);
        EXPECT_FALSE(outcome.close);
        EXPECT_FALSE(model->saved());
        EXPECT_TRUE(rig->backendRequests("weigh1").empty());
    }
}

TEST_F(OrderDeliverEditModelTest, SupplementTare_ReportsTheFirstWeight)
{
    loadOrder("2");
    // The replies are served in the order scripted, one for each of the three clicks below:
    // refused with a text, refused without one, accepted.
    rig->backendServer.scriptJson(rig->backendPath("weigh1"), reply(113, "该车已称皮重"));
    rig->backendServer.scriptJson(rig->backendPath("weigh1"), R"({"code":113})");
    rig->backendServer.scriptJson(rig->backendPath("weigh1"), reply(0));
    // Typed with a trailing zero; the request checked below carries "15.25", so the weight is
    // normalised and not sent as typed.
    model->setArriveWeighAmount("15.250");

    auto outcome = model->SBtnSearchClick().get();
    EXPECT_TRUE(outcome.showBox);
    EXPECT_EQ(outcome.message, "该车已称皮重");
    EXPECT_FALSE(outcome.close);
    EXPECT_FALSE(model->saved());

    outcome = model->SBtnSearchClick().get();
    EXPECT_TRUE(outcome.showBox) << "a refusal without a text still shows its (empty) box";
    EXPECT_EQ(outcome.message, "");
    EXPECT_FALSE(outcome.close);

    // The same model recovers after two refusals. Only acceptance closes the dialog and sets
    // saved().
    outcome = model->SBtnSearchClick().get();
    EXPECT_EQ(outcome.message, "补充皮重成功！");
    EXPECT_TRUE(outcome.close);
    EXPECT_TRUE(model->saved());

    // Refused clicks reach the backend too, which makes three requests; the last is the accepted
    // one.
    const auto weigh1 = rig->backendRequests("weigh1");
    ASSERT_EQ(weigh1.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(weigh1[2].body),
              (nlohmann::json{{"carNumber", "闽A379NK"}, {"arriveWeighAmount", "15.25"}, {"arriveWeighNumber", "1"}}));
    EXPECT_TRUE(rig->backendRequests("updateArriveWeigh").empty());
}

// Unlike the supplement, which identifies the truck by plate and scale number, the correction
// sends just the order id and the weight.
TEST_F(OrderDeliverEditModelTest, CorrectTare_UpdatesTheArrivalWeightById)
{
    loadOrder("3");
    rig->backendServer.scriptJson(rig->backendPath("updateArriveWeigh"), reply(0));
    model->setArriveWeighAmount("16.1");

    // The disabled button must do nothing even when its handler is called directly: no box here,
    // and no weigh1 request at the end.
    EXPECT_EQ(model->SBtnSearchClick().get().showBox, false) << "\"补充皮重\" is disabled at status 3";
    const auto outcome = model->SBtnClearClick().get();
    EXPECT_EQ(outcome.message, "修改皮重成功！");
    EXPECT_TRUE(outcome.close);
    EXPECT_TRUE(model->saved());

    const auto update = rig->backendRequests("updateArriveWeigh");
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(update[0].body), (nlohmann::json{{"id", "701"}, {"arriveWeighAmount", "16.1"}}));
    EXPECT_TRUE(update[0].hasHeader("Token"));
    EXPECT_TRUE(rig->backendRequests("weigh1").empty());
}

TEST_F(OrderDeliverEditModelTest, CorrectTare_UnreachableBackendKeepsTheDialogOpen)
{
    loadOrder("3");
    // Switched only after the load, so the order is filled in normally and the update is the call
    // that fails.
    rig->settings.serverIp = "http://127.0.0.1:1/";
    model->setArriveWeighAmount("16.1");
    const auto outcome = model->SBtnClearClick().get();
    EXPECT_TRUE(outcome.showBox);
    EXPECT_FALSE(outcome.close);
    EXPECT_FALSE(model->saved());
}

} // namespace
} // namespace station::test
