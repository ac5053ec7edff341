/*
 * Checks what postJson and postLocalService send, return and log, either through curl against a
 * scripted server or through a ScriptedTransport that hands back ready-made responses and keeps
 * the requests. A test scripts its reply before it posts, then looks at the returned text, the
 * recorded requests or the day's error log of its station. Entries pile up in that log during a
 * test, so loops that search it give each body its own text. Failed exchanges come back as a JSON
 * envelope of code -1, _COMMON_CODE_ and a reason, named msg by postJson and message by
 * postLocalService.
 */
#include "services/BackendApi.h"
#include "services/HttpTransport.h"
#include "services/JsonValues.h"
#include "services/ReplyFields.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempStation.h"

#include "ServiceTestHelpers.h"

#include <gtest/gtest.h>

#include <memory>

namespace station::test {
namespace {

using nlohmann::json;

// Compared whole with the header of both kinds of request, so a change to what is sent has to be
// repeated here. The compiler joins the two literals, and the space ending the first is part of
// the value.
constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                   "Chrome/68.0.3440.106 Safari/537.36";

class HttpExchangeTest : public ::testing::Test {
protected:
    // Tests that expect an empty error log rely on googletest building a new fixture, and so a new
    // station, for each test. Being declared first, it also outlives the server and the transport.
    TempStation station;
    ScriptedHttpServer server;
    CurlHttpTransport transport;

