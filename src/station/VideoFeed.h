#pragma once

#include "devices/RtspPlayer.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace station {

class VideoPanel;

// A copy of a decoded picture that outlives the call handing it over; null for an empty one.
QImage copyFrame(const VideoFrame& frame);

// Puts one camera's live video into its panel. The player decodes on GStreamer's threads;
// this copies a picture only when the panel will take it (the panel is shown and has no
// picture waiting for the window thread) and posts it to the window thread, so a slow or
// hidden window drops pictures instead of copying and piling them up.
class VideoFeed : public QObject {
    Q_OBJECT
public:
    // log: one line per change of the stream's state, on the window thread; the address in
    // it has its password masked.
    using Log = std::function<void(const std::string& line)>;

    VideoFeed(VideoPanel* panel, RtspOptions options, Log log, QObject* parent = nullptr);
    // Returns at once: the player is stopped on a pool thread, since a camera that stopped
    // answering can hold the end of a stream for seconds.
    ~VideoFeed() override;

    // Keeps the stream as it comes in `buffer` too, parsed once for both (clips of weighings).
    // Before start().
    void recordInto(std::shared_ptr<ClipBuffer> buffer);
    void start();
    StreamState state() const { return m_state; }
    const std::string& shownAddress() const { return m_player->shownAddress(); }

    // What the panel says for a state; empty while playing.
    static QString stateText(StreamState state);

    // Pictures copied for the panel so far.
    long long copiedFrames() const { return m_copied.load(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void takeFrame(const VideoFrame& frame);
    void showNewest();
    void takeState(StreamState state, const std::string& reason);

    // What the player's threads reach this feed through; cut when the feed goes, so a player
    // still stopping elsewhere hands nothing to a feed that is gone.
    struct Gate {
        std::mutex mutex;
        VideoFeed* feed = nullptr;
    };

    QPointer<VideoPanel> m_panel;
    Log m_log;
    StreamState m_state = StreamState::Connecting;
    std::shared_ptr<Gate> m_gate;
    std::mutex m_mutex;
    QImage m_newest;
    bool m_posted = false;
    // The panel is shown; set on the window thread, read on GStreamer's.
    std::atomic<bool> m_wanted{false};
    std::atomic<long long> m_copied{0};
    std::shared_ptr<RtspPlayer> m_player;
};

} // namespace station
