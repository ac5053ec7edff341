/*
 * Receives plate and picture callbacks on the camera library's thread and passes them to the
 * window thread, and sends gate, serial and voice commands back through the library. A callback
 * first looks its context up in the registry of living cameras, then stores the event in the
 * camera's HandOver under a mutex and posts one task, which later runs the handler. A plate is
 * also announced on the library's thread before that task is posted. The station functions at the
 * end build, address and tear down the four cameras, with the library started before the first and
 * shut down after the last.
 */
#include "devices/TCarnoCamera.h"

#include "devices/LaneFrames.h"
#include "util/TextCodec.h"
#include "util/TextUtils.h"
#include "util/Utf8.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace station {

namespace {

// The cameras alive in this process: a callback whose context is none of them is dropped.
std::shared_mutex& registryMutex()
{
    // Callbacks take it shared, so cameras can be served side by side; constructor and destructor
    // take it exclusively. A callback keeps its share until its work is done, so a camera cannot
    // finish being destroyed in the middle of one.
    static std::shared_mutex mutex;
    return mutex;
}

std::vector<TCarnoCamera*>& registry()
{
    // Plain pointers that own nothing. A callback's context is compared with them before it is
    // used, so a stale context is never dereferenced.
    static std::vector<TCarnoCamera*> cameras;
    return cameras;
}

} // namespace

CameraLane cameraLaneOf(int cameraNumber)
{
    return cameraNumber == kArrivalPlateCamera || cameraNumber == kArrivalPanoramaCamera ? CameraLane::Arrival
                                                                                           : CameraLane::Leave;
}

// What the library thread hands to the window thread. Posted tasks hold it weakly, so a
// task that runs after its camera is gone does nothing.
struct TCarnoCamera::HandOver {
    // Set once in the constructor. The camera holds the only lasting shared pointer to this
    // object, so a task that still gets hold of it on the window thread finds a living owner.
    TCarnoCamera* owner = nullptr;
    std::mutex mutex;
    std::unique_ptr<PlateResult> slot = std::make_unique<PlateResult>();
    // True from the moment a task is posted until that task takes the plate. Events in between
    // overwrite the slot and post nothing: plates A and B before the window thread runs give one
    // handler call, with B.
    bool platePosted = false;
    std::string frame;
    bool framePosted = false;
};

TCarnoCamera::TCarnoCamera(CameraSdk& sdk, int role, PostToMainThread postToMainThread)
    : m_sdk(sdk), m_role(role), m_postToMainThread(std::move(postToMainThread)),
      m_handOver(std::make_shared<HandOver>()), m_delivered(std::make_unique<PlateResult>())
{
    m_handOver->owner = this;
    // Registering comes last, when the members a callback touches are in place.
    std::unique_lock lock(registryMutex());
    registry().push_back(this);
}

TCarnoCamera::~TCarnoCamera()
{
    // Closes before taking the registry lock: a callback still under way needs a share of that
    // lock, and a library that waits for its callbacks in close would otherwise never return.
    close();
    std::unique_lock lock(registryMutex());
    std::erase(registry(), this);
}

bool TCarnoCamera::open(std::string_view address)
{
    if (isOpen()) close();
    if (m_role == 0) return false;
    // Passes this as the context that onPlate and onFrame look up in the registry. The result is 0
    // when the library could not open the camera; 0 is also what the other operations take as "not
    // open".
    const std::uint32_t handle = m_sdk.openPreview(std::string(address), 1, 1, &TCarnoCamera::onFrame,
                                                   &TCarnoCamera::onPlate, this);
    m_sdkHandle = handle;
    if (handle == 0) return false;
    // Remembered only after a successful open; a failed one leaves the former address in place.
    m_address = std::string(trimBlanks(address));
    return true;
}

void TCarnoCamera::close()
{
    const std::uint32_t handle = m_sdkHandle.load();
    if (handle == 0) return;
    // The library gets the handle back before the member is cleared. A second close finds 0 and
    // returns early, so the destructor may call this on a camera already closed.
    m_sdk.close(handle);
    m_sdkHandle = 0;
    m_online = false;
}

bool TCarnoCamera::isOnline()
{
    // Asks the library each time and keeps the answer for online(), which only returns the last
    // one. With handle 0 the library is not asked and the camera counts as offline.
    const std::uint32_t handle = sdkHandle();
    m_online = handle != 0 && m_sdk.getStatus(handle) != 0;
    return m_online;
}

bool TCarnoCamera::openGate()
{
    const std::uint32_t handle = sdkHandle();
    if (handle == 0) return false;
    // The true that follows says only that the camera had a handle when the command went out, not
    // that the gate moved.
    m_sdk.openGate(handle);
    return true;
}

