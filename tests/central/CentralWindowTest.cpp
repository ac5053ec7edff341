// The console's window against a real Mosquitto started for each test on a free port; the
// stations are played by broker clients of the test (and a mosquitto_sub killed outright for
// a last will), the commands read back by a subscriber of the test.
#include "central/BrokerLink.h"
#include "central/CentralLog.h"
#include "central/CentralPrompts.h"
#include "central/CentralSettingsDialog.h"
#include "central/CentralWindow.h"
#include "central/StationView.h"
#include "central/StationWall.h"
#include "services/MqttClient.h"
#include "support/MosquittoBroker.h"
#include "support/MqttInbox.h"
#include "ShellTestSupport.h"

#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace station::central;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using station::test::waitFor;

// Questions answered in advance; what was shown is kept.
class AnsweringPrompts : public CentralPrompts {
public:
    // Returns at once where a real box would wait, so a click in a test runs through to its end.
    void message(QWidget*, const QString&, const QString& text) override { messages.push_back(text); }
    // Gives the current answerYes to each question. A test changes the flag between clicks to
    // decline one and agree to the next.
    bool confirm(QWidget*, const QString&, const QString& text) override
    {
        questions.push_back(text);
        return answerYes;
    }
    // Takes the queued texts in order. With none left it answers like a cancelled dialog and
    // leaves the value alone.
    bool inputText(QWidget*, const QString&, const QString&, QString& value) override
    {
        if (inputs.empty())
            return false;
        value = inputs.front();
        inputs.pop_front();
        return true;
    }
    std::vector<QString> messages;
    std::vector<QString> questions;
    std::deque<QString> inputs;
    bool answerYes = true;
};

// A broker client of the test: publishes as a station, or reads what the console sends.
class TestClient {
public:
    // Only sets the client up; nothing connects before start(). Each client needs an id of its
    // own, because an MQTT broker closes an existing connection when another one arrives with the
    // same id.
    TestClient(int port, const std::string& id)
    {
        station::MqttSetup setup;
        setup.address = {"127.0.0.1", port, false};
        setup.clientId = id;
        m_client = std::make_unique<station::MqttClient>(setup, m_inbox.callbacks());
    }
    // Returns once the broker has accepted the connection, so a test can publish right after it.
    // The subscription is registered before the client starts. An ASSERT that fails in here leaves
    // this helper only; the test that called it goes on.
    void start(const std::string& subscription = {})
    {
        if (!subscription.empty())
            ASSERT_TRUE(m_client->subscribe(subscription, 1));
        ASSERT_TRUE(m_client->start());
        ASSERT_TRUE(m_inbox.waitConnected());
    }
    // Sent with QoS 1. A retained message is kept by the broker and given to later subscribers;
    // any other reaches only those subscribed at that moment, so the console must already be open
    // for it.
    void publish(const std::string& topic, const std::string& payload, bool retained = false)
    {
        ASSERT_TRUE(m_client->publish(topic, payload, 1, retained)) << topic;
    }
    // Returns a vector of its own, which stays as it is while further messages arrive.
    std::vector<station::MqttMessage> received() const { return m_inbox.messages(); }

private:
    // Declared before the client, which holds callbacks into it. Members are destroyed in reverse
    // order, so the client is gone before its inbox.
    station::test::MqttInbox m_inbox;
    std::unique_ptr<station::MqttClient> m_client;
};

// Milliseconds since the epoch on the wall clock, the unit of the "time" fields in the payloads.
std::int64_t nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

json laneState(const std::string& station, const std::string& lane, const std::string& plate, json alarms = json::array())
{
    return {{"site", "plant1"},  {"station", station},     {"lane", lane},      {"time", nowMs()},
            {"plate", plate},    {"status", "称重完成"},    {"weight", 35.78},   {"stable", true},
            {"curtains", {"0", "0"}}, {"barrier", "closed"}, {"alarms", alarms}};
}

// Encodes a real picture, so that its size in pixels can be chosen freely while the message stays
// small.
std::string jpegOf(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // A new QImage holds undefined pixels until it is filled.
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 60);
    return bytes.toStdString();
}

// Joins all error logs of the console's folder into one text. The error code makes a missing Log
// folder an empty text instead of an exception, so a test can poll this before anything has been
// logged.
std::string errorLog(const fs::path& folder)
{
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder / "Log", ec))
        if (entry.path().filename().string().rfind("ErrorLog_", 0) == 0) {
            std::ifstream in(entry.path());
            text += std::string(std::istreambuf_iterator<char>(in), {});
        }
    return text;
}

