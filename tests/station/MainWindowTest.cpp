/*
 * Drives the whole main window in its Monitor, Arrival and Leave modes against a scripted backend,
 * a simulated camera, video streams and an MQTT broker on the same machine; process control,
 * prompts and the pause of a restart are faked. Settings reach a window through bin/FormLayout.ini
 * in a temporary station folder, so a test writes them before it creates the window. Windows made
 * in one test share the fixture's objects and the folder, much like instances on one station.
 * Answers from other threads arrive through the event loop, so checks on them wait with a limit.
 * The video tests add a stream simulator and measure how long the window thread was held.
 */
#include "RtspStreams.h"
#include "ShellTestSupport.h"
#include "VideoStamp.h"
#include "devices/EvidencePicture.h"
#include "devices/NetcamSdk.h"
#include "printing/CupsPrintSpooler.h"
#include "printing/LibreOfficeRenderer.h"
#include "services/Clock.h"
#include "services/HttpTransport.h"
#include "services/LaneCommands.h"
#include "services/MqttClient.h"
#include "services/SqliteLaneJournal.h"
#include "station/AlarmPanel.h"
#include "station/QtLaneTimer.h"
#include "station/TFrmConfig_lanecam.h"
#include "station/TFrmMain_lanecam.h"
#include "station/VehicleGrid.h"
#include "station/VideoFeed.h"
#include "station/VideoPanel.h"
#include "support/MosquittoBroker.h"
#include "support/MqttInbox.h"
#include "support/ScopedEnv.h"
#include "support/ScriptedHttpServer.h"
#include "support/LoopbackPort.h"
#include "support/TempStation.h"
#include "support/TestCamera.h"
#include "workflow/ArrivalLane.h"
#include "workflow/LeaveLane.h"

#include <QApplication>
#include <QAction>
#include <QBuffer>
#include <QCheckBox>
#include <QDateTime>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace station::test {
namespace {

// A 64×48 picture as a camera sends it.
std::string greenJpeg()
{
    // The size is chosen apart from the streams' 640×360, so a test can tell from a panel's
    // picture size which source it came from.
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    // The buffer writes straight into the byte array, which therefore holds the finished JPEG
    // after save().
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG");
    return jpeg.toStdString();
}

class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest()
    {
        // The backend knows the operator 张三 and has an empty vehicle list. Tests that need more
        // add their own answers.
        server.scriptJson("/api/weigh/json/login", R"({"code":0,"result":{"user":"张三","Client":"c","Token":"t"}})");
        server.scriptJson("/api/weigh/json/query", R"({"code":0,"result":{"list":[]}})");
        processes.programs = {"vantoComm", "lanecam_input"};
        // OUTPUTTIMER is deliberately not a number: the first test checks the interval the lanes
        // fall back to.
        writeSettings("SERVERIP=" + server.url("/") + "\nUSERNO=car\nPASSWORD=pw\nOUTPUTTIMER=abc\n");
    }

    // Replaces the whole file, so a test that calls this loses the fixture's keys and has to
    // repeat the ones it needs, SERVERIP above all. The keys belong to one section, whose heading
    // is added here.
    void writeSettings(const std::string& keys)
    {
        station.writeFile("bin/FormLayout.ini", "[FRMMAIN_LANECAM]\n" + keys);
    }

    std::unique_ptr<TFrmMain_lanecam> create(StationMode mode)
    {
        // The platform is put together from the fixture's own members, so what one window does to
        // processes or prompts is seen by the next one too. The last entry stands in for the pause
        // of a restart: it notes the milliseconds and returns at once.
        return std::make_unique<TFrmMain_lanecam>(
            mode, StationPlatform{transport, processes, cameraSdk, prompts, clock, renderer, spooler,
                                  [this](int ms) { waits.push_back(ms); }});
    }

    template <typename T>
    static T* child(QWidget& window, const char* name)
    {
        // Searches by class as well as by name, so a control that exists as another kind of widget
        // comes back as null.
        return window.findChild<T*>(QString::fromLatin1(name));
    }

    // Answers the settings dialog once it is up: sets a field and presses a button.
    // Presses a button of the settings dialog, waits for the check login it may start (it
    // answers from its own thread), and closes a dialog still open.
    static void pressAndClose(TFrmConfig_lanecam* dialog, const char* buttonName)
    {
        // The click may close and destroy the dialog, so it is followed through a QPointer; a
        // dialog that is gone ends the wait below just as a finished check does.
        QPointer<TFrmConfig_lanecam> shown(dialog);
        dialog->findChild<QPushButton*>(QString::fromLatin1(buttonName))->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !shown || !shown->checking(); }, 10000));
        // A dialog left open would keep the key press that opened it from returning, and the test
        // would hang.
        if (shown && shown->isVisible())
            shown->reject();
    }

    // Has to be called before the F1 key press. That press returns only when the dialog is closed,
    // so the answer is left as a zero timer, which fires in the dialog's own event loop.
    void answerSettingsDialog(const char* field, const QString& text, const char* buttonName)
    {
        // Everything is captured by value, because this function has returned by the time the
        // timer fires.
        QTimer::singleShot(0, [=] {
            auto* dialog = qobject_cast<TFrmConfig_lanecam*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            dialog->findChild<QLineEdit*>(QString::fromLatin1(field))->setText(text);
            pressAndClose(dialog, buttonName);
        });
    }

    // The windows are locals of the tests and are gone before these members, which they use
    // through the platform.
    TempStation station;
    ScriptedHttpServer server;
    CurlHttpTransport transport;
    FakeProcessControl processes;
    NetcamSdk cameraSdk;
    RecordingPrompts prompts;
    SystemClock clock;
    LibreOfficeRenderer renderer;
    CupsPrintSpooler spooler;
    std::vector<int> waits; // written on the restart's thread, read after its answer
};