    // A port on 127.0.0.1 where nothing listens any more.
    static std::string closedPortUrl()
    {
        // A server is started first so that the port is one the system really gave out. The URL
        // has to be taken before reset() destroys the server that knows it.
        auto gone = std::make_unique<ScriptedHttpServer>();
        const std::string url = gone->url("/api/weigh/json/arrive");
        gone.reset();
        return url;
    }
};

// Blank counts as empty: spaces and a tab are refused like "". Nothing was exchanged, so
// _COMMON_CODE_ is an empty text here and not a status.
TEST_F(HttpExchangeTest, PostJson_EmptyUrlOrBody_SendsNothing)
{
    struct Case {
        std::string url;
        std::string body;
        std::string msg;
    };
    const std::vector<Case> cases = {
        {"", R"({"id":"1"})", "post请求地址 url不能为空"},
        {"  \t ", R"({"id":"1"})", "post请求地址 url不能为空"},
        {server.url("/x"), "", "请求参数为json字符串"},
        {server.url("/x"), "   ", "请求参数为json字符串"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("url '" + c.url + "' body '" + c.body + "'");
        const json reply = parsed(postJson(transport, c.url, c.body));
        // Comparing whole objects also fails on an extra member. The parentheses around json{...}
        // keep the preprocessor from splitting the macro argument at the commas inside the braces.
        EXPECT_EQ(reply, (json{{"code", -1}, {"_COMMON_CODE_", ""}, {"msg", c.msg}}));
    }
    // Two of the cases point at this live server, so a count of zero shows that the body is
    // checked before anything goes out.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpExchangeTest, PostJson_SendsHeadersAndBodyAsGiven)
{
    server.scriptJson("/api/weigh/json/arrive", R"({"code":0})");
    const std::string body = R"({"carNumber":"闽AR2346"})";
    JsonPostOptions options;
    // One header with a value and one without, so a single request shows both outcomes: Client is
    // sent, Token is dropped.
    options.extraHeaders = {{"Client", "c-7"}, {"Token", ""}};

    postJson(transport, server.url("/api/weigh/json/arrive"), body, options);

    const auto requests = server.requests();
    // Fatal on purpose: indexing an empty list below would be undefined, so the test has to stop
    // here if nothing arrived.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(r.header("User-Agent"), kUserAgent);
    EXPECT_EQ(r.header("Accept"), "application/json, text/html, */*");
    EXPECT_EQ(r.header("Client"), "c-7");
    EXPECT_FALSE(r.hasHeader("Token")) << "a header without a value is left out";
}

TEST_F(HttpExchangeTest, PostJson_PercentEncodesPathAndQuery)
{
    // The path is scripted in its decoded form, while the request line carries the escaped one;
    // the checks below compare target (raw) and path (decoded) separately.
    server.scriptJson("/api/查询 一/x", R"({"code":0})");
    // The query mixes text that needs escaping with an escape already complete: 闽 becomes
    // %E9%97%BD and the space %20, but %41 stays %41. Escaping its percent sign again would send
    // %2541 and change the value.
    postJson(transport, server.url("/api/查询 一/x?car=闽A 1&k=%41"), R"({"a":1})");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/%E6%9F%A5%E8%AF%A2%20%E4%B8%80/x?car=%E9%97%BDA%201&k=%41");
    EXPECT_EQ(requests[0].path, "/api/查询 一/x");
}

TEST_F(HttpExchangeTest, PostJson_AcceptedReply_ReturnedUnchangedWithoutLog)
{
    // The uneven spacing and the line break would not survive parsing and writing back, so
    // equality below proves that the caller gets the original text. The code is the string "0",
    // which is accepted like the number.
    const std::string reply = "{ \"code\" : \"0\",\n \"msg\":\"成功\", \"result\": {\"id\": 12} }";
    server.scriptJson("/api/weigh/json/query", reply);

    EXPECT_EQ(postJson(transport, server.url("/api/weigh/json/query"), R"({"pageSize":1})"), reply);
    EXPECT_EQ(todaysLog(station, DailyLogKind::Error), "");
}

TEST_F(HttpExchangeTest, PostJson_RefusedReply_ReturnedUnchangedAndBodyLogged)
{
    // Raw JSON fragments, pasted into the reply as they stand: a number, two strings and null. A
    // code whose text is not 0 is a refusal, yet the caller still gets the reply itself and no
    // envelope.
    for (const std::string code : {"111", "\"111\"", "\"abc\"", "null"}) {
        SCOPED_TRACE("code " + code);
        const std::string reply = R"({"code":)" + code + R"(,"msg":"车辆未付款"})";
        // The code is worked into the body so that each round searches for its own text; with one
        // shared body, the entry of the first round would satisfy all later ones.
        const std::string body = R"({"carNumber":"闽AR2346-)" + code + "\"}";
        server.scriptJson("/api/weigh/json/arrive" + code, reply);

        EXPECT_EQ(postJson(transport, server.url("/api/weigh/json/arrive" + code), body), reply);

        const std::string log = todaysLog(station, DailyLogKind::Error);
        EXPECT_NE(log.find(body), std::string::npos) << log;
        EXPECT_EQ(log.find("车辆未付款"), std::string::npos) << "the reply is not logged";
    }
}

// postJson reads `code` in one pass over the text; it must decide as a document read would.
TEST_F(HttpExchangeTest, PostJson_CodeReadAsTextDecidesTheLog)
{
    struct Case {
        std::string reply;
        // True when the text of the top-level code is anything but "0", or there is no such
        // member.
        bool logged;
    };
    const std::vector<Case> cases = {
        {R"({"code":0})", false},
        {R"({"code":"0"})", false},
        {R"({"code":"\u0030"})", false},
        {R"({"code":0.0})", false},
        {R"({"code":-0})", false},
        {R"({"code":0e5})", false},
        {R"({"code":1e-400})", false},
        {R"({"code":1,"msg":"x","code":0})", false},
        {R"({"\u0063ode":0})", false},
        {R"({"code":1e-5})", true},
        {R"({"code":"00"})", true},
        {R"({"code":" 0"})", true},
        {R"({"code":0,"code":"1"})", true},
        {R"({"code":null})", true},
        {R"({"code":false})", true},
        {R"({"code":[0]})", true},
        {R"({"code":{"code":0}})", true},
        {R"({"result":{"code":0}})", true},
        {R"({"Code":0})", true},
    };
    ScriptedTransport scripted;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reply);
        // The document's reading agrees with the table.
        ASSERT_EQ(jsonMemberText(*parseJson(cases[i].reply), "code") != "0", cases[i].logged);
        scripted.replies = {HttpResponse{HttpErrorKind::None, 200, cases[i].reply, ""}};
        // The closing brace ends the number, so {"case":1} is not found inside {"case":10}; the
        // log still holds the bodies of earlier rounds.
        const std::string body = R"({"case":)" + std::to_string(i) + "}";

        EXPECT_EQ(postJson(scripted, "http://127.0.0.1:1/a", body), cases[i].reply);
        EXPECT_EQ(todaysLog(station, DailyLogKind::Error).find(body) != std::string::npos, cases[i].logged);
    }
}

// A reply object of many members was read into an object that looks every new key up among
// all before it: 150,000 members took a minute. Now it is read whole, and at once.
TEST_F(HttpExchangeTest, Replies_OfManyMembers_ReadWhole)
{
    constexpr std::size_t kMembers = 150000;
    std::string reply = "{";
    // Each member leaves a comma behind it, which the msg and code members added next rely on.
    // Those two are why the document must hold kMembers + 2 members.
    for (std::size_t i = 0; i < kMembers; ++i) reply += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    reply += R"("msg":"成功","code":0})";
    server.scriptJson("/api/weigh/json/query", reply);
    server.scriptJson("/getcomm", reply);

    ASSERT_EQ(postJson(transport, server.url("/api/weigh/json/query"), R"({"pageSize":1})"), reply);
    EXPECT_EQ(todaysLog(station, DailyLogKind::Error), "");
    const auto document = parseJson(reply);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->size(), kMembers + 2);
    EXPECT_EQ(jsonMemberText(*document, "m149999"), "149999");
    // Reads the same text by another route than parseJson; code and msg stand at the very end, so
    // they are found only if all members before them are passed.
    const ReplyFields fields = readReplyFields(reply);
    EXPECT_TRUE(fields.parsed);
    EXPECT_EQ(fields.code, "0");
    EXPECT_EQ(fields.msg, "成功");

