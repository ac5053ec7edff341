/*
 * Drives BackendApi against a scripted HTTP server on the local machine, with real HTTP transport
 * and a clock the tests move by hand. A test scripts replies per path, calls the api, then checks
 * three things: what the server received, what loginState() holds and what went into the daily
 * logs. Much of it turns on the token: a stored login fills the state, later operations send it as
 * headers, and once its three hours are over the next operation logs in first. The tests also hold
 * the api to keeping tokens and password digests out of the logs, and to sending nothing when an
 * argument is missing.
 */
#include "services/BackendApi.h"
#include "services/ScaleReaders.h"
#include "support/FakeClock.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempStation.h"
#include "util/StationSettings.h"
#include "util/TextUtils.h"

#include "ServiceTestHelpers.h"
#include "util/LocalTime.h"

#include <gtest/gtest.h>

#include <ctime>

namespace station::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kLoginPath = "/api/weigh/json/login";
// login() takes the password already digested and sends it as given. The log tests search for this
// text, so it counts as a secret just like the token.
constexpr const char* kDigest = "e10adc3949ba59abbe56e057f20f883e";
constexpr const char* kLoginOk =
    R"({"code":0,"msg":"ok","result":{"user":"张三","Client":"client-1","Token":"secret-token-1"}})";

// The credentials are handed over as a callback, so the server address is asked for when a login
// needs it, not copied at construction. Tests that call an operation without logging in first
// depend on this callback for the login that the api makes by itself.
class BackendApiTest : public ::testing::Test {
protected:
    BackendApiTest()
        : api(transport, clock, [this] { return BackendCredentials{server.url(), "op1", kDigest}; })
    {
    }

    // Joins the three kinds of log, so that one search for a secret covers them together. A search
    // in a single kind would miss a token that leaked into another.
    std::string allLogs() const
    {
        return todaysLog(station, DailyLogKind::Error) + todaysLog(station, DailyLogKind::Success)
             + todaysLog(station, DailyLogKind::Fail);
    }

    // Keeps the order of arrival, which lets a test tell "login, then operation" from the
    // operation alone by comparing one vector.
    std::vector<std::string> requestedPaths() const
    {
        std::vector<std::string> paths;
        for (const auto& r : server.requests()) paths.push_back(r.path);
        return paths;
    }

    // The order of these members matters: api is built from transport and clock, and its callback
    // reads server, so api comes last. It is therefore also destroyed first, while the things it
    // refers to still exist.
    TempStation station;
    ScriptedHttpServer server;
    CurlHttpTransport transport;
    FakeClock clock;
    BackendApi api;
};

TEST_F(BackendApiTest, Login_Stored_KeepsStateAndLogsOnlyTheExpiry)
{
    server.scriptJson(kLoginPath, kLoginOk);

    // The blanks around the address and its trailing slash have to go before the path is added;
    // otherwise the request would go to "//api/weigh/json/login". The user name is trimmed as
    // well, as the body check below shows.
    ASSERT_TRUE(api.login(" " + server.url() + "/ ", " op1 ", kDigest, true));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, kLoginPath) << "one slash between base and path";
    // Compared as parsed values, so the order of the two keys in the body is left open here.
    EXPECT_EQ(json::parse(requests[0].body), (json{{"user", "op1"}, {"password", kDigest}}));
    EXPECT_FALSE(requests[0].hasHeader("Token"));

    const LoginState& state = api.loginState();
    EXPECT_EQ(state.user, "张三");
    EXPECT_EQ(state.Client, "client-1");
    EXPECT_EQ(state.Token, "secret-token-1");
    ASSERT_TRUE(state.tokenExpiry);
    // The fake clock stands still during the call, so the expiry can be compared exactly instead
    // of within a tolerance.
    EXPECT_EQ(*state.tokenExpiry, clock.now() + 3h);

    // The search text begins with the blank that follows the entry's time stamp and ends with the
    // line break, so anything extra after the expiry, such as a token, would make it fail.
    EXPECT_NE(todaysLog(station, DailyLogKind::Success).find(" 登录成功 token失效时间" + formatLocalTime(clock.now() + 3h, "%Y-%m-%d %H:%M:%S") + "\n"),
              std::string::npos);
    EXPECT_EQ(allLogs().find("secret-token-1"), std::string::npos);
}

