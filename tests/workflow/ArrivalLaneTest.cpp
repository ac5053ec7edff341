#include "workflow/ArrivalLane.h"

#include "support/LaneRig.h"
#include "workflow/LaneTimer.h"
#include "workflow/PlateEventDispatch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace station::test {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;

constexpr const char* kPlate = "闽A379NK";
constexpr const char* kOtherPlate = "闽B12345";

std::string admitted(const std::string& carNumber, const std::string& id)
{
    return nlohmann::json{{"code", 0}, {"msg", ""}, {"result", {{"id", id}, {"carNumber", carNumber}, {"statusCode", "2"}}}}
        .dump();
}

std::string refused(int code, const std::string& msg)
{
    return nlohmann::json{{"code", code}, {"msg", msg}}.dump();
}

std::string orderList(const std::string& id, const std::string& carNumber)
{
    return nlohmann::json{{"code", 0},
                          {"result",
                           {{"list",
                             {{{"id", id}, {"carNumber", carNumber}, {"orderType", "0"}, {"statusCode", "3"},
                               {"arriveWeighAmount", "15.2"}}}}}}}
        .dump();
}

nlohmann::json bodyOf(const RecordedRequest& request)
{
    return nlohmann::json::parse(request.body, nullptr, false);
}

bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

long countOf(const std::vector<std::string>& texts, const std::string& text)
{
    return std::count(texts.begin(), texts.end(), text);
}

class ArrivalLaneTest : public ::testing::Test {
protected:
    void SetUp() override { build(StationMode::Arrival); }

    void build(StationMode mode)
    {
        dispatch.reset();
        lane.reset();
        rig = std::make_unique<LaneRig>(mode);
        lane = std::make_unique<ArrivalLane>(rig->context);
        dispatch = std::make_unique<PlateEventDispatch>(rig->context, *lane);
        rig->cameras.setPlateHandler([this](int role) { dispatch->onPlateEvent(role); });
        rig->setArrivalCurtains(0);
        rig->setArrivalWeightKg("0");
        lane->reset();
        rig->openPlateCameras();
    }

    void TearDown() override
    {
        dispatch.reset();
        lane.reset();
        rig.reset();
    }

    void scriptArrive(const std::string& body) { rig->backendServer.scriptJson(rig->backendPath("arrive"), body); }
    void scriptWeigh1(const std::string& body) { rig->backendServer.scriptJson(rig->backendPath("weigh1"), body); }
    void scriptQuery(const std::string& body) { rig->backendServer.scriptJson(rig->backendPath("query"), body); }
    void scriptDown(const std::string& operation)
    {
        rig->backendServer.script(rig->backendPath(operation), ScriptedReply::text("down", 500));
    }

    // Plate read by the entry camera and admitted by the backend as order `id`.
    void admitByCamera(const std::string& plate = kPlate, const std::string& id = "501")
    {
        scriptArrive(admitted(plate, id));
        ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, plate));
        ASSERT_EQ(lane->lbl_inputPlate(), ArrivalLane::kAdmitted);
    }

    // The vehicle passes curtain 1 and stands between the curtains on `kilograms`; the
    // decision timer is started.
    void driveOnto(const std::string& kilograms)
    {
        rig->setArrivalCurtains(1);
        rig->advance(1s);
        rig->setArrivalWeightKg(kilograms);
        rig->setArrivalCurtains(0);
        rig->advance(1s);
        ASSERT_TRUE(lane->finishArriveWeigh().running());
    }

    // Admitted, on the scale, weighed at 15.2 t with the ticket printed.
    void weighFirstVehicle(const std::string& plate = kPlate, const std::string& id = "501")
    {
        admitByCamera(plate, id);
        scriptWeigh1(refused(0, ""));
        scriptQuery(orderList(id, plate));
        driveOnto("15200");
        rig->advance(10s);
        ASSERT_EQ(lane->lbl_inputPlate(), ArrivalLane::kArriveWeighed);
    }

    // Off the scale through curtain 2.
    void driveOffThroughCurtain2()
    {
        rig->setArrivalWeightKg("0");
        rig->setArrivalCurtains(2);
        rig->advance(1s);
        rig->setArrivalCurtains(0);
        rig->advance(1s);
    }

    Messages entryMessages() { return rig->laneMessages(rig->entryCamera); }

    std::unique_ptr<LaneRig> rig;
    std::unique_ptr<ArrivalLane> lane;
    std::unique_ptr<PlateEventDispatch> dispatch;
};

