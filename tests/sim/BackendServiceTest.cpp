/*
 * Drives the backend the way a station does, with JSON posted over HTTP to a loopback server, and
 * then looks into the order store for what really changed. A request goes from call or post
 * through BackendServer, where the fault plan may replace or delay the answer, to BackendService
 * and the SQLite store. The login helper puts client id and token into the fixture, and post sends
 * them as headers, so a test logs in before any call that needs a token. Two tests at the end
 * exercise FaultPlan alone, without a server.
 */
#include "BackendServer.h"
#include "BackendService.h"
#include "FaultPlan.h"
#include "OrderStore.h"
#include "Transcript.h"

#include "support/TempStation.h"
#include "util/TextUtils.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace station::sim {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Every value is text, the status and the flags included, so the tests compare against "0" and not
// 0.
Json order(const std::string& id, const std::string& plate, const std::string& type, const std::string& payTime)
{
    return {{"id", id},          {"carNumber", plate}, {"orderType", type}, {"payTime", payTime},
            {"statusCode", "0"}, {"finished", "0"},    {"isBag", "0"},      {"materialName", "散装水泥"}};
}

// A backend on a free loopback port with three paid orders, a user "admin" and a clock the
// test moves.
class BackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The Restart test opens this same path again, so the file has to stay in the folder for
        // the whole test.
        ASSERT_TRUE(store.open(folder.path() / "orders.sqlite").ok());
        seedOrders(store);
        start();
    }

    void seedOrders(OrderStore& s)
    {
        // Type "0" is a sale and "1" a purchase, which decides the direction of the net weight.
        // The payment times lie an hour apart so that sorting by them has one possible result.
        ASSERT_TRUE(s.insert(order("A1", "闽D12345", "0", "2026-12-13 08:00:00")).ok());
        ASSERT_TRUE(s.insert(order("A2", "闽D34567", "1", "2026-12-13 09:00:00")).ok());
        ASSERT_TRUE(s.insert(order("A3", "闽D45678", "0", "2026-12-13 10:00:00")).ok());
        // The store gets the MD5 digest, and clients send the digest as well; the clear password
        // is never accepted.
        s.putUser("admin", md5LowerHex("123456"));
    }

    // Also called a second time by the Restart test, where it replaces service, server and client
    // over the store that was opened again. The client has to be new too, because the port may
    // differ.
    void start()
    {
        BackendService::Options options;
        options.tokenLifetime = 3h;
        // The clock reads the fixture's field on every call, so a test that moves now ages the
        // tokens without waiting.
        service = std::make_unique<BackendService>(store, transcript, options, [this] { return now; });
        server = std::make_unique<BackendServer>(*service, faults, transcript);
        // Port 0 lets the system pick a free one; the value returned is the port to connect to.
        auto port = server->start("127.0.0.1", 0);
        ASSERT_TRUE(port.ok());
        client = std::make_unique<httplib::Client>("127.0.0.1", port.value());
        client->set_read_timeout(10, 0);
    }

    // Returns the raw HTTP result, for tests that expect a status other than 200. The headers come
    // from clientId and token as they are at that moment, which lets a test forge them by
    // assigning the fields.
    httplib::Result post(const std::string& op, const Json& body, bool withToken = true)
    {
        httplib::Headers headers;
        if (withToken) headers = {{"Client", clientId}, {"Token", token}};
        return client->Post(("/api/weigh/json/" + op).c_str(), headers, body.dump(), "application/json");
    }

    // For calls that reach the service: a refusal also comes with HTTP 200 and shows only in the
    // "code" of the body. Without a response the result is a null Json, and a body that is not
    // JSON gives a discarded value instead of an exception.
    Json call(const std::string& op, const Json& body, bool withToken = true)
    {
        auto res = post(op, body, withToken);
        EXPECT_TRUE(res) << op;
        if (!res) return {};
        EXPECT_EQ(res->status, 200) << op;
        return Json::parse(res->body, nullptr, false);
    }

    void login()
    {
        const Json reply = call("login", {{"user", "admin"}, {"password", md5LowerHex("123456")}}, false);
        ASSERT_EQ(reply["code"], 0) << reply.dump();
        clientId = reply["result"]["Client"];
        token = reply["result"]["Token"];
    }

    // Reads the store directly, past HTTP and tokens, so it shows what was saved and not what a
    // reply claimed. The id must exist, as the result of get is dereferenced unchecked.
    Json orderNow(const std::string& id) { return Json::parse(store.get(id)->dump()); }

    test::TempStation folder;
    Transcript transcript;
    OrderStore store;
    FaultPlan faults;
    // Stands still until a test moves it, so calls within one test share the same time.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::unique_ptr<BackendService> service;
    std::unique_ptr<BackendServer> server;
    std::unique_ptr<httplib::Client> client;
    std::string clientId;
    std::string token;
};