TEST_F(BackendApiTest, Login_CheckOnly_LeavesStateAndMasksTheToken)
{
    server.scriptJson(kLoginPath, kLoginOk);

    // The last argument false asks for a check of the credentials only: the same request goes out,
    // but its reply must not become the session.
    ASSERT_TRUE(api.login(server.url(), "print", kDigest, false));

    EXPECT_EQ(api.loginState().Token, "");
    EXPECT_FALSE(api.loginState().tokenExpiry);
    const std::string success = todaysLog(station, DailyLogKind::Success);
    // The reply is logged with its keys in the order the server sent them and only the token's
    // value replaced. Writing it back from a sorted JSON object would put "Client" and "Token"
    // before "user" and break this match.
    EXPECT_NE(success.find(R"(登录接口成功{"code":0,"msg":"ok","result":{"user":"张三","Client":"client-1","Token":"***"}})"),
              std::string::npos)
        << success;
    EXPECT_EQ(allLogs().find("secret-token-1"), std::string::npos);
}

TEST_F(BackendApiTest, Login_Refused_LogsReplyAndMaskedBody)
{
    // Four ways of not being accepted: a code other than 0, a code that is no number, no code at
    // all, and an HTTP error whose body is not JSON.
    const std::vector<ScriptedReply> refusals = {
        ScriptedReply::json(R"({"code":1,"msg":"密码错误"})"),
        ScriptedReply::json(R"({"code":"abc"})"),
        ScriptedReply::json(R"({"msg":"no code"})"),
        ScriptedReply::text("down", 500),
    };
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        SCOPED_TRACE(i);
        // A base address of its own gives each refusal its own path, for example
        // "/refuse2/api/weigh/json/login", so no reply can be served to another round. It also
        // shows that a path inside the base address is kept.
        const std::string base = server.url("/refuse" + std::to_string(i));
        server.script("/refuse" + std::to_string(i) + kLoginPath, refusals[i]);

        EXPECT_FALSE(api.login(base, "op1", kDigest, true));
    }
    // The four calls asked for the login to be stored, so an empty token proves that a refusal
    // stores nothing.
    EXPECT_EQ(api.loginState().Token, "");
    const std::string fail = todaysLog(station, DailyLogKind::Fail);
    EXPECT_NE(fail.find(R"(登录接口失败{"code":1,"msg":"密码错误"})"), std::string::npos) << fail;
    // The body "down" does not reach the log. A failed exchange is turned into an envelope with
    // code -1 and the HTTP status as text, here "500".
    EXPECT_NE(fail.find(R"(登录接口失败{"code":-1,"_COMMON_CODE_":"500","msg":"服务错误！请稍等后，再测试！"})"),
              std::string::npos)
        << fail;
    // The request body goes to the error log with the password masked, while the reply goes to the
    // fail log.
    EXPECT_NE(todaysLog(station, DailyLogKind::Error).find(R"({"user":"op1","password":"***"})"), std::string::npos);
    EXPECT_EQ(allLogs().find(kDigest), std::string::npos);
}

// A login reply of many members is read at once. Too large to be written back into the log
// in its own key order, it is logged without its content, and never with the token.
TEST_F(BackendApiTest, Login_ReplyOfManyMembers_ReadAtOnce)
{
    // Built as text, with the token as the very last member, so the reader has to get past the
    // 150000 others to find it. The whole reply comes to roughly 2.3 million bytes; a reader whose
    // cost grows with the square of the member count would stall here.
    std::string reply = R"({"code":0,"msg":"ok","result":{"user":"张三","Client":"client-1")";
    for (int i = 0; i < 150000; ++i) reply += ",\"right" + std::to_string(i) + "\":1";
    reply += R"(,"Token":"secret-token-1"}})";
    server.scriptJson(kLoginPath, reply);

    ASSERT_TRUE(api.login(server.url(), "op1", kDigest, true));
    EXPECT_EQ(api.loginState().Token, "secret-token-1");
    EXPECT_EQ(api.loginState().user, "张三");

    // The second login is check only because that is the kind that logs the reply; a stored login
    // logs just the expiry.
    ASSERT_TRUE(api.login(server.url(), "print", kDigest, false));
    EXPECT_NE(todaysLog(station, DailyLogKind::Success).find("登录接口成功(reply not shown: not JSON or too large)"),
              std::string::npos);
    EXPECT_EQ(allLogs().find("secret-token-1"), std::string::npos);
}

