/*
 * Drives the leave lane through a simulated station and checks what reaches the backend, the
 * printer, the driver's display and voice, and the barrier. A plate from the exit camera or the
 * operator's box leads to a `query` for admission; curtain and scale readings then start a
 * decision that sends `weigh2`, prints the freshly fetched order, settles it with `tcheck` and
 * opens the gate, until the vehicle drives off and the lane is free. Timers move only when a test
 * advances the rig's time, so each step is a device state followed by `advance`. Backend replies
 * must be scripted before the step that asks for them. Settings and scripted replies belong to one
 * rig, and `build` replaces the rig together with the lanes on it.
 */
#include "workflow/LeaveLane.h"

#include "services/LaneCommands.h"
#include "support/LaneRig.h"
#include "util/LocalTime.h"
#include "workflow/ArrivalLane.h"
#include "workflow/LaneTimer.h"
#include "workflow/PlateEventDispatch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace station::test {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;

// The plate of most tests; its lower-case form is also delivered once, to show that a repeat is
// recognised whatever the letter case.
constexpr const char* kPlate = "闽A379NK";
constexpr const char* kOtherPlate = "闽B12345";

// An order as the backend lists it, with every value a string, the amounts in tonnes. Status "3"
// is what the admission query asks for; tests that need an order already weighed out change it to
// "4". The leave amount 45.7 agrees with `driveOnto("45700")`.
nlohmann::json record(const std::string& id, const std::string& carNumber)
{
    return {{"id", id},           {"carNumber", carNumber}, {"orderType", "0"},          {"statusCode", "3"},
            {"arriveWeighAmount", "15.2"}, {"leaveWeighAmount", "45.7"}, {"realQuantity", "30.5"}};
}

// A successful query answer with exactly one order. The braces around `record(...)` make a
// one-element array of it, which is the shape of `result.list`.
std::string orderList(const std::string& id, const std::string& carNumber)
{
    return nlohmann::json{{"code", 0}, {"result", {{"list", {record(id, carNumber)}}}}}.dump();
}

// A successful answer that matches no order, which is different from a failed request. The array
// is spelled out because empty braces would not give an empty JSON array.
std::string emptyList()
{
    return nlohmann::json{{"code", 0}, {"result", {{"list", nlohmann::json::array()}}}}.dump();
}

// The short answer of `weigh2` and `tcheck`. The tests use code 0 for accepted, 1 for a refusal
// that is tried again, 122 for one that normally clears the lane, and 403 for a rejected token.
std::string reply(int code, const std::string& msg = "")
{
    return nlohmann::json{{"code", code}, {"msg", msg}}.dump();
}

// Parses without exceptions: an unreadable body becomes a discarded value, which equals no
// expected JSON, so the comparison fails the test instead of a throw ending it.
nlohmann::json bodyOf(const RecordedRequest& request)
{
    return nlohmann::json::parse(request.body, nullptr, false);
}

// The exact body of an admission query. `key` is "carNumber" for the plate as read and
// "carNumber2" for its fuzzy form. Key order does not matter in the comparison but value types do:
// `pageSize` is a number while `orderby` and `statusCode` are strings.
nlohmann::json admissionQuery(const std::string& key, const std::string& plate)
{
    return {{"pageSize", 100}, {"pageNumber", 1}, {"orderby", "3"}, {"finished", false}, {"statusCode", "3"},
            {key, plate}};
}

// Holds one station with both lanes and the plate dispatch between them. Tests start in Leave
// mode, and those that need another mode or a fresh station for each case call `build` or `SetUp`
// again.
class LeaveLaneTest : public ::testing::Test {
protected:
    void SetUp() override { build(StationMode::Leave); }

    // Replaces the whole station, so request counts, scripted replies, settings, messages and time
    // all start over. Anything a test set on the old rig is lost and has to be set again after
    // this call.
    void build(StationMode mode)
    {
        // One station folder at a time: each points LANECAM_HOME at itself while it lives.
        TearDown();
        // Built from the bottom up: the lanes take the rig's context, and the dispatch takes the
        // context and both lanes.
        rig = std::make_unique<LaneRig>(mode);
        arrival = std::make_unique<ArrivalLane>(rig->context);
        lane = std::make_unique<LeaveLane>(rig->context);
        dispatch = std::make_unique<PlateEventDispatch>(rig->context, *arrival, lane.get());
        // The handler reads `dispatch` through `this` when a plate arrives, so the dispatch has to
        // exist by the time a test delivers one.
        rig->cameras.setPlateHandler([this](int role) { dispatch->onPlateEvent(role); });
        // With this setting on, a settled weighing opens the barrier, which the tests see as
        // "gate" among the exit messages.
        rig->settings.outputOpenGate = true;
        // The simulated curtains and scale are put to clear and empty before the lanes are reset,
        // since `reset` starts the curtain reading.
        rig->setLeaveCurtains(0);
        rig->setLeaveWeightKg("0");
        arrival->reset();
        lane->reset();
        rig->openPlateCameras();
    }

    // Takes the objects down in the reverse of their building, users before what they use.
    // Resetting an empty pointer does nothing, so `build` can call this before anything exists,
    // and it can run twice.
    void TearDown() override
    {
        dispatch.reset();
        lane.reset();
        arrival.reset();
        rig.reset();
    }

    // Replies for one path are served in the order given; the last stays in force.
    void scriptQuery(const std::string& body) { rig->backendServer.scriptJson(rig->backendPath("query"), body); }
    // Several calls queue several answers, so a refusal followed by an acceptance is written as
    // two calls in that order.
    void scriptWeigh2(const std::string& body) { rig->backendServer.scriptJson(rig->backendPath("weigh2"), body); }
    void scriptTcheck(const std::string& body) { rig->backendServer.scriptJson(rig->backendPath("tcheck"), body); }
    // Answers each request for the operation with HTTP 500 and a body that is not JSON. As the
    // last reply stays in force, the outage lasts through all the retries.
    void scriptDown(const std::string& operation)
    {
        rig->backendServer.script(rig->backendPath(operation), ScriptedReply::text("down", 500));
    }

    // The exit camera reads the plate and the lane admits it; queries must be scripted.
    void admitByCamera(const std::string& plate = kPlate)
    {
        // A failed ASSERT in a helper leaves only the helper, not the test, so later failures in
        // the same test may just follow from this one.
        ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, plate));
        ASSERT_EQ(lane->lbl_outputPlate(), LeaveLane::kArriveWeighed);
    }

    // Past curtain 3 and standing between the curtains on `kilograms`: the decision runs.
    void driveOnto(const std::string& kilograms)
    {
        // Curtain 3 has to be read as interrupted before the curtains clear, or no decision
        // starts. Each state therefore stands for one second, long enough for the curtain timer to
        // read it. The helper ends just as the decision timer starts, so the first decision comes
        // 10 s after it returns.
        rig->setLeaveCurtains(3);
        rig->advance(1s);
        rig->setLeaveWeightKg(kilograms);
        rig->setLeaveCurtains(0);
        rig->advance(1s);
        ASSERT_TRUE(lane->finishLeaveWeigh().running());
    }

    // Admitted, weighed at 45.7 t, printed and settled: the lane shows "已离场".
    void weighAndSettle(const std::string& plate = kPlate)
    {
        // Needs `query`, `weigh2` and `tcheck` scripted beforehand. The 10 s below are one
        // decision interval, and printing and settling happen within that same decision.
        admitByCamera(plate);
        driveOnto("45700");
        rig->advance(10s);
        ASSERT_EQ(lane->lbl_outputPlate(), LeaveLane::kLeft);
    }

    // The vehicle leaves forwards: the scale empties, curtain 4 is interrupted, then clears. Each
    // curtain state is held for a second so that it is read. This frees a lane only after its
    // weighing was accepted.
    void driveOffThroughCurtain4()
    {
        rig->setLeaveWeightKg("0");
        rig->setLeaveCurtains(4);
        rig->advance(1s);
        rig->setLeaveCurtains(0);
        rig->advance(1s);
    }

    // Points the leave scale at an address that answers with an error code instead of a weight. A
    // later `setLeaveWeightKg` brings good readings back.
    void failLeaveScale()
    {
        rig->scaleServer.scriptJson("/leave/broken", R"({"code":1,"value":0})");
        rig->settings.weight22 = rig->scaleServer.url("/leave/broken");
    }

    // Takes the messages sent since the last call, so a bare `exitMessages();` discards what came
    // before and the next comparison sees only the step under test.
    Messages exitMessages() { return rig->laneMessages(rig->exitCamera); }
    // Counts all requests for the operation since the rig was built, retries included; it is a
    // running total and not a count since the last check.
    std::size_t requests(const std::string& operation) { return rig->backendRequests(operation).size(); }

    // Declared in the order they are built, so that destruction, which runs backwards, also
    // removes the dispatch and the lanes before the rig they work on.
    std::unique_ptr<LaneRig> rig;
    std::unique_ptr<ArrivalLane> arrival;
    std::unique_ptr<LeaveLane> lane;
    std::unique_ptr<PlateEventDispatch> dispatch;
};

