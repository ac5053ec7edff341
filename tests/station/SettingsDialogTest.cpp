#include "ShellTestSupport.h"
#include "station/QtExchanges.h"
#include "station/TFrmConfig_lanecam.h"
#include "support/TempStation.h"
#include "util/StationSettings.h"
#include "util/TextUtils.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <filesystem>

namespace station::test {
namespace {

struct LoginCall {
    std::string base, user, digest;
};

class SettingsDialogTest : public ::testing::Test {
protected:
    SettingsDialogTest()
    {
        station.writeFile("DefaultSettings.ini",
                          "[DEFAULTS]\nSERVERIP=https://weigh.example:443/\n"
                          "IMAGEURL=https://weigh.example:28888/kelvora/Uploads/\nUSERNO=carLogin\n"
                          "PASSWORD=md5:" + md5LowerHex("908172") + "\n");
        settings.serverIp = "http://backend.example:12520/";
        settings.userNo = "operator";
        settings.password = "md5:" + md5LowerHex("secret");
        settings.inputTimer = "80";
        settings.outputTimer = "10";
        settings.inputIp = "192.168.1.5";
        settings.inputLike = "1";
        settings.outputOpenGate = true;
        settings.printModel = "1";
        dialog.loadFrom(settings, true);
    }

    QLineEdit* edit(const char* name) { return dialog.findChild<QLineEdit*>(QString::fromLatin1(name)); }
    QCheckBox* check(const char* name) { return dialog.findChild<QCheckBox*>(QString::fromLatin1(name)); }

    TempStation station;
    RecordingPrompts prompts;
    std::vector<LoginCall> logins;
    bool loginAccepts = true;
    StationSettings settings;
    TFrmConfig_lanecam dialog{prompts, [this](const std::string& base, const std::string& user,
                                              const std::string& digest) {
                                  logins.push_back({base, user, digest});
                                  return loginAccepts;
                              }};
};

TEST_F(SettingsDialogTest, Controls_FilledFromTheSettingsButNeverThePassword)
{
    EXPECT_EQ(edit("edt_serverIp")->text(), "http://backend.example:12520/");
    EXPECT_EQ(edit("edt_input")->text(), "192.168.1.5");
    EXPECT_TRUE(check("ckb_inputLike")->isChecked());
    EXPECT_TRUE(check("ckb_outputOpenGate")->isChecked());
    EXPECT_TRUE(check("edt_printModel")->isChecked());
    EXPECT_TRUE(edit("edt_password")->text().isEmpty());
    EXPECT_EQ(edit("edt_password")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(edit("edt_raster12")->isHidden());
}

TEST_F(SettingsDialogTest, Password_UntouchedKeepsTheStoredDigestTypedReplacesIt)
{
    dialog.confirm();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].digest, md5LowerHex("secret"));
    StationSettings copy = settings;
    dialog.storeTo(copy);
    EXPECT_EQ(copy.password, settings.password);

    edit("edt_password")->setFocus();
    edit("edt_password")->setText(QStringLiteral(" new1 "));
    emit edit("edt_password")->textEdited(QStringLiteral(" new1 "));
    dialog.confirm();
    EXPECT_EQ(logins.back().digest, md5LowerHex("new1"));
    dialog.storeTo(copy);
    EXPECT_EQ(passwordDigest(copy), md5LowerHex("new1"));
}

TEST_F(SettingsDialogTest, Defaults_ThenConfirmCorrectsTheFuzzyRounds)
{
    dialog.applyDefaults();
    EXPECT_EQ(edit("edt_userNo")->text(), "carLogin");
    EXPECT_EQ(edit("edt_weight11")->text(), "http://127.0.0.1:44444/getcomm");
    EXPECT_EQ(edit("edt_weight22")->text(), "http://127.0.0.1:44444/getcomm2");
    EXPECT_EQ(edit("edt_weighNumber11")->text(), "1");
    EXPECT_EQ(edit("edt_weighNumber22")->text(), "2");
    EXPECT_EQ(edit("edt_input")->text(), "");
    EXPECT_FALSE(check("ckb_inputLike")->isChecked());
    EXPECT_EQ(edit("edt_inputTimer")->text(), "0");
    EXPECT_FALSE(dialog.confirmed());

    dialog.confirm();
    EXPECT_EQ(edit("edt_inputTimer")->text(), "60");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].base, "https://weigh.example:443/");
    EXPECT_EQ(logins[0].user, "carLogin");
    // The default password comes from the defaults file as its digest only.
    EXPECT_EQ(logins[0].digest, md5LowerHex("908172"));
    EXPECT_EQ(edit("edt_imageUrl")->text(), "https://weigh.example:28888/kelvora/Uploads");
    EXPECT_TRUE(dialog.confirmed());
}

