#include "devices/TCarnoCamera.h"

#include "util/TextCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace station::test {
namespace {

// A camera library that records the calls it gets and answers as told; the tests play its
// callback thread themselves.
class RecordingSdk : public CameraSdk {
public:
    void init() override { calls.push_back("init"); }
    void fini() override { calls.push_back("fini"); }
    std::uint32_t openPreview(const std::string& address, int previewFlag, int recognitionFlag, FrameCallback frame,
                              PlateCallback plate, void* context) override
    {
        calls.push_back("open " + address + " " + std::to_string(previewFlag) + " " + std::to_string(recognitionFlag));
        onFrame = frame;
        onPlate = plate;
        lastContext = context;
        return nextHandle;
    }
    void close(std::uint32_t handle) override { calls.push_back("close " + std::to_string(handle)); }
    int getStatus(std::uint32_t) override { return status; }
    int openGate(std::uint32_t handle) override
    {
        calls.push_back("gate " + std::to_string(handle));
        return 0;
    }
    int transSerialPort(std::uint32_t, const std::uint8_t* bytes, std::size_t count) override
    {
        serial.emplace_back(reinterpret_cast<const char*>(bytes), count);
        return serialResult;
    }
    int broadcastGroup(std::uint32_t, const std::string& codes) override
    {
        voice.push_back(codes);
        return 1;
    }

    std::vector<std::string> calls;
    std::vector<std::string> serial;
    std::vector<std::string> voice;
    std::uint32_t nextHandle = 7;
    int status = 1;
    int serialResult = 1;
    PlateCallback onPlate = nullptr;
    FrameCallback onFrame = nullptr;
    void* lastContext = nullptr;
};

std::vector<std::string> without(std::vector<std::string> calls, const std::string& name)
{
    std::erase(calls, name);
    return calls;
}

TEST(TCarnoCamera, Open_PassesAddressFlagsAndSelfAndKeepsTrimmedAddress)
{
    RecordingSdk sdk;
    TCarnoCamera camera(sdk, kArrivalPlateCamera, nullptr);
    EXPECT_TRUE(camera.open(" 127.0.0.11 "));
    EXPECT_EQ(sdk.calls, std::vector<std::string>{"open  127.0.0.11  1 1"});
    EXPECT_EQ(sdk.lastContext, &camera);
    EXPECT_EQ(camera.sdkHandle(), 7u);
    EXPECT_EQ(camera.address(), "127.0.0.11");

    // Reopening closes first; a refused open leaves the camera closed.
    sdk.nextHandle = 0;
    EXPECT_FALSE(camera.open("127.0.0.12"));
    EXPECT_EQ(sdk.calls, (std::vector<std::string>{"open  127.0.0.11  1 1", "close 7", "open 127.0.0.12 1 1"}));
    EXPECT_FALSE(camera.isOpen());
    EXPECT_FALSE(camera.openGate());
}

TEST(TCarnoCamera, UnnumberedCamera_NeverReachesTheLibrary)
{
    RecordingSdk sdk;
    TCarnoCamera camera(sdk, 0, nullptr);
    EXPECT_FALSE(camera.open("127.0.0.11"));
    EXPECT_TRUE(sdk.calls.empty());
}

TEST(TCarnoCamera, Results_FollowTheLibrary)
{
    RecordingSdk sdk;
    TCarnoCamera camera(sdk, kLeavePlateCamera, nullptr);
    ASSERT_TRUE(camera.open("127.0.0.21"));
    EXPECT_TRUE(camera.openGate()); // the library's answer about the barrier is not examined
    EXPECT_TRUE(camera.isOnline());
    sdk.status = 0;
    EXPECT_FALSE(camera.isOnline());
    EXPECT_FALSE(camera.online());
    sdk.serialResult = 0;
    EXPECT_FALSE(camera.sendSerial("x"));
    EXPECT_FALSE(camera.sendLaneMessage("请上磅", 0x30, 1));
    sdk.serialResult = 2; // only 1 means sent
    EXPECT_FALSE(camera.sendSerial("x"));
    camera.close();
    EXPECT_EQ(without(sdk.calls, "open 127.0.0.21 1 1"), (std::vector<std::string>{"gate 7", "close 7"}));
    sdk.status = 1;
    EXPECT_FALSE(camera.isOnline());
}

TEST(TCarnoCamera, Callback_WithForeignContextIsIgnored)
{
    RecordingSdk sdk;
    std::vector<int> handled;
    TCarnoCamera camera(sdk, kArrivalPlateCamera, nullptr);
    camera.setPlateHandler([&](int role) { handled.push_back(role); });
    ASSERT_TRUE(camera.open("127.0.0.11"));

    const std::string plate = utf8ToGbk("闽A379NK");
    PlateCallbackData data;
    data.plate = plate;
    int stranger = 0;
    data.context = &stranger;
    sdk.onPlate(data);
    data.context = nullptr;
    sdk.onPlate(data);
    EXPECT_TRUE(handled.empty());
    EXPECT_TRUE(sdk.voice.empty());

    data.context = &camera;
    sdk.onPlate(data); // without a poster the handler runs on the calling thread
    EXPECT_EQ(handled, std::vector<int>{kArrivalPlateCamera});
    EXPECT_EQ(sdk.voice, std::vector<std::string>{"121,76,3,7,9,88,85,32"});
}

TEST(TCarnoCamera, EventWithoutExtensionRecord_KeepsTheEarlierBrand)
{
    RecordingSdk sdk;
    TCarnoCamera camera(sdk, kArrivalPlateCamera, nullptr);
    ASSERT_TRUE(camera.open("127.0.0.11"));
    std::uint8_t record[kExtensionRecordSize] = {};
    std::uint8_t brand[kBrandBlockSize] = {};
    std::memcpy(record + kBrandPointerOffset, "\x01\x00\x00\x00", 4);
    std::memcpy(brand, "JF", 3);
    PlateCallbackData data;
    data.context = &camera;
    data.extensionRecord = record;
    data.brandBlock = brand;
    sdk.onPlate(data);
    ASSERT_TRUE(camera.plateResult().hasBrand());

    data.extensionRecord = nullptr;
    data.brandBlock = nullptr;
    sdk.onPlate(data);
    EXPECT_TRUE(camera.plateResult().hasBrand());
    EXPECT_EQ(camera.plateResult().brandText(), "JF");

    // A record without the brand mark replaces the record but keeps the old block unread.
    std::uint8_t plainRecord[kExtensionRecordSize] = {};
    data.extensionRecord = plainRecord;
    sdk.onPlate(data);
    EXPECT_FALSE(camera.plateResult().hasBrand());
}

TEST(TCarnoCamera, CreateAndDestroyCameras_InitAndFiniAroundTheFour)
{
    RecordingSdk sdk;
    StationCameras cameras = createCameras(sdk, nullptr);
    EXPECT_EQ(sdk.calls, std::vector<std::string>{"init"});
    ASSERT_TRUE(cameras.leavePlateCamera->open("127.0.0.21"));
    destroyCameras(cameras);
    EXPECT_EQ(sdk.calls, (std::vector<std::string>{"init", "open 127.0.0.21 1 1", "close 7", "fini"}));
    EXPECT_EQ(cameras.byRole(kLeavePlateCamera), nullptr);
}

} // namespace
} // namespace station::test
