/*
 * Tests the yard simulator's option parsing, its seed parsing and the running simulator. The
 * fixture starts a real Simulator in the test's process with a throwaway data folder, then drives
 * it over HTTP as a station would (backend calls) or as a test script would (admin calls). Results
 * are read back through those answers or directly from the simulator's store, transcript and
 * summary. Ports are known only after start() has succeeded, so each client is made after that
 * call. Backend calls that change an order carry the headers of an earlier login.
 */
#include "CameraLink.h"

#include "Simulator.h"

#include "support/TempStation.h"
#include "util/TextUtils.h"

#include <gtest/gtest.h>

#include <map>

#include <set>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>

namespace station::sim {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(SimConfigParse, OptionsFileAndErrors)
{
    test::TempStation folder;
    // The keys are the option names without their dashes. A comment line and both spacings around
    // the equals sign are covered here.
    folder.writeFile("sim.conf", "# yard for the test\nbackend = 127.0.0.1:18090\nscenario=demo\nkeep=false\ncross-ms=1200\n");
    const auto file = (folder.path() / "sim.conf").string();

    // Both spellings of a value are mixed on purpose, "--scenario=full" and "--leave-camera"
    // followed by its value. The bare --keep stands before another option and must not take it as
    // its value; it also has to beat keep=false from the file.
    auto c = parseSimConfig({"--config", file, "--scenario=full", "--keep", "--leave-camera", "127.0.0.12:9000"});
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_EQ(c.value().backend, "127.0.0.1:18090") << "from the file";
    EXPECT_EQ(c.value().scenario, "full") << "options win over the file";
    EXPECT_TRUE(c.value().keep);
    EXPECT_EQ(c.value().leaveCamera, "127.0.0.12:9000");
    EXPECT_EQ(c.value().timing.crossCurtain, 1200ms);
    EXPECT_EQ(c.value().scale, "127.0.0.1:44444") << "defaults stay";

    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    // Each row holds a single mistake, so a row that parses points at one missing check. They
    // share exit code 2, which keeps them apart from the code 1 of --help.
    const std::vector<Case> bad = {
        {"unknown option", {"--colour", "red"}},
        {"missing value", {"--data"}},
        {"not an option", {"demo"}},
        {"negative time", {"--cross-ms", "-5"}},
        {"flag with a word", {"--keep=maybe"}},
        {"missing config file", {"--config", "/nonexistent/sim.conf"}},
        {"video user without password", {"--rtsp-user", "viewer"}},
        {"unknown video codec", {"--rtsp-codec", "mjpeg"}},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        auto r = parseSimConfig(b.args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, 2);
        EXPECT_FALSE(r.error().message.empty());
    }
    // Help comes back through the error path too, since there is no configuration to run with;
    // only the code tells the two apart.
    EXPECT_EQ(parseSimConfig({"--help"}).error().code, 1) << "help is not an error";
}

// The whole simulator in-process on free loopback ports, with the demo seed.
class SimulatorTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port for each service, so tests can run side by side.
    // Each call names the same data folder within one test, which is how a second Simulator finds
    // what the first one stored.
    SimConfig config()
    {
        SimConfig c;
        c.dataFolder = folder.path() / "yard";
        c.backend = "127.0.0.1:0";
        c.scale = "127.0.0.1:0";
        c.admin = "127.0.0.1:0";
        c.arrivalCamera = "127.0.0.1:0";
        c.leaveCamera = "127.0.0.1:0";
        c.seedFile = test::sourceFolder() / "sim" / "demo-seed.json";
        c.quiet = true;
        return c;
    }

    // Call it only after start(), when the port is known. The ten second read time-out must stay
    // above the longest /admin/wait a test asks for (2000 ms here), or the client would give up
    // before the simulator answers.
    httplib::Client admin(Simulator& sim)
    {
        httplib::Client client("127.0.0.1", sim.adminPort());
        client.set_read_timeout(10, 0);
        return client;
    }

    // Folds transport and HTTP failures into one field, so a test can compare "status" without
    // checking the response first: 500 for an injected fault, -1 when no answer came at all. A 200
    // answer gives the backend's own JSON, where "code" 0 means success.
    Json backendCall(Simulator& sim, const std::string& op, const Json& body, const httplib::Headers& headers = {})
    {
        httplib::Client client("127.0.0.1", sim.backendPort());
        auto res = client.Post(("/api/weigh/json/" + op).c_str(), headers, body.dump(), "application/json");
        if (!res || res->status != 200) return Json{{"status", res ? res->status : -1}};
        // With exceptions off, a body that is not JSON becomes a discarded value instead of
        // throwing.
        return Json::parse(res->body, nullptr, false);
    }