class CentralWindowTest : public ::testing::Test {
protected:
    // Starts a broker and writes the settings before any window exists, because the window finds
    // the broker's address and the operator's name in this folder when it is created.
    void SetUp() override
    {
        ASSERT_TRUE(broker.start()) << "mosquitto did not start";
        // Process id and test name keep tests apart that run at the same time.
        folder = fs::temp_directory_path() / ("central-window-" + std::to_string(getpid()) + "-"
                                              + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        CentralSettings settings;
        settings.mqttAddress = "127.0.0.1:" + std::to_string(broker.port());
        settings.operatorName = "张三";
        ASSERT_TRUE(saveCentralSettings(centralSettingsFile(folder), settings));
    }
    void TearDown() override
    {
        // The window goes first, since it still writes to its log while closing; the folder can be
        // removed only after that.
        window.reset();
        fs::remove_all(folder);
    }
    // Opens the console and waits for its connection, so messages that are not retained can be
    // published straight after it. It uses EXPECT because ASSERT cannot leave a function that
    // returns a value.
    CentralWindow& open()
    {
        window = std::make_unique<CentralWindow>(folder, prompts);
        window->resize(1600, 1000);
        window->show();
        EXPECT_TRUE(waitFor([&] { return window->broker().connected(); }));
        return *window;
    }

    station::test::MosquittoBroker broker;
    fs::path folder;
    AnsweringPrompts prompts;
    // Declared last and so destroyed first, while the prompts and the broker it works with still
    // exist.
    std::unique_ptr<CentralWindow> window;
};

} // namespace