TEST_F(BackendApiTest, Login_AcceptedWithoutResult_IsAnError)
{
    // Code 0 says accepted, but "result" is a string, so there is no token to take. This is
    // reported in the error log as a broken reply, not in the fail log as a refusal, and the state
    // stays empty.
    server.scriptJson(kLoginPath, R"({"code":0,"result":"none"})");

    EXPECT_FALSE(api.login(server.url(), "op1", kDigest, true));
    EXPECT_EQ(api.loginState().Token, "");
    EXPECT_NE(todaysLog(station, DailyLogKind::Error).find("登录接口报错"), std::string::npos);
}

// Replies nested far deeper than any real one would overflow the stack when written out or
// masked; they must come back as ordinary failures, and the station must go on.
TEST_F(BackendApiTest, DeeplyNestedReplies_BecomeFailures)
{
    // Opens and closes the given number of arrays: arrays(3) gives "[[[]]]".
    const auto arrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::string deep = arrays(100000);
    // The two envelopes differ in one key: backend calls carry the text in "msg", the local
    // service in "message". The status is "200" in both because the exchange itself succeeded and
    // only the content was turned down.
    const json notJson = {{"code", -1}, {"_COMMON_CODE_", "200"}, {"msg", "Reply is not JSON"}};
    const json localNotJson = {{"code", -1}, {"_COMMON_CODE_", "200"}, {"message", "Reply is not JSON"}};
    // The outer object is the first level: 255 arrays inside it reach the limit exactly.
    const std::string deepestAccepted = R"({"code":0,"result":)" + arrays(255) + "}";

    // weigh1 and tcheck need a token, so a good login has to be ready at the normal path. The
    // refused login below uses the "/deep" base to keep its reply apart from this one.
    server.scriptJson(kLoginPath, kLoginOk);
    // The call is stored and not run while the table is built, because its reply is scripted only
    // inside the loop.
    struct Case {
        const char* name;
        std::string path;
        std::string reply;
        std::function<std::string()> call;
        std::string expected;
        bool envelope; // expected is an envelope, compared as a value (key order is free)
    };
    const std::string b = server.url();
    const std::vector<Case> cases = {
        {"weigh1 with a deep code", "/api/weigh/json/weigh1", R"({"code":)" + deep + "}",
         [&] { return api.weigh1(b, "闽A1", "35.78", "1"); }, notJson.dump(), true},
        {"refused login with a deep msg", "/deep/api/weigh/json/login", R"({"code":1,"msg":)" + deep + "}",
         [&] { return std::string(api.login(server.url("/deep"), "op1", kDigest, true) ? "true" : "false"); },
         "false", false},
        {"local service with a deep value", "/getcomm", R"({"code":0,"value":)" + deep + "}",
         [&] { return postLocalService(transport, server.url("/getcomm")); }, localNotJson.dump(), true},
        {"scale weight with a deep value", "/getcomm", R"({"code":0,"value":)" + deep + "}",
         [&] { return readScaleWeight(transport, server.url("/getcomm")).value_or("no weight"); }, "no weight", false},
        {"nested to the limit", "/api/weigh/json/tcheck", deepestAccepted,
         [&] { return api.tcheck(b, "901"); }, deepestAccepted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.scriptJson(c.path, c.reply);
        const std::string got = c.call();
        // Envelopes are compared as values. The other results must match as text, which for the
        // reply at the limit means it comes back exactly as the server sent it.
        if (c.envelope) EXPECT_EQ(parsed(got), parsed(c.expected));
        else EXPECT_EQ(got, c.expected);
    }
    EXPECT_NE(todaysLog(station, DailyLogKind::Fail).find(R"(登录接口失败{"code":-1)"), std::string::npos);
}

TEST_F(BackendApiTest, Login_MissingArgument_SendsAndLogsNothing)
{
    const std::string base = server.url();
    // Blank counts as missing: two spaces for the user or one for the address are treated like an
    // empty string.
    const std::vector<std::array<std::string, 3>> cases = {
        {base, "", kDigest}, {base, "  ", kDigest}, {"", "op1", kDigest}, {" ", "op1", kDigest}, {base, "op1", ""},
    };
    for (const auto& [b, user, digest] : cases) {
        SCOPED_TRACE("'" + b + "' '" + user + "' '" + digest + "'");
        EXPECT_FALSE(api.login(b, user, digest, true));
        EXPECT_FALSE(api.login(b, user, digest, false));
    }
    EXPECT_EQ(server.requestCount(), 0u);
    // Not even the folder may appear, which is a stronger check than finding the log files empty.
    EXPECT_FALSE(std::filesystem::exists(station.path() / "Log"));
}

TEST_F(BackendApiTest, StartupLogin_ClearsStateAndRecordsOutcome)
{
    server.scriptJson(kLoginPath, kLoginOk);
    // Replies for one path are served in the order they were scripted, so the first startup login
    // succeeds and the second is refused.
    server.scriptJson(kLoginPath, R"({"code":1,"msg":"停用"})");
    ASSERT_TRUE(api.startupLogin());
    EXPECT_TRUE(api.loginState().loggedIn);
    EXPECT_EQ(api.loginState().user, "张三");

    // A refused startup login wipes the earlier session instead of keeping it. This differs from a
    // failed renewal in the middle of work, where the old token stays in use.
    EXPECT_FALSE(api.startupLogin());
    const LoginState& state = api.loginState();
    EXPECT_FALSE(state.loggedIn);
    // The joined text is empty only if all three parts are.
    EXPECT_EQ(state.user + state.Client + state.Token, "");
    EXPECT_FALSE(state.tokenExpiry);
}

TEST_F(BackendApiTest, Query_BuildsBodyWithTypedValues)
{
    struct Case {
        const char* name;
        std::function<std::string(BackendApi&, const std::string&)> call;
        std::string body;
    };
    // Paging values and "finished" are sent as JSON number and boolean, while ids and codes stay
    // strings. For "finished", "1" gives true, other text gives false, and a blank leaves the key
    // out. A list item that is no integer, or too big for one, becomes 9 and keeps its place: " 2,
    // 3 ,,-1,3.5,99999999999" gives [2,3,9,-1,9,9].
    const std::vector<Case> cases = {
        {"everything",
         [](BackendApi& a, const std::string& b) { return a.query(b, "0", "4", "0", "5", "2,x,4", "闽A1", "A1", "77", 9999, 1); },
         R"({"pageSize":9999,"pageNumber":1,"orderType":"0","orderby":"4","finished":false,"id":"77","statusCode":"5","statusCodeList":[2,9,4],"carNumber":"闽A1","carNumber2":"A1"})"},
        {"finished 1", [](BackendApi& a, const std::string& b) { return a.query(b, "", "", "1", "", "", "", "", "", 50, 2); },
         R"({"pageSize":50,"pageNumber":2,"finished":true})"},
        {"finished other", [](BackendApi& a, const std::string& b) { return a.query(b, "", "", "yes", "", "", "", "", "", 1, 1); },
         R"({"pageSize":1,"pageNumber":1,"finished":false})"},
        {"blanks are empty",
         [](BackendApi& a, const std::string& b) { return a.query(b, " ", "  ", " ", "", " ", "", "", " ", 30, 1); },
         R"({"pageSize":30,"pageNumber":1})"},
        {"list items trimmed",
         [](BackendApi& a, const std::string& b) { return a.query(b, "", "", "", "", " 2, 3 ,,-1,3.5,99999999999", "", "", "", 100, 1); },
         R"({"pageSize":100,"pageNumber":1,"statusCodeList":[2,3,9,-1,9,9]})"},
    };
    server.scriptJson("/api/weigh/json/query", R"({"code":0,"result":{"list":[]}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, requests[0] would still be the first case's request in the later rounds.
        server.clearRequests();
        EXPECT_EQ(c.call(api, server.url()), R"({"code":0,"result":{"list":[]}})");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << "a query needs no login";
        EXPECT_EQ(requests[0].path, "/api/weigh/json/query");
        // Compared as text, so the order of the keys is part of what is checked, unlike in the
        // login test.
        EXPECT_EQ(requests[0].body, c.body);
        EXPECT_FALSE(requests[0].hasHeader("Token"));
    }
}

TEST_F(BackendApiTest, Query_EmptyBase_RefusedWithoutSending)
{
    // A query without an address answers with an error envelope that can be shown to the user. The
    // token operations below return an empty string instead.
    EXPECT_EQ(api.query("  ", "", "1", "", "0", "", "", "", "", 50, 1), R"({"code":-1,"msg":"后台网址不能为空"})");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(BackendApiTest, TokenOperations_FailedPrecondition_SendNothing)
{
    const std::string b = server.url();
    // Amounts must be plain positive decimals: zero, also as "0.0", a negative value, letters and
    // the exponent form "1e3" are turned down. arrive fails here because both plates are blank;
    // one of the two is enough, as the next test shows.
    const std::vector<std::pair<const char*, std::function<std::string()>>> cases = {
        {"arrive no plate", [&] { return api.arrive(b, " ", ""); }},
        {"arrive no base", [&] { return api.arrive("", "闽A1", ""); }},
        {"weigh1 zero", [&] { return api.weigh1(b, "闽A1", "0", "1"); }},
        {"weigh1 text", [&] { return api.weigh1(b, "闽A1", "abc", "1"); }},
        {"weigh1 negative", [&] { return api.weigh1(b, "闽A1", "-0.111", "1"); }},
        {"weigh1 no plate", [&] { return api.weigh1(b, "", "30", "1"); }},
        {"weigh2 empty amount", [&] { return api.weigh2(b, "闽A1", "", ""); }},
        {"weigh2 exponent", [&] { return api.weigh2(b, "闽A1", "1e3", ""); }},
        {"tcheck no id", [&] { return api.tcheck(b, "  "); }},
        {"update zero", [&] { return api.updateArriveWeigh(b, "7", "0.0"); }},
        {"update no id", [&] { return api.updateArriveWeigh(b, "", "12"); }},
        {"update no base", [&] { return api.updateArriveWeigh(" ", "7", "12"); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), "");
    }
    // No login was sent either, so the arguments are checked before the token is looked at.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(BackendApiTest, TokenOperations_LogInFirstThenSendBodiesWithTokenHeaders)
{
    server.scriptJson(kLoginPath, kLoginOk);
    struct Case {
        const char* path;
        std::function<std::string()> call;
        std::string body;
    };
    const std::string b = server.url() + "/";
    // Blank optional arguments are left out of the body rather than sent empty, as with the " "
    // passed to weigh2. Amounts are trimmed but stay text, so "12.5005" arrives with the digits
    // that were typed and no rounding.
    const std::vector<Case> cases = {
        {"/api/weigh/json/arrive", [&] { return api.arrive(b, "", " AR2346 "); }, R"({"carNumber2":"AR2346"})"},
        {"/api/weigh/json/arrive", [&] { return api.arrive(b, "闽AR2346", "AR2346"); },
         R"({"carNumber":"闽AR2346","carNumber2":"AR2346"})"},
        {"/api/weigh/json/weigh1", [&] { return api.weigh1(b, "闽A1", " 35.78 ", "2"); },
         R"({"carNumber":"闽A1","arriveWeighAmount":"35.78","arriveWeighNumber":"2"})"},
        {"/api/weigh/json/weigh2", [&] { return api.weigh2(b, "闽A1", "12.5005", " "); },
         R"({"carNumber":"闽A1","leaveWeighAmount":"12.5005"})"},
        {"/api/weigh/json/tcheck", [&] { return api.tcheck(b, "901"); }, R"({"id":"901"})"},
        {"/api/weigh/json/updateArriveWeigh", [&] { return api.updateArriveWeigh(b, "901", "15.2"); },
         R"({"id":"901","arriveWeighAmount":"15.2"})"},
    };
    for (const auto& c : cases) server.scriptJson(c.path, R"({"code":0})");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(c.call(), R"({"code":0})");
    }

    const auto requests = server.requests();
    // Six operations and one login make seven requests: the token from the first login serves the
    // rest. Request 0 is the login, so case i is found at i + 1.
    ASSERT_EQ(requests.size(), cases.size() + 1);
    EXPECT_EQ(requests[0].path, kLoginPath) << "no token yet: log in first";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& r = requests[i + 1];
        EXPECT_EQ(r.path, cases[i].path);
        EXPECT_EQ(r.body, cases[i].body);
        EXPECT_EQ(r.header("Client"), "client-1");
        EXPECT_EQ(r.header("Token"), "secret-token-1");
    }
}

TEST_F(BackendApiTest, Token_RenewedOnlyAfterItsExpiry)
{
    server.scriptJson(kLoginPath, kLoginOk);
    server.scriptJson("/api/weigh/json/tcheck", R"({"code":0})");
    ASSERT_TRUE(api.login(server.url(), "op1", kDigest, true));
    server.clearRequests();

    // At exactly three hours the time equals the expiry, and the token still counts as valid. One
    // second more makes it past, and a login goes out ahead of the operation.
    clock.advance(3h);
    api.tcheck(server.url(), "1");
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"/api/weigh/json/tcheck"})) << "expiry itself is not past";

    server.clearRequests();
    clock.advance(1s);
    api.tcheck(server.url(), "1");
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{kLoginPath, "/api/weigh/json/tcheck"}));
    // The new expiry runs from the moment of renewal, not from the old expiry.
    EXPECT_EQ(*api.loginState().tokenExpiry, clock.now() + 3h);
}