TEST_F(MainWindowTest, Monitor_BuildsEveryNamedControlAndInitialisesOnShow)
{
    auto window = create(StationMode::Monitor);
    EXPECT_EQ(window->windowTitle(), "Kelvora水泥-车辆管理系统(监控)");
    // The names are looked up together with their widget class, so this also notices a label or
    // field rebuilt as something else.
    for (const char* name :
         {"RzFieldStatus1", "RzFieldStatus2", "RzFieldStatus3", "RzFieldStatus4", "RzFieldStatus5", "Edt_msg",
          "LblShow", "StaticText_AutoGetWeigh11", "StaticText_AutoGetWeigh22"})
        EXPECT_NE(child<QLabel>(*window, name), nullptr) << name;
    for (const char* name : {"edt_inputPlate", "lbl_inputPlate", "last_inputPlate", "weigh_inputPlate",
                             "print_inputPlate", "Edt_weigh11", "Edt_arriveWeigh", "edt_outputPlate",
                             "lbl_outputPlate", "last_outputPlate", "weigh_outputPlate", "print_outputPlate",
                             "Edt_weigh22", "Edt_leaveWeigh"})
        EXPECT_NE(child<QLineEdit>(*window, name), nullptr) << name;
    for (const char* name : {"btnInputPlate", "BtnArrive", "BtnOutputPlate", "BtnLeave", "BtnPrint", "BtnG",
                             "BtnG1", "BtnG2", "BtnG3", "BtnG4"})
        EXPECT_NE(child<QPushButton>(*window, name), nullptr) << name;
    for (const char* name : {"pnl_showList", "pnl_client_left", "pnl_client_client", "rzpnl_inputCamera",
                             "rzpnl_outputCamera", "rzpnl_inputCamera2", "rzpnl_outputCamera2", "rzpnl_inputMsg",
                             "rzpnl_outputMsg", "RzPanel_AutoGetWeigh11", "RzPanel_AutoGetWeigh22", "PnlShow",
                             "TabSheet1", "TabSheet2", "TabSheet3", "AdvGrid1", "AdvGrid2", "AdvGrid3"})
        EXPECT_NE(child<QWidget>(*window, name), nullptr) << name;
    // Creating the Monitor neither starts its timer nor contacts the backend; show() does both.
    // The lane instances differ: Arrival logs in without being shown.
    EXPECT_FALSE(window->Timer1().running());
    EXPECT_TRUE(server.requestsTo("/api/weigh/json/login").empty());

    window->show();
    // The start-up login answers on the lists' thread; the operator's name follows it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return child<QLabel>(*window, "RzFieldStatus2")->text() == "张三"; }, 5000));
    EXPECT_EQ(child<QLabel>(*window, "StaticText_AutoGetWeigh11")->text(), "0 吨");
    EXPECT_EQ(child<QLabel>(*window, "StaticText_AutoGetWeigh22")->text(), "0 吨");
    // The lists ask on their own thread; the window does not wait for the answer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.requestsTo("/api/weigh/json/query").size() == 1u; }, 5000));
    EXPECT_TRUE(window->Timer1().running());
    // A decision interval that is not a number falls back to 10 s.
    EXPECT_EQ(window->arrivalLane()->finishArriveWeigh().interval(), 10000);
    EXPECT_EQ(window->leaveLane()->finishLeaveWeigh().interval(), 10000);
    // The arrival instance is started; the scale service is not needed without addresses.
    EXPECT_EQ(processes.started, std::vector<std::string>{"lanecam_input"});
    EXPECT_FALSE(child<QWidget>(*window, "BtnG")->isVisibleTo(window.get()));
    EXPECT_TRUE(child<QWidget>(*window, "pnl_showList")->isVisibleTo(window.get()));

    // Switching tabs asks the backend again.
    child<QTabWidget>(*window, "RzPageControl1")->setCurrentIndex(2);
    // The count goes from one to exactly two: one change of tab, one question.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.requestsTo("/api/weigh/json/query").size() == 2u; }, 5000));
    window->close();
}

TEST_F(MainWindowTest, Keys_F2AndF3RestartServicesOnlyInTheMonitor)
{
    auto monitor = create(StationMode::Monitor);
    monitor->show();
    // One running process gives F2 something to stop.
    processes.running["vantoComm"] = 1;
    // The key goes to an input field, so the shortcut has to work while the operator is typing a
    // plate.
    QLineEdit* focused = child<QLineEdit>(*monitor, "edt_inputPlate");
    QTest::keyClick(focused, Qt::Key_F2);
    // The stop and the pause run on a thread of their own: the panel is up at once, and the
    // window goes on behind it.
    EXPECT_TRUE(child<QWidget>(*monitor, "PnlShow")->isVisible());
    EXPECT_EQ(child<QLabel>(*monitor, "LblShow")->text(), "正在关闭vantoComm, 请稍等3秒......");
    QTest::keyClick(focused, Qt::Key_F2); // pressed again meanwhile: nothing more
    ASSERT_TRUE(waitFor([&] { return !prompts.messages.empty(); }, 5000));
    EXPECT_EQ(prompts.texts(), QStringList{"vantoComm 服务重启成功！"});
    // A single pause of 3000 ms, the three seconds the panel announced, shows that the second
    // press started no second restart. The single kill below says the same.
    EXPECT_EQ(waits, std::vector<int>{3000});
    EXPECT_EQ(processes.killed, std::vector<std::string>{"vantoComm"});
    EXPECT_TRUE(child<QWidget>(*monitor, "PnlShow")->isHidden());
    // The panel's text is back to its usual wording, ready for the next use.
    EXPECT_EQ(child<QLabel>(*monitor, "LblShow")->text(), "正在处理数据，请稍等......");

    // The status field posts the key itself.
    processes.running["lanecam_input"] = 2;
    // The click only posts the key, so the message comes later and is waited for. With two copies
    // running the answer is a notice.
    QTest::mouseClick(child<QLabel>(*monitor, "RzFieldStatus4"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return prompts.messages.size() == 2; }, 3000));
    EXPECT_EQ(prompts.texts().last(), "lanecam_input 服务正在运行！");
    monitor->close();

    // Both windows share these records, so what the Monitor left is cleared before the Leave
    // instance is judged by them.
    prompts.messages.clear();
    processes.started.clear();
    auto leave = create(StationMode::Leave);
    leave->show();
    QTest::keyClick(child<QLineEdit>(*leave, "edt_outputPlate"), Qt::Key_F2);
    QTest::keyClick(child<QLineEdit>(*leave, "edt_outputPlate"), Qt::Key_F3);
    EXPECT_TRUE(prompts.messages.empty());
    EXPECT_TRUE(processes.started.empty());
    EXPECT_TRUE(child<QWidget>(*leave, "pnl_client_left")->isHidden());
    EXPECT_TRUE(child<QWidget>(*leave, "pnl_showList")->isHidden());
    leave->close();
}

TEST_F(MainWindowTest, SettingsDialog_ConfirmedInLeaveChangesNothing)
{
    auto leave = create(StationMode::Leave);
    leave->show();
    // The start-up login has to be in before the requests are cleared; arriving later, it would be
    // counted as the dialog's.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requestsTo("/api/weigh/json/login").size() == 1u; }, 5000));
    const std::string before = station.readFile("bin/FormLayout.ini");
    server.clearRequests();
    answerSettingsDialog("edt_inputTimer", QStringLiteral("120"), "BtnThree");
    QTest::keyClick(child<QLineEdit>(*leave, "edt_outputPlate"), Qt::Key_F1);
    // The test login still ran, but neither the record nor the file changed.
    EXPECT_EQ(server.requestsTo("/api/weigh/json/login").size(), 1u);
    EXPECT_EQ(leave->settings().inputTimer, "");
    EXPECT_EQ(station.readFile("bin/FormLayout.ini"), before);
    leave->close();
    // Closing must not write either, so the file is compared once more.
    EXPECT_EQ(station.readFile("bin/FormLayout.ini"), before);
}