TEST_F(CentralWindowTest, WallShowsRetainedStateAndGreysOnTheLastWill)
{
    {
        // This client is gone before the console opens, so the tile of wb1 can come only from what
        // the broker retained.
        TestClient station(broker.port(), "wb1");
        station.start();
        station.publish("lanecam/plant1/wb1/online", "online", true);
        station.publish("lanecam/plant1/wb1/lane/arrival/state", laneState("wb1", "arrival", "闽D11111").dump(), true);
        station.publish("lanecam/plant1/wb1/lane/leave/state", laneState("wb1", "leave", "").dump(), true);
        // Gives the client time to hand its messages over before the end of the block destroys it.
        QThread::msleep(200);
    }
    // A station that dies without a word: a client holding the will, killed outright.
    const pid_t dying = fork();
    // The child becomes mosquitto_sub. If that cannot be started, _exit ends the child at once,
    // without running the test program's own cleanup a second time.
    if (dying == 0) {
        const std::string port = std::to_string(broker.port());
        execlp("mosquitto_sub", "mosquitto_sub", "-h", "127.0.0.1", "-p", port.c_str(), "-i", "wb2-will", "-t",
               "lanecam/plant1/wb2/cmd", "--will-topic", "lanecam/plant1/wb2/online", "--will-payload", "offline",
               "--will-retain", "--will-qos", "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    // A separate client speaks for wb2 and stays connected throughout. It sets the same online
    // topic that the will of the process above is addressed to, so the will later replaces
    // "online" with "offline".
    TestClient wb2(broker.port(), "wb2");
    wb2.start();
    wb2.publish("lanecam/plant1/wb2/online", "online", true);
    wb2.publish("lanecam/plant1/wb2/lane/arrival/state", laneState("wb2", "arrival", "闽D22222").dump(), true);

    CentralWindow& central = open();
    StationWall& wall = central.wall();
    // A tile has five texts: the title, then two lines for each lane, the plate with the weight
    // and below it the status.
    ASSERT_TRUE(waitFor([&] { return wall.tileTexts("plant1/wb1").size() == 5 && wall.tileTexts("plant1/wb2").size() == 5; }));
    const QStringList tile = wall.tileTexts("plant1/wb1");
    EXPECT_EQ(tile[0], QStringLiteral("wb1  plant1"));
    EXPECT_EQ(tile[1], QStringLiteral("进场 闽D11111 35.78吨"));
    EXPECT_EQ(tile[2], QStringLiteral("  称重完成"));
    // An empty plate in a known state reads 无车, while the weight is still shown.
    EXPECT_EQ(tile[3], QStringLiteral("离场 无车 35.78吨"));
    EXPECT_EQ(wall.tileLook("plant1/wb1"), StationWall::Look::Live);
    EXPECT_FALSE(wall.tileRect("plant1/wb1").intersects(wall.tileRect("plant1/wb2")));

    ASSERT_TRUE(waitFor([&] {
        // The will's subscriber must be connected before it dies; it is once the broker has it.
        return central.model().station("plant1/wb2") != nullptr;
    }));
    // Nothing the test can observe says when the broker holds the will, so this is a plain pause.
    QThread::msleep(300);
    // SIGKILL leaves the process no chance to send a DISCONNECT, on which the broker would discard
    // the will instead of publishing it.
    kill(dying, SIGKILL);
    // Collects the killed child so that it does not stay behind as a zombie.
    waitpid(dying, nullptr, 0);
    ASSERT_TRUE(waitFor([&] { return wall.tileLook("plant1/wb2") == StationWall::Look::Grey; }));
    EXPECT_TRUE(wall.tileTexts("plant1/wb2")[0].endsWith(QStringLiteral("离线")));
    // wb1 has been silent as well. That it is still live shows that wb2 turned grey through the
    // will and not through its age.
    EXPECT_EQ(wall.tileLook("plant1/wb1"), StationWall::Look::Live);
}

TEST_F(CentralWindowTest, AlarmListFillsAndItsDecisionsSendTheCommands)
{
    TestClient station(broker.port(), "wb1");
    station.start();
    TestClient reader(broker.port(), "reader");
    // Each + stands for exactly one level, so the reader gets the commands but not the answers on
    // cmd/result. This lets the test count the messages it received.
    reader.start("lanecam/+/+/cmd");
    CentralWindow& central = open();
    station.publish("lanecam/plant1/wb1/online", "online", true);
    // An alarm that arrives inside a lane state, dated a second back so that it sorts below the
    // one from the event.
    station.publish("lanecam/plant1/wb1/lane/leave/state",
                    laneState("wb1", "leave", "闽D33333",
                              json::array({{{"id", "leave-jump-1-1"}, {"kind", "jump"}, {"plate", "闽D33333"},
                                            {"text", "称重数据突变 800kg"}, {"time", nowMs() - 1000}}}))
                        .dump());
    // The second way an alarm reaches the list: an event for the arrival lane, with the alarm's id
    // in "code".
    station.publish("lanecam/plant1/wb1/events",
                    json{{"id", 7}, {"time", nowMs()}, {"lane", "arrival"}, {"kind", "alarm"}, {"code", "arrival-zero-2-1"},
                         {"plate", "闽D44444"}, {"text", "地磅未归零 等待 闽D44444"}}
                        .dump());
    auto* alarms = central.findChild<QTableWidget*>(QStringLiteral("tbl_alarms"));
    ASSERT_TRUE(waitFor([&] { return alarms->rowCount() == 2; }));
    EXPECT_EQ(alarms->item(0, 2)->text(), QStringLiteral("闽D44444")); // newest first
    EXPECT_EQ(alarms->item(1, 3)->text(), QStringLiteral("称重数据突变 800kg"));
    ASSERT_TRUE(waitFor([&] { return central.wall().tileLook("plant1/wb1") == StationWall::Look::Alarm; }));

    // A weighing's alarm is never only acknowledged.
    alarms->selectRow(1);
    // Row 1 is the jump alarm of the leave lane. The click must end in a message to the operator,
    // with no command sent.
    central.findChild<QPushButton*>(QStringLiteral("btnAlarm_acknowledge"))->click();
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0], QStringLiteral("该报警需放行或退回！"));
    // Refused at the confirmation: nothing goes.
    prompts.answerYes = false;
    central.findChild<QPushButton*>(QStringLiteral("btnAlarm_accept"))->click();
    ASSERT_EQ(prompts.questions.size(), 1u);
    EXPECT_TRUE(prompts.questions[0].contains(QStringLiteral("放行")));
    prompts.answerYes = true;
    // The lower bound for the command's time stamp; nowMs() at the check is the upper one.
    const std::int64_t before = nowMs();
    central.findChild<QPushButton*>(QStringLiteral("btnAlarm_accept"))->click();
    // Row 0 is the zero alarm of the arrival lane, which may be acknowledged without a decision.
    alarms->selectRow(0);
    central.findChild<QPushButton*>(QStringLiteral("btnAlarm_acknowledge"))->click();

    // Four clicks were made but two commands arrive: the refused acknowledgement and the declined
    // release sent nothing.
    ASSERT_TRUE(waitFor([&] { return reader.received().size() == 2; }));
    const auto sent = reader.received();
    EXPECT_EQ(sent[0].topic, "lanecam/plant1/wb1/cmd");
    const json accept = json::parse(sent[0].payload);
    const json acknowledge = json::parse(sent[1].payload);
    EXPECT_EQ(accept["action"], "accept");
    EXPECT_EQ(accept["lane"], "leave");
    EXPECT_EQ(accept["alarm"], "leave-jump-1-1");
    // The name comes from the settings file that SetUp wrote.
    EXPECT_EQ(accept["operator"], "张三");
    EXPECT_GE(accept["time"].get<std::int64_t>(), before);
    EXPECT_LE(accept["time"].get<std::int64_t>(), nowMs());
    // Kept to answer the command below; the console matches an answer by this id.
    const std::string id = accept["id"];
    EXPECT_FALSE(id.empty());
    EXPECT_LE(id.size(), 64u);
    EXPECT_EQ(acknowledge["action"], "acknowledge");
    EXPECT_EQ(acknowledge["lane"], "arrival");
    EXPECT_EQ(acknowledge["alarm"], "arrival-zero-2-1");
    // Each command gets an id of its own, otherwise the two answers could not be told apart.
    EXPECT_NE(acknowledge["id"], accept["id"]);

    // The station's answers show against the commands.
    station.publish("lanecam/plant1/wb1/cmd/result",
                    json{{"id", id}, {"ok", true}, {"text", "已放行"}, {"time", nowMs()}}.dump());
    station.publish("lanecam/plant1/wb1/cmd/result",
                    json{{"id", acknowledge["id"]}, {"ok", false}, {"text", "指令已过期"}, {"time", nowMs()}}.dump());
    auto* commands = central.findChild<QTableWidget*>(QStringLiteral("tbl_commands"));
    // The newest command stands on top, so row 0 is the acknowledgement and row 1 the release. The
    // "ok" of the answer picks the word before the station's text.
    ASSERT_TRUE(waitFor([&] {
        return commands->rowCount() == 2 && commands->item(0, 4)->text() == QStringLiteral("拒绝: 指令已过期")
            && commands->item(1, 4)->text() == QStringLiteral("成功: 已放行");
    }));
}

