#include "devices/RtspPlayer.h"

#include "RtspStreams.h"
#include "VideoStamp.h"
#include "support/LoopbackPort.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace station::test {
namespace {

using namespace std::chrono_literals;
using sim::RtspStreams;

std::int64_t epochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What a player handed over, collected across its threads.
class Watcher {
public:
    RtspPlayer::FrameSink frames()
    {
        return [this](const VideoFrame& frame) {
            // Luma of a BGRx pixel is enough to read the stamp.
            auto luma = [&](int x, int y) {
                const std::uint8_t* p = frame.data + y * frame.stride + x * 4;
                return (p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8;
            };
            const auto stamp = sim::readStamp(luma, epochMs());
            std::lock_guard lock(m_mutex);
            ++m_frames;
            m_width = frame.width;
            m_height = frame.height;
            if (stamp) m_lastAgeMs = epochMs() - *stamp;
            m_changed.notify_all();
        };
    }
    RtspPlayer::StateSink states()
    {
        return [this](StreamState state, const std::string& reason) {
            std::lock_guard lock(m_mutex);
            m_states.push_back(state);
            m_reasons.push_back(reason);
            m_changed.notify_all();
        };
    }
    bool waitFrames(int count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_frames >= count; });
    }
    bool waitState(StreamState state, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return !m_states.empty() && m_states.back() == state; });
    }
    int frameCount()
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    std::vector<std::string> reasons()
    {
        std::lock_guard lock(m_mutex);
        return m_reasons;
    }
    std::vector<StreamState> states_()
    {
        std::lock_guard lock(m_mutex);
        return m_states;
    }
    int width() { std::lock_guard lock(m_mutex); return m_width; }
    int height() { std::lock_guard lock(m_mutex); return m_height; }
    std::int64_t lastAgeMs() { std::lock_guard lock(m_mutex); return m_lastAgeMs; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_frames = 0;
    int m_width = 0, m_height = 0;
    std::int64_t m_lastAgeMs = -1;
    std::vector<StreamState> m_states;
    std::vector<std::string> m_reasons;
};

class RtspPlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RtspStreams::Options options;
        options.user = "admin";
        options.password = "s3cret-Pw";
        streams = std::make_unique<RtspStreams>(options, [](int camera) { return camera == 1 ? "皖A12345" : ""; });
        ASSERT_TRUE(streams->start());
    }

    RtspOptions optionsFor(const std::string& address)
    {
        RtspOptions options;
        options.address = address;
        options.retryMs = 500;
        return options;
    }

    std::unique_ptr<RtspStreams> streams;
};

TEST_F(RtspPlayerTest, Play_DeliversFreshPicturesAtTheCamerasSizeOverTcpAndUdp)
{
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        Watcher watcher;
        RtspOptions options = optionsFor(streams->url(1));
        options.udp = udp;
        RtspPlayer player(options, watcher.frames(), watcher.states());
        EXPECT_EQ(player.shownAddress().find("s3cret-Pw"), std::string::npos);
        player.start();
        ASSERT_TRUE(watcher.waitFrames(15, 10s)) << watcher.frameCount();
        ASSERT_TRUE(watcher.waitState(StreamState::Playing, 2s));
        EXPECT_EQ(watcher.width(), 640);
        EXPECT_EQ(watcher.height(), 360);
        // The stamp reads back, and the picture is fresh, not a replay. The encoder's first
        // pictures may be too coarse for the stamp, so a few more are allowed for it.
        const auto readBy = std::chrono::steady_clock::now() + 10s;
        while (watcher.lastAgeMs() < 0 && std::chrono::steady_clock::now() < readBy)
            std::this_thread::sleep_for(50ms);
        EXPECT_GE(watcher.lastAgeMs(), 0);
        EXPECT_LT(watcher.lastAgeMs(), 2000);
        player.stop();
        const int after = watcher.frameCount();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(watcher.frameCount(), after) << "frames after stop";
    }
}

TEST_F(RtspPlayerTest, Play_DecodesH265Too)
{
    RtspStreams::Options options;
    options.h265 = true;
    RtspStreams h265(options, {});
    ASSERT_TRUE(h265.start());
    Watcher watcher;
    RtspPlayer player(optionsFor(h265.url(12)), watcher.frames(), watcher.states());
    player.start();
    ASSERT_TRUE(watcher.waitFrames(15, 10s)) << watcher.frameCount();
    EXPECT_EQ(watcher.width(), 640);
    EXPECT_GE(watcher.lastAgeMs(), 0);
    EXPECT_LT(watcher.lastAgeMs(), 2000);
}

