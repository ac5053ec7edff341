/*
 * Runs an arrival lane against a temporary station and checks what it tells the backend, entry
 * camera, display, journal and ticket printer. A plate read or typed leads to the `arrive`
 * question. Once the truck has passed curtain 1, a decision timer leads to `weigh1`, then `query`
 * fetches the order for the ticket, and curtain 2 or an empty scale frees the lane. Time moves
 * only as the tests advance it, so replies must be scripted before the step that asks for them.
 * Derived fixtures add the optional checks for a settled weight, weight steps, usual empty weights
 * and an empty scale.
 */
#include "workflow/ArrivalLane.h"

#include "support/LaneReplies.h"
#include "support/LaneRig.h"
#include "support/LoopbackPort.h"
#include "services/LaneCommands.h"
#include "services/SqliteLaneJournal.h"
#include "util/LocalTime.h"
#include "workflow/LaneTimer.h"
#include "workflow/PlateEventDispatch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace station::test {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;

// The plate mixes a Chinese character, letters and digits on purpose. The voice clips spell it
// character by character, and the second form of the admission question is the same plate without
// its Chinese character, A379NK.
constexpr const char* kPlate = "闽A379NK";
constexpr const char* kOtherPlate = "闽B12345";

// Builds a backend reply from a code and a message alone. Code 0 with an empty message is how
// these tests accept a weighing, so the helper also serves for success where no result is needed.
std::string refused(int code, const std::string& msg)
{
    return nlohmann::json{{"code", code}, {"msg", msg}}.dump();
}

// Parses with exceptions switched off, so a malformed request body gives a discarded value that
// fails the comparison in the test instead of throwing out of it.
nlohmann::json bodyOf(const RecordedRequest& request)
{
    return nlohmann::json::parse(request.body, nullptr, false);
}

// Matches whole strings, not parts of them. A message sent with a prefix such as "display1:" or
// "voice:" is found only when the prefix is given too.
bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Counts whole-string matches, used where a message has to come once per interval or once per
// failure and mere presence would not show repetition.
long countOf(const std::vector<std::string>& texts, const std::string& text)
{
    return std::count(texts.begin(), texts.end(), text);
}

// Owns one station, its lane and the dispatcher that feeds plates to the lane. The lane works on
// the rig's context and the dispatcher refers to both, which fixes the order of building and
// tearing down. Table tests call `build` again for each case that needs a fresh station.
class ArrivalLaneTest : public ::testing::Test {
protected:
    void SetUp() override { build(StationMode::Arrival); }

    // Replaces the whole station, so request counts and messages start from nothing. Settings and
    // scripted replies belong to the rig, which is why tests set them after this call and not
    // before it.
    void build(StationMode mode)
    {
        // The users go before what they use: the dispatcher holds the lane, and the lane holds the
        // rig's context. Resetting the rig first would leave both pointing at a destroyed context.
        dispatch.reset();
        lane.reset();
        // One temporary station at a time: each restores the station folder it found.
        rig.reset();
        rig = std::make_unique<LaneRig>(mode);
        lane = std::make_unique<ArrivalLane>(rig->context);
        dispatch = std::make_unique<PlateEventDispatch>(rig->context, *lane);
        // The handler looks up the `dispatch` member when an event comes and does not keep the
        // object of this moment, so it must be set after the dispatcher exists and before the
        // cameras are opened below.
        rig->cameras.setPlateHandler([this](int role) { dispatch->onPlateEvent(role); });
        // The curtains are clear and the scale is empty before the lane is reset, and the cameras
        // open last. A lane that met leftover readings or an early plate would not start idle,
        // which the tests rely on.
        rig->setArrivalCurtains(0);
        rig->setArrivalWeightKg("0");
        lane->reset();
        rig->openPlateCameras();
    }

    // Repeats the order of `build`: dispatcher, lane, rig. The cameras and timers live in the rig
    // and outlast the lane for a moment, so no test may advance time or deliver plates after this.
    void TearDown() override
    {
        dispatch.reset();
        lane.reset();
        rig.reset();
    }

    // Replies for one path are served in the order scripted, and the last one goes on answering. A
    // single scripted refusal therefore covers a whole series of polls, and a single HTTP 500
    // covers the first try and its three retries.
    void scriptArrive(const std::string& body) { rig->backendServer.scriptJson(rig->backendPath("arrive"), body); }
    void scriptWeigh1(const std::string& body) { rig->backendServer.scriptJson(rig->backendPath("weigh1"), body); }
    void scriptQuery(const std::string& body) { rig->backendServer.scriptJson(rig->backendPath("query"), body); }
    // Makes an operation fail with HTTP 500, which the lane takes as a service interruption to be
    // retried, unlike a reply with a refusal code, which counts as an answer.
    void scriptDown(const std::string& operation)
    {
        rig->backendServer.script(rig->backendPath(operation), ScriptedReply::text("down", 500));
    }

    // Plate read by the entry camera and admitted by the backend as order `id`. Replies are
    // served in the order scripted, so later admissions are scripted here, before the first.
    void admitByCamera(const std::string& plate = kPlate, const std::string& id = "501",
                       const std::vector<std::string>& laterArrivals = {})
    {
        scriptArrive(admittedReply(plate, id));
        for (const std::string& reply : laterArrivals)
            scriptArrive(reply);
        // A failed ASSERT in a helper leaves only the helper. The calling test runs on, so the
        // first failure reported is the one to read and later ones may just follow from it.
        ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, plate));
        ASSERT_EQ(lane->lbl_inputPlate(), ArrivalLane::kAdmitted);
    }

    // The vehicle passes curtain 1 and stands between the curtains on `kilograms`; the
    // decision timer is started.
    void driveOnto(const std::string& kilograms)
    {
        // The order matters: curtain 1 has to be seen covered by one tick before a clear reading
        // can mean "past it". The second tick finds it clear and starts the decision timer, so a
        // following advance of 10 s reaches exactly the first decision.
        rig->setArrivalCurtains(1);
        rig->advance(1s);
        rig->setArrivalWeightKg(kilograms);
        rig->setArrivalCurtains(0);
        rig->advance(1s);
        ASSERT_TRUE(lane->finishArriveWeigh().running());
    }

    // Admitted, on the scale, weighed at 15.2 t with the ticket printed.
    void weighFirstVehicle(const std::string& plate = kPlate, const std::string& id = "501",
                           const std::vector<std::string>& laterArrivals = {})
    {
        admitByCamera(plate, id, laterArrivals);
        // Both replies are needed before the drive, because the weighing and the fetch of the
        // order for the ticket happen within the same decision, inside the single 10 s advance
        // below.
        scriptWeigh1(refused(0, ""));
        scriptQuery(orderListReply(id, plate));
        driveOnto("15200");
        rig->advance(10s);
        ASSERT_EQ(lane->lbl_inputPlate(), ArrivalLane::kArriveWeighed);
    }

    // Off the scale through curtain 2.
    void driveOffThroughCurtain2()
    {
        // Curtain 2 is seen covered by one tick and clear by the next, and that change frees the
        // lane. Two seconds are far short of the thirty empty readings that would free it too, so
        // a pass here is due to the curtain.
        rig->setArrivalWeightKg("0");
        rig->setArrivalCurtains(2);
        rig->advance(1s);
        rig->setArrivalCurtains(0);
        rig->advance(1s);
    }

    // Returns what the entry camera has received since the last call and starts over. A bare call
    // therefore throws away earlier messages, so that the next comparison sees only what the
    // following step sends.
    Messages entryMessages() { return rig->laneMessages(rig->entryCamera); }

    // Today's ErrorLog entries of the station (the logs date by the wall clock).
    std::string errorLog() const { return rig->station.logText("ErrorLog_"); }

    // Declared in the order of dependence. Members are destroyed in reverse, so the dispatcher and
    // the lane would go before the rig even if `TearDown` had not reset them.
    std::unique_ptr<LaneRig> rig;
    std::unique_ptr<ArrivalLane> lane;
    std::unique_ptr<PlateEventDispatch> dispatch;
};

// Follows one truck through the whole visit, checking the requests, the operator's fields, the
// driver's messages and the four timers after each stage. The other tests take this road as given
// and change one thing in it.
TEST_F(ArrivalLaneTest, Road_PlateToClearedLane)
{
    scriptArrive(admittedReply(kPlate, "501"));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));

    const auto arrive = rig->backendRequests("arrive");
    ASSERT_EQ(arrive.size(), 1u);
    EXPECT_EQ(bodyOf(arrive[0]), (nlohmann::json{{"carNumber", kPlate}}));
    EXPECT_EQ(lane->edt_inputPlate(), kPlate);
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场");
    EXPECT_EQ(lane->weigh_inputPlate(), kPlate);
    EXPECT_EQ(lane->print_inputPlate(), "501");
    EXPECT_EQ(rig->ui.field(LaneField::LblInputPlate), "已入场");
    // The clip numbers are positions in the voice phrase table: 121 is 闽, 76 is A, the digits
    // stand for themselves, 88 is N, 85 is K, and 32 is 已进场. The spelled plate comes before the
    // gate message because it goes out when the plate is read, not when it is admitted.
    EXPECT_EQ(entryMessages(), (Messages{"clips:121,76,3,7,9,88,85,32", "raw:闽A379NK 已入场", "gate",
                                         "display1:闽A379NK", "display2:", "voice:闽A379NK请上磅"}));
    EXPECT_TRUE(lane->arriveRasterTimer().running());
    EXPECT_TRUE(lane->arriveWeighTimer().running());
    EXPECT_FALSE(lane->finishArriveWeigh().running());

    scriptWeigh1(refused(0, ""));
    scriptQuery(orderListReply("501", kPlate));
    // The scale delivers kilograms while the lane shows and reports tonnes, so 15200 becomes
    // "15.2" in the weight box, in the display text and in the body of `weigh1`.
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
    // The order is fetched by the id that came with the admission, not by plate. This is why
    // `print_inputPlate` holds "501" and why a lane without an id prints no ticket.
    EXPECT_EQ(bodyOf(query[0]), (nlohmann::json{{"pageSize", 100}, {"pageNumber", 1}, {"id", "501"}}));
    ASSERT_EQ(rig->printer.tickets.size(), 1u);
    EXPECT_EQ(rig->printer.tickets[0].kind, RecordingTicketPrinter::Kind::Loading);
    EXPECT_EQ(rig->printer.tickets[0].outputMode, "PrintOut");
    EXPECT_FALSE(rig->printer.tickets[0].interactive);
    EXPECT_EQ(nlohmann::json::parse(rig->printer.tickets[0].orderJson)["id"], "501");

    // The list may have been refreshed during the earlier steps, so the test compares with a count
    // taken here and expects exactly one more for the clearing.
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