TEST_F(CentralWindowTest, StationViewShowsEventsNewestFirstAndThePicture)
{
    TestClient station(broker.port(), "wb1");
    station.start();
    TestClient reader(broker.port(), "reader");
    reader.start("lanecam/+/+/cmd");
    CentralWindow& central = open();
    station.publish("lanecam/plant1/wb1/lane/arrival/state", laneState("wb1", "arrival", "闽D55555").dump(), true);
    // The station must be known to the model before its view is opened.
    ASSERT_TRUE(waitFor([&] { return central.model().station("plant1/wb1") != nullptr; }));
    StationView* view = central.openStation("plant1/wb1");
    ASSERT_NE(view, nullptr);
    // Indexed by id - 1, so the event with id 4 is "weighed". The picture published below under
    // evidence/4 belongs to that event.
    const char* kinds[] = {"plateRead", "admitted", "guidance", "weighed", "ticketPrinted"};
    for (int id = 1; id <= 5; ++id)
        station.publish("lanecam/plant1/wb1/events",
                        json{{"id", id}, {"time", nowMs()}, {"lane", "arrival"}, {"kind", kinds[id - 1]},
                             {"plate", "闽D55555"}, {"text", "第" + std::to_string(id) + "步"}}
                            .dump());
    station.publish("lanecam/plant1/wb1/evidence/4", jpegOf(640, 360));
    auto* events = view->findChild<QTableWidget*>(QStringLiteral("tbl_events"));
    ASSERT_TRUE(waitFor([&] { return events->rowCount() == 5; }));
    // Ids 1 to 5 arrive in rising order and are listed falling: row 0 shows 5 and row 1 shows 4,
    // the weighing.
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(events->item(row, 0)->text(), QString::number(5 - row));
    EXPECT_EQ(events->item(1, 4)->text(), QStringLiteral("weighed"));
    // The picture appears without any row being selected.
    ASSERT_TRUE(waitFor([&] { return view->shownPicture() == 4; }));

    // Pictures that are no pictures, or larger than any camera's, are not shown.
    station.publish("lanecam/plant1/wb1/evidence/6", std::string("\xff\xd8\xff\xe0", 4) + std::string(2000, 'x'));
    // The bytes begin like a JPEG, so the message gets past the inbox and fails only when the view
    // decodes it. The old picture must give way to the text, and shownPicture() returns 0.
    ASSERT_TRUE(waitFor([&] { return view->findChild<QLabel*>(QStringLiteral("lbl_evidence"))->text() == QStringLiteral("图片无法显示"); }));
    EXPECT_EQ(view->shownPicture(), 0);
    // Few bytes but 5000 pixels wide, so the limit that stops it is the one on the picture's
    // dimensions and not on the message size.
    station.publish("lanecam/plant1/wb1/evidence/7", jpegOf(5000, 8));
    ASSERT_TRUE(waitFor([&] { return central.model().evidence("plant1/wb1", 7) != nullptr; }));
    // shownPicture() is 0 already, so there is no change to wait for. The pause and the event
    // round give a picture shown by mistake the time to appear.
    QThread::msleep(200);
    QApplication::processEvents();
    EXPECT_EQ(view->shownPicture(), 0);
    // Selecting the weighing's row brings its picture back.
    events->selectRow(1);
    ASSERT_TRUE(waitFor([&] { return view->shownPicture() == 4; }));

    // A lane command from the view: opening the barrier, and a text said on the display.
    view->findChild<QPushButton*>(QStringLiteral("btn_openEntry_arrival"))->click();
    // Queued before the click, because the click asks for the text at once and an empty queue
    // would count as cancelled.
    prompts.inputs.push_back(QStringLiteral("请倒车"));
    view->findChild<QPushButton*>(QStringLiteral("btn_say_leave"))->click();
    ASSERT_TRUE(waitFor([&] { return reader.received().size() == 2; }));
    const json open = json::parse(reader.received()[0].payload);
    const json say = json::parse(reader.received()[1].payload);
    EXPECT_EQ(open["action"], "openEntry");
    EXPECT_EQ(open["lane"], "arrival");
    // A command given from the lane itself answers no alarm, so the key is left out.
    EXPECT_FALSE(open.contains("alarm"));
    EXPECT_EQ(say["action"], "say");
    EXPECT_EQ(say["lane"], "leave");
    EXPECT_EQ(say["text"], "请倒车");
}

