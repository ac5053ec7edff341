/*
 * Keeps one picture and one state text and paints them as two layers, the text box over the
 * picture. The setters only store what they are given and ask for a repaint with update(); scaling
 * and drawing wait for paintEvent, so several changes before the next paint cost one drawing.
 */
#include "station/VideoPanel.h"

#include <QPainter>

namespace station {

VideoPanel::VideoPanel(const QString& name, QWidget* parent)
    : QFrame(parent)
{
    setObjectName(name);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    QPalette dark = palette();
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    setPalette(dark);
    setMinimumHeight(20);
}

bool VideoPanel::showJpeg(const std::string& jpeg)
{
    QImage decoded;
    // Decoded into a local image, so bytes that fail leave the picture on show untouched.
    if (!decoded.loadFromData(reinterpret_cast<const uchar*>(jpeg.data()), static_cast<int>(jpeg.size()), "JPEG"))
        return false;
    m_picture = std::move(decoded);
    update();
    return true;
}

void VideoPanel::showFrame(const QImage& frame)
{
    m_picture = frame;
    update();
}

void VideoPanel::clearPicture()
{
    m_picture = QImage();
    update();
}

void VideoPanel::setStateText(const QString& text)
{
    if (text == m_stateText)
        return;
    m_stateText = text;
    update();
}

void VideoPanel::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    if (m_picture.isNull() && m_stateText.isEmpty())
        return;
    QPainter painter(this);
    if (!m_picture.isNull()) {
        // A 1920x1080 picture in a 400x400 area becomes 400x225, centred with the dark background
        // above and below.
        const QSize fitted = m_picture.size().scaled(contentsRect().size(), Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), fitted);
        target.moveCenter(contentsRect().center());
        // Smooth scaling of a full picture fifteen times a second costs more than it shows.
        painter.drawImage(target, m_picture);
    }
    if (!m_stateText.isEmpty()) {
        QFont big = font();
        // An eighth of the height within limits: 160 pixels give 20, 40 give 12 and 800 give 28.
        big.setPixelSize(std::clamp(contentsRect().height() / 8, 12, 28));
        painter.setFont(big);
        QRect box = painter.fontMetrics().boundingRect(contentsRect(), Qt::AlignCenter, m_stateText);
        box.adjust(-10, -4, 10, 4);
        painter.fillRect(box, QColor(0, 0, 0, 160));
        painter.setPen(QColor(0xff, 0x60, 0x50));
        painter.drawText(box, Qt::AlignCenter, m_stateText);
    }
}

} // namespace station
