/*
 * Pins down how the scripted server answers over a real HTTP transport: replies to a path go out
 * in the order they were scripted, the last one repeats until a newer one is added, and a path
 * without a script gets 404.
 */
#include "services/HttpTransport.h"
#include "support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

namespace station::test {
namespace {

// The lane tests lean on this order of replies; a change here would silently change theirs.
TEST(ScriptedHttpServerTest, Replies_InOrderLastStaysUntilReplaced)
{
    ScriptedHttpServer server;
    CurlHttpTransport transport;
    auto post = [&](const std::string& path) {
        HttpRequest request;
        request.url = server.url(path);
        request.body = "{}";
        const HttpResponse response = transport.post(request);
        return std::to_string(response.status) + " " + response.body;
    };

    server.scriptJson("/a", "A");
    server.scriptJson("/a", "B");
    EXPECT_EQ(post("/a"), "200 A");
    EXPECT_EQ(post("/a"), "200 B");
    EXPECT_EQ(post("/a"), "200 B");

    server.scriptJson("/a", "C", 201);
    EXPECT_EQ(post("/a"), "201 C") << "a reply scripted after the last one answered comes next";

    server.scriptJson("/a", "D");
    server.scriptJson("/a", "E");
    EXPECT_EQ(post("/a"), "200 D");
    EXPECT_EQ(post("/a"), "200 E");

    // The unscripted path is recorded too: six posts to /a and one to /b make the 7 requests
    // below.
    EXPECT_EQ(post("/b").substr(0, 4), "404 ");
    ASSERT_EQ(server.requestCount(), 7u);
    EXPECT_EQ(server.requestsTo("/a").size(), 6u);
    server.clearRequests();
    EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace
} // namespace station::test
