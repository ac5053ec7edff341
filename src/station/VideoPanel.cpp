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
    if (!decoded.loadFromData(reinterpret_cast<const uchar*>(jpeg.data()), static_cast<int>(jpeg.size()), "JPEG"))
        return false;
    m_picture = std::move(decoded);
    update();
    return true;
}

void VideoPanel::clearPicture()
{
    m_picture = QImage();
    update();
}

void VideoPanel::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    if (m_picture.isNull())
        return;
    QPainter painter(this);
    const QSize fitted = m_picture.size().scaled(contentsRect().size(), Qt::KeepAspectRatio);
    QRect target(QPoint(0, 0), fitted);
    target.moveCenter(contentsRect().center());
    painter.drawImage(target, m_picture);
}

} // namespace station