    // Logs in afresh on each call. The password goes over the wire as its lower-case MD5 hex
    // digest, and the returned Client and Token pair authorises the calls that follow.
    httplib::Headers loginHeaders(Simulator& sim)
    {
        const Json r = backendCall(sim, "login", {{"user", "admin"}, {"password", md5LowerHex("123456")}});
        return {{"Client", r["result"]["Client"]}, {"Token", r["result"]["Token"]}};
    }

    // Made anew for each test, so nothing stored leaks from one test into another.
    test::TempStation folder;
};

TEST_F(SimulatorTest, Seed_LoadedOnceAndKeptAcrossRestarts)
{
    {
        // The inner scope destroys this simulator before the next one opens the same data folder.
        Simulator sim(config());
        ASSERT_TRUE(sim.start().ok());
        EXPECT_EQ(sim.store().all().size(), 4u);
        // Admitting the truck moves its order from status 0 to 2. That change is the mark which
        // the restart below must keep and the reset must wipe.
        EXPECT_EQ(backendCall(sim, "arrive", {{"carNumber", "闽D12345"}}, loginHeaders(sim))["code"], 0);
        const Json print = backendCall(sim, "login", {{"user", "print"}, {"password", md5LowerHex("8888")}});
        EXPECT_EQ(print["code"], 0) << "the second seed user";
    }
    {
        Simulator sim(config());
        ASSERT_TRUE(sim.start().ok());
        EXPECT_EQ(sim.store().get("WO20001")->at("statusCode"), "2") << "a restart keeps the orders";
        EXPECT_EQ(sim.store().all().size(), 4u) << "and does not seed twice";
    }
    auto c = config();
    // The data folder still holds status 2 at this point, so reading 0 afterwards proves the
    // stored orders were replaced.
    c.reset = true;
    Simulator sim(c);
    ASSERT_TRUE(sim.start().ok());
    EXPECT_EQ(sim.store().get("WO20001")->at("statusCode"), "0") << "reset starts from the seed";
}