TEST_F(MainWindowTest, SettingsDialog_ConfirmedInMonitorWritesAndReinitialises)
{
    auto monitor = create(StationMode::Monitor);
    monitor->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requestsTo("/api/weigh/json/login").size() == 1u; }, 5000));
    server.clearRequests();
    answerSettingsDialog("edt_outputTimer", QStringLiteral("60"), "BtnThree");
    QTest::keyClick(child<QLineEdit>(*monitor, "edt_inputPlate"), Qt::Key_F1);
    // The 60 typed in becomes 30, and the same value is in the record, in the file and in the
    // lane, where 30 s is an interval of 30000 ms.
    EXPECT_EQ(monitor->settings().outputTimer, "30");
    EXPECT_NE(station.readFile("bin/FormLayout.ini").find("OUTPUTTIMER=30"), std::string::npos);
    // initStation ran again: the dialog's check login, then the station's own.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.requestsTo("/api/weigh/json/login").size() == 2u; }, 5000));
    EXPECT_EQ(monitor->arrivalLane()->finishArriveWeigh().interval(), 30000);

    // Cancel takes nothing over.
    answerSettingsDialog("edt_outputTimer", QStringLiteral("45"), "BtnCancle");
    QTest::keyClick(child<QLineEdit>(*monitor, "edt_inputPlate"), Qt::Key_F1);
    EXPECT_EQ(monitor->settings().outputTimer, "30");
    monitor->close();
}

TEST_F(MainWindowTest, Close_OnlyTheMonitorWritesSettingsAndWidths)
{
    {
        // The block destroys the Leave window before the files are looked at, so writing in its
        // destructor would be noticed too.
        auto leave = create(StationMode::Leave);
        leave->show();
        leave->close();
    }
    EXPECT_EQ(station.readFile("bin/Gridswidth.ini"), "");
    const std::string before = station.readFile("bin/FormLayout.ini");
    // The key is absent beforehand, so finding it later proves that the Monitor wrote the file.
    EXPECT_EQ(before.find("DEBUG"), std::string::npos);

    auto monitor = create(StationMode::Monitor);
    monitor->show();
    monitor->close();
    EXPECT_NE(station.readFile("bin/FormLayout.ini").find("DEBUG=false"), std::string::npos);
    EXPECT_NE(station.readFile("bin/Gridswidth.ini").find("FRMMAIN_LANECAM!@#ADVGRID1"), std::string::npos);
}

// A backend that does not answer the start-up login holds neither the window nor the lists:
// the window shows and works, and the name and the first list follow the answer.
TEST_F(MainWindowTest, StartupLogin_DoesNotHoldTheWindow)
{
    // Declared before the window, so the server outlives it. The two login answers are used in
    // turn: the first request is held without an answer, the second one succeeds.
    ScriptedHttpServer silent;
    silent.script("/api/weigh/json/login", ScriptedReply::silence());
    silent.scriptJson("/api/weigh/json/login", R"({"code":0,"result":{"user":"张三","Client":"c","Token":"t"}})");
    silent.scriptJson("/api/weigh/json/query", R"({"code":0,"result":{"list":[]}})");
    writeSettings("SERVERIP=" + silent.url("/") + "\nUSERNO=car\nPASSWORD=pw\n");
    auto monitor = create(StationMode::Monitor);
    monitor->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.requestsTo("/api/weigh/json/login").size() == 1u; }, 5000));
    // A zero timer fires only when the event loop goes round, so it shows that the window thread
    // is free while the login hangs.
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticked; }, 1000));
    EXPECT_TRUE(child<QLabel>(*monitor, "RzFieldStatus2")->text().isEmpty());
    // The lists do not ask before the login has been answered.
    EXPECT_TRUE(silent.requestsTo("/api/weigh/json/query").empty());

    // The held login fails when let go; the next initialisation logs in and the lists follow.
    silent.releaseHeld();
    monitor->initStation();
    EXPECT_TRUE(QTest::qWaitFor([&] { return child<QLabel>(*monitor, "RzFieldStatus2")->text() == "张三"; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return silent.requestsTo("/api/weigh/json/query").size() == 1u; }, 5000));
    monitor->close();
}

// The tab's button opens the journal in a window of its own, once; closing the Monitor
// closes it too.
TEST_F(MainWindowTest, JournalTab_OpensItsOwnWindowOnce)
{
    auto monitor = create(StationMode::Monitor);
    monitor->show();
    // Counts visible top-level windows by object name, each adding 0 or 1, so a window that is
    // merely hidden after closing does not count.
    const auto journalWindows = [] {
        int shown = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
            shown += widget->objectName() == QStringLiteral("JournalWindow") && widget->isVisible();
        return shown;
    };
    auto* button = child<QPushButton>(*monitor, "journalOwnWindow");
    button->click();
    button->click();
    EXPECT_EQ(journalWindows(), 1);
    monitor->close();
    EXPECT_EQ(journalWindows(), 0);
}

TEST_F(MainWindowTest, Arrival_WorksHiddenWithoutCloseAndWithoutLists)
{
    auto arrival = create(StationMode::Arrival);
    // Initialised at creation, never shown; the offscreen platform has no tray.
    EXPECT_FALSE(arrival->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.requestsTo("/api/weigh/json/login").size() == 1u; }, 5000));
    // The lists are hidden in this mode, and no query is sent for them.
    EXPECT_TRUE(server.requestsTo("/api/weigh/json/query").empty());
    EXPECT_TRUE(child<QWidget>(*arrival, "pnl_client_client")->isHidden());
    EXPECT_TRUE(child<QWidget>(*arrival, "pnl_showList")->isHidden());
    EXPECT_TRUE(child<QWidget>(*arrival, "btnInputPlate")->isHidden());
    EXPECT_TRUE(processes.started.empty());
    EXPECT_FALSE(arrival->Timer1().running());

    arrival->show();
    // close() returns false and the window stays up, so the test ends the instance through
    // quitFromTray().
    EXPECT_FALSE(arrival->close());
    EXPECT_TRUE(arrival->isVisible());
    arrival->quitFromTray();
    EXPECT_FALSE(arrival->isVisible());
}

