/*
 * Plays the station against a simulated camera over real loopback connections. CameraLink sends
 * commands and reads what the camera pushes, while the Transcript records what the camera made of
 * them, so each test can check both sides. Events arrive on their own time: a test notes lastSeq()
 * before it acts and then waits for an event after that number. The later tests make sure that one
 * misbehaving connection does not harm the others.
 */
#include "CameraLink.h"

#include "NetcamCamera.h"
#include "Transcript.h"

#include "devices/Base64.h"
#include "devices/LaneFrames.h"
#include "util/TextCodec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>

#include <thread>

namespace station::sim {
namespace {

using namespace std::chrono_literals;
using test::CameraLink;

// Width and height of a JPEG, or nothing when libjpeg cannot read its header.
std::optional<std::pair<int, int>> jpegSize(const std::string& bytes)
{
    // libjpeg's standard error handler ends the process on a fatal error, and data without the FF
    // D8 start mark is one. Checking the mark first turns such data into a normal test failure.
    if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xD8)
        return std::nullopt;
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    const bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
    // Copied out before jpeg_destroy_decompress releases the decoder.
    const std::pair<int, int> size{static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
    jpeg_destroy_decompress(&info);
    if (!ok) return std::nullopt;
    return size;
}

class NetcamCameraTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(camera.start().ok()); }

    std::optional<YardEvent> waitKind(const std::string& kind, std::uint64_t after)
    {
        return transcript.waitFor([&](const YardEvent& e) { return e.kind == kind; }, after, 3000ms);
    }

    // Reads the greeting before it returns. The camera has then surely accepted the connection,
    // and the next status a test sees is a new one.
    std::unique_ptr<CameraLink> connect()
    {
        auto link = std::make_unique<CameraLink>("127.0.0.1", camera.port());
        EXPECT_TRUE(link->connected());
        const auto status = link->nextOfType("status");
        EXPECT_TRUE(status && (*status)["online"] == true) << "a camera greets with its status";
        return link;
    }

    Transcript transcript;
    // Port 0 lets the system choose, and camera.port() tells the result. Declared after the
    // transcript it writes to, so it is destroyed first.
    NetcamCamera camera{"arrival", "127.0.0.1:0", transcript};
};

TEST_F(NetcamCameraTest, PlateEvent_ReachesEveryConnectionWithPictures)
{
    auto monitor = connect();
    auto arrival = connect();
    const auto seq = transcript.lastSeq();
    // The return value is the number of connections reached.
    EXPECT_EQ(camera.sendPlate("闽D12345"), 2);

    for (auto* link : {monitor.get(), arrival.get()}) {
        const auto plate = link->nextOfType("plate");
        ASSERT_TRUE(plate);
        EXPECT_EQ((*plate)["plate"], "闽D12345");
        EXPECT_EQ((*plate)["cameraAddress"], "127.0.0.1");
        const auto full = base64::decode((*plate)["fullPicture"].get<std::string>());
        const auto closeup = base64::decode((*plate)["plateCloseup"].get<std::string>());
        ASSERT_TRUE(full && closeup);
        EXPECT_EQ(jpegSize(*full), std::make_pair(640, 360));
        EXPECT_EQ(jpegSize(*closeup), std::make_pair(220, 70));
    }
    const auto event = waitKind("plate", seq);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->text, "闽D12345");
    EXPECT_EQ(event->lane, "arrival");
}