TEST_F(BackendTest, Login_AcceptsOnlyTheStoredDigest)
{
    struct Case {
        const char* name;
        Json body;
        bool accepted;
    };
    // The digest matches in either letter case, but the clear password is refused even though its
    // digest would be right: the server does not hash what it receives.
    const std::vector<Case> cases = {
        {"right digest", {{"user", "admin"}, {"password", md5LowerHex("123456")}}, true},
        {"digest in upper case", {{"user", "admin"}, {"password", "E1DB6F0379E148A24BE84916D1457BD0"}}, true},
        {"clear password", {{"user", "admin"}, {"password", "123456"}}, false},
        {"wrong digest", {{"user", "admin"}, {"password", md5LowerHex("654321")}}, false},
        {"unknown user", {{"user", "nobody"}, {"password", md5LowerHex("123456")}}, false},
        {"empty user", {{"user", ""}, {"password", ""}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json reply = call("login", c.body, false);
        if (c.accepted) {
            EXPECT_EQ(reply["code"], 0);
            EXPECT_EQ(reply["result"]["user"], "admin");
            EXPECT_EQ(reply["result"]["Token"].get<std::string>().size(), 32u);
            EXPECT_FALSE(reply["result"]["Client"].get<std::string>().empty());
        } else {
            EXPECT_NE(reply["code"], 0);
            // A refused login must not hand out even an empty result.
            EXPECT_FALSE(reply.contains("result"));
        }
    }
}

TEST_F(BackendTest, TokenBearingCalls_RejectMissingForeignAndExpiredTokens)
{
    login();
    const Json arrive = {{"carNumber", "闽D12345"}};
    const std::string goodClient = clientId, goodToken = token;

    // Each of the next steps spoils one thing: no credentials, then a token of the usual 32
    // characters that was never issued, then a valid token sent under another client's name.
    clientId = "";
    token = "";
    EXPECT_EQ(call("arrive", arrive)["code"], 403) << "no token";
    clientId = goodClient;
    token = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(call("arrive", arrive)["code"], 403) << "unknown token";
    clientId = "someone-else";
    token = goodToken;
    EXPECT_EQ(call("arrive", arrive)["code"], 403) << "token of another client";
    EXPECT_EQ(orderNow("A1")["statusCode"], "0") << "a rejected call changes nothing";

    clientId = goodClient;
    // One second past the three-hour lifetime set in start(). The same client and token were good
    // until then, so only their age can cause the refusal.
    now += 3h + 1s;
    EXPECT_EQ(call("arrive", arrive)["code"], 403) << "expired token";
    login();
    EXPECT_EQ(call("arrive", arrive)["code"], 0) << "a fresh login works again";
}

TEST_F(BackendTest, SalesRoad_AdvancesStatusAndFillsNumbersTimesAndNet)
{
    login();
    Json reply = call("arrive", {{"carNumber", "闽D12345"}});
    ASSERT_EQ(reply["code"], 0) << reply.dump();
    EXPECT_EQ(reply["result"]["id"], "A1");
    // Admission takes the order from 0 straight to 2; the weighings then lead to 3 and 4, and
    // settling to 5.
    EXPECT_EQ(reply["result"]["statusCode"], "2");
    // 19 characters is the length of "2026-12-13 08:00:00".
    EXPECT_EQ(reply["result"]["arriveTime"].get<std::string>().size(), 19u);
    const std::string arriveNo = reply["result"]["arriveNo"];
    EXPECT_EQ(arriveNo.substr(0, 2), "RC");

    EXPECT_EQ(call("weigh1", {{"carNumber", "闽D12345"}, {"arriveWeighAmount", "15.38"}, {"arriveWeighNumber", "1"}})["code"], 0);
    Json o = orderNow("A1");
    EXPECT_EQ(o["statusCode"], "3");
    EXPECT_EQ(o["arriveWeighAmount"], "15.38");
    EXPECT_EQ(o["arriveWeighNumber"], "1");
    EXPECT_EQ(o["arriveWeighTime"].get<std::string>().size(), 19u);

    EXPECT_EQ(call("weigh2", {{"carNumber", "闽D12345"}, {"leaveWeighAmount", "47.34"}, {"leaveWeighNumber", "2"}})["code"], 0);
    o = orderNow("A1");
    EXPECT_EQ(o["statusCode"], "4");
    EXPECT_EQ(o["leaveWeighAmount"], "47.34");
    // A sales truck comes empty and leaves loaded, so net is leave minus arrive: 47.34 - 15.38 =
    // 31.96. The comparison is on text, so a rounding tail would fail it.
    EXPECT_EQ(o["realQuantity"], "31.96");
    // The outbound ticket is printed before settling and shows them.
    EXPECT_EQ(o["leaveNo"].get<std::string>().substr(0, 2), "CC");
    EXPECT_EQ(o["leaveTime"].get<std::string>().size(), 19u);
    // Kept to show that tcheck takes over the number and time given at the second weighing instead
    // of issuing new ones.
    const Json weighed = o;

    EXPECT_EQ(call("tcheck", {{"id", "A1"}})["code"], 0);
    o = orderNow("A1");
    EXPECT_EQ(o["statusCode"], "5");
    EXPECT_EQ(o["leaveNo"], weighed["leaveNo"]);
    EXPECT_EQ(o["leaveTime"], weighed["leaveTime"]);
    EXPECT_EQ(o["arriveNo"], arriveNo);

    // A reprint settles again: accepted, nothing renumbered.
    EXPECT_EQ(call("tcheck", {{"id", "A1"}})["code"], 0);
    EXPECT_EQ(orderNow("A1")["leaveNo"], o["leaveNo"]);
}

TEST_F(BackendTest, PurchaseRoad_NetIsWhatWasUnloaded)
{
    login();
    ASSERT_EQ(call("arrive", {{"carNumber", "闽D34567"}})["code"], 0);
    ASSERT_EQ(call("weigh1", {{"carNumber", "闽D34567"}, {"arriveWeighAmount", "50.67"}})["code"], 0);
    ASSERT_EQ(call("weigh2", {{"carNumber", "闽D34567"}, {"leaveWeighAmount", "16.12"}})["code"], 0);
    // A purchase truck comes loaded, so the subtraction turns round: 50.67 - 16.12 = 34.55.
    EXPECT_EQ(orderNow("A2")["realQuantity"], "34.55");
}

TEST_F(BackendTest, Refusals_CarryTheCodesTheStationKnows)
{
    login();
    // Brings A3 to status 3 while A1 stays at 0, so the table can find one vehicle that is too far
    // along and one that is not far enough.
    ASSERT_EQ(call("arrive", {{"carNumber", "闽D45678"}})["code"], 0);
    ASSERT_EQ(call("weigh1", {{"carNumber", "闽D45678"}, {"arriveWeighAmount", "15"}})["code"], 0);

    struct Case {
        const char* name;
        const char* op;
        Json body;
        int code;
    };
    // 111 means no order for the plate, 112 already weighed in, 113 not admitted yet and 122 no
    // first weighing; other refusals here use 1. The lighter truck came with 15 and leaves with
    // 14.5, which would make the net -0.5.
    const std::vector<Case> cases = {
        {"arrive: plate without order", "arrive", {{"carNumber", "闽D99999"}}, 111},
        {"arrive: vehicle already weighed in", "arrive", {{"carNumber", "闽D45678"}}, 112},
        {"arrive: no plate at all", "arrive", Json::object(), 1},
        {"weigh1: vehicle not admitted", "weigh1", {{"carNumber", "闽D12345"}, {"arriveWeighAmount", "15"}}, 113},
        {"weigh1: weight zero", "weigh1", {{"carNumber", "闽D45678"}, {"arriveWeighAmount", "0"}}, 1},
        {"weigh2: no arrival weighing", "weigh2", {{"carNumber", "闽D12345"}, {"leaveWeighAmount", "40"}}, 122},
        {"weigh2: sales truck lighter than it came", "weigh2", {{"carNumber", "闽D45678"}, {"leaveWeighAmount", "14.5"}}, 1},
        {"weigh2: weight not a number", "weigh2", {{"carNumber", "闽D45678"}, {"leaveWeighAmount", "abc"}}, 1},
        {"tcheck: not weighed out", "tcheck", {{"id", "A3"}}, 1},
        {"tcheck: unknown order", "tcheck", {{"id", "nope"}}, 1},
        {"updateArriveWeigh: order still paid only", "updateArriveWeigh", {{"id", "A1"}, {"arriveWeighAmount", "15"}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json reply = call(c.op, c.body);
        EXPECT_EQ(reply["code"], c.code) << reply.dump();
        EXPECT_TRUE(reply["msg"].is_string() && !reply["msg"].get<std::string>().empty());
    }
    // Two of the cases tried to weigh A3 out, so a status of 4 here would mean a refused weighing
    // was saved after all.
    EXPECT_EQ(orderNow("A3")["statusCode"], "3") << "refusals leave the order as it was";
    EXPECT_EQ(orderNow("A1")["statusCode"], "0");
}

TEST_F(BackendTest, Arrive_FuzzyPlateAndRepeatedAdmission)
{
    login();
    // carNumber2 is the fuzzy plate: lower case and without the leading province character it
    // still finds "闽D12345".
    Json reply = call("arrive", {{"carNumber2", "d12345"}});
    ASSERT_EQ(reply["code"], 0) << reply.dump();
    EXPECT_EQ(reply["result"]["carNumber"], "闽D12345") << "the order's own plate comes back";
    const std::string arriveNo = reply["result"]["arriveNo"];

    // The station lost the reply or restarted: asking again admits the same order unchanged.
    reply = call("arrive", {{"carNumber", "闽D12345"}});
    ASSERT_EQ(reply["code"], 0);
    EXPECT_EQ(reply["result"]["arriveNo"], arriveNo);

    reply = call("arrive", {{"carNumber", "闽D45678"}});
    EXPECT_NE(reply["result"]["arriveNo"], arriveNo) << "every admission gets its own number";
}

TEST_F(BackendTest, UpdateArriveWeigh_RecomputesNetOfAWeighedOrder)
{
    login();
    call("arrive", {{"carNumber", "闽D12345"}});
    call("weigh1", {{"carNumber", "闽D12345"}, {"arriveWeighAmount", "15"}});
    call("weigh2", {{"carNumber", "闽D12345"}, {"leaveWeighAmount", "45"}});
    // The order already has both weights with a net of 45 - 15 = 30. Correcting the first to 14.2
    // has to carry through to the net: 45 - 14.2 = 30.8.
    EXPECT_EQ(call("updateArriveWeigh", {{"id", "A1"}, {"arriveWeighAmount", "14.2"}})["code"], 0);
    EXPECT_EQ(orderNow("A1")["arriveWeighAmount"], "14.2");
    EXPECT_EQ(orderNow("A1")["realQuantity"], "30.8");
}

TEST_F(BackendTest, Query_HonoursEveryFilterTheStationSends)
{
    login();
    call("arrive", {{"carNumber", "闽D12345"}});                                  // A1 -> 2
    call("arrive", {{"carNumber", "闽D34567"}});                                  // A2 -> 2
    call("weigh1", {{"carNumber", "闽D34567"}, {"arriveWeighAmount", "50"}});     // A2 -> 3

    // Returns the ids in the order of the reply, so the cases check sorting as well as filtering.
    // The query is sent without a token and must work that way.
    auto ids = [&](const Json& body) {
        const Json reply = call("query", body, false);
        std::vector<std::string> out;
        for (const auto& o : reply["result"]["list"]) out.push_back(o["id"]);
        return out;
    };
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        Json body;
        V expected;
    };
    // A3 is never admitted and stays at 0. Payments newest first run A3, A2, A1, so page 2 with
    // one order per page is A2. An unknown status code matches nothing but does not spoil the rest
    // of its list. The finished filter arrives as true or false although the orders hold it as
    // text. The quoted plate would match every order if it were pasted into the SQL.
    const std::vector<Case> cases = {
        {"on site", {{"pageSize", 9999}, {"pageNumber", 1}, {"orderby", "4"}, {"statusCodeList", {2, 3, 4}}}, V{"A2", "A1"}},
        {"not arrived", {{"pageSize", 50}, {"pageNumber", 1}, {"orderby", "1"}, {"statusCode", "0"}, {"finished", false}}, V{"A3"}},
        {"left", {{"pageSize", 30}, {"pageNumber", 1}, {"orderby", "6"}, {"statusCode", "5"}}, V{}},
        {"leave admission", {{"pageSize", 100}, {"pageNumber", 1}, {"orderby", "3"}, {"statusCode", "3"}, {"finished", false}, {"carNumber", "闽D34567"}}, V{"A2"}},
        {"leave admission, fuzzy", {{"pageSize", 100}, {"pageNumber", 1}, {"statusCode", "3"}, {"carNumber2", "D34567"}}, V{"A2"}},
        {"by id", {{"pageSize", 100}, {"pageNumber", 1}, {"id", "A3"}}, V{"A3"}},
        {"purchase only", {{"pageSize", 100}, {"pageNumber", 1}, {"orderType", "1"}}, V{"A2"}},
        {"finished only", {{"pageSize", 100}, {"pageNumber", 1}, {"finished", true}}, V{}},
        {"newest payment first, second page", {{"pageSize", 1}, {"pageNumber", 2}, {"orderby", "1"}}, V{"A2"}},
        {"status list with unknown code 9", {{"pageSize", 100}, {"pageNumber", 1}, {"statusCodeList", {2, 9}}}, V{"A1"}},
        {"hostile plate is only data", {{"pageSize", 100}, {"pageNumber", 1}, {"carNumber", "' OR '1'='1"}}, V{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(c.body), c.expected);
    }
    // The total counts all matching orders, not the single one on this page.
    EXPECT_EQ(call("query", {{"pageSize", 1}, {"pageNumber", 1}}, false)["result"]["total"], 3);
}

TEST_F(BackendTest, MalformedRequests_AreRefusedWithoutHarm)
{
    login();
    // "[1,2]" is valid JSON but not an object, and the last body breaks off in the middle. They
    // are posted directly because post() can only send a well-formed Json value.
    for (const std::string body : {"", "not json", "[1,2]", "{\"carNumber\":"}) {
        SCOPED_TRACE(body);
        auto res = client->Post("/api/weigh/json/arrive", {{"Client", clientId}, {"Token", token}}, body, "application/json");
        ASSERT_TRUE(res);
        const Json reply = Json::parse(res->body);
        // Client and token are valid here, so the refusal is about the body and not the login.
        EXPECT_EQ(reply["code"], 1);
    }
    EXPECT_EQ(orderNow("A1")["statusCode"], "0");

    // Deep nesting in any value: the reply is still an answer, and the server lives on.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // Three keys the query knows and one it does not. Code that walks 200,000 levels recursively
    // could run out of stack and take the whole process down.
    for (const std::string key : {"id", "orderby", "statusCodeList", "note"}) {
        SCOPED_TRACE(key);
        // Put together as text, so the test itself never has to build or free such a deeply nested
        // value.
        auto r = client->Post("/api/weigh/json/query", "{\"pageSize\":1,\"pageNumber\":1,\"carNumber\":\"闽D12345\",\"" + key + "\":" + deep + "}",
                              "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    auto res = client->Post("/api/weigh/json/arrive", std::string(2 * 1024 * 1024, 'x'), "application/json");
    // Refusing the body still has to produce an HTTP answer, not just a dropped connection.
    ASSERT_TRUE(res);
    EXPECT_NE(res->status, 200) << "a huge body is not read";
}

TEST_F(BackendTest, Faults_ReplaceTheNextCallsAndThenStop)
{
    login();
    struct Case {
        const char* name;
        Json fault;
        int status;
        std::function<void(const std::string&)> checkBody;
    };
    // http500 and http404 show in the HTTP status, so they need no body check. token403 and refuse
    // arrive as a normal 200 with the code inside, and "*" makes the last fault apply to any
    // operation.
    const std::vector<Case> cases = {
        {"http500", {{"operation", "arrive"}, {"kind", "http500"}}, 500, nullptr},
        {"http404", {{"operation", "arrive"}, {"kind", "http404"}}, 404, nullptr},
        {"token403", {{"operation", "arrive"}, {"kind", "token403"}}, 200,
         [](const std::string& b) { EXPECT_EQ(Json::parse(b)["code"], 403); }},
        {"garbage", {{"operation", "arrive"}, {"kind", "garbage"}}, 200,
         [](const std::string& b) { EXPECT_TRUE(Json::parse(b, nullptr, false).is_discarded()); }},
        {"refuse", {{"operation", "*"}, {"kind", "refuse"}, {"code", 125}, {"msg", "T+接口异常"}}, 200,
         [](const std::string& b) {
             EXPECT_EQ(Json::parse(b)["code"], 125);
             EXPECT_EQ(Json::parse(b)["msg"], "T+接口异常");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string operation, error;
        auto fault = FaultPlan::parse(c.fault, operation, error);
        ASSERT_TRUE(fault) << error;
        // The two posts below use up exactly these two, so the next case starts without leftovers.
        // A higher count would leak into it.
        fault->count = 2;
        faults.add(operation, *fault);
        for (int i = 0; i < 2; ++i) {
            auto res = post("arrive", {{"carNumber", "闽D12345"}});
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.status);
            if (c.checkBody) c.checkBody(res->body);
        }
        // The request was a valid admission, so status 2 here would mean that the service ran
        // behind the fault.
        EXPECT_EQ(orderNow("A1")["statusCode"], "0") << "a faulted call is not carried out";
    }
    EXPECT_EQ(call("arrive", {{"carNumber", "闽D12345"}})["code"], 0) << "faults are used up";
}

TEST_F(BackendTest, DelayFault_AnswersLateButNormally)
{
    login();
    Fault delay;
    delay.kind = FaultKind::Delay;
    delay.delayMs = 300;
    faults.add("query", delay);
    // Only the lower limit is checked, as a slow machine may take longer. The 300 ms stay far
    // below the client's read time-out of 10 seconds.
    const auto t0 = std::chrono::steady_clock::now();
    const Json reply = call("query", {{"pageSize", 1}, {"pageNumber", 1}}, false);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_EQ(reply["code"], 0);
}

TEST(FaultPlanTake, TimedFault_ServesEveryCallUntilItsTimeIsUp)
{
    FaultPlan faults;
    std::string operation, error;
    const auto fault =
        FaultPlan::parse({{"operation", "*"}, {"kind", "delay"}, {"delayMs", 10}, {"forMs", 300}}, operation, error);
    ASSERT_TRUE(fault) << error;
    faults.add(operation, *fault);
    // Five different takes, none of which uses the fault up: with forMs it is time and not a count
    // that ends it.
    for (const char* op : {"login", "arrive", "arrive", "query", "weigh1"}) EXPECT_TRUE(faults.take(op)) << op;
    EXPECT_EQ(faults.describe().size(), 1u);
    // 350 ms is past the 300 ms span, after which the fault neither serves a call nor shows in
    // describe().
    std::this_thread::sleep_for(350ms);
    EXPECT_FALSE(faults.take("arrive"));
    EXPECT_TRUE(faults.describe().empty());
}

TEST(FaultPlanParse, RejectsWhatCannotBeQueued)
{
    struct Case {
        const char* name;
        Json request;
    };
    // Numbers sent as text, such as "3" or "60000", are refused and not converted. Zero is refused
    // for both count and time span.
    const std::vector<Case> cases = {
        {"unknown operation", {{"operation", "drop"}, {"kind", "http500"}}},
        {"unknown kind", {{"operation", "arrive"}, {"kind", "explode"}}},
        {"count zero", {{"operation", "arrive"}, {"kind", "http500"}, {"count", 0}}},
        {"count not a number", {{"operation", "arrive"}, {"kind", "http500"}, {"count", "3"}}},
        {"delay too long", {{"operation", "arrive"}, {"kind", "delay"}, {"delayMs", 600000}}},
        {"time span zero", {{"operation", "*"}, {"kind", "delay"}, {"forMs", 0}}},
        {"time span not a number", {{"operation", "*"}, {"kind", "delay"}, {"forMs", "60000"}}},
        {"not an object", Json::array()},
        {"operation not text", {{"operation", {1, 2}}, {"kind", "http500"}}},
        {"message not text", {{"operation", "tcheck"}, {"kind", "refuse"}, {"msg", {{"a", 1}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so a message left by an earlier one cannot satisfy the check below.
        std::string operation, error;
        EXPECT_FALSE(FaultPlan::parse(c.request, operation, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(BackendTest, Restart_KeepsOrdersAndRunningNumbers)
{
    login();
    const std::string firstNo = call("arrive", {{"carNumber", "闽D12345"}})["result"]["arriveNo"];
    // The server stops first so that no request can reach the store while it is closed.
    server->stop();
    store.close();

    ASSERT_TRUE(store.open(folder.path() / "orders.sqlite").ok());
    start();
    // The test takes a new token from the new service instead of relying on the old one.
    login();
    EXPECT_EQ(orderNow("A1")["statusCode"], "2");
    const std::string secondNo = call("arrive", {{"carNumber", "闽D45678"}})["result"]["arriveNo"];
    // The clock has not moved, so both numbers share their first ten characters and only the
    // counter behind them grows. stoi ignores leading zeros: a counter of 1 must be followed by 2,
    // however it is padded. Starting again at 1 would give two vehicles the same number.
    EXPECT_EQ(secondNo.substr(0, 10), firstNo.substr(0, 10));
    EXPECT_EQ(std::stoi(secondNo.substr(10)), std::stoi(firstNo.substr(10)) + 1);
}

} // namespace
} // namespace station::sim
