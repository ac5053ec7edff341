/*
 * Polls an HTTP address about once a second and shows which of four light curtains the returned
 * code reports as interrupted. The first show starts the polling; from then on the start button
 * toggles it, and its caption is the only record of whether polling is on. Each timer tick stops
 * the timer, reads and shows one reply, then starts the timer again, so readings do not overlap.
 * The upper row of boxes holds the latest reading, the lower row collects interruptions until a
 * reset button clears them.
 */
#include "devices/ui/TFrmRasterTest.h"

#include "services/HttpTransport.h"
#include "services/JsonValues.h"
#include "services/ReplyFields.h"
#include "services/ScaleReaders.h"

#include <QCheckBox>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStatusBar>
#include <QVBoxLayout>

namespace station {

namespace {

// Normal pause between readings, and the unit that the back-off count multiplies.
constexpr int kPollMs = 1000;
// Caps the pause after repeated error replies at 5 * 1000 = 5000 ms.
constexpr int kMaxBackOff = 5;

// The curtain code of a good reading; text that is not an integer reads as 0.
int curtainCodeOf(const nlohmann::json& reply)
{
    // A reply without the field counts as code 0.
    const auto value = reply.find("value");
    if (value == reply.end())
        return 0;
    if (value->is_number_integer())
        return value->get<int>();
    // Accepts a number sent as text: " 3 " gives 3, while "3a" or an empty text gives 0.
    if (value->is_string()) {
        const QString text = QString::fromStdString(value->get<std::string>()).trimmed();
        bool ok = false;
        const int code = text.toInt(&ok);
        return ok ? code : 0;
    }
    // Other kinds of value, such as 2.5, true or null, also read as 0.
    return 0;
}

} // namespace

TFrmRasterTest::TFrmRasterTest(HttpTransport& transport, QWidget* parent)
    : QDialog(parent)
    , m_transport(transport)
    , m_timeText([] { return QDateTime::currentDateTime().toString(QStringLiteral("yy-MM-dd HH:mm:ss")); })
{
    setObjectName(QStringLiteral("FrmRasterTest"));
    setWindowTitle(QStringLiteral("光栅信号测试"));
    resize(607, 388);
    QFont dialogFont = font();
    dialogFont.setPixelSize(16);
    setFont(dialogFont);

    auto* layout = new QVBoxLayout(this);
    auto* addressRow = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("光栅地址"), this);
    label->setStyleSheet(QStringLiteral("color: red;"));
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("edt_rasterUrl"));
    QFont big = m_edit->font();
    // The point size replaces the 16 pixel size that the edit inherits from the dialog.
    big.setPointSize(19);
    m_edit->setFont(big);
    label->setBuddy(m_edit);
    m_start = new QPushButton(QStringLiteral("启动"), this);
    m_start->setObjectName(QStringLiteral("BtnStart"));
    addressRow->addWidget(label);
    addressRow->addWidget(m_edit, 1);
    addressRow->addWidget(m_start);
    layout->addLayout(addressRow);

    // Builds one row of four boxes and stores them through the pointer, which must lead to an
    // array of at least four. Index 0 carries the number 1 in caption and object name, for example
    // "ckb_raster1".
    auto makeGroup = [this](const QString& title, const char* prefix, QCheckBox** boxes) {
        auto* group = new QGroupBox(title, this);
        auto* row = new QHBoxLayout(group);
        for (int i = 0; i < 4; ++i) {
            boxes[i] = new QCheckBox(QStringLiteral("光栅%1").arg(i + 1), group);
            boxes[i]->setObjectName(QStringLiteral("%1%2").arg(QString::fromLatin1(prefix)).arg(i + 1));
            row->addWidget(boxes[i]);
        }
        return group;
    };
    layout->addWidget(makeGroup(QStringLiteral("当前信号值"), "ckb_raster", m_current));
    layout->addWidget(makeGroup(QStringLiteral("历史信号值"), "last_raster", m_history));

    auto* buttons = new QHBoxLayout;
    auto* button1 = new QPushButton(QStringLiteral("光栅1/2 清零"), this);
    button1->setObjectName(QStringLiteral("Button1"));
    auto* button2 = new QPushButton(QStringLiteral("光栅3/4 清零"), this);
    button2->setObjectName(QStringLiteral("Button2"));
    buttons->addWidget(button1);
    buttons->addWidget(button2);
    layout->addLayout(buttons);
    layout->addStretch();

    // A QDialog has no status bar of its own, so this one is placed as the last row of the layout.
    auto* status = new QStatusBar(this);
    status->setSizeGripEnabled(false);
    auto* msgLabel = new QLabel(QStringLiteral("消息:"), status);
    m_msg = new QLabel(status);
    m_msg->setObjectName(QStringLiteral("edt_msg"));
    m_msg->setStyleSheet(QStringLiteral("color: red;"));
    status->addWidget(msgLabel);
    status->addWidget(m_msg, 1);
    layout->addWidget(status);

    m_rasterTimer.setObjectName(QStringLiteral("rasterTimer"));
    // Only prepared here; the timer starts with btnStartClick.
    m_rasterTimer.setInterval(kPollMs);
    connect(&m_rasterTimer, &QTimer::timeout, this, &TFrmRasterTest::rasterTimerTimer);
    connect(m_start, &QPushButton::clicked, this, &TFrmRasterTest::btnStartClick);
    connect(button1, &QPushButton::clicked, this, &TFrmRasterTest::button1Click);
    connect(button2, &QPushButton::clicked, this, &TFrmRasterTest::button2Click);
}

