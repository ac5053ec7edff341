/*
 * Drives the order weight dialog through its real widgets while a scripted HTTP server plays the
 * backend. A test scripts a reply, calls load, edits the weight box or presses a button, then
 * checks the widgets, the captured message texts and the requests the server received. Replies
 * have to be scripted before the step that fetches them. Most tests share the fixture's dialog,
 * which answers within the call; one builds its own dialog with background exchanges to check
 * waiting and closing.
 */
#include "ShellTestSupport.h"
#include "services/BackendApi.h"
#include "services/Clock.h"
#include "services/HttpTransport.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempStation.h"
#include "util/StationSettings.h"
#include "station/QtExchanges.h"
#include "workflow/StationContext.h"
#include "workflow/ui/TFrmOrderDeliverEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace station::test {
namespace {

class OrderDeliverEditTest : public ::testing::Test {
protected:
    // Members are built before this body runs, so backend and dialog already exist when the
    // settings are filled in here.
    OrderDeliverEditTest()
    {
        settings.serverIp = server.url("/");
        settings.userNo = "car";
        settings.password = "pw";
        settings.weighNumber11 = "1";
        server.scriptJson("/api/weigh/json/login", R"({"code":0,"result":{"user":"u","Client":"c","Token":"t"}})");
    }

    // Scripts the query reply for order 7 with the given status spliced in as a JSON string. Call
    // it before load; calling it again changes the status the next load sees.
    void orderAt(const std::string& status)
    {
        server.scriptJson("/api/weigh/json/query",
                          R"({"code":0,"result":{"list":[{"id":"7","carNumber":"闽A12345","statusCode":")" + status +
                              R"(","orderQuantity":"30.50","arriveWeighAmount":"15.2","driver":"王五"}]}})");
    }

    // findChild returns null for an unknown object name and the tests dereference the result
    // directly, so renaming a widget crashes them instead of failing an expectation.
    QLineEdit* edit(const char* name) { return dialog.findChild<QLineEdit*>(QString::fromLatin1(name)); }
    QPushButton* button(const char* name) { return dialog.findChild<QPushButton*>(QString::fromLatin1(name)); }

    // Declaration order matters: backend refers to transport, clock and settings, and dialog uses
    // backend and boxes, so each must be declared after what it depends on. Destruction runs in
    // reverse, taking the dialog down first.
    TempStation station;
    ScriptedHttpServer server;
    CurlHttpTransport transport;
    SystemClock clock;
    StationSettings settings;
    BackendApi backend{transport, clock, settings};
    QStringList boxes;
    // Message texts land in boxes instead of a modal window that would block the test. No
    // exchanges object is passed, so the tests can check results straight after load or click,
    // without waiting.
    TFrmOrderDeliverEdit dialog{backend, settings, [this](QWidget*, const QString& text) { boxes << text; }};
};

TEST_F(OrderDeliverEditTest, Load_ShowsTheOrderAndEnablesTheButtonOfItsStatus)
{
    struct Case {
        std::string status;
        bool search, clear;
    };
    // The same dialog is reloaded for each status, so a button enabled by one round must be
    // switched off by the next: "2" enables SBtnSearch, and "3" has to disable it again while
    // enabling SBtnClear.
    for (const Case& c : std::vector<Case>{{"2", true, false}, {"3", false, true}, {"4", false, false}, {"5", false, false}}) {
        SCOPED_TRACE(c.status);
        orderAt(c.status);
        dialog.load("7");
        EXPECT_EQ(button("SBtnSearch")->isEnabled(), c.search);
        EXPECT_EQ(button("SBtnClear")->isEnabled(), c.clear);
        EXPECT_EQ(edit("edt_carNumber")->text(), "闽A12345");
        // The reply carries "30.50"; the trailing zero is dropped for display.
        EXPECT_EQ(edit("edt_orderQuantity")->text(), "30.5");
        EXPECT_EQ(edit("edt_arriveWeighNumber")->text(), "1");
        EXPECT_EQ(edit("edt_statusCode")->text(), QString::fromStdString(c.status));
        EXPECT_TRUE(edit("edt_id")->isHidden());
        EXPECT_TRUE(edit("edt_driver")->isReadOnly());
        EXPECT_FALSE(edit("edt_arriveWeighAmount")->isReadOnly());
    }
}