TEST_F(SettingsDialogTest, Defaults_WithoutTheDefaultsFileChangeNothingAndSaySo)
{
    std::filesystem::remove(station.path() / "DefaultSettings.ini");
    ASSERT_FALSE(std::filesystem::exists(QCoreApplication::applicationDirPath().toStdString() + "/DefaultSettings.ini"));
    edit("edt_weight11")->setText(QStringLiteral("http://127.0.0.1:5/getcomm"));
    edit("edt_inputTimer")->setText(QStringLiteral("90"));

    dialog.applyDefaults();
    EXPECT_EQ(prompts.texts(), QStringList{"没有找到默认配置文件 DefaultSettings.ini！"});
    EXPECT_EQ(edit("edt_serverIp")->text(), "http://backend.example:12520/");
    EXPECT_EQ(edit("edt_userNo")->text(), "operator");
    EXPECT_EQ(edit("edt_weight11")->text(), "http://127.0.0.1:5/getcomm");
    EXPECT_EQ(edit("edt_input")->text(), "192.168.1.5");
    EXPECT_TRUE(check("ckb_inputLike")->isChecked());
    EXPECT_EQ(edit("edt_inputTimer")->text(), "90");

    // The kept password still proves the account.
    dialog.confirm();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].base, "http://backend.example:12520/");
    EXPECT_EQ(logins[0].digest, md5LowerHex("secret"));
    StationSettings copy = settings;
    dialog.storeTo(copy);
    EXPECT_EQ(copy.password, settings.password);
}