    // The local service's reply is written back in its own key order, which only a handful of
    // values may ask for: this many are a failure like any other text that cannot be read.
    const json local = parsed(postLocalService(transport, server.url("/getcomm")));
    EXPECT_EQ(local, (json{{"code", -1}, {"_COMMON_CODE_", "200"}, {"message", "Reply is not JSON"}}));
}

// Whatever the shape of a reply the transport lets through, it costs one pass over the text
// and, when read, one document within the limit; what holds more becomes the usual envelope.
TEST_F(HttpExchangeTest, Replies_UpToTheTransportLimit_ReadOrRefusedWhateverTheirShape)
{
    // Builds the longest text of repeated items that stays within kMaxReplyBytes: the loop runs
    // only while another item, its comma and the closing part still fit. pop_back then drops the
    // last comma, which presumes that at least one item fitted.
    const auto filled = [](const std::string& open, const std::string& item, const std::string& close) {
        std::string text = open;
        text.reserve(kMaxReplyBytes);
        while (text.size() + item.size() + 1 + close.size() <= kMaxReplyBytes) {
            text += item;
            text += ',';
        }
        text.pop_back();
        return text + close;
    };
    struct Case {
        const char* name;
        std::string reply;
        // Whether the reply must come through as it is, or be replaced by an envelope although its
        // size is allowed.
        bool read;
        // Expected length of result.list; 0 means that the case has no list to count.
        std::size_t orders = 0;
    };
    // Fifty fields an order, as many orders as a yard could hold and more.
    std::string orders = R"({"code":0,"msg":"","result":{"list":[)";
    // An id, a carNumber and 48 numbered fields make the fifty; the last order is closed without a
    // comma so the list stays valid JSON.
    for (int id = 1; id <= 3500; ++id) {
        orders += R"({"id":")" + std::to_string(id) + R"(","carNumber":"闽A379NK")";
        for (int field = 0; field < 48; ++field) orders += ",\"f" + std::to_string(field) + "\":\"15.2\"";
        orders += id < 3500 ? "}," : "}";
    }
    orders += "]}}";
    // The refused shapes are within the size limit but hold too many values or nest too deeply.
    // Repeating one key does not help "members", so members count as written, not as they would be
    // left after duplicates collapse. The nesting text is 17 + (limit - 20) + 1 bytes, two under
    // the limit, with its brackets left open. In "one long text" the items sit inside a string, so
    // their commas are mere characters: fifteen runs of 1 MiB fit, and they make one value.
    const std::vector<Case> cases = {
        {"members", filled(R"({"code":0,)", R"("aaaaaa":1)", "}"), false},
        {"zeros", filled(R"({"code":0,"list":[)", "0", "]}"), false},
        {"empty objects", filled(R"({"code":0,"list":[)", "{}", "]}"), false},
        {"nesting", R"({"code":0,"list":)" + std::string(kMaxReplyBytes - 20, '[') + "}", false},
        {"one long text", filled(R"({"code":0,"pad":")", std::string(1 << 20, 'a'), R"("})"), true},
        {"list of 3500 orders", orders, true, 3500},
    };
    ScriptedTransport scripted;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.reply.size(), kMaxReplyBytes);
        scripted.replies = {HttpResponse{HttpErrorKind::None, 200, c.reply, ""}};
        const std::string got = postJson(scripted, "http://127.0.0.1:1/a", R"({"id":"1"})");
        if (c.read) {
            EXPECT_EQ(got, c.reply);
            const auto document = parseJson(got);
            ASSERT_TRUE(document);
            EXPECT_EQ(replyCodeOf(*document), 0);
            if (c.orders) {
                EXPECT_EQ(document->at("result").at("list").size(), c.orders);
            }
        } else {
            EXPECT_EQ(parsed(got), (json{{"code", -1}, {"_COMMON_CODE_", "200"}, {"msg", "Reply is not JSON"}}));
            // The two readers must refuse what postJson refused; if they disagreed, a caller's
            // outcome would depend on which one it used.
            EXPECT_FALSE(parseJson(c.reply));
            EXPECT_FALSE(readReplyFields(c.reply).parsed);
        }
    }
}