TEST_F(OrderDeliverEditTest, Correct_RefusesZeroThenSavesAndCloses)
{
    orderAt("3");
    dialog.load("7");
    edit("edt_arriveWeighAmount")->setText(QStringLiteral("0"));
    button("SBtnClear")->click();
    EXPECT_EQ(boxes, QStringList{"皮重必须大于0"});
    EXPECT_FALSE(dialog.saved());

    // The update reply is scripted only now, because the zero weight above has to be refused
    // before anything is sent.
    server.scriptJson("/api/weigh/json/updateArriveWeigh", R"({"code":"0","msg":""})");
    edit("edt_arriveWeighAmount")->setText(QStringLiteral("16.25"));
    button("SBtnClear")->click();
    EXPECT_EQ(boxes.last(), "修改皮重成功！");
    EXPECT_TRUE(dialog.saved());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const auto requests = server.requestsTo("/api/weigh/json/updateArriveWeigh");
    // Exactly one request shows that the refused press sent nothing. It is an ASSERT because the
    // next line indexes the first element.
    ASSERT_EQ(requests.size(), 1u);
    const nlohmann::json body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["id"], "7");
    EXPECT_EQ(body["arriveWeighAmount"], "16.25");
}

// In the window the dialog's exchanges go out on the lists' thread: a silent backend holds
// neither the window thread nor the buttons' second press, and a dialog closed meanwhile
// drops the answer that comes after it.
TEST_F(OrderDeliverEditTest, SilentBackend_HoldsNeitherTheWindowNorAClosedDialog)
{
    // Declared outside the inner block so that it outlives the dialog and can still receive the
    // late answer.
    QtExchanges exchanges;
    orderAt("2");
    server.script("/api/weigh/json/weigh1", ScriptedReply::silence());
    {
        TFrmOrderDeliverEdit own{backend, settings, [this](QWidget*, const QString& text) { boxes << text; }, nullptr,
                                 &exchanges, kListExchanges};
        auto* search = own.findChild<QPushButton*>(QStringLiteral("SBtnSearch"));
        own.load("7");
        EXPECT_FALSE(search->isEnabled()) << "enabled before the order came";
        // qWaitFor runs the event loop, which lets the answer be delivered to this thread.
        ASSERT_TRUE(QTest::qWaitFor([&] { return search->isEnabled(); }, 5000));
        EXPECT_EQ(own.findChild<QLineEdit*>(QStringLiteral("edt_carNumber"))->text(), "闽A12345");

        own.findChild<QLineEdit*>(QStringLiteral("edt_arriveWeighAmount"))->setText(QStringLiteral("14"));
        search->click();
        EXPECT_TRUE(own.busy());
        EXPECT_FALSE(search->isEnabled());
        // Called directly because click() does nothing on a disabled button; this checks the
        // handler's own guard.
        own.SBtnSearchClick(); // a second press while the first waits sends nothing
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.requestsTo("/api/weigh/json/weigh1").size() == 1u; }, 5000));
        // A zero timer fires only when the event loop turns, so the tick shows that the window
        // thread is not blocked by the pending request.
        bool ticked = false;
        QTimer::singleShot(0, [&] { ticked = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticked; }, 1000));
        EXPECT_EQ(server.requestsTo("/api/weigh/json/weigh1").size(), 1u);
        EXPECT_TRUE(boxes.isEmpty());
    }
    // The held reply is released only after the block has destroyed the dialog.
    server.releaseHeld();
    EXPECT_TRUE(QTest::qWaitFor([&] { return exchanges.inFlight() == 0; }, 5000));
    // Gives deliveries still queued for this thread time to run after the in-flight count reaches
    // zero.
    QTest::qWait(50);
    EXPECT_TRUE(boxes.isEmpty()) << "an answer reached a closed dialog";
}