// The whole way of one vehicle without any trouble: read, admitted, weighed, printed, settled and
// driven off, with the fields, requests and messages checked at each stage.
TEST_F(LeaveLaneTest, Road_ExitPlateToResetLane)
{
    // The first answer serves the admission; the second serves the fetch by id that the ticket is
    // printed from.
    scriptQuery(orderList("701", kPlate));
    scriptQuery(orderList("701", kPlate));
    scriptWeigh2(reply(0));
    scriptTcheck(reply(0));

    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kPlate));
    auto query = rig->backendRequests("query");
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(bodyOf(query[0]), admissionQuery("carNumber", kPlate));
    EXPECT_EQ(lane->edt_outputPlate(), kPlate);
    EXPECT_EQ(lane->last_outputPlate(), kPlate);
    EXPECT_EQ(lane->lbl_outputPlate(), "已入场称重");
    EXPECT_EQ(lane->weigh_outputPlate(), kPlate);
    EXPECT_EQ(lane->print_outputPlate(), "701");
    EXPECT_EQ(rig->ui.field(LaneField::LblOutputPlate), "已入场称重");
    EXPECT_EQ(rig->ui.field(LaneField::EdtOutputPlate), kPlate);
    EXPECT_EQ(exitMessages(), (Messages{"clips:121,76,3,7,9,88,85,33", "raw:闽A379NK 已出场", "display1:闽A379NK",
                                        "display2:", "voice:闽A379NK请上磅,离场称重"}));
    // Admission starts the scale reading only. The decision timer waits until the curtains show
    // that the vehicle has driven on.
    EXPECT_TRUE(lane->leaveWeighTimer().running());
    EXPECT_FALSE(lane->finishLeaveWeigh().running());

    driveOnto("45700");
    EXPECT_EQ(lane->Edt_weigh22(), "45.7");
    EXPECT_EQ(rig->ui.weight(WeightDisplay::Leave), "45.7 吨");
    // The decision timer started at the end of `driveOnto` with an interval of 10 s, so after 9 s
    // nothing may have been sent and the tenth second brings the single request.
    rig->advance(9s);
    EXPECT_EQ(requests("weigh2"), 0u) << "the first decision comes one full interval later";
    rig->advance(1s);

    const auto weigh2 = rig->backendRequests("weigh2");
    ASSERT_EQ(weigh2.size(), 1u);
    // The scale gives 45700 kg and the backend gets tonnes as a string, "45.7".
    EXPECT_EQ(bodyOf(weigh2[0]),
              (nlohmann::json{{"carNumber", kPlate}, {"leaveWeighAmount", "45.7"}, {"leaveWeighNumber", "2"}}));
    EXPECT_EQ(lane->lbl_outputPlate(), "已离场");
    EXPECT_EQ(lane->Edt_leaveWeigh(), "45.7");
    EXPECT_FALSE(lane->finishLeaveWeigh().running());

    query = rig->backendRequests("query");
    ASSERT_EQ(query.size(), 2u);
    // The ticket's order is looked up by its id alone, without the plate and status filters of the
    // admission. An order that has just been weighed out no longer has the status those filters
    // ask for.
    EXPECT_EQ(bodyOf(query[1]), (nlohmann::json{{"pageSize", 100}, {"pageNumber", 1}, {"id", "701"}}));
    ASSERT_EQ(rig->printer.tickets.size(), 1u);
    const auto& ticket = rig->printer.tickets[0];
    EXPECT_EQ(ticket.kind, RecordingTicketPrinter::Kind::Outbound);
    EXPECT_EQ(ticket.outputMode, "PrintOut");
    EXPECT_FALSE(ticket.interactive);
    nlohmann::json printed = record("701", kPlate);
    // The rig's time stands still between advances and the print fell on the last of the ten
    // seconds, so the present time is still the print time, exact to the second.
    printed["currentTime"] = formatLocalTime(rig->clock.now(), "%Y-%m-%d %H:%M:%S");
    EXPECT_EQ(nlohmann::json::parse(ticket.orderJson), printed) << "the order as fetched afresh, with the print time";
    const auto tcheck = rig->backendRequests("tcheck");
    ASSERT_EQ(tcheck.size(), 1u);
    EXPECT_EQ(bodyOf(tcheck[0]), (nlohmann::json{{"id", "701"}}));
    EXPECT_EQ(exitMessages(), (Messages{"display2:45.7", "voice:闽A379NK已离场称重,请签字", "gate"}));

    rig->ui.tab = ListTab::Left;
    // The count is compared before and after because earlier stages may have refreshed the list
    // too; with the tab of departed vehicles open, driving off must add exactly one.
    const int refreshesBefore = rig->ui.refreshes;
    driveOffThroughCurtain4();
    EXPECT_EQ(lane->lbl_outputPlate(), "");
    EXPECT_EQ(lane->edt_outputPlate(), "");
    EXPECT_EQ(lane->weigh_outputPlate(), "");
    EXPECT_EQ(lane->print_outputPlate(), "");
    EXPECT_EQ(lane->Edt_weigh22(), "0");
    EXPECT_EQ(rig->ui.field(LaneField::EdtOutputPlate), "");
    EXPECT_EQ(rig->ui.weight(WeightDisplay::Leave), "0 吨");
    EXPECT_EQ(rig->ui.refreshes, refreshesBefore + 1);
    EXPECT_FALSE(lane->leaveWeighTimer().running());
    EXPECT_TRUE(lane->leaveRasterTimer().running()) << "the curtains are read for the next vehicle";
    // The curtain memory goes back to "0" with the lane, so the next vehicle does not inherit this
    // one's passage.
    EXPECT_EQ(rig->context.curtain4Seen, "0");
    EXPECT_EQ(requests("weigh2"), 1u);
    EXPECT_EQ(requests("tcheck"), 1u);
}

// A second plate read while the lane is taken is only shown in the plate box. Once the first
// vehicle has driven off, the lane admits the plate in the box by itself, without another reading.
TEST_F(LeaveLaneTest, BusyLane_SamePlateIgnoredAndOtherPlateWaitsUntilFirstLeft)
{
    scriptQuery(orderList("701", kPlate));  // admission of the first vehicle
    scriptQuery(orderList("701", kPlate));  // its ticket
    scriptQuery(orderList("702", kOtherPlate)); // admission of the waiting one
    scriptWeigh2(reply(0));
    scriptTcheck(reply(0));

    admitByCamera();
    exitMessages();
    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, "闽a379nk"));
    EXPECT_EQ(requests("query"), 1u) << "the same vehicle read again, in another letter case";
    EXPECT_TRUE(rig->ui.messages.empty());

    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kOtherPlate));
    EXPECT_EQ(requests("query"), 1u);
    EXPECT_EQ(lane->edt_outputPlate(), kOtherPlate) << "the waiting plate shows in the plate box";
    EXPECT_EQ(lane->weigh_outputPlate(), kPlate);
    EXPECT_TRUE(rig->ui.messages.empty());

    driveOnto("45700");
    rig->advance(10s);
    // The first vehicle is now weighed and settled but still on the scale, so the lane counts as
    // taken although its work with the backend is done.
    ASSERT_EQ(lane->lbl_outputPlate(), LeaveLane::kLeft);
    EXPECT_EQ(requests("query"), 2u);

    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kOtherPlate));
    EXPECT_EQ(requests("query"), 2u) << "still waiting while the first vehicle stands on the scale";

    // Drops the earlier messages, so the call found at the end must come from the admission that
    // follows the first vehicle's departure.
    exitMessages();
    driveOffThroughCurtain4();
    const auto query = rig->backendRequests("query");
    ASSERT_EQ(query.size(), 3u);
    EXPECT_EQ(bodyOf(query[2]), admissionQuery("carNumber", kOtherPlate));
    EXPECT_EQ(lane->lbl_outputPlate(), "已入场称重");
    EXPECT_EQ(lane->weigh_outputPlate(), kOtherPlate);
    EXPECT_EQ(lane->print_outputPlate(), "702");
    EXPECT_TRUE(lane->leaveWeighTimer().running());
    const Messages messages = exitMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "voice:闽B12345请上磅,离场称重"), messages.end())
        << "the waiting vehicle is called onto the scale at the lane's plate camera";
}