bool TCarnoCamera::sendSerial(std::string_view bytes)
{
    // Reads the atomic handle once, so the test and the call use the same value even if the other
    // thread changes it in between.
    const std::uint32_t handle = sdkHandle();
    if (handle == 0) return false;
    return m_sdk.transSerialPort(handle, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) == 1;
}

bool TCarnoCamera::playVoiceClips(const std::string& codes)
{
    const std::uint32_t handle = sdkHandle();
    if (handle == 0) return false;
    return m_sdk.broadcastGroup(handle, codes) == 1;
}

bool TCarnoCamera::sendLaneMessage(std::string_view text, int command, int slot)
{
    if (!isOpen()) return false;
    // Gives nothing when no frame can be built from these arguments; the result is then false and
    // nothing is sent.
    const auto frame = buildLaneFrame(text, command, slot);
    return frame && sendSerial(*frame);
}

void TCarnoCamera::setPlateHandler(PlateHandler handler)
{
    m_plateHandler = std::move(handler);
}

void TCarnoCamera::setFrameHandler(FrameHandler handler)
{
    m_frameHandler = std::move(handler);
}

void TCarnoCamera::setAnnounceGate(AnnounceGate gate)
{
    // The same mutex is held while a gate is being asked, so a gate must not call this function
    // itself: it would wait for its own lock.
    std::lock_guard lock(m_gateMutex);
    m_announceGate = std::move(gate);
}

void TCarnoCamera::onPlate(const PlateCallbackData& data)
{
    std::shared_lock lock(registryMutex());
    const auto& cameras = registry();
    const auto it = std::find(cameras.begin(), cameras.end(), static_cast<TCarnoCamera*>(data.context));
    if (it == cameras.end()) return;
    (*it)->takePlate(data);
}

void TCarnoCamera::onFrame(void* context, const std::uint8_t* jpeg, std::size_t length)
{
    std::shared_lock lock(registryMutex());
    const auto& cameras = registry();
    const auto it = std::find(cameras.begin(), cameras.end(), static_cast<TCarnoCamera*>(context));
    if (it == cameras.end()) return;
    (*it)->takeFrame(jpeg, length);
}

void TCarnoCamera::takePlate(const PlateCallbackData& data)
{
    std::string plateGbk;
    bool mustPost = false;
    {
        std::lock_guard lock(m_handOver->mutex);
        PlateResult& slot = *m_handOver->slot;
        slot.fill(data);
        // The length is bounded by kPlateSize, so a plate that fills the whole field without a
        // terminating zero is still read within it.
        plateGbk.assign(slot.plateNumber, ::strnlen(slot.plateNumber, PlateResult::kPlateSize));
        mustPost = !m_handOver->platePosted;
        m_handOver->platePosted = true;
    }
    // Runs on the copy with the mutex released, so the window thread can fetch the plate while the
    // voice and serial calls are under way. Each event is announced, even one whose slot is
    // overwritten before delivery.
    announce(plateGbk);
    if (mustPost) post(&TCarnoCamera::deliverPlate);
}

void TCarnoCamera::takeFrame(const std::uint8_t* jpeg, std::size_t length)
{
    bool mustPost = false;
    {
        std::lock_guard lock(m_handOver->mutex);
        m_handOver->frame.assign(reinterpret_cast<const char*>(jpeg), length);
        mustPost = !m_handOver->framePosted;
        m_handOver->framePosted = true;
    }
    // Posted after the lock is released: without a posting function the delivery runs right here
    // and takes the same mutex.
    if (mustPost) post(&TCarnoCamera::deliverFrame);
}

// The driver hears and sees the plate at once, before the window thread even looks at it.
void TCarnoCamera::announce(const std::string& plateGbk)
{
    const CameraLane lane = cameraLaneOf(m_role);
    {
        std::lock_guard lock(m_gateMutex);
        if (m_announceGate && !m_announceGate(lane))
            return;
    }
    const bool arrival = lane == CameraLane::Arrival;
    const std::string plate = gbkToUtf8(plateGbk);
    // The clip list is the plate's codes, a comma, then the code of the closing phrase.
    playVoiceClips(voicePhraseCodes(plate) + "," + voicePhraseCode(arrival ? "已进场" : "已出场"));
    // The serial text is GBK: the plate goes out in the bytes it came in, and only the suffix is
    // converted from UTF-8.
    sendSerial(plateGbk + utf8ToGbk(arrival ? " 已入场" : " 已出场"));
}

void TCarnoCamera::post(void (TCarnoCamera::*deliver)())
{
    // The handler then runs inside the callback, under the shared registry lock, so it must not
    // create or destroy a camera: both wait for the exclusive lock.
    if (!m_postToMainThread) {
        (this->*deliver)();
        return;
    }
    std::weak_ptr<HandOver> weak = m_handOver;
    m_postToMainThread([weak, deliver] {
        if (const auto handOver = weak.lock()) (handOver->owner->*deliver)();
    });
}

