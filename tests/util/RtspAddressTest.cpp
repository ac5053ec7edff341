#include "util/RtspAddress.h"

#include <gtest/gtest.h>

#include <vector>

namespace station {
namespace {

TEST(RtspAddressTest, Parse_SeparatesCredentialsFromTheLocation)
{
    struct Case {
        std::string text;
        bool ok;
        std::string location, user, password;
        bool hasPassword;
    };
    const std::vector<Case> cases{
        {"rtsp://127.0.0.1:8554/cam1", true, "rtsp://127.0.0.1:8554/cam1", "", "", false},
        {"rtsp://admin:pa55@127.0.0.1:554/Streaming/101", true, "rtsp://127.0.0.1:554/Streaming/101", "admin", "pa55",
         true},
        // An '@' in the password: the last one before the path divides.
        {"rtsp://admin:p@ss@10.1.1.9/live", true, "rtsp://10.1.1.9/live", "admin", "p@ss", true},
        {"rtsp://admin:p%40ss%3a1@cam.local/live", true, "rtsp://cam.local/live", "admin", "p@ss:1", true},
        {"rtsp://viewer@cam.local/live", true, "rtsp://cam.local/live", "viewer", "", false},
        {"RTSP://a:b@host", true, "RTSP://host", "a", "b", true},
        {"rtsp://a:b@host/x@y", true, "rtsp://host/x@y", "a", "b", true},
        {"http://a:b@host/", false, "", "", "", false},
        {"rtsp://", false, "", "", "", false},
        {"rtsp://a:b@/path", false, "", "", "", false},
        {"192.168.1.64", false, "", "", "", false},
        {"", false, "", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RtspAddress parsed;
        ASSERT_EQ(parseRtspAddress(c.text, parsed), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(parsed.location, c.location);
        EXPECT_EQ(parsed.user, c.user);
        EXPECT_EQ(parsed.password, c.password);
        EXPECT_EQ(parsed.hasPassword, c.hasPassword);
    }
}

TEST(RtspAddressTest, Masked_NeverShowsThePassword)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"rtsp://admin:pa55@127.0.0.1:554/live", "rtsp://admin:***@127.0.0.1:554/live"},
        {"rtsp://admin:p@ss@10.1.1.9/live", "rtsp://admin:***@10.1.1.9/live"},
        {"rtsp://viewer@cam.local/live", "rtsp://viewer@cam.local/live"},
        {"rtsp://127.0.0.1:8554/cam1", "rtsp://127.0.0.1:8554/cam1"},
        // Not an rtsp address, but credentials in it are hidden all the same.
        {"http://admin:pa55@cam.local/", "http://admin:***@cam.local/"},
        {"admin:pa55@cam.local", "admin:***@cam.local"},
        {"rtsp://a:b@", "rtsp://a:***@"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(maskedAddress(text), shown);
    }
}

TEST(RtspAddressTest, Unmasked_PutsTheStoredPasswordBackOnlyForTheSameUser)
{
    const std::string stored = "rtsp://admin:s3cr%40t@10.0.0.5:554/main";
    // Untouched mask, same camera, new path: the stored password comes back as stored (still
    // encoded); the host's case and the default port written out or not are the same camera.
    EXPECT_EQ(unmaskedAddress("rtsp://admin:***@10.0.0.5:554/sub", stored), "rtsp://admin:s3cr%40t@10.0.0.5:554/sub");
    EXPECT_EQ(unmaskedAddress("rtsp://admin:***@10.0.0.5/sub", stored), "rtsp://admin:s3cr%40t@10.0.0.5/sub");
    EXPECT_EQ(unmaskedAddress("rtsp://admin:***@CAM.example/main", "rtsp://admin:pw@cam.example:554/x"),
              "rtsp://admin:pw@CAM.example/main");
    // Another host or port: the old camera's password is not sent there.
    EXPECT_EQ(unmaskedAddress("rtsp://admin:***@10.0.0.6:554/sub", stored), "rtsp://admin:***@10.0.0.6:554/sub");
    EXPECT_EQ(unmaskedAddress("rtsp://admin:***@10.0.0.5:8554/main", stored), "rtsp://admin:***@10.0.0.5:8554/main");
    // A new password or a new user is taken as typed.
    EXPECT_EQ(unmaskedAddress("rtsp://admin:new@10.0.0.5:554/main", stored), "rtsp://admin:new@10.0.0.5:554/main");
    EXPECT_EQ(unmaskedAddress("rtsp://other:***@10.0.0.5:554/main", stored), "rtsp://other:***@10.0.0.5:554/main");
    EXPECT_EQ(unmaskedAddress("rtsp://10.0.0.5:554/main", stored), "rtsp://10.0.0.5:554/main");
    EXPECT_EQ(unmaskedAddress("", stored), "");
    EXPECT_EQ(unmaskedAddress("rtsp://admin:***@10.0.0.5/main", "rtsp://10.0.0.5/main"), "rtsp://admin:***@10.0.0.5/main");
}

} // namespace
} // namespace station
