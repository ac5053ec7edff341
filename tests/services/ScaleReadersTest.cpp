/*
 * Runs the scale and light curtain readers against a local HTTP server whose replies are scripted
 * per path, so readings pass through a real transport and real JSON parsing. The fixture keeps the
 * reader's state, status message and recorded process calls between ticks, because failure
 * counting and service checks depend on the ticks before. Weight tests script a reply, call
 * readOnce and compare the state, the message and the day's error log. Curtain tests pass flag
 * strings instead: a current flag follows the latest reading, while a latch stays at "1" until the
 * caller resets it.
 */
#include "services/ProcessControl.h"
#include "services/ScaleReaders.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempStation.h"

#include "ServiceTestHelpers.h"

#include <gtest/gtest.h>

#include <set>

namespace station::test {
namespace {

// Processes as the reader sees them; records what it was asked to do.
class RecordingProcessControl : public ProcessControl {
public:
    // Records the query as well as answering it, so a test can tell that no check took place from
    // a check that found the service down. exists() leaves no such record.
    bool isRunning(const std::string& name) override
    {
        checked.push_back(name);
        return running.count(name) > 0;
    }
    bool start(const std::string& name) override
    {
        // Reports success without adding the name to running. A started service therefore still
        // looks stopped on the next tick, and repeated start attempts show up as repeated names.
        started.push_back(name);
        return true;
    }
    bool kill(const std::string& name) override
    {
        killed.push_back(name);
        return false;
    }
    bool exists(const std::string& name) override { return present.count(name) > 0; }

    std::set<std::string> present;
    std::set<std::string> running;
    std::vector<std::string> checked;
    std::vector<std::string> started;
    std::vector<std::string> killed;
};

class ScaleReadersTest : public ::testing::Test {
protected:
    ArrivalWeightSetup setupFor(const std::string& path, bool debug = false)
    {
        ArrivalWeightSetup setup;
        setup.weight11 = server.url(path);
        setup.debug = debug;
        setup.modeWord = "进场服务";
        return setup;
    }

    // One tick of the arrival reader. It changes state and statusMessage in place, so consecutive
    // calls within a test build on each other, and failures on different paths add up in the same
    // count.
    void readOnce(const ArrivalWeightSetup& setup)
    {
        readArrivalWeight(transport, processes, setup, state, statusMessage);
    }

    TempStation station;
    ScriptedHttpServer server;
    CurlHttpTransport transport;
    RecordingProcessControl processes;
    ArrivalScaleState state;
    std::string statusMessage;
};

TEST_F(ScaleReadersTest, ArrivalWeight_ValidReadings_InTonnes)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"code":0,"value":35780})", "35.78"},
        {R"({"code":0,"value":"12500.5"})", "12.5005"},
        {R"({"code":0,"value":12500.5})", "12.5005"},
        {R"({"code":"0","value":" 800 "})", "0.8"},
        {R"({"code":0,"value":"-20"})", "-0.02"},
        {R"({"code":0,"value":0})", "0"},
        {R"({"code":0,"value":"abc"})", "0"},
        {R"({"code":0,"value":null})", "0"},
        {R"({"code":0})", "0"},
        {R"({"code":0,"value":"%u0031%32\u0033"})", "0.123"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        const std::string path = "/getcomm" + std::to_string(i);
        server.scriptJson(path, cases[i].first);
        // A count left over from earlier failures, so that the 0 expected below proves a reset and
        // not just an untouched default.
        state.failureCount = 7;

        readOnce(setupFor(path));

        EXPECT_EQ(state.Edt_weigh11, cases[i].second);
        EXPECT_EQ(state.StaticText_AutoGetWeigh11, cases[i].second + " 吨");
        EXPECT_EQ(state.failureCount, 0);
    }
    EXPECT_EQ(todaysLog(station, DailyLogKind::Error), "") << "no traces without debug";
}