TEST_F(ArrivalLaneTest, Queue_SecondPlateWaitsThenIsAdmittedAfterDriveOff)
{
    // The second truck's admission is scripted together with the first. It is asked for only when
    // the lane clears, long after the first reply was used.
    weighFirstVehicle(kPlate, "501", {admittedReply(kOtherPlate, "502")});
    entryMessages();

    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kOtherPlate));
    EXPECT_EQ(lane->edt_inputPlate(), kOtherPlate) << "the waiting plate stays in the plate box";
    EXPECT_EQ(lane->weigh_inputPlate(), kPlate);
    EXPECT_EQ(rig->backendRequests("arrive").size(), 1u) << "no backend call for a queued vehicle";
    Messages messages = entryMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "voice:请排队,等待前车过磅");

    // The vehicle on the lane read again gets the same answer: the plate is not compared.
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    EXPECT_EQ(entryMessages().back(), "voice:请排队,等待前车过磅");
    // The first truck's plate was read again just before and now fills the plate box. Reading the
    // waiting truck once more puts its plate back, since the box decides who is asked for when the
    // lane clears.
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kOtherPlate));
    entryMessages();

    driveOffThroughCurtain2();

    const auto arrive = rig->backendRequests("arrive");
    ASSERT_EQ(arrive.size(), 2u);
    EXPECT_EQ(bodyOf(arrive[1]), (nlohmann::json{{"carNumber", kOtherPlate}}));
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场");
    EXPECT_EQ(lane->weigh_inputPlate(), kOtherPlate);
    EXPECT_EQ(lane->print_inputPlate(), "502");
    EXPECT_EQ(lane->last_inputPlate(), kOtherPlate);
    EXPECT_TRUE(lane->arriveRasterTimer().running()) << "the second vehicle's weighing has started";
    EXPECT_TRUE(lane->arriveWeighTimer().running());
    // The first truck's passage through curtain 2 must be forgotten before the second is admitted.
    // A latch left at "1" would carry the departed truck's signal into the new visit.
    EXPECT_EQ(rig->context.curtain2Seen, "0");
    // No clips and no "raw" line appear here, since those belong to the camera's read of the plate
    // and were discarded above. The admission itself sends only the gate, the two display lines
    // and the voice.
    EXPECT_EQ(entryMessages(), (Messages{"gate", "display1:闽B12345", "display2:", "voice:闽B12345请上磅"}));
}

TEST_F(ArrivalLaneTest, Fuzzy_RefusedPlateAskedAgainByItsLettersAndDigits)
{
    // With this setting at "1" a refused plate is asked for a second time, as `carNumber2` and
    // without its Chinese character. The plate kept for the weighing is still the full one from
    // the backend's reply.
    rig->settings.inputLike = "1";
    scriptArrive(refused(7, "无订单"));
    scriptArrive(admittedReply(kPlate, "501"));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));

    const auto arrive = rig->backendRequests("arrive");
    ASSERT_EQ(arrive.size(), 2u);
    EXPECT_EQ(bodyOf(arrive[0]), (nlohmann::json{{"carNumber", kPlate}}));
    EXPECT_EQ(bodyOf(arrive[1]), (nlohmann::json{{"carNumber2", "A379NK"}}));
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场");
    EXPECT_EQ(lane->weigh_inputPlate(), kPlate);
}

TEST_F(ArrivalLaneTest, Fuzzy_SecondReplyDecidesTheMessageAndTheRetries)
{
    // The first form is refused without a message; what the driver is told comes from the
    // question by letters and digits.
    {
        SCOPED_TRACE("refused by the second question");
        // Polling is switched off with "0" in both halves, so the request counts cover the plate's
        // own question with its retries and nothing that a timer adds later.
        rig->settings.inputLike = "1";
        rig->settings.inputTimer = "0";
        scriptArrive(refused(7, "无订单"));
        scriptArrive(refused(111, "车辆【A379NK】没有已付款订单"));
        ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
        EXPECT_EQ(rig->backendRequests("arrive").size(), 2u);
        EXPECT_EQ(rig->ui.messages, (Messages{"车辆【A379NK】没有已付款订单"}));
        EXPECT_TRUE(contains(entryMessages(), "display1:车辆【A379NK】没有已付款订单"));
        EXPECT_EQ(lane->lbl_inputPlate(), "");
    }
    {
        SCOPED_TRACE("second question meets a service interruption");
        build(StationMode::Arrival);
        rig->settings.inputLike = "1";
        rig->settings.inputTimer = "0";
        // Four attempts with two forms each need eight replies, alternating refusal and failure. A
        // retry starts again from the plate form instead of repeating only the question that
        // failed, which the last two bodies confirm.
        for (int attempt = 0; attempt < 4; ++attempt) {
            scriptArrive(refused(7, "无订单"));
            rig->backendServer.script(rig->backendPath("arrive"), ScriptedReply::text("down", 500));
        }
        ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
        const auto arrive = rig->backendRequests("arrive");
        ASSERT_EQ(arrive.size(), 8u) << "one try and three retries, each asking both forms";
        EXPECT_EQ(bodyOf(arrive[6]), (nlohmann::json{{"carNumber", kPlate}}));
        EXPECT_EQ(bodyOf(arrive[7]), (nlohmann::json{{"carNumber2", "A379NK"}}));
        EXPECT_EQ(rig->ui.messages, (Messages{"服务中断,请等下再试(入场判断)"}));
        EXPECT_EQ(lane->lbl_inputPlate(), "");
    }
}

TEST_F(ArrivalLaneTest, Refusal_111And112ShowServerMessageOthersSilent)
{
    struct Case {
        int code;
        bool shown;
    };
    // For the admission question only 111 and 112 bring the server's text to the operator and the
    // display. Code 113 stays silent here, although the same code from `weigh1` is shown.
    for (const Case c : {Case{111, true}, Case{112, true}, Case{113, false}, Case{1, false}}) {
        SCOPED_TRACE(c.code);
        build(StationMode::Arrival);
        rig->settings.inputTimer = "0";
        scriptArrive(refused(c.code, "该车没有已付款订单"));
        ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
        Messages messages = entryMessages();
        EXPECT_EQ(lane->lbl_inputPlate(), "");
        EXPECT_EQ(contains(rig->ui.messages, "该车没有已付款订单"), c.shown);
        EXPECT_EQ(contains(messages, "display1:该车没有已付款订单"), c.shown);
        EXPECT_FALSE(contains(messages, "gate"));
        EXPECT_FALSE(lane->inputTimer().running());
    }
}

// The setting bounds the rounds, which count from 0. With "2" the rounds 0, 1 and 2 are asked at
// 10, 20 and 30 s and then polling stops, while "0" and text that is no number start no polling.
TEST_F(ArrivalLaneTest, Polling_RoundsFollowInputTimerThenStopNamingThePlate)
{
    struct Case {
        std::string inputTimer;
        std::size_t polls;
    };
    for (const Case& c : {Case{"0", 0}, Case{"abc", 0}, Case{"2", 3}}) {
        SCOPED_TRACE(c.inputTimer);
        build(StationMode::Arrival);
        rig->settings.inputTimer = c.inputTimer;
        scriptArrive(refused(5, ""));
        ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
        EXPECT_EQ(lane->inputTimer().running(), c.polls > 0);

        std::vector<std::size_t> askedAt;
        for (int second = 1; second <= 60; ++second) {
            rig->advance(1s);
            // The first question was sent when the plate was read, so it is subtracted. Whenever
            // the remaining count exceeds the list, a poll came within this second and its time is
            // noted.
            if (rig->backendRequests("arrive").size() - 1 > askedAt.size())
                askedAt.push_back(static_cast<std::size_t>(second));
        }
        std::vector<std::size_t> expected;
        for (std::size_t i = 1; i <= c.polls; ++i)
            expected.push_back(10 * i);
        EXPECT_EQ(askedAt, expected) << "polls come 10 s apart, the first 10 s after the refusal";
        for (const auto& request : rig->backendRequests("arrive"))
            EXPECT_EQ(bodyOf(request), (nlohmann::json{{"carNumber", kPlate}}));

        EXPECT_FALSE(lane->inputTimer().running());
        EXPECT_EQ(lane->pollPlate(), "");
        if (c.polls > 0) {
            EXPECT_EQ(rig->ui.messages.front(), "0次轮询 车牌号【闽A379NK】");
            EXPECT_TRUE(contains(rig->ui.messages, "2次轮询 车牌号【闽A379NK】"));
            EXPECT_EQ(rig->ui.message, " 停止自动轮询 车牌号【闽A379NK】");
        } else {
            EXPECT_TRUE(rig->ui.messages.empty());
        }
    }
}

TEST_F(ArrivalLaneTest, Polling_AdmitsWhenTheBackendKnowsThePlateLater)
{
    rig->settings.inputTimer = "3";
    rig->settings.inputLike = "1";
    // Each round asks both forms, so the replies go in pairs: two for the read plate and two for
    // the first poll. The fifth is the plate form of the second poll and admits the truck, so its
    // second form is not asked.
    scriptArrive(refused(5, ""));
    scriptArrive(refused(5, ""));
    scriptArrive(refused(5, "")); // first poll, both forms
    scriptArrive(refused(5, ""));
    scriptArrive(admittedReply(kPlate, "777")); // second poll, plate form
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    entryMessages();

    // Two poll intervals of 10 s. The request at index 3 is the second form of the first poll,
    // which shows that polling repeats the whole question and not just the plate form.
    rig->advance(20s);
    const auto arrive = rig->backendRequests("arrive");
    ASSERT_EQ(arrive.size(), 5u);
    EXPECT_EQ(bodyOf(arrive[3]), (nlohmann::json{{"carNumber2", "A379NK"}}));
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场");
    EXPECT_EQ(lane->print_inputPlate(), "777");
    EXPECT_EQ(lane->pollPlate(), "");
    EXPECT_EQ(lane->pollCount(), 0);
    EXPECT_FALSE(lane->inputTimer().running());
    EXPECT_TRUE(lane->arriveRasterTimer().running());
    EXPECT_EQ(entryMessages(), (Messages{"gate", "display1:闽A379NK", "display2:", "voice:闽A379NK请上磅"}));

    // A minute more would hold several poll intervals. The count staying at five shows that the
    // admission ended the polling for good.
    rig->advance(60s);
    EXPECT_EQ(rig->backendRequests("arrive").size(), 5u);
}

TEST_F(ArrivalLaneTest, Polling_NewAdmissionAttemptCancelsIt)
{
    rig->settings.inputTimer = "5";
    scriptArrive(refused(5, ""));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    ASSERT_TRUE(lane->inputTimer().running());
    // The second plate is refused as well, because the scripted refusal goes on answering. Turning
    // the setting off first makes sure that a running timer afterwards could only be the first
    // plate's.
    rig->settings.inputTimer = "0";
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kOtherPlate));
    EXPECT_FALSE(lane->inputTimer().running());
    EXPECT_EQ(lane->pollPlate(), "");
    // Thirty seconds would have held three polls for the first plate. Only the two direct
    // questions remain.
    rig->advance(30s);
    EXPECT_EQ(rig->backendRequests("arrive").size(), 2u);
}