TEST_F(OrderDeliverEditTest, Supplement_ShowsTheBackendRefusalAndStaysOpen)
{
    orderAt("2");
    dialog.load("7");
    server.scriptJson("/api/weigh/json/weigh1", R"({"code":"113","msg":"该车辆不在场内"})");
    edit("edt_arriveWeighAmount")->setText(QStringLiteral("14"));
    button("SBtnSearch")->click();
    EXPECT_EQ(boxes, QStringList{"该车辆不在场内"});
    EXPECT_FALSE(dialog.saved());
}

TEST_F(OrderDeliverEditTest, WeightBox_TakesNumbersWithThreeDecimalsOnly)
{
    orderAt("3");
    dialog.load("7");
    QLineEdit* weight = edit("edt_arriveWeighAmount");
    weight->clear();
    // Typed key by key: "a" is dropped, "12.345" builds up, then "6" would be a fourth decimal,
    // the quote and the non-leading minus are refused, as is a second point, and "7" is again a
    // fourth decimal.
    QTest::keyClicks(weight, QStringLiteral("1a2.3456'-.7"));
    EXPECT_EQ(weight->text(), "12.345");
}

TEST_F(OrderDeliverEditTest, WeightBox_DeleteKeyEditsAsOnX11)
{
    orderAt("3");
    dialog.load("7");
    QLineEdit* weight = edit("edt_arriveWeighAmount");
    weight->setText(QStringLiteral("12.5"));
    weight->setCursorPosition(0);
    // The X11 platform gives the Delete key a text of its own.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier, QStringLiteral("\x7f"));
    QApplication::sendEvent(weight, &press);
    EXPECT_EQ(weight->text(), "2.5");
    // The edit must reach the model as well as the widget.
    EXPECT_EQ(dialog.model().boxes().edt_arriveWeighAmount, "2.5");
}

TEST_F(OrderDeliverEditTest, WeightBox_PastedOrComposedTextFollowsTheSameRule)
{
    struct Case {
        const char* how;
        QString incoming;
        QString expected;
    };
    // Incoming text is taken whole or not at all: "1.23456" leaves "12.5" standing instead of
    // being cut to "1.234". Full-width digits are refused, while a leading minus is allowed.
    const std::vector<Case> cases = {
        {"paste", "1.23456", "12.5"},  {"paste", "1a", "12.5"},    {"paste", "1.2.3", "12.5"},
        {"paste", "3-", "12.5"},       {"paste", "1.234", "1.234"}, {"compose", "1.23456", "12.5"},
        {"compose", "１２", "12.5"},   {"compose", "-0.75", "-0.75"},
    };
    orderAt("3");
    dialog.load("7");
    QLineEdit* weight = edit("edt_arriveWeighAmount");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + c.incoming.toStdString());
        weight->setText(QStringLiteral("12.5"));
        // With everything selected, the incoming text replaces the old value and is judged alone;
        // appended, even "1.234" would give "12.51.234". A refusal must also leave the selected
        // text in place.
        weight->selectAll();
        if (std::string_view(c.how) == "paste") {
            QApplication::clipboard()->setText(c.incoming);
            weight->paste();
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(c.incoming);
            QApplication::sendEvent(weight, &commit);
        }
        EXPECT_EQ(weight->text(), c.expected);
    }

    // A loaded weight outside the rule can still be shortened towards it.
    weight->setText(QStringLiteral("15.2345"));
    weight->setCursorPosition(1);
    // Removes the "1" before the cursor. The result still has four decimals, yet the deletion must
    // go through.
    QTest::keyClick(weight, Qt::Key_Backspace);
    EXPECT_EQ(weight->text(), "5.2345");
}

TEST_F(OrderDeliverEditTest, FailedLoad_LeavesEverythingEmptyAndDisabled)
{
    // A non-zero code makes the load fail, so no order reaches the boxes and neither button may be
    // enabled.
    server.scriptJson("/api/weigh/json/query", R"({"code":1,"msg":"无此单"})");
    dialog.load("404");
    EXPECT_TRUE(edit("edt_carNumber")->text().isEmpty());
    EXPECT_FALSE(button("SBtnSearch")->isEnabled());
    EXPECT_FALSE(button("SBtnClear")->isEnabled());
}

} // namespace
} // namespace station::test
