/*
 * Drives trucks through the arrival and leave lanes on a simulated rig and reads back what the
 * lanes wrote to the station's SQLite journal. Backend replies are scripted per operation, plates
 * come from fake cameras, and curtains and scale are set by hand between steps of a manual clock.
 * The road helpers carry one truck from plate to empty lane, so the tests compare the resulting
 * rows, evidence pictures and notes. Journal rows appear only as a result of lane steps, so
 * scripts and settings must be in place before the step that uses them. The last test stands apart
 * and checks how settings text becomes journal limits.
 */
#include "services/SqliteLaneJournal.h"
#include "support/JpegTools.h"
#include "support/LaneReplies.h"
#include "support/LaneRig.h"
#include "workflow/ArrivalLane.h"
#include "workflow/LeaveLane.h"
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

constexpr const char* kPlate = "闽D12345";

// Only the kind is set; the other filter fields keep their defaults, so rows of both lanes come
// back.
JournalFilter byKind(JournalKind kind)
{
    JournalFilter filter;
    filter.kind = kind;
    return filter;
}


// A bare backend answer. In these tests code 0 accepts, and other codes such as 111 or 113 refuse
// with msg as the reason.
std::string reply(int code, const std::string& msg = "")
{
    return nlohmann::json{{"code", code}, {"msg", msg}}.dump();
}

// One order in the shape of the query answer. The extra pair of braces makes "list" an array
// holding a single object. Weights are tonnes written as text, so "15.2" belongs to a scale
// reading of 15200 kg.
std::string orderList(const std::string& id, const std::string& carNumber)
{
    return nlohmann::json{{"code", 0},
                          {"result",
                           {{"list",
                             {{{"id", id}, {"carNumber", carNumber}, {"orderType", "0"}, {"statusCode", "3"},
                               {"arriveWeighAmount", "15.2"}, {"leaveWeighAmount", "45.7"}}}}}}}
        .dump();
}

// The part of a journal row that is predictable word for word. Weight, text and picture are left
// out and checked separately where a test cares about them.
struct Row {
    std::string lane;
    std::string kind;
    std::string plate;
    std::string orderId;
    std::string code;

    // Compares all five fields, which is what lets EXPECT_EQ work on whole vectors of rows.
    bool operator==(const Row&) const = default;
};

// GoogleTest finds this through the namespace of Row and prints readable rows when a comparison
// fails.
std::ostream& operator<<(std::ostream& out, const Row& row)
{
    return out << "{" << row.lane << " " << row.kind << " " << row.plate << " " << row.orderId << " " << row.code
               << "}";
}

// Both lanes of a Monitor that works the arrival lane too, writing the real journal of the
// rig's station folder.
class JournalRoadTest : public ::testing::Test {
protected:
    // The scale and curtains are set to empty before the lanes are reset, so readings started by
    // the reset find a vacant lane. The cameras open last, when the plate handler already has a
    // dispatcher to call.
    void SetUp() override
    {
        rig = std::make_unique<LaneRig>(StationMode::Monitor);
        rig->settings.handWorkArrive = true;
        rig->settings.outputOpenGate = true;
        arrival = std::make_unique<ArrivalLane>(rig->context);
        leave = std::make_unique<LeaveLane>(rig->context);
        dispatch = std::make_unique<PlateEventDispatch>(rig->context, *arrival, leave.get());
        // The lambda looks up dispatch at the time of the call, so no plate may be delivered after
        // TearDown has dropped it.
        rig->cameras.setPlateHandler([this](int role) { dispatch->onPlateEvent(role); });
        rig->setArrivalCurtains(0);
        rig->setArrivalWeightKg("0");
        rig->setLeaveCurtains(0);
        rig->setLeaveWeightKg("0");
        arrival->reset();
        leave->reset();
        rig->openPlateCameras();
    }

    // Takes things down in the reverse order of building: the dispatcher refers to the lanes and
    // the lanes work on the rig's context. Resetting an empty pointer does nothing, so a test may
    // call this by hand and GoogleTest may call it again afterwards.
    void TearDown() override
    {
        dispatch.reset();
        leave.reset();
        arrival.reset();
        rig.reset();
    }

