/*
 * Carries the pictures and status of one clip player over to the window thread. Commands go
 * straight to the player; what comes back passes a gate that both callbacks share with the feed. A
 * picture is copied into a single slot under m_mutex and painted by a queued showNewest, while a
 * status travels in a queued call of its own and needs no m_mutex.
 */
#include "station/ClipFeed.h"

#include "station/VideoFeed.h"
#include "station/VideoPanel.h"

#include <QMetaObject>
#include <QThreadPool>

namespace station {

ClipFeed::ClipFeed(VideoPanel* panel, std::filesystem::path file, QObject* parent)
    : QObject(parent)
    , m_panel(panel)
    , m_gate(std::make_shared<Gate>())
{
    m_gate->feed = this;
    m_player = std::make_shared<ClipPlayer>(
        std::move(file),
        [gate = m_gate](const VideoFrame& frame, std::int64_t positionMs) {
            // Held through takeFrame, so the feed cannot be destroyed while it takes a picture.
            // The order is gate mutex first, then m_mutex.
            std::lock_guard lock(gate->mutex);
            if (gate->feed)
                gate->feed->takeFrame(frame, positionMs);
        },
        [gate = m_gate](const ClipStatus& status) {
            std::lock_guard lock(gate->mutex);
            if (ClipFeed* feed = gate->feed)
                QMetaObject::invokeMethod(
                    feed, [feed, status] { feed->takeStatus(status); }, Qt::QueuedConnection);
        });
}

ClipFeed::~ClipFeed()
{
    {
        // Waits for a callback in progress; later ones find null and do nothing, though the player
        // runs on until stopped.
        std::lock_guard lock(m_gate->mutex);
        m_gate->feed = nullptr;
    }
    // Calls already posted die with this object; the global pool is waited for when the
    // application ends, so no player outlives GStreamer's users.
    QThreadPool::globalInstance()->start([player = std::move(m_player)] { player->stop(); });
}

void ClipFeed::start()
{
    m_player->start();
}

void ClipFeed::play()
{
    m_player->play();
}

void ClipFeed::pause()
{
    m_player->pause();
}

void ClipFeed::seek(std::int64_t positionMs)
{
    m_player->seek(positionMs);
}

void ClipFeed::step()
{
    m_player->step();
}

QString ClipFeed::stateText(ClipState state)
{
    switch (state) {
    case ClipState::Missing: return QStringLiteral("录像不存在");
    case ClipState::Unplayable: return QStringLiteral("录像无法播放");
    case ClipState::Opening:
    case ClipState::Paused:
    case ClipState::Playing:
    case ClipState::Ended: break;
    }
    return {};
}

void ClipFeed::takeFrame(const VideoFrame& frame, std::int64_t positionMs)
{
    QImage copy = copyFrame(frame);
    if (copy.isNull())
        return;
    std::lock_guard lock(m_mutex);
    m_newest = std::move(copy);
    m_newestMs = positionMs;
    // One queued call serves every picture that arrives before it runs: of frames at 40, 80 and
    // 120 ms only the last is painted, and m_shown rises by one.
    if (m_posted)
        return;
    m_posted = true;
    QMetaObject::invokeMethod(this, [this] { showNewest(); }, Qt::QueuedConnection);
}

void ClipFeed::showNewest()
{
    QImage frame;
    {
        std::lock_guard lock(m_mutex);
        frame = std::move(m_newest);
        m_newest = QImage();
        m_positionMs = m_newestMs;
        m_posted = false;
    }
    if (frame.isNull())
        return;
    ++m_shown;
    if (m_panel)
        m_panel->showFrame(frame);
    emit changed();
}

void ClipFeed::takeStatus(const ClipStatus& status)
{
    m_status = status;
    if (m_panel) {
        m_panel->setStateText(stateText(status.state));
        // An ended clip keeps its last picture on the panel.
        if (status.state == ClipState::Missing || status.state == ClipState::Unplayable)
            m_panel->clearPicture();
    }
    emit changed();
}

} // namespace station