TEST_F(MainWindowTest, Decision_TravelsFromTheMonitorToTheLanesOwnInstanceOnce)
{
    processes.running["lanecam_input"] = 1; // the arrival lane is its instance's
    auto monitor = create(StationMode::Monitor);
    monitor->show();
    // Both windows work on the same station folder, so the alarm and the decision travel between
    // them through its journal.
    auto arrival = create(StationMode::Arrival);

    // A separate writer records the alarm under the arrival instance's mode, as if that instance
    // had raised it.
    SqliteLaneJournal journal(JournalSetup{station.path(), "进场服务"}, clock);
    JournalEntry raised;
    raised.timeMs = QDateTime::currentMSecsSinceEpoch();
    raised.lane = JournalLane::Arrival;
    raised.plate = "闽A379NK";
    raised.kind = JournalKind::Alarm;
    // The identifier is built from the lane, the alarm's name, its time and a number. The decision
    // must carry the same one, which is how it is matched to this alarm further down.
    raised.code = alarmId(JournalLane::Arrival, kJumpAlarm.name, raised.timeMs, 1);
    raised.text = "称重数据突变 15000kg → 15300kg";
    journal.record(raised);

    auto* alarms = monitor->findChild<AlarmPanel*>(QStringLiteral("pnl_alarms"));
    ASSERT_NE(alarms, nullptr);
    ASSERT_TRUE(waitFor([&] { return alarms->alarmCount() == 1; }, 10000));
    EXPECT_FALSE(alarms->isHidden());
    alarms->findChild<QTableWidget*>(QStringLiteral("tbl_alarms"))->selectRow(0);
    // The accept button asks twice and the answers are used in this order; the first one appears
    // as the operator in the decision's text.
    prompts.inputs = {QStringLiteral("王工"), QStringLiteral("secret")};
    alarms->findChild<QPushButton*>(QStringLiteral("btnAlarmAccept"))->click();

    JournalFilter decisions;
    decisions.kind = JournalKind::Decision;
    // Reads the database anew at each call, so a wait on it notices rows written in the meantime.
    const auto decided = [&] { return readJournal(journalDatabase(station.path()), decisions); };
    ASSERT_TRUE(waitFor([&] { return !decided().empty(); }, 10000)) << prompts.texts().join(',').toStdString();
    ASSERT_TRUE(waitFor([&] { return alarms->alarmCount() == 0; }, 10000));
    QTest::qWait(2500); // more polls of both instances: nobody takes it again
    const std::vector<JournalRow> rows = decided();
    // The extra time lets a second taker show itself: both instances have had the chance, and
    // there is still one row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].entry.mode, "进场服务") << "taken by the lane's own instance, not the Monitor";
    EXPECT_EQ(rows[0].entry.code, raised.code);
    EXPECT_NE(rows[0].entry.text.find("放行 操作员 王工"), std::string::npos) << rows[0].entry.text;
}

TEST_F(MainWindowTest, CentralRoom_MonitorPublishesAndTheLanesInstanceTakesAnOpenBarrier)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    // The site and station names form the beginning of the topics used below, lanecam/plant1/wb1,
    // and MQTTCOMMANDS=true is set for the command sent later.
    writeSettings("SERVERIP=" + server.url("/") + "\nUSERNO=car\nPASSWORD=pw\nMQTTADDRESS=" + broker.address()
                  + "\nSITENAME=plant1\nSTATIONNAME=wb1\nMQTTCOMMANDS=true\n");
    // Declared before the client that calls into it, so it is destroyed after that client.
    MqttInbox central;
    MqttSetup console;
    console.address = parseMqttAddress(broker.address()).value();
    console.clientId = "operator.zhang";
    MqttClient operatorClient(console, central.callbacks());
    ASSERT_TRUE(operatorClient.subscribe("lanecam/plant1/wb1/#", 1).ok());
    ASSERT_TRUE(operatorClient.start().ok());
    // The console is connected before the first window exists, so it is listening when the station
    // announces itself.
    ASSERT_TRUE(central.waitConnected());

    processes.running["lanecam_input"] = 1; // the arrival lane is its instance's
    auto monitor = create(StationMode::Monitor);
    monitor->show();
    auto arrival = create(StationMode::Arrival);
    // Tells only that something came on the topic; the content is looked at separately.
    const auto heard = [&](const std::string& topic) {
        return waitFor([&] { return !central.messagesOn(topic).empty(); }, 10000);
    };
    ASSERT_TRUE(heard("lanecam/plant1/wb1/online"));
    EXPECT_EQ(central.messagesOn("lanecam/plant1/wb1/online").back().payload, "online");
    ASSERT_TRUE(heard("lanecam/plant1/wb1/lane/arrival/state"));
    ASSERT_TRUE(heard("lanecam/plant1/wb1/lane/leave/state"));

    // The id is the sender's own; the result repeats it, which lets the sender match an answer to
    // its command.
    const std::string command = nlohmann::json{{"id", "central-1"}, {"operator", "张三"},
                                               {"time", QDateTime::currentMSecsSinceEpoch()},
                                               {"action", "openEntry"}, {"lane", "arrival"}}
                                    .dump();
    ASSERT_TRUE(operatorClient.publish("lanecam/plant1/wb1/cmd", command, 1, false).ok());
    ASSERT_TRUE(heard("lanecam/plant1/wb1/cmd/result"));
    const auto result = nlohmann::json::parse(central.messagesOn("lanecam/plant1/wb1/cmd/result").back().payload);
    EXPECT_EQ(result["id"], "central-1");
    EXPECT_EQ(result["ok"], true) << result.dump();

    JournalFilter decisions;
    decisions.kind = JournalKind::Decision;
    // Read once without waiting, so the decision has to be in the journal before the result is
    // published.
    const std::vector<JournalRow> rows = readJournal(journalDatabase(station.path()), decisions);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].entry.mode, "进场服务") << "taken by the lane's own instance, not the Monitor";
    // The text names the operator from the command and marks the order as one from the central
    // room.
    EXPECT_NE(rows[0].entry.text.find("抬杆 操作员 张三 (central"), std::string::npos) << rows[0].entry.text;
    // The command and its answer are journal rows too, and go out as events like every row.
    JournalFilter remote;
    remote.kind = JournalKind::RemoteCommand;
    ASSERT_TRUE(waitFor([&] { return readJournal(journalDatabase(station.path()), remote).size() == 2; }, 10000));
    ASSERT_TRUE(waitFor([&] {
        for (const auto& message : central.messagesOn("lanecam/plant1/wb1/events"))
            if (message.payload.find("\"remoteCommand\"") != std::string::npos)
                return true;
        return false;
    }, 10000));
}

TEST_F(MainWindowTest, NoTray_LaneInstancesStartMinimisedAndStayUnderTheMonitor)
{
    // The offscreen platform has no notification area, as Debian's default desktop has none.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    auto monitor = create(StationMode::Monitor);
    // showAtStart() chooses the window state for the mode: the Monitor comes up maximised, the
    // lane instances minimised.
    monitor->showAtStart();
    EXPECT_TRUE(monitor->isVisible());
    EXPECT_TRUE(monitor->isMaximized());
    EXPECT_FALSE(monitor->isMinimized());

    for (const StationMode mode : {StationMode::Arrival, StationMode::Leave}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto lane = create(mode);
        lane->showAtStart();
        // In the task list, and maximised once the operator takes it from there.
        EXPECT_TRUE(lane->isVisible());
        EXPECT_TRUE(lane->isMinimized());
        // A window state is a set of flags. Minimised and maximised are both set, so taking the
        // window from the task list brings it up maximised.
        EXPECT_TRUE(lane->windowState() & Qt::WindowMaximized);
        // With this attribute the window appears without taking the keyboard from the Monitor.
        EXPECT_TRUE(lane->testAttribute(Qt::WA_ShowWithoutActivating));
        // A second start of the mode does not bring it up over the Monitor.
        lane->bringUp();
        EXPECT_TRUE(lane->isVisible());
        EXPECT_TRUE(lane->isMinimized());
        lane->quitFromTray();
    }
    // The Monitor is unchanged after both instances have come and gone.
    EXPECT_TRUE(monitor->isMaximized());
    monitor->close();
}

