#pragma once

#include <QFrame>
#include <QImage>
#include <QString>

#include <string>

namespace station {

// A camera area: draws the newest picture the camera delivered, scaled to fit, and over it
// a short state text ("离线") when its live video is not playing.
class VideoPanel : public QFrame {
    Q_OBJECT
public:
    explicit VideoPanel(const QString& name, QWidget* parent = nullptr);

    // JPEG bytes as the camera sends them; a picture that does not decode is ignored.
    bool showJpeg(const std::string& jpeg);
    // A decoded video picture, shown as it is and scaled when painted.
    void showFrame(const QImage& frame);
    void clearPicture();
    const QImage& picture() const { return m_picture; }

    // Empty: nothing drawn over the picture.
    void setStateText(const QString& text);
    const QString& stateText() const { return m_stateText; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_picture;
    QString m_stateText;
};

} // namespace station