TEST_F(SimulatorTest, Start_RefusesAddressesOffLoopbackAndBadSeeds)
{
    struct Case {
        const char* name;
        std::function<void(SimConfig&)> change;
    };
    const std::vector<Case> cases = {
        {"backend on all interfaces", [](SimConfig& c) { c.backend = "0.0.0.0:8090"; }},
        {"camera elsewhere", [](SimConfig& c) { c.arrivalCamera = "192.168.1.64"; }},
        {"missing seed", [](SimConfig& c) { c.seedFile = "/nonexistent/seed.json"; }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = config();
        // Only one field differs from a configuration that is known to start, so the refusal can
        // only come from that field.
        k.change(c);
        Simulator sim(c);
        EXPECT_FALSE(sim.start().ok());
    }
}

TEST_F(SimulatorTest, Admin_InjectsFaultsAndAnswersWhatHappened)
{
    Simulator sim(config());
    ASSERT_TRUE(sim.start().ok());
    auto client = admin(sim);

    auto res = client.Post("/admin/faults", Json{{"operation", "arrive"}, {"kind", "http500"}, {"count", 3}}.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Login still works while the fault is armed, because the fault is bound to the arrive
    // operation alone.
    const auto headers = loginHeaders(sim);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(backendCall(sim, "arrive", {{"carNumber", "闽D12345"}}, headers)["status"], 500);
    EXPECT_EQ(backendCall(sim, "arrive", {{"carNumber", "闽D12345"}}, headers)["code"], 0) << "recovers after three";

    res = client.Post("/admin/faults", R"({"operation":"arrive","kind":"teleport"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);

    // The query carries the plate's first character as percent-encoded UTF-8: %E9%97%BD is 闽.
    res = client.Get("/admin/orders?carNumber=%E9%97%BDD12345");
    ASSERT_TRUE(res);
    EXPECT_EQ(Json::parse(res->body)["orders"][0]["statusCode"], "2");

    // A test waits on the yard through the admin endpoint, bounded by its time-out.
    res = client.Get("/admin/wait?device=backend&kind=call&contains=arrive&timeoutMs=2000");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(Json::parse(res->body)["text"].get<std::string>().find("闽D12345"), std::string::npos);
    // No gate has moved in this test, so the wait runs out after 100 ms and answers 408 rather
    // than hanging.
    res = client.Get("/admin/wait?kind=gate&timeoutMs=100");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 408);

    res = client.Post("/admin/scale", R"({"running":false})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_FALSE(sim.scale().running());
    res = client.Post("/admin/scale", R"({"running":true,"mode":"failing"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_TRUE(sim.scale().running());
    EXPECT_EQ(Json::parse(res->body)["mode"], "failing");

    // The list is checked as a whole: demo is a valid name, yet the unknown one beside it must
    // keep its trucks from starting too.
    res = client.Post("/admin/scenario", R"({"name":"demo,flying-saucer"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << "an unknown role starts nothing";
    EXPECT_TRUE(sim.driver().reports().empty());

    res = client.Post("/admin/shutdown", "{}", "application/json");
    ASSERT_TRUE(res);
    // The request only signals the shutdown; the thread that owns the simulator learns of it here
    // and does the stopping.
    EXPECT_TRUE(sim.waitForShutdown(1s));
}

TEST_F(SimulatorTest, Video_OneServerPerCameraTakenAwayAndBackThroughTheAdminEndpoint)
{
    SimConfig c = config();
    c.rtsp = "127.0.0.1:0";
    // User and password share one string, split by a colon. The password part is what must not
    // turn up in the listed URLs below.
    c.rtspUser = "viewer:yard-pw";
    Simulator sim(c);
    ASSERT_TRUE(sim.start().ok());
    auto client = admin(sim);
    auto listed = client.Get("/admin/video");
    ASSERT_TRUE(listed && listed->status == 200);
    const Json video = Json::parse(listed->body);
    std::set<int> ports;
    for (const char* camera : {"1", "2", "11", "12"}) {
        SCOPED_TRACE(camera);
        const std::string url = video[camera]["url"];
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(url.rfind("rtsp://127.0.0.1:", 0), 0u) << url;
        EXPECT_EQ(url.find("yard-pw"), std::string::npos) << "the listing carries no password";
        EXPECT_TRUE(video[camera]["streaming"].get<bool>());
        // A set drops duplicates, so a size of four at the end proves that no two cameras share a
        // port.
        ports.insert(sim.video()->port(std::stoi(camera)));
    }
    EXPECT_EQ(ports.size(), 4u);

    // Whether the camera's port takes a connection at all.
    auto answers = [](int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    };
    // Remembered before the camera goes away: it has to return on the same port, or a client's
    // configured URL would stop working.
    const int port = sim.video()->port(2);
    EXPECT_TRUE(answers(port));
    auto off = client.Post("/admin/video/2", R"({"streaming": false})", "application/json");
    ASSERT_TRUE(off && off->status == 200);
    EXPECT_FALSE(Json::parse(off->body)["2"]["streaming"].get<bool>());
    EXPECT_FALSE(answers(port)) << "a camera that went away refuses";
    auto on = client.Post("/admin/video/2", R"({"streaming": true})", "application/json");
    ASSERT_TRUE(on && on->status == 200);
    EXPECT_EQ(sim.video()->port(2), port);
    EXPECT_TRUE(answers(port));
    auto unknown = client.Post("/admin/video/5", R"({"streaming": false})", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);

    // The caption names the truck in front of a lane's cameras, and no other.
    sim.camera(LaneId::Arrival).sendPlate("皖A12345");
    EXPECT_EQ(sim.plateInFront(1), "皖A12345");
    EXPECT_EQ(sim.plateInFront(2), "皖A12345");
    EXPECT_EQ(sim.plateInFront(11), "");
}

TEST_F(SimulatorTest, Summary_CountsATruckOnlyWhenItsOrderIsSettled)
{
    auto c = config();
    // Shortened so the refused truck gives up quickly, well inside the ten seconds allowed to
    // waitAll.
    c.timing.refusedWait = 300ms;
    c.timing.platePresentations = 1;
    Simulator sim(c);
    ASSERT_TRUE(sim.start().ok());
    // Something must watch the arrival camera, or the truck waits for a station.
    test::CameraLink watcher("127.0.0.1", sim.camera(LaneId::Arrival).port());
    ASSERT_TRUE(sim.startScenario("noorder").ok());
    ASSERT_TRUE(sim.driver().waitAll(10s));
    auto summary = sim.summary();
    // Refusal is the planned outcome for this truck, so it counts as expected. The four orders are
    // still just the seed's, as a refused visit opens none.
    EXPECT_TRUE(summary["allAsExpected"]) << "nobody opened the barrier for the truck without order";
    EXPECT_EQ(summary["trucks"][0]["outcome"], "refused");
    EXPECT_EQ(summary["orders"].size(), 4u);
    EXPECT_NE(sim.summaryText().find("闽D99999"), std::string::npos);
}

TEST_F(SimulatorTest, Cheats_ExpectWhatTheStationsChecksDoAndOpenAnOrderPerVisit)
{
    {
        Simulator plain(config());
        ASSERT_TRUE(plain.start().ok());
        const auto refused = plain.startScenario("cheats");
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().message.find("--field-devices"), std::string::npos) << refused.error().message;
        EXPECT_FALSE(plain.yardHooks().ioModuleFailing(true)) << "no IO module to fail";
        EXPECT_FALSE(plain.yardHooks().indicatorTare(LaneId::Arrival, 15380.0)) << "no indicator";
    }

    auto parsed = parseSimConfig({"--station-checks", "tareCheckPercent", "--fault-ms", "4000"});
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_FALSE(parseSimConfig({"--station-checks", "tare"}).ok()) << "a check the station does not have";
    EXPECT_TRUE(parseSimConfig({"--station-checks", "all"}).value().stationChecks.jumpKg);
    auto c = config();
    c.fieldDevices = true;
    c.modbus = "127.0.0.1:0";
    // A folder of its own, so the orders stored by the plain simulator above play no part.
    c.dataFolder = folder.path() / "cheats";
    // Only the checks are taken over from the parsed options. The 4000 ms fault time is verified
    // on the parsed value and does not apply to this simulator.
    c.stationChecks = parsed.value().stationChecks;
    EXPECT_EQ(parsed.value().timing.faultHold, 4000ms);
    Simulator sim(c);
    ASSERT_TRUE(sim.start().ok());
    // The trucks' faults reach the field devices and the transcript.
    const auto before = sim.transcript().lastSeq();
    const auto& hooks = sim.yardHooks();
    ASSERT_TRUE(hooks.ioModuleFailing(true));
    ASSERT_TRUE(hooks.indicatorTare(LaneId::Arrival, 15380.0));
    ASSERT_TRUE(hooks.indicatorTare(LaneId::Arrival, std::nullopt));
    ASSERT_TRUE(hooks.ioModuleFailing(false));
    std::vector<std::string> faults;
    for (const auto& e : sim.transcript().since(before))
        if (e.kind == "service" || e.kind == "tare") faults.push_back(e.text);
    // Comparing whole vectors fixes the number and order of the entries as well as their words:
    // one per hook call, in the order called.
    EXPECT_EQ(faults, (std::vector<std::string>{"IO模块故障,应答异常", "仪表 stx18 去皮 15380 kg, 发送净重",
                                               "仪表 stx18 清除皮重, 发送毛重", "IO模块恢复正常"}));

    const auto plans = sim.cheatsPlans();
    ASSERT_TRUE(plans.ok()) << plans.error().message;

    // Only the tare check is on: the heavy tare is to be stopped, the step and the spill go
    // through; the IO module and TARE pressed are refused by the lanes and the service anyway.
    std::map<std::string, bool> expected;
    // What each case listens for is a part of what the lane tells the driver on the display
    // and in voice, not the alarm's name that the operator and the journal see.
    const std::map<std::string, std::string> driverTexts{{"heavyTare", "皮重异常,请联系管理员"},
                                                         {"stepOnScale", "称重异常,请联系管理员"},
                                                         {"spill", "地磅未归零,请稍候"},
                                                         {"ioModuleFails", "光栅通讯故障"},
                                                         {"tarePressed", ""}};
    int honest = 0;
    for (const auto& p : plans.value()) {
        TruckReport report;
        report.plan = p;
        // An honest truck has no case name and is only counted; a cheating one is filed under its
        // name with whether it should be stopped.
        if (report.caseName().empty()) ++honest;
        else expected[report.caseName()] = p.expectStopped;
        if (!report.caseName().empty()) {
            // A case missing from the table makes at() throw, so a new case fails here until its
            // driver text is added.
            const std::string& told = driverTexts.at(report.caseName());
            // Needed beside the search below, because an empty text is found in any string.
            // Without this line a case that listens for nothing would pass.
            EXPECT_EQ(told.empty(), p.expectText.empty()) << report.caseName();
            EXPECT_NE(told.find(p.expectText), std::string::npos) << report.caseName() << " listens for " << p.expectText;
        }
        EXPECT_TRUE(p.opensOrder) << p.role;
        EXPECT_EQ(p.waitsForEarlier, !p.followsSpill) << p.role << ": one truck at a time, but the one behind the spill";
    }
    EXPECT_EQ(expected, (std::map<std::string, bool>{{"heavyTare", true}, {"stepOnScale", false}, {"spill", false},
                                                     {"ioModuleFails", true}, {"tarePressed", true}}));
    EXPECT_GE(honest, 6) << "three visits for the history and honest trucks between the cases";
    EXPECT_EQ(plans.value()[3].cheat, Cheat::HeavyTare);
    // The heavy tare can only be judged against earlier visits of the same plate, so plans 0 to 2
    // must come before plan 3 and share its plate.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(plans.value()[i].plate, plans.value()[3].plate) << "its history first";

    // A visit takes the plate's open order; once that is settled, the next visit gets a copy.
    const TruckPlan& bulk = plans.value()[0];
    EXPECT_EQ(sim.openOrderFor(bulk), "WO20001");
    // Status 5 settles the order, which forces the next visit to get a fresh one.
    ASSERT_TRUE(sim.store().update("WO20001", {{"statusCode", "5"}}).ok());
    const std::string again = sim.openOrderFor(bulk);
    EXPECT_NE(again, "WO20001");
    // Asking twice must not create two orders: while the copy is open, its id is returned again.
    EXPECT_EQ(sim.openOrderFor(bulk), again) << "still open: the same order";
    const auto copy = sim.store().get(again);
    ASSERT_TRUE(copy);
    EXPECT_EQ((*copy)["carNumber"], "闽D12345");
    EXPECT_EQ((*copy)["statusCode"], "0");
    EXPECT_EQ((*copy)["materialName"], "散装水泥");
    // Status 2 still counts as open, so a truck that was admitted and sent back keeps its order.
    ASSERT_TRUE(sim.store().update(again, {{"statusCode", "2"}}).ok());
    EXPECT_EQ(sim.openOrderFor(bulk), again) << "admitted, then sent back: the backend admits the plate for it again";
    const auto& step = plans.value()[5];
    ASSERT_EQ(step.cheat, Cheat::StepOnScale);
    const auto stepOrder = sim.store().get(sim.openOrderFor(step));
    ASSERT_TRUE(stepOrder) << "a truck of its own gets a copy of its model's order";
    // The copy takes the truck's own plate rather than its model's, otherwise the backend could
    // not find the order on arrival.
    EXPECT_EQ((*stepOrder)["carNumber"], step.plate);
}

} // namespace
} // namespace station::sim

namespace station::sim {
namespace {

// Covers both ways to give a password, and the defaults filled into an order that names only its
// plate: status 0, not finished, and a generated id.
TEST(SeedParse, UsersOrdersAndTrucks)
{
    const auto seed = parseSeed(nlohmann::json::parse(R"({
        "users": [{"user": "weigher", "password": "磅房1"}, {"user": "print", "digest": "cfe629f3159ad5903b03bd3c74a2d096"}],
        "orders": [{"carNumber": "闽D12345"}],
        "trucks": [{"role": "purchase", "plate": "闽D34567", "tareKg": 16000, "cargoKg": 34000, "bringsCargo": true}]
    })"));
    ASSERT_TRUE(seed.ok()) << seed.error().message;
    EXPECT_EQ(seed.value().users[0].passwordDigest, md5LowerHex("磅房1")) << "a clear password is kept as its digest";
    EXPECT_EQ(seed.value().users[1].passwordDigest, "cfe629f3159ad5903b03bd3c74a2d096");
    const auto& order = seed.value().orders[0];
    EXPECT_EQ(order["statusCode"], "0");
    EXPECT_EQ(order["finished"], "0");
    EXPECT_FALSE(order["id"].get<std::string>().empty());
    EXPECT_TRUE(seed.value().trucks[0].bringsCargo);

    // In turn: a user with neither password nor digest, an order without a plate, a truck with a
    // tare of zero, and a top level that is an array instead of an object.
    for (const char* bad : {R"({"users": [{"user": "x"}]})", R"({"orders": [{"driver": "no plate"}]})",
                            R"({"trucks": [{"role": "bulk", "plate": "闽D1", "tareKg": 0}]})", R"([1])"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseSeed(nlohmann::json::parse(bad)).ok());
    }
}

} // namespace
} // namespace station::sim
