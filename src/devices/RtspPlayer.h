#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace station {

class ClipBuffer;

// One decoded picture, 32 bits a pixel in memory order B, G, R, x (QImage's RGB32 on a
// little-endian machine). Valid only during the call that hands it over.
struct VideoFrame {
    int width = 0;
    int height = 0;
    int stride = 0;
    const std::uint8_t* data = nullptr;
};

enum class StreamState {
    Connecting,   // asking the camera for its stream
    Playing,      // pictures arrive
    Offline,      // lost or not reachable; retried
    Unauthorized, // the camera refused user or password; retried
    NotFound,     // the camera has no stream at that path; retried
    BadAddress,   // the setting is no rtsp address; not tried
};

struct RtspOptions {
    std::string address; // rtsp://[user[:password]@]host[:port]/path
    bool udp = false;    // plants' networks drop UDP, so TCP unless asked
    int latencyMs = 50;  // jitter buffer; over TCP packets arrive in order anyway
    int retryMs = 3000;  // pause before the next attempt after a loss
    int stallMs = 5000;  // no picture this long (connecting or playing) counts as lost
};

// Plays one camera's RTSP stream (H.264 or H.265) with GStreamer on a thread of its own:
// connecting, decoding and reconnecting never block the caller. The credentials are handed
// to the RTSP source apart from the address, so no GStreamer message can carry them.
//
// Threads: frames arrive on a GStreamer streaming thread, states on the player's thread;
// both sinks must only copy and post. Construction and stop() from any one thread; stop()
// waits for the player's thread (at most the time a pipeline takes to shut down).
class RtspPlayer {
public:
    using FrameSink = std::function<void(const VideoFrame& frame)>;
    // The state and, for a failure, GStreamer's reason (never holding the password).
    using StateSink = std::function<void(StreamState state, const std::string& reason)>;

    RtspPlayer(RtspOptions options, FrameSink frames, StateSink states);
    ~RtspPlayer();
    RtspPlayer(const RtspPlayer&) = delete;
    RtspPlayer& operator=(const RtspPlayer&) = delete;

    // Keeps the stream as it comes (before decoding) in `buffer` too, for clips of weighings.
    // Before start(). The buffer is emptied whenever the stream is lost.
    void recordInto(std::shared_ptr<ClipBuffer> buffer);

    void start();
    void stop();

    // The address with the password masked, for logs and messages.
    const std::string& shownAddress() const { return m_shownAddress; }

private:
    struct Worker;
    RtspOptions m_options;
    std::string m_shownAddress;
    FrameSink m_frames;
    StateSink m_states;
    std::shared_ptr<ClipBuffer> m_clips;
    std::unique_ptr<Worker> m_worker;
};

} // namespace station