TEST_F(ArrivalLaneTest, ServiceInterruption_RetriedThenOneMessage)
{
    struct Case {
        std::string name;
        ScriptedReply reply;
        std::size_t attempts;
        bool interrupted;
    };
    // Four attempts mean one try and three retries. HTTP 500 and 404 and the reply codes 403 and 2
    // count as interruptions, while HTTP 502 is taken as an answer: it is asked once and leaves
    // the operator without the interruption message.
    const std::vector<Case> cases = {
        {"HTTP 500", ScriptedReply::text("down", 500), 4, true},
        {"HTTP 404", ScriptedReply::text("gone", 404), 4, true},
        {"token rejected 403", ScriptedReply::json(refused(403, "token")), 4, true},
        {"token rejected 2", ScriptedReply::json(refused(2, "token")), 4, true},
        {"HTTP 502 is a plain refusal", ScriptedReply::text("bad gateway", 502), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(StationMode::Arrival);
        rig->settings.inputTimer = "0";
        rig->backendServer.script(rig->backendPath("arrive"), c.reply);
        ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
        EXPECT_EQ(rig->backendRequests("arrive").size(), c.attempts);
        EXPECT_EQ(countOf(rig->ui.messages, "服务中断,请等下再试(入场判断)"), c.interrupted ? 1 : 0);
        EXPECT_EQ(countOf(entryMessages(), "display1:服务中断,请等下再试"), c.interrupted ? 1 : 0);
        EXPECT_EQ(lane->lbl_inputPlate(), "");
    }
}

TEST_F(ArrivalLaneTest, ServiceInterruption_RejectedTokenLogsInAgainBeforeTheRetry)
{
    rig->backendServer.scriptJson(rig->backendPath("arrive"), refused(403, "token"));
    rig->backendServer.scriptJson(rig->backendPath("arrive"), admittedReply(kPlate, "501"));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    // One login belongs to the ordinary start of the session and the second to the rejected token.
    // A retry with the old token would show only one.
    EXPECT_EQ(rig->backendRequests("login").size(), 2u);
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场");
}

TEST_F(ArrivalLaneTest, Monitor_WithoutHandWorkOnlyShowsPlateAndRefreshesOnChange)
{
    build(StationMode::Monitor);
    rig->ui.tab = ListTab::Present;
    // This event is built by hand because it needs a full picture, which the count of .jpg files
    // at the end depends on. The plates after it go through the shorter `deliverPlate`.
    TestPlate event;
    event.cameraAddress = "127.0.0.1";
    event.plate = kPlate;
    event.fullPicture = "\xFF\xD8jpeg";
    ASSERT_EQ(rig->entryCamera.sendPlate(event), 1u);
    ASSERT_TRUE(rig->events.runNext());
    EXPECT_EQ(lane->edt_inputPlate(), kPlate);
    EXPECT_EQ(rig->ui.field(LaneField::EdtInputPlate), kPlate);
    EXPECT_EQ(rig->ui.refreshes, 1);

    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, "闽a379nk"));
    EXPECT_EQ(rig->ui.refreshes, 1) << "the same plate in another letter case is no change";
    rig->ui.tab = ListTab::Left;
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kOtherPlate));
    EXPECT_EQ(rig->ui.refreshes, 1) << "the list of vehicles that left is not refreshed";
    rig->ui.tab = ListTab::NotArrived;
    // The plate changed from the other truck back to the first, and the list on view is again one
    // that arrivals concern, so this read counts as a change and refreshes it.
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    EXPECT_EQ(rig->ui.refreshes, 2);

    EXPECT_TRUE(rig->backendRequests("arrive").empty());
    EXPECT_EQ(lane->lbl_inputPlate(), "");
    EXPECT_FALSE(contains(entryMessages(), "gate"));

    // The Monitor keeps the event's picture; the arrival instance does not.
    std::size_t pictures = 0;
    // The log folder is searched with all its subfolders, so the test does not depend on how
    // pictures are arranged there. A `true` comparison adds 1 to the count.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(rig->station.path() / "Log"))
        pictures += entry.path().extension() == ".jpg";
    EXPECT_EQ(pictures, 1u);
}

TEST_F(ArrivalLaneTest, Monitor_WithHandWorkAdmitsLikeTheArrivalInstance)
{
    build(StationMode::Monitor);
    rig->settings.handWorkArrive = true;
    admitByCamera();
    EXPECT_EQ(rig->backendRequests("arrive").size(), 1u);
    EXPECT_TRUE(lane->arriveRasterTimer().running());
}

TEST_F(ArrivalLaneTest, Monitor_WithHandWorkLeavesTheEntryToARunningArrivalInstance)
{
    // Both would admit and weigh the truck; the second weighing is refused and shown on the
    // display right after the good one, and that instance's lane stays stuck.
    build(StationMode::Monitor);
    rig->settings.handWorkArrive = true;
    rig->processes.running = true;
    // The admission is scripted although it must not be asked for. If the Monitor did ask, it
    // would be admitted at once and the checks below would show it, instead of a missing reply
    // hiding the mistake.
    scriptArrive(admittedReply(kPlate, "501"));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    EXPECT_TRUE(rig->backendRequests("arrive").empty());
    EXPECT_EQ(lane->edt_inputPlate(), kPlate) << "the Monitor still shows the plate";
    EXPECT_EQ(lane->lbl_inputPlate(), "");
    EXPECT_FALSE(lane->arriveRasterTimer().running());
    EXPECT_EQ(entryMessages(), Messages{}) << "the arrival instance announces the plate; the driver hears it once";
}

TEST_F(ArrivalLaneTest, Announcement_ComesFromTheInstanceThatWorksTheEntry)
{
    struct Case {
        StationMode mode;
        bool arrivalInstanceRuns;
        bool announces;
    };
    const std::vector<Case> cases = {
        {StationMode::Monitor, false, true},
        {StationMode::Monitor, true, false},
        {StationMode::Arrival, true, true}, // the arrival instance itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.arrivalInstanceRuns);
        build(c.mode);
        rig->processes.running = c.arrivalInstanceRuns;
        // The plate is refused, so the lane sends no gate, display or voice messages of an
        // admission. The spelled plate and the "raw" line still have to come, since they depend on
        // the read and on who works the entry, not on the backend's answer.
        scriptArrive(refused(111, "没有已付款的订单"));
        ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
        const Messages messages = entryMessages();
        EXPECT_EQ(countOf(messages, "clips:121,76,3,7,9,88,85,32"), c.announces ? 1 : 0);
        EXPECT_EQ(countOf(messages, "raw:闽A379NK 已入场"), c.announces ? 1 : 0);
    }
}

TEST_F(ArrivalLaneTest, Events_OfflineCameraAndLeaveCamerasDoNotReachTheArrivalLane)
{
    // Records what the dispatcher hands to the leave lane. It brings its own sequence because the
    // interface requires one, and as a local object it outlives the dispatchers that
    // `setLeaveHandler` gives it to.
    struct RecordingLeave : LeavePlateHandler {
        Task<void> onLeavePlate(std::string plate, TCarnoCamera& camera) override
        {
            plates.push_back(plate);
            roles.push_back(camera.role());
            co_return;
        }
        LaneSequence& sequence() override { return handlers; }
        LaneSequence handlers;
        std::vector<std::string> plates;
        std::vector<int> roles;
    } leave;
    dispatch->setLeaveHandler(&leave);
    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kPlate));
    EXPECT_TRUE(leave.plates.empty()) << "the arrival instance does not work the leave lane";

    for (StationMode mode : {StationMode::Monitor, StationMode::Leave}) {
        build(mode);
        // `build` makes a new dispatcher, so the handler has to be set again for each mode. The
        // last `build` in this test leaves it unset, and the recorder is no longer used from there
        // on.
        dispatch->setLeaveHandler(&leave);
        ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kPlate));
        EXPECT_EQ(lane->edt_inputPlate(), "");
    }
    // One entry each from the Monitor and the leave instance. The delivery in the arrival instance
    // before them added nothing, and both carry role 11, the exit camera's.
    EXPECT_EQ(leave.plates, (std::vector<std::string>{kPlate, kPlate}));
    EXPECT_EQ(leave.roles, (std::vector<int>{11, 11}));

    build(StationMode::Arrival);
    rig->entryCamera.sendStatus(false);
    // The offline status arrives over a real connection, outside the rig's simulated time, so the
    // test waits for it in wall-clock steps of 2 ms for at most about one second.
    for (int i = 0; i < 500 && rig->cameras.arrivalPlateCamera->isOnline(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    scriptArrive(admittedReply(kPlate, "501"));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    EXPECT_EQ(lane->edt_inputPlate(), "");
    EXPECT_TRUE(rig->backendRequests("arrive").empty());

    // The role is checked by the dispatcher itself, so an event with a number that is not the
    // entry camera's must not lead to a question to the backend either.
    dispatch->onPlateEvent(7);
    EXPECT_TRUE(rig->backendRequests("arrive").empty());
}

TEST_F(ArrivalLaneTest, Events_EmptyPlateIsIgnored)
{
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, "   "));
    EXPECT_TRUE(rig->backendRequests("arrive").empty());
    EXPECT_EQ(lane->edt_inputPlate(), "");
}

