#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace station {

// One coded picture (an access unit) of a camera's stream as it came from the network.
struct EncodedUnit {
    std::int64_t receivedMs = 0;  // steady clock, when it reached the station
    std::uint64_t ptsNs = 0;      // the stream's own time line
    bool key = false;             // decodable on its own
    std::vector<std::uint8_t> bytes;
};

// The last seconds of a camera's stream as received, never decoded or encoded again, from
// which the clip of a weighing is cut. Bounded by time and by bytes; what it holds always
// starts with a key frame, so any slice of it plays from its first picture.
//
// Threads: units arrive on a streaming thread, slices are taken on another; all calls lock.
class ClipBuffer {
public:
    // `keepMs`: how far back a slice may reach; `maxBytes`: a stream far above a camera's
    // bitrate loses its oldest seconds instead of the station's memory.
    ClipBuffer(std::int64_t keepMs, std::size_t maxBytes);

    // The stream's format (GStreamer caps with the codec's setup); a new one empties the buffer,
    // as pictures of two formats do not make one clip.
    void setFormat(const std::string& caps);
    void push(EncodedUnit unit);
    // Empties it, as after a lost stream: the pictures before and after the loss are not one clip.
    void clear();

    struct Slice {
        std::string caps;
        std::vector<std::shared_ptr<const EncodedUnit>> units; // from a key frame, in order
        bool complete = false; // covers all of [fromMs, toMs]
    };
    // A stream whose newest picture is younger than this at the slice's end was still coming.
    static constexpr std::int64_t kLiveGapMs = 500;
    // The units received in [fromMs, toMs], starting at the last key frame at or before fromMs.
    Slice slice(std::int64_t fromMs, std::int64_t toMs) const;

    std::size_t bytes() const;
    std::size_t units() const;

private:
    void trim();

    const std::int64_t m_keepMs;
    const std::size_t m_maxBytes;
    mutable std::mutex m_mutex;
    std::string m_caps;
    std::deque<std::shared_ptr<const EncodedUnit>> m_units;
    std::size_t m_bytes = 0;
    bool m_waitKey = true; // nothing is kept until the first key frame
};

} // namespace station