    // The last reply scripted for a path stays in force, which is why a single "query" script
    // serves both the admission and the ticket of the leave lane.
    void script(const std::string& operation, const std::string& body)
    {
        rig->backendServer.scriptJson(rig->backendPath(operation), body);
    }

    // Takes one truck over the arrival scale: admission, rear past curtain 1, weighing, then out
    // through curtain 2 until the lane is empty. "arrive" and "weigh1" must be scripted
    // beforehand. A failing ASSERT leaves just this helper, not the test that called it.
    void arrivalRoad(const std::string& kilograms)
    {
        ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
        ASSERT_EQ(arrival->lbl_inputPlate(), ArrivalLane::kAdmitted);
        // Each curtain state is held for one second so that a reading sees it; set and cleared
        // without advancing the clock, it would go unnoticed.
        rig->setArrivalCurtains(1);
        rig->advance(1s);
        rig->setArrivalWeightKg(kilograms);
        rig->setArrivalCurtains(0);
        rig->advance(1s);
        // The weighing decision falls within these ten seconds, with the truck standing between
        // clear curtains.
        rig->advance(10s);
        ASSERT_EQ(arrival->lbl_inputPlate(), ArrivalLane::kArriveWeighed);
        // The scale is emptied before curtain 2 is broken and cleared, so the lane sees a truck
        // that has driven off and not one still standing there.
        rig->setArrivalWeightKg("0");
        rig->setArrivalCurtains(2);
        rig->advance(1s);
        rig->setArrivalCurtains(0);
        rig->advance(1s);
        ASSERT_EQ(arrival->lbl_inputPlate(), "");
    }

    // The same passage on the exit side, with curtain 3 at the rear and curtain 4 at the front.
    // 45700 kg on the scale becomes 45.7 t in the journal. "query", "weigh2" and "tcheck" must be
    // scripted.
    void leaveRoad()
    {
        ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kPlate));
        // The admitted state of the leave lane carries the label for a truck already weighed on
        // arrival.
        ASSERT_EQ(leave->lbl_outputPlate(), LeaveLane::kArriveWeighed);
        rig->setLeaveCurtains(3);
        rig->advance(1s);
        rig->setLeaveWeightKg("45700");
        rig->setLeaveCurtains(0);
        rig->advance(1s);
        rig->advance(10s);
        ASSERT_EQ(leave->lbl_outputPlate(), LeaveLane::kLeft);
        rig->setLeaveWeightKg("0");
        rig->setLeaveCurtains(4);
        rig->advance(1s);
        rig->setLeaveCurtains(0);
        rig->advance(1s);
        ASSERT_EQ(leave->lbl_outputPlate(), "");
    }

    // Opens the database file on its own instead of asking the journal object, so it sees just
    // what was written. The rows are turned round to run from oldest to newest, which the tests
    // rely on when they take index 0 as the first event.
    std::vector<JournalRow> journalRows(const JournalFilter& filter = {})
    {
        std::string error;
        auto rows = readJournal(journalDatabase(rig->station.path()), filter, &error);
        EXPECT_TRUE(error.empty()) << error;
        std::reverse(rows.begin(), rows.end());
        return rows;
    }

    // Reduces the whole journal to the comparable columns, oldest first.
    std::vector<Row> road()
    {
        std::vector<Row> rows;
        for (const JournalRow& row : journalRows())
            rows.push_back({row.laneName, row.kindName, row.entry.plate, row.entry.orderId, row.entry.code});
        return rows;
    }

    // Declared before the lanes and the dispatcher, so that it would also be destroyed after them.
    std::unique_ptr<LaneRig> rig;
    std::unique_ptr<ArrivalLane> arrival;
    std::unique_ptr<LeaveLane> leave;
    std::unique_ptr<PlateEventDispatch> dispatch;
};

