/*
 * Drives lane cameras against test cameras on local sockets, from the connection up to the
 * handlers on the window thread. Plates are read and announced on camera threads, which also post
 * a task; the fixture records an event only when a test pumps the queue that stands for the window
 * thread. Waits therefore come in two kinds: polling for state that camera threads change, and
 * pumping for state that handlers change. The last group builds cameras without a queue, so their
 * handlers run on the library's thread, and also checks address parsing.
 */
#include "devices/LaneFrames.h"
#include "devices/NetcamSdk.h"
#include "devices/TCarnoCamera.h"

#include "support/TestCamera.h"
#include "util/TextCodec.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace station::test {
namespace {

using namespace std::chrono_literals;

// The window thread of a test: tasks posted from the camera threads run when it is pumped.
class MainThread {
public:
    // The returned function captures this, so the object has to outlive the cameras that post
    // through it. It only queues; the task runs on whichever thread pumps.
    PostToMainThread poster()
    {
        return [this](std::function<void()> task) {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
            m_posted.notify_all();
        };
    }

    // Runs posted tasks until the condition holds or the time is up.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s)
    {
        // One deadline for the whole call, however many tasks run in between. It limits the wait
        // for a task, not a task that is already running.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The condition is asked before each task, so pumping stops as soon as it holds and later
        // tasks stay queued for the next call.
        while (!done()) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                // The condition gets a last look on timeout, since a camera thread may have met it
                // without posting anything.
                if (!m_posted.wait_until(lock, deadline, [&] { return !m_tasks.empty(); })) return done();
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            // Runs outside the lock: a task that posts again would otherwise deadlock, and camera
            // threads would be blocked while it works.
            task();
        }
        return true;
    }

    // Counts without running anything, so a test can check what was posted before the handler sees
    // it.
    std::size_t pending()
    {
        std::lock_guard lock(m_mutex);
        return m_tasks.size();
    }

    // Returns once the queue is empty and does not wait for more, so a test must first make sure
    // that the task it expects has been posted.
    void runPending()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(m_mutex);
                if (m_tasks.empty()) return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_tasks;
};

// Polls every 5 ms and does not pump. It suits state that camera threads change, such as
// isOnline(); a condition on the recorded events would just time out here.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Short intervals, so that a lost connection is retried many times within the 5 s the waits allow.
NetcamSdk::Options quickOptions()
{
    NetcamSdk::Options options;
    options.reconnectInterval = 100ms;
    options.connectTimeout = 500ms;
    return options;
}

// The text is copied when the handler runs, because the camera's plateResult() is overwritten by
// its next event.
struct SeenEvent {
    int role = 0;
    std::string plate;
};

// Cameras of one station on the netcam library, a test camera per opened lane camera and
// a record of the plate events the window thread saw.
class LaneCameraTest : public ::testing::Test {
protected:
    // The handler runs inside pumpUntil() or runPending(), on the test's own thread, so events
    // needs no lock.
    LaneCameraTest() : sdk(quickOptions()), cameras(createCameras(sdk, mainThread.poster()))
    {
        cameras.setPlateHandler([this](int role) {
            events.push_back({role, cameras.byRole(role)->plateResult().plateText()});
        });
    }
    // Ends the cameras while the queue and the library still exist. A test may have destroyed them
    // already, so this call has to be harmless the second time.
    ~LaneCameraTest() override { destroyCameras(cameras); }

    // Returns only when both ends agree: the device has the connection and the camera reports
    // online. Commands sent earlier could fail for want of a connection. Uses EXPECT because
    // ASSERT needs a function that returns void.
    TCarnoCamera& openOn(TestCamera& device, int role)
    {
        TCarnoCamera& camera = *cameras.byRole(role);
        EXPECT_TRUE(camera.open(device.address()));
        EXPECT_TRUE(device.waitForConnections(1));
        EXPECT_TRUE(eventually([&] { return camera.isOnline(); }));
        return camera;
    }

    // Counts all events recorded so far, not just new ones: after one event the next wait has to
    // ask for 2, unless the test clears the list.
    bool waitEvents(std::size_t count) { return mainThread.pumpUntil([&] { return events.size() >= count; }); }