TEST_F(HttpExchangeTest, PostJson_RefusedReply_LogsMaskedBodyWhenGiven)
{
    server.scriptJson("/login", R"({"code":1})");
    JsonPostOptions options;
    // Takes the place of the body in the log only; the server still gets the real one. The
    // scripted code 1 matters, because an accepted reply writes no log entry at all.
    options.bodyForLog = R"({"user":"u","password":"***"})";

    postJson(transport, server.url("/login"), R"({"user":"u","password":"0123abcd"})", options);

    const std::string log = todaysLog(station, DailyLogKind::Error);
    EXPECT_NE(log.find(options.bodyForLog), std::string::npos);
    // Finding the masked text is not enough: this also fails if both bodies were logged.
    EXPECT_EQ(log.find("0123abcd"), std::string::npos);
}

// The status is judged before the body: a 404 whose JSON says code 0 is still a failure. With
// status 200 the body has to be a complete JSON object in valid UTF-8, so an array, a bare string,
// a cut text and an empty body fail too, under _COMMON_CODE_ "200".
TEST_F(HttpExchangeTest, PostJson_FailedExchanges_BecomeEnvelopes)
{
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string commonCode;
        std::string msg; // empty: any non-empty reason
    };
    const std::vector<Case> cases = {
        {"404 page", ScriptedReply::text("<html>gone</html>", 404), "404", "未能连接主服务器,查看网络连接！"},
        {"404 json", ScriptedReply::json(R"({"code":0})", 404), "404", "未能连接主服务器,查看网络连接！"},
        {"500", ScriptedReply::text("stack trace", 500), "500", "服务错误！请稍等后，再测试！"},
        {"403", ScriptedReply::text("forbidden", 403), "403", ""},
        {"502", ScriptedReply::text("bad gateway", 502), "502", ""},
        {"not json", ScriptedReply::text("<html>ok</html>", 200), "200", ""},
        {"cut json", ScriptedReply::json(R"({"code":0,"msg":"a)"), "200", ""},
        {"json array", ScriptedReply::json(R"([{"code":0}])"), "200", ""},
        {"json text", ScriptedReply::json(R"("0")"), "200", ""},
        {"not utf-8", ScriptedReply::json("{\"code\":0,\"msg\":\"\xff\xfe\"}"), "200", ""},
        {"empty body", ScriptedReply::json(""), "200", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some names contain a space, so the path is escaped on its way out and matched again in
        // decoded form.
        const std::string path = std::string("/case/") + c.name;
        server.script(path, c.reply);

        const json reply = parsed(postJson(transport, server.url(path), R"({"id":"9"})"));

        // Exactly three members, so nothing of the server's own reply slips into the envelope.
        EXPECT_EQ(reply.size(), 3u) << reply.dump();
        EXPECT_EQ(reply["code"], -1);
        EXPECT_EQ(reply["_COMMON_CODE_"], c.commonCode);
        if (c.msg.empty()) EXPECT_FALSE(reply["msg"].get<std::string>().empty());
        else EXPECT_EQ(reply["msg"], c.msg);
    }
}

// No HTTP status exists when the connection is refused, so _COMMON_CODE_ is "-1".
// isServiceInterruption is given the envelope text as postJson returned it and must not take it
// for an interruption.
TEST_F(HttpExchangeTest, PostJson_ConnectionRefused_IsOrdinaryRefusal)
{
    const std::string reply = postJson(transport, closedPortUrl(), R"({"carNumber":"A1"})");

    const json envelope = parsed(reply);
    EXPECT_EQ(envelope["code"], -1);
    EXPECT_EQ(envelope["_COMMON_CODE_"], "-1");
    EXPECT_FALSE(envelope["msg"].get<std::string>().empty());
    EXPECT_FALSE(BackendApi::isServiceInterruption(reply));
}

TEST_F(HttpExchangeTest, PostJson_OversizedReply_RefusedWithReason)
{
    // With a length the size is known from the header; a chunked reply announces none, so the
    // limit must also hold while the body is coming in. Both are one byte too long.
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        const std::string path = chunked ? "/huge/chunked" : "/huge/length";
        server.script(path, ScriptedReply::huge(kMaxReplyBytes + 1, chunked));

        const json envelope = parsed(postJson(transport, server.url(path), R"({"id":"1"})"));

        EXPECT_EQ(envelope["code"], -1);
        EXPECT_NE(envelope["msg"].get<std::string>().find("larger than"), std::string::npos) << envelope.dump();
    }
}

