#pragma once

#include "devices/ClipPlayer.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

namespace station {

class VideoPanel;

// Plays one weighing clip into a panel. The player decodes on GStreamer's threads; the newest
// picture is copied there and posted, so the window thread only paints it, and a command
// (play, pause, seek, step) returns at once and never waits for the player.
class ClipFeed : public QObject {
    Q_OBJECT
public:
    ClipFeed(VideoPanel* panel, std::filesystem::path file, QObject* parent = nullptr);
    // Returns at once: the player is stopped on a pool thread.
    ~ClipFeed() override;

    void start();
    void play();
    void pause();
    void seek(std::int64_t positionMs);
    void step();

    ClipState state() const { return m_status.state; }
    std::int64_t durationMs() const { return m_status.durationMs; }
    // The clip time of the picture shown.
    std::int64_t positionMs() const { return m_positionMs; }
    long long shownFrames() const { return m_shown; }

    // What the panel says for a state; empty while a picture stands or plays.
    static QString stateText(ClipState state);

signals:
    // State, duration or the picture shown changed.
    void changed();

private:
    void takeFrame(const VideoFrame& frame, std::int64_t positionMs);
    void showNewest();
    void takeStatus(const ClipStatus& status);

    // What the player's threads reach this feed through; cut when the feed goes.
    struct Gate {
        std::mutex mutex;
        ClipFeed* feed = nullptr;
    };

    QPointer<VideoPanel> m_panel;
    ClipStatus m_status;
    std::int64_t m_positionMs = 0;
    long long m_shown = 0;
    std::shared_ptr<Gate> m_gate;
    std::mutex m_mutex;
    // A stepped or sought picture must not be lost to one still on its way: each replaces
    // the one waiting, and the newest is what the window paints.
    QImage m_newest;
    std::int64_t m_newestMs = 0;
    bool m_posted = false;
    std::shared_ptr<ClipPlayer> m_player;
};

} // namespace station