    // The order of these members matters. The constructor passes the queue and the library to
    // createCameras(), so both come first, and on destruction the queue goes last, after the
    // threads that may post to it.
    MainThread mainThread;
    NetcamSdk sdk;
    StationCameras cameras;
    std::vector<SeenEvent> events;
};

TEST_F(LaneCameraTest, PlateEvent_ReachesHandlerWithRoleTextsPicturesAndBrand)
{
    TestCamera device;
    TCarnoCamera& camera = openOn(device, kLeavePlateCamera);

    TestPlate plate;
    plate.cameraAddress = "127.0.0.11";
    plate.plate = "闽A379NK";
    plate.extra = "蓝";
    // The explicit length of 15 keeps the zero byte and what follows it; a plain literal would end
    // at the zero. It shows that pictures travel by length and not as C strings.
    plate.fullPicture = std::string("\xFF\xD8 full \0 scene", 15);
    plate.plateCloseup = "\xFF\xD8 closeup";
    plate.brandText = "解放";
    plate.brandScores = std::vector<double>{0.5, 0.25};
    device.sendPlate(plate);
    ASSERT_TRUE(waitEvents(1));

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].role, kLeavePlateCamera);
    EXPECT_EQ(events[0].plate, "闽A379NK");
    const PlateResult& result = camera.plateResult();
    // The record holds GBK while the line from the camera and plateText() are UTF-8, so the raw
    // field is compared with converted text.
    EXPECT_EQ(std::string(result.plateNumber), utf8ToGbk("闽A379NK"));
    EXPECT_EQ(std::string(result.cameraAddress), "127.0.0.11");
    EXPECT_EQ(std::string(result.extraText), utf8ToGbk("蓝"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.fullPicture), result.fullPictureLength), plate.fullPicture);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.plateCloseup), result.plateCloseupLength),
              plate.plateCloseup);
    ASSERT_TRUE(result.hasBrand());
    EXPECT_EQ(result.brandText(), "解放");
    const BrandScores scores = result.brandScores();
    EXPECT_FLOAT_EQ(scores[0], 0.5f);
    EXPECT_FLOAT_EQ(scores[1], 0.25f);
    // Only two scores were sent; the remaining places read as zero.
    EXPECT_FLOAT_EQ(scores[19], 0.0f);

    // The next event without a brand must not inherit this one.
    device.sendPlate("京A12345");
    ASSERT_TRUE(waitEvents(2));
    EXPECT_FALSE(camera.plateResult().hasBrand());
    EXPECT_EQ(camera.plateResult().fullPictureLength, 0);
}

TEST_F(LaneCameraTest, PlateEvent_AnnouncesVoiceThenRawTextOnSerial)
{
    struct Case {
        int role;
        std::string plate;
        std::string codes;
        std::string serial;
    };
    const std::vector<Case> cases{
        {kArrivalPlateCamera, "闽A379NK", "121,76,3,7,9,88,85,32", "闽A379NK 已入场"},
        {kArrivalPlateCamera, "", ",32", " 已入场"},
        {kLeavePlateCamera, "闽AR2346", "121,76,92,2,3,4,6,33", "闽AR2346 已出场"},
        {kLeavePlateCamera, "京I12345", "115, ,1,2,3,4,5,33", "京I12345 已出场"},
    };
    TestCamera device;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plate + " on camera " + std::to_string(c.role));
        openOn(device, c.role);
        device.clearCommands();
        events.clear();
        device.sendPlate(c.plate);
        // Nothing has been pumped yet, so both commands must come from the camera's thread: the
        // announcement does not wait for the window thread.
        ASSERT_TRUE(device.waitForCommands(2));
        const auto commands = device.commands();
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0].type, "voice");
        EXPECT_EQ(commands[0].codes, c.codes);
        EXPECT_EQ(commands[1].type, "serial");
        EXPECT_EQ(commands[1].data, utf8ToGbk(c.serial));
        EXPECT_FALSE(parseLaneFrame(commands[1].data)); // unframed
        // An empty plate still reaches the window thread; the lanes decide to ignore it.
        ASSERT_TRUE(waitEvents(1));
        EXPECT_EQ(events[0].role, c.role);
        EXPECT_EQ(events[0].plate, c.plate);
        // Closed and seen to be gone before the next case, or the next openOn() could take the old
        // connection for the new one.
        cameras.byRole(c.role)->close();
        ASSERT_TRUE(device.waitForNoConnections());
    }
}