TEST_F(SettingsDialogTest, Confirm_CorrectsNumbersAndAddresses)
{
    struct Case {
        QString inputTimer, outputTimer, serverIp, imageUrl;
        QString inputTimerAfter, outputTimerAfter, serverIpAfter, imageUrlAfter;
    };
    const std::vector<Case> cases = {
        {"0", "2", "http://b:1", "http://i:8888/up//", "60", "10", "http://b:1/", "http://i:8888/up/"},
        {"59", "60", " http://b:1/ ", "x", "60", "30", " http://b:1/ ", "x"},
        {"60", "59", "http://b/", "", "60", "59", "http://b/", ""},
        {"abc", "3", "http://b/", "/", "abc", "3", "http://b/", ""},
        {"100", "-5", "http://b/", "y/", "100", "10", "http://b/", "y"},
        {"", "x", "http://b/", "", "", "x", "http://b/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputTimer.toStdString() + " " + c.outputTimer.toStdString());
        edit("edt_inputTimer")->setText(c.inputTimer);
        edit("edt_outputTimer")->setText(c.outputTimer);
        edit("edt_serverIp")->setText(c.serverIp);
        edit("edt_imageUrl")->setText(c.imageUrl);
        dialog.confirm();
        EXPECT_EQ(edit("edt_inputTimer")->text(), c.inputTimerAfter);
        EXPECT_EQ(edit("edt_outputTimer")->text(), c.outputTimerAfter);
        EXPECT_EQ(edit("edt_serverIp")->text(), c.serverIpAfter);
        EXPECT_EQ(edit("edt_imageUrl")->text(), c.imageUrlAfter);
    }
}

TEST_F(SettingsDialogTest, Confirm_RefusesAnEmptyAccountAndAFailedLogin)
{
    dialog.show();
    dialog.activateWindow();
    edit("edt_userNo")->setText(QStringLiteral("  "));
    edit("edt_serverIp")->clear();
    dialog.confirm();
    EXPECT_EQ(prompts.texts(), QStringList{"登录账号 不能为空！"});
    EXPECT_TRUE(logins.empty());
    // The corrections made so far stay in the fields.
    EXPECT_EQ(edit("edt_serverIp")->text(), "/");
    EXPECT_FALSE(dialog.confirmed());
    EXPECT_TRUE(dialog.isVisible());

    edit("edt_userNo")->setText(QStringLiteral("operator"));
    loginAccepts = false;
    edit("edt_imageUrl")->setText(QStringLiteral("http://i/"));
    dialog.confirm();
    EXPECT_EQ(prompts.texts().last(), "登录失败！");
    EXPECT_EQ(logins.back().base, "/");
    EXPECT_FALSE(dialog.confirmed());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(waitFor([&] { return edit("edt_password")->hasFocus(); }, 2000));
    // The picture address is only corrected once the login passed.
    EXPECT_EQ(edit("edt_imageUrl")->text(), "http://i/");
    dialog.reject();
}

// In the window the check login runs on a thread of its own: "确认" comes back at once, a
// second press meanwhile checks nothing more, and the answer closes the dialog when it comes.
TEST_F(SettingsDialogTest, Confirm_CheckLoginOnItsOwnThreadLeavesTheDialogAnswering)
{
    QtExchanges exchanges;
    std::promise<bool> answer;
    std::shared_future<bool> answered = answer.get_future().share();
    std::atomic<int> checks{0};
    TFrmConfig_lanecam own(prompts, [&](const std::string&, const std::string&, const std::string&) {
        ++checks;
        return answered.get();
    });
    own.setExchanges(exchanges);
    own.loadFrom(settings, true);
    own.show();
    own.confirm();
    EXPECT_TRUE(own.checking());
    EXPECT_TRUE(own.isVisible());
    own.confirm();
    EXPECT_TRUE(waitFor([&] { return checks == 1; }, 5000));
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    EXPECT_TRUE(waitFor([&] { return ticked; }, 1000));
    EXPECT_FALSE(own.confirmed());

    answer.set_value(true);
    EXPECT_TRUE(waitFor([&] { return own.confirmed(); }, 5000));
    EXPECT_FALSE(own.isVisible());
    EXPECT_EQ(checks, 1);
}

TEST_F(SettingsDialogTest, StoreTo_TrimsTextsButKeepsNumbersAsTyped)
{
    edit("edt_input")->setText(QStringLiteral(" 10.0.0.9 "));
    edit("edt_weighNumber11")->setText(QStringLiteral(" 3 "));
    edit("edt_outputTimer")->setText(QStringLiteral(" 15"));
    check("ckb_outputLike")->setChecked(true);
    check("ckb_inputBagPrint")->setChecked(true);
    StationSettings copy;
    dialog.storeTo(copy);
    EXPECT_EQ(copy.inputIp, "10.0.0.9");
    EXPECT_EQ(copy.weighNumber11, " 3 ");
    EXPECT_EQ(copy.outputTimer, " 15");
    EXPECT_EQ(copy.outputLike, "1");
    EXPECT_EQ(copy.inputLike, "1");
    EXPECT_TRUE(copy.inputBagPrint);
    EXPECT_EQ(copy.printModel, "1");
    EXPECT_EQ(copy.printFlag, "0");
}

TEST_F(SettingsDialogTest, LaterKeys_StableWeighingKeepingAndMonitoringGoThroughTheDialog)
{
    // Shown as stored, and stored as typed: the lanes and the clean-up read them with fallbacks.
    EXPECT_EQ(edit("edt_stableSeconds")->text(), QStringLiteral("2"));
    EXPECT_EQ(edit("edt_journalDays")->text(), QStringLiteral("90"));
    EXPECT_EQ(edit("edt_retentionDays")->text(), QStringLiteral("180"));
    check("ckb_stableWeigh")->setChecked(true);
    edit("edt_stableKg")->setText(QStringLiteral("30"));
    edit("edt_journalMaxMb")->setText(QStringLiteral("800"));
    edit("edt_minFreeGb")->setText(QStringLiteral("5"));
    edit("edt_metricsAddress")->setText(QStringLiteral(" 127.0.0.1:9464 "));
    StationSettings copy;
    dialog.storeTo(copy);
    EXPECT_TRUE(copy.stableWeigh);
    EXPECT_EQ(copy.stableKg, "30");
    EXPECT_EQ(copy.journalMaxMb, "800");
    EXPECT_EQ(copy.minFreeGb, "5");
    EXPECT_EQ(copy.metricsAddress, "127.0.0.1:9464");
}

TEST_F(SettingsDialogTest, ScaleChecks_EmptyIsOffAndTypedValuesAreStored)
{
    EXPECT_EQ(edit("edt_zeroKg")->text(), QString());
    edit("edt_zeroKg")->setText(QStringLiteral("100"));
    edit("edt_jumpKg")->setText(QStringLiteral("200"));
    StationSettings copy;
    copy.tareCheckPercent = "5";
    dialog.storeTo(copy);
    EXPECT_EQ(copy.zeroKg, "100");
    EXPECT_EQ(copy.jumpKg, "200");
    EXPECT_EQ(copy.tareCheckPercent, "") << "the empty field turns the check off";
}

TEST_F(SettingsDialogTest, ClipSeconds_EmptyIsOffAndATypedValueIsStored)
{
    EXPECT_EQ(edit("edt_clipSeconds")->text(), QString());
    StationSettings copy;
    copy.clipSeconds = "10";
    dialog.storeTo(copy);
    EXPECT_EQ(copy.clipSeconds, "") << "the empty field turns clips off";
    edit("edt_clipSeconds")->setText(QStringLiteral(" 10 "));
    dialog.storeTo(copy);
    EXPECT_EQ(copy.clipSeconds, " 10 ") << "kept as typed, like the other figures";
}

TEST_F(SettingsDialogTest, VideoAddresses_ShownWithThePasswordMaskedAndKeptWhenUntouched)
{
    settings.arrivalPlateVideo = "rtsp://admin:pa55word@127.0.0.1:8554/cam1";
    settings.arrivalPanoramaVideo = "rtsp://viewer:k3y@127.0.0.1:8554/cam2";
    settings.leavePlateVideo = "rtsp://admin:other@127.0.0.1:8554/cam11";
    settings.leavePanoramaVideo = "";
    dialog.loadFrom(settings, true);
    EXPECT_EQ(edit("edt_arrivalPlateVideo")->text(), QStringLiteral("rtsp://admin:***@127.0.0.1:8554/cam1"));
    for (const char* name : {"edt_arrivalPlateVideo", "edt_arrivalPanoramaVideo", "edt_leavePlateVideo"})
        EXPECT_FALSE(edit(name)->text().contains(QStringLiteral("pa55word")) || edit(name)->text().contains("k3y")
                     || edit(name)->text().contains("other"))
            << name;
    EXPECT_FALSE(check("ckb_videoUdp")->isChecked());

    // The operator edits three boxes as one types: the path under a kept mask, a new
    // password, and a new address in the empty one; the fourth stays untouched.
    auto type = [this](const char* name, const QString& text) {
        QLineEdit* box = edit(name);
        box->selectAll();
        box->insert(text); // emits textEdited like typing does
    };
    type("edt_arrivalPanoramaVideo", QStringLiteral("rtsp://viewer:***@127.0.0.1:8554/cam2b"));
    type("edt_leavePlateVideo", QStringLiteral(" rtsp://admin:n3w@127.0.0.1:8554/cam11 "));
    type("edt_leavePanoramaVideo", QStringLiteral("rtsp://127.0.0.1:8554/cam12"));
    check("ckb_videoUdp")->setChecked(true);
    StationSettings copy;
    dialog.storeTo(copy);
    EXPECT_EQ(copy.arrivalPlateVideo, "rtsp://admin:pa55word@127.0.0.1:8554/cam1");
    EXPECT_EQ(copy.arrivalPanoramaVideo, "rtsp://viewer:k3y@127.0.0.1:8554/cam2b");
    EXPECT_EQ(copy.leavePlateVideo, "rtsp://admin:n3w@127.0.0.1:8554/cam11");
    EXPECT_EQ(copy.leavePanoramaVideo, "rtsp://127.0.0.1:8554/cam12");
    EXPECT_TRUE(copy.videoUdp);
}

TEST_F(SettingsDialogTest, BrokerPassword_MaskedKeptForTheSameBrokerOnly)
{
    struct Case {
        const char* name;
        QString address;
        QString user;
        QString password; // as left in the box
        std::string stored;
    };
    const std::vector<Case> cases{
        {"left as shown", "mqtts://broker:8883", "plant1.wb1", "***", "s3cret:/@"},
        {"a new one typed", "mqtts://broker:8883", "plant1.wb1", "n3w", "n3w"},
        {"emptied", "mqtts://broker:8883", "plant1.wb1", "", ""},
        {"another broker, mask left", "mqtts://elsewhere:8883", "plant1.wb1", "***", ""},
        {"another user, mask left", "mqtts://broker:8883", "plant1.wb2", "***", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.mqttAddress = "mqtts://broker:8883";
        settings.mqttUser = "plant1.wb1";
        settings.mqttPassword = "s3cret:/@";
        settings.mqttCommands = true;
        dialog.loadFrom(settings, true);
        EXPECT_EQ(edit("edt_mqttPassword")->text(), QStringLiteral("***"));
        EXPECT_TRUE(check("ckb_mqttCommands")->isChecked());
        edit("edt_mqttAddress")->setText(c.address);
        edit("edt_mqttUser")->setText(c.user);
        edit("edt_mqttPassword")->setText(c.password);
        StationSettings copy;
        dialog.storeTo(copy);
        EXPECT_EQ(copy.mqttPassword, c.stored);
        EXPECT_TRUE(copy.mqttCommands);
    }
    settings.mqttPassword.clear();
    dialog.loadFrom(settings, true);
    EXPECT_EQ(edit("edt_mqttPassword")->text(), QString()) << "nothing stored, nothing shown";
}

TEST_F(SettingsDialogTest, ArrivalBuild_HasNoManualTareSetting)
{
    settings.handWorkArrive = true;
    TFrmConfig_lanecam arrival(prompts, [](const std::string&, const std::string&, const std::string&) { return true; });
    arrival.loadFrom(settings, false);
    EXPECT_TRUE(arrival.findChild<QCheckBox*>(QStringLiteral("ckb_handWorkArrive"))->isHidden());
    StationSettings copy;
    copy.handWorkArrive = false;
    arrival.storeTo(copy);
    EXPECT_FALSE(copy.handWorkArrive);
}

TEST_F(SettingsDialogTest, PrinterButtons_FillTheirFieldFromTheChooser)
{
    QString offered;
    dialog.setPrinterChooser([&](QWidget*, QString& name) {
        offered = name;
        name = QStringLiteral("Lane-2 printer");
        return true;
    });
    edit("edt_outputPrinter")->setText(QStringLiteral("old"));
    dialog.findChild<QPushButton*>(QStringLiteral("btn_outputPrinter"))->click();
    EXPECT_EQ(offered, "old");
    EXPECT_EQ(edit("edt_outputPrinter")->text(), "Lane-2 printer");
    EXPECT_EQ(edit("edt_inputPrinter")->text(), "");
}

} // namespace
} // namespace station::test