// The wall clock set by an hour either way (by hand, time sync) while a token is held: the
// token is still renewed after three hours of time passed, not an hour early or late.
TEST_F(BackendApiTest, Token_RenewedOnPaceWhenTheWallClockIsSet)
{
    server.scriptJson(kLoginPath, kLoginOk);
    server.scriptJson("/api/weigh/json/tcheck", R"({"code":0})");
    for (const auto jump : {-1h, 1h}) {
        SCOPED_TRACE(jump.count());
        ASSERT_TRUE(api.login(server.url(), "op1", kDigest, true));
        clock.advance(1h);
        // Moves the wall clock without letting time pass, whereas advance() stands for time that
        // really goes by. After the +1h jump the wall clock passes the stored expiry an hour
        // early, and after -1h it reaches it an hour late.
        clock.set(clock.now() + jump);
        server.clearRequests();
        // One hour before the jump and this step make 2:59:59 of passed time, so no login yet. The
        // two seconds added further down make 3:00:01, and a login is due whichever way the clock
        // was set.
        clock.advance(2h - 1s);
        api.tcheck(server.url(), "1");
        EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"/api/weigh/json/tcheck"}));

        server.clearRequests();
        clock.advance(2s);
        api.tcheck(server.url(), "1");
        EXPECT_EQ(requestedPaths(), (std::vector<std::string>{kLoginPath, "/api/weigh/json/tcheck"}));
    }
}

