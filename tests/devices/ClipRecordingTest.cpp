#include "devices/ClipBuffer.h"
#include "devices/ClipRecorder.h"
#include "devices/ClipWriter.h"
#include "devices/RtspPlayer.h"

#include "RtspStreams.h"
#include "ClipFrames.h"
#include "VideoStamp.h"
#include "support/LoopbackPort.h"
#include "support/TempStation.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;


namespace station::test {
namespace {

using namespace std::chrono_literals;
using sim::RtspStreams;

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

namespace station::test {
namespace {

std::int64_t toEpoch(std::int64_t steady)
{
    return steady + epochMs() - steadyMs();
}

std::optional<std::int64_t> lastStamp(const std::vector<std::optional<std::int64_t>>& stamps)
{
    for (auto it = stamps.rbegin(); it != stamps.rend(); ++it)
        if (*it) return *it;
    return std::nullopt;
}

std::vector<std::string> namesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The clip of a weighing holds the camera's pictures from its seconds before to its seconds
// after, and plays from its first picture.
TEST(ClipRecorderTest, Weighing_ClipHoldsTheSecondsBeforeAndAfterFromAKeyFrame)
{
    RtspStreams streams({}, [](int) { return std::string(); });
    ASSERT_TRUE(streams.start());
    ClipRecorder recorder(1500);
    ASSERT_TRUE(recordsFor(recorder, streams.url(12), 2500));

    const ClipRecorder::Pending pending = recorder.begin();
    const std::int64_t weighed = toEpoch(pending.weighMs);
    TempStation station;
    station.writeFile("clip.mp4", "a clip of another weighing in the same second");
    const ClipOutcome outcome = recorder.finish(pending, station.path() / "clip.mp4");
    ASSERT_EQ(outcome.kept, ClipOutcome::Kept::Whole) << outcome.reason;
    EXPECT_EQ(outcome.file, station.path() / "clip-2.mp4") << "an existing file is never replaced";
    EXPECT_EQ(namesIn(station.path()), (std::vector<std::string>{"clip-2.mp4", "clip.mp4"}));
    // From the first picture to the last received: the three seconds, less one picture's time.
    EXPECT_GE(outcome.seconds, 3.0 - 1.0 / 15);

    const auto stamps = stampsOf(outcome.file);
    ASSERT_TRUE(stamps) << "the clip does not play";
    ASSERT_GE(stamps->size(), 40u) << "three seconds at 15 pictures a second";
    ASSERT_TRUE(stamps->front()) << "the first picture is not whole: the clip does not start at a key frame";
    // From at most a key-frame interval (one second) before the seconds before, to the end of
    // the seconds after, less the stream's latency.
    EXPECT_LE(*stamps->front(), weighed - 1500);
    EXPECT_GE(*stamps->front(), weighed - 1500 - 1500);
    const auto last = lastStamp(*stamps);
    ASSERT_TRUE(last);
    EXPECT_LE(*last, weighed + 1500 + ClipRecorder::kSettleMs);
    EXPECT_GE(*last, weighed + 1500 - 1000);
    EXPECT_TRUE(std::is_sorted(stamps->begin(), stamps->end()));
}

// A camera that drops during the clip: the clip holds what came and says so; one that comes
// back before the clip's end joins the same file after a pause.
TEST(ClipRecorderTest, StreamDropsDuringTheClip_ClipHoldsWhatCame)
{
    struct Case {
        const char* what;
        bool comesBack;
    };
    for (const Case& c : {Case{"gone to the end", false}, Case{"back before the end", true}}) {
        SCOPED_TRACE(c.what);
        RtspStreams streams({}, [](int) { return std::string(); });
        ASSERT_TRUE(streams.start());
        ClipRecorder recorder(3000);
        RtspOptions options;
        options.address = streams.url(12);
        options.stallMs = 400;
        options.retryMs = 200;
        recorder.play(options, nullptr);
        ASSERT_TRUE(waitFor([&] { return recorder.buffer()->units() > 55; }, 20s));

        const ClipRecorder::Pending pending = recorder.begin();
        const std::int64_t weighed = toEpoch(pending.weighMs);
        std::thread camera([&] {
            std::this_thread::sleep_for(300ms);
            ASSERT_TRUE(streams.setStreaming(12, false));
            if (!c.comesBack) return;
            std::this_thread::sleep_for(700ms);
            ASSERT_TRUE(streams.setStreaming(12, true));
        });
        TempStation station;
        const ClipOutcome outcome = recorder.finish(pending, station.path() / "clip.mp4");
        camera.join();
        ASSERT_EQ(outcome.kept, ClipOutcome::Kept::Partial) << outcome.reason;
        EXPECT_NE(outcome.reason.find("视频中断"), std::string::npos) << outcome.reason;
        const auto stamps = stampsOf(outcome.file);
        ASSERT_TRUE(stamps) << "the clip does not play";
        ASSERT_TRUE(!stamps->empty() && stamps->front());
        EXPECT_LE(*stamps->front(), weighed - 3000) << "the seconds before are all there";
        const auto last = lastStamp(*stamps);
        ASSERT_TRUE(last);
        EXPECT_TRUE(std::is_sorted(stamps->begin(), stamps->end()));
        if (c.comesBack) {
            EXPECT_GT(*last, weighed + 1500) << "the pictures after the camera came back are in the clip";
        } else {
            EXPECT_LT(*last, weighed + 1000) << "nothing after the drop";
        }
        EXPECT_FALSE(std::filesystem::exists(clipPartName(station.path() / "clip.mp4")));
    }
}

TEST(ClipRecorderTest, NoStream_NoClipAndSaysWhy)
{
    ClipRecorder recorder(500);
    RtspOptions options;
    options.address = "rtsp://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/cam1";
    recorder.play(options, nullptr);
    TempStation station;
    const ClipOutcome outcome = recorder.finish(recorder.begin(), station.path() / "clip.mp4");
    EXPECT_EQ(outcome.kept, ClipOutcome::Kept::None);
    EXPECT_EQ(outcome.reason, "无视频");
    EXPECT_TRUE(namesIn(station.path()).empty());
}

// The station's disk is full: no clip, no part of one, and the reason.
TEST(ClipRecorderTest, DiskFull_NoClipNorAPartOfOne)
{
    TempStation station;
    const auto disk = station.path() / "disk";
    FullDisk full(disk);
    if (!full.refused.empty()) GTEST_SKIP() << full.refused;
    RtspStreams streams({}, [](int) { return std::string(); });
    ASSERT_TRUE(streams.start());
    ClipRecorder recorder(1000);
    ASSERT_TRUE(recordsFor(recorder, streams.url(12), 1500));
    const ClipOutcome outcome = recorder.finish(recorder.begin(), disk / "clip.mp4");
    EXPECT_EQ(outcome.kept, ClipOutcome::Kept::None);
    EXPECT_TRUE(outcome.reason.starts_with("录像无法写入")) << outcome.reason;
    EXPECT_EQ(namesIn(disk), std::vector<std::string>{"filler"});
}

// The recorder's process killed outright while it writes: as the part is made, while the
// pictures go into it, as it takes its name. Every clip left under its own name plays whole.
TEST(ClipRecorderTest, KilledWhileWriting_NoClipOrAWholeOne)
{
    RtspStreams streams({}, [](int) { return std::string(); });
    ASSERT_TRUE(streams.start());
    struct Moment {
        const char* what;
        std::uint32_t mask;
        const char* ending; // of the file name the event is about
        int count;
    };
    const Moment moments[] = {
        {"as the part is made", IN_CREATE, ".part", 1},
        {"while the pictures go in", IN_MODIFY, ".part", 2},
        {"as the clip takes its name", IN_MOVED_TO, ".mp4", 1},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.what);
        TempStation station;
        const std::string folder = station.path().string();
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), moment.mask), 0);
        const std::string url = streams.url(12);
        const char* argv[] = {CLIP_RECORDER_CHILD, url.c_str(), folder.c_str(), nullptr};
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, CLIP_RECORDER_CHILD, nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);

        int seen = 0;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (seen < moment.count && std::chrono::steady_clock::now() < end) {
            pollfd pfd{watch, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            alignas(inotify_event) char events[4096];
            const ssize_t got = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < got && seen < moment.count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && std::string_view(event->name).ends_with(moment.ending)) ++seen;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(watch);
        ASSERT_EQ(seen, moment.count) << "the recorder wrote nothing";

        int whole = 0;
        for (const std::string& name : namesIn(station.path())) {
            SCOPED_TRACE(name);
            if (name.ends_with(".part")) {
                const std::string final = name.substr(0, name.size() - 5);
                EXPECT_FALSE(std::filesystem::exists(station.path() / final)) << "a part beside its own clip";
                continue;
            }
            ASSERT_TRUE(name.ends_with(".mp4"));
            const auto stamps = stampsOf(station.path() / name);
            ASSERT_TRUE(stamps) << "a cut clip under its final name";
            EXPECT_GE(stamps->size(), 15u);
            EXPECT_TRUE(!stamps->empty() && stamps->front()) << "does not start with a whole picture";
            ++whole;
        }
        if (moment.mask == IN_MOVED_TO) EXPECT_GE(whole, 1) << "the clip named before the kill is there";
    }
}

} // namespace
} // namespace station::test