TEST_F(MainWindowTest, NoTray_ClosingTheArrivalInstanceAsksFirst)
{
    auto arrival = create(StationMode::Arrival);
    arrival->showAtStart();
    // The first answer is no: the close is refused and the instance goes on. The same call
    // succeeds once the answer is yes.
    prompts.answerYes = false;
    EXPECT_FALSE(arrival->close());
    EXPECT_TRUE(arrival->isVisible());
    EXPECT_EQ(prompts.questions, std::vector<QString>{QStringLiteral("是否确认 退出进场服务？")});
    prompts.answerYes = true;
    EXPECT_TRUE(arrival->close());
    EXPECT_FALSE(arrival->isVisible());
}

TEST_F(MainWindowTest, SettingsDialog_AutoStartWritesAndRemovesTheSessionEntryOnChangeOnly)
{
    // Points the desktop's configuration folder into the temporary station, so the test does not
    // touch the autostart entries of whoever runs it.
    ScopedEnv config("XDG_CONFIG_HOME", (station.path() / "config").string());
    const std::filesystem::path entry = station.path() / "config/autostart/lanecam.desktop";
    // Works like answerSettingsDialog() but sets the check box, and likewise has to be called
    // before F1 is pressed.
    auto answerAutoStart = [](bool on, const char* button) {
        QTimer::singleShot(0, [=] {
            auto* dialog = qobject_cast<TFrmConfig_lanecam*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            dialog->findChild<QCheckBox*>(QStringLiteral("ckb_autoStart"))->setChecked(on);
            pressAndClose(dialog, button);
        });
    };

    // Ticked in a lane instance: the dialog changes nothing there.
    auto leave = create(StationMode::Leave);
    leave->show();
    answerAutoStart(true, "BtnThree");
    QTest::keyClick(child<QLineEdit>(*leave, "edt_outputPlate"), Qt::Key_F1);
    EXPECT_FALSE(std::filesystem::exists(entry));
    leave->close();

    auto monitor = create(StationMode::Monitor);
    monitor->show();
    // Cancel with the box ticked must not create the entry.
    answerAutoStart(true, "BtnCancle");
    QTest::keyClick(child<QLineEdit>(*monitor, "edt_inputPlate"), Qt::Key_F1);
    EXPECT_FALSE(std::filesystem::exists(entry));

    answerAutoStart(true, "BtnThree");
    QTest::keyClick(child<QLineEdit>(*monitor, "edt_inputPlate"), Qt::Key_F1);
    EXPECT_TRUE(monitor->settings().autoStart);
    EXPECT_NE(station.readFile("bin/FormLayout.ini").find("AUTOSTART=true"), std::string::npos);
    // The session starts this Monitor, with this station folder.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_NE(station.readFile("config/autostart/lanecam.desktop")
                  .find("\nExec=env LANECAM_HOME=" + station.path().string() + " " + self + "\n"),
              std::string::npos)
        << station.readFile("config/autostart/lanecam.desktop");

    // Confirmed again without a change: an entry the desktop's own tool edited stays as it is.
    station.writeFile("config/autostart/lanecam.desktop", "[Desktop Entry]\nHidden=true\n");
    answerAutoStart(true, "BtnThree");
    QTest::keyClick(child<QLineEdit>(*monitor, "edt_inputPlate"), Qt::Key_F1);
    // The box was ticked before and is ticked now, so nothing changed and the entry is not written
    // again.
    EXPECT_EQ(station.readFile("config/autostart/lanecam.desktop"), "[Desktop Entry]\nHidden=true\n");

    // Clearing the box is a change, and it removes the entry even though its content is no longer
    // what the station wrote.
    answerAutoStart(false, "BtnThree");
    QTest::keyClick(child<QLineEdit>(*monitor, "edt_inputPlate"), Qt::Key_F1);
    EXPECT_FALSE(monitor->settings().autoStart);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_NE(station.readFile("bin/FormLayout.ini").find("AUTOSTART=false"), std::string::npos);
    // None of these steps, the cancelled one included, showed the operator a message.
    EXPECT_TRUE(prompts.messages.empty());
    monitor->close();
}

TEST_F(MainWindowTest, SettingsDialog_AutoStartThatCannotBeWrittenSaysSoAndStaysOff)
{
    // A file stands where the configuration folder should be.
    station.writeFile("config", "not a folder");
    // The configuration folder is now a plain file, so no autostart folder can be made below it
    // and writing the entry must fail.
    ScopedEnv config("XDG_CONFIG_HOME", (station.path() / "config").string());
    auto monitor = create(StationMode::Monitor);
    monitor->show();
    // The button is pressed without pressAndClose(), so the key press below returns only if the
    // dialog closes by itself in spite of the failure.
    QTimer::singleShot(0, [] {
        auto* dialog = qobject_cast<TFrmConfig_lanecam*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QCheckBox*>(QStringLiteral("ckb_autoStart"))->setChecked(true);
        dialog->findChild<QPushButton*>(QStringLiteral("BtnThree"))->click();
    });
    QTest::keyClick(child<QLineEdit>(*monitor, "edt_inputPlate"), Qt::Key_F1);
    EXPECT_EQ(prompts.texts(), QStringList{"开机自动启动设置失败！"});
    // The setting goes back to off and is stored as off, so the file does not claim an entry that
    // was not made.
    EXPECT_FALSE(monitor->settings().autoStart);
    EXPECT_NE(station.readFile("bin/FormLayout.ini").find("AUTOSTART=false"), std::string::npos);
    EXPECT_NE(station.logText("ErrorLog_").find("开机自动启动设置失败"), std::string::npos);
    monitor->close();
}

TEST_F(MainWindowTest, Timer1_ChecksOnEverySixthTick)
{
    // The scale address makes the scale service one that the Monitor looks after; without an
    // address it is not needed.
    writeSettings("SERVERIP=" + server.url("/") + "\nUSERNO=car\nPASSWORD=pw\nWEIGHT11=http://127.0.0.1:1/getcomm\n");
    auto monitor = create(StationMode::Monitor);
    monitor->show();
    // Showing the window started the arrival instance, so that record is cleared. Both programs
    // are then set as running, which leaves a check nothing to start.
    processes.started.clear();
    processes.running = {{"vantoComm", 1}, {"lanecam_input", 1}};
    // The first list query goes out on the lists' thread when the window shows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.requestsTo("/api/weigh/json/query").empty(); }, 5000));
    // The first query has arrived, so this count is a steady base for the comparisons below.
    const auto queries = server.requestsTo("/api/weigh/json/query").size();
    // The handler is called directly, so the test does not wait for the timer. Five calls only
    // move the counter from 0 to 5.
    for (int tick = 1; tick <= 5; ++tick)
        monitor->Timer1Timer();
    EXPECT_EQ(monitor->watchdogTicks(), 5);
    EXPECT_EQ(server.requestsTo("/api/weigh/json/query").size(), queries);

    processes.running["lanecam_input"] = 0;
    monitor->Timer1Timer();
    // The sixth call does the check and sets the counter back to 0. It starts the one program that
    // is down and leaves the running scale service alone.
    EXPECT_EQ(monitor->watchdogTicks(), 0);
    EXPECT_EQ(processes.started, std::vector<std::string>{"lanecam_input"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.requestsTo("/api/weigh/json/query").size() == queries + 1; }, 5000));
    EXPECT_TRUE(monitor->Timer1().running());
    monitor->close();
}