// The full passage of a sales order: both roads run back to back and the complete journal must
// match, so a missing, doubled or swapped row fails.
TEST_F(JournalRoadTest, BulkSalesRoad_EveryStepInOrderWithWeightsAndOrder)
{
    // The size is the mark by which the saved evidence is recognised further down.
    rig->fullPicture = makeTestJpeg(320, 180);
    script("arrive", admittedReply(kPlate, "501"));
    script("weigh1", reply(0));
    script("query", orderList("501", kPlate));
    script("weigh2", reply(0));
    script("tcheck", reply(0));
    arrivalRoad("15200");
    leaveRoad();

    // The order id is empty on plateRead because it is known only from the admission on. The last
    // column depends on the kind: admitted and settled carry the backend's code "0", while weighed
    // names the operation that took the weight. On leaving, the order is settled before the gate
    // opens.
    const std::vector<Row> expected{
        {"arrival", "plateRead", kPlate, "", ""},
        {"arrival", "admitted", kPlate, "501", "0"},
        {"arrival", "gateOpened", kPlate, "501", ""},
        {"arrival", "weighed", kPlate, "501", "weigh1"},
        {"arrival", "ticketPrinted", kPlate, "501", ""},
        {"arrival", "laneCleared", kPlate, "501", ""},
        {"leave", "plateRead", kPlate, "", ""},
        {"leave", "admitted", kPlate, "501", "0"},
        {"leave", "weighed", kPlate, "501", "weigh2"},
        {"leave", "ticketPrinted", kPlate, "501", ""},
        {"leave", "settled", kPlate, "501", "0"},
        {"leave", "gateOpened", kPlate, "501", ""},
        {"leave", "laneCleared", kPlate, "501", ""},
    };
    EXPECT_EQ(road(), expected);

    const auto weighed = journalRows(byKind(JournalKind::Weighed));
    ASSERT_EQ(weighed.size(), 2u);
    // The readings of 15200 and 45700 kg are stored in tonnes. A row without a weight would count
    // as 0 and fail here.
    EXPECT_DOUBLE_EQ(weighed[0].entry.weight.value_or(0), 15.2);
    EXPECT_DOUBLE_EQ(weighed[1].entry.weight.value_or(0), 45.7);
    EXPECT_EQ(weighed[0].entry.mode, modeWord(StationMode::Monitor));
    // Each accepted weighing keeps its stamped picture: the camera's picture and a band below.
    for (const JournalRow& row : weighed) {
        SCOPED_TRACE(row.entry.code);
        // The journal stores the path relative to the station folder, which is why the folder is
        // put in front before decoding.
        ASSERT_TRUE(row.entry.picture.starts_with("Log/evidence/")) << row.entry.picture;
        const auto picture = decodeWithImageMagick(rig->station.path() / row.entry.picture);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, 320);
        EXPECT_GT(picture->height, 180);
    }
    // Index 0 is the arrival's ticket. The text names the loading ticket and the default printer.
    EXPECT_EQ(journalRows(byKind(JournalKind::TicketPrinted))[0].entry.text, "装货单 → 默认打印机");
    EXPECT_EQ(rig->journal.counters().writeFailures, 0u);
}

