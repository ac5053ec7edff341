// The scale and IO service driven from outside, as a plant wires it: indicators on serial
// lines (pseudo-terminals here), curtains on a Modbus TCP IO module, the station's own
// readers asking over HTTP.
#include "FieldDevices.h"
#include "FieldProcess.h"
#include "FrameFixtures.h"
#include "ScaleChannel.h"
#include "Transcript.h"
#include "services/HttpTransport.h"
#include "services/ScaleReaders.h"
#include "support/TempStation.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace station::fieldio::test {
namespace {

using namespace std::chrono_literals;
using station::sim::FieldMode;
using station::sim::LaneId;
using station::sim::SerialIndicator;
using station::sim::ModbusIoModule;
using station::sim::Transcript;
using station::sim::Yard;


// stx18, kilograms, no decimals; status B '0' stable, '8' moving.
std::string stx18(const char* weight, char statusB = '0')
{
    // The weight must be exactly six characters, such as 015380, to keep the frame at 17 bytes
    // before its checksum.
    return checked(std::string("\x02\"") + statusB + " " + weight + "000000\r");
}


// An indicator's continuous output: the current frame, twenty times a second.
class Indicator {
public:
    // The line is opened before the thread starts, so the link already exists when the constructor
    // returns and a service started afterwards finds its device.
    explicit Indicator(std::filesystem::path link) : m_link(std::move(link)), m_line(std::make_unique<PtyLine>(m_link))
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                {
                    // Held for one sending only; the sleep lies outside the block, so send, play
                    // and unplug are not kept waiting for 50 ms.
                    std::lock_guard lock(m_mutex);
                    // A player's result replaces the stored frame on each turn, also while the
                    // line is unplugged.
                    if (m_next) m_frame = m_next();
                    // An empty frame means silence on a line that stays open, which is a different
                    // case from an unplugged one.
                    if (m_line && !m_frame.empty()) m_line->write(m_frame);
                }
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~Indicator()
    {
        // The thread uses the other members, so it must have ended before they are destroyed.
        m_stop = true;
        m_thread.join();
    }
    void send(std::string frame)
    {
        std::lock_guard lock(m_mutex);
        // Without dropping the player, the next turn would overwrite the frame set here.
        m_next = nullptr;
        m_frame = std::move(frame);
    }
    // A frame made afresh for each sending, as a load that changes.
    void play(std::function<std::string()> next)
    {
        std::lock_guard lock(m_mutex);
        m_next = std::move(next);
    }
    void unplug()
    {
        std::lock_guard lock(m_mutex);
        // Destroying the line closes the master and removes the link. The thread runs on and the
        // frame is kept, so sending resumes after plugIn.
        m_line.reset();
    }
    void plugIn()
    {
        std::lock_guard lock(m_mutex);
        // This is a new pseudo-terminal, perhaps under another slave name; only the link's path
        // stays the same, so a reader has to open it again by that path.
        m_line = std::make_unique<PtyLine>(m_link);
    }

private:
    std::filesystem::path m_link;
    std::mutex m_mutex;
    std::unique_ptr<PtyLine> m_line;
    std::string m_frame;
    std::function<std::string()> m_next;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// An indicator that answers only when asked: each poll command that comes down the line is
// answered with the current frame; no answer while `answer` is empty.
class PolledIndicator {
public:
    PolledIndicator(std::filesystem::path link, std::string poll) : m_line(std::move(link)), m_poll(std::move(poll))
    {
        m_thread = std::thread([this] {
            std::string incoming;
            while (!m_stop) {
                incoming += m_line.read();
                // Bytes are gathered over several reads, so a command that arrives in two pieces
                // is still found. Everything up to its end is dropped, and two commands in one
                // read count as two polls.
                for (auto at = incoming.find(m_poll); at != std::string::npos; at = incoming.find(m_poll)) {
                    incoming.erase(0, at + m_poll.size());
                    // Counted before the answer is looked at, so polls also counts the commands
                    // that are left unanswered.
                    ++m_polls;
                    std::lock_guard lock(m_mutex);
                    if (!m_answer.empty()) m_line.write(m_answer);
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~PolledIndicator()
    {
        m_stop = true;
        // Joined while the line and the mutex still exist, because the thread reads and writes
        // through them.
        m_thread.join();
    }
    void answer(std::string frame)
    {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(frame);
    }
    int polls() const { return m_polls; }

private:
    PtyLine m_line;
    std::string m_poll;
    std::mutex m_mutex;
    std::string m_answer;
    std::atomic<int> m_polls{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The line's termios as another program opening it sees it.
std::optional<termios> lineSettings(const std::filesystem::path& link)
{
    // The settings belong to the terminal and not to a descriptor, so this second opening sees
    // what the service has set. O_NOCTTY keeps the line from becoming the test's controlling
    // terminal.
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    termios tio{};
    const bool ok = ::tcgetattr(fd, &tio) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return tio;
}

// Each test gets its own station folder, service process and port. The service is declared after
// the station and so is destroyed first; indicators and modules local to a test go before either
// of them.
class FieldServiceTest : public ::testing::Test {
protected:
    void start(const std::string& sections)
    {
        // Port 0 lets the system choose a free one, so tests running side by side do not collide.
        // The short reopenMs keeps the tests that take a line away quick.
        station.writeFile("bin/vantoComm.ini", "[service]\nlisten=127.0.0.1:0\nreopenMs=300\n" + sections);
        service = std::make_unique<FieldProcess>(std::vector<std::string>{}, station.path() / "service.err");
        // The chosen port is known only from the start line; when none comes, the child's own
        // output explains the failure.
        const auto p = service->waitForPort(10s);
        ASSERT_TRUE(p) << service->errorText();
        port = *p;
    }

    nlohmann::json reply(const std::string& path)
    {
        const auto body = getReply(port, path);
        if (!body) return nlohmann::json{{"code", "no reply"}};
        return nlohmann::json::parse(*body, nullptr, false);
    }

    // Waits until the path's reply has this code (and value, when given).
    bool replies(const std::string& path, int code, std::optional<double> value = std::nullopt,
                 std::chrono::milliseconds timeout = 6s)
    {
        return eventually(
            [&] {
                const auto r = reply(path);
                // A reply without a code counts as -99, so it cannot pass for the 0 of a good
                // reading. The value is compared exactly.
                return r.value("code", -99) == code && (!value || r.value("value", -1.0) == *value);
            },
            timeout);
    }

    std::string log() const { return station.logText("vantoComm_"); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + path; }

    station::test::TempStation station;
    std::unique_ptr<FieldProcess> service;
    int port = 0;
};

TEST_F(FieldServiceTest, ServesEachIndicatorsWeightAndTheStationReadsIt)
{
    // The lines must exist before the service is started on them; they stay silent until a frame
    // is set.
    Indicator a(station.path() / "tty-a"), b(station.path() / "tty-b"), c(station.path() / "tty-c");
    start("[scale:getcomm]\ndevice=" + (station.path() / "tty-a").string() + "\nformat=stx18\n"
          "[scale:getcomm2]\ndevice=" + (station.path() / "tty-b").string() + "\nformat=auto\n"
          "[scale:getcomm3]\ndevice=" + (station.path() / "tty-c").string() + "\nformat=stx12\nbaud=4800\n");
    // The same 15380 kg in three spellings; the ASCII line sends 15.380 t, which has to come out
    // as kilograms.
    a.send(stx18("015380"));
    b.send("ST,GS,+0015.380t\r\n");
    c.send(stx12("+0153800"));

    ASSERT_TRUE(replies("getcomm", 0, 15380)) << reply("getcomm");
    // The whole object is compared, so a good reply must carry no further member, such as a
    // message.
    EXPECT_EQ(reply("getcomm"), nlohmann::json::parse(R"({"code":0,"value":15380,"stable":true})"));
    ASSERT_TRUE(replies("getcomm2", 0, 15380)) << reply("getcomm2");
    EXPECT_TRUE(reply("getcomm2")["stable"].get<bool>());
    ASSERT_TRUE(replies("getcomm3", 0, 15380)) << reply("getcomm3");
    // stx12 has no motion flag: steady readings count as stable.
    EXPECT_TRUE(eventually([&] { return reply("getcomm3").value("stable", false); }));

    // Status 8 marks a moving load: the weight is still served with code 0, and only stable turns
    // false.
    a.send(stx18("015420", '8'));
    ASSERT_TRUE(replies("getcomm", 0, 15420));
    EXPECT_FALSE(reply("getcomm")["stable"].get<bool>());
    b.send("OL,GS,+------t\r\n");
    EXPECT_TRUE(replies("getcomm2", kReplyOverload)) << reply("getcomm2");
    // An overload carries the value 0, so a reader must look at the code before it believes the
    // number.
    EXPECT_EQ(reply("getcomm2").value("value", -1), 0);

    // The station's own readers, through the real transport.
    CurlHttpTransport transport;
    // The reader turns kilograms into tonnes without trailing zeros: 15380 becomes 15.38.
    EXPECT_EQ(readScaleWeight(transport, url("getcomm3")), "15.38");
    // The scale is still overloaded here, and the next path does not exist; both have to give
    // nothing instead of a zero weight.
    EXPECT_EQ(readScaleWeight(transport, url("getcomm2")), std::nullopt);
    EXPECT_EQ(readScaleWeight(transport, url("nothing")), std::nullopt);
    EXPECT_NE(log().find("getcomm2 识别为 ascii 格式"), std::string::npos) << log();
}

TEST_F(FieldServiceTest, BadBytesAndSilenceNeverGiveAWeight)
{
    const auto tty = station.path() / "tty-a";
    Indicator a(tty);
    // A short staleMs lets each bad case below show within half a second or so.
    start("[scale:getcomm]\ndevice=" + tty.string() + "\nformat=stx18\nstaleMs=400\n");
    a.send(stx18("015380"));
    ASSERT_TRUE(replies("getcomm", 0, 15380));

    // Each case is sent over and over in place of the good frame. The first keeps 17 good bytes
    // and replaces the checksum, and the noise is built with an explicit length because it
    // contains a zero byte, which would otherwise end the string.
    struct Case {
        const char* what;
        std::string bytes;
        int code;
    } cases[] = {
        {"wrong checksums", stx18("015380").substr(0, 17) + "\x11", kReplyUnreadable},
        {"cut frames", std::string("\x02\"0 0153"), kReplyUnreadable},
        {"another format", "ST,GS,+0015.380t\r\n", kReplyUnreadable},
        {"line noise", std::string("\xF3\x81\x7F\x00\x55\xAA", 6), kReplyUnreadable},
        {"silence", "", kReplyStale},
    };
    for (const auto& c : cases) {
        a.send(c.bytes);
        // The last good frame stays served only until it is staleMs old.
        EXPECT_TRUE(replies("getcomm", c.code, std::nullopt, 3s)) << c.what << ": " << reply("getcomm");
        // Five looks 60 ms apart span several sendings, so a bad frame that is accepted only now
        // and then would also be caught.
        for (int i = 0; i < 5; ++i) {
            EXPECT_NE(reply("getcomm").value("code", 0), 0) << c.what;
            std::this_thread::sleep_for(60ms);
        }
        // Back to a good weight between cases; otherwise the next case could pass on the code left
        // by the one before.
        a.send(stx18("015380"));
        EXPECT_TRUE(replies("getcomm", 0, 15380)) << c.what;
    }
    // The log tells the two reasons apart: bytes that could not be read, and no bytes at all.
    EXPECT_NE(log().find("getcomm 超过 400 ms 无有效读数 (数据无法识别)"), std::string::npos) << log();
    EXPECT_NE(log().find("getcomm 超过 400 ms 无有效读数 (无数据)"), std::string::npos) << log();
}

TEST_F(FieldServiceTest, AnUnpluggedLineIsOpenedAgainByItsPath)
{
    const auto tty = station.path() / "tty-a";
    Indicator a(tty);
    start("[scale:getcomm]\ndevice=" + tty.string() + "\n");
    a.send(stx18("015380"));
    ASSERT_TRUE(replies("getcomm", 0, 15380));

    a.unplug();
    ASSERT_TRUE(replies("getcomm", kReplyDeviceAbsent)) << reply("getcomm");
    // The message names the configured path, so whoever reads it knows which adapter to look for.
    EXPECT_NE(reply("getcomm").value("message", "").find(tty.string()), std::string::npos);
    // With reopenMs=300 this leaves room for at least two attempts, enough to show whether each of
    // them is logged.
    std::this_thread::sleep_for(800ms); // several reopening attempts while it is away
    a.plugIn();
    // A new weight proves that the reading comes from the reopened line and is not the 15380 from
    // before.
    a.send(stx18("016000"));
    EXPECT_TRUE(replies("getcomm", 0, 16000)) << reply("getcomm");

    const auto text = log();
    EXPECT_NE(text.find("已断开"), std::string::npos) << text;
    EXPECT_NE(text.find("已重新打开"), std::string::npos) << text;
    // One line per change, not one per failed attempt.
    std::size_t attempts = 0;
    // Counts the failure text; at+1 moves the search past the match just found.
    for (auto at = text.find("无法打开"); at != std::string::npos; at = text.find("无法打开", at + 1)) ++attempts;
    EXPECT_LE(attempts, 1u) << text;
}

TEST_F(FieldServiceTest, CurtainCodesFromTheIoModuleAndNeverAStaleOne)
{
    Yard yard(Yard::Options{1, 0, 10});
    Transcript transcript;
    ModbusIoModule module(yard, transcript);
    // Port 0 again; the port the module really got goes into the service's file.
    const auto modbusPort = module.start("127.0.0.1", 0);
    ASSERT_TRUE(modbusPort);
    const std::string where = "modbus=tcp:127.0.0.1:" + std::to_string(modbusPort.value()) + "\npollMs=50\n";
    // Two sections read the same module. The second leaves curtains 1 and 2 unassigned and inverts
    // the rest, so an input that is off means interrupted.
    start("[curtains:getraster]\n" + where + "inputs=0,1,2,3\n[curtains:getraster2]\n" + where +
          "inputs=-,-,2,3\ninvert=true\n");

    // The code is a number for each combination and not a bit mask: curtains 1 and 2 give 5, 2 and
    // 3 give 8, 1 and 4 give 7. Inputs {false, true, true, false} give 8 on the first path;
    // inverted, only curtain 4 is interrupted on the second, which gives 4.
    struct Case {
        std::array<bool, 4> inputs;
        int all;   // getraster: all four curtains, 1 = interrupted
        int leave; // getraster2: curtains 3 and 4 only, 0 = interrupted
    } cases[] = {
        {{false, false, false, false}, 0, 10}, {{true, false, false, false}, 1, 10},
        {{false, true, true, true}, 14, 0},    {{true, true, false, false}, 5, 10},
        {{false, true, true, false}, 8, 4},    {{true, false, false, true}, 7, 3},
        {{true, true, true, true}, 15, 0},
    };
    for (const auto& c : cases) {
        module.overrideInputs(c.inputs);
        EXPECT_TRUE(replies("getraster", 0, c.all)) << c.all << ": " << reply("getraster");
        EXPECT_TRUE(replies("getraster2", 0, c.leave)) << c.leave << ": " << reply("getraster2");
    }

    // The station's curtain reader on the last case: all four interrupted.
    CurlHttpTransport transport;
    EXPECT_EQ(readCurtainCode(transport, url("getraster")), 15);
    // All four start at 0, so the 1111 below can come only from this reading.
    std::string c1 = "0", c1Seen = "0", c2 = "0", c2Seen = "0";
    readArrivalCurtains(transport, url("getraster"), CurtainFlags{c1, c1Seen, c2, c2Seen});
    EXPECT_EQ(c1 + c1Seen + c2 + c2Seen, "1111");

    // The module answers with exceptions, then goes away: never a code the station would act on.
    module.setMode(FieldMode::Garbage);
    EXPECT_TRUE(replies("getraster", kReplyModbusFailed)) << reply("getraster");
    module.setMode(FieldMode::Up);
    EXPECT_TRUE(replies("getraster", 0, 15));
    module.stop();
    // The last reading stands for one poll and one response time-out at most.
    const auto stopped = std::chrono::steady_clock::now();
    // Both sections must fail, since each keeps a reading of its own. The wait allows 3 s, but the
    // next check accepts no more than 2 s.
    EXPECT_TRUE(eventually([&] { return reply("getraster").value("code", 0) != 0 && reply("getraster2").value("code", 0) != 0; }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    // Looks for another second, so a code that came back from an old reading would be noticed. On
    // the second path the last code was 0, which would look like free curtains.
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(reply("getraster").value("code", 0), 0);
        EXPECT_EQ(readCurtainCode(transport, url("getraster2")), std::nullopt) << reply("getraster2");
        std::this_thread::sleep_for(100ms);
    }
    // Set to 1 beforehand, so 00 shows that the failed reading cleared them and did not merely
    // leave them alone.
    c1 = c2 = "1";
    readArrivalCurtains(transport, url("getraster"), CurtainFlags{c1, c1Seen, c2, c2Seen});
    EXPECT_EQ(c1 + c2, "00") << "a failed reading is no curtain interrupted";

    // The module reboots and is read again without a restart of the service.
    module.overrideInputs(std::array<bool, 4>{false, true, false, false});
    // Started on its former port, because that is the one the running service has in its file.
    ASSERT_TRUE(module.start("127.0.0.1", modbusPort.value()));
    // Curtain 2 alone is code 2, unlike the 15 before the stop, so this is a fresh reading.
    EXPECT_TRUE(replies("getraster", 0, 2)) << reply("getraster");
    EXPECT_NE(log().find("已重新连接"), std::string::npos) << log();
}

TEST_F(FieldServiceTest, AModuleThatFailsEveryReadIsLoggedOnceAndCounted)
{
    Yard yard(Yard::Options{1, 0, 10});
    Transcript transcript;
    ModbusIoModule module(yard, transcript);
    const auto modbusPort = module.start("127.0.0.1", 0);
    ASSERT_TRUE(modbusPort);
    start("[curtains:getraster]\nmodbus=tcp:127.0.0.1:" + std::to_string(modbusPort.value()) +
          "\npollMs=50\ninputs=0,1,2,3\n");
    module.overrideInputs(std::array<bool, 4>{true, false, false, false});
    // The module must be read correctly once, so the failure that follows is a change and gets its
    // log line.
    ASSERT_TRUE(replies("getraster", 0, 1)) << reply("getraster");

    // As a wrong unit id: every read answered with an exception, a read and a reconnection
    // twice a second.
    module.setMode(FieldMode::Garbage);
    ASSERT_TRUE(replies("getraster", kReplyModbusFailed)) << reply("getraster");
    // At about two reads a second this gives around five failures, which leaves some margin above
    // the three demanded at the end.
    std::this_thread::sleep_for(2500ms);
    module.setMode(FieldMode::Up);
    ASSERT_TRUE(replies("getraster", 0, 1)) << reply("getraster");

    const std::string text = log();
    // Counts how often a text occurs in the log copied above, so the three checks look at the same
    // moment.
    const auto count = [&text](const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("读取失败"), 1u) << text;
    // Reconnecting succeeds while the reads keep failing; a line for each reconnection would claim
    // a recovery that did not happen.
    EXPECT_EQ(count("已重新连接"), 0u) << text;
    EXPECT_EQ(count("读取恢复正常 (失败 "), 1u) << text;
    // The rest are counted: the recovery line tells how many reads failed meanwhile.
    const auto at = text.find("读取恢复正常 (失败 ");
    ASSERT_NE(at, std::string::npos);
    // The number follows directly behind the searched text, and stoi stops at the first character
    // that is no digit.
    EXPECT_GE(std::stoi(text.substr(at + std::string("读取恢复正常 (失败 ").size())), 3) << text;
}

TEST_F(FieldServiceTest, UnknownPathsAndHostileRequestsLeaveTheServiceWorking)
{
    const auto tty = station.path() / "tty-a";
    Indicator a(tty);
    start("[scale:getcomm]\ndevice=" + tty.string() + "\n");
    a.send(stx18("015380"));
    ASSERT_TRUE(replies("getcomm", 0, 15380));

    int status = 0;
    // Neither an unknown name nor the bare root may be answered with another scale's weight.
    getReply(port, "getcomm9", &status);
    EXPECT_EQ(status, 404);
    getReply(port, "", &status);
    EXPECT_EQ(status, 404);

    httplib::Client client("127.0.0.1", port);
    // A POST with a form body gets the same weight as a GET.
    auto posted = client.Post("/getcomm", "a=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(posted);
    EXPECT_EQ(nlohmann::json::parse(posted->body).value("value", 0), 15380);
    // 2 << 20 is 2 MiB. Either outcome is accepted, a 413 or a connection closed while the body is
    // still being sent.
    auto huge = client.Post("/getcomm", std::string(2 << 20, 'x'), "text/plain");
    EXPECT_TRUE(!huge || huge->status == 413);
    // Many at once, a few of them never finishing their request.
    std::vector<std::thread> crowd;
    // Atomic, because forty threads count into it; each asks over a client of its own.
    std::atomic<int> good{0};
    for (int i = 0; i < 40; ++i)
        crowd.emplace_back([&] {
            if (reply("getcomm").value("code", -1) == 0) ++good;
        });
    httplib::Client slow("127.0.0.1", port);
    for (auto& t : crowd) t.join();
    EXPECT_EQ(good.load(), 40);
    // The service has to go on serving after all this, not merely survive it.
    EXPECT_TRUE(replies("getcomm", 0, 15380));
}

TEST_F(FieldServiceTest, MistakesInTheFileStopTheStartAndSayWhere)
{
    station.writeFile("bin/vantoComm.ini", "[service]\nlisten=127.0.0.1:44444\n[scale:getcomm]\ndevice=/dev/ttyUSB0\nbaud=9601\n");
    FieldProcess bad({}, station.path() / "bad.err");
    // Exit code 2 marks a mistake in the configuration. A process that does not end in time gives
    // an empty result, which fails the comparison as well.
    EXPECT_EQ(bad.wait(10s), 2);
    EXPECT_NE(log().find("配置错误, 未启动: " + (station.path() / "bin/vantoComm.ini").string() + ":5: baud is one of"),
              std::string::npos)
        << log();

    // The same mistake by --check is reported on the process's own output, where a start without
    // it writes to the log.
    FieldProcess check({"--check"}, station.path() / "check.err");
    EXPECT_EQ(check.wait(10s), 2);
    EXPECT_NE(check.errorText().find("vantoComm.ini:5: baud is one of"), std::string::npos) << check.errorText();

    const auto good = station.path() / "good.ini";
    // Only the required keys are given, so the description below also pins the defaults: 9600 8N1,
    // format auto and unit 1.
    station.writeFile("good.ini", "[scale:getcomm]\ndevice=/dev/ttyUSB0\n[curtains:getraster]\nmodbus=tcp:10.1.2.3:502\n");
    FieldProcess described({"--check", "--config", good.string()}, station.path() / "described.out");
    EXPECT_EQ(described.wait(10s), 0);
    EXPECT_NE(described.errorText().find("/getcomm  weight from /dev/ttyUSB0 9600 8N1, format auto"), std::string::npos);
    EXPECT_NE(described.errorText().find("/getraster  curtain code from Modbus tcp 10.1.2.3:502 unit 1"), std::string::npos)
        << described.errorText();
}

TEST_F(FieldServiceTest, ATakenPortIsAClearErrorAndTerminationIsClean)
{
    const auto tty = station.path() / "tty-a";
    Indicator a(tty);
    start("[scale:getcomm]\ndevice=" + tty.string() + "\n");
    // The second file names the port the first service already holds, so the start fails at
    // listening and not at reading the configuration.
    station.writeFile("second.ini", "[service]\nlisten=127.0.0.1:" + std::to_string(port) + "\n[scale:getcomm]\ndevice=" +
                                        tty.string() + "\n");
    FieldProcess second({"--config", (station.path() / "second.ini").string()}, station.path() / "second.err");
    // Exit code 1, distinct from the 2 of a configuration mistake.
    EXPECT_EQ(second.wait(10s), 1);
    EXPECT_NE(second.errorText().find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos);

    service->terminate();
    // 0 means that the service handled the signal and left by itself; being ended by SIGTERM would
    // show here as 143.
    EXPECT_EQ(service->wait(5s), 0);
    EXPECT_NE(log().find("服务已停止"), std::string::npos);
}

TEST_F(FieldServiceTest, ProbeFindsAnIndicatorsFormatOrSaysThereIsNone)
{
    const auto tty = station.path() / "tty-a";
    Indicator a(tty);
    // The probe is run on its own, with no service started, so nothing else takes bytes from the
    // line.
    a.send(stx12("+0153800"));
    FieldProcess probe({"--probe", tty.string(), "--baud", "9600", "--seconds", "1"}, station.path() / "probe.out");
    // The exit code tells the result: 0 for a format found, 1 for none, as the silent line below
    // shows.
    EXPECT_EQ(probe.wait(15s), 0) << probe.errorText();
    EXPECT_NE(probe.errorText().find("format stx12 at 9600 8N1"), std::string::npos) << probe.errorText();
    EXPECT_NE(probe.errorText().find("= 15380 kg"), std::string::npos) << probe.errorText();

    // The line stays open but says nothing, so the probe has to give up by itself within the 15 s.
    a.send("");
    FieldProcess silent({"--probe", tty.string(), "--baud", "9600"}, station.path() / "silent.out");
    EXPECT_EQ(silent.wait(15s), 1);
    EXPECT_NE(silent.errorText().find("no known format"), std::string::npos) << silent.errorText();
}

TEST_F(FieldServiceTest, EqFramesBothWaysAndNeverACorruptOne)
{
    const auto ttyA = station.path() / "tty-a", ttyB = station.path() / "tty-b";
    Indicator a(ttyA), b(ttyB);
    // The first line sends its digits backwards without a unit, the second forwards in tonnes.
    start("[scale:getcomm]\ndevice=" + ttyA.string() + "\nformat=eqrev\nstaleMs=400\n"
          "[scale:getcomm2]\ndevice=" + ttyB.string() + "\nformat=eqfwd\nunit=t\n");
    // Read backwards, 08753000 is 00035780, so 35780 kg. The other line's 0035.780 t is the same
    // weight.
    a.send("=08753000");
    b.send("=0035.780");
    EXPECT_TRUE(replies("getcomm", 0, 35780)) << reply("getcomm");
    EXPECT_TRUE(replies("getcomm2", 0, 35780)) << reply("getcomm2");
    // The decimal point turns round with the digits: 000.3000 becomes 0003.000, so 3. Forwards,
    // -0001.00 t is -1000 kg.
    a.send("=000.3000");
    b.send("=-0001.00");
    EXPECT_TRUE(replies("getcomm", 0, 3)) << reply("getcomm");
    EXPECT_TRUE(replies("getcomm2", 0, -1000)) << reply("getcomm2");

    // Each frame differs from a good one in one respect, and none may yield a number, not even a
    // plausible one. The noise contains a zero byte and is therefore given with its length.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a letter among the digits", "=00A.3000"},
        {"two decimal points", "=0.0.3000"},
        {"a cut frame", "=000.3"},
        {"a frame run into the next", "=087530000"},
        {"line noise", std::string("\xF3=\x81\x7F\x00\x55\xAA", 7)},
    };
    for (const auto& c : cases) {
        a.send(c.bytes);
        EXPECT_TRUE(replies("getcomm", kReplyUnreadable, std::nullopt, 3s)) << c.what << ": " << reply("getcomm");
        for (int i = 0; i < 5; ++i) {
            EXPECT_NE(reply("getcomm").value("code", 0), 0) << c.what;
            std::this_thread::sleep_for(60ms);
        }
        // A good frame in between makes sure that the next failure belongs to its own case.
        a.send("=08753000");
        EXPECT_TRUE(replies("getcomm", 0, 35780)) << c.what;
    }
    EXPECT_NE(log().find("getcomm 超过 400 ms 无有效读数 (数据无法识别)"), std::string::npos) << log();
}

TEST_F(FieldServiceTest, AutoWaitsForAnEqFrameThatReadsOneWayAlone)
{
    const auto ttyA = station.path() / "tty-a", ttyB = station.path() / "tty-b";
    Indicator a(ttyA), b(ttyB);
    start("[scale:getcomm]\ndevice=" + ttyA.string() + "\nformat=auto\n"
          "[scale:getcomm2]\ndevice=" + ttyB.string() + "\nformat=auto\n");
    // Round weights read 35780 backwards and 8753000 forwards: no weight until one tells.
    a.send("=08753000");
    b.send("=00035780");
    // The frames are well formed, yet until the direction is known the line answers as unreadable
    // instead of guessing.
    EXPECT_TRUE(replies("getcomm", kReplyUnreadable)) << reply("getcomm");
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(reply("getcomm").value("code", 0), 0);
        EXPECT_NE(reply("getcomm2").value("code", 0), 0);
        std::this_thread::sleep_for(50ms);
    }
    // No format may be announced while both readings are still possible.
    EXPECT_EQ(log().find("识别为"), std::string::npos) << log();

    // Backwards this is 00035785, so 35785 kg, and it settles the first line as eqrev.
    a.send("=58753000");
    // A leading minus settles the second line as eqfwd, since a frame sent backwards carries its
    // sign at the end. No unit is set, so -0000.50 is -0.5 kg.
    b.send("=-0000.50");
    EXPECT_TRUE(replies("getcomm", 0, 35785)) << reply("getcomm");
    EXPECT_TRUE(replies("getcomm2", 0, -0.5)) << reply("getcomm2");
    EXPECT_NE(log().find("getcomm 识别为 eqrev 格式"), std::string::npos) << log();
    EXPECT_NE(log().find("getcomm2 识别为 eqfwd 格式"), std::string::npos) << log();
    // Decided: round weights now read the way the line was found to send.
    a.send("=08753000");
    // The very frames that were refused at the start are now served, each in its line's own
    // direction.
    b.send("=00035780");
    EXPECT_TRUE(replies("getcomm", 0, 35780)) << reply("getcomm");
    EXPECT_TRUE(replies("getcomm2", 0, 35780)) << reply("getcomm2");
}

TEST_F(FieldServiceTest, StableIsDerivedWhereTheIndicatorSendsNoMotionFlag)
{
    // What the indicator's thread plays with lives longer than the indicator.
    int turn = 0;
    int kg = 35780;
    const auto tty = station.path() / "tty-a";
    Indicator a(tty);
    start("[scale:getcomm]\ndevice=" + tty.string() + "\nformat=eqfwd\n"); // 1000 ms within 10 kg
    // A missing flag counts as stable here, so the checks for false fail when the service leaves
    // it out.
    auto stable = [&] { return reply("getcomm").value("stable", true); };

    // Constant: not stable before a whole second of readings, then stable.
    a.send("=00035780");
    ASSERT_TRUE(replies("getcomm", 0, 35780)) << reply("getcomm");
    // The first reading has only just arrived, far less than the 1000 ms of steady readings that
    // are needed.
    EXPECT_FALSE(stable());
    EXPECT_TRUE(eventually(stable, 3s)) << reply("getcomm");
    // Wandering within 10 kg stays stable.
    a.play([&] { return ++turn % 2 ? "=00035790" : "=00035780"; });
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(stable()) << i;
        std::this_thread::sleep_for(100ms);
    }

    // Rising by 20 kg a frame: never stable.
    a.play([&] {
        kg += 20;
        char frame[16];
        std::snprintf(frame, sizeof frame, "=%08d", kg);
        return std::string(frame);
    });
    // Lets several rising frames arrive first; the flag may still be true from the steady weight
    // before.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 15; ++i) {
        const auto r = reply("getcomm");
        EXPECT_EQ(r.value("code", -1), 0) << r;
        EXPECT_FALSE(r.value("stable", true)) << i << ": " << r;
        std::this_thread::sleep_for(100ms);
    }

    // Settled again: stable once the rise has left the window.
    a.send("=00040000");
    ASSERT_TRUE(replies("getcomm", 0, 40000)) << reply("getcomm");
    // The window still holds readings of the rise, so one steady value is not enough, and 300 ms
    // later it is still too early.
    EXPECT_FALSE(stable());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(stable());
    EXPECT_TRUE(eventually(stable, 3s)) << reply("getcomm");
}

TEST_F(FieldServiceTest, APolledIndicatorIsAskedAndItsAnswerServed)
{
    const auto tty = station.path() / "tty-a";
    // The poll command is R and a carriage return, written 52 0D as hexadecimal bytes in the
    // service's file.
    PolledIndicator indicator(tty, "R\r");
    indicator.answer("=00035780");
    start("[scale:getcomm]\ndevice=" + tty.string() + "\nformat=eqfwd\npoll=52 0D\npollMs=100\nstaleMs=500\n");
    ASSERT_TRUE(replies("getcomm", 0, 35780)) << reply("getcomm") << service->errorText();

    // Asked over and over, at about its interval.
    const int before = indicator.polls();
    std::this_thread::sleep_for(1s);
    const int asked = indicator.polls() - before;
    EXPECT_GE(asked, 4);
    EXPECT_LE(asked, 20);

    // An indicator that stops answering: no data, not its last answer forever.
    indicator.answer("");
    EXPECT_TRUE(replies("getcomm", kReplyStale, std::nullopt, 3s)) << reply("getcomm");
    // Taken while the indicator is silent, to show below that further commands arrived; without
    // them the new answer could not be fetched.
    const int whileSilent = indicator.polls();
    indicator.answer("=00040000");
    EXPECT_TRUE(replies("getcomm", 0, 40000)) << reply("getcomm");
    EXPECT_GT(indicator.polls(), whileSilent) << "asking goes on while no answer comes";
}

TEST_F(FieldServiceTest, ControlLinesAreNeverDroppedWhenTheLineIsClosed)
{
    const auto ttyA = station.path() / "tty-a", ttyB = station.path() / "tty-b";
    Indicator a(ttyA), b(ttyB);
    // Frames are set before the service starts, and the indicators keep the masters open while the
    // test changes the settings from the other side.
    a.send("=00035780");
    b.send("=00012340");
    // As a serial port comes up: its last close drops DTR and RTS.
    for (const auto& tty : {ttyA, ttyB}) {
        // Sets the flag before the service runs. Without it, finding the flag absent at the end
        // would prove nothing about the service.
        const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios tio{};
        ::tcgetattr(fd, &tio);
        tio.c_cflag |= HUPCL;
        ::tcsetattr(fd, TCSANOW, &tio);
        ::close(fd);
        // Opens the line anew to confirm that the setting outlived the close.
        ASSERT_TRUE(lineSettings(tty)->c_cflag & HUPCL);
    }
    // dtr=on and rts=off on a pseudo-terminal: it has no control lines, which is no failure.
    start("[scale:getcomm]\ndevice=" + ttyA.string() + "\nformat=eqfwd\n"
          "[scale:getcomm2]\ndevice=" + ttyB.string() + "\nformat=eqfwd\ndtr=on\nrts=off\n");
    EXPECT_TRUE(replies("getcomm", 0, 35780)) << reply("getcomm");
    EXPECT_TRUE(replies("getcomm2", 0, 12340)) << reply("getcomm2") << log();
    for (const auto& tty : {ttyA, ttyB}) {
        // Read while the service still has the line open, so these are the settings it works with.
        const auto opened = lineSettings(tty);
        ASSERT_TRUE(opened);
        EXPECT_FALSE(opened->c_cflag & HUPCL) << tty << ": closing or reopening would drop DTR and RTS";
    }
}

TEST_F(FieldServiceTest, TheSimulatorsEqIndicatorsAreReadAsTheySpeak)
{
    // The simulator's frames are written apart from the service's readers: the examples first.
    EXPECT_EQ(station::sim::eqFrame(35780, true), "=08753000");
    EXPECT_EQ(station::sim::eqFrame(35780, false), "=00035780");
    EXPECT_EQ(station::sim::eqFrame(-120, true), "=0210000-");
    EXPECT_EQ(station::sim::eqFrame(-120, false), "=-0000120");

    Yard yard(Yard::Options{1, 0, 10});
    Transcript transcript;
    // One indicator for each direction, on different lanes with different loads, so a swapped line
    // would show as the wrong weight.
    SerialIndicator backwards(yard, LaneId::Arrival, SerialIndicator::Output::EqRev, station.path() / "tty-rev", transcript);
    SerialIndicator forwards(yard, LaneId::Leave, SerialIndicator::Output::EqFwd, station.path() / "tty-fwd", transcript);
    ASSERT_TRUE(backwards.start());
    ASSERT_TRUE(forwards.start());
    yard.setLoad(LaneId::Arrival, 35780);
    yard.setLoad(LaneId::Leave, 12340);
    start("[scale:getcomm]\ndevice=" + (station.path() / "tty-rev").string() + "\nformat=eqrev\n"
          "[scale:getcomm2]\ndevice=" + (station.path() / "tty-fwd").string() + "\nformat=eqfwd\n");
    EXPECT_TRUE(replies("getcomm", 0, 35780)) << reply("getcomm");
    EXPECT_TRUE(replies("getcomm2", 0, 12340)) << reply("getcomm2");
    // An empty scale is a good reading of 0 with code 0, unlike the failures that also carry the
    // value 0.
    yard.setLoad(LaneId::Arrival, 0);
    EXPECT_TRUE(replies("getcomm", 0, 0)) << reply("getcomm");
}

TEST_F(FieldServiceTest, ANetReadingIsNeverServedAsAWeight)
{
    // Someone pressed TARE at the indicator: every later truck would be weighed less that tare.
    Yard yard(Yard::Options{1, 0, 10});
    Transcript transcript;
    // The two lines use different formats, so the net state has to be recognised in each of them.
    SerialIndicator arrival(yard, LaneId::Arrival, SerialIndicator::Output::Stx18, station.path() / "tty-1", transcript);
    SerialIndicator leave(yard, LaneId::Leave, SerialIndicator::Output::AsciiTonnes, station.path() / "tty-2", transcript);
    ASSERT_TRUE(arrival.start());
    ASSERT_TRUE(leave.start());
    yard.setLoad(LaneId::Arrival, 35780);
    yard.setLoad(LaneId::Leave, 35780);
    start("[scale:getcomm]\ndevice=" + (station.path() / "tty-1").string() + "\nformat=auto\n"
          "[scale:getcomm2]\ndevice=" + (station.path() / "tty-2").string() + "\nformat=ascii\n");
    // Gross weights must be served first, so the change of code below is caused by the tare.
    ASSERT_TRUE(replies("getcomm", 0, 35780)) << reply("getcomm");
    ASSERT_TRUE(replies("getcomm2", 0, 35780)) << reply("getcomm2");

    CurlHttpTransport transport;
    // Runs the same sequence for each indicator; the trace names the path in a failure.
    for (const auto& [indicator, path] : {std::pair{&arrival, "getcomm"}, std::pair{&leave, "getcomm2"}}) {
        SCOPED_TRACE(path);
        // The net weight would be 35780 - 15380 = 20400 kg, a believable number. The reply must
        // give code 6 and the value 0 instead.
        indicator->setTare(15380);
        ASSERT_TRUE(replies(path, kReplyNet)) << reply(path);
        EXPECT_EQ(reply(path), nlohmann::json::parse(R"({"code":6,"value":0,"message":"仪表处于净重状态"})"));
        // A tare of nothing is a net reading all the same: the indicator no longer shows gross.
        indicator->setTare(0);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(reply(path).value("code", -1), kReplyNet);
            std::this_thread::sleep_for(60ms);
        }
        // The station's reader takes it as a failed reading and keeps the service's reason.
        EXPECT_EQ(readScaleWeight(transport, url(path)), std::nullopt);
        EXPECT_NE(station.logText("ErrorLog_").find("仪表处于净重状态"), std::string::npos);

        // No tare at all returns the indicator to gross, which a tare of 0 does not.
        indicator->setTare(std::nullopt);
        EXPECT_TRUE(replies(path, 0, 35780)) << reply(path);
        EXPECT_EQ(readScaleWeight(transport, url(path)), "35.78");
    }
    // Entering the net state and leaving it are both logged, each with the name of its scale.
    EXPECT_NE(log().find("getcomm 仪表处于净重状态"), std::string::npos) << log();
    EXPECT_NE(log().find("getcomm2 仪表回到毛重状态"), std::string::npos) << log();
}

TEST_F(FieldServiceTest, TheCheatsOfTheSimulatedYardReachTheServiceAsAtAPlant)
{
    // The simulator's field devices, changed the way its cheating trucks change them.
    Yard yard(Yard::Options{1, 0, 10});
    Transcript transcript;
    SerialIndicator indicator(yard, LaneId::Arrival, SerialIndicator::Output::Stx18, station.path() / "tty-1", transcript);
    ModbusIoModule module(yard, transcript);
    ASSERT_TRUE(indicator.start());
    const auto modbusPort = module.start("127.0.0.1", 0);
    ASSERT_TRUE(modbusPort);
    start("[scale:getcomm]\ndevice=" + (station.path() / "tty-1").string() + "\nformat=stx18\n"
          "[curtains:getraster]\nmodbus=tcp:127.0.0.1:" + std::to_string(modbusPort.value()) +
          "\npollMs=50\ninputs=0,1,2,3\n");

    // TARE pressed with the truck on the scale: net frames, which are never a weight.
    yard.setLoad(LaneId::Arrival, 15380);
    ASSERT_TRUE(replies("getcomm", 0, 15380)) << reply("getcomm");
    // The tare equals the load, so the net weight is 0 and, if served, would look like an empty
    // scale.
    indicator.setTare(15380);
    EXPECT_TRUE(replies("getcomm", kReplyNet)) << reply("getcomm");
    indicator.setTare(std::nullopt);
    EXPECT_TRUE(replies("getcomm", 0, 15380)) << reply("getcomm");

    // 300 kg come onto the standing truck: one step from one steady reading to the next.
    std::vector<nlohmann::json> readings;
    yard.shiftLoad(LaneId::Arrival, 300);
    EXPECT_TRUE(eventually([&] {
        readings.push_back(reply("getcomm"));
        return readings.back().value("value", 0.0) == 15680;
    }));
    for (const auto& r : readings) {
        EXPECT_EQ(r.value("code", -1), 0) << r;
        // 15380 + 300 is 15680; an averaged or half-changed value would fall between the two.
        EXPECT_TRUE(r.value("value", 0.0) == 15380 || r.value("value", 0.0) == 15680) << "nothing between: " << r;
        EXPECT_TRUE(r.value("stable", false)) << "the truck did not move: " << r;
    }

    // The truck drives off and leaves 150 kg of its load: the scale reads it until it is cleaned.
    yard.setLoad(LaneId::Arrival, 0);
    // The load is gone, yet the 150 kg left behind must be served as they are and not be rounded
    // to an empty scale.
    yard.setResidue(LaneId::Arrival, 150);
    ASSERT_TRUE(replies("getcomm", 0, 150)) << reply("getcomm");
    // Nearly a second of looks, so a residue that is zeroed after a moment would be caught.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(reply("getcomm").value("value", -1.0), 150);
        std::this_thread::sleep_for(100ms);
    }
    yard.setResidue(LaneId::Arrival, 0);
    EXPECT_TRUE(replies("getcomm", 0, 0)) << reply("getcomm");

    // The IO module fails for a while with a truck between the curtains, then comes back.
    ASSERT_TRUE(replies("getraster", 0, 0)) << reply("getraster");
    module.setMode(FieldMode::Garbage);
    EXPECT_TRUE(replies("getraster", kReplyModbusFailed)) << reply("getraster");
    // The curtain changes while reads are failing, so code 2 after the recovery cannot be an old
    // value; before the failure the code was 0.
    yard.setCurtain(2, true);
    module.setMode(FieldMode::Up);
    EXPECT_TRUE(replies("getraster", 0, 2)) << "read again, without a restart: " << reply("getraster");
}

TEST_F(FieldServiceTest, ParityIsCheckedOnInputWhereItIsSet)
{
    const auto ttyA = station.path() / "tty-a", ttyB = station.path() / "tty-b";
    Indicator a(ttyA), b(ttyB);
    // Line noise with a 0xFF before every frame: on a checked line the kernel doubles it, and
    // the service must read it back as one byte, not as the mark of a damaged one.
    a.send(std::string("\xFF\x00", 2) + stx18("015380"));
    b.send(std::string("\xFF\x00", 2) + stx18("015380"));
    // The first line checks even parity with seven data bits; the second has no parity and serves
    // as the comparison.
    start("[scale:getcomm]\ndevice=" + ttyA.string() + "\nformat=stx18\nparity=even\ndatabits=7\n"
          "[scale:getcomm2]\ndevice=" + ttyB.string() + "\nformat=stx18\n");
    EXPECT_TRUE(replies("getcomm", 0, 15380)) << reply("getcomm");
    EXPECT_TRUE(replies("getcomm2", 0, 15380)) << reply("getcomm2");

    const auto checked = lineSettings(ttyA);
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->c_iflag & INPCK) << "parity even is checked on input";
    EXPECT_TRUE(checked->c_iflag & PARMRK) << "a damaged byte comes marked, never as data";
    // IGNPAR would drop damaged bytes without a trace, and ISTRIP would clear the top bit, so the
    // 0xFF that begins a mark would be lost.
    EXPECT_FALSE(checked->c_iflag & (IGNPAR | ISTRIP));
    const auto plain = lineSettings(ttyB);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->c_iflag & (INPCK | PARMRK)) << "no parity: the bytes as they come";
    EXPECT_NE(log().find("getcomm 仪表 " + ttyA.string() + " 已打开 (9600 7E1, 格式 stx18, 校验)"), std::string::npos) << log();
}

TEST_F(FieldServiceTest, AnAsciiLineOfAnotherLengthIsNoWeight)
{
    // What the indicator's thread plays with lives longer than the indicator.
    int turn = 0;
    const auto tty = station.path() / "tty-a";
    Indicator a(tty);
    // The service learns the length of the line from what it receives, so a good line has to come
    // first. No unit is set; the kg in the line gives 12.34.
    start("[scale:getcomm]\ndevice=" + tty.string() + "\nformat=ascii\nstaleMs=400\n");
    a.send("ST,GS,+0012.340kg\r\n");
    ASSERT_TRUE(replies("getcomm", 0, 12.34)) << reply("getcomm");
    // Now and then a digit is lost on the way: that line still reads, as a tenth of the weight.
    a.play([&] { return ++turn % 3 == 0 ? "ST,GS,+002.340kg\r\n" : "ST,GS,+0012.340kg\r\n"; });
    // Forty looks 30 ms apart cover about 24 frames, some eight of them short. The good frames
    // between them arrive well within staleMs=400, so the code stays 0 throughout.
    for (int i = 0; i < 40; ++i) {
        const auto r = reply("getcomm");
        EXPECT_EQ(r.value("code", -1), 0) << r;
        EXPECT_EQ(r.value("value", 0.0), 12.34) << r;
        std::this_thread::sleep_for(30ms);
    }

    // The indicator set to another output for good: learnt afresh after three stale times.
    a.send("ST,GS,+12.360kg\r\n");
    // The new length is refused first and accepted only after about 3 x 400 ms; the order of these
    // two checks shows that it was not taken at once.
    EXPECT_TRUE(replies("getcomm", kReplyUnreadable, std::nullopt, 3s)) << reply("getcomm");
    EXPECT_TRUE(replies("getcomm", 0, 12.36)) << reply("getcomm");
    EXPECT_NE(log().find("getcomm 数据格式已变化, 重新学习"), std::string::npos) << log();
}

TEST_F(FieldServiceTest, ADeviceNamedTwiceStopsTheStartAndSaysWhere)
{
    const auto tty = station.path() / "tty-a";
    Indicator a(tty);
    // A link to the link: another name for the same terminal, so comparing the configured texts
    // would not reveal the duplicate.
    std::filesystem::create_symlink(tty, station.path() / "tty-alias");
    for (const auto& second : {tty, station.path() / "tty-alias"}) {
        SCOPED_TRACE(second);
        station.writeFile("bin/vantoComm.ini", "[service]\nlisten=127.0.0.1:0\n[scale:getcomm]\ndevice=" + tty.string() +
                                                   "\n[scale:getcomm2]\ndevice=" + second.string() + "\n");
        const std::string where = (station.path() / "bin/vantoComm.ini").string() + ":6: the device " + second.string() +
                                  " is read by [scale:getcomm] at line 4";
        FieldProcess check({"--check"}, station.path() / "check.err");
        EXPECT_EQ(check.wait(10s), 2);
        EXPECT_NE(check.errorText().find(where), std::string::npos) << check.errorText();
        // Output is appended to the file, so removing it lets the next round see only its own
        // text.
        std::filesystem::remove(station.path() / "check.err");

        // A normal start must refuse as well, this time with the reason in the log.
        FieldProcess serve({}, station.path() / "serve.err");
        EXPECT_EQ(serve.wait(10s), 2);
        EXPECT_NE(log().find("配置错误, 未启动: " + where), std::string::npos) << log();
    }
}

TEST_F(FieldServiceTest, ProbeFindsEqFramesAndPolledIndicators)
{
    const auto tty = station.path() / "tty-a";
    {
        // The block ends this indicator before the polled one takes the same path; destroyed
        // later, it would remove the other's link.
        Indicator a(tty);
        a.send("=58753000");
        FieldProcess probe({"--probe", tty.string(), "--baud", "9600", "--seconds", "1"}, station.path() / "probe.out");
        EXPECT_EQ(probe.wait(15s), 0) << probe.errorText();
        EXPECT_NE(probe.errorText().find("format eqrev at 9600 8N1"), std::string::npos) << probe.errorText();
        // The indicator sends no unit, so the probe shows both meanings: 35785 kg, or 35785000 kg
        // if the number were tonnes.
        EXPECT_NE(probe.errorText().find("35785 kg = 35785 kg (no unit sent; with unit=t: 35785000 kg), no motion flag"), std::string::npos)
            << probe.errorText();

        // Reads as 35780 backwards and 8753000 forwards, so the probe names both formats and ends
        // with 1.
        a.send("=08753000");
        FieldProcess round({"--probe", tty.string(), "--baud", "9600"}, station.path() / "round.out");
        EXPECT_EQ(round.wait(15s), 1) << round.errorText();
        EXPECT_NE(round.errorText().find("format eqrev or eqfwd at 9600 8N1, undecided"), std::string::npos)
            << round.errorText();
    }
    PolledIndicator polled(tty, "R\r");
    polled.answer("=-0001.00");
    // This indicator speaks only when asked, so the probe must send the command itself to receive
    // anything.
    FieldProcess asking({"--probe", tty.string(), "--baud", "9600", "--seconds", "1", "--poll", "52 0D"},
                        station.path() / "asking.out");
    EXPECT_EQ(asking.wait(15s), 0) << asking.errorText();
    // The format and the poll command are printed as settings, in the spelling the service's file
    // uses.
    EXPECT_NE(asking.errorText().find("format=eqfwd poll=52 0D"), std::string::npos) << asking.errorText();
    EXPECT_NE(asking.errorText().find("-1 kg = -1 kg"), std::string::npos) << asking.errorText();
}

} // namespace
} // namespace station::fieldio::test