TEST_F(ArrivalLaneTest, Road_PlateToClearedLane)
{
    scriptArrive(admitted(kPlate, "501"));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));

    const auto arrive = rig->backendRequests("arrive");
    ASSERT_EQ(arrive.size(), 1u);
    EXPECT_EQ(bodyOf(arrive[0]), (nlohmann::json{{"carNumber", kPlate}}));
    EXPECT_EQ(lane->edt_inputPlate(), kPlate);
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场");
    EXPECT_EQ(lane->weigh_inputPlate(), kPlate);
    EXPECT_EQ(lane->print_inputPlate(), "501");
    EXPECT_EQ(rig->ui.field(LaneField::LblInputPlate), "已入场");
    EXPECT_EQ(entryMessages(), (Messages{"clips:121,76,3,7,9,88,85,32", "raw:闽A379NK 已入场", "gate",
                                         "display1:闽A379NK", "display2:", "voice:闽A379NK请上磅"}));
    EXPECT_TRUE(lane->arriveRasterTimer().running());
    EXPECT_TRUE(lane->arriveWeighTimer().running());
    EXPECT_FALSE(lane->finishArriveWeigh().running());

    scriptWeigh1(refused(0, ""));
    scriptQuery(orderList("501", kPlate));
    driveOnto("15200");
    EXPECT_EQ(lane->Edt_weigh11(), "15.2");
    EXPECT_EQ(rig->ui.weight(WeightDisplay::Arrival), "15.2 吨");
    rig->advance(9s);
    EXPECT_TRUE(rig->backendRequests("weigh1").empty()) << "the first decision comes one interval later";
    rig->advance(1s);

    const auto weigh1 = rig->backendRequests("weigh1");
    ASSERT_EQ(weigh1.size(), 1u);
    EXPECT_EQ(bodyOf(weigh1[0]),
              (nlohmann::json{{"carNumber", kPlate}, {"arriveWeighAmount", "15.2"}, {"arriveWeighNumber", "1"}}));
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场称重");
    EXPECT_FALSE(lane->finishArriveWeigh().running());
    EXPECT_EQ(entryMessages(), (Messages{"display2:15.2", "voice:闽A379NK已入场称重,请下磅"}));

    const auto query = rig->backendRequests("query");
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(bodyOf(query[0]), (nlohmann::json{{"pageSize", 100}, {"pageNumber", 1}, {"id", "501"}}));
    ASSERT_EQ(rig->printer.tickets.size(), 1u);
    EXPECT_EQ(rig->printer.tickets[0].kind, RecordingTicketPrinter::Kind::Loading);
    EXPECT_EQ(rig->printer.tickets[0].outputMode, "PrintOut");
    EXPECT_FALSE(rig->printer.tickets[0].interactive);
    EXPECT_EQ(nlohmann::json::parse(rig->printer.tickets[0].orderJson)["id"], "501");

    const int refreshesBefore = rig->ui.refreshes;
    driveOffThroughCurtain2();
    EXPECT_EQ(lane->lbl_inputPlate(), "");
    EXPECT_EQ(lane->edt_inputPlate(), "");
    EXPECT_EQ(lane->weigh_inputPlate(), "");
    EXPECT_EQ(lane->print_inputPlate(), "");
    EXPECT_EQ(rig->ui.field(LaneField::EdtInputPlate), "");
    EXPECT_EQ(rig->ui.weight(WeightDisplay::Arrival), "0 吨");
    EXPECT_EQ(rig->ui.refreshes, refreshesBefore + 1);
    EXPECT_FALSE(lane->arriveRasterTimer().running());
    EXPECT_FALSE(lane->arriveWeighTimer().running()) << "the arrival instance stops reading the empty scale";
    EXPECT_EQ(rig->backendRequests("arrive").size(), 1u);
}

} // namespace
} // namespace station::test