// Three trucks that do not get through smoothly: one refused by the backend, one arriving while
// the backend fails, and one admitted but badly placed and then refused on its weight. Each
// outcome has its own kind of row.
TEST_F(JournalRoadTest, RefusalsGuidanceAndInterruption_CarryCodeAndText)
{
    script("arrive", reply(111, "订单未审核"));
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    rig->backendServer.script(rig->backendPath("arrive"), ScriptedReply::text("down", 500));
    // A different plate, so that the service row can be traced to this truck.
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, "闽D99999"));

    // Admitted, but standing with the tail on curtain 1: the driver is told to move on.
    script("arrive", admittedReply(kPlate, "502"));
    arrival->reset();
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    rig->setArrivalCurtains(1);
    rig->advance(1s);
    rig->setArrivalCurtains(0);
    rig->advance(1s);
    rig->setArrivalWeightKg("15200");
    // With 15.2 t on the scale but curtain 1 broken again, the decision asks the driver to move
    // instead of sending the weight.
    rig->setArrivalCurtains(1);
    rig->advance(10s);
    script("weigh1", reply(113, "重量异常"));
    // Clear curtains let the next decision send the weight, which is answered with 113.
    rig->setArrivalCurtains(0);
    rig->advance(10s);

    const auto refused = journalRows(byKind(JournalKind::Refused));
    // Exactly one, because the refused weight further down is filed under WeightRefused and not
    // here.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].entry.code, "111");
    EXPECT_EQ(refused[0].entry.text, "订单未审核");
    const auto down = journalRows(byKind(JournalKind::ServiceDown));
    ASSERT_EQ(down.size(), 1u);
    // The text names the step that could not be done, the admission check, and not what the server
    // answered.
    EXPECT_EQ(down[0].entry.text, "入场判断");
    EXPECT_EQ(down[0].entry.plate, "闽D99999");
    const auto guidance = journalRows(byKind(JournalKind::Guidance));
    // The decision may repeat its advice, so the number of rows is left open and the first one is
    // examined.
    ASSERT_FALSE(guidance.empty());
    EXPECT_EQ(guidance[0].entry.text, "请向前一点,车尾未上磅");
    EXPECT_DOUBLE_EQ(guidance[0].entry.weight.value_or(0), 15.2);
    const auto weightRefused = journalRows(byKind(JournalKind::WeightRefused));
    ASSERT_FALSE(weightRefused.empty());
    EXPECT_EQ(weightRefused[0].entry.code, "113");
    EXPECT_EQ(weightRefused[0].entry.orderId, "502");
}

// No truck is needed: the Monitor reads the arrival scale all the time. However many readings
// fail, the outage leaves one row when it begins and one when it ends.
TEST_F(JournalRoadTest, ScaleServiceDownAndBack_OfflineThenOnline)
{
    rig->failArrivalScale();
    rig->advance(3s);
    rig->setArrivalWeightKg("0");
    // Long enough for a reading to succeed even if the failures have stretched the reading
    // interval.
    rig->advance(10s);
    std::vector<std::string> kinds;
    for (const JournalRow& row : journalRows())
        kinds.push_back(row.kindName);
    EXPECT_EQ(kinds, (std::vector<std::string>{"deviceOffline", "deviceOnline"}));
}

// With stable weighing on, the row's text records the window and the spread. The helper holds the
// scale at exactly 15200 kg, so the spread is 0 kg over the 2 second window used when no other is
// set.
TEST_F(JournalRoadTest, StableWeighing_RowCarriesWindowAndSpread)
{
    rig->settings.stableWeigh = true;
    script("arrive", admittedReply(kPlate, "501"));
    script("weigh1", reply(0));
    script("query", orderList("501", kPlate));
    arrivalRoad("15200");
    const auto weighed = journalRows(byKind(JournalKind::Weighed));
    ASSERT_EQ(weighed.size(), 1u);
    // The rig's camera sent no picture with the plate: the row says so after the window.
    EXPECT_EQ(weighed[0].entry.text, "稳定窗口 2秒 波动 0kg; 无本车图片");
}

