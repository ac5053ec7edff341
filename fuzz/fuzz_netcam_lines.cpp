#include "devices/NetcamLines.h"

#include <cstddef>
#include <cstdint>
#include <numeric>

using namespace station;

namespace {

// Touches every byte handed over, so a pointer past its buffer shows under ASan.
class TouchingSink : public NetcamMessageSink {
public:
    // Keeps the sum, and with it every read, from being optimised away.
    ~TouchingSink() override { __asm__ volatile("" : : "g"(m_sum) : "memory"); }

    void onStatus(bool online) override { m_sum += online; }
    void onFrame(const std::string& jpeg) override { m_sum += std::accumulate(jpeg.begin(), jpeg.end(), 0u); }
    void onPlate(PlateCallbackData& data) override
    {
        m_sum += data.cameraAddress.size() + data.plate.size() + data.extraText.size();
        for (std::size_t i = 0; i < data.fullPictureLength; ++i) m_sum += data.fullPicture[i];
        for (std::size_t i = 0; i < data.plateCloseupLength; ++i) m_sum += data.plateCloseup[i];
        for (std::size_t i = 0; i < kExtensionRecordSize; ++i) m_sum += data.extensionRecord[i];
        for (std::size_t i = 0; i < kBrandBlockSize; ++i) m_sum += data.brandBlock[i];
    }

private:
    std::size_t m_sum = 0;
};

} // namespace

// The first byte chooses how the rest is cut into reads, as a socket would deliver it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    TouchingSink sink;
    NetcamLineBuffer lines(4096);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!lines.add(bytes.substr(at, piece), [&](std::string_view line) {
                readNetcamLine(line, sink);
                return true;
            }))
            break;
    }
    return 0;
}