TEST_F(CentralWindowTest, MalformedMessagesAreIgnoredAndCountedInOneLogLine)
{
    TestClient station(broker.port(), "wb1");
    station.start();
    CentralWindow& central = open();
    // One message for each kind of topic, and several for the lane state. The second is well
    // formed but names wb9 on a topic of wb1, so it may change neither station. The last entry is
    // the one the log line has to name.
    const std::string bad[][2] = {
        {"lanecam/plant1/wb1/lane/arrival/state", "{not json"},
        {"lanecam/plant1/wb1/lane/arrival/state", laneState("wb9", "arrival", "闽D1").dump()}, // another station's
        {"lanecam/plant1/wb1/lane/arrival/state", "{\"time\":\"soon\"}"},
        {"lanecam/plant1/wb1/online", "perhaps"},
        {"lanecam/plant1/wb1/events", "[]"},
        {"lanecam/plant1/wb1/cmd/result", "{\"ok\":1}"},
        {"lanecam/plant1/wb1/evidence/x1", "\xff\xd8"},
    };
    for (const auto& [topic, payload] : bad)
        station.publish(topic, payload);
    // A good message after the bad ones, on the same connection, shows that the console goes on
    // working.
    station.publish("lanecam/plant1/wb1/lane/leave/state", laneState("wb1", "leave", "闽D66666").dump());
    ASSERT_TRUE(waitFor([&] { return central.model().station("plant1/wb1") != nullptr; }));
    // Waited for separately, since the count may reach the window later than the station does.
    ASSERT_TRUE(waitFor([&] { return central.refusedMessages() == std::size(bad); }));
    EXPECT_EQ(central.wall().tileTexts("plant1/wb1")[3], QStringLiteral("离场 闽D66666 35.78吨"));
    // The arrival lane never had a valid state and shows --, unlike 无车 for a known lane without a
    // vehicle.
    EXPECT_EQ(central.wall().tileTexts("plant1/wb1")[1], QStringLiteral("进场 --"));
    window.reset(); // the count is told once, at the latest when the console closes
    const std::string text = errorLog(folder);
    EXPECT_NE(text.find("中心 忽略无效消息 7 条 (共 7 条), 最近: lanecam/plant1/wb1/evidence/x1"), std::string::npos) << text;
    // One line break in the whole log: seven refused messages make one line, not seven.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(CentralSettingsDialog, KeepsThePasswordUnshownAndNeverSendsItToAnotherBroker)
{
    // Shared by the three cases below, so each looks at the last message and not at the number of
    // them.
    AnsweringPrompts prompts;
    const CentralSettings stored{"127.0.0.1:1883", "operator.zhang", "secret", "", "张三"};
    {
        CentralSettingsDialog dialog(stored, prompts);
        auto* password = dialog.findChild<QLineEdit*>(QStringLiteral("edt_mqttPassword"));
        // The box holds a fixed mask in place of the password, so not even its length shows.
        EXPECT_EQ(password->text(), QStringLiteral("***"));
        dialog.findChild<QLineEdit*>(QStringLiteral("edt_operatorName"))->setText(QStringLiteral("李四"));
        dialog.accept();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        // A mask left untouched stands for the stored password, which survives a change of another
        // field.
        EXPECT_EQ(dialog.settings().mqttPassword, "secret");
        EXPECT_EQ(dialog.settings().operatorName, "李四");
    }
    {
        CentralSettingsDialog dialog(stored, prompts);
        // Only the address changes. Accepting now would hand the stored password to a different
        // broker, so the dialog stays open until a password is typed for the new one.
        dialog.findChild<QLineEdit*>(QStringLiteral("edt_mqttAddress"))->setText(QStringLiteral("mqtts://other:8883"));
        dialog.accept();
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(prompts.messages.back(), QStringLiteral("服务器地址已改, 请重新输入密码！"));
        dialog.findChild<QLineEdit*>(QStringLiteral("edt_mqttPassword"))->setText(QStringLiteral("other-secret"));
        dialog.accept();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.settings().mqttPassword, "other-secret");
    }
    {
        CentralSettingsDialog dialog(stored, prompts);
        // An address without a host. It also differs from the stored one while the password is
        // untouched, yet the operator is told about the address itself.
        dialog.findChild<QLineEdit*>(QStringLiteral("edt_mqttAddress"))->setText(QStringLiteral("mqtt://"));
        dialog.accept();
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(prompts.messages.back(), QStringLiteral("服务器地址错误！"));
    }
}

