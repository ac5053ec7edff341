#include "devices/ClipBuffer.h"
#include "devices/ClipWriter.h"
#include "devices/RtspPlayer.h"

#include "RtspStreams.h"
#include "VideoStamp.h"
#include "support/TempStation.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <mutex>
#include <thread>


namespace station::test {
namespace {

using namespace std::chrono_literals;
using sim::RtspStreams;

std::int64_t epochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every picture of an MP4 file, decoded by the machine's own GStreamer: the camera's time
// stamp of each (nothing where it cannot be read), or nothing at all when the file does not play.
std::optional<std::vector<std::optional<std::int64_t>>> stampsOf(const std::filesystem::path& file)
{
    const std::string description = "filesrc location=\"" + file.string()
                                    + "\" ! qtdemux ! decodebin ! videoconvert ! video/x-raw,format=GRAY8 ! "
                                      "appsink name=sink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<std::optional<std::int64_t>> stamps;
    bool failed = false;
    for (;;) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
        if (!sample) break;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        int width = 0;
        gst_structure_get_int(s, "width", &width);
        const int stride = (width + 3) & ~3;
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            auto luma = [&](int x, int y) { return static_cast<int>(map.data[y * stride + x]); };
            stamps.push_back(sim::readStamp(luma, epochMs()));
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        failed = true;
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    if (failed) return std::nullopt;
    return stamps;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// A camera's stream kept as it came and cut into a clip: the clip plays from its first
// picture and holds the pictures the camera took in the clip's seconds, in either coding.
TEST(ClipRecordingTest, ClipHoldsTheCamerasPicturesOfItsSecondsFromAKeyFrame)
{
    for (bool h265 : {false, true}) {
        SCOPED_TRACE(h265 ? "H.265" : "H.264");
        RtspStreams::Options streamOptions;
        streamOptions.h265 = h265;
        RtspStreams streams(streamOptions, [](int) { return std::string(); });
        ASSERT_TRUE(streams.start());
        auto buffer = std::make_shared<ClipBuffer>(4000, 32u << 20);
        RtspOptions options;
        options.address = streams.url(2);
        RtspPlayer player(options, [](const VideoFrame&) {}, [](StreamState, const std::string&) {});
        player.recordInto(buffer);
        player.start();

        // Three seconds of stream, then the clip of the last two.
        ASSERT_TRUE(waitFor([&] {
            const auto all = buffer->slice(0, steadyMs());
            return !all.units.empty() && all.units.back()->receivedMs - all.units.front()->receivedMs > 3000;
        }, 20s)) << buffer->units() << " pictures kept";
        const std::int64_t to = steadyMs(), from = to - 2000;
        const std::int64_t epochOffset = epochMs() - steadyMs();
        const auto slice = buffer->slice(from, to);
        EXPECT_TRUE(slice.complete);
        EXPECT_NE(slice.caps.find(h265 ? "video/x-h265" : "video/x-h264"), std::string::npos) << slice.caps;

        TempStation station;
        const auto file = station.path() / "clip.mp4";
        ASSERT_TRUE(writeClip(slice, file));
        EXPECT_FALSE(std::filesystem::exists(clipPartName(file)));
        const auto stamps = stampsOf(file);
        ASSERT_TRUE(stamps) << "the clip does not play";
        ASSERT_GE(stamps->size(), 25u) << "two seconds at 15 pictures a second";
        ASSERT_TRUE(stamps->front()) << "the first picture is not whole: the clip does not start at a key frame";
        std::optional<std::int64_t> last;
        for (auto it = stamps->rbegin(); it != stamps->rend() && !last; ++it) last = *it;
        ASSERT_TRUE(last);
        // The camera took the first picture at most a key-frame interval (one second) before
        // the clip's start, the last within the latency before its end.
        const std::int64_t fromEpoch = from + epochOffset, toEpoch = to + epochOffset;
        EXPECT_LE(*stamps->front(), fromEpoch);
        EXPECT_GE(*stamps->front(), fromEpoch - 1500);
        EXPECT_LE(*last, toEpoch);
        EXPECT_GE(*last, toEpoch - 1000);
        player.stop();
    }
}

// The arrival instance has no panel: its player keeps the clips and decodes nothing, and its
// stream still counts as playing while pictures come.
TEST(ClipRecordingTest, RecordingOnly_KeepsTheStreamWithoutDecodingIt)
{
    RtspStreams streams({}, [](int) { return std::string(); });
    ASSERT_TRUE(streams.start());
    auto buffer = std::make_shared<ClipBuffer>(4000, 32u << 20);
    RtspOptions options;
    options.address = streams.url(2);
    options.stallMs = 2000;
    std::mutex mutex;
    std::vector<StreamState> states;
    RtspPlayer player(options, nullptr, [&](StreamState state, const std::string&) {
        std::lock_guard lock(mutex);
        states.push_back(state);
    });
    player.recordInto(buffer);
    player.start();
    ASSERT_TRUE(waitFor([&] { return buffer->units() > 45; }, 20s)) << buffer->units();
    // Longer than the stall limit: a recording-only stream is not taken for a silent one.
    std::this_thread::sleep_for(2500ms);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), StreamState::Playing);
    EXPECT_EQ(std::count(states.begin(), states.end(), StreamState::Offline), 0);
    EXPECT_GT(buffer->units(), 45u);
}

TEST(ClipRecordingTest, LostStreamEmptiesTheBuffer)
{
    RtspStreams streams({}, [](int) { return std::string(); });
    ASSERT_TRUE(streams.start());
    auto buffer = std::make_shared<ClipBuffer>(4000, 32u << 20);
    RtspOptions options;
    options.address = streams.url(1);
    options.stallMs = 1500;
    options.retryMs = 60'000;
    RtspPlayer player(options, [](const VideoFrame&) {}, [](StreamState, const std::string&) {});
    player.recordInto(buffer);
    player.start();
    ASSERT_TRUE(waitFor([&] { return buffer->units() > 15; }, 20s));
    ASSERT_TRUE(streams.setStreaming(1, false));
    // The pictures before a loss and after it are not one clip.
    EXPECT_TRUE(waitFor([&] { return buffer->units() == 0; }, 15s)) << buffer->units();
}

TEST(ClipRecordingTest, ClipThatCannotBeWrittenLeavesNothing)
{
    ClipBuffer buffer(4000, 1u << 20);
    TempStation station;
    EXPECT_FALSE(writeClip(buffer.slice(0, 1000), station.path() / "empty.mp4")) << "no pictures, no clip";
    EXPECT_FALSE(std::filesystem::exists(station.path() / "empty.mp4"));

    // A folder that is not there: an error, and neither the clip nor its part.
    EncodedUnit unit;
    unit.key = true;
    unit.bytes = {0, 0, 0, 1, 0x65, 0x88};
    buffer.setFormat("video/x-h264,stream-format=byte-stream,alignment=au");
    buffer.push(unit);
    const auto file = station.path() / "missing" / "clip.mp4";
    EXPECT_FALSE(writeClip(buffer.slice(-1, 1), file));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(clipPartName(file)));
}

} // namespace
} // namespace station::test
