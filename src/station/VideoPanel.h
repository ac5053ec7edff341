#pragma once

#include <QFrame>
#include <QImage>

#include <string>

namespace station {

// A camera area: draws the newest picture the camera delivered, scaled to fit.
class VideoPanel : public QFrame {
    Q_OBJECT
public:
    explicit VideoPanel(const QString& name, QWidget* parent = nullptr);

    // JPEG bytes as the camera sends them; a picture that does not decode is ignored.
    bool showJpeg(const std::string& jpeg);
    void clearPicture();
    const QImage& picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_picture;
};

} // namespace station
