#include "ShellTestSupport.h"
#include "devices/ui/TFrmRasterTest.h"
#include "services/HttpTransport.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempStation.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace station::test {
namespace {

class RasterTestDialogTest : public ::testing::Test {
protected:
    RasterTestDialogTest()
    {
        dialog.setTimeText([] { return QStringLiteral("21-01-26 08:05:09"); });
        edit()->setText(QString::fromStdString(server.url("/getraster")));
    }

    QLineEdit* edit() { return dialog.findChild<QLineEdit*>(QStringLiteral("edt_rasterUrl")); }
    QString message() { return dialog.findChild<QLabel*>(QStringLiteral("edt_msg"))->text(); }
    // Ticked boxes of a group as "1234" digits.
    QString ticked(const char* prefix)
    {
        QString result;
        for (int i = 1; i <= 4; ++i)
            if (dialog.findChild<QCheckBox*>(QStringLiteral("%1%2").arg(QString::fromLatin1(prefix)).arg(i))->isChecked())
                result += QString::number(i);
        return result;
    }
    void reply(const std::string& body) { server.scriptJson("/getraster", body); }

    TempStation station;
    ScriptedHttpServer server;
    CurlHttpTransport transport;
    TFrmRasterTest dialog{transport};
};

TEST_F(RasterTestDialogTest, Start_PollsTheAddressReadOnlyAndStopAgain)
{
    dialog.btnStartClick();
    EXPECT_TRUE(dialog.polling());
    EXPECT_TRUE(dialog.rasterTimer().isActive());
    EXPECT_TRUE(edit()->isReadOnly());
    EXPECT_EQ(dialog.findChild<QPushButton*>(QStringLiteral("BtnStart"))->text(), "编辑");
    EXPECT_EQ(dialog.rasterUrl(), server.url("/getraster"));

    dialog.btnStartClick();
    EXPECT_FALSE(dialog.polling());
    EXPECT_FALSE(dialog.rasterTimer().isActive());
    EXPECT_FALSE(edit()->isReadOnly());
    EXPECT_EQ(dialog.findChild<QPushButton*>(QStringLiteral("BtnStart"))->text(), "启动");
}

TEST_F(RasterTestDialogTest, Codes_TickCurrentCurtainsAndKeepTheHistory)
{
    struct Case {
        std::string value;
        QString current;
        QString history;
    };
    // One reading after another: the history only grows.
    const std::vector<Case> cases = {
        {"\"6\"", "13", "13"},  {"\"15\"", "1234", "1234"}, {"\"16\"", "", "1234"},
        {"\"0\"", "", "1234"},  {"\"abc\"", "", "1234"},     {"9", "24", "1234"},
    };
    dialog.btnStartClick();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        reply("{\"code\":0,\"value\":" + c.value + "}");
        dialog.rasterTimerTimer();
        EXPECT_EQ(ticked("ckb_raster"), c.current);
        EXPECT_EQ(ticked("last_raster"), c.history);
        EXPECT_EQ(dialog.rasterTimer().interval(), 1000);
        EXPECT_TRUE(dialog.rasterTimer().isActive());
    }
    EXPECT_EQ(message(), "当前值: 9 (21-01-26 08:05:09) ");
}

TEST_F(RasterTestDialogTest, ClearButtons_ResetTheirPairInBothGroups)
{
    dialog.btnStartClick();
    reply("{\"code\":0,\"value\":\"15\"}");
    dialog.rasterTimerTimer();
    dialog.findChild<QPushButton*>(QStringLiteral("Button1"))->click();
    EXPECT_EQ(ticked("ckb_raster"), "34");
    EXPECT_EQ(ticked("last_raster"), "34");
    dialog.findChild<QPushButton*>(QStringLiteral("Button2"))->click();
    EXPECT_EQ(ticked("last_raster"), "");
    reply("{\"code\":0,\"value\":\"5\"}");
    dialog.rasterTimerTimer();
    EXPECT_EQ(ticked("last_raster"), "12");
}

TEST_F(RasterTestDialogTest, Failures_BackOffToFiveSecondsAndRecover)
{
    dialog.btnStartClick();
    reply("{\"code\":7,\"message\":\"scale offline\"}");
    std::vector<int> intervals;
    for (int i = 0; i < 7; ++i) {
        dialog.rasterTimerTimer();
        intervals.push_back(dialog.rasterTimer().interval());
    }
    EXPECT_EQ(intervals, (std::vector<int>{1000, 2000, 3000, 4000, 5000, 5000, 5000}));
    EXPECT_EQ(message(), "错误值: 7 (21-01-26 08:05:09) ");

    reply("{\"code\":0,\"value\":\"1\"}");
    dialog.rasterTimerTimer();
    EXPECT_EQ(dialog.rasterTimer().interval(), 1000);
    EXPECT_EQ(dialog.backOff(), 0);

    // An unreachable service is the station's own failure envelope, code -1.
    edit()->setReadOnly(false);
    dialog.btnStartClick();
    edit()->setText(QStringLiteral("http://127.0.0.1:1/getraster"));
    dialog.btnStartClick();
    dialog.rasterTimerTimer();
    EXPECT_TRUE(message().startsWith("错误值: -1 ("));
    EXPECT_EQ(dialog.rasterTimer().interval(), 1000);
}

TEST_F(RasterTestDialogTest, EmptyAddress_QueriesNothing)
{
    edit()->setText(QStringLiteral("  "));
    dialog.btnStartClick();
    dialog.rasterTimerTimer();
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(message().isEmpty());
    EXPECT_TRUE(dialog.rasterTimer().isActive());
}

TEST_F(RasterTestDialogTest, Showing_StartsPollingAtOnce)
{
    reply("{\"code\":0,\"value\":\"2\"}");
    dialog.show();
    EXPECT_TRUE(dialog.polling());
    EXPECT_TRUE(waitFor([&] { return ticked("ckb_raster") == "2"; }, 5000));
    dialog.close();
}

} // namespace
} // namespace station::test
