/*
 * Checks what the modal input box gives back, how it is laid out and where it appears. inputBox()
 * blocks until its dialog closes, so answer() has to be called first: it queues a callback that
 * types and clicks from inside the dialog's event loop. The other tests build the dialog directly
 * and read its widgets.
 */
#include "ShellTestSupport.h"
#include "station/InputBox.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

namespace station::test {
namespace {

// Answers the next input box: types the text and presses the named button.
void answer(const QString& text, const char* buttonName)
{
    // A zero timer fires once an event loop runs, which here is the dialog's own. The button name
    // is captured as a bare pointer, so pass a literal.
    QTimer::singleShot(0, [=] {
        auto* dialog = qobject_cast<InputBoxDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->edit()->setText(text);
        dialog->findChild<QPushButton*>(QString::fromLatin1(buttonName))->click();
    });
}

TEST(InputBoxTest, ConfirmReplacesTheValueCancelKeepsIt)
{
    QString value = QStringLiteral("before");
    answer(QStringLiteral("pw123"), "btnOk");
    EXPECT_TRUE(inputBox(nullptr, QStringLiteral("请输入密码"), QStringLiteral("print的密码:"), value, true));
    EXPECT_EQ(value, "pw123");

    // The typed text differs from the stored value, so an unchanged value proves that Cancel
    // dropped it.
    answer(QStringLiteral("ignored"), "btnCancel");
    EXPECT_FALSE(inputBox(nullptr, QStringLiteral("请输入密码"), QStringLiteral("print的密码:"), value, true));
    EXPECT_EQ(value, "pw123");
}

TEST(InputBoxTest, LayoutFollowsTheFontAndMasksWithHashes)
{
    InputBoxDialog dialog(QStringLiteral("请输入密码"), QStringLiteral("print的密码:"), QStringLiteral("abc"), true);
    EXPECT_EQ(dialog.windowTitle(), "请输入密码");
    EXPECT_EQ(dialog.edit()->text(), "abc");
    // The initial text is fully selected, so typing replaces it.
    EXPECT_EQ(dialog.edit()->selectedText(), "abc");
    EXPECT_EQ(dialog.edit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.edit()->maxLength(), 255);
    auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("btnOk"));
    auto* cancel = dialog.findChild<QPushButton*>(QStringLiteral("btnCancel"));
    EXPECT_TRUE(ok->isDefault());
    // Buttons side by side under the edit, the dialog closing 13 pixels below them.
    EXPECT_GT(ok->geometry().top(), dialog.edit()->geometry().bottom());
    EXPECT_EQ(ok->geometry().top(), cancel->geometry().top());
    EXPECT_GT(cancel->geometry().left(), ok->geometry().right());
    // QRect::bottom() is top + height - 1, hence the extra 1. A button at top 60 with height 24
    // has bottom 83, giving a dialog height of 97.
    EXPECT_EQ(dialog.height(), ok->geometry().bottom() + 1 + 13);
    EXPECT_GE(dialog.width(), dialog.edit()->geometry().right());

    InputBoxDialog plain(QStringLiteral("t"), QStringLiteral("p"), QString(), false);
    EXPECT_EQ(plain.edit()->echoMode(), QLineEdit::Normal);
}

TEST(InputBoxTest, ShowsCentredOnTheScreenNotOnTheAskingWindow)
{
    QWidget window;
    window.setGeometry(10, 10, 300, 200);
    window.show();
    // Qt normally centres a dialog on its parent, so passing the window here makes the check
    // meaningful.
    InputBoxDialog dialog(QStringLiteral("请输入密码"), QStringLiteral("print的密码:"), QString(), true, &window);
    dialog.show();
    // The distance below is the horizontal plus the vertical offset: 4 and 6 pixels pass, 6 and 6
    // do not.
    const QPoint centre = window.screen()->availableGeometry().center();
    // Within the window frame's few pixels; the asking window's centre is far off.
    EXPECT_LE((dialog.geometry().center() - centre).manhattanLength(), 10)
        << dialog.geometry().center().x() << "," << dialog.geometry().center().y();
}

} // namespace
} // namespace station::test
