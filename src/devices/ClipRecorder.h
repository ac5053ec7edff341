#pragma once

#include "devices/ClipBuffer.h"
#include "devices/RtspPlayer.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace station {

// What became of a weighing's clip.
struct ClipOutcome {
    enum class Kept {
        Whole,   // every second from before to after the weighing
        Partial, // what came: `reason` says what is missing
        None,    // no file: `reason` says why
    };
    Kept kept = Kept::None;
    std::filesystem::path file; // the clip written, when kept is not None
    std::string reason;         // short, for the journal
    double seconds = 0;         // how much video the file holds
};

// The video of one lane around its weighings: keeps the last seconds of the lane's camera
// stream as received (ClipBuffer) and cuts from it, for each weighing, the clip from
// `clipMs` before to `clipMs` after, written as an MP4 file that is whole or absent.
//
// The stream comes either from a panel's player (`buffer()` handed to RtspPlayer::recordInto)
// or from a player of the recorder's own that decodes nothing (`play`).
//
// Threads: begin() on any thread (the window thread takes the seconds before at once, so a
// clip never waits for them); finish() blocks until the seconds after have come and the file
// is written: on a worker thread only. The destructor waits for the own player's thread.
class ClipRecorder {
public:
    using Log = std::function<void(const std::string& line)>;

    explicit ClipRecorder(std::int64_t clipMs);
    ~ClipRecorder();
    ClipRecorder(const ClipRecorder&) = delete;
    ClipRecorder& operator=(const ClipRecorder&) = delete;

    std::int64_t clipMs() const { return m_clipMs; }
    std::shared_ptr<ClipBuffer> buffer() const { return m_buffer; }

    // Records `options.address` with a player of its own; each change of the stream's state
    // is one line to `log` (on the player's thread; the password masked).
    void play(const RtspOptions& options, Log log);

    // A weighing that happened now: the stream's time of it and its seconds before.
    struct Pending {
        std::int64_t weighMs = 0; // steady clock, as the stream's pictures are stamped
        ClipBuffer::Slice before;
    };
    Pending begin() const;

    // Waits for the seconds after the weighing (plus the stream's latency), then writes the clip
    // to `target`, or beside it as `<name>-2.mp4`... when a file of that name exists already.
    ClipOutcome finish(const Pending& pending, const std::filesystem::path& target);

    // Wakes every finish() still waiting, which writes what came; the stream is let go only
    // when the recorder goes.
    void stop();

    // The steady clock the stream's pictures are stamped with, in milliseconds.
    static std::int64_t nowMs();

    // Pictures that reach the station this much after the end of the clip's seconds still
    // belong to it: the camera's pictures arrive a little after they were taken.
    static constexpr std::int64_t kSettleMs = 300;

private:
    const std::int64_t m_clipMs;
    std::shared_ptr<ClipBuffer> m_buffer;
    std::unique_ptr<RtspPlayer> m_player;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
};

// The clip's bytes at most: ten seconds of a 4K camera at its highest rate; a stream far above
// that loses its oldest pictures, not the station's memory.
std::size_t clipBufferBytes(std::int64_t keepMs);

} // namespace station