// An exact match is tried first. With `outputLike` at "1" an empty answer leads to a second query
// by the plate without its leading character: 闽A12345 becomes A12345.
TEST_F(LeaveLaneTest, Admission_ExactAndFuzzyPlate)
{
    // `expectedQueries` lists the full sequence of queries, so both a missing and an extra one
    // fail the case. `weighPlate` is the plate the lane goes on with, empty when nothing was
    // admitted.
    struct Case {
        const char* name;
        const char* outputLike;
        const char* plate;
        std::vector<std::string> replies;
        std::vector<nlohmann::json> expectedQueries;
        bool admitted;
        const char* weighPlate;
    };
    const std::vector<Case> cases = {
        {"no match, fuzzy off", "0", "闽A12345", {emptyList()}, {admissionQuery("carNumber", "闽A12345")}, false, ""},
        {"no match either way", "1", "闽A12345", {emptyList()},
         {admissionQuery("carNumber", "闽A12345"), admissionQuery("carNumber2", "A12345")}, false, ""},
        {"fuzzy match under the order's plate", "1", "闽A12345", {emptyList(), orderList("705", "皖A12345")},
         {admissionQuery("carNumber", "闽A12345"), admissionQuery("carNumber2", "A12345")}, true, "皖A12345"},
        {"fuzzy refusal falls through", "1", "闽A12345", {emptyList(), reply(9, "x")},
         {admissionQuery("carNumber", "闽A12345"), admissionQuery("carNumber2", "A12345")}, false, ""},
        // Without a letter or digit there is nothing to match by; an unfiltered query would
        // admit whichever vehicle waits first.
        {"plate without a fuzzy form", "1", "闽", {emptyList(), orderList("799", "苏E99999")},
         {admissionQuery("carNumber", "闽")}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(StationMode::Leave);
        rig->settings.outputLike = c.outputLike;
        // Where a case has one reply but two expected queries, that reply answers both, as the
        // last one stays in force.
        for (const std::string& body : c.replies)
            scriptQuery(body);

        lane->setOutputPlateText(c.plate);
        // The answer is queued before the click because the question is asked, and answered,
        // inside the click.
        rig->ui.answerNext(true);
        lane->BtnOutputPlateClick();

        const auto queries = rig->backendRequests("query");
        ASSERT_EQ(queries.size(), c.expectedQueries.size());
        for (std::size_t i = 0; i < queries.size(); ++i)
            EXPECT_EQ(bodyOf(queries[i]), c.expectedQueries[i]);
        // After a fuzzy match the lane weighs under the order's plate, 皖A12345, while the last
        // plate stays as entered, 闽A12345. Code comparing the two must allow for that difference.
        EXPECT_EQ(lane->weigh_outputPlate(), c.weighPlate);
        EXPECT_EQ(lane->last_outputPlate(), c.plate);
        if (c.admitted) {
            EXPECT_EQ(lane->lbl_outputPlate(), "已入场称重");
            EXPECT_TRUE(rig->ui.messages.empty());
            EXPECT_TRUE(lane->leaveWeighTimer().running());
        } else {
            EXPECT_EQ(lane->lbl_outputPlate(), "");
            EXPECT_EQ(rig->ui.messages, (Messages{"车牌号不存在！(离场判断)"}));
            EXPECT_FALSE(lane->leaveWeighTimer().running());
        }
    }
}

// What a decision needs: at least 800 kg on the scale, and the vehicle not sticking out at one
// end. 790 kg is passed over silently. Curtain 3 alone means the rear is not on yet, curtain 4
// alone that the front is too far; both together, code 10, is accepted as a long vehicle.
TEST_F(LeaveLaneTest, WeighDecision_WeightAndCurtainsOnTheScale)
{
    struct Case {
        const char* kilograms;
        int code; // curtain code standing when the decision ticks
        bool weighs;
        const char* message;
        const char* spoken;
    };
    const std::vector<Case> cases = {
        {"790", 0, false, "", ""},
        {"800", 0, true, "", ""},
        {"45700", 10, true, "", ""},
        {"45700", 3, false, "请向前一点,车尾未上磅", "voice:请向前一点,车尾未上磅"},
        {"45700", 4, false, "请后退一点,车头超出磅", "voice:请后退一点,车头超出磅"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kilograms) + " kg, curtain code " + std::to_string(c.code));
        build(StationMode::Leave);
        scriptQuery(orderList("701", kPlate));
        scriptWeigh2(reply(0));
        scriptTcheck(reply(0));
        admitByCamera();
        driveOnto(c.kilograms);
        // Set only after `driveOnto`, which ends with clear curtains to get the decision started.
        // The code then stands through the 10 s until the decision looks at it.
        rig->setLeaveCurtains(c.code);
        exitMessages();
        rig->advance(10s);

        EXPECT_EQ(requests("weigh2"), c.weighs ? 1u : 0u);
        EXPECT_EQ(lane->lbl_outputPlate(), c.weighs ? "已离场" : "已入场称重");
        EXPECT_EQ(rig->ui.message, c.message);
        const Messages messages = exitMessages();
        // An empty `spoken` leaves the messages unchecked, because a case that weighs brings those
        // of a finished weighing, which the road test compares.
        if (*c.spoken) {
            EXPECT_EQ(messages, (Messages{c.spoken}));
        }
        if (!c.weighs) {
            EXPECT_TRUE(lane->finishLeaveWeigh().running()) << "the decision keeps ticking";
        }
    }
}

// The decision depends on curtain 3 having been interrupted; interrupting and clearing curtain 4
// does not stand in for it.
TEST_F(LeaveLaneTest, WeighDecision_StartsOnlyOnceTheRearCurtainWasPassed)
{
    scriptQuery(orderList("701", kPlate));
    admitByCamera();
    rig->setLeaveCurtains(4);
    rig->advance(1s);
    rig->setLeaveCurtains(0);
    rig->advance(2s);
    EXPECT_FALSE(lane->finishLeaveWeigh().running()) << "curtain 3 never interrupted";
    // A vehicle long enough to cover both curtains at once.
    rig->setLeaveCurtains(10);
    rig->advance(1s);
    // Code 10 includes curtain 3, so it marks the rear as passed, and the decision starts while
    // both curtains are still covered. Waiting for them to clear would leave a long vehicle
    // unweighed.
    EXPECT_TRUE(lane->finishLeaveWeigh().running());
    EXPECT_EQ(rig->context.curtain3Seen, "1");
}

// Code 1 keeps the vehicle and the decision timer: the refusal is shown and the next interval
// sends `weigh2` again, here at 10, 20 and 30 s, with the third accepted.
TEST_F(LeaveLaneTest, Weigh2Refusal_CodeOneRetriedEachIntervalUntilAccepted)
{
    scriptQuery(orderList("701", kPlate));
    scriptWeigh2(reply(1, "请先装货"));
    scriptWeigh2(reply(1, "请先装货"));
    scriptWeigh2(reply(0));
    scriptTcheck(reply(0));
    admitByCamera();
    driveOnto("45700");
    exitMessages();

    rig->advance(10s);
    EXPECT_EQ(requests("weigh2"), 1u);
    EXPECT_EQ(rig->ui.message, "请先装货");
    EXPECT_EQ(exitMessages(), (Messages{"display1:请先装货"}));
    EXPECT_EQ(lane->lbl_outputPlate(), "已入场称重");
    EXPECT_TRUE(lane->finishLeaveWeigh().running());

    rig->advance(10s);
    EXPECT_EQ(requests("weigh2"), 2u);
    rig->advance(10s);
    EXPECT_EQ(requests("weigh2"), 3u);
    EXPECT_EQ(lane->lbl_outputPlate(), "已离场");
    EXPECT_FALSE(lane->finishLeaveWeigh().running());
    // Three more intervals pass with the vehicle still on the scale; an accepted weighing must not
    // be sent again.
    rig->advance(30s);
    EXPECT_EQ(requests("weigh2"), 3u);
}

