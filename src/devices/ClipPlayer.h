#pragma once

#include "devices/RtspPlayer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace station {

enum class ClipState {
    Opening,    // the file is being read up to its first picture
    Paused,     // a picture stands
    Playing,
    Ended,      // played to its last picture, which stands
    Missing,    // no such file
    Unplayable, // not an MP4 of H.264 or H.265 video, damaged, or too large a picture
};

struct ClipStatus {
    ClipState state = ClipState::Opening;
    std::int64_t durationMs = 0; // 0 until known
    std::string reason;          // GStreamer's, for an unplayable clip
};

// Plays one weighing clip (an MP4 file of H.264 or H.265 video) with GStreamer on a thread of
// its own, for a viewer with play, pause, seek and a picture forward. Opening shows the first
// picture and stands. Nothing but video of those two codings is decoded; pictures beyond 4K are
// refused.
//
// Threads: the commands may come from any one thread and return at once; they are carried
// out, in order, on the player's thread (a burst of seeks becomes one seek to the last place
// asked for). Pictures arrive on a GStreamer streaming thread with the clip time they show,
// states on the player's thread; both sinks must only copy and post, never wait for the caller.
// stop() (also by the destructor) waits for the player's thread, at most the time a pipeline
// takes to shut down.
class ClipPlayer {
public:
    using FrameSink = std::function<void(const VideoFrame& frame, std::int64_t positionMs)>;
    using StatusSink = std::function<void(const ClipStatus& status)>;

    ClipPlayer(std::filesystem::path file, FrameSink frames, StatusSink states);
    ~ClipPlayer();
    ClipPlayer(const ClipPlayer&) = delete;
    ClipPlayer& operator=(const ClipPlayer&) = delete;

    void start();
    // From where it stands; from the start once ended.
    void play();
    void pause();
    // To the picture shown at `positionMs` (clamped to the clip); playing goes on from there.
    void seek(std::int64_t positionMs);
    // Stands on the next picture: pauses when playing; at the last picture nothing happens.
    void step();
    void stop();

    // A clip that has not reached its first picture by then counts as unplayable.
    static constexpr int kOpenTimeoutMs = 10000;

private:
    struct Worker;
    std::filesystem::path m_file;
    FrameSink m_frames;
    StatusSink m_states;
    std::unique_ptr<Worker> m_worker;
};

} // namespace station