// Only H.264 and H.265 reach a decoder: a camera sending anything else (here Motion JPEG) is
// not played, and the reason says why.
TEST_F(RtspPlayerTest, OtherEncodings_AreNotPlayed)
{
    RtspStreams::Options options;
    options.jpeg = true;
    RtspStreams jpeg(options, {});
    ASSERT_TRUE(jpeg.start());
    Watcher watcher;
    RtspPlayer player(optionsFor(jpeg.url(12)), watcher.frames(), watcher.states());
    player.start();
    EXPECT_TRUE(watcher.waitState(StreamState::Offline, 15s));
    EXPECT_EQ(watcher.frameCount(), 0);
    const auto reasons = watcher.reasons();
    EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(),
                            [](const std::string& r) { return r.find("neither H.264 nor H.265") != std::string::npos; }))
        << ::testing::PrintToString(reasons);
}

TEST_F(RtspPlayerTest, PictureLargerThan4K_IsRefusedNotShown)
{
    RtspStreams::Options options;
    options.width = 3856; // wider than 4K, low enough to encode quickly
    options.height = 64;
    RtspStreams wide(options, {});
    ASSERT_TRUE(wide.start());
    Watcher watcher;
    RtspPlayer player(optionsFor(wide.url(1)), watcher.frames(), watcher.states());
    player.start();
    EXPECT_TRUE(watcher.waitState(StreamState::Offline, 10s));
    EXPECT_EQ(watcher.frameCount(), 0);
}

TEST_F(RtspPlayerTest, LostStream_IsReportedOfflineAndComesBackByItself)
{
    Watcher watcher;
    RtspPlayer player(optionsFor(streams->url(2)), watcher.frames(), watcher.states());
    player.start();
    ASSERT_TRUE(watcher.waitState(StreamState::Playing, 10s));
    ASSERT_TRUE(streams->setStreaming(2, false));
    ASSERT_TRUE(watcher.waitState(StreamState::Offline, 8s));
    std::this_thread::sleep_for(2s); // several retries against a port that refuses
    const int before = watcher.frameCount();
    ASSERT_TRUE(streams->setStreaming(2, true));
    ASSERT_TRUE(watcher.waitState(StreamState::Playing, 8s));
    EXPECT_TRUE(watcher.waitFrames(before + 10, 5s));
    // Retries are not news: one Offline, not one per attempt.
    const auto states = watcher.states_();
    EXPECT_EQ(std::count(states.begin(), states.end(), StreamState::Offline), 1);
}

TEST_F(RtspPlayerTest, Failures_SayWhatIsWrongAndNeverCarryThePassword)
{
    const std::string good = streams->url(11, false); // rtsp://127.0.0.1:port/cam11
    const std::string hostPort = good.substr(7, good.find("/cam") - 7);
    struct Case {
        std::string address;
        StreamState expected;
    };
    const std::vector<Case> cases{
        {"rtsp://admin:wrong-Pw@" + hostPort + "/cam11", StreamState::Unauthorized},
        {good, StreamState::Unauthorized}, // no credentials where some are asked
        {"rtsp://admin:s3cret-Pw@" + hostPort + "/nothing", StreamState::NotFound},
        {"rtsp://admin:s3cret-Pw@127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/cam11", StreamState::Offline},
        {"192.168.1.64", StreamState::BadAddress},
        {"rtsp://admin:s3cret-Pw@/cam11", StreamState::BadAddress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Watcher watcher;
        RtspPlayer player(optionsFor(c.address), watcher.frames(), watcher.states());
        const auto started = std::chrono::steady_clock::now();
        player.start();
        // start() only hands the work over: it does not wait out a handshake or a retry. The
        // margin is the sanitizer trees' load, not the player.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_TRUE(watcher.waitState(c.expected, 8s));
        EXPECT_EQ(watcher.frameCount(), 0);
        EXPECT_EQ(player.shownAddress().find("s3cret-Pw"), std::string::npos);
        for (const std::string& reason : watcher.reasons())
            EXPECT_EQ(reason.find("Pw"), std::string::npos) << reason;
    }
}

} // namespace
} // namespace station::test