// With no earlier answer lost, code 122 ends this attempt: the lane is emptied and both timers
// stop, so the vehicle has to start again from admission.
TEST_F(LeaveLaneTest, Weigh2Refusal_Code122ClearsTheLaneForAFreshStart)
{
    scriptQuery(orderList("701", kPlate));
    scriptWeigh2(reply(122, "重量异常,请重新过磅"));
    admitByCamera();
    driveOnto("45700");
    exitMessages();

    rig->advance(10s);
    EXPECT_EQ(rig->ui.messages, (Messages{"重量异常,请重新过磅"}));
    EXPECT_EQ(exitMessages(), (Messages{"display1:重量异常,请重新过磅", "display1:已清空,请后退重新过磅"}));
    EXPECT_EQ(lane->lbl_outputPlate(), "");
    EXPECT_EQ(lane->weigh_outputPlate(), "");
    EXPECT_EQ(lane->print_outputPlate(), "");
    // Emptied here, unlike after an admission that failed, where the last plate is kept. The same
    // plate delivered further down is then admitted like a new vehicle.
    EXPECT_EQ(lane->last_outputPlate(), "");
    EXPECT_EQ(lane->edt_outputPlate(), kPlate) << "kept for a manual start";
    EXPECT_FALSE(lane->finishLeaveWeigh().running());
    EXPECT_FALSE(lane->leaveWeighTimer().running());
    EXPECT_EQ(rig->context.curtain3Seen, "0");
    EXPECT_TRUE(rig->printer.tickets.empty());

    // Three intervals without a request show that the decision really stopped, before the new
    // reading starts the lane again.
    rig->advance(30s);
    EXPECT_EQ(requests("weigh2"), 1u);
    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kPlate));
    EXPECT_EQ(requests("query"), 2u) << "the same vehicle read again is a new vehicle";
    EXPECT_EQ(lane->lbl_outputPlate(), "已入场称重");
}

// A lost answer leaves it open whether the weight was stored. When the repeat is refused with 122,
// the lane looks the order up and, finding it weighed out, finishes the work instead of clearing.
TEST_F(LeaveLaneTest, Weigh2Refusal_Code122AfterALostAnswerCarriesOnWithTheStoredWeight)
{
    // The first weigh2 was stored but its answer was lost; the repeat is refused with 122.
    struct Case {
        const char* name;
        ScriptedReply lost;
    };
    const std::vector<Case> cases = {
        {"unreadable answer", ScriptedReply::text("<html>proxy error</html>", 200)},
        {"server error after storing", ScriptedReply::text("down", 500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(StationMode::Leave);
        // The stored weight, 45.72, differs from the 45.7 on the scale on purpose:
        // "display2:45.72" further down can then only come from the order.
        nlohmann::json stored = record("701", kPlate);
        stored["statusCode"] = "4";
        stored["leaveWeighAmount"] = "45.72";
        scriptQuery(orderList("701", kPlate));                                   // admission
        // As the last reply this one stays in force, so queries after the check also get the order
        // with status "4".
        scriptQuery(nlohmann::json{{"code", 0}, {"result", {{"list", {stored}}}}}.dump()); // the check
        rig->backendServer.script(rig->backendPath("weigh2"), c.lost);
        scriptWeigh2(reply(122, "没有入场称重记录"));
        scriptTcheck(reply(0));
        admitByCamera();
        driveOnto("45700");
        exitMessages();

        // Two intervals, so the repeat may come as an immediate retry or with the next decision;
        // in both cases exactly two `weigh2` requests are expected.
        rig->advance(20s);
        EXPECT_EQ(lane->lbl_outputPlate(), LeaveLane::kLeft);
        EXPECT_EQ(requests("weigh2"), 2u);
        EXPECT_TRUE(rig->ui.messages.empty()) << rig->ui.message;
        const Messages shown = exitMessages();
        EXPECT_NE(std::find(shown.begin(), shown.end(), "display2:45.72"), shown.end());
        EXPECT_EQ(std::find(shown.begin(), shown.end(), "display1:已清空,请后退重新过磅"), shown.end());
        EXPECT_EQ(rig->printer.tickets.size(), 1u) << "the outbound ticket";
        EXPECT_EQ(requests("tcheck"), 1u);
        EXPECT_NE(std::find(shown.begin(), shown.end(), "gate"), shown.end()) << "the barrier opens";
    }
}

// The counterpart of the test above: same refusal, same stored order, but no lost answer. Only an
// own unanswered `weigh2` gives the lane reason to take the stored weight for its own.
TEST_F(LeaveLaneTest, Weigh2Refusal_Code122WithoutALostAnswerStillClearsTheLane)
{
    // Another instance weighed the vehicle meanwhile: this one never sent an unanswered
    // weigh2, so it does not print or settle a second time.
    nlohmann::json stored = record("701", kPlate);
    stored["statusCode"] = "4";
    scriptQuery(orderList("701", kPlate));
    // Scripted although it must stay unused: if the lane did look, it would find an order already
    // weighed out, and the ticket check would catch it going on.
    scriptQuery(nlohmann::json{{"code", 0}, {"result", {{"list", {stored}}}}}.dump());
    scriptWeigh2(reply(122, "没有入场称重记录"));
    admitByCamera();
    driveOnto("45700");
    rig->advance(10s);
    EXPECT_EQ(lane->lbl_outputPlate(), "");
    EXPECT_EQ(requests("query"), 1u) << "no look at the order";
    EXPECT_TRUE(rig->printer.tickets.empty());
}

TEST_F(LeaveLaneTest, ServiceInterruption_OneTryAndThreeRetriesThenTheMessage)
{
    scriptDown("query");
    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kPlate));
    // One try and three retries, all made within `deliverPlate`, since the test does not advance
    // the time. The message appears once, after the last of them.
    EXPECT_EQ(requests("query"), 4u);
    EXPECT_EQ(rig->ui.messages, (Messages{"服务中断,请等下再试(离场判断)"}));
    EXPECT_EQ(exitMessages(), (Messages{"clips:121,76,3,7,9,88,85,33", "raw:闽A379NK 已出场",
                                        "display1:服务中断,请等下再试"}));
    EXPECT_EQ(lane->lbl_outputPlate(), "");
    // The plate is remembered even though it was not admitted.
    EXPECT_EQ(lane->last_outputPlate(), kPlate);
    EXPECT_FALSE(lane->leaveWeighTimer().running());
}

// The 403 comes as a code in the JSON answer. It costs one more login and one repeat inside the
// same decision, so the driver does not wait for another interval.
TEST_F(LeaveLaneTest, ServiceInterruption_RejectedTokenLogsInAgainBeforeTheRetry)
{
    scriptQuery(orderList("701", kPlate));
    scriptWeigh2(reply(403));
    scriptWeigh2(reply(0));
    scriptTcheck(reply(0));
    ASSERT_TRUE(rig->backend.startupLogin());
    admitByCamera();
    driveOnto("45700");
    // Counted just before the decision, so that the startup login and any login during admission
    // do not matter.
    const std::size_t loginsBefore = requests("login");

    rig->advance(10s);
    EXPECT_EQ(requests("weigh2"), 2u);
    EXPECT_EQ(requests("login"), loginsBefore + 1) << "the expired token is renewed before the retry";
    EXPECT_EQ(lane->lbl_outputPlate(), "已离场");
}