TEST_F(BackendApiTest, RejectedToken_ExpiresItSoTheNextCallLogsInFirst)
{
    server.scriptJson(kLoginPath, kLoginOk);
    server.scriptJson(kLoginPath, R"({"code":0,"result":{"user":"张三","Client":"client-2","Token":"secret-token-2"}})");
    server.scriptJson("/api/weigh/json/weigh2", R"({"code":"403","msg":"token过期"})");
    server.scriptJson("/api/weigh/json/weigh2", R"({"code":0})");

    const std::string refused = api.weigh2(server.url(), "闽A1", "30", "2");
    ASSERT_TRUE(BackendApi::isServiceInterruption(refused));
    // The test, as the caller, recognises the refusal and expires the token itself. The call dates
    // the expiry ten minutes back, so the next operation finds it past and logs in.
    api.expireToken();
    EXPECT_EQ(*api.loginState().tokenExpiry, clock.now() - 10min);

    EXPECT_EQ(api.weigh2(server.url(), "闽A1", "30", "2"), R"({"code":0})");
    const auto requests = server.requests();
    // The order is login, refused weigh2, login, weigh2. The last one must carry the second token,
    // not the one that was refused.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].path, kLoginPath);
    EXPECT_EQ(requests[3].header("Token"), "secret-token-2");
}