TEST_F(HttpExchangeTest, PostJson_ReplyAtTheLimit_IsRead)
{
    // Exactly 16 MiB of a valid JSON text: the limit refuses more, not this.
    std::string big = R"({"code":0,"pad":")";
    // The 2 leaves room for the closing quote and brace: 17 bytes are there already, so 16777216 -
    // 17 - 2 = 16777197 letters are added.
    big += std::string(kMaxReplyBytes - big.size() - 2, 'a');
    big += "\"}";
    ASSERT_EQ(big.size(), kMaxReplyBytes);
    server.scriptJson("/big", big);

    // An envelope would be far shorter, so the size alone tells the two outcomes apart.
    EXPECT_EQ(postJson(transport, server.url("/big"), R"({"id":"1"})").size(), kMaxReplyBytes);
}

TEST_F(HttpExchangeTest, Exchanges_CarryTheirTimeOuts)
{
    ScriptedTransport scripted;
    scripted.replies = {HttpResponse{HttpErrorKind::None, 200, R"({"code":0})", ""}};

    postJson(scripted, "http://127.0.0.1:1/a", R"({"id":"1"})");
    postLocalService(scripted, "http://127.0.0.1:1/getcomm");

    // Requests are kept in the order they were made: index 0 is postJson with 15 seconds in all,
    // index 1 postLocalService with 2. Both carry the same reply limit.
    ASSERT_EQ(scripted.requests.size(), 2u);
    EXPECT_EQ(scripted.requests[0].connectTimeout, std::chrono::milliseconds(3000));
    EXPECT_EQ(scripted.requests[0].totalTimeout, std::chrono::milliseconds(15000));
    EXPECT_EQ(scripted.requests[1].totalTimeout, std::chrono::milliseconds(2000));
    for (const auto& r : scripted.requests) EXPECT_EQ(r.maxReplyBytes, kMaxReplyBytes);
}

TEST_F(HttpExchangeTest, PostJson_TimedOutExchange_IsNoStatus)
{
    ScriptedTransport scripted;
    // A response without a status carries -1, which becomes the text "-1", the same as for a
    // refused connection. The transport's own error text is passed on as msg unchanged.
    scripted.replies = {HttpResponse{HttpErrorKind::TimedOut, -1, {}, "Operation timed out after 15000 milliseconds"}};

    const json envelope = parsed(postJson(scripted, "http://127.0.0.1:1/a", R"({"id":"1"})"));

    EXPECT_EQ(envelope["_COMMON_CODE_"], "-1");
    EXPECT_EQ(envelope["msg"], "Operation timed out after 15000 milliseconds");
}

// The local service is sent a form without fields, not JSON, so the content type differs from
// postJson's and the body is empty.
TEST_F(HttpExchangeTest, PostLocalService_SendsEmptyFormWithConnectionClose)
{
    server.scriptJson("/getcomm", R"({"code":0,"value":"100"})");

    postLocalService(transport, server.url("/getcomm"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].header("Connection"), "close");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
    EXPECT_EQ(requests[0].header("User-Agent"), kUserAgent);
    EXPECT_EQ(requests[0].header("Accept"), "application/json, text/html, */*");
}