// Giving up ends only the current decision. The vehicle keeps the lane and the timer runs on, so
// each interval makes four requests: 4 after 10 s, 8 after 20 s.
TEST_F(LeaveLaneTest, ServiceInterruption_Weigh2GivesUpAndTheNextDecisionTriesAgain)
{
    scriptQuery(orderList("701", kPlate));
    scriptDown("weigh2");
    admitByCamera();
    driveOnto("45700");
    exitMessages();

    rig->advance(10s);
    EXPECT_EQ(requests("weigh2"), 4u);
    EXPECT_EQ(rig->ui.messages, (Messages{"服务中断,请等下再试(离场称重)"}));
    EXPECT_EQ(exitMessages(), (Messages{"display1:服务中断,请等下再试"}));
    EXPECT_EQ(lane->lbl_outputPlate(), "已入场称重");
    EXPECT_TRUE(lane->finishLeaveWeigh().running());
    rig->advance(10s);
    EXPECT_EQ(requests("weigh2"), 8u);
}

// A vehicle that leaves backwards never interrupts curtain 4, so after the weighing the lane is
// freed by an empty scale instead: twenty curtain ticks in a row at exactly zero. Nineteen are too
// few, and 10 kg, read as 0.01 t, does not count however long it stands.
TEST_F(LeaveLaneTest, Departure_TwentyTicksAtZeroWithoutCurtain4)
{
    struct Case {
        const char* kilograms;
        int ticks;
        bool released;
    };
    const std::vector<Case> cases = {
        {"0", 19, false},
        {"0", 20, true},
        {"10", 60, false}, // 0.01 t: something still stands on the scale
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kilograms) + " kg for " + std::to_string(c.ticks) + " ticks");
        build(StationMode::Leave);
        scriptQuery(orderList("701", kPlate));
        scriptWeigh2(reply(0));
        scriptTcheck(reply(0));
        weighAndSettle();
        // The vehicle backs off the way it came, never passing curtain 4.
        rig->setLeaveWeightKg(c.kilograms);
        rig->advance(1s);
        ASSERT_EQ(lane->Edt_weigh22(), *c.kilograms == '0' ? "0" : "0.01");
        // The timer's tag holds the ticks counted so far. The second just passed may already have
        // given one, so it is taken off: with 1 counted, a case of 20 advances 19 s more.
        const int counted = lane->leaveRasterTimer().tag();
        rig->advance(std::chrono::seconds(c.ticks - counted));

        EXPECT_EQ(lane->lbl_outputPlate(), c.released ? "" : "已离场");
        EXPECT_EQ(lane->weigh_outputPlate(), c.released ? "" : kPlate);
    }
}

// Curtain 4 was interrupted before the weighing, when the vehicle pulled too far forward. That
// passage must not be remembered as the departure once the weight is accepted.
TEST_F(LeaveLaneTest, Departure_OvershootBeforeTheWeighingIsNotTakenForLeaving)
{
    scriptQuery(orderList("701", kPlate));
    scriptWeigh2(reply(0));
    scriptTcheck(reply(0));
    admitByCamera();
    // Onto the scale past curtain 3, too far into curtain 4, then back between the two.
    rig->setLeaveWeightKg("45700");
    // Each code stands for one curtain reading: rear passing, front too far, then clear between
    // the curtains.
    for (int code : {3, 4, 0}) {
        rig->setLeaveCurtains(code);
        rig->advance(1s);
    }
    ASSERT_TRUE(lane->finishLeaveWeigh().running());
    rig->advance(10s);
    ASSERT_EQ(lane->lbl_outputPlate(), LeaveLane::kLeft);

    rig->advance(5s);
    EXPECT_EQ(lane->lbl_outputPlate(), "已离场") << "still standing on the scale, signing the ticket";
    driveOffThroughCurtain4();
    EXPECT_EQ(lane->lbl_outputPlate(), "");
}

// The plate box holds 闽A12345 as read while the lane weighed 皖A12345. A differing plate in the box
// normally means a waiting vehicle, so this test guards against admitting the departed one again.
TEST_F(LeaveLaneTest, Departure_FuzzyAdmittedVehicleFreesTheLane)
{
    rig->settings.outputLike = "1";
    scriptQuery(emptyList());
    // Answers the fuzzy query and, staying in force, the ticket's fetch as well. With the empty
    // exact query before it that makes three queries, and the departure must add none.
    scriptQuery(orderList("705", "皖A12345"));
    scriptWeigh2(reply(0));
    scriptTcheck(reply(0));
    weighAndSettle("闽A12345");
    ASSERT_EQ(lane->weigh_outputPlate(), "皖A12345");

    driveOffThroughCurtain4();
    // The plate box still holds the plate as read, which is the vehicle that just left.
    EXPECT_EQ(requests("query"), 3u);
    EXPECT_EQ(lane->weigh_outputPlate(), "");
    EXPECT_EQ(lane->lbl_outputPlate(), "") << "an empty lane does not show a vehicle as just left";
    EXPECT_FALSE(lane->leaveWeighTimer().running());
}

// Each failed reading in a row makes the scale timer slower, up to a limit of 5 s; one good
// reading sets it back to 1 s.
TEST_F(LeaveLaneTest, ScaleReading_BacksOffOneToFiveSecondsAndRecovers)
{
    scriptQuery(orderList("701", kPlate));
    admitByCamera();
    ManualLaneTimer& timer = rig->wheel.timer("leaveWeighTimer");
    rig->setLeaveWeightKg("45700");
    rig->advance(1s);
    ASSERT_EQ(lane->Edt_weigh22(), "45.7");

    failLeaveScale();
    std::vector<int> intervals;
    for (int failures = 0; failures < 6; ++failures) {
        const int ticks = timer.ticks();
        // Advancing by exactly the present interval gives one tick, hence one failure per round.
        // The first failure leaves 1000 ms, the second makes it 2000, the fifth 5000, and the
        // sixth stays there.
        rig->advance(std::chrono::milliseconds(timer.interval()));
        ASSERT_EQ(timer.ticks(), ticks + 1);
        intervals.push_back(timer.interval());
    }
    EXPECT_EQ(intervals, (std::vector<int>{1000, 2000, 3000, 4000, 5000, 5000}));
    // A failed reading leaves "0" and not the last weight, so the old 45.7 cannot be used for a
    // decision.
    EXPECT_EQ(lane->Edt_weigh22(), "0");
    EXPECT_EQ(rig->ui.weight(WeightDisplay::Leave), "0 吨");
    EXPECT_TRUE(timer.running());

    rig->setLeaveWeightKg("45700");
    // The timer still waits its slowed 5 s, so the recovery is noticed only with the next tick.
    rig->advance(5s);
    EXPECT_EQ(timer.interval(), 1000);
    EXPECT_EQ(lane->Edt_weigh22(), "45.7");
}

// The rule of twenty ticks at zero holds only after a weighing. A vehicle that backs off earlier
// keeps the lane, and the waiting plate stays in the box until the operator clears.
TEST_F(LeaveLaneTest, BackedOffUnweighed_KeepsTheLaneUntilCleared)
{
    scriptQuery(orderList("701", kPlate));
    scriptQuery(orderList("702", kOtherPlate));
    admitByCamera();
    driveOnto("45700");
    // The driver reverses off before the decision: the scale reads 0 from then on.
    rig->setLeaveWeightKg("0");
    rig->setLeaveCurtains(3);
    rig->advance(1s);
    rig->setLeaveCurtains(0);
    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kOtherPlate));
    // Twelve decision intervals pass. Each finds the scale below 800 kg and sends nothing, and the
    // timer keeps running.
    rig->advance(120s);

    EXPECT_EQ(requests("weigh2"), 0u);
    EXPECT_EQ(requests("query"), 1u);
    EXPECT_EQ(lane->lbl_outputPlate(), "已入场称重");
    EXPECT_EQ(lane->weigh_outputPlate(), kPlate);
    EXPECT_EQ(lane->edt_outputPlate(), kOtherPlate);
    EXPECT_TRUE(lane->finishLeaveWeigh().running());

    exitMessages();
    lane->BtnLeaveClick();
    EXPECT_EQ(exitMessages(), (Messages{"display1:已清空,请后退重新过磅"}));
    EXPECT_EQ(lane->lbl_outputPlate(), "");
    EXPECT_FALSE(lane->finishLeaveWeigh().running());
    EXPECT_TRUE(rig->ui.questions.empty()) << "clearing asks nothing";

    // Clearing by hand does not admit the plate in the box, as a departure would; the operator has
    // to start it and confirm.
    rig->ui.answerNext(true);
    lane->edt_outputPlateKeyPress(U'\r');
    EXPECT_EQ(requests("query"), 2u);
    EXPECT_EQ(lane->weigh_outputPlate(), kOtherPlate);
}