TEST_F(BackendApiTest, FailedRenewal_SendsTheOldToken)
{
    server.scriptJson(kLoginPath, kLoginOk);
    server.scriptJson(kLoginPath, R"({"code":1,"msg":"维护中"})");
    server.scriptJson("/api/weigh/json/tcheck", R"({"code":0})");
    ASSERT_TRUE(api.login(server.url(), "op1", kDigest, true));
    api.expireToken();

    // The renewal is refused, yet the operation is still sent with the token at hand, leaving it
    // to the backend to accept or reject it.
    api.tcheck(server.url(), "5");

    const auto tchecks = server.requestsTo("/api/weigh/json/tcheck");
    ASSERT_EQ(tchecks.size(), 1u);
    EXPECT_EQ(tchecks[0].header("Token"), "secret-token-1");
    EXPECT_EQ(api.loginState().Client, "client-1");
}

TEST_F(BackendApiTest, Renewal_UsesSettingsAsTheyStandThen)
{
    StationSettings settings;
    // Built while the settings are still at their defaults and filled in afterwards, so the test
    // passes only if they are read at the time of the login.
    BackendApi fromSettings(transport, clock, settings);
    settings.serverIp = server.url("/plant2");
    settings.userNo = "op9";
    settings.password = "123456";
    server.scriptJson(std::string("/plant2") + kLoginPath, kLoginOk);
    server.scriptJson("/api/weigh/json/tcheck", R"({"code":0})");

    // The operation goes to the address passed in, while the login it triggers goes to the address
    // from the settings, told apart by "/plant2".
    fromSettings.tcheck(server.url(), "5");

    const auto logins = server.requestsTo(std::string("/plant2") + kLoginPath);
    ASSERT_EQ(logins.size(), 1u);
    // The settings hold the password as typed; its lower-case MD5 is what gets sent.
    EXPECT_EQ(json::parse(logins[0].body), (json{{"user", "op9"}, {"password", md5LowerHex("123456")}}));
    EXPECT_EQ(server.requestsTo("/api/weigh/json/tcheck").at(0).header("Token"), "secret-token-1");
}