// The weighed truck's pictures are 320×180, the next truck's 200×100, the panorama's 160×90.
TEST_F(JournalRoadTest, EvidencePicture_NeverTheNextTruckInTheQueue)
{
    // Each source has its own width, so the saved file tells where it came from.
    constexpr const char* kNext = "闽E67890";
    script("arrive", admittedReply(kPlate, "501"));
    script("weigh1", reply(0));
    script("query", orderList("501", kPlate));
    script("weigh2", reply(0));
    script("tcheck", reply(0));

    rig->fullPicture = makeTestJpeg(320, 180);
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
    ASSERT_EQ(arrival->lbl_inputPlate(), ArrivalLane::kAdmitted);
    rig->setArrivalCurtains(1);
    rig->advance(1s);
    rig->setArrivalWeightKg("15200");
    rig->setArrivalCurtains(0);
    rig->advance(1s);
    // The next truck comes up to the barrier while the first stands on the scale.
    rig->fullPicture = makeTestJpeg(200, 100);
    ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kNext));
    rig->advance(10s);
    ASSERT_EQ(arrival->lbl_inputPlate(), ArrivalLane::kArriveWeighed);

    rig->fullPicture = makeTestJpeg(320, 180);
    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kPlate));
    ASSERT_EQ(leave->lbl_outputPlate(), LeaveLane::kArriveWeighed);
    rig->setLeaveCurtains(3);
    rig->advance(1s);
    rig->setLeaveWeightKg("45700");
    rig->setLeaveCurtains(0);
    rig->advance(1s);
    // The same trap on the exit side, set after the truck is on the scale and before the decision
    // falls.
    rig->fullPicture = makeTestJpeg(200, 100);
    ASSERT_TRUE(rig->deliverPlate(rig->exitCamera, kNext));
    rig->advance(10s);
    ASSERT_EQ(leave->lbl_outputPlate(), LeaveLane::kLeft);

    const auto weighed = journalRows(byKind(JournalKind::Weighed));
    ASSERT_EQ(weighed.size(), 2u);
    for (const JournalRow& row : weighed) {
        SCOPED_TRACE(row.entry.code);
        // The text stays empty when the truck's own picture was found; a substitute or a missing
        // picture would be noted in it.
        EXPECT_EQ(row.entry.text, "");
        ASSERT_TRUE(row.entry.picture.starts_with("Log/evidence/")) << row.entry.picture;
        const auto picture = decodeWithImageMagick(rig->station.path() / row.entry.picture);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, 320) << "the picture of the truck weighed, not of the next one";
    }
}

// Covers what is stored when the truck has no usable picture of its own. In every case the next
// truck's picture is on offer before the weighing, and it must not be taken.
TEST_F(JournalRoadTest, EvidencePicture_PanoramaOrNoneWithoutAPictureOfTheTruck)
{
    constexpr const char* kNext = "闽E67890";
    struct Case {
        const char* what;
        bool panorama;
        bool readBeforeAdmission; // else: read without a picture
        int width;                // of the saved picture, 0 for none
        std::string text;
    };
    const std::vector<Case> cases = {
        {"read without a picture, panorama playing", true, false, 160, "图片取自全景视频"},
        {"read without a picture, no panorama", false, false, 0, "无本车图片"},
        {"its picture from before the admission, no panorama", false, true, 0, "无本车图片"},
    };
    // Each case gets a new rig and an empty journal. The old one is taken down first, because
    // SetUp alone would create the second rig while the first still lives.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.panorama) {
            station::RgbPicture frame;
            frame.width = 160;
            frame.height = 90;
            // Three bytes per pixel, 160 x 90 x 3 = 43200, all with the same value.
            frame.rgb.assign(160 * 90 * 3, 90);
            rig->ui.panoramas[CameraLane::Arrival] = frame;
        }
        script("weigh1", reply(0));
        script("query", orderList("501", kPlate));
        if (c.readBeforeAdmission) {
            // Read with a picture and refused; the operator admits the truck by hand later.
            script("arrive", reply(111, "订单未审核"));
            rig->fullPicture = makeTestJpeg(320, 180);
            ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
            ASSERT_EQ(arrival->lbl_inputPlate(), "");
            // A minute passes between the refused reading and the admission by hand, so the
            // picture belongs to an earlier attempt and no longer counts.
            rig->advance(60s);
            script("arrive", admittedReply(kPlate, "501"));
            // The answer is queued before the click, because the question is asked and answered
            // within the click.
            rig->ui.answerNext(true);
            arrival->btnInputPlateClick();
        } else {
            script("arrive", admittedReply(kPlate, "501"));
            rig->fullPicture.clear();
            ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kPlate));
        }
        ASSERT_EQ(arrival->lbl_inputPlate(), ArrivalLane::kAdmitted);
        rig->setArrivalCurtains(1);
        rig->advance(1s);
        rig->setArrivalWeightKg("15200");
        rig->setArrivalCurtains(0);
        rig->advance(1s);
        rig->fullPicture = makeTestJpeg(200, 100);
        ASSERT_TRUE(rig->deliverPlate(rig->entryCamera, kNext));
        rig->advance(10s);
        ASSERT_EQ(arrival->lbl_inputPlate(), ArrivalLane::kArriveWeighed);

        const auto weighed = journalRows(byKind(JournalKind::Weighed));
        ASSERT_EQ(weighed.size(), 1u);
        EXPECT_EQ(weighed[0].entry.text, c.text);
        // Without a picture the path is empty, so there is no file to decode.
        if (c.width == 0) {
            EXPECT_EQ(weighed[0].entry.picture, "");
            continue;
        }
        const auto picture = decodeWithImageMagick(rig->station.path() / weighed[0].entry.picture);
        ASSERT_TRUE(picture) << weighed[0].entry.picture;
        EXPECT_EQ(picture->width, c.width);
        EXPECT_GT(picture->height, 90) << "stamped below the frame";
    }
}

