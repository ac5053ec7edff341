#pragma once

#include "devices/CameraSdk.h"

#include <array>
#include <cstdint>
#include <string>

namespace station {

using BrandScores = std::array<float, kBrandScoreCount>;

// The result slot of one camera: fixed-size fields so the plate callback only copies
// memory. Texts are GBK and NUL-terminated; anything longer than a field is cut to fit.
struct PlateResult {
    static constexpr std::size_t kAddressSize = 33;
    static constexpr std::size_t kPlateSize = 17;
    static constexpr std::size_t kExtraSize = 33;
    static constexpr std::size_t kPictureSize = 1024 * 1024 + 1;

    char cameraAddress[kAddressSize] = {};
    char plateNumber[kPlateSize] = {};
    char extraText[kExtraSize] = {};
    std::uint8_t fullPicture[kPictureSize];
    std::int32_t fullPictureLength = 0;
    std::uint8_t plateCloseup[kPictureSize];
    std::int32_t plateCloseupLength = 0;
    std::uint8_t extensionRecord[kExtensionRecordSize] = {};
    std::uint8_t brandBlock[kBrandBlockSize] = {};

    // Fills the slot from one library event. The extension record and brand block are
    // replaced only when the event carries them.
    void fill(const PlateCallbackData& data);
    // Copies only the bytes in use (the pictures are large and mostly empty).
    void copyFrom(const PlateResult& other);

    bool hasBrand() const;
    // UTF-8 views of the GBK fields, up to their terminators.
    std::string cameraAddressText() const;
    std::string plateText() const; // trimmed, as the lanes take it
    std::string brandText() const;
    BrandScores brandScores() const;
};

} // namespace station