// The plate box is checked first, then the question is asked, and only after a yes does it matter
// whether the lane is free.
TEST_F(LeaveLaneTest, ManualLeave_AsksAndRespectsTheBusyLane)
{
    // A blank plate box asks nothing.
    lane->setOutputPlateText("  ");
    lane->BtnOutputPlateClick();
    lane->edt_outputPlateKeyPress(U'\r');
    EXPECT_TRUE(rig->ui.questions.empty());

    // No: nothing is asked of the backend.
    lane->setOutputPlateText(kPlate);
    // No answer was queued, so the question counts as answered with no.
    lane->BtnOutputPlateClick();
    ASSERT_EQ(rig->ui.questions.size(), 1u);
    EXPECT_EQ(rig->ui.questions[0].text, "是否确认 该车辆手动离场？");
    EXPECT_EQ(rig->ui.questions[0].caption, "提示信息");
    EXPECT_EQ(requests("query"), 0u);

    // Only Enter acts as the button.
    lane->edt_outputPlateKeyPress(U'a');
    EXPECT_EQ(rig->ui.questions.size(), 1u);

    scriptQuery(orderList("701", kPlate));
    exitMessages();
    rig->ui.answerNext(true);
    lane->edt_outputPlateKeyPress(U'\r');
    EXPECT_EQ(lane->lbl_outputPlate(), "已入场称重");
    EXPECT_TRUE(lane->leaveWeighTimer().running());
    // A manual start sends no "clips" or "raw" lines; those belong to a plate read by the camera.
    EXPECT_EQ(exitMessages(), (Messages{"display1:闽A379NK", "display2:", "voice:闽A379NK请上磅,离场称重"}))
        << "the open plate camera gets the messages";

    // The vehicle in work keeps the lane: asked, then nothing.
    lane->setOutputPlateText(kOtherPlate);
    rig->ui.answerNext(true);
    lane->BtnOutputPlateClick();
    EXPECT_EQ(rig->ui.questions.size(), 3u);
    EXPECT_EQ(requests("query"), 1u);
    EXPECT_EQ(lane->weigh_outputPlate(), kPlate);
}

// The leave lane object exists in this mode too, but Enter and the exit camera must both leave it
// idle, so that no question or backend request comes from it.
TEST_F(LeaveLaneTest, ManualLeave_HiddenInTheArrivalInstance)
{
    build(StationMode::Arrival);
    EXPECT_FALSE(lane->manualLeaveVisible());
    EXPECT_FALSE(lane->leaveRasterTimer().running()) << "the arrival instance never reads the leave curtains";
    lane->setOutputPlateText(kPlate);
    lane->edt_outputPlateKeyPress(U'\r');
    EXPECT_TRUE(rig->ui.questions.empty());
    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kPlate));
    EXPECT_EQ(requests("query"), 0u);
}

// First on an empty lane, then with a vehicle admitted but not yet weighed: neither state gives
// the reprint anything to print.
TEST_F(LeaveLaneTest, ClearAndReprint_DoNothingWithoutTheirVehicle)
{
    exitMessages();
    lane->BtnLeaveClick();
    lane->BtnPrintClick();
    EXPECT_EQ(exitMessages(), Messages{});
    EXPECT_TRUE(rig->ui.messages.empty());
    // Counts requests of every kind, so not even a lookup may have gone out.
    EXPECT_EQ(rig->backendServer.requestCount(), 0u);

    scriptQuery(orderList("701", kPlate));
    admitByCamera();
    lane->BtnPrintClick();
    EXPECT_EQ(requests("query"), 1u) << "no reprint before the leave weight";
    EXPECT_TRUE(rig->printer.tickets.empty());
}

// A reprint repeats the ticket, the settlement and the gate but not the weighing. It relies on the
// vehicle still being in the lane, weighed and not driven off.
TEST_F(LeaveLaneTest, Reprint_PrintsSettlesAndOpensAgain)
{
    scriptQuery(orderList("701", kPlate));
    scriptTcheck(reply(0));
    scriptWeigh2(reply(0));
    weighAndSettle();
    exitMessages();

    lane->BtnPrintClick();
    EXPECT_EQ(rig->printer.tickets.size(), 2u);
    EXPECT_EQ(requests("tcheck"), 2u) << "a settled order is settled again";
    // Only the barrier shows among the messages: the weight and the request to sign are not
    // repeated.
    EXPECT_EQ(exitMessages(), (Messages{"gate"}));
    EXPECT_EQ(lane->lbl_outputPlate(), "已离场");
}

// Printing can let other events run, so a decision may be entered while the first is still inside
// its print. The busy flag has to turn it away, or the vehicle would be weighed and printed twice.
TEST_F(LeaveLaneTest, NestedDecision_DoesNotWeighTwiceWhilePrinting)
{
    scriptQuery(orderList("701", kPlate));
    scriptWeigh2(reply(0));
    scriptTcheck(reply(0));
    admitByCamera();
    driveOnto("45700");
    // A decision message already queued runs while the print lets events through.
    rig->printer.duringPrint = [this] {
        // The flag is checked from inside the print, then the decision timer is fired by hand to
        // force the nested call that real events could bring.
        EXPECT_TRUE(lane->leaveWeighBusy());
        rig->wheel.fire("finishLeaveWeigh");
    };
    rig->advance(10s);
    EXPECT_EQ(requests("weigh2"), 1u);
    EXPECT_EQ(rig->printer.tickets.size(), 1u);
    // The flag must also be lowered after the print, otherwise later decisions would be turned
    // away as well.
    EXPECT_FALSE(lane->leaveWeighBusy());
}

// Resets in the middle of a vehicle's work, with the scale and decision timers running, so that
// each field and timer has something to lose.
TEST_F(LeaveLaneTest, Reset_ClearsTheLaneAndStartsTheCurtainReading)
{
    build(StationMode::Monitor);
    scriptQuery(orderList("701", kPlate));
    admitByCamera();
    driveOnto("45700");
    // Not a number on purpose: the reset has to fall back to the 10000 ms checked below and not to
    // an interval of zero.
    rig->settings.outputTimer = "abc";

    lane->reset();
    EXPECT_EQ(lane->lbl_outputPlate(), "");
    EXPECT_EQ(lane->edt_outputPlate(), "");
    EXPECT_EQ(lane->last_outputPlate(), "");
    EXPECT_EQ(lane->weigh_outputPlate(), "");
    EXPECT_EQ(rig->ui.weight(WeightDisplay::Leave), "0 吨");
    EXPECT_EQ(rig->context.curtain3Seen, "0");
    EXPECT_FALSE(lane->leaveWeighTimer().running());
    EXPECT_FALSE(lane->finishLeaveWeigh().running());
    EXPECT_EQ(lane->finishLeaveWeigh().interval(), 10000);
    EXPECT_TRUE(lane->leaveRasterTimer().running());

    // Without a curtain address there is nothing to read, so the reset must leave the curtain
    // timer stopped.
    rig->settings.raster21.clear();
    lane->reset();
    EXPECT_FALSE(lane->leaveRasterTimer().running());
}

TEST_F(LeaveLaneTest, DebugTraces_NamedByTheInstanceInTheFailLog)
{
    struct Case {
        StationMode mode;
        const char* word;
    };
    for (const Case& c : {Case{StationMode::Monitor, "监控服务"}, Case{StationMode::Leave, "离场服务"}}) {
        SCOPED_TRACE(c.word);
        build(c.mode);
        // Set after `build`, since the settings belong to the new rig.
        rig->settings.debug = true;
        scriptQuery(orderList("701", kPlate));
        lane->setOutputPlateText(kPlate);
        rig->ui.answerNext(true);
        lane->BtnOutputPlateClick();
        lane->BtnLeaveClick();

        const std::string log = rig->station.logText("FailLog_");
        // These traces start with the instance's own word, which tells the Monitor and the leave
        // instance apart in the log.
        for (const std::string text : {"开始手工离场", "开始启动离场称重", "成功启动离场称重"})
            EXPECT_NE(log.find(std::string(c.word) + " " + text), std::string::npos) << text;
        EXPECT_NE(log.find("手工清空，重新离场过磅"), std::string::npos);
    }

    build(StationMode::Leave);
    scriptQuery(orderList("701", kPlate));
    admitByCamera();
    EXPECT_EQ(rig->station.logText("FailLog_"), "") << "no traces without debug";
}

} // namespace
} // namespace station::test