TEST_F(LaneCameraTest, PlateEvent_AnnouncedOnlyWhereTheGateLetsTheLaneThrough)
{
    // Another instance works the exit lane: its plates are announced there, not here.
    std::vector<CameraLane> asked;
    // The gate is asked on a camera's thread and writes to a local list. The list is read only
    // after the matching events have been waited for, and the gate is removed before the list goes
    // out of scope.
    cameras.setAnnounceGate([&](CameraLane lane) {
        asked.push_back(lane);
        return lane == CameraLane::Arrival;
    });
    TestCamera entry;
    TestCamera exit;
    openOn(entry, kArrivalPlateCamera);
    openOn(exit, kLeavePlateCamera);

    exit.sendPlate("闽AR2346");
    // The entry plate is sent only after the exit event was handled. The two cameras have separate
    // connections, so without this wait the order of events and of asked would be open.
    ASSERT_TRUE(waitEvents(1));
    entry.sendPlate("闽A379NK");
    ASSERT_TRUE(entry.waitForCommands(2));
    ASSERT_TRUE(waitEvents(2));
    std::this_thread::sleep_for(50ms); // an announcement would have reached the exit by now
    EXPECT_TRUE(exit.commands().empty());
    EXPECT_EQ(entry.commands()[0].codes, "121,76,3,7,9,88,85,32");
    EXPECT_EQ(entry.commands()[1].data, utf8ToGbk("闽A379NK 已入场"));
    // The plate still reaches the window thread, where the lane shows it.
    EXPECT_EQ(events[0].role, kLeavePlateCamera);
    EXPECT_EQ(events[0].plate, "闽AR2346");
    // One question per plate, also for the plate that was refused.
    EXPECT_EQ(asked, (std::vector<CameraLane>{CameraLane::Leave, CameraLane::Arrival}));

    // Without a gate every plate is announced again.
    cameras.setAnnounceGate(nullptr);
    exit.sendPlate("闽AR2346");
    // The exit had received no command until now, so these two belong to the second plate.
    EXPECT_TRUE(exit.waitForCommands(2));
}

TEST_F(LaneCameraTest, Commands_ArriveDecoded)
{
    TestCamera device;
    TCarnoCamera& camera = openOn(device, kArrivalPlateCamera);

    EXPECT_TRUE(camera.openGate());
    // The zero byte at the front has to survive; the length is given so that the string is not cut
    // to nothing.
    EXPECT_TRUE(camera.sendSerial(std::string("\x00\x01\xFF", 3)));
    EXPECT_TRUE(camera.playVoiceClips("121,76,92,2,3,4,6,32"));
    EXPECT_TRUE(camera.sendLaneMessage("闽A379NK", kDisplayCommand, 1));
    EXPECT_TRUE(camera.sendLaneMessage("", kDisplayCommand, 2));
    EXPECT_TRUE(camera.sendLaneMessage("闽A379NK请上磅", kVoiceCommand, 1));
    // 0x31 is neither the display nor the voice command. The call returns false and sends nothing,
    // so seven calls give six commands.
    EXPECT_FALSE(camera.sendLaneMessage("闽A379NK", 0x31, 1));
    ASSERT_TRUE(device.waitForCommands(6));
    std::this_thread::sleep_for(50ms); // nothing further may follow the refused message
    const auto commands = device.commands();
    ASSERT_EQ(commands.size(), 6u);

    EXPECT_EQ(commands[0].line, R"({"type":"gate"})");
    EXPECT_EQ(commands[1].type, "serial");
    EXPECT_EQ(commands[1].data, std::string("\x00\x01\xFF", 3));
    EXPECT_EQ(commands[2].type, "voice");
    EXPECT_EQ(commands[2].codes, "121,76,92,2,3,4,6,32");

    const auto plateLine = parseLaneFrame(commands[3].data);
    ASSERT_TRUE(plateLine);
    EXPECT_EQ(plateLine->command, kDisplayCommand);
    EXPECT_EQ(plateLine->window, 1);
    EXPECT_EQ(plateLine->textUtf8(), "闽A379NK");
    // An empty display text still makes a complete frame: 6 bytes of head, 19 of window block, no
    // text and 2 of CRC give 27.
    EXPECT_EQ(commands[4].data.size(), 27u);
    const auto voice = parseLaneFrame(commands[5].data);
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->command, kVoiceCommand);
    EXPECT_EQ(voice->option, 1);
    EXPECT_EQ(voice->textUtf8(), "闽A379NK请上磅");
}