TEST_F(ScaleReadersTest, ArrivalWeight_FailedReadings_ShowTheSentinel)
{
    // Four ways to fail: a refusing code, no code, an HTTP error and a plain text body with no
    // code. The first two carry a usable 35780, which must not get through.
    server.scriptJson("/code1", R"({"code":1,"value":35780})");
    server.scriptJson("/nocode", R"({"value":35780})");
    server.script("/404", ScriptedReply::text("x", 404));
    server.script("/text", ScriptedReply::text("35780", 200, "text/plain"));
    const std::vector<std::string> paths = {"/code1", "/nocode", "/404", "/text"};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        readOnce(setupFor(paths[i]));
        EXPECT_EQ(state.Edt_weigh11, "-0.111");
        EXPECT_EQ(state.StaticText_AutoGetWeigh11, "-0.111 吨");
        EXPECT_EQ(state.failureCount, static_cast<int>(i + 1));
    }
    EXPECT_TRUE(processes.started.empty());
}

TEST_F(ScaleReadersTest, ArrivalWeight_EmptyAddress_SwitchesTheReaderOff)
{
    state.Edt_weigh11 = "1.5";
    state.failureCount = 3;
    statusMessage = "读取入场重量: 失败3";
    // Debug is on so that a reader that ran would leave a trace; the missing Log folder then shows
    // that it stopped before logging. Two blanks count as no address.
    ArrivalWeightSetup setup = setupFor("/x", true);
    setup.weight11 = "  ";

    readOnce(setup);

    EXPECT_EQ(state.Edt_weigh11, "1.5");
    EXPECT_EQ(state.failureCount, 3);
    EXPECT_EQ(statusMessage, "读取入场重量: 失败3");
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(station.path() / "Log"));
}

TEST_F(ScaleReadersTest, ArrivalWeight_ThirtiethFailure_ChecksTheService)
{
    struct Case {
        const char* name;
        bool present;
        bool running;
        std::vector<std::string> started;
        std::string log; // expected entry on each checking tick, "" for none
    };
    // Each case makes 31 failing ticks, and the 30th and 31st both check. The stopped service is
    // started twice, because the recording start() does not mark it as running; the running one is
    // only logged, and one that is not installed is neither started nor logged.
    const std::vector<Case> cases = {
        {"gone", true, false, {"vantoComm", "vantoComm"}, "vantoComm服务 意外关闭，重新启动"},
        {"running", true, true, {}, "vantoComm服务 正常运行"},
        {"not installed", false, false, {}, ""},
    };
    server.scriptJson("/down", R"({"code":-1})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one day's log, so entries left by one would satisfy or spoil the search
        // in the next.
        std::filesystem::remove_all(station.path() / "Log");
        processes = RecordingProcessControl{};
        if (c.present) processes.present.insert("vantoComm");
        if (c.running) processes.running.insert("vantoComm");
        state = ArrivalScaleState{};

        for (int i = 0; i < 29; ++i) readOnce(setupFor("/down"));
        EXPECT_TRUE(processes.checked.empty());
        EXPECT_TRUE(processes.started.empty());

        readOnce(setupFor("/down"));
        readOnce(setupFor("/down"));
        EXPECT_EQ(state.failureCount, 31);
        EXPECT_EQ(processes.started, c.started);
        EXPECT_TRUE(processes.killed.empty());
        const std::string log = todaysLog(station, DailyLogKind::Error);
        if (c.log.empty()) {
            EXPECT_EQ(log.find("vantoComm"), std::string::npos);
        } else {
            const auto first = log.find(c.log);
            ASSERT_NE(first, std::string::npos);
            EXPECT_NE(log.find(c.log, first + 1), std::string::npos) << "every failing tick from the 30th checks";
        }
    }
}

TEST_F(ScaleReadersTest, ArrivalWeight_SuccessResetsTheCountBeforeTheCheck)
{
    server.scriptJson("/flaky", R"({"code":-1})");
    processes.present.insert("vantoComm");
    // 29 failures leave the count one short of a check. The good reading sets it to 0, so the next
    // failure makes it 1; without the reset it would be the 30th and start the installed service.
    for (int i = 0; i < 29; ++i) readOnce(setupFor("/flaky"));
    server.scriptJson("/ok", R"({"code":0,"value":1000})");
    readOnce(setupFor("/ok"));
    readOnce(setupFor("/flaky"));

    EXPECT_EQ(state.failureCount, 1);
    EXPECT_TRUE(processes.started.empty());
}