TEST_F(ArrivalLaneTest, Decision_WeighsOnlyAVehicleFullyOnTheScale)
{
    struct Case {
        std::string name;
        std::string kilograms;
        int curtainCode; // at decision time, after curtain 1 was passed
        bool weighs;
        std::string guidance;
    };
    // Code 0 means both curtains are clear, 1 and 2 mean that one is covered, and 5 means both
    // are. A truck over both at once is long rather than badly placed and is weighed. At 800 kg
    // the limit itself still counts as a loaded scale, while 500 kg does not.
    const std::vector<Case> cases = {
        {"0.5 t is too light", "500", 0, false, ""},
        {"15.2 t between the curtains", "15200", 0, true, ""},
        {"exactly the minimum", "800", 0, true, ""},
        {"rear still on curtain 1", "15200", 1, false, "请向前一点,车尾未上磅"},
        {"front over curtain 2", "15200", 2, false, "请后退一点,车头超出磅"},
        {"long vehicle covers both curtains", "15200", 5, true, ""},
        {"failed reading", "", 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(StationMode::Arrival);
        admitByCamera();
        scriptWeigh1(refused(0, ""));
        scriptQuery(orderListReply("501", kPlate));
        // The failing case also drives on with a real weight, because the decision timer starts
        // only with a truck on the scale. The reading is then made to fail before the first
        // decision is due.
        driveOnto(c.kilograms.empty() ? "15200" : c.kilograms);
        if (c.kilograms.empty())
            rig->failArrivalScale();
        rig->setArrivalCurtains(c.curtainCode);
        entryMessages();
        rig->advance(10s);

        EXPECT_EQ(rig->backendRequests("weigh1").size(), c.weighs ? 1u : 0u);
        EXPECT_EQ(lane->lbl_inputPlate(), c.weighs ? "已入场称重" : "已入场");
        EXPECT_EQ(lane->finishArriveWeigh().running(), !c.weighs) << "an unweighed vehicle is decided again";
        Messages messages = entryMessages();
        if (!c.guidance.empty()) {
            EXPECT_EQ(rig->ui.message, c.guidance);
            EXPECT_TRUE(contains(messages, "voice:" + c.guidance));
        }
    }
}

TEST_F(ArrivalLaneTest, Decision_VehicleNotYetPastCurtain1IsCalledOn)
{
    admitByCamera();
    rig->setArrivalWeightKg("15200");
    rig->advance(1s);
    entryMessages();
    // The decision is called by hand, since its timer starts only once curtain 1 has been passed
    // and that is exactly what this truck has not done.
    lane->finishArriveWeighTimer();
    EXPECT_EQ(rig->ui.message, "请上磅！");
    EXPECT_EQ(entryMessages(), (Messages{"voice:请上磅"}));
    EXPECT_TRUE(rig->backendRequests("weigh1").empty());
}

TEST_F(ArrivalLaneTest, Decision_GuidanceRepeatsUntilTheVehicleMovesForward)
{
    admitByCamera();
    scriptWeigh1(refused(0, ""));
    scriptQuery(orderListReply("501", kPlate));
    driveOnto("15200");
    rig->setArrivalCurtains(1);
    // Two decisions fall into 20 s and each repeats the guidance. With the curtain clear, the
    // third at 30 s weighs, so a truck in the wrong place is delayed by one interval at most after
    // it has moved.
    rig->advance(20s);
    EXPECT_EQ(countOf(entryMessages(), "voice:请向前一点,车尾未上磅"), 2);
    EXPECT_TRUE(rig->backendRequests("weigh1").empty());

    rig->setArrivalCurtains(0);
    rig->advance(10s);
    ASSERT_EQ(rig->backendRequests("weigh1").size(), 1u);
    EXPECT_EQ(lane->Edt_arriveWeigh(), "15.2");
}

TEST_F(ArrivalLaneTest, Decision_Weigh1Refused113RepeatsWithServerMessage)
{
    admitByCamera();
    // The two refusals and the acceptance answer three decisions 10 s apart. A refused weighing
    // keeps the decision timer running, and the ticket is printed only after the acceptance, so
    // one ticket remains.
    scriptWeigh1(refused(113, "重量超出订单"));
    scriptWeigh1(refused(113, "重量超出订单"));
    scriptWeigh1(refused(0, ""));
    scriptQuery(orderListReply("501", kPlate));
    driveOnto("15200");
    entryMessages();

    rig->advance(10s);
    EXPECT_EQ(rig->ui.message, "重量超出订单");
    EXPECT_EQ(entryMessages(), (Messages{"display1:重量超出订单"}));
    EXPECT_TRUE(lane->finishArriveWeigh().running());
    rig->advance(10s);
    EXPECT_EQ(rig->backendRequests("weigh1").size(), 2u);
    rig->advance(10s);
    EXPECT_EQ(rig->backendRequests("weigh1").size(), 3u);
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场称重");
    EXPECT_EQ(rig->printer.tickets.size(), 1u);
}

TEST_F(ArrivalLaneTest, Decision_ServiceInterruptionGivesUpThenTriesNextInterval)
{
    admitByCamera();
    scriptDown("weigh1");
    driveOnto("15200");
    entryMessages();
    rig->advance(10s);
    // One decision makes one try and three retries and reports the failure once. The next decision
    // starts over with four more, which gives eight, and no ticket is printed while the weighing
    // has not been accepted.
    EXPECT_EQ(rig->backendRequests("weigh1").size(), 4u);
    EXPECT_EQ(countOf(rig->ui.messages, "服务中断,请等下再试(入场称重)"), 1);
    EXPECT_EQ(entryMessages(), (Messages{"display1:服务中断,请等下再试"}));
    EXPECT_TRUE(rig->printer.tickets.empty());
    rig->advance(10s);
    EXPECT_EQ(rig->backendRequests("weigh1").size(), 8u);
}

TEST_F(ArrivalLaneTest, Curtains_AReadingThatFailedIsNeverTakenForClear)
{
    // `code` is the text expected in front of the journal row. The 5 here is a failure of the
    // module, not the curtain state 5 that stands for both curtains covered, and the lane has to
    // tell the two apart.
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"the IO module's read failed", [this] { rig->failArrivalCurtains(5); }, "5"},
        {"the IO module is absent", [this] { rig->failArrivalCurtains(1); }, "1"},
        {"the service does not answer",
         [this] { rig->settings.raster11 = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/getraster"; },
         "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build(StationMode::Arrival);
        admitByCamera();
        scriptWeigh1(refused(0, ""));
        scriptQuery(orderListReply("501", kPlate));
        // Past curtain 1 with its tail still on it when the curtains stop answering: "0" for
        // both would be a truck standing in place.
        rig->setArrivalCurtains(1);
        rig->advance(1s);
        rig->setArrivalWeightKg("15200");
        c.fail();
        entryMessages();
        // In 25 s the message appears three times: at the failure and again 10 and 20 s later.
        // Counting from the first interval instead would give only two.
        rig->advance(25s);

        EXPECT_TRUE(rig->backendRequests("weigh1").empty()) << "weighed on curtains nobody read";
        EXPECT_FALSE(lane->curtainsKnown());
        EXPECT_FALSE(lane->finishArriveWeigh().running());
        EXPECT_EQ(lane->lbl_inputPlate(), ArrivalLane::kAdmitted);
        EXPECT_EQ(countOf(entryMessages(), "display2:光栅通讯故障"), 3) << "once per decision interval";
        EXPECT_EQ(rig->ui.message, "光栅通讯故障");
        const std::string log = errorLog();
        // The first and the last position being equal means the text occurs at most once. The
        // search for the full line below rules out that it is missing altogether.
        EXPECT_EQ(log.find("光栅通讯故障"), log.rfind("光栅通讯故障")) << "once in the ErrorLog: " << log;
        EXPECT_NE(log.find("进场服务 光栅通讯故障 " + rig->settings.raster11), std::string::npos) << log;
        const auto offline = rig->journalRows(JournalKind::DeviceOffline);
        ASSERT_EQ(offline.size(), 1u);
        EXPECT_TRUE(offline[0].starts_with(c.code + "|光栅通讯故障 " + rig->settings.raster11)) << offline[0];

        // The readings come back: the lane goes on by itself.
        rig->setArrivalCurtains(0);
        // One tick with a valid reading is enough to trust the curtains again and start a new
        // decision interval, so the weighing comes 10 s after this tick and not at once.
        rig->advance(1s);
        EXPECT_TRUE(lane->curtainsKnown());
        EXPECT_TRUE(lane->finishArriveWeigh().running());
        rig->advance(10s);
        EXPECT_EQ(rig->backendRequests("weigh1").size(), 1u);
        EXPECT_EQ(lane->lbl_inputPlate(), ArrivalLane::kArriveWeighed);
        EXPECT_EQ(rig->journalRows(JournalKind::DeviceOnline),
                  (std::vector<std::string>{"|光栅恢复正常 " + rig->settings.raster11}));
    }
}

TEST_F(ArrivalLaneTest, Curtains_AWeighedTruckIsNotTakenForGoneWhileTheyAreUnknown)
{
    weighFirstVehicle();
    rig->setArrivalWeightKg("0");
    rig->failArrivalCurtains(5);
    entryMessages();
    // The wait is longer than the thirty empty readings that normally free a lane whose truck
    // backed off. The lane staying weighed shows that those readings do not count while the
    // curtains are unknown.
    rig->advance(40s);
    EXPECT_EQ(lane->lbl_inputPlate(), ArrivalLane::kArriveWeighed) << "no curtain seen clear, no empty-scale count";
    EXPECT_EQ(countOf(entryMessages(), "display2:光栅通讯故障"), 0) << "nobody waits to be weighed";
    rig->setArrivalCurtains(2);
    rig->advance(1s);
    rig->setArrivalCurtains(0);
    rig->advance(1s);
    EXPECT_EQ(lane->lbl_inputPlate(), "");
}

TEST_F(ArrivalLaneTest, Clearing_ReversedOffAfterThirtyTicksAtZero)
{
    weighFirstVehicle();
    // Backs off the way it came: curtain 2 never interrupted, the scale empties.
    rig->setArrivalWeightKg("0");
    // Twenty-nine readings of zero are one short of the thirty that free the lane.
    rig->advance(29s);
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场称重");
    rig->failArrivalScale();
    // The five failed readings neither add to the count nor set it back. One more reading of zero
    // is the thirtieth and clears the lane, which would take thirty more if the failures had reset
    // it.
    rig->advance(5s);
    EXPECT_EQ(lane->Edt_weigh11(), "-0.111");
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场称重") << "a failed reading is not an empty scale";
    rig->setArrivalWeightKg("0");
    rig->advance(1s);
    EXPECT_EQ(lane->lbl_inputPlate(), "");
    EXPECT_EQ(lane->weigh_inputPlate(), "");
    EXPECT_FALSE(lane->arriveRasterTimer().running());
}

TEST_F(ArrivalLaneTest, Clearing_MonitorKeepsShowingTheWeight)
{
    build(StationMode::Monitor);
    rig->settings.handWorkArrive = true;
    // The lane was reset by `build` before this setting was made, so it is reset once more to
    // start under it. The Monitor keeps its scale timer at 1000 ms even after the lane is cleared,
    // whereas the arrival instance stops it.
    lane->reset();
    EXPECT_TRUE(lane->arriveWeighTimer().running()) << "the Monitor reads the arrival scale from the start";
    weighFirstVehicle();
    driveOffThroughCurtain2();
    EXPECT_EQ(lane->lbl_inputPlate(), "");
    EXPECT_TRUE(lane->arriveWeighTimer().running());
    EXPECT_EQ(lane->arriveWeighTimer().interval(), 1000);
}

TEST_F(ArrivalLaneTest, Clearing_PlateBoxHoldingTheDepartedVehicleUnderAnotherFormLeavesLaneIdle)
{
    // Read as "A379NK", admitted by the backend as "闽A379NK".
    scriptArrive(admittedReply(kPlate, "501"));
    // The plate box keeps "A379NK" while the lane weighs "闽A379NK". A plain comparison of the two
    // would take the box for a waiting second truck and ask for it when the lane clears.
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, "A379NK"));
    scriptWeigh1(refused(0, ""));
    scriptQuery(orderListReply("501", kPlate));
    driveOnto("15200");
    rig->advance(10s);
    ASSERT_EQ(lane->lbl_inputPlate(), "已入场称重");

    driveOffThroughCurtain2();
    EXPECT_EQ(rig->backendRequests("arrive").size(), 1u) << "the departed vehicle is not asked for again";
    EXPECT_EQ(lane->weigh_inputPlate(), "");
    EXPECT_EQ(lane->lbl_inputPlate(), "") << "an empty lane must not look weighed";
    EXPECT_EQ(rig->ui.field(LaneField::LblInputPlate), "");
}

TEST_F(ArrivalLaneTest, Nested_TicksInsidePrintOrMessageBoxReportOnce)
{
    admitByCamera();
    scriptWeigh1(refused(0, ""));
    scriptQuery(orderListReply("501", kPlate));
    driveOnto("15200");

    // While the ticket prints, queued ticks of every lane timer run and time goes on.
    int nested = 0;
    // Printing happens inside the weighing decision, and the callback stands for events that are
    // handled meanwhile. Firing the timers by hand covers ticks already queued, and the 10 s
    // advance covers a whole further decision interval.
    rig->printer.duringPrint = [&] {
        ++nested;
        EXPECT_TRUE(lane->arriveWeighBusy());
        rig->wheel.fire("finishArriveWeigh");
        rig->wheel.fire("arriveRasterTimer");
        rig->wheel.fire("arriveWeighTimer");
        rig->advance(10s);
    };
    rig->advance(10s);
    // One call of the callback means one print. With the busy marks down again afterwards, the
    // lane is shown to have refused the nested ticks without locking itself.
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(rig->backendRequests("weigh1").size(), 1u);
    EXPECT_EQ(rig->printer.tickets.size(), 1u);
    EXPECT_FALSE(lane->arriveWeighBusy());
    EXPECT_FALSE(lane->arriveRasterBusy());

}

TEST_F(ArrivalLaneTest, Nested_TicksInsideAMessageBoxOfThePrintReportOnce)
{
    admitByCamera();
    scriptWeigh1(refused(0, ""));
    scriptQuery(orderListReply("501", kPlate));
    driveOnto("15200");
    // Here the nested ticks come from a message box that the printer opens while printing, so the
    // lane is re-entered two levels deep. `whileModal` runs during the box, within the same print
    // call.
    rig->ui.whileModal = [&] {
        rig->wheel.fire("finishArriveWeigh");
        rig->wheel.fire("arriveRasterTimer");
        rig->advance(10s);
    };
    rig->printer.duringPrint = [&] { rig->ui.messageBox("打印机缺纸"); };
    rig->advance(10s);
    EXPECT_EQ(rig->backendRequests("weigh1").size(), 1u);
    EXPECT_EQ(rig->printer.tickets.size(), 1u);
}

TEST_F(ArrivalLaneTest, Nested_DecisionDueWhileTheManualQuestionIsOpen)
{
    admitByCamera();
    scriptWeigh1(refused(0, ""));
    scriptQuery(orderListReply("501", kPlate));
    driveOnto("15200");
    entryMessages();

    // The operator types the next vehicle; the scale's decision comes while the box is open.
    lane->setInputPlateText(kOtherPlate);
    // Both must be set before the click, which opens the question and returns after the answer.
    // While it is open the waiting decision weighs the first truck, so the lane has to look at its
    // state again after the "yes".
    rig->ui.whileModal = [&] { rig->advance(10s); };
    rig->ui.answerNext(true);
    lane->btnInputPlateClick();

    EXPECT_EQ(rig->backendRequests("weigh1").size(), 1u);
    EXPECT_EQ(lane->weigh_inputPlate(), kPlate);
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场称重");
    EXPECT_EQ(rig->backendRequests("arrive").size(), 1u) << "the typed vehicle waits for the lane";
    EXPECT_EQ(entryMessages().back(), "voice:请排队,等待前车过磅");
}