TEST_F(LaneCameraTest, ClosedCamera_DoesNothingAndReturnsFalse)
{
    TestCamera device;
    TCarnoCamera& camera = *cameras.arrivalPlateCamera;
    // An address is refused when it is blank, is not a full dotted IPv4 address, or has a port
    // outside 1 to 65535. A refused open() must leave the camera closed, so the commands below
    // have no connection to use.
    for (const std::string address : {"", "  ", "localhost", "127.0.0", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:x"}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(camera.open(address));
        EXPECT_FALSE(camera.isOpen());
    }
    EXPECT_FALSE(camera.isOnline());
    EXPECT_FALSE(camera.openGate());
    EXPECT_FALSE(camera.sendSerial("x"));
    EXPECT_FALSE(camera.playVoiceClips("1"));
    EXPECT_FALSE(camera.sendLaneMessage("请上磅", kVoiceCommand, 1));
    EXPECT_FALSE(camera.sendLaneMessage("请上磅", kDisplayCommand, 1));

    // Opened and closed again: the connection goes, and so does every command.
    openOn(device, kArrivalPlateCamera);
    camera.close();
    EXPECT_FALSE(camera.isOpen());
    EXPECT_FALSE(camera.online());
    EXPECT_FALSE(camera.openGate());
    EXPECT_TRUE(device.waitForNoConnections());
    // The device has no connection left to write to, so the plate reaches nobody and cannot cause
    // an announcement.
    EXPECT_EQ(device.sendPlate("闽A379NK"), 0u);
    EXPECT_TRUE(device.commands().empty());
}

TEST_F(LaneCameraTest, Open_OnOpenCameraClosesTheOldConnectionFirst)
{
    TestCamera first;
    TestCamera second;
    TCarnoCamera& camera = openOn(first, kArrivalPlateCamera);
    // Blanks around the address are dropped, and address() returns the trimmed text.
    EXPECT_TRUE(camera.open("  " + second.address() + " "));
    EXPECT_EQ(camera.address(), second.address());
    // One camera holds one connection: without the close, the first device would keep its
    // connection and could go on sending plates under the same role.
    EXPECT_TRUE(first.waitForNoConnections());
    EXPECT_TRUE(second.waitForConnections(1));
    EXPECT_TRUE(eventually([&] { return camera.isOnline(); }));
}

TEST_F(LaneCameraTest, RestartedCamera_IsReconnectedAndOnlineAgain)
{
    TestCamera device;
    TCarnoCamera& camera = openOn(device, kArrivalPlateCamera);

    device.stop();
    EXPECT_TRUE(eventually([&] { return !camera.isOnline(); }));
    EXPECT_FALSE(camera.sendLaneMessage("请上磅", kVoiceCommand, 1)); // no live connection
    // isOpen() says that the station wants this camera, isOnline() that it is connected now. Only
    // close() ends the first, so a lost connection leaves the camera open and retrying.
    EXPECT_TRUE(camera.isOpen());

    device.start();
    ASSERT_TRUE(device.waitForConnections(1));
    EXPECT_TRUE(eventually([&] { return camera.isOnline(); }));
    // A plate after the restart shows that the new connection is also read, not merely
    // established.
    device.sendPlate("闽A379NK");
    ASSERT_TRUE(waitEvents(1));
    EXPECT_EQ(events[0].plate, "闽A379NK");
}

TEST_F(LaneCameraTest, StatusMessages_SetOnlineWhileConnected)
{
    TestCamera device;
    TCarnoCamera& camera = openOn(device, kLeavePlateCamera);
    device.sendStatus(false);
    EXPECT_TRUE(eventually([&] { return !camera.isOnline(); }));
    device.sendStatus(true);
    EXPECT_TRUE(eventually([&] { return camera.isOnline(); }));

    // A reported offline state belongs to that connection; a new one starts online.
    device.sendStatus(false);
    // The offline state has to be seen before the restart. Otherwise the last check could pass on
    // the online state of the old connection and prove nothing.
    ASSERT_TRUE(eventually([&] { return !camera.isOnline(); }));
    device.stop();
    device.start();
    EXPECT_TRUE(eventually([&] { return camera.isOnline(); }));
}

TEST_F(LaneCameraTest, GarbageLines_AreIgnoredWithoutDroppingTheConnection)
{
    TestCamera device;
    openOn(device, kArrivalPlateCamera);
    // Covers empty and broken JSON, valid JSON that is no object, wrong or unknown types, bad
    // base64, bytes that are not UTF-8, and 100000 nested brackets, which would exhaust the stack
    // of a parser that recurses without a limit.
    const std::vector<std::string> garbage{
        "",
        "not json at all",
        "[1,2,3]",
        "\"plate\"",
        "{\"type\":\"plate\"",
        "{\"type\":42}",
        "{\"type\":\"unknown\",\"plate\":\"闽A379NK\"}",
        "{\"type\":\"status\",\"online\":\"no\"}",
        "{\"type\":\"frame\",\"jpeg\":\"***\"}",
        "{\"type\":\"plate\",\"plate\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
        std::string("\xFF\xFE\x00\x01", 4),
    };
    for (const auto& line : garbage) device.sendLine(line);
    // Wrong types and bad base64 inside a plate: the event still comes, with what is usable.
    device.sendLine(R"({"type":"plate","plate":7,"cameraAddress":"127.0.0.11","fullPicture":"%%%%","brandScores":"x"})");
    // Handled before the next plate is sent, because a waiting event would be replaced by a newer
    // one and the count of 2 would fail.
    ASSERT_TRUE(waitEvents(1));
    TestPlate withPicture;
    withPicture.plate = "闽A379NK";
    withPicture.fullPicture = "jpeg";
    device.sendPlate(withPicture);
    ASSERT_TRUE(waitEvents(2));
    // The condition never holds, so this pumps for the full 100 ms and lets any event wrongly made
    // from the garbage turn up before the count is checked.
    mainThread.pumpUntil([] { return false; }, 100ms);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].plate, "");
    EXPECT_EQ(events[1].plate, "闽A379NK");
    EXPECT_EQ(cameras.arrivalPlateCamera->plateResult().fullPictureLength, 4);
    EXPECT_EQ(device.connectionCount(), 1u);
    // The status line with "no" instead of a boolean must not have switched the camera to offline.
    EXPECT_TRUE(cameras.arrivalPlateCamera->isOnline());
}

