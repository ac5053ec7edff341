/*
 * Provides a modal prompt with one line edit and two buttons, laid out by hand from the font's
 * metrics. The constructor places label, edit and buttons from top to bottom, each position taken
 * from the bottom of the item above, and then fixes the dialog's size. inputBox() runs the dialog
 * and copies the text out only on acceptance.
 */
#include "station/InputBox.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

namespace station {

InputBoxDialog::InputBoxDialog(const QString& caption, const QString& prompt, const QString& value, bool masked,
                               QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("InputBox"));
    setWindowTitle(caption);
    const QFontMetrics fm(font());
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // The average letter width w and the height h serve as units: most x values are quarters of w.
    // Letters 364 pixels wide give w = 7, so the edit is 164 * 7 / 4 = 287 wide, in a dialog of
    // 315 with 14 on either side. Multiplying first keeps the fraction until the division.
    const int w = std::max(1, fm.horizontalAdvance(letters) / 52);
    const int h = fm.height();

    auto* label = new QLabel(prompt, this);
    label->setWordWrap(true);
    label->setMaximumWidth(164 * w / 4);
    label->move(8 * w / 4, 8 * h / 8);
    label->adjustSize();

    m_edit = new QLineEdit(value, this);
    m_edit->setObjectName(QStringLiteral("edit"));
    m_edit->setMaxLength(255);
    // bottom() of a QRect is its last row inside, hence the + 1 before the gap. The label must
    // have its final size by now, since a wrapped prompt pushes the edit down.
    m_edit->setGeometry(8 * w / 4, label->geometry().bottom() + 1 + 5, 164 * w / 4, m_edit->sizeHint().height());
    if (masked) {
        m_edit->setEchoMode(QLineEdit::Password);
        // 35 is the character code of '#'.
        m_edit->setStyleSheet(QStringLiteral("lineedit-password-character: 35;"));
    }
    m_edit->selectAll();

    const int buttonTop = m_edit->geometry().bottom() + 1 + 15;
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("btnOk"));
    ok->setDefault(true);
    ok->setGeometry(38 * w / 4, buttonTop, 50 * w / 4, 14 * h / 8);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    cancel->setGeometry(92 * w / 4, buttonTop, 50 * w / 4, 14 * h / 8);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    setFixedSize(180 * w / 4, ok->geometry().bottom() + 1 + 13);
    // Centred on the screen, not over the window that asked (a moved dialog stays put).
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    m_edit->setFocus();
}

QString InputBoxDialog::text() const
{
    return m_edit->text();
}

bool inputBox(QWidget* parent, const QString& caption, const QString& prompt, QString& value, bool masked)
{
    InputBoxDialog dialog(caption, prompt, value, masked, parent);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    value = dialog.text();
    return true;
}

} // namespace station