// A journal that cannot be written must not stop the lane: the road runs to its end, the rows wait
// in memory, and they reach the database once the folder can be created.
TEST_F(JournalRoadTest, JournalFolderNotWritable_LaneGoesOnAndRowsFollowLater)
{
    // Log as a plain file: nothing can be created below it (root ignores permissions).
    rig->station.writeFile("Log", "not a folder");
    script("arrive", admittedReply(kPlate, "501"));
    script("weigh1", reply(0));
    script("query", orderList("501", kPlate));
    arrivalRoad("15200");

    const JournalCounters failing = rig->journal.counters();
    // A lower bound, since the same waiting rows may be tried more than once.
    EXPECT_GE(failing.writeFailures, 1u);
    EXPECT_EQ(failing.written, 0u);
    // The six events of one arrival, from plateRead to laneCleared, none of them lost.
    EXPECT_EQ(failing.pending, 6u);

    // The plain file has to go before maintain runs, or the folder still could not be created.
    std::filesystem::remove(rig->station.path() / "Log");
    EXPECT_TRUE(rig->journal.maintain(true));
    std::vector<std::string> kinds;
    for (const JournalRow& row : journalRows())
        kinds.push_back(row.kindName);
    EXPECT_EQ(kinds, (std::vector<std::string>{"plateRead", "admitted", "gateOpened", "weighed", "ticketPrinted",
                                               "laneCleared"}));
}

// Text from the settings is turned into numbers with fallbacks and limits. Unreadable or empty
// text gives 90 days and 4096 MB.
TEST(JournalSetupTest, SettingsBecomeDaysAndBytesWithinBounds)
{
    struct Case {
        const char* days;
        const char* megabytes;
        int keepDays;
        std::uint64_t maxBytes;
    };
    // Days are held between 1 and 36500, so "0" becomes 1 and "999999" becomes 36500. A negative
    // size becomes 0, which means no cap. Shifting by 20 turns megabytes into bytes; 4096 << 20 is
    // 4294967296, more than 32 bits hold, hence the ULL.
    const std::vector<Case> cases{
        {"90", "4096", 90, 4096ULL << 20},
        {"7", "0", 7, 0}, // no size cap
        {"abc", "", 90, 4096ULL << 20},
        {"0", "-3", 1, 0},
        {"999999", "9999999", 36500, 9999999ULL << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.days) + " / " + c.megabytes);
        StationSettings settings;
        settings.journalDays = c.days;
        settings.journalMaxMb = c.megabytes;
        const JournalSetup setup = journalSetup(settings, "/station", StationMode::Leave);
        EXPECT_EQ(setup.keepDays, c.keepDays);
        EXPECT_EQ(setup.maxBytes, c.maxBytes);
        EXPECT_EQ(setup.mode, modeWord(StationMode::Leave));
        EXPECT_EQ(journalDatabase(setup.stationFolder), "/station/Log/journal.sqlite");
    }
}

} // namespace
} // namespace station::test