TEST_F(LaneCameraTest, OversizedLine_DropsTheConnectionAndReconnects)
{
    TestCamera device;
    openOn(device, kArrivalPlateCamera);
    // Well above 8 MiB without a line end: the station gives up on this connection.
    device.sendBytes(std::string(9 * 1024 * 1024, 'A'));
    ASSERT_TRUE(device.waitForNoConnections());
    ASSERT_TRUE(device.waitForConnections(1));
    // Also shows that the new connection starts with an empty buffer: leftovers of the long line
    // in front of this one would spoil its JSON.
    device.sendPlate("闽A379NK");
    ASSERT_TRUE(waitEvents(1));
    EXPECT_EQ(events[0].plate, "闽A379NK");
}

TEST_F(LaneCameraTest, UnhandledEvent_IsReplacedByTheNewest)
{
    TestCamera device;
    TCarnoCamera& camera = openOn(device, kArrivalPlateCamera);
    device.sendPlate("闽A379NK");
    device.sendPlate("京A12345");
    ASSERT_TRUE(device.waitForCommands(4)); // both callbacks have announced
    // Two callbacks but one task: while an event waits, the next one only overwrites the slot.
    // Both plates are announced all the same, with two commands each, but the window thread sees
    // only the second.
    EXPECT_EQ(mainThread.pending(), 1u);
    mainThread.runPending();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].plate, "京A12345");
    EXPECT_EQ(camera.plateResult().plateText(), "京A12345");
}