TEST_F(HttpExchangeTest, PostLocalService_UndoesEscapesBeforeParsing)
{
    struct Case {
        std::string reply;
        json expected;
    };
    // Escapes are undone over the whole text before it is parsed, so even the braces and quotes
    // may arrive as %7B and %22. %uD83D%uDE00 is a surrogate pair and has to be joined into one
    // character, U+1F600, whose UTF-8 is F0 9F 98 80. Incomplete escapes such as a lone %, %zz or
    // %u12 stay as they are.
    const std::vector<Case> cases = {
        {R"({"code":0,"value":"35780"})", {{"code", 0}, {"value", "35780"}}},
        {R"({"code":0,"value":"%u5434%41%42"})", {{"code", 0}, {"value", "吴AB"}}},
        {R"({"code":0,"value":"\u5434\U5434"})", {{"code", 0}, {"value", "吴吴"}}},
        {"%7B%22code%22%3A0%2C%22value%22%3A5%7D", {{"code", 0}, {"value", 5}}},
        {R"({"code":0,"value":"%uD83D%uDE00"})", {{"code", 0}, {"value", "\xF0\x9F\x98\x80"}}},
        {R"({"code":0,"value":"100%"})", {{"code", 0}, {"value", "100%"}}},
        {R"({"code":0,"value":"%zz%u12"})", {{"code", 0}, {"value", "%zz%u12"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reply);
        const std::string path = "/esc" + std::to_string(i);
        server.scriptJson(path, cases[i].reply);
        EXPECT_EQ(parsed(postLocalService(transport, server.url(path))), cases[i].expected);
    }
    EXPECT_EQ(todaysLog(station, DailyLogKind::Error), "");
}

// The reverse of postJson, which logs the request body and not the reply: here the request is
// empty, so the reply is logged, with its escapes already undone.
TEST_F(HttpExchangeTest, PostLocalService_NonZeroCode_LogsDecodedReply)
{
    server.scriptJson("/getcomm", R"({"code":3,"message":"%u4E32%u53E3"})");

    const json reply = parsed(postLocalService(transport, server.url("/getcomm")));

    EXPECT_EQ(reply, (json{{"code", 3}, {"message", "串口"}}));
    EXPECT_NE(todaysLog(station, DailyLogKind::Error).find(R"({"code":3,"message":"串口"})"), std::string::npos);
}

TEST_F(HttpExchangeTest, PostLocalService_Failures_BecomeEnvelopes)
{
    struct Case {
        const char* name;
        std::string url;
        std::string commonCode;
        std::string message; // empty: any non-empty reason
    };
    server.script("/404", ScriptedReply::text("no", 404));
    server.script("/500", ScriptedReply::text("no", 500));
    server.script("/garbage", ScriptedReply::text("weight=12", 200, "text/plain"));
    // Valid JSON as sent, but %22 turns into a quote that ends the string early, and the decoded
    // text no longer parses.
    server.script("/quote", ScriptedReply::json(R"({"code":0,"value":"%22"})"));
    // This case lasts until the exchange's time-out of 2 seconds ends it.
    server.script("/hold", ScriptedReply::silence());
    // A blank URL yields _COMMON_CODE_ "200" here, where postJson leaves it empty. The space
    // ending the 404 message is part of the expected text.
    const std::vector<Case> cases = {
        {"empty url", " ", "200", "post请求地址 url不能为空"},
        {"404", server.url("/404"), "404", "未能连接打印服务,查看网络连接！或轮询com口 "},
        {"500", server.url("/500"), "500", "打印服务错误！请稍等后，再测试！"},
        {"not json", server.url("/garbage"), "200", ""},
        {"escape breaks json", server.url("/quote"), "200", ""},
        {"refused", closedPortUrl(), "-1", ""},
        {"never answers", server.url("/hold"), "-1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json reply = parsed(postLocalService(transport, c.url));
        EXPECT_EQ(reply.size(), 3u) << reply.dump();
        EXPECT_EQ(reply["code"], -1);
        EXPECT_EQ(reply["_COMMON_CODE_"], c.commonCode);
        if (c.message.empty()) EXPECT_FALSE(reply["message"].get<std::string>().empty());
        else EXPECT_EQ(reply["message"], c.message);
    }
}

TEST(UrlEncodingTest, EncodeUrl_KeepsDelimitersAndCompleteEscapes)
{
    // A percent sign is kept only before two hex digits: %20 stays, while %zz becomes %25zz and %4
    // becomes %254. Delimiters such as ?, &, [ and # pass through, and 吴 is escaped as its three
    // UTF-8 bytes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:44444/getcomm", "http://127.0.0.1:44444/getcomm"},
        {"http://h/a b?x=1&y=[2]#f", "http://h/a%20b?x=1&y=[2]#f"},
        {"http://h/p%20q/%zz/%4", "http://h/p%20q/%25zz/%254"},
        {"http://h/\"<>{}|\\^`", "http://h/%22%3C%3E%7B%7D%7C%5C%5E%60"},
        {"http://h/吴", "http://h/%E5%90%B4"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(encodeUrl(in), out);
    }
}

} // namespace
} // namespace station::test
