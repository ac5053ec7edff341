/*
 * Carries decoded pictures and stream states from the player's threads to the panel on the window
 * thread. Both player callbacks enter through the shared gate, and its lock is held while they use
 * the feed. A picture is copied on the calling thread by takeFrame and shown by a queued
 * showNewest; a state goes through a queued takeState. m_mutex guards the waiting picture and its
 * posted flag, while m_state is changed on the window thread.
 */
#include "station/VideoFeed.h"

#include "station/VideoPanel.h"

#include <QEvent>
#include <QMetaObject>
#include <QThreadPool>

#include <cstring>

namespace station {

QImage copyFrame(const VideoFrame& frame)
{
    if (frame.width <= 0 || frame.height <= 0 || !frame.data)
        return {};
    QImage copy(frame.width, frame.height, QImage::Format_RGB32);
    if (copy.isNull())
        return {};
    // Rows are copied one by one because the source stride may exceed the pixels: at width 100 and
    // stride 512, each row copies 400 bytes and row 2 starts at byte 1024.
    const int rowBytes = frame.width * 4;
    for (int y = 0; y < frame.height; ++y)
        std::memcpy(copy.scanLine(y), frame.data + static_cast<std::ptrdiff_t>(y) * frame.stride, rowBytes);
    return copy;
}

VideoFeed::VideoFeed(VideoPanel* panel, RtspOptions options, Log log, QObject* parent)
    : QObject(parent)
    , m_panel(panel)
    , m_log(std::move(log))
    , m_gate(std::make_shared<Gate>())
{
    m_gate->feed = this;
    if (m_panel) {
        // The filter sees only later changes, so the present visibility is read here. Without a
        // panel m_wanted stays false and no picture is copied.
        m_wanted = m_panel->isVisible();
        m_panel->installEventFilter(this);
    }
    m_player = std::make_shared<RtspPlayer>(
        std::move(options),
        [gate = m_gate](const VideoFrame& frame) {
            std::lock_guard lock(gate->mutex);
            if (gate->feed)
                gate->feed->takeFrame(frame);
        },
        [gate = m_gate](StreamState state, const std::string& reason) {
            std::lock_guard lock(gate->mutex);
            // The feed is the context object of the queued call, so Qt drops the call if the feed
            // is destroyed first.
            if (VideoFeed* feed = gate->feed)
                QMetaObject::invokeMethod(
                    feed, [feed, state, reason] { feed->takeState(state, reason); }, Qt::QueuedConnection);
        });
}

VideoFeed::~VideoFeed()
{
    {
        // Waits for a callback that is inside the gate; later ones find null and do nothing.
        std::lock_guard lock(m_gate->mutex);
        m_gate->feed = nullptr;
    }
    // Calls already posted die with this object. The global pool is waited for when the
    // application ends, so no player outlives GStreamer's users.
    QThreadPool::globalInstance()->start([player = std::move(m_player)] { player->stop(); });
}

void VideoFeed::recordInto(std::shared_ptr<ClipBuffer> buffer)
{
    m_player->recordInto(std::move(buffer));
}

void VideoFeed::start()
{
    if (m_panel)
        m_panel->setStateText(stateText(StreamState::Connecting));
    m_player->start();
}

QString VideoFeed::stateText(StreamState state)
{
    switch (state) {
    case StreamState::Connecting: return QStringLiteral("连接中");
    case StreamState::Playing: return {};
    case StreamState::Offline: return QStringLiteral("离线");
    case StreamState::Unauthorized: return QStringLiteral("离线 用户名或密码错误");
    case StreamState::NotFound: return QStringLiteral("离线 视频地址错误");
    case StreamState::BadAddress: return QStringLiteral("视频地址错误");
    }
    return {};
}

bool VideoFeed::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_panel && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
        m_wanted = event->type() == QEvent::Show;
    return QObject::eventFilter(watched, event);
}

void VideoFeed::takeFrame(const VideoFrame& frame)
{
    if (frame.width <= 0 || frame.height <= 0 || !frame.data || !m_wanted)
        return;
    {
        // The picture waiting for the window thread is shown first; one copied meanwhile would
        // only replace it.
        std::lock_guard lock(m_mutex);
        // The lock is released before the copy, so showNewest need not wait for it.
        if (m_posted)
            return;
    }
    QImage copy = copyFrame(frame);
    if (copy.isNull())
        return;
    ++m_copied;
    std::lock_guard lock(m_mutex);
    m_newest = std::move(copy);
    if (m_posted)
        return;
    m_posted = true;
    QMetaObject::invokeMethod(this, [this] { showNewest(); }, Qt::QueuedConnection);
}

void VideoFeed::showNewest()
{
    QImage frame;
    {
        std::lock_guard lock(m_mutex);
        // Picture and flag are taken together; from here on takeFrame may copy the next picture
        // while this one is being shown.
        frame = std::move(m_newest);
        m_newest = QImage();
        m_posted = false;
    }
    // A picture still on its way when the stream was lost is not shown over "离线".
    if (!m_panel || frame.isNull() || (m_state != StreamState::Playing && m_state != StreamState::Connecting))
        return;
    m_panel->showFrame(frame);
    // The first picture can arrive before the Playing state does, and "连接中" must not stay over it.
    if (m_state == StreamState::Connecting)
        m_panel->setStateText({});
}

void VideoFeed::takeState(StreamState state, const std::string& reason)
{
    const StreamState before = m_state;
    m_state = state;
    if (m_panel) {
        m_panel->setStateText(stateText(state));
        // An old picture under "离线" would pass for a live one.
        if (state != StreamState::Playing && state != StreamState::Connecting)
            m_panel->clearPicture();
    }
    // Repeated states are logged once, but Playing, Connecting, Playing logs the connection twice,
    // because Connecting is remembered without being logged.
    if (!m_log || state == StreamState::Connecting || state == before)
        return;
    std::string line = "视频 " + m_player->shownAddress() + " ";
    if (state == StreamState::Playing)
        line += "已连接";
    else
        line += stateText(state).toStdString() + (reason.empty() ? std::string() : ": " + reason);
    m_log(line);
}

} // namespace station