TEST_F(LaneCameraTest, OversizedTextsAndPictures_AreCutToTheirFields)
{
    TestCamera device;
    TCarnoCamera& camera = openOn(device, kArrivalPlateCamera);
    TestPlate plate;
    plate.cameraAddress = std::string(40, '9');
    // 6 + 2 + 7 + 2 bytes make 17. The cut goes back to the start of the last character, which
    // leaves 15 bytes rather than a half character at 16.
    plate.plate = "A379NK闽A379NKA闽"; // 17 GBK bytes; 16 would split the last 闽
    plate.extra = std::string(50, 'x');
    plate.fullPicture = std::string(PlateResult::kPictureSize + 1000, '\x11');
    plate.brandText = std::string(300, 'b');
    device.sendPlate(plate);
    ASSERT_TRUE(waitEvents(1));
    const PlateResult& result = camera.plateResult();
    // Read as a C string, so the result also shows that a terminator follows the 32 characters
    // that were kept.
    EXPECT_EQ(std::string(result.cameraAddress), std::string(32, '9'));
    EXPECT_EQ(result.plateText(), "A379NK闽A379NKA");
    EXPECT_EQ(std::string(result.extraText), std::string(32, 'x'));
    EXPECT_EQ(result.fullPictureLength, static_cast<std::int32_t>(PlateResult::kPictureSize));
    EXPECT_EQ(result.brandText(), std::string(107, 'b'));
    // No scores were sent; they stay zero beside a brand text that was cut from 300 to 107 bytes.
    EXPECT_EQ(result.brandScores()[0], 0.0f);
}

TEST_F(LaneCameraTest, SeveralCameras_KeepTheirOwnEventsAndFrames)
{
    TestCamera arrival;
    TestCamera leave;
    openOn(arrival, kArrivalPlateCamera);
    openOn(leave, kLeavePlateCamera);
    std::vector<std::pair<int, std::string>> frames;
    // Frames take the same way as plates: the handler runs while the test pumps, so the local list
    // needs no lock.
    cameras.setFrameHandler([&](int role, const std::string& jpeg) { frames.emplace_back(role, jpeg); });

    leave.sendPlate("京A12345");
    // Waiting between the two plates fixes the order of events, which two independent connections
    // would not guarantee.
    ASSERT_TRUE(waitEvents(1));
    arrival.sendPlate("闽A379NK");
    ASSERT_TRUE(waitEvents(2));
    EXPECT_EQ(events[0].role, kLeavePlateCamera);
    EXPECT_EQ(events[0].plate, "京A12345");
    EXPECT_EQ(events[1].role, kArrivalPlateCamera);
    EXPECT_EQ(events[1].plate, "闽A379NK");
    EXPECT_TRUE(leave.waitForCommands(2));
    EXPECT_TRUE(arrival.waitForCommands(2));
    EXPECT_EQ(leave.commands().size(), 2u);
    EXPECT_EQ(arrival.commands().size(), 2u);

    arrival.sendFrame("frame-1");
    ASSERT_TRUE(mainThread.pumpUntil([&] { return frames.size() >= 1; }));
    EXPECT_EQ(frames[0], std::make_pair(kArrivalPlateCamera, std::string("frame-1")));
}