TEST_F(ArrivalLaneTest, Ticket_CarriesTheStationsPrintTimeUnlessTheRecordHasOne)
{
    // The backend's records carry no currentTime; the loading ticket's print time cell and
    // the date in its QR code come from it.
    struct Case {
        const char* name;
        // A null leaves the field out of the record entirely, which is a different case from a
        // field that holds only a blank. Both have to lead to the station's own time.
        nlohmann::json currentTime; // null: the record has none
        bool stationTime;
    };
    const std::vector<Case> cases = {
        {"none", nullptr, true},
        {"blank", " ", true},
        {"its own", "2026-01-02 03:04:05", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(StationMode::Arrival);
        admitByCamera();
        scriptWeigh1(refused(0, ""));
        nlohmann::json reply = nlohmann::json::parse(orderListReply("501", kPlate));
        if (!c.currentTime.is_null())
            reply["result"]["list"][0]["currentTime"] = c.currentTime;
        scriptQuery(reply.dump());
        driveOnto("15200");
        rig->advance(10s);
        ASSERT_EQ(rig->printer.tickets.size(), 1u);
        const auto printed = nlohmann::json::parse(rig->printer.tickets[0].orderJson);
        // The expected time is taken from the rig's simulated clock, not from the wall clock, so
        // it equals the moment at which the lane printed.
        const nlohmann::json expected =
            c.stationTime ? nlohmann::json(formatLocalTime(rig->clock.now(), "%Y-%m-%d %H:%M:%S")) : c.currentTime;
        EXPECT_EQ(printed["currentTime"], expected);
        EXPECT_EQ(printed["arriveWeighAmount"], "15.2") << "the rest of the record is as fetched";
    }
}

TEST_F(ArrivalLaneTest, Ticket_NoOrderOrServiceDownIsReportedAndWeighingStands)
{
    struct Case {
        std::string name;
        std::vector<ScriptedReply> queries;
        std::size_t queriesSent;
        std::string message;
        bool display;
        bool printed;
    };
    // Four queries are one try and three retries, used only for an interruption. An empty order
    // list and a refusal are answers and are asked once. An empty `message` means that the
    // operator's text is not checked, not that it must be empty.
    const std::vector<Case> cases = {
        {"order gone", {ScriptedReply::json(R"({"code":0,"result":{"list":[]}})")}, 1, "车牌号不存在！(无法打印)",
         false, false},
        {"service down", {ScriptedReply::text("down", 500)}, 4, "服务中断,请等下再试(进场打印)", true, false},
        {"plain refusal", {ScriptedReply::json(refused(9, "x"))}, 1, "", false, false},
        {"down once", {ScriptedReply::text("down", 500), ScriptedReply::json(orderListReply("501", kPlate))}, 2, "",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(StationMode::Arrival);
        admitByCamera();
        scriptWeigh1(refused(0, ""));
        for (const auto& reply : c.queries)
            rig->backendServer.script(rig->backendPath("query"), reply);
        driveOnto("15200");
        entryMessages();
        rig->advance(10s);
        // The weighing was accepted before the order was fetched. A missing ticket must not undo
        // it, or the same truck would be weighed a second time.
        EXPECT_EQ(lane->lbl_inputPlate(), "已入场称重");
        EXPECT_EQ(rig->backendRequests("query").size(), c.queriesSent);
        EXPECT_EQ(rig->printer.tickets.size(), c.printed ? 1u : 0u);
        if (!c.message.empty()) {
            EXPECT_EQ(rig->ui.message, c.message);
        }
        EXPECT_EQ(contains(entryMessages(), "display1:服务中断,请等下再试"), c.display);
    }
}

TEST_F(ArrivalLaneTest, Manual_QuestionDecidesAndEnterPressesTheVisibleButton)
{
    lane->setInputPlateText("  ");
    lane->btnInputPlateClick();
    EXPECT_TRUE(rig->ui.questions.empty()) << "a blank plate box asks nothing";

    lane->setInputPlateText(kPlate);
    rig->ui.answerNext(false);
    lane->btnInputPlateClick();
    ASSERT_EQ(rig->ui.questions.size(), 1u);
    EXPECT_EQ(rig->ui.questions[0].text, "是否确认 该车辆手动入场？");
    EXPECT_EQ(rig->ui.questions[0].caption, "提示信息");
    EXPECT_TRUE(rig->backendRequests("arrive").empty());

    // The click worked without debug above; the setting is made for the ErrorLog line checked at
    // the end. The list tab is set as well, since the manual admission refreshes the list on view.
    rig->settings.debug = true;
    scriptArrive(admittedReply(kPlate, "501"));
    rig->ui.answerNext(true);
    rig->ui.tab = ListTab::NotArrived;
    lane->btnInputPlateClick();
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场");
    EXPECT_TRUE(lane->arriveRasterTimer().running());
    EXPECT_EQ(rig->ui.refreshes, 1);
    EXPECT_EQ(entryMessages(), (Messages{"gate", "display1:闽A379NK", "display2:", "voice:闽A379NK请上磅"}));
    EXPECT_NE(errorLog().find("进场服务 开始手工进场"), std::string::npos);
}

TEST_F(ArrivalLaneTest, Manual_MonitorLeavesManualArrivalAndTareToARunningArrivalInstance)
{
    struct Case {
        const char* name;
        std::function<void(ArrivalLane&)> press;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"手动入场", [](ArrivalLane& l) { l.btnInputPlateClick(); }, "进场服务正在运行,请先退出进场服务再手动入场"},
        {"Enter", [](ArrivalLane& l) { l.edt_inputPlateKeyPress(U'\r'); }, "进场服务正在运行,请先退出进场服务再手动入场"},
        {"补皮重", [](ArrivalLane& l) { l.BtnArriveClick(); }, "进场服务正在运行,请先退出进场服务再补皮重"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(StationMode::Monitor);
        rig->processes.running = true;
        scriptArrive(admittedReply(kPlate, "501"));
        lane->setInputPlateText(kPlate);
        // The answer is queued although no question may come at first. It stays unused through the
        // blocked press, as the empty list of questions proves, and then answers the question of
        // the second press.
        rig->ui.answerNext(true);
        c.press(*lane);
        EXPECT_TRUE(rig->ui.questions.empty());
        EXPECT_EQ(rig->ui.message, c.message);
        EXPECT_TRUE(rig->backendRequests("arrive").empty());
        EXPECT_EQ(lane->lbl_inputPlate(), "");
        EXPECT_EQ(lane->weigh_inputPlate(), "");
        EXPECT_FALSE(lane->arriveRasterTimer().running());
        EXPECT_EQ(entryMessages(), Messages{}) << "no barrier, nothing on the display";

        // Once the arrival instance has ended, the Monitor acts itself.
        rig->processes.running = false;
        c.press(*lane);
        EXPECT_EQ(rig->ui.questions.size(), 1u);
        EXPECT_EQ(lane->lbl_inputPlate(), "已入场");
    }
}

TEST_F(ArrivalLaneTest, Manual_EnterKeyOnlyWhereTheButtonIsShown)
{
    struct Case {
        StationMode mode;
        bool debug;
        std::string text;
        bool asks;
    };
    // Enter follows the visibility of the button: shown in the Monitor, shown in the arrival
    // instance only with debug, and not shown in the leave instance even then. A blank plate asks
    // nothing in any case.
    const std::vector<Case> cases = {
        {StationMode::Monitor, false, kPlate, true},   {StationMode::Monitor, false, "  ", false},
        {StationMode::Arrival, false, kPlate, false},  {StationMode::Arrival, true, kPlate, true},
        {StationMode::Leave, true, kPlate, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.debug);
        build(c.mode);
        rig->settings.debug = c.debug;
        lane->setInputPlateText(c.text);
        lane->edt_inputPlateKeyPress(U'a');
        EXPECT_TRUE(rig->ui.questions.empty());
        lane->edt_inputPlateKeyPress(U'\r');
        EXPECT_EQ(rig->ui.questions.size(), c.asks ? 1u : 0u);
    }
}

TEST_F(ArrivalLaneTest, Manual_ClosedCamerasSendNothingButTheLaneWorks)
{
    rig->cameras.arrivalPlateCamera->close();
    // The closing reaches the simulated camera over the network, so the test waits until the
    // camera has seen it. Otherwise a message sent over the old connection could still arrive.
    ASSERT_TRUE(rig->entryCamera.waitForNoConnections());
    lane->setInputPlateText(kPlate);
    scriptArrive(admittedReply(kPlate, "501"));
    rig->ui.answerNext(true);
    lane->btnInputPlateClick();
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场");
    EXPECT_TRUE(lane->arriveRasterTimer().running());

    // The camera is opened again to find out whether messages had been kept for it. A gate command
    // delivered late would open the barrier for whoever stands there by then.
    rig->openPlateCameras();
    EXPECT_TRUE(entryMessages().empty()) << "nothing was queued for the closed camera";
}

TEST_F(ArrivalLaneTest, Tare_SupplementWeighsByPlateWithoutTicket)
{
    build(StationMode::Monitor);
    lane->setInputPlateText(kPlate);
    rig->ui.answerNext(true);
    lane->BtnArriveClick();
    ASSERT_EQ(rig->ui.questions.size(), 1u);
    EXPECT_EQ(rig->ui.questions[0].text, "是否确认补皮重 该车辆已入场但未称皮重？");
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场");
    EXPECT_EQ(lane->weigh_inputPlate(), kPlate);
    EXPECT_EQ(lane->last_inputPlate(), kPlate);
    // The supplement takes the plate as typed and has no order id. That empty id is what later
    // keeps the weighing from fetching an order and printing a ticket.
    EXPECT_EQ(lane->print_inputPlate(), "");
    EXPECT_EQ(rig->ui.message, "补充皮重");
    EXPECT_EQ(entryMessages(), (Messages{"gate"}));
    EXPECT_TRUE(rig->backendRequests("arrive").empty()) << "the backend is not asked first";

    scriptWeigh1(refused(0, ""));
    driveOnto("15200");
    rig->advance(10s);
    ASSERT_EQ(rig->backendRequests("weigh1").size(), 1u);
    EXPECT_EQ(bodyOf(rig->backendRequests("weigh1")[0])["carNumber"], kPlate);
    EXPECT_TRUE(rig->backendRequests("query").empty()) << "no order id, no ticket";
    EXPECT_TRUE(rig->printer.tickets.empty());
}

TEST_F(ArrivalLaneTest, Tare_RefusedWhileTheLaneHoldsAVehicle)
{
    build(StationMode::Monitor);
    rig->settings.handWorkArrive = true;
    admitByCamera();
    lane->BtnArriveClick();
    EXPECT_TRUE(rig->ui.questions.empty());

    // A vehicle admitted while the question was open keeps the lane.
    build(StationMode::Monitor);
    rig->settings.handWorkArrive = true;
    lane->setInputPlateText(kOtherPlate);
    scriptArrive(admittedReply(kPlate, "501"));
    // The entry camera admits a truck while the operator's question is open. The lane was free
    // when the question was asked, so it must be checked again after the answer, or the typed
    // plate would replace the admitted one.
    rig->ui.whileModal = [&] { rig->deliverPlate(rig->entryCamera, kPlate); };
    rig->ui.answerNext(true);
    lane->BtnArriveClick();
    EXPECT_EQ(lane->weigh_inputPlate(), kPlate);
    EXPECT_EQ(lane->print_inputPlate(), "501");
    EXPECT_NE(rig->ui.message, "补充皮重");
}

TEST_F(ArrivalLaneTest, CurtainTest_ButtonsLatchAndReportOnlyWhenShown)
{
    lane->BtnG1Click();
    lane->BtnGClick();
    EXPECT_EQ(rig->context.curtain1, "0");
    EXPECT_TRUE(rig->ui.boxes.empty());

    rig->settings.debug = true;
    // A button sets both the current signal and the latch of its curtain. Curtain 3 is then
    // cleared by hand, so the report shows all three states: 1 and 4 with signal and latch, 2 with
    // neither, 3 with the latch only.
    lane->BtnG1Click();
    lane->BtnG3Click();
    rig->context.curtain3 = "0"; // a real reading clears the current flag, the latch stays
    lane->BtnG4Click();
    lane->BtnGClick();
    ASSERT_EQ(rig->ui.boxes.size(), 1u);
    EXPECT_EQ(rig->ui.boxes[0], "光栅1 出现信号(响过)\n光栅2 没有信号\n光栅3 没有信号(响过)\n光栅4 出现信号(响过)\n");
}

TEST_F(ArrivalLaneTest, Reset_StopsEverythingAndTakesTheDecisionInterval)
{
    struct Case {
        std::string outputTimer;
        int intervalMs;
    };
    // The setting is in seconds and the timer in milliseconds, so "5" gives 5000. Empty text, text
    // that is no number and "0" give 10 s, and 99999999 s would overflow the interval and is held
    // at 2147483647.
    for (const Case& c : {Case{"", 10000}, Case{"abc", 10000}, Case{"5", 5000}, Case{"0", 10000},
                         Case{"99999999", 2147483647}}) {
        SCOPED_TRACE(c.outputTimer);
        build(StationMode::Arrival);
        rig->settings.inputTimer = "3";
        // The lane is first brought to a truck on the scale with its timers running, so that the
        // reset has real state to clear. A reset of an idle lane would pass these checks without
        // doing anything.
        admitByCamera();
        driveOnto("15200");
        rig->settings.outputTimer = c.outputTimer;
        lane->reset();
        EXPECT_EQ(lane->finishArriveWeigh().interval(), c.intervalMs);
        for (LaneTimer* timer : {&lane->inputTimer(), &lane->arriveWeighTimer(), &lane->arriveRasterTimer(),
                                 &lane->finishArriveWeigh()})
            EXPECT_FALSE(timer->running());
        EXPECT_EQ(lane->edt_inputPlate(), "");
        EXPECT_EQ(lane->last_inputPlate(), "");
        EXPECT_EQ(lane->lbl_inputPlate(), "");
        EXPECT_EQ(lane->weigh_inputPlate(), "");
        EXPECT_EQ(lane->print_inputPlate(), "");
        EXPECT_EQ(rig->context.curtain1Seen, "0");
        EXPECT_EQ(rig->ui.weight(WeightDisplay::Arrival), "0 吨");
    }
}

TEST_F(ArrivalLaneTest, Admission_ReplyWithoutVehicleStillWeighsTheAskedPlate)
{
    // Code 0 alone admits. With no vehicle in the reply the lane falls back to the plate it asked
    // for, so the weighing still has a plate to report.
    scriptArrive(R"({"code":0,"result":null})");
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    EXPECT_EQ(lane->lbl_inputPlate(), "已入场");
    EXPECT_EQ(lane->weigh_inputPlate(), kPlate);
    EXPECT_TRUE(lane->arriveRasterTimer().running());
}

TEST_F(ArrivalLaneTest, Admission_MalformedReplyIsAPlainRefusal)
{
    rig->settings.inputTimer = "2";
    rig->backendServer.script(rig->backendPath("arrive"), ScriptedReply::text("<html>oops</html>", 200));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    EXPECT_EQ(lane->lbl_inputPlate(), "");
    EXPECT_FALSE(contains(entryMessages(), "gate"));
    EXPECT_EQ(rig->backendRequests("arrive").size(), 1u) << "not a service interruption: no retry";
    EXPECT_TRUE(rig->ui.messages.empty());
    EXPECT_TRUE(lane->inputTimer().running()) << "polling follows a refusal";
}

TEST_F(ArrivalLaneTest, Scale_ThirtiethFailedReadingRestartsTheServiceAndWeighingResetsTheCount)
{
    admitByCamera();
    rig->failArrivalScale();
    rig->advance(29s);
    // The timer's tag counts failed readings in a row. At 29 nothing is started yet.
    EXPECT_EQ(lane->arriveWeighTimer().tag(), 29);
    EXPECT_TRUE(rig->processes.started.empty());
    EXPECT_EQ(rig->ui.weight(WeightDisplay::Arrival), "-0.111 吨");
    // These two seconds bring the 30th and 31st failed reading, and each starts the service, which
    // gives two entries. A good reading sets the count back to 0.
    rig->advance(2s);
    EXPECT_EQ(rig->processes.started, (std::vector<std::string>{"vantoComm", "vantoComm"}));

    rig->setArrivalWeightKg("12500.5");
    rig->advance(1s);
    EXPECT_EQ(lane->arriveWeighTimer().tag(), 0);
    // 12500.5 kg gives 12.5005 t. The conversion keeps all the digits and does not round to whole
    // kilograms.
    EXPECT_EQ(lane->Edt_weigh11(), "12.5005");
    EXPECT_EQ(rig->ui.weight(WeightDisplay::Arrival), "12.5005 吨");
}

TEST_F(ArrivalLaneTest, Traces_DebugWritesTheLaneStepsToTheErrorLog)
{
    rig->settings.debug = true;
    weighFirstVehicle();
    driveOffThroughCurtain2();
    const std::string log = errorLog();
    std::size_t at = 0;
    for (const char* line : {"进场服务识别车牌号成功！开始自动进场", "进场服务 开始启动进场称重", "进场服务 成功启动进场称重",
                             "进场服务 成功启动入场称重循环", "进场服务 开始进场打印二维码", "进场服务 调用模板打印二维码",
                             "进场服务 清空入场称重(光栅2)"}) {
        SCOPED_TRACE(line);
        // The search starts where the previous line was found, so the list proves the order of the
        // steps and not only that they were written.
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos);
        at = found;
    }

    build(StationMode::Arrival);
    weighFirstVehicle();
    EXPECT_EQ(errorLog().find("进场服务 开始启动进场称重"), std::string::npos) << "no traces without debug";
}

// ---- weighing as soon as the truck stands still (stable-weight option) ----------------------

class StableArrivalTest : public ArrivalLaneTest {
protected:
    // Admits the truck with the stable-weight option on and leaves it short of the scale. The
    // replies to `weigh1` are left to each test, since acceptance and refusal are what they vary.
    void SetUp() override
    {
        ArrivalLaneTest::SetUp();
        rig->settings.stableWeigh = true; // stableSeconds 2, stableKg 20
        admitByCamera();
        scriptQuery(orderListReply("501", kPlate));
    }

    // One reading each 250 ms, as the lane reads while the truck is on the scale.
    void readings(const std::vector<int>& kilograms, std::optional<bool> stable = std::nullopt)
    {
        for (int kg : kilograms) {
            if (stable)
                rig->setArrivalWeightKg(std::to_string(kg), *stable);
            else
                rig->setArrivalWeightKg(std::to_string(kg));
            // The advance equals the lane's reading interval while a truck is on the scale, so
            // each value is read exactly once. Four values make one second, and eight make the 2 s
            // window.
            rig->advance(250ms);
        }
    }

    std::vector<std::string> weighedAmounts()
    {
        std::vector<std::string> amounts;
        for (const auto& request : rig->backendRequests("weigh1")) {
            const auto body = nlohmann::json::parse(request.body);
            amounts.push_back(body.value("arriveWeighAmount", ""));
        }
        return amounts;
    }
};

TEST_F(StableArrivalTest, SettleCurveIsWeighedAtTheFirstStableWindowWithItsMean)
{
    scriptWeigh1(refused(0, ""));
    driveOnto("15500");
    entryMessages();
    EXPECT_EQ(lane->arriveWeighTimer().interval(), 250) << "four readings a second while the truck is on";

    // The truck rocks after stopping, then settles within a few kilograms.
    readings({15500, 14900, 15420, 15050, 15260, 15170, 15215});
    EXPECT_TRUE(rig->backendRequests("weigh1").empty()) << "never while it rocks";
    // The settled values lie within 15 kg of each other, under the bound of 20. The first eight
    // average 15199.375 kg, less than 1 kg from 15.2 t but not equal to it, which is how the test
    // tells a mean from a single reading.
    readings({15190, 15205, 15196, 15203, 15198, 15202, 15200, 15201, 15199, 15200});
    const auto amounts = weighedAmounts();
    ASSERT_EQ(amounts.size(), 1u) << "weighed within the settled readings, long before the 10 s decision";
    const double tonnes = std::stod(amounts[0]);
    EXPECT_NEAR(tonnes, 15.2, 0.001) << amounts[0];
    EXPECT_NE(amounts[0], "15.2") << "the mean of the window, not one reading";
    EXPECT_EQ(lane->lbl_inputPlate(), ArrivalLane::kArriveWeighed);
    EXPECT_FALSE(lane->finishArriveWeigh().running());
    EXPECT_EQ(lane->arriveWeighTimer().interval(), 1000);
    EXPECT_EQ(rig->printer.tickets.size(), 1u);

    // Nothing more however long it stands.
    rig->advance(30s);
    EXPECT_EQ(rig->backendRequests("weigh1").size(), 1u);
}

TEST_F(StableArrivalTest, CreepingTruckIsAskedToStandStillEachIntervalAndNeverWeighed)
{
    scriptWeigh1(refused(0, ""));
    driveOnto("15000");
    entryMessages();
    std::vector<int> creep;
    for (int i = 0; i < 88; ++i)
        creep.push_back(15000 + 25 * i); // 22 s, 100 kg a second
    // Neighbouring readings differ by 25 kg, more than the bound of 20, so no window settles. The
    // 22 s contain the decisions at 10 and 20 s, which explains the two requests to stand still.
    readings(creep);
    EXPECT_TRUE(rig->backendRequests("weigh1").empty());
    const Messages said = entryMessages();
    EXPECT_EQ(countOf(said, "voice:请停稳熄火"), 2) << "once per 10 s decision, never faster";
    EXPECT_EQ(countOf(said, "display2:请停稳熄火"), 2);

    // 17175 is also the last value of the creep, 15000 + 25 × 87. Ten readings last 2.5 s, longer
    // than the window, and the exact "17.175" shows that no creeping reading is left in the mean.
    readings(std::vector<int>(10, 17175));
    EXPECT_EQ(weighedAmounts(), (std::vector<std::string>{"17.175"}));
}

TEST_F(StableArrivalTest, AReplyCallingTheLoadMovingHoldsTheReport)
{
    scriptWeigh1(refused(0, ""));
    driveOnto("15200");
    entryMessages();
    // The weight does not change at all for 11 s, so only the scale's own flag holds it back. One
    // decision falls into that time, hence one request to stand still.
    readings(std::vector<int>(44, 15200), false);
    EXPECT_TRUE(rig->backendRequests("weigh1").empty());
    EXPECT_EQ(countOf(entryMessages(), "voice:请停稳熄火"), 1);
    // The flag the central room's lane state carries is the last reply's own.
    EXPECT_EQ(lane->scaleStable(), std::optional<bool>(false));
    // A single reading with the flag turned is enough, since the weight itself has been even for
    // longer than the window.
    readings({15200}, true);
    EXPECT_EQ(weighedAmounts(), (std::vector<std::string>{"15.2"}));
    EXPECT_EQ(lane->scaleStable(), std::optional<bool>(true));
}

TEST_F(StableArrivalTest, GuidanceKeepsItsCadenceAndASettledTruckOffPositionIsNotWeighed)
{
    scriptWeigh1(refused(0, ""));
    driveOnto("15200");
    rig->setArrivalCurtains(1); // the rear still on curtain 1
    entryMessages();
    // Eighty readings are 20 s and hold two decisions. The weight is settled, so the driver is
    // told about the position and not asked to stand still, at the rate of the decisions and not
    // of the readings.
    readings(std::vector<int>(80, 15200));
    EXPECT_TRUE(rig->backendRequests("weigh1").empty());
    const Messages said = entryMessages();
    EXPECT_EQ(countOf(said, "voice:请向前一点,车尾未上磅"), 2);
    EXPECT_EQ(countOf(said, "voice:请停稳熄火"), 0);

    rig->setArrivalCurtains(0);
    rig->advance(2s); // the curtain tick sees it forward; the next reading weighs it, long before the decision
    EXPECT_EQ(weighedAmounts(), (std::vector<std::string>{"15.2"}));
}

TEST_F(StableArrivalTest, ARefusedSettledWeightIsTriedAgainAtTheDecisionOnly)
{
    scriptWeigh1(refused(113, "请先付款"));
    scriptWeigh1(refused(0, ""));
    driveOnto("15200");
    readings(std::vector<int>(12, 15200)); // 3 s: settled at 2 s and refused
    EXPECT_EQ(rig->backendRequests("weigh1").size(), 1u);
    EXPECT_EQ(rig->ui.message, "请先付款");
    readings(std::vector<int>(24, 15200)); // up to 9 s: no hammering of the backend
    EXPECT_EQ(rig->backendRequests("weigh1").size(), 1u);
    // These 1.5 s pass the 10 s mark. After a refusal the settled weight waits for the decision,
    // which is the second and accepted request.
    readings(std::vector<int>(6, 15200)); // the decision at 10 s
    EXPECT_EQ(rig->backendRequests("weigh1").size(), 2u);
    EXPECT_EQ(lane->lbl_inputPlate(), ArrivalLane::kArriveWeighed);
}

TEST_F(StableArrivalTest, CurtainsThatFailedHoldASettledWeight)
{
    scriptWeigh1(refused(0, ""));
    driveOnto("15200");
    rig->setArrivalCurtains(1); // the rear axle still on curtain 1
    readings(std::vector<int>(4, 15200));
    rig->failArrivalCurtains(5);
    // Twenty readings are 5 s, more than twice the 2 s window, so the weight alone would have been
    // reported here.
    readings(std::vector<int>(20, 15200)); // settled for far longer than the window
    EXPECT_TRUE(weighedAmounts().empty()) << "reported with an axle maybe off the scale";
    rig->setArrivalCurtains(0);
    readings(std::vector<int>(8, 15200));
    EXPECT_EQ(weighedAmounts(), (std::vector<std::string>{"15.2"}));
}

TEST_F(StableArrivalTest, AWindowShorterThanTwoReadingsIsTwoReadings)
{
    // Readings come every 250 ms: a shorter window never holds two of them.
    for (const char* seconds : {"0.1", "0.2", "0.001"}) {
        SCOPED_TRACE(seconds);
        build(StationMode::Arrival);
        rig->settings.stableWeigh = true;
        rig->settings.stableSeconds = seconds;
        admitByCamera();
        scriptQuery(orderListReply("501", kPlate));
        scriptWeigh1(refused(0, ""));
        driveOnto("15000");
        // With a window stretched to two readings, 100 kg between neighbours is far beyond the
        // bound of 20. The next value is only 10 kg from the last, so 15300 and 15310 form the
        // first settled pair and average 15305.
        readings({15100, 15200, 15300}); // still settling: 100 kg from one reading to the next
        EXPECT_TRUE(weighedAmounts().empty());
        readings({15310});
        EXPECT_EQ(weighedAmounts(), (std::vector<std::string>{"15.305"})) << "the mean of the last two readings";
        EXPECT_EQ(lane->lbl_inputPlate(), ArrivalLane::kArriveWeighed);
    }
}

TEST_F(StableArrivalTest, NestedTicksDuringThePrintReportOnce)
{
    scriptWeigh1(refused(0, ""));
    driveOnto("15200");
    int nested = 0;
    rig->printer.duringPrint = [&] {
        ++nested;
        rig->wheel.fire("arriveWeighTimer");
        rig->wheel.fire("finishArriveWeigh");
        rig->wheel.fire("arriveRasterTimer");
        rig->advance(10s);
    };
    // Sixteen readings are 4 s, so the weight settles and is printed well before the 10 s
    // decision. The callback then fires that decision and a further reading, either of which could
    // report the same truck again.
    readings(std::vector<int>(16, 15200));
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(rig->backendRequests("weigh1").size(), 1u);
    EXPECT_EQ(rig->printer.tickets.size(), 1u);
    EXPECT_FALSE(lane->arriveWeighBusy());
}


// ---- a step of the scale while the truck stands still (jumpKg) ---------------------------------

class JumpArrivalTest : public ArrivalLaneTest {
protected:
    // Puts the truck on the scale at 15000 kg with its weighing already scripted as accepted. The
    // stable-weight option stays off, so the weighing comes at the 10 s decision unless a jump
    // holds it.
    void SetUp() override
    {
        ArrivalLaneTest::SetUp();
        rig->settings.jumpKg = "200";
        admitByCamera();
        scriptWeigh1(refused(0, ""));
        scriptQuery(orderListReply("501", kPlate));
        driveOnto("15000");
    }

    void reading(int kg, std::optional<bool> stable = std::nullopt)
    {
        if (stable)
            rig->setArrivalWeightKg(std::to_string(kg), *stable);
        else
            rig->setArrivalWeightKg(std::to_string(kg));
        // Without the stable-weight option the scale is read once a second, so one call is one
        // reading and the differences between calls are what the check sees.
        rig->advance(1s);
    }

    std::size_t weighings() { return rig->backendRequests("weigh1").size(); }

    // The id of the only alarm, "" when none was raised.
    std::string alarmId()
    {
        const auto rows = rig->journalRows(JournalKind::Alarm);
        // More than one alarm gives "?" and the count, for example "?2". That matches no id, so a
        // comparison fails and shows how many there were.
        if (rows.size() != 1)
            return rows.empty() ? "" : "?" + std::to_string(rows.size());
        return rows[0].substr(0, rows[0].find('|'));
    }

    LaneCommand command(LaneCommandKind kind, std::string target)
    {
        LaneCommand c;
        c.lane = JournalLane::Arrival;
        c.kind = kind;
        c.target = std::move(target);
        c.operatorName = "王工";
        return c;
    }
};

TEST_F(JumpArrivalTest, StepsWhileStanding_HoldOnlyBeyondTheBoundWithoutCurtainChange)
{
    struct Case {
        const char* name;
        const char* jumpKg;
        std::function<void()> readings;
        bool held;
    };
    // The bound applies from one reading to the next: 15000, 15150, 15300 passes although it adds
    // up to 300, while the same 300 in one step is held. A moving, failed or curtain-covered
    // reading in between breaks the comparison, as the truck may really have moved.
    const std::vector<Case> cases{
        {"drift within the bound", "200", [this] { reading(15000); reading(15150); reading(15300); }, false},
        {"a step beyond it", "200", [this] { reading(15000); reading(15300); }, true},
        {"a step down beyond it", "200", [this] { reading(15000); reading(14700); }, true},
        {"the check off", "", [this] { reading(15000); reading(15300); }, false},
        {"a reading the scale calls moving", "200",
         [this] { reading(15000, true); reading(15300, false); reading(15300, true); }, false},
        {"a failed reading between", "200",
         [this] {
             reading(15000);
             rig->failArrivalScale();
             rig->advance(1s);
             reading(15300);
         },
         false},
        {"the rear curtain covered between", "200",
         [this] {
             reading(15000);
             rig->setArrivalCurtains(1);
             reading(15300);
             rig->setArrivalCurtains(0);
             reading(15300);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called again by hand to give each row a fresh station with the truck already standing.
        // The row's own bound is set only afterwards, since `SetUp` writes 200.
        SetUp();
        rig->settings.jumpKg = c.jumpKg;
        c.readings();
        rig->advance(10s);
        if (c.held) {
            EXPECT_EQ(weighings(), 0u);
            EXPECT_EQ(alarmId().rfind("arrival-jump-", 0), 0u);
            EXPECT_NE(rig->journalRows(JournalKind::Alarm).front().find("称重数据突变"), std::string::npos);
            EXPECT_TRUE(contains(entryMessages(), "display2:称重异常,请联系管理员"));
            EXPECT_EQ(lane->lbl_inputPlate(), ArrivalLane::kAdmitted);
        } else {
            EXPECT_EQ(alarmId(), "");
            EXPECT_EQ(weighings(), 1u);
        }
    }
}

TEST_F(JumpArrivalTest, Decisions_AcceptWeighsRefuseSendsBackOthersChangeNothing)
{
    reading(15000);
    reading(15300);
    reading(15300); // the curtains read since still show the truck in place
    const std::string id = alarmId();
    ASSERT_FALSE(id.empty());

    // Not this lane's alarm, or only seen: the weighing stays held.
    EXPECT_FALSE(lane->onCommand(command(LaneCommandKind::Accept, "arrival-1-1")));
    EXPECT_FALSE(lane->onCommand(command(LaneCommandKind::Acknowledge, id)));
    rig->advance(10s);
    EXPECT_EQ(weighings(), 0u);

    EXPECT_TRUE(lane->onCommand(command(LaneCommandKind::Accept, id)));
    EXPECT_FALSE(lane->onCommand(command(LaneCommandKind::Accept, id))) << "decided once";
    reading(15300);
    reading(15600); // passed over now: no second alarm for this truck
    rig->advance(10s);
    EXPECT_EQ(weighings(), 1u);
    EXPECT_EQ(lane->lbl_inputPlate(), ArrivalLane::kArriveWeighed);
    EXPECT_EQ(rig->journalRows(JournalKind::Alarm).size(), 1u);
}

TEST_F(JumpArrivalTest, Decisions_RefusedTruckIsSentBackAndTheLaneTakesTheNext)
{
    reading(15000);
    reading(15300);
    reading(15300); // the curtains read since still show the truck in place
    const std::string id = alarmId();
    EXPECT_TRUE(contains(entryMessages(), "display2:称重异常,请联系管理员"));
    EXPECT_TRUE(lane->onCommand(command(LaneCommandKind::Refuse, id)));
    EXPECT_EQ(lane->lbl_inputPlate(), "");
    EXPECT_EQ(lane->weigh_inputPlate(), "");
    EXPECT_FALSE(lane->finishArriveWeigh().running());
    // The held text leaves the display: the driver is told to back off, not to wait.
    EXPECT_EQ(entryMessages(), (Messages{"display2:", "display1:已退回,请倒车离开", "voice:已退回,请倒车离开"}));
    // The refused truck still stands on the scale at 15300 kg. Twenty seconds hold two decision
    // intervals, in which it must be neither weighed nor called a weighing problem again.
    rig->advance(20s);
    EXPECT_EQ(weighings(), 0u);
    EXPECT_EQ(countOf(entryMessages(), "display2:称重异常,请联系管理员"), 0);

    // The next truck is checked afresh.
    admitByCamera(kOtherPlate, "502");
    scriptQuery(orderListReply("502", kOtherPlate));
    scriptWeigh1(refused(0, ""));
    driveOnto("16000");
    reading(16000);
    rig->advance(10s);
    EXPECT_EQ(weighings(), 1u);
}

// ---- the empty weight against the truck's history (tareCheckPercent) ----------------------------

class TareArrivalTest : public ArrivalLaneTest {
protected:
    // Writes the earlier empty weights in the order given, so the first value is the oldest. The
    // check reads the newest ones, which makes the order of the list part of each case.
    void history(const std::string& plate, const std::vector<double>& tonnes)
    {
        for (double weight : tonnes) {
            JournalEntry entry;
            entry.lane = JournalLane::Arrival;
            entry.plate = plate;
            entry.kind = JournalKind::Tare;
            entry.weight = weight;
            rig->journal.record(entry);
        }
    }

    // Admitted as a sale (orderType "0") or a purchase, standing on `kilograms`, one decision later.
    void weighOnce(const char* orderType, const std::string& kilograms)
    {
        // The standard admission reply is changed in its order type only, because the check
        // applies to a sale, whose truck comes in empty, and not to a purchase, which is weighed
        // full first.
        nlohmann::json admitted = nlohmann::json::parse(admittedReply(kPlate, "501"));
        admitted["result"]["orderType"] = orderType;
        scriptArrive(admitted.dump());
        ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
        scriptWeigh1(refused(0, ""));
        scriptWeigh1(refused(0, ""));
        scriptQuery(orderListReply("501", kPlate));
        driveOnto(kilograms);
        rig->advance(10s);
    }

    std::size_t weighings() { return rig->backendRequests("weigh1").size(); }
};

TEST_F(TareArrivalTest, EmptyWeighing_HeldOnlyBeyondThePercentOfAHistoryOfThree)
{
    // The newest five sort to 14.9, 15.0, 15.0, 15.1, 15.2 with the median 15.0, and 3 percent of
    // it is 0.45 t. So 15.3 t passes, while 16 t and 14 t are held. A mean of all six would be
    // 15.7 t and would let 16 t through.
    const std::vector<double> usual{19.0, 15.0, 15.1, 14.9, 15.0, 15.2};
    struct Case {
        const char* name;
        const char* percent;
        const char* orderType;
        const char* historyPlate;
        std::vector<double> history;
        const char* kilograms;
        bool held;
    };
    const std::vector<Case> cases{
        {"within the percent", "3", "0", kPlate, usual, "15300", false},
        {"beyond it", "3", "0", kPlate, usual, "16000", true},
        {"below it", "3", "0", kPlate, usual, "14000", true},
        {"a history of two", "3", "0", kPlate, {15.0, 15.1}, "16000", false},
        {"the check off", "", "0", kPlate, usual, "16000", false},
        {"a purchase's full first weighing", "3", "1", kPlate, usual, "16000", false},
        {"another truck's history", "3", "0", kOtherPlate, usual, "16000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        rig->settings.tareCheckPercent = c.percent;
        history(c.historyPlate, c.history);
        weighOnce(c.orderType, c.kilograms);
        const auto alarms = rig->journalRows(JournalKind::Alarm);
        if (c.held) {
            EXPECT_EQ(weighings(), 0u);
            // The expected text takes the tonnes from the first two digits of the kilograms, so
            // 16000 becomes "16". That works only while the held rows use whole tonnes.
            ASSERT_EQ(alarms.size(), 1u);
            // The median of the newest five: 19.0 is the oldest and left out.
            EXPECT_NE(alarms[0].find("皮重异常 本次 " + std::string(c.kilograms).substr(0, 2) + "吨 近5次中位 15吨"),
                      std::string::npos)
                << alarms[0];
            EXPECT_TRUE(contains(entryMessages(), "display2:皮重异常,请联系管理员"));
        } else {
            EXPECT_TRUE(alarms.empty());
            EXPECT_EQ(weighings(), 1u);
        }
    }
}

TEST_F(TareArrivalTest, AcceptedEmptyWeightIsReportedAndJoinsTheHistory)
{
    rig->settings.tareCheckPercent = "3";
    history(kPlate, {15.0, 15.1, 14.9});
    weighOnce("0", "16000");
    const auto alarms = rig->journalRows(JournalKind::Alarm);
    ASSERT_EQ(alarms.size(), 1u);
    LaneCommand accept;
    accept.lane = JournalLane::Arrival;
    accept.kind = LaneCommandKind::Accept;
    accept.target = alarms[0].substr(0, alarms[0].find('|'));
    EXPECT_TRUE(lane->onCommand(accept));
    // Accepting does not weigh by itself. The next decision reports the weight, and the history
    // grows from three entries to four, so accepted weights shift later medians.
    rig->advance(10s);
    ASSERT_EQ(weighings(), 1u);
    EXPECT_EQ(bodyOf(rig->backendRequests("weigh1")[0]).value("arriveWeighAmount", ""), "16");
    EXPECT_EQ(rig->journalRows(JournalKind::Tare).size(), 4u);
}

// ---- the next truck only onto an empty scale (zeroKg) -----------------------------------------

class ZeroArrivalTest : public ArrivalLaneTest {
protected:
    // Switches the empty-scale check on with a bound of 100 kg. No truck is admitted here, as the
    // admission is what these tests look at.
    void SetUp() override
    {
        ArrivalLaneTest::SetUp();
        rig->settings.zeroKg = "100";
        lane->reset(); // the scale is read from the start while the check is on
    }
    std::size_t arrivals() { return rig->backendRequests("arrive").size(); }
};

TEST_F(ZeroArrivalTest, APlateWaitsUntilTheScaleReadsZeroStableForASecond)
{
    struct Case {
        const char* name;
        const char* zeroKg;
        const char* kilograms;
        bool stable;
        bool waits;
        std::chrono::milliseconds toldAfter; // the driver and the operator learn of it
    };
    // The bound counts on both sides of zero, so -150 waits like 150. A weight at zero that the
    // scale calls moving waits as well, but is announced only after a delay, given in `toldAfter`.
    const std::vector<Case> cases{
        {"within the bound", "100", "50", true, false, 0ms},
        {"spilled load", "100", "150", true, true, 0ms},
        {"below zero beyond the bound", "100", "-150", true, true, 0ms},
        // At zero, but never still: the driver waits a moment untold, as behind a truck just gone.
        {"the scale calls it moving", "100", "0", false, true, 3s},
        {"the check off", "", "150", true, false, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        rig->settings.zeroKg = c.zeroKg;
        rig->setArrivalWeightKg(c.kilograms, c.stable);
        // Three seconds of readings come before the plate, so the scale has had more than the
        // second at zero that it needs. A plate that still waits does so because of the weight or
        // the flag, not for lack of readings.
        rig->advance(3s);
        scriptArrive(admittedReply(kPlate, "501"));
        ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
        if (!c.waits) {
            EXPECT_EQ(lane->lbl_inputPlate(), ArrivalLane::kAdmitted);
            EXPECT_TRUE(rig->journalRows(JournalKind::Alarm).empty());
            continue;
        }
        if (c.toldAfter > 0ms) {
            EXPECT_FALSE(contains(entryMessages(), "voice:地磅未归零,请稍候"));
            EXPECT_TRUE(rig->journalRows(JournalKind::Alarm).empty());
            rig->advance(c.toldAfter);
        }
        EXPECT_EQ(arrivals(), 0u) << "the backend is not asked, the barrier stays shut";
        EXPECT_EQ(lane->lbl_inputPlate(), "");
        EXPECT_EQ(lane->edt_inputPlate(), kPlate);
        const Messages messages = entryMessages();
        EXPECT_TRUE(contains(messages, "display1:地磅未归零,请稍候"));
        EXPECT_TRUE(contains(messages, "voice:地磅未归零,请稍候"));
        EXPECT_FALSE(contains(messages, "gate"));
        const auto alarms = rig->journalRows(JournalKind::Alarm);
        ASSERT_EQ(alarms.size(), 1u);
        EXPECT_EQ(alarms[0].rfind("arrival-zero-", 0), 0u) << alarms[0];
        // The alarm names the truck that waits, for the Monitor's list and a search by plate.
        JournalFilter byPlate;
        byPlate.plate = kPlate;
        byPlate.kind = JournalKind::Alarm;
        EXPECT_EQ(readJournal(journalDatabase(rig->station.path()), byPlate).size(), 1u);

        rig->advance(5s);
        EXPECT_EQ(arrivals(), 0u);
        // Back at zero: the lane goes on by itself.
        rig->setArrivalWeightKg("0", true);
        rig->advance(3s);
        EXPECT_EQ(arrivals(), 1u);
        EXPECT_EQ(lane->lbl_inputPlate(), ArrivalLane::kAdmitted);
        EXPECT_EQ(rig->journalRows(JournalKind::Alarm).size(), 1u) << "one alarm per wait";
    }
}

TEST_F(ZeroArrivalTest, RightBehindATruckJustGone_ThePlateWaitsItsSecondUntold)
{
    rig->setArrivalWeightKg("15380", false);
    rig->advance(3s);
    // The truck before has driven off: one reading at zero so far.
    rig->setArrivalWeightKg("0", true);
    rig->advance(1s);
    entryMessages();
    scriptArrive(admittedReply(kPlate, "501"));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    EXPECT_EQ(arrivals(), 0u) << "not yet a second at zero";
    // The second reading at zero comes one second after the first and completes the wait. The
    // truck is admitted without a message or an alarm, because a short wait behind a departing
    // truck is normal.
    rig->advance(1s);
    EXPECT_EQ(arrivals(), 1u);
    EXPECT_EQ(lane->lbl_inputPlate(), ArrivalLane::kAdmitted);
    EXPECT_FALSE(contains(entryMessages(), "display1:地磅未归零,请稍候")) << "the driver was told nothing wrong";
    EXPECT_TRUE(rig->journalRows(JournalKind::Alarm).empty()) << "no alarm for the operator";
}

TEST_F(ZeroArrivalTest, TheQueuedTruckWaitsForSpilledLoadAfterTheOneBefore)
{
    rig->setArrivalWeightKg("0", true);
    rig->advance(2s);
    weighFirstVehicle(kPlate, "501", {admittedReply(kOtherPlate, "502")});
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kOtherPlate));
    // The spilled 150 kg stay on the scale while the first truck leaves, so the empty-scale count
    // cannot free the lane. Curtain 2 does, and the waiting plate stays in its box without being
    // asked for.
    rig->setArrivalWeightKg("150", true);
    rig->setArrivalCurtains(2);
    rig->advance(1s);
    rig->setArrivalCurtains(0);
    rig->advance(1s);
    EXPECT_EQ(lane->lbl_inputPlate(), "");
    EXPECT_EQ(lane->edt_inputPlate(), kOtherPlate);
    EXPECT_EQ(arrivals(), 1u);
    rig->setArrivalWeightKg("0", true);
    rig->advance(3s);
    EXPECT_EQ(arrivals(), 2u);
    EXPECT_EQ(lane->lbl_inputPlate(), ArrivalLane::kAdmitted);
    EXPECT_EQ(lane->weigh_inputPlate(), kOtherPlate);
}

} // namespace
} // namespace station::test

namespace station::test {
namespace {

// Builds a command as the central room sends it, with an id, an operator and a source. The
// operator's name has to reappear in the journal when a command opens the barrier.
LaneCommand centralCommand(LaneCommandKind kind, std::string target = {})
{
    LaneCommand command;
    command.id = 7;
    command.lane = JournalLane::Arrival;
    command.kind = kind;
    command.target = std::move(target);
    command.operatorName = "张三";
    command.source = "central";
    return command;
}

TEST_F(ArrivalLaneTest, CentralCommands_OpenBarrierAndSayReachTheEntryCamera)
{
    entryMessages(); // what the lane said at its start
    EXPECT_TRUE(lane->onCommand(centralCommand(LaneCommandKind::OpenBarrier)));
    EXPECT_TRUE(lane->onCommand(centralCommand(LaneCommandKind::Say, "请稍等,马上处理")));
    EXPECT_EQ(entryMessages(), (Messages{"gate", "display2:请稍等,马上处理", "voice:请稍等,马上处理"}));
    const auto gates = rig->journalRows(JournalKind::GateOpened);
    ASSERT_EQ(gates.size(), 1u);
    EXPECT_NE(gates.front().find("操作员 张三"), std::string::npos) << gates.front();
    // Neither touches the lane's vehicle.
    EXPECT_EQ(lane->lbl_inputPlate(), "");
}

TEST_F(ArrivalLaneTest, CentralCommands_ClearLaneFreesAWeighedLane)
{
    weighFirstVehicle();
    EXPECT_FALSE(lane->onCommand(centralCommand(LaneCommandKind::ClearLane))) << "a coroutine of its own";
    // `onCommand` returns false for this kind, since clearing runs as a coroutine. The test posts
    // it to the lane's sequence itself, and the short advance below lets it run.
    lane->sequence().post("laneCommand", [this] { return lane->clearArrivalLane(); });
    rig->advance(100ms);
    EXPECT_EQ(lane->lbl_inputPlate(), "");
    EXPECT_EQ(rig->journalRows(JournalKind::LaneCleared).size(), 1u);
}

} // namespace
} // namespace station::test