TEST_F(ScaleReadersTest, ArrivalWeight_DebugTracesAndStatus)
{
    server.scriptJson("/down", R"({"code":5})");
    server.scriptJson("/ok", R"({"code":0,"value":35780})");

    readOnce(setupFor("/down", true));
    EXPECT_EQ(statusMessage, "读取入场重量: 失败1");
    readOnce(setupFor("/down", true));
    EXPECT_EQ(statusMessage, "读取入场重量: 失败2");
    readOnce(setupFor("/ok", true));
    EXPECT_EQ(statusMessage, "") << "a good reading clears the failure message";

    statusMessage = "请上磅！";
    readOnce(setupFor("/ok", true));
    EXPECT_EQ(statusMessage, "请上磅！") << "other messages stay";

    const std::string log = todaysLog(station, DailyLogKind::Error);
    // The search text runs from modeWord to the line end, so 失败1 cannot match 失败10. A good reading
    // is traced in tonnes without the unit, and with no space after the colon.
    EXPECT_NE(log.find(" 进场服务 读取入场重量: 失败1\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 进场服务 读取入场重量: 失败2\n"), std::string::npos);
    EXPECT_NE(log.find(" 进场服务 读取入场重量:35.78\n"), std::string::npos);
}

TEST_F(ScaleReadersTest, ScaleWeight_ForTheLeaveLane)
{
    server.scriptJson("/getcomm2", R"({"code":0,"value":"41230"})");
    server.scriptJson("/down", R"({"code":2})");

    // This call takes no state: a failure comes back as std::nullopt instead of the -0.111
    // sentinel, and an empty address gives the same result as a refused reading.
    EXPECT_EQ(readScaleWeight(transport, server.url("/getcomm2")), "41.23");
    EXPECT_EQ(readScaleWeight(transport, server.url("/down")), std::nullopt);
    EXPECT_EQ(readScaleWeight(transport, ""), std::nullopt);
}

TEST(CurtainCodeTest, InterruptedCurtains_FollowTheCodeTable)
{
    // The code is an index into the combinations, not a bit mask: 3 is curtain 3 alone, while 1
    // and 2 together are 5. Singles are 1 to 4, pairs 5 to 10, triples 11 to 14, and 15 is all
    // four. Codes outside the table, such as 16 and -1, interrupt none.
    const std::vector<std::pair<int, std::array<bool, 4>>> table = {
        {0, {0, 0, 0, 0}},  {1, {1, 0, 0, 0}},  {2, {0, 1, 0, 0}},  {3, {0, 0, 1, 0}},  {4, {0, 0, 0, 1}},
        {5, {1, 1, 0, 0}},  {6, {1, 0, 1, 0}},  {7, {1, 0, 0, 1}},  {8, {0, 1, 1, 0}},  {9, {0, 1, 0, 1}},
        {10, {0, 0, 1, 1}}, {11, {1, 1, 1, 0}}, {12, {1, 1, 0, 1}}, {13, {1, 0, 1, 1}}, {14, {0, 1, 1, 1}},
        {15, {1, 1, 1, 1}}, {16, {0, 0, 0, 0}}, {-1, {0, 0, 0, 0}},
    };
    for (const auto& [code, curtains] : table) {
        SCOPED_TRACE(code);
        EXPECT_EQ(interruptedCurtains(code), curtains);
    }
}