TEST_F(MainWindowTest, Cameras_PlateEventsAndPicturesReachTheWindowThread)
{
    TestCamera camera;
    writeSettings("SERVERIP=" + server.url("/") + "\nUSERNO=car\nPASSWORD=pw\nINPUTIP=" + camera.address() + "\n");
    // The backend turns the arrival down. The test is about the request reaching it, so no order
    // is needed.
    server.scriptJson("/api/weigh/json/arrive", R"({"code":"111","msg":"没有已付款的订单"})");
    // The window is not shown at all; the camera connects and its pictures are taken all the same.
    auto arrival = create(StationMode::Arrival);
    ASSERT_TRUE(camera.waitForConnections(1));
    camera.sendStatus(true);

    camera.sendFrame(greenJpeg());
    auto* panel = child<VideoPanel>(*arrival, "rzpnl_inputCamera");
    EXPECT_TRUE(waitFor([&] { return !panel->picture().isNull(); }));
    EXPECT_EQ(panel->picture().size(), QSize(64, 48));

    camera.sendPlate("闽A12345");
    ASSERT_TRUE(waitFor([&] { return !server.requestsTo("/api/weigh/json/arrive").empty(); }));
    // The plate is in the body as plain UTF-8 characters, so it can be searched for directly.
    EXPECT_NE(server.requestsTo("/api/weigh/json/arrive")[0].body.find("闽A12345"), std::string::npos);
    EXPECT_EQ(child<QLineEdit>(*arrival, "edt_inputPlate")->text(), "闽A12345");
    arrival->quitFromTray();
}

TEST_F(MainWindowTest, Tray_ShowingAgainKeepsAMaximisedWindowMaximised)
{
    auto monitor = create(StationMode::Monitor);
    // The window is away in two ways, first only minimised and then hidden as well; the same
    // action has to bring it back from both.
    for (const bool hiddenInTray : {false, true}) {
        SCOPED_TRACE(hiddenInTray);
        monitor->showMaximized();
        monitor->showMinimized();
        if (hiddenInTray)
            monitor->hide();
        // Confirms the starting point; the checks below mean something only if the window really
        // was minimised.
        ASSERT_TRUE(monitor->isMinimized());
        monitor->findChild<QAction*>(QStringLiteral("N1"))->trigger();
        EXPECT_TRUE(monitor->isVisible());
        EXPECT_FALSE(monitor->isMinimized());
        EXPECT_TRUE(monitor->isMaximized());
    }
    monitor->close();
}

TEST_F(MainWindowTest, Timer1_HintsTheStateOfAllFourCameras)
{
    auto monitor = create(StationMode::Monitor);
    monitor->show();
    // Ticks 0 to 5 are six calls, and the sixth is the one that checks and writes the hints.
    for (int tick = 0; tick <= 5; ++tick)
        monitor->Timer1Timer();
    // A counter back at 0 shows that the check has run.
    ASSERT_EQ(monitor->watchdogTicks(), 0);
    // No camera address is set, so none was opened.
    for (const char* name : {"rzpnl_inputCamera", "rzpnl_inputCamera2", "rzpnl_outputCamera", "rzpnl_outputCamera2"})
        EXPECT_EQ(child<QWidget>(*monitor, name)->toolTip(), "离线") << name;
    monitor->close();
}

TEST_F(MainWindowTest, OnSiteList_StartsWithItsSortMarkOnThePlateAndTheFirstClickTurnsIt)
{
    auto monitor = create(StationMode::Monitor);
    monitor->show();
    auto* grid = child<VehicleGrid>(*monitor, "AdvGrid1");
    QHeaderView* header = grid->horizontalHeader();
    EXPECT_EQ(header->sortIndicatorSection(), VehicleGrid::ColPlate);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    // A point 10 pixels into the plate column and halfway down the header, in the coordinates of
    // the header's viewport, which is where the click is sent.
    const QPoint plateCaption(header->sectionViewportPosition(VehicleGrid::ColPlate) + 10, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, plateCaption);
    EXPECT_EQ(header->sortIndicatorSection(), VehicleGrid::ColPlate);
    // The column is already sorted upwards, so the first click turns the order. Without the mark
    // at the start, that click would only have set it to ascending.
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    monitor->close();
}

TEST_F(MainWindowTest, PanelSizes_ReadFromTheSettingsAndWrittenOnClose)
{
    writeSettings("SERVERIP=" + server.url("/") + "\nPNL_SHOWLIST=250\nPNL_CLIENT_LEFT=700\nRZPNL_INPUTCAMERA=150\n");
    auto monitor = create(StationMode::Monitor);
    monitor->show();
    EXPECT_EQ(child<QWidget>(*monitor, "pnl_showList")->height(), 250);
    EXPECT_EQ(child<QWidget>(*monitor, "pnl_client_left")->width(), 700);
    EXPECT_EQ(child<QWidget>(*monitor, "rzpnl_inputCamera")->height(), 150);
    // Only the arrival panel's height is in the settings; the leave panel takes the same 150.
    EXPECT_EQ(child<QWidget>(*monitor, "rzpnl_outputCamera")->height(), 150);
    monitor->close();
    const std::string written = station.readFile("bin/FormLayout.ini");
    EXPECT_NE(written.find("PNL_SHOWLIST=250"), std::string::npos);
    EXPECT_NE(written.find("PNL_CLIENT_LEFT=700"), std::string::npos);
    EXPECT_NE(written.find("RZPNL_INPUTCAMERA=150"), std::string::npos);
}

// How late a 10 ms timer of the window thread fires at worst: the longest time the window
// thread was held by something else.
class WindowLateness {
public:
    // Opening a stream on the window thread waits out the handshake and the stream's next key
    // frame (one a second from the simulator), for each of four panels; a refused or wrong
    // address waits out its retries. Below a second the figure is the machine's load, not the
    // station: beside the other tests on two cores, under AddressSanitizer, a free window
    // thread is still seen 100-200 ms late. How late a free window gets is measured by
    // scripts/stall-bench, not here.
    static constexpr long long kHeldMs = 1000;

    WindowLateness()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        // Each firing is measured from the one before, less the interval: a firing 250 ms after
        // the last is 240 ms late. A hold is counted at the first firing after it, so the figure
        // is read once the event loop has run again.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = std::chrono::steady_clock::now();
            const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_last).count() - 10;
            m_worst = std::max<long long>(m_worst, late);
            m_last = now;
        });
        // Set before the timer starts, otherwise the first firing would be measured from the
        // clock's own zero and give a huge figure.
        m_last = std::chrono::steady_clock::now();
        m_timer.start();
    }
    long long worstMs() const { return m_worst; }

private:
    QTimer m_timer;
    std::chrono::steady_clock::time_point m_last;
    long long m_worst = 0;
};