TEST(CentralWindowBroker, ConnectsWithItsUserOverVerifiedTlsAndNeverLogsThePassword)
{
    station::test::MosquittoBroker::Options options;
    // The broker asks for a user and speaks TLS, so the console connects only with the right
    // password and the broker's own CA file.
    options.users = {{"operator.zhang", "s3cret-pass"}};
    options.tls = true;
    station::test::MosquittoBroker broker(options);
    ASSERT_TRUE(broker.start()) << broker.error();
    const fs::path folder = fs::temp_directory_path() / ("central-window-tls-" + std::to_string(getpid()));
    fs::remove_all(folder);
    AnsweringPrompts prompts;
    CentralSettings settings{broker.address(), "operator.zhang", "s3cret-pass", broker.certificates().caFile.string(), "张三"};
    ASSERT_TRUE(saveCentralSettings(centralSettingsFile(folder), settings));
    {
        CentralWindow central(folder, prompts);
        EXPECT_TRUE(waitFor([&] { return central.broker().connected(); }));
    }
    settings.mqttPassword = "wrong-pass";
    ASSERT_TRUE(saveCentralSettings(centralSettingsFile(folder), settings));
    {
        CentralWindow central(folder, prompts);
        // The failed login shows as a disconnect line in the error log, so the log is polled until
        // that line is there.
        EXPECT_TRUE(waitFor([&] { return errorLog(folder).find("中心 与服务器断开") != std::string::npos; }));
        EXPECT_FALSE(central.broker().connected());
    }
    // Covers both runs, the accepted password and the refused one; neither may turn up in an error
    // text.
    const std::string logs = errorLog(folder);
    EXPECT_EQ(logs.find("s3cret"), std::string::npos);
    EXPECT_EQ(logs.find("wrong-pass"), std::string::npos);
    fs::remove_all(folder);
}