namespace station::test {
namespace {

// Two instances may watch the same exit camera. While a leave instance runs, the Monitor only
// shows the plate: it does not query, announce or start by hand, so the vehicle is not handled
// twice.
TEST_F(LeaveLaneTest, Monitor_LeavesTheExitLaneToARunningLeaveInstance)
{
    build(StationMode::Monitor);
    scriptQuery(orderList("701", kPlate));
    // Makes the Monitor find a running leave instance; the test turns it off further down on the
    // same rig, so the check has to follow the change without a restart.
    rig->processes.running = true;

    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kPlate));
    EXPECT_EQ(requests("query"), 0u) << "the leave instance asks the backend, not the Monitor";
    EXPECT_EQ(lane->edt_outputPlate(), kPlate);
    EXPECT_EQ(rig->ui.field(LaneField::EdtOutputPlate), kPlate);
    EXPECT_EQ(lane->lbl_outputPlate(), "");
    EXPECT_FALSE(lane->leaveWeighTimer().running());
    EXPECT_EQ(exitMessages(), Messages{})
        << "the leave instance announces the plate and works the lane; the driver hears it once";

    // The operator, seeing the plate, presses Enter: the leave instance is told, not doubled.
    rig->ui.answerNext(true);
    // One yes for each of the two starts below. If a question were asked after all, it would be
    // accepted and the query count would show it.
    rig->ui.answerNext(true);
    lane->edt_outputPlateKeyPress(U'\r');
    lane->BtnOutputPlateClick();
    EXPECT_EQ(requests("query"), 0u);
    EXPECT_TRUE(rig->ui.questions.empty());
    EXPECT_EQ(lane->lbl_outputPlate(), "");
    EXPECT_EQ(rig->ui.shownMessage(), "离场服务正在运行,请在离场服务窗口中手动离场");

    // Without a leave instance the Monitor works the exit lane itself.
    rig->ui.answers.clear();
    rig->processes.running = false;
    admitByCamera();
    EXPECT_EQ(requests("query"), 1u);
    EXPECT_EQ(exitMessages().front(), "clips:121,76,3,7,9,88,85,33") << "and announces the plates itself";
}

// An outage of the curtains is a third state beside clear and interrupted. It stops the decision
// before the weighing and the departure after it, and is announced to the driver, the operator,
// the log and the journal.
TEST_F(LeaveLaneTest, Curtains_AReadingThatFailedIsNeverTakenForClear)
{
    scriptQuery(orderList("701", kPlate));
    scriptWeigh2(reply(0));
    scriptTcheck(reply(0));
    admitByCamera();
    // Past curtain 3 with its rear still on it when the IO module stops answering.
    rig->setLeaveCurtains(3);
    rig->advance(1s);
    rig->setLeaveWeightKg("45700");
    rig->failLeaveCurtains(5);
    exitMessages();
    rig->advance(25s);

    EXPECT_EQ(requests("weigh2"), 0u) << "weighed on curtains nobody read";
    EXPECT_FALSE(lane->curtainsKnown());
    EXPECT_FALSE(lane->finishLeaveWeigh().running());
    const Messages said = exitMessages();
    // Three times in 25 s at an interval of 10 s means that the first comes early in the outage
    // and not a full interval later.
    EXPECT_EQ(std::count(said.begin(), said.end(), "display2:光栅通讯故障"), 3) << "once per decision interval";
    EXPECT_EQ(rig->ui.message, "光栅通讯故障");
    // First and last position are equal only if the text occurs once; the check below rules out
    // that it is absent.
    const std::string log = rig->station.logText("ErrorLog_");
    EXPECT_EQ(log.find("光栅通讯故障"), log.rfind("光栅通讯故障")) << "once in the ErrorLog: " << log;
    EXPECT_NE(log.find("离场服务 光栅通讯故障 " + rig->settings.raster21 + " (光栅模块读取失败: Connection timed out)"),
              std::string::npos)
        << log;
    EXPECT_EQ(rig->journalRows(JournalKind::DeviceOffline),
              (std::vector<std::string>{"5|光栅通讯故障 " + rig->settings.raster21 +
                                        " (光栅模块读取失败: Connection timed out)"}));

    rig->setLeaveCurtains(0);
    rig->advance(1s);
    EXPECT_TRUE(lane->curtainsKnown());
    // The passage of curtain 3 is remembered through the outage, so one good reading of clear
    // curtains is enough to start the decision.
    EXPECT_TRUE(lane->finishLeaveWeigh().running());
    rig->advance(10s);
    EXPECT_EQ(requests("weigh2"), 1u);
    EXPECT_EQ(lane->lbl_outputPlate(), LeaveLane::kLeft);

    // After the weighing, unknown curtains neither free the lane nor count an empty scale.
    rig->setLeaveWeightKg("0");
    rig->failLeaveCurtains(1);
    // Thirty seconds at zero would be more than the twenty ticks that free a weighed lane, but
    // ticks with unknown curtains do not count.
    rig->advance(30s);
    EXPECT_EQ(lane->lbl_outputPlate(), LeaveLane::kLeft);
    driveOffThroughCurtain4();
    EXPECT_EQ(lane->lbl_outputPlate(), "");
}

// With stable weighing on, a steady weight is reported without waiting for the 10 s decision. That
// shortcut must be held back as well while the curtains are interrupted or unknown.
TEST_F(LeaveLaneTest, Curtains_UnknownHoldASettledWeight)
{
    rig->settings.stableWeigh = true;
    scriptQuery(orderList("701", kPlate));
    scriptWeigh2(reply(0));
    scriptTcheck(reply(0));
    admitByCamera();
    driveOnto("45700");
    rig->setLeaveCurtains(4); // the front over curtain 4
    // Sets the weight and moves on 250 ms, the pace at which the scale is read in stable weighing:
    // four readings are one second.
    const auto readings = [&](int count) {
        for (int i = 0; i < count; ++i) {
            rig->setLeaveWeightKg("45700");
            rig->advance(250ms);
        }
    };
    readings(4);
    rig->failLeaveCurtains(5);
    readings(20);
    EXPECT_EQ(requests("weigh2"), 0u) << "reported with the front maybe off the scale";
    rig->setLeaveCurtains(0);
    // Two seconds of clear curtains bring the weighing, about 8 s after `driveOnto` and so before
    // a 10 s interval would have ended.
    readings(8);
    EXPECT_EQ(requests("weigh2"), 1u);
}

// A weight counts as settled when the readings of the last 1.5 s lie within 30 kg. Until then the
// driver is asked to stop, and the weight sent is the mean of the settled readings.
TEST_F(LeaveLaneTest, StableWeigh_CreepingAskedToStandStillThenWeighedWithTheSettledMean)
{
    rig->settings.stableWeigh = true;
    rig->settings.stableSeconds = "1.5";
    rig->settings.stableKg = "30";
    scriptQuery(orderList("701", kPlate));
    scriptWeigh2(reply(0));
    scriptTcheck(reply(0));
    admitByCamera();
    driveOnto("45000");
    exitMessages();
    EXPECT_EQ(lane->leaveWeighTimer().interval(), 250);

    auto readings = [&](int from, int step, int count) {
        for (int i = 0; i < count; ++i) {
            rig->setLeaveWeightKg(std::to_string(from + step * i));
            rig->advance(250ms);
        }
    };
    // Readings 40 kg apart exceed the 30 kg band each time, so none of them settle. The last is
    // 45000 + 43 × 40 = 46720 kg.
    readings(45000, 40, 44); // creeping for 11 s
    EXPECT_EQ(requests("weigh2"), 0u);
    {
        const Messages said = exitMessages();
        EXPECT_EQ(std::count(said.begin(), said.end(), "voice:请停稳熄火"), 1);
    }

    // Standing still within 30 kg for 1.5 s: weighed with the mean, settled and released.
    for (int kg : {46800, 46820, 46790, 46810, 46800, 46805, 46795})
        readings(kg, 0, 1);
    ASSERT_EQ(requests("weigh2"), 1u);
    const auto body = nlohmann::json::parse(rig->backendRequests("weigh2")[0].body);
    // Seven readings 250 ms apart span 1.5 s and lie between 46790 and 46820 kg, just within 30
    // kg. Their mean is 46800 + 20/7 = 46802.857 kg, sent in tonnes with four decimals as 46.8029.
    EXPECT_EQ(body.value("leaveWeighAmount", ""), "46.8029");
    EXPECT_EQ(lane->lbl_outputPlate(), LeaveLane::kLeft);
    EXPECT_EQ(requests("tcheck"), 1u);
    // The faster reading is needed only for settling; after the weighing the timer returns to one
    // second.
    EXPECT_EQ(lane->leaveWeighTimer().interval(), 1000);
}