// Wall-clock time, because it is compared with the time stamped into the pictures; the steady
// clock used above has no relation to that.
std::int64_t epochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The simulator's stamp in a shown picture, as its age in milliseconds; -1 when unreadable.
long long pictureAgeMs(const QImage& picture)
{
    if (picture.isNull())
        return -1;
    // The stamp is read from grey values, so colour does not matter. A picture stamped 400 ms ago
    // gives about 400, and a missing or unreadable one gives -1, which callers have to rule out
    // before they compare ages.
    const auto stamp = sim::readStamp([&](int x, int y) { return qGray(picture.pixel(x, y)); }, epochMs());
    return stamp ? epochMs() - *stamp : -1;
}

// A real picture, not a grey or black panel: many different shades below the stamp.
bool hasScene(const QImage& picture)
{
    // Looks at every seventh pixel in both directions, from just under the stamp so that its
    // blocks are not counted. At least four different colours are needed, which an evenly filled
    // panel does not have.
    std::set<QRgb> shades;
    for (int y = sim::kStampBlock + 4; y < picture.height(); y += 7)
        for (int x = 0; x < picture.width(); x += 7)
            shades.insert(picture.pixel(x, y));
    return shades.size() > 3;
}

// Adds a stream simulator with a user and password to the fixture. Tests create their window after
// writing the stream addresses, and can stop or resume single streams while it plays.
class LiveVideoTest : public MainWindowTest {
protected:
    LiveVideoTest()
    {
        sim::RtspStreams::Options options;
        options.user = "admin";
        options.password = kPassword;
        // Camera 1 shows a plate; the other cameras get an empty one.
        streams = std::make_unique<sim::RtspStreams>(options, [](int camera) { return camera == 1 ? "皖A12345" : ""; });
        // An EXPECT and not an ASSERT, because the ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(streams->start());
    }

    // The addresses go in as arrival plate, arrival panorama, leave plate, leave panorama; an
    // empty one leaves that panel without video. Extra settings are placed in front and must end
    // with a line break, or they would run into the first key.
    void writeVideoSettings(const std::string& extra, const std::string& arrivalPlate, const std::string& arrivalPanorama,
                            const std::string& leavePlate, const std::string& leavePanorama)
    {
        writeSettings("SERVERIP=" + server.url("/") + "\nUSERNO=car\nPASSWORD=pw\n" + extra + "ARRIVALPLATEVIDEO="
                      + arrivalPlate + "\nARRIVALPANORAMAVIDEO=" + arrivalPanorama + "\nLEAVEPLATEVIDEO=" + leavePlate
                      + "\nLEAVEPANORAMAVIDEO=" + leavePanorama + "\n");
    }

    static constexpr const char* kPassword = "Yard-s3cret";
    // In the same order as the addresses of writeVideoSettings().
    static constexpr const char* kPanels[] = {"rzpnl_inputCamera", "rzpnl_inputCamera2", "rzpnl_outputCamera",
                                              "rzpnl_outputCamera2"};
    std::unique_ptr<sim::RtspStreams> streams;
};

TEST_F(LiveVideoTest, FourPanels_PlayTheirStreamsWhileTheWindowKeepsWorking)
{
    TestCamera camera;
    writeVideoSettings("INPUTIP=" + camera.address() + "\n", streams->url(1), streams->url(2), streams->url(11),
                       streams->url(12));
    auto window = create(StationMode::Monitor);
    window->show();
    // Started right after show(), so the time in which the streams connect is measured.
    WindowLateness lateness;
    std::vector<VideoPanel*> panels;
    for (const char* name : kPanels)
        panels.push_back(child<VideoPanel>(*window, name));
    // Waits until the slowest of the panels has a picture; 15 s is the limit for all of them
    // together.
    ASSERT_TRUE(waitFor(
        [&] {
            return std::all_of(panels.begin(), panels.end(), [](VideoPanel* p) { return !p->picture().isNull(); });
        },
        15000));
    // Connecting four streams never held the window thread.
    EXPECT_LT(lateness.worstMs(), WindowLateness::kHeldMs);
    for (VideoPanel* panel : panels) {
        SCOPED_TRACE(panel->objectName().toStdString());
        EXPECT_TRUE(waitFor([&] { return panel->stateText().isEmpty(); }, 2000)) << panel->stateText().toStdString();
        EXPECT_EQ(panel->picture().size(), QSize(640, 360));
        // The right size alone could be a blank frame, so the content is looked at as well.
        EXPECT_TRUE(hasScene(panel->picture()));
        // An encoder's very first pictures may be too coarse to read; the next ones are not.
        EXPECT_TRUE(waitFor([&] { return pictureAgeMs(panel->picture()) >= 0; }, 3000));
        const long long age = pictureAgeMs(panel->picture());
        EXPECT_GE(age, 0);
        // A readable age under two seconds shows that the panel follows the stream and does not
        // keep an old picture.
        EXPECT_LT(age, 2000);
    }

    // The camera's plate event keeps its own picture for the records; the panel stays live.
    ASSERT_TRUE(camera.waitForConnections(1));
    camera.sendFrame(greenJpeg());
    // The condition is never true, so this simply lets the window work for half a second, time
    // enough for the 64×48 picture to replace the live one if it were going to.
    waitFor([] { return false; }, 500);
    EXPECT_EQ(panels[0]->picture().size(), QSize(640, 360));
    window->quitFromTray();
}

// A picture is copied only for a panel that will take it: none while the panel is hidden,
// and while a copied one still waits for the window thread, no other.
TEST_F(LiveVideoTest, Pictures_CopiedOnlyWhenThePanelTakesThem)
{
    // The feed is tested without a main window. The panel is declared first, so it outlives the
    // feed that draws into it.
    VideoPanel panel(QStringLiteral("rzpnl_test"));
    panel.resize(320, 180);
    RtspOptions options;
    options.address = streams->url(2);
    VideoFeed feed(&panel, options, {});
    feed.start();
    waitFor([] { return false; }, 1500);
    EXPECT_EQ(feed.copiedFrames(), 0) << "copied for a hidden panel";

    panel.show();
    ASSERT_TRUE(waitFor([&] { return !panel.picture().isNull(); }, 8000));
    // The window thread does not come round for a while: the stream goes on at 15 pictures a
    // second, and one copy waits for it.
    const long long before = feed.copiedFrames();
    // Sleeping blocks the window thread itself. In 700 ms about ten pictures arrive (0.7 × 15),
    // yet at most one may be copied, since nobody fetches it.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_LE(feed.copiedFrames() - before, 1);
    // Once the thread is free again the waiting copy is taken and others follow. More than one
    // beyond the earlier count shows that the wait did not block the feed for good.
    EXPECT_TRUE(waitFor([&] { return feed.copiedFrames() > before + 1; }, 3000)) << "copies stopped for good";
}

