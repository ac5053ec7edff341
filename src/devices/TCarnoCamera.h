#pragma once

#include "devices/CameraSdk.h"
#include "devices/PlateResult.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace station {

// Runs a task on the window thread; called from the camera library's thread.
using PostToMainThread = std::function<void(std::function<void()>)>;
// Window thread: a plate event of the camera with this number is ready in its plateResult().
using PlateHandler = std::function<void(int cameraNumber)>;
// Window thread: the newest live picture (JPEG) of the camera with this number.
using FrameHandler = std::function<void(int cameraNumber, const std::string& jpeg)>;

// Camera numbers, also the parameter of a plate event.
inline constexpr int kArrivalPlateCamera = 1;
inline constexpr int kArrivalPanoramaCamera = 2;
inline constexpr int kLeavePlateCamera = 11;
inline constexpr int kLeavePanoramaCamera = 12;

enum class CameraLane { Arrival, Leave };

// The lane of a camera number: 1 and 2 stand at the entry, every other number at the exit.
CameraLane cameraLaneOf(int cameraNumber);

// Whether this instance announces the plates of the lane (voice clips and the raw text on the
// serial line). Runs on the camera library's thread, once per plate event.
using AnnounceGate = std::function<bool(CameraLane lane)>;

// One lane camera. Every operation on a camera that is not open does nothing and returns
// false. All operations belong to the window thread except those the plate callback makes
// itself (the announcement through playVoiceClips and sendSerial).
class TCarnoCamera {
public:
    // role 0 leaves the camera unusable (open fails). Without postToMainThread the handlers
    // run on the library's thread.
    TCarnoCamera(CameraSdk& sdk, int role, PostToMainThread postToMainThread);
    ~TCarnoCamera();
    TCarnoCamera(const TCarnoCamera&) = delete;
    TCarnoCamera& operator=(const TCarnoCamera&) = delete;

    int role() const { return m_role; }
    std::uint32_t sdkHandle() const { return m_sdkHandle.load(); }
    const std::string& address() const { return m_address; }
    bool online() const { return m_online; }

    bool open(std::string_view address);
    void close();
    bool isOnline();
    bool isOpen() const { return sdkHandle() != 0; }
    bool openGate();
    bool sendSerial(std::string_view bytes);
    bool playVoiceClips(const std::string& codes);
    // command kVoiceCommand (slot = option) or kDisplayCommand (slot = window); text UTF-8.
    bool sendLaneMessage(std::string_view text, int command, int slot);

    // The handlers run on the window thread, through postToMainThread. An event that
    // arrives before the previous one was handled replaces it; the handler sees the newest.
    void setPlateHandler(PlateHandler handler);
    void setFrameHandler(FrameHandler handler);
    // Without a gate every plate is announced. Setting one waits for a plate callback that
    // is asking the old gate, so nothing calls a gate after it was replaced.
    void setAnnounceGate(AnnounceGate gate);

    // The last plate event handed to the window thread; window thread only.
    const PlateResult& plateResult() const { return *m_delivered; }

    // The "在线"/"离线" hint of the last status check.
    const std::string& statusHint() const { return m_statusHint; }
    void setStatusHint(std::string hint) { m_statusHint = std::move(hint); }

private:
    struct HandOver;

    static void onPlate(const PlateCallbackData& data);
    static void onFrame(void* context, const std::uint8_t* jpeg, std::size_t length);
    void takePlate(const PlateCallbackData& data);
    void takeFrame(const std::uint8_t* jpeg, std::size_t length);
    void announce(const std::string& plateGbk);
    void post(void (TCarnoCamera::*deliver)());
    void deliverPlate();
    void deliverFrame();

    CameraSdk& m_sdk;
    const int m_role;
    PostToMainThread m_postToMainThread;
    std::atomic<std::uint32_t> m_sdkHandle{0};
    std::string m_address;
    bool m_online = false;
    std::string m_statusHint;
    PlateHandler m_plateHandler;
    FrameHandler m_frameHandler;
    std::mutex m_gateMutex;
    AnnounceGate m_announceGate;
    std::shared_ptr<HandOver> m_handOver;
    std::unique_ptr<PlateResult> m_delivered;
};

// The four cameras of a station, created once in this order.
struct StationCameras {
    CameraSdk* sdk = nullptr;
    std::unique_ptr<TCarnoCamera> arrivalPlateCamera;
    std::unique_ptr<TCarnoCamera> arrivalPanoramaCamera;
    std::unique_ptr<TCarnoCamera> leavePlateCamera;
    std::unique_ptr<TCarnoCamera> leavePanoramaCamera;

    // The camera with this number, or null.
    TCarnoCamera* byRole(int role) const;
    void setPlateHandler(const PlateHandler& handler);
    void setFrameHandler(const FrameHandler& handler);
    void setAnnounceGate(const AnnounceGate& gate);
};

// Initialises the library and creates the four cameras with their numbers.
StationCameras createCameras(CameraSdk& sdk, PostToMainThread postToMainThread);
// Destroys the cameras (each closes itself), then shuts the library down.
void destroyCameras(StationCameras& cameras);

// The lane's plate camera if open, else its panorama camera if open, else the plate camera
// (so that later calls do nothing).
TCarnoCamera& pickLaneCamera(StationCameras& cameras, CameraLane lane);

// Where the shell shows each camera's online hint.
class CameraStatusUi {
public:
    virtual ~CameraStatusUi() = default;
    virtual void setCameraHint(int cameraNumber, const std::string& hint) = 0;
};

// Queries every camera and hands "在线" or "离线" to the UI.
void showCameraStatus(StationCameras& cameras, CameraStatusUi& ui);

} // namespace station