// A sudden change of weight on a standing vehicle raises an alarm and blocks the weighing until a
// command decides it: Accept lets it go through, Refuse clears the lane without sending a weight.
TEST_F(LeaveLaneTest, Jump_HeldUntilTheOperatorDecides)
{
    struct Case {
        LaneCommandKind decision;
        std::size_t weighings;
        const char* state;
    };
    for (const Case& c : {Case{LaneCommandKind::Accept, 1u, LeaveLane::kLeft}, Case{LaneCommandKind::Refuse, 0u, ""}}) {
        SCOPED_TRACE(std::string(laneCommandName(c.decision)));
        // Gives each decision a fresh station, as the first one leaves a vehicle, an alarm and
        // requests behind.
        SetUp();
        rig->settings.jumpKg = "200";
        scriptQuery(orderList("701", kPlate));
        scriptWeigh2(reply(0));
        scriptTcheck(reply(0));
        admitByCamera();
        driveOnto("45000");
        // From 45000 to 44600 is 400 kg, above the 200 kg allowed. The second 44600 shows that the
        // new weight stays and the hold does not lift by itself.
        for (const char* kg : {"45000", "44600", "44600"}) {
            rig->setLeaveWeightKg(kg);
            rig->advance(1s);
        }
        rig->advance(10s);
        EXPECT_EQ(requests("weigh2"), 0u) << "a 400 kg step while standing is not weighed";
        const auto alarms = rig->journalRows(JournalKind::Alarm);
        ASSERT_EQ(alarms.size(), 1u);
        EXPECT_NE(alarms[0].find("称重数据突变 45000kg → 44600kg"), std::string::npos) << alarms[0];

        LaneCommand command;
        command.lane = JournalLane::Leave;
        command.kind = c.decision;
        // The journal row begins with the alarm's identifier, ended by "|". The command has to
        // name it, so that the decision applies to this alarm.
        command.target = alarms[0].substr(0, alarms[0].find('|'));
        // Taken before the command is given, so that `decided` below holds only what follows the
        // decision.
        const Messages held = exitMessages();
        EXPECT_NE(std::find(held.begin(), held.end(), "display2:称重异常,请联系管理员"), held.end());
        EXPECT_TRUE(lane->onCommand(command));
        rig->advance(10s);
        EXPECT_EQ(requests("weigh2"), c.weighings);
        EXPECT_EQ(lane->lbl_outputPlate(), c.state);
        // Decided, the held text leaves the display's second line and does not come back.
        const Messages decided = exitMessages();
        ASSERT_FALSE(decided.empty());
        EXPECT_EQ(decided.front(), "display2:");
        EXPECT_EQ(std::find(decided.begin(), decided.end(), "display2:称重异常,请联系管理员"), decided.end());
    }
}

// A scale that does not read empty would falsify the next weighing, so the plate is held before
// any query is sent and the driver is asked to wait.
TEST_F(LeaveLaneTest, Zero_TheExitPlateWaitsForAnEmptyScale)
{
    rig->settings.zeroKg = "100";
    lane->reset();
    scriptQuery(orderList("701", kPlate));
    rig->setLeaveWeightKg("150", true); // load spilled by the truck before
    // Lets the lane read the 150 kg, above the 100 kg allowed, before the plate arrives.
    rig->advance(3s);
    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kPlate));
    EXPECT_EQ(lane->lbl_outputPlate(), "");
    EXPECT_EQ(requests("query"), 0u);
    const Messages messages = exitMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "display1:地磅未归零,请稍候"), messages.end());
    ASSERT_EQ(rig->journalRows(JournalKind::Alarm).size(), 1u);

    rig->setLeaveWeightKg("0", true);
    rig->advance(3s);
    // The plate is not delivered a second time: the lane kept it and admits it itself once the
    // scale has read empty.
    EXPECT_EQ(requests("query"), 1u);
    EXPECT_EQ(lane->lbl_outputPlate(), LeaveLane::kArriveWeighed);
}

// A purchase leaves empty, so its second weight is compared with the vehicle's earlier empty ones;
// other orders leave loaded and must pass without that check.
TEST_F(LeaveLaneTest, Tare_APurchasesSecondWeighingIsItsEmptyOne)
{
    for (const char* orderType : {"1", "0"}) {
        SCOPED_TRACE(orderType);
        SetUp();
        rig->settings.tareCheckPercent = "3";
        // Three earlier empty weights averaging 15.0 t. With 3 percent allowed, the limit is 0.45
        // t away, and the 18 t weighed below are 3 t off.
        for (double tonnes : {15.0, 15.1, 14.9}) {
            JournalEntry entry;
            entry.lane = JournalLane::Leave;
            entry.plate = kPlate;
            entry.kind = JournalKind::Tare;
            entry.weight = tonnes;
            rig->journal.record(entry);
        }
        nlohmann::json order = record("701", kPlate);
        // Replaces the "0" that `record` puts in, so the two rounds differ only in the order type.
        order["orderType"] = orderType;
        scriptQuery(nlohmann::json{{"code", 0}, {"result", {{"list", {order}}}}}.dump());
        scriptWeigh2(reply(0));
        scriptTcheck(reply(0));
        admitByCamera();
        driveOnto("18000");
        rig->advance(10s);
        const bool purchase = std::string(orderType) == "1";
        // The purchase is held with an alarm and nothing is sent; the other order is weighed as
        // usual and raises none.
        EXPECT_EQ(requests("weigh2"), purchase ? 0u : 1u);
        EXPECT_EQ(rig->journalRows(JournalKind::Alarm).size(), purchase ? 1u : 0u);
    }
}

} // namespace
} // namespace station::test

namespace station::test {
namespace {

// Commands from the centre act on the exit as the operator at the lane would, and the return value
// says whether there was something to do.
TEST_F(LeaveLaneTest, CentralCommands_OpenBarrierSayAndClearActOnTheExit)
{
    const auto command = [](LaneCommandKind kind, std::string target = {}) {
        LaneCommand c;
        c.lane = JournalLane::Leave;
        c.kind = kind;
        c.target = std::move(target);
        c.operatorName = "李四";
        c.source = "central";
        return c;
    };
    scriptQuery(orderList("701", kPlate));
    admitByCamera();
    exitMessages();
    // The barrier opens on command even though this vehicle has not been weighed.
    EXPECT_TRUE(lane->onCommand(command(LaneCommandKind::OpenBarrier)));
    EXPECT_TRUE(lane->onCommand(command(LaneCommandKind::Say, "请倒车重新过磅")));
    EXPECT_EQ(exitMessages(), (Messages{"gate", "display2:请倒车重新过磅", "voice:请倒车重新过磅"}));
    // A barrier opened by command is journalled with the name of the operator the command carries.
    EXPECT_NE(rig->journalRows(JournalKind::GateOpened).back().find("操作员 李四"), std::string::npos);

    // The first clear finds the admitted vehicle and succeeds; the second finds an empty lane and
    // returns false.
    EXPECT_TRUE(lane->onCommand(command(LaneCommandKind::ClearLane)));
    EXPECT_EQ(lane->lbl_outputPlate(), "");
    EXPECT_EQ(lane->weigh_outputPlate(), "");
    EXPECT_FALSE(lane->onCommand(command(LaneCommandKind::ClearLane))) << "nothing left to clear";
}

} // namespace
} // namespace station::test
