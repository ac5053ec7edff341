#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace station {

// Sizes of the records a plate event may carry.
inline constexpr std::size_t kExtensionRecordSize = 540;
inline constexpr std::size_t kBrandBlockSize = 204;
// The brand block is present when the 32-bit value at this offset of the extension record
// is not zero; the block itself is handed over beside the record (brandBlock below).
inline constexpr std::size_t kBrandPointerOffset = 132;
// Inside the brand block: a NUL-terminated text from offset 0, twenty little-endian
// IEEE single floats from offset 108.
inline constexpr std::size_t kBrandScoresOffset = 108;
inline constexpr std::size_t kBrandScoreCount = 20;

// One recognition result as the camera library hands it to the plate callback. Every
// pointer and view is valid only during the call; texts are GBK.
struct PlateCallbackData {
    void* context = nullptr;          // as given to openPreview
    std::string_view cameraAddress;   // the reporting camera's address
    std::string_view plate;
    std::string_view extraText;
    const std::uint8_t* fullPicture = nullptr;
    std::size_t fullPictureLength = 0;
    const std::uint8_t* plateCloseup = nullptr;
    std::size_t plateCloseupLength = 0;
    const std::uint8_t* extensionRecord = nullptr; // kExtensionRecordSize bytes, or null
    const std::uint8_t* brandBlock = nullptr;      // kBrandBlockSize bytes, or null
};

// Called on a thread of the library; must not block for long, the next event waits.
using PlateCallback = void (*)(const PlateCallbackData& data);
// A live picture for the video panel, on the library's thread; the bytes are valid only
// during the call.
using FrameCallback = void (*)(void* context, const std::uint8_t* jpeg, std::size_t length);

// The camera library. Handles are never 0 for an opened camera. Every call may come from
// the window thread and from the library's own callback thread at the same time; after
// close() returns no callback for that handle runs or is running.
class CameraSdk {
public:
    virtual ~CameraSdk() = default;

    // Once before any camera is opened / once after all cameras are closed.
    virtual void init() = 0;
    virtual void fini() = 0;

    // Returns at once: not 0 when the camera could be set up (the connection itself is
    // made and re-made in the background), 0 otherwise. The two flags are passed as 1.
    virtual std::uint32_t openPreview(const std::string& address, int previewFlag, int recognitionFlag,
                                      FrameCallback onFrame, PlateCallback onPlate, void* context) = 0;
    virtual void close(std::uint32_t handle) = 0;

    // Not 0 while the camera is reachable and reports itself online.
    virtual int getStatus(std::uint32_t handle) = 0;
    // The result tells nothing about the barrier; callers ignore it.
    virtual int openGate(std::uint32_t handle) = 0;
    // 1 when the bytes went out on the camera's serial line.
    virtual int transSerialPort(std::uint32_t handle, const std::uint8_t* bytes, std::size_t count) = 0;
    // Plays recorded phrases given as comma-separated numbers; 1 when sent.
    virtual int broadcastGroup(std::uint32_t handle, const std::string& codes) = 0;
};

} // namespace station