TEST_F(LaneCameraTest, ClosedCamera_PostsNoMoreEvents)
{
    TestCamera device;
    TCarnoCamera& camera = openOn(device, kArrivalPlateCamera);
    // Events keep coming from the camera while the station closes it.
    TestPlate event;
    event.plate = "闽A379NK";
    event.fullPicture = std::string(4096, 'j');
    // Read by the flooding thread while this one clears it, hence atomic.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding) device.sendPlate(event);
    });
    // Two commands mean that at least one plate has gone through the callback, so close() meets a
    // camera that is busy.
    ASSERT_TRUE(device.waitForCommands(2));
    camera.close();
    // The camera has read everything the station sent once it sees the connection end.
    ASSERT_TRUE(device.waitForNoConnections());
    const std::size_t commandsAtClose = device.commands().size();
    // Tasks posted before the close may still be queued. They are run off first, so that whatever
    // is pending later must have been posted after it.
    mainThread.runPending();
    const std::size_t eventsAtClose = events.size();
    // The flood goes on during this pause; a callback that was still alive would add commands or
    // tasks in this time.
    std::this_thread::sleep_for(100ms);
    flooding = false;
    flood.join();
    EXPECT_EQ(mainThread.pending(), 0u);
    mainThread.runPending();
    EXPECT_EQ(events.size(), eventsAtClose);
    EXPECT_EQ(device.commands().size(), commandsAtClose);
}

TEST_F(LaneCameraTest, PostedEvent_AfterCamerasAreDestroyed_DoesNothing)
{
    TestCamera device;
    openOn(device, kArrivalPlateCamera);
    device.sendPlate("闽A379NK");
    // Polls the count instead of pumping, because the task has to be still queued when the cameras
    // go.
    ASSERT_TRUE(eventually([&] { return mainThread.pending() == 1; }));
    destroyCameras(cameras);
    // The task now runs without its camera. It has to notice that and return without touching the
    // camera or calling the handler.
    mainThread.runPending();
    EXPECT_TRUE(events.empty());
}

TEST_F(LaneCameraTest, CreateCameras_GivesTheFourNumbersAndPickLaneCameraFallsBack)
{
    EXPECT_EQ(cameras.arrivalPlateCamera->role(), kArrivalPlateCamera);
    EXPECT_EQ(cameras.arrivalPanoramaCamera->role(), kArrivalPanoramaCamera);
    EXPECT_EQ(cameras.leavePlateCamera->role(), kLeavePlateCamera);
    EXPECT_EQ(cameras.leavePanoramaCamera->role(), kLeavePanoramaCamera);
    // The role numbers have gaps: 0 and 3 name no camera, and byRole() answers with null, which
    // callers have to expect.
    EXPECT_EQ(cameras.byRole(0), nullptr);
    EXPECT_EQ(cameras.byRole(3), nullptr);

    TestCamera device;
    struct Case {
        int open; // camera to open, 0 = none
        CameraLane lane;
        int picked;
    };
    // An open camera of the lane is picked, and with none open the plate camera is the fallback. A
    // camera of the other lane does not count: with only the leave panorama open, Arrival still
    // gets its plate camera.
    const std::vector<Case> cases{
        {0, CameraLane::Arrival, kArrivalPlateCamera},       {0, CameraLane::Leave, kLeavePlateCamera},
        {kArrivalPlateCamera, CameraLane::Arrival, kArrivalPlateCamera},
        {kArrivalPanoramaCamera, CameraLane::Arrival, kArrivalPanoramaCamera},
        {kLeavePanoramaCamera, CameraLane::Leave, kLeavePanoramaCamera},
        {kLeavePanoramaCamera, CameraLane::Arrival, kArrivalPlateCamera},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picked);
        if (c.open) {
            ASSERT_TRUE(cameras.byRole(c.open)->open(device.address()));
        }
        // Nothing waits for the connection here, so the choice has to follow from open() alone.
        EXPECT_EQ(pickLaneCamera(cameras, c.lane).role(), c.picked);
        if (c.open) cameras.byRole(c.open)->close();
    }
    ASSERT_TRUE(cameras.arrivalPlateCamera->open(device.address()));
    ASSERT_TRUE(cameras.arrivalPanoramaCamera->open(device.address()));
    // With both cameras of a lane open, the plate camera comes first.
    EXPECT_EQ(pickLaneCamera(cameras, CameraLane::Arrival).role(), kArrivalPlateCamera);
}