void TFrmRasterTest::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Polling starts as soon as the dialog is up, without a click.
    if (!m_started) {
        // Stays set for the life of the dialog. btnStartClick is a toggle, so calling it again on
        // a later show could stop the polling instead of starting it.
        m_started = true;
        btnStartClick();
    }
}

bool TFrmRasterTest::polling() const
{
    // The caption names what a click would do next, so "编辑" means polling is on. Changing that
    // text in btnStartClick requires the same change here.
    return m_start->text() == QStringLiteral("编辑");
}

void TFrmRasterTest::untick(std::initializer_list<QCheckBox*> boxes)
{
    for (QCheckBox* box : boxes)
        box->setChecked(false);
}

void TFrmRasterTest::showMessage(const QString& text)
{
    m_msg->setText(text);
    // Paints at once instead of waiting for the event loop to get to it.
    m_msg->repaint();
}

void TFrmRasterTest::btnStartClick()
{
    if (!polling()) {
        // The address is taken over only at the start and locked while polling, so the edit keeps
        // showing the address in use.
        m_edit->setReadOnly(true);
        m_rasterUrl = m_edit->text().trimmed().toStdString();
        m_rasterTimer.stop();
        // Both resets together clear all eight boxes, so the history begins with this run.
        button1Click();
        button2Click();
        m_rasterTimer.start();
        m_start->setText(QStringLiteral("编辑"));
    } else {
        m_rasterTimer.stop();
        m_edit->setReadOnly(false);
        m_start->setText(QStringLiteral("启动"));
    }
    m_msg->clear();
}

void TFrmRasterTest::button1Click()
{
    // Clears the current and the history boxes of the pair; a curtain still interrupted is ticked
    // again by the next good reading.
    untick({m_current[0], m_current[1], m_history[0], m_history[1]});
}

void TFrmRasterTest::button2Click()
{
    untick({m_current[2], m_current[3], m_history[2], m_history[3]});
}

void TFrmRasterTest::rasterTimerTimer()
{
    // The timer is left running here, so ticks go on without effect until a start takes over an
    // address.
    if (QString::fromStdString(m_rasterUrl).trimmed().isEmpty())
        return;
    // Keeps another tick from coming due during the request; the pause is counted from the end of
    // the reading, not from its beginning.
    m_rasterTimer.stop();
    // Cleared before the request, so an error or unreadable reply leaves the current row empty
    // instead of showing the previous reading.
    untick({m_current[0], m_current[1], m_current[2], m_current[3]});

    const std::string replyText = postLocalService(m_transport, m_rasterUrl);
    const auto reply = parseJson(replyText);
    const ReplyFields fields = readReplyFields(replyText);
    // A reply that is not a readable JSON object changes neither the message nor the back-off; the
    // next attempt comes after the same pause as before.
    if (reply && reply->is_object() && fields.parsed) {
        if (replyCodeOf(*reply) != 0) {
            // Error replies in a row wait 1, 2, 3, 4 and then 5 seconds, and stay at 5.
            if (m_backOff < kMaxBackOff)
                ++m_backOff;
            // The timer is stopped at this point, so the new interval takes effect with the start
            // at the end.
            m_rasterTimer.setInterval(m_backOff * kPollMs);
            showMessage(QStringLiteral("错误值: %1 (%2) ").arg(QString::fromStdString(fields.code), m_timeText()));
        } else {
            const int code = curtainCodeOf(*reply);
            showMessage(QStringLiteral("当前值: %1 (%2) ").arg(code).arg(m_timeText()));
            const std::array<bool, 4> interrupted = interruptedCurtains(code);
            for (int i = 0; i < 4; ++i) {
                m_current[i]->setChecked(interrupted[i]);
                // History boxes are only ever ticked here, never unticked: if curtain 2 is
                // interrupted in one reading and free in the next, its current box clears and its
                // history box stays.
                if (interrupted[i])
                    m_history[i]->setChecked(true);
            }
            // One good reading ends the back-off completely: even after a 5 second pause the next
            // one follows in 1 second.
            m_backOff = 0;
            m_rasterTimer.setInterval(kPollMs);
        }
    }
    // A dialog closed while the reading was under way has nothing left to poll for.
    if (isVisible() || !m_started)
        m_rasterTimer.start();
}

} // namespace station
