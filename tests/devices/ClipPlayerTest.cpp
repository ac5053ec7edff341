#include "devices/ClipPlayer.h"

#include "support/TempStation.h"
#include "support/clips/StampedClip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace station::test {
namespace {

using namespace std::chrono_literals;

// What a player handed over, as its sinks saw it on GStreamer's threads.
class Watch {
public:
    ClipPlayer::FrameSink frames()
    {
        return [this](const VideoFrame& frame, std::int64_t positionMs) {
            const auto number = pictureNumber(frame.data, frame.stride, frame.width, frame.height);
            std::lock_guard lock(m_mutex);
            m_shown.push_back({number, positionMs});
            m_changed.notify_all();
        };
    }
    ClipPlayer::StatusSink states()
    {
        return [this](const ClipStatus& status) {
            std::lock_guard lock(m_mutex);
            m_states.push_back(status);
            m_changed.notify_all();
        };
    }

    struct Shown {
        std::optional<std::int64_t> number;
        std::int64_t positionMs = 0;
    };

    bool waitState(ClipState state, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return !m_states.empty() && m_states.back().state == state; });
    }
    // Waits until the newest picture is the one numbered `number`.
    bool waitPicture(std::int64_t number, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return !m_shown.empty() && m_shown.back().number == number; });
    }
    ClipStatus status()
    {
        std::lock_guard lock(m_mutex);
        return m_states.empty() ? ClipStatus{} : m_states.back();
    }
    std::optional<Shown> newest()
    {
        std::lock_guard lock(m_mutex);
        return m_shown.empty() ? std::nullopt : std::optional(m_shown.back());
    }
    std::size_t shownCount()
    {
        std::lock_guard lock(m_mutex);
        return m_shown.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Shown> m_shown;
    std::vector<ClipStatus> m_states;
};

// A clip as a newer camera codes it: the first picture stands, a step shows the next, a seek
// the picture of its time, whatever the key frames.
TEST(ClipPlayerTest, H265Clip_OpensOnItsFirstPictureStepsAndSeeks)
{
    TempStation station;
    const auto file = station.path() / "clip.mp4";
    ASSERT_TRUE(writeStampedClip(file, 40, 20, ClipCoding::H265));
    Watch watch;
    ClipPlayer player(file, watch.frames(), watch.states());
    player.start();
    ASSERT_TRUE(watch.waitState(ClipState::Paused));
    EXPECT_NEAR(watch.status().durationMs, 2000, 60);
    ASSERT_TRUE(watch.waitPicture(0));

    player.step();
    ASSERT_TRUE(watch.waitPicture(1));
    EXPECT_EQ(watch.newest()->positionMs, 50);

    // Between key frames (every tenth picture): the picture of the time, not the key frame,
    // and the time asked for.
    player.seek(1375);
    ASSERT_TRUE(watch.waitPicture(27));
    EXPECT_EQ(watch.newest()->positionMs, 1375);
    player.step();
    ASSERT_TRUE(watch.waitPicture(28));
    EXPECT_EQ(watch.newest()->positionMs, 1400);
    EXPECT_EQ(watch.status().state, ClipState::Paused);
}

// A slider dragged across the clip asks for many places at once; the player ends on the last.
TEST(ClipPlayerTest, BurstOfSeeks_EndsOnTheLastPlaceAskedFor)
{
    TempStation station;
    const auto file = station.path() / "clip.mp4";
    ASSERT_TRUE(writeStampedClip(file, 50, 25));
    Watch watch;
    ClipPlayer player(file, watch.frames(), watch.states());
    player.start();
    for (int ms = 0; ms <= 1800; ms += 20)
        player.seek(ms);
    player.step();
    ASSERT_TRUE(watch.waitPicture(46)) << "seek to 1800 ms is picture 45, and a step after it";
    // Beyond the end: the last picture stands.
    player.seek(60000);
    ASSERT_TRUE(watch.waitPicture(49));
    // Played from there it ends at once and stands; play again starts at the beginning.
    player.play();
    ASSERT_TRUE(watch.waitState(ClipState::Ended));
    player.play();
    ASSERT_TRUE(watch.waitPicture(49, 5s));
    EXPECT_TRUE(watch.waitState(ClipState::Ended));
}

// A clip that is not there, or not one the station made, is said to be so and decodes nothing.
TEST(ClipPlayerTest, MissingOrForeignFiles_AreToldNeverPlayed)
{
    TempStation station;
    ASSERT_TRUE(writeStampedClip(station.path() / "jpeg.mp4", 10, 25, ClipCoding::Jpeg));
    station.writeFile("empty.mp4", "");
    station.writeFile("text.mp4", std::string(5000, 'x'));
    ASSERT_TRUE(writeStampedClip(station.path() / "whole.mp4", 30, 25));
    const std::string whole = station.readFile("whole.mp4");
    station.writeFile("cut.mp4", whole.substr(0, whole.size() / 3));
    std::filesystem::create_directories(station.path() / "folder.mp4");

    struct Case {
        const char* name;
        ClipState state;
    } cases[] = {
        {"none.mp4", ClipState::Missing},   {"empty.mp4", ClipState::Unplayable},
        {"text.mp4", ClipState::Unplayable}, {"jpeg.mp4", ClipState::Unplayable},
        {"cut.mp4", ClipState::Unplayable},  {"folder.mp4", ClipState::Unplayable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch;
        ClipPlayer player(station.path() / c.name, watch.frames(), watch.states());
        player.start();
        player.play();
        player.step();
        ASSERT_TRUE(watch.waitState(c.state)) << static_cast<int>(watch.status().state);
        EXPECT_EQ(watch.shownCount(), 0u);
        if (c.name == std::string("jpeg.mp4"))
            EXPECT_EQ(watch.status().reason, "clip holds no H.264 or H.265 video");
    }
}

} // namespace
} // namespace station::test