void TCarnoCamera::deliverPlate()
{
    {
        std::lock_guard lock(m_handOver->mutex);
        // Copied into an object of the window thread, so plateResult() stays unchanged until the
        // next delivery while the library refills the slot. The flag is cleared under the same
        // lock, so a later event posts a new task.
        m_delivered->copyFrom(*m_handOver->slot);
        m_handOver->platePosted = false;
    }
    if (m_plateHandler) m_plateHandler(m_role);
}

void TCarnoCamera::deliverFrame()
{
    std::string jpeg;
    {
        std::lock_guard lock(m_handOver->mutex);
        // Swapping takes the picture without copying its bytes and keeps the lock short.
        jpeg.swap(m_handOver->frame);
        m_handOver->framePosted = false;
    }
    if (m_frameHandler) m_frameHandler(m_role, jpeg);
}

TCarnoCamera* StationCameras::byRole(int role) const
{
    for (TCarnoCamera* camera : {arrivalPlateCamera.get(), arrivalPanoramaCamera.get(), leavePlateCamera.get(),
                                 leavePanoramaCamera.get()})
        if (camera && camera->role() == role) return camera;
    return nullptr;
}

void StationCameras::setPlateHandler(const PlateHandler& handler)
{
    for (auto* camera : {arrivalPlateCamera.get(), arrivalPanoramaCamera.get(), leavePlateCamera.get(),
                         leavePanoramaCamera.get()})
        if (camera) camera->setPlateHandler(handler);
}

void StationCameras::setFrameHandler(const FrameHandler& handler)
{
    for (auto* camera : {arrivalPlateCamera.get(), arrivalPanoramaCamera.get(), leavePlateCamera.get(),
                         leavePanoramaCamera.get()})
        if (camera) camera->setFrameHandler(handler);
}

void StationCameras::setAnnounceGate(const AnnounceGate& gate)
{
    for (auto* camera : {arrivalPlateCamera.get(), arrivalPanoramaCamera.get(), leavePlateCamera.get(),
                         leavePanoramaCamera.get()})
        if (camera) camera->setAnnounceGate(gate);
}

StationCameras createCameras(CameraSdk& sdk, PostToMainThread postToMainThread)
{
    // Must come before any camera is opened. The cameras keep a reference to sdk, so it has to
    // outlive them.
    sdk.init();
    StationCameras cameras;
    cameras.sdk = &sdk;
    cameras.arrivalPlateCamera = std::make_unique<TCarnoCamera>(sdk, kArrivalPlateCamera, postToMainThread);
    cameras.arrivalPanoramaCamera = std::make_unique<TCarnoCamera>(sdk, kArrivalPanoramaCamera, postToMainThread);
    cameras.leavePlateCamera = std::make_unique<TCarnoCamera>(sdk, kLeavePlateCamera, postToMainThread);
    cameras.leavePanoramaCamera = std::make_unique<TCarnoCamera>(sdk, kLeavePanoramaCamera, postToMainThread);
    return cameras;
}

void destroyCameras(StationCameras& cameras)
{
    cameras.arrivalPlateCamera.reset();
    cameras.arrivalPanoramaCamera.reset();
    cameras.leavePlateCamera.reset();
    cameras.leavePanoramaCamera.reset();
    // Comes after the resets because each destructor still closes its handle through the library.
    // With the pointers cleared, a second call does nothing.
    if (cameras.sdk) cameras.sdk->fini();
    cameras.sdk = nullptr;
}

TCarnoCamera& pickLaneCamera(StationCameras& cameras, CameraLane lane)
{
    // Both cameras of the lane are dereferenced before either is tested, so call this only between
    // createCameras and destroyCameras.
    TCarnoCamera& plate = lane == CameraLane::Arrival ? *cameras.arrivalPlateCamera : *cameras.leavePlateCamera;
    TCarnoCamera& panorama = lane == CameraLane::Arrival ? *cameras.arrivalPanoramaCamera : *cameras.leavePanoramaCamera;
    if (plate.isOpen()) return plate;
    if (panorama.isOpen()) return panorama;
    return plate;
}

void showCameraStatus(StationCameras& cameras, CameraStatusUi& ui)
{
    for (auto* camera : {cameras.arrivalPlateCamera.get(), cameras.arrivalPanoramaCamera.get(),
                         cameras.leavePlateCamera.get(), cameras.leavePanoramaCamera.get()}) {
        if (!camera) continue;
        // Stores the hint in the camera as well, so statusHint() can be read later without another
        // query.
        camera->setStatusHint(camera->isOnline() ? "在线" : "离线");
        ui.setCameraHint(camera->role(), camera->statusHint());
    }
}

} // namespace station