TEST_F(LaneCameraTest, ShowCameraStatus_HintsOnlineAndOffline)
{
    // Keyed by camera number, so a camera without a hint or with a wrong number shows up in the
    // comparison of the whole map.
    struct RecordingUi : CameraStatusUi {
        std::map<int, std::string> hints;
        void setCameraHint(int cameraNumber, const std::string& hint) override { hints[cameraNumber] = hint; }
    } ui;
    TestCamera device;
    openOn(device, kLeavePlateCamera);
    showCameraStatus(cameras, ui);
    const std::map<int, std::string> expected{
        {kArrivalPlateCamera, "离线"}, {kArrivalPanoramaCamera, "离线"}, {kLeavePlateCamera, "在线"}, {kLeavePanoramaCamera, "离线"}};
    EXPECT_EQ(ui.hints, expected);
    EXPECT_EQ(cameras.leavePlateCamera->statusHint(), "在线");
}

} // namespace
} // namespace station::test

namespace station::test {
namespace {

// A camera that takes the connection but never reads: the kernel completes the handshake
// from the listen backlog, then the send buffer fills up.
class StalledCamera {
public:
    // Binds to port 0, so the kernel picks a free port, and reads it back with getsockname() for
    // address(). Nobody calls accept().
    StalledCamera()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_fd, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        // The socket address holds the port in network byte order.
        m_port = ntohs(address.sin_port);
    }
    ~StalledCamera() { ::close(m_fd); }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

TEST(NetcamSdk, StalledCamera_FailsTheCommandInsteadOfBlocking)
{
    NetcamSdk::Options options = quickOptions();
    // Kept short, since the test has to sit through this timeout once.
    options.writeTimeout = 200ms;
    NetcamSdk sdk(options);
    StalledCamera device;
    TCarnoCamera camera(sdk, kArrivalPlateCamera, nullptr);
    ASSERT_TRUE(camera.open(device.address()));
    ASSERT_TRUE(eventually([&] { return camera.isOnline(); }));
    // 16 MiB is meant to exceed what the socket buffers take, so the write stalls until the
    // timeout and the command reports failure.
    EXPECT_FALSE(camera.sendSerial(std::string(16 * 1024 * 1024, 'x')));
    // A failed write does not close the camera; that remains the caller's decision.
    EXPECT_TRUE(camera.isOpen());
}

TEST(NetcamSdk, CloseFromInsideTheCallback_EndsCleanly)
{
    NetcamSdk sdk(quickOptions());
    TestCamera device;
    TCarnoCamera camera(sdk, kArrivalPlateCamera, nullptr); // handler runs on the library thread
    std::atomic<int> handled{0};
    // close() is called on the very thread that delivers the event. It must not wait for that
    // thread to finish, or it would wait for itself.
    camera.setPlateHandler([&](int) {
        camera.close();
        // Counted after close() has returned, so reaching 1 proves that the call did not hang.
        ++handled;
    });
    ASSERT_TRUE(camera.open(device.address()));
    ASSERT_TRUE(device.waitForConnections(1));
    device.sendPlate("闽A379NK");
    EXPECT_TRUE(device.waitForNoConnections());
    EXPECT_TRUE(eventually([&] { return handled == 1; }));
    EXPECT_FALSE(camera.isOpen());
}

TEST(NetcamSdk, ParseAddress_TakesHostAndOptionalPort)
{
    struct Case {
        std::string address;
        std::optional<std::pair<std::string, std::uint16_t>> endpoint;
    };
    // Without a port 8117 is used. A given port must be digits only, from 1 to 65535, so an empty
    // one, 0, 65536, a sign and a second colon are all refused. The host must be a valid IPv4
    // address; names are not resolved.
    const std::vector<Case> cases{
        {"127.0.0.11", std::make_pair(std::string("127.0.0.11"), std::uint16_t(8117))},
        {" 127.0.0.1:9000 ", std::make_pair(std::string("127.0.0.1"), std::uint16_t(9000))},
        {"127.0.0.1:65535", std::make_pair(std::string("127.0.0.1"), std::uint16_t(65535))},
        {"", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:+80", std::nullopt},
        {"127.0.0.1:80:81", std::nullopt},
        {"256.0.0.1", std::nullopt},
        {"camera.local", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto parsed = NetcamSdk::parseAddress(c.address);
        ASSERT_EQ(parsed.has_value(), c.endpoint.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->host, c.endpoint->first);
            EXPECT_EQ(parsed->port, c.endpoint->second);
        }
    }
}

} // namespace
} // namespace station::test