TEST_F(LiveVideoTest, LostStream_ShowsOfflineAndComesBackByItself)
{
    // Only the arrival lane's panorama has an address; the other panels stay without video.
    writeVideoSettings("", "", streams->url(2), "", "");
    auto window = create(StationMode::Monitor);
    window->show();
    auto* panel = child<VideoPanel>(*window, "rzpnl_inputCamera2");
    ASSERT_TRUE(waitFor([&] { return !panel->picture().isNull() && panel->stateText().isEmpty(); }, 10000));
    // Panels without an address show what they always did.
    EXPECT_TRUE(child<VideoPanel>(*window, "rzpnl_inputCamera")->stateText().isEmpty());
    EXPECT_TRUE(child<VideoPanel>(*window, "rzpnl_inputCamera")->picture().isNull());

    ASSERT_TRUE(streams->setStreaming(2, false));
    ASSERT_TRUE(waitFor([&] { return panel->stateText() == QStringLiteral("离线"); }, 8000));
    EXPECT_TRUE(panel->picture().isNull()) << "a frozen picture under 离线";
    // The panel must keep showing 离线 while the stream is away, and not flicker between states as
    // the connection is tried again.
    waitFor([] { return false; }, 1500);
    EXPECT_EQ(panel->stateText(), QStringLiteral("离线"));

    // A fresh measurement, so that it covers the reconnection alone.
    WindowLateness lateness;
    ASSERT_TRUE(streams->setStreaming(2, true));
    ASSERT_TRUE(waitFor([&] { return !panel->picture().isNull() && panel->stateText().isEmpty(); }, 8000));
    // The encoder's first pictures after the stream comes back may be too coarse to read.
    EXPECT_TRUE(waitFor([&] { return pictureAgeMs(panel->picture()) >= 0; }, 3000));
    EXPECT_LT(lateness.worstMs(), WindowLateness::kHeldMs);
    window->quitFromTray();
}

TEST_F(LiveVideoTest, PanoramaPicture_IsTheFrameOfTheLanesPlayingPanoramaVideoOnly)
{
    // The arrival lane plays its plate camera only, the leave lane its panorama camera.
    writeVideoSettings("", streams->url(1), "", "", streams->url(12));
    auto window = create(StationMode::Monitor);
    window->show();
    auto* leavePanorama = child<VideoPanel>(*window, "rzpnl_outputCamera2");
    auto* arrivalPlate = child<VideoPanel>(*window, "rzpnl_inputCamera");
    ASSERT_TRUE(waitFor(
        [&] {
            return !leavePanorama->picture().isNull() && leavePanorama->stateText().isEmpty()
                && !arrivalPlate->picture().isNull();
        },
        15000));

    station::RgbPicture picture;
    // The lane has a playing video, but of its plate camera, so the request is refused and not
    // answered with the wrong view.
    EXPECT_FALSE(window->panoramaPicture(CameraLane::Arrival, picture)) << "a plate camera's video is no panorama";
    ASSERT_TRUE(window->panoramaPicture(CameraLane::Leave, picture));
    ASSERT_EQ(picture.width, 640);
    ASSERT_EQ(picture.height, 360);
    // Three bytes a pixel and no padding between rows: 640 × 360 × 3 = 691200.
    ASSERT_EQ(picture.rgb.size(), 640u * 360u * 3u);
    // The copy is the panel's live picture: the scene, and a time stamp that reads as recent
    // (an encoder's very first pictures may be too coarse to read; the next ones are not).
    long long copied = -1;
    EXPECT_TRUE(waitFor(
        [&] {
            // A new copy is taken at each try, as the one before may have been too coarse to read.
            if (!window->panoramaPicture(CameraLane::Leave, picture))
                return false;
            // The first QImage only refers to the bytes in picture, with rows of 640 × 3 = 1920
            // bytes. The conversion makes an image of its own.
            const QImage copy =
                QImage(picture.rgb.data(), picture.width, picture.height, picture.width * 3, QImage::Format_RGB888)
                    .convertToFormat(QImage::Format_RGB32);
            copied = hasScene(copy) ? pictureAgeMs(copy) : -1;
            return copied >= 0;
        },
        5000));
    EXPECT_LT(copied, 5000);

    // A lost stream leaves no frozen frame to pass for the scale as it is now.
    ASSERT_TRUE(streams->setStreaming(12, false));
    ASSERT_TRUE(waitFor([&] { return leavePanorama->stateText() == QStringLiteral("离线"); }, 8000));
    // The refusal is tied to the state of the stream: the same call succeeded a moment ago while
    // the video was playing.
    EXPECT_FALSE(window->panoramaPicture(CameraLane::Leave, picture));
    window->quitFromTray();
}

TEST_F(LiveVideoTest, WrongAddressesAndCredentials_AreShownInThePanelAndThePasswordInNoLog)
{
    const std::string url = streams->url(11, false);
    const std::string hostPort = url.substr(7, url.find("/cam") - 7);
    struct Case {
        const char* panel;
        std::string address;
        QString shown;
    };
    // One failure for each panel: a wrong password, an unknown path, a port nobody listens on, and
    // text that is no stream address. The last one is shown without 离线. The wrong password
    // contains the right one, so the search of the logs at the end finds either.
    const std::vector<Case> cases{
        {"rzpnl_inputCamera", "rtsp://admin:wrong-" + std::string(kPassword) + "@" + hostPort + "/cam11",
         QStringLiteral("离线 用户名或密码错误")},
        {"rzpnl_inputCamera2", "rtsp://admin:" + std::string(kPassword) + "@" + hostPort + "/nowhere",
         QStringLiteral("离线 视频地址错误")},
        {"rzpnl_outputCamera",
         "rtsp://admin:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/cam11",
         QStringLiteral("离线")},
        {"rzpnl_outputCamera2", "admin:" + std::string(kPassword) + "@127.0.0.1", QStringLiteral("视频地址错误")},
    };
    // The cases stand in the order of the panels, so each address reaches the panel its case
    // names.
    writeVideoSettings("", cases[0].address, cases[1].address, cases[2].address, cases[3].address);
    auto window = create(StationMode::Monitor);
    window->show();
    WindowLateness lateness;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.panel);
        auto* panel = child<VideoPanel>(*window, c.panel);
        EXPECT_TRUE(waitFor([&] { return panel->stateText() == c.shown; }, 8000)) << panel->stateText().toStdString();
        EXPECT_TRUE(panel->picture().isNull());
    }
    // Keep retrying a while: still nothing holds the window, and nothing new is logged.
    const std::string logged = station.logText("ErrorLog_");
    waitFor([] { return false; }, 1500);
    EXPECT_LT(lateness.worstMs(), WindowLateness::kHeldMs);
    // The attempts go on, but the log does not grow: a failure that stays the same is written
    // once, not at each try.
    EXPECT_EQ(station.logText("ErrorLog_"), logged);
    window->quitFromTray();

    // The log keeps the user, host and path, enough to find the camera, and puts *** in place of
    // the password.
    EXPECT_NE(logged.find("视频 rtsp://admin:***@" + hostPort + "/cam11 离线 用户名或密码错误"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("视频地址错误"), std::string::npos) << logged;
    for (const std::string& log : {station.logText("ErrorLog_"), station.logText("SuccessLog_"),
                                   station.logText("FailLog_")})
        EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

} // namespace
} // namespace station::test