TEST_F(NetcamCameraTest, StationCommands_AreRecordedDecoded)
{
    auto link = connect();
    std::string badCrc = buildDisplayFrame("请上磅", 1);
    // XOR with a value other than zero always changes the byte, so the frame can no longer match
    // its checksum.
    badCrc.back() = static_cast<char>(badCrc.back() ^ 0x5A);

    struct Case {
        const char* name;
        std::function<void()> send;
        const char* kind;
        std::string text;
        std::function<void(const YardEvent&)> more;
    };
    const std::vector<Case> cases = {
        {"barrier", [&] { link->send({{"type", "gate"}}); }, "gate", "道闸抬杆", nullptr},
        {"display window 1", [&] { link->sendSerial(buildDisplayFrame("闽D12345", 1)); }, "display", "闽D12345",
         [](const YardEvent& e) { EXPECT_EQ(e.detail["window"], 1); }},
        {"display window 2 blank", [&] { link->sendSerial(buildDisplayFrame("", 2)); }, "display", "",
         [](const YardEvent& e) { EXPECT_EQ(e.detail["window"], 2); }},
        {"voice frame", [&] { link->sendSerial(buildVoiceFrame("闽D12345已入场称重,请下磅", 1)); }, "voice",
         "闽D12345已入场称重,请下磅", [](const YardEvent& e) { EXPECT_EQ(e.detail["option"], 1); }},
        {"unframed plate announcement", [&] { link->sendSerial(utf8ToGbk("闽D12345 已入场")); }, "serial",
         "闽D12345 已入场", nullptr},
        {"frame with a wrong CRC", [&] { link->sendSerial(badCrc); }, "badFrame", "帧校验失败", nullptr},
        {"voice clips", [&] { link->send({{"type", "voice"}, {"codes", "121,76,3,7,9,88,85,32"}}); }, "clips",
         "闽A379NK已进场", [](const YardEvent& e) { EXPECT_EQ(e.detail["codes"], "121,76,3,7,9,88,85,32"); }},
        {"voice clips with unknown numbers", [&] { link->send({{"type", "voice"}, {"codes", "121,999, ,32"}}); },
         "clips", "闽??已进场", nullptr},
        {"line that is not JSON", [&] { link->sendRaw("hello camera\n"); }, "badLine", "不是JSON对象,已忽略", nullptr},
        {"serial data not base64", [&] { link->send({{"type", "serial"}, {"data", "***"}}); }, "badLine",
         "串口数据不是base64,已忽略", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seq = transcript.lastSeq();
        // An unknown type first: it must be ignored without a trace.
        link->send({{"type", "reboot"}});
        c.send();
        // Accepts any camera event after seq, whatever its kind. Had the unknown type left one, it
        // would come ahead of the expected event and fail the comparison.
        const auto event = transcript.waitFor([](const YardEvent& e) { return e.device.rfind("camera", 0) == 0; }, seq, 3000ms);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, c.kind);
        EXPECT_EQ(event->text, c.text);
        if (c.more) c.more(*event);
    }
    const auto view = camera.view();
    // The frame with the wrong CRC was also meant for window 1, so the old text proves that it was
    // not shown.
    EXPECT_EQ(view["window1"], "闽D12345");
    EXPECT_EQ(view["window2"], "");
    EXPECT_EQ(view["gates"], 1);
    // Still the text of the voice frame, as the clips played after it do not count here.
    EXPECT_EQ(view["lastVoice"], "闽D12345已入场称重,请下磅");
    EXPECT_EQ(camera.connectionCount(), 1) << "bad lines do not close the connection";
}

TEST_F(NetcamCameraTest, OverlongLine_ClosesOnlyThatConnection)
{
    auto good = connect();
    auto hostile = connect();
    // Longer than the limit and without a line end, so the camera can only buffer it or give up.
    std::string flood(NetcamCamera::kMaxLine + 70000, 'x');
    // The result is ignored because the camera may close while the flood is still being sent.
    hostile->sendRaw(flood);
    EXPECT_TRUE(hostile->closedByPeer(5000ms));
    EXPECT_EQ(camera.sendPlate("闽D23456"), 1);
    EXPECT_TRUE(good->nextOfType("plate"));
}

TEST_F(NetcamCameraTest, StationThatStopsReading_IsDroppedInsteadOfStallingTheYard)
{
    auto reader = connect();
    CameraLink stuck("127.0.0.1", camera.port()); // never reads a byte
    ASSERT_TRUE(stuck.connected());
    // This link skips connect() and its greeting, so the test has to wait, up to three seconds,
    // until the camera has accepted it.
    for (int i = 0; i < 300 && camera.connectionCount() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(camera.connectionCount(), 2) << "both stations are accepted before the flood";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int reached = 2;
    int sent = 0;
    // Plates with pictures pile up in the socket buffers of the stuck connection until the camera
    // drops it. How many that takes depends on the system's buffer sizes, so the loop is limited
    // by time and not by a count.
    while (reached == 2 && std::chrono::steady_clock::now() < deadline) {
        reached = camera.sendPlate("闽D12345");
        ++sent;
        // Empties the healthy connection after every plate; otherwise it would fill up as well and
        // be dropped.
        while (reader->next(5ms)) {
        }
    }
    EXPECT_EQ(reached, 1) << "after " << sent << " plates the stuck station is dropped";
    EXPECT_EQ(camera.sendPlate("闽D23456"), 1) << "and the reading station keeps getting plates";
}

TEST_F(NetcamCameraTest, OfflineStatus_ReachesConnectedAndNewStations)
{
    auto link = connect();
    camera.sendStatus(false);
    const auto status = link->nextOfType("status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["online"], false);
    // Connects after the change, so its greeting shows that the camera remembers being offline and
    // does not just announce it once.
    CameraLink late("127.0.0.1", camera.port());
    const auto greeting = late.nextOfType("status");
    ASSERT_TRUE(greeting);
    EXPECT_EQ((*greeting)["online"], false);
}

} // namespace
} // namespace station::sim