TEST(ServiceInterruptionTest, ClassifiesReplies)
{
    // A "code" of 403 or 2 counts as an interruption, written as a number or as text. In
    // "_COMMON_CODE_" it is 404 and 500 that count, while 403 there does not. Text that is empty,
    // not JSON or not an object gives false and must not throw.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"code":-1,"_COMMON_CODE_":"404","msg":"x"})", true},
        {R"({"code":-1,"_COMMON_CODE_":"500","msg":"x"})", true},
        {R"({"code":"403"})", true},
        {R"({"code":403})", true},
        {R"({"code":"2"})", true},
        {R"({"code":2})", true},
        {R"({"code":-1,"_COMMON_CODE_":"-1","msg":"refused"})", false},
        {R"({"code":-1,"_COMMON_CODE_":"403","msg":"x"})", false},
        {R"({"code":-1,"_COMMON_CODE_":"","msg":"请求参数为json字符串"})", false},
        {R"({"code":"111","msg":"未付款"})", false},
        {R"({"code":0})", false},
        {"", false},
        {"<html>", false},
        {"[403]", false},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(BackendApi::isServiceInterruption(reply), expected);
        // The free function and the static member must agree on each reply, so a change to the
        // rule has to reach both.
        EXPECT_EQ(isServiceInterruption(reply), expected);
    }
}

} // namespace
} // namespace station::test