TEST(CurtainCodeTest, LaneFlags_TakeOnlyTheLanesOwnCurtains)
{
    // code -> arrival (curtain1, curtain2), leave (curtain3, curtain4)
    const std::vector<std::tuple<std::optional<int>, std::string, std::string>> table = {
        {0, "00", "00"},  {1, "10", "00"},  {2, "01", "00"},  {3, "00", "10"},  {4, "00", "01"},
        {5, "11", "00"},  {6, "10", "10"},  {7, "10", "01"},  {8, "01", "10"},  {9, "01", "01"},
        {10, "00", "11"}, {11, "11", "10"}, {12, "11", "01"}, {13, "10", "11"}, {14, "01", "11"},
        {15, "11", "11"}, {99, "00", "00"}, {std::nullopt, "00", "00"},
    };
    for (const auto& [code, arrival, leave] : table) {
        SCOPED_TRACE(code ? std::to_string(*code) : "no reading");
        // Current flags start at "1" and latches at "0", so the test sees the flags being cleared
        // as well as the latches being set. Code 6 is curtains 1 and 3, which gives "10" to each
        // lane. No reading clears the flags just as code 0 does.
        std::string c1 = "1", s1 = "0", c2 = "1", s2 = "0", c3 = "1", s3 = "0", c4 = "1", s4 = "0";
        applyCurtainCode(code, ScaleSide::Arrival, {c1, s1, c2, s2});
        applyCurtainCode(code, ScaleSide::Leave, {c3, s3, c4, s4});
        EXPECT_EQ(c1 + c2, arrival);
        EXPECT_EQ(s1 + s2, arrival) << "latched exactly when interrupted";
        EXPECT_EQ(c3 + c4, leave);
        EXPECT_EQ(s3 + s4, leave);
    }
}

TEST_F(ScaleReadersTest, Curtains_LatchesOutliveLaterReadings)
{
    std::string c1 = "0", s1 = "0", c2 = "0", s2 = "0";
    server.scriptJson("/raster", R"({"code":0,"value":"5"})");
    server.scriptJson("/raster", R"({"code":0,"value":0})");
    server.scriptJson("/raster", R"({"code":0,"value":"2"})");
    server.scriptJson("/raster", R"({"code":3,"value":5})");

    readArrivalCurtains(transport, server.url("/raster"), {c1, s1, c2, s2});
    EXPECT_EQ(c1 + c2 + s1 + s2, "1111");
    readArrivalCurtains(transport, server.url("/raster"), {c1, s1, c2, s2});
    EXPECT_EQ(c1 + c2 + s1 + s2, "0011");
    s1 = s2 = "0"; // the lane resets the latches
    readArrivalCurtains(transport, server.url("/raster"), {c1, s1, c2, s2});
    EXPECT_EQ(c1 + c2 + s1 + s2, "0101");
    readArrivalCurtains(transport, server.url("/raster"), {c1, s1, c2, s2});
    EXPECT_EQ(c1 + c2 + s1 + s2, "0001") << "a refused reading clears the current flags only";
}

TEST_F(ScaleReadersTest, Curtains_ReadingsOfEachLane)
{
    server.scriptJson("/raster11", R"({"code":0,"value":3})");
    server.scriptJson("/raster21", R"({"code":0,"value":"10"})");
    server.scriptJson("/odd", R"({"code":0,"value":"x5"})");
    std::string c1 = "1", s1 = "0", c2 = "1", s2 = "0";
    std::string c3 = "0", s3 = "0", c4 = "0", s4 = "0";

    readArrivalCurtains(transport, server.url("/raster11"), {c1, s1, c2, s2});
    EXPECT_EQ(c1 + c2 + s1 + s2, "0000") << "curtain 3 belongs to the leave scale";
    readLeaveCurtains(transport, server.url("/raster21"), {c3, s3, c4, s4});
    EXPECT_EQ(c3 + c4 + s3 + s4, "1111");
    readLeaveCurtains(transport, server.url("/odd"), {c3, s3, c4, s4});
    EXPECT_EQ(c3 + c4 + s3 + s4, "0011") << "a value that is no number reads as 0";
    readLeaveCurtains(transport, "", {c3, s3, c4, s4});
    // The last scripted reply stays in force, so /raster21 answers 10 again. A path with no script
    // gives no reading at all, unlike the unreadable value above, which counts as code 0.
    EXPECT_EQ(readCurtainCode(transport, server.url("/raster21")), 10);
    EXPECT_EQ(readCurtainCode(transport, server.url("/nothing-here")), std::nullopt);
}

} // namespace
} // namespace station::test
