#pragma once

#include <QDialog>
#include <QTimer>

#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace station {

class HttpTransport;

// Lets a technician watch the light-curtain code of the local service live: which curtains
// are interrupted now, and which have been at least once since the last reset. Changes no
// setting and no lane state.
class TFrmRasterTest : public QDialog {
    Q_OBJECT
public:
    // Local time as the message shows it ("yy-MM-dd HH:mm:ss").
    using TimeText = std::function<QString()>;

    explicit TFrmRasterTest(HttpTransport& transport, QWidget* parent = nullptr);

    void setTimeText(TimeText timeText) { m_timeText = std::move(timeText); }

    // "启动" starts polling the address in the edit, "编辑" stops it.
    void btnStartClick();
    void button1Click();
    void button2Click();
    // One poll, as the timer runs it.
    void rasterTimerTimer();

    bool polling() const;
    QTimer& rasterTimer() { return m_rasterTimer; }
    int backOff() const { return m_backOff; }
    const std::string& rasterUrl() const { return m_rasterUrl; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void untick(std::initializer_list<QCheckBox*> boxes);
    void showMessage(const QString& text);

    HttpTransport& m_transport;
    TimeText m_timeText;
    std::string m_rasterUrl;
    int m_backOff = 0;
    bool m_started = false;
    QTimer m_rasterTimer;
    QLineEdit* m_edit = nullptr;
    QPushButton* m_start = nullptr;
    QCheckBox* m_current[4] = {};
    QCheckBox* m_history[4] = {};
    QLabel* m_msg = nullptr;
};

} // namespace station
