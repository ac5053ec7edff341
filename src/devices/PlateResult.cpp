/*
 * Copies a library event into fixed-size fields and turns those raw fields into UTF-8 text and
 * numbers on request. fill() bounds each text and picture to its field and records the picture
 * lengths, which copyFrom() then relies on to copy only the bytes in use. Nothing here takes a
 * lock, so callers must keep a slot from being filled and read at the same time.
 */
#include "devices/PlateResult.h"

#include "util/TextCodec.h"
#include "util/Utf8.h"

#include <algorithm>
#include <cstring>

namespace station {

namespace {

// Cuts at a character boundary so a cut text still reads as GBK, then terminates.
void copyText(char* field, std::size_t size, std::string_view gbk)
{
    // One byte is kept for the terminator: a 17-byte plate field holds 16 bytes of text, or eight
    // two-byte characters.
    const std::string cut = cutGbk(gbk, size - 1);
    std::memcpy(field, cut.data(), cut.size());
    field[cut.size()] = '\0';
}

std::int32_t copyPicture(std::uint8_t* field, const std::uint8_t* bytes, std::size_t length)
{
    // A missing picture gets length 0; old bytes stay in the field but no longer count.
    if (!bytes) return 0;
    const std::size_t n = std::min(length, PlateResult::kPictureSize);
    if (n > 0) std::memcpy(field, bytes, n);
    return static_cast<std::int32_t>(n);
}

std::string_view terminated(const char* field, std::size_t size)
{
    // The search stops at the field's end, even when no terminator is found.
    return std::string_view(field, ::strnlen(field, size));
}

} // namespace

void PlateResult::fill(const PlateCallbackData& data)
{
    copyText(cameraAddress, kAddressSize, data.cameraAddress);
    copyText(plateNumber, kPlateSize, data.plate);
    copyText(extraText, kExtraSize, data.extraText);
    fullPictureLength = copyPicture(fullPicture, data.fullPicture, data.fullPictureLength);
    plateCloseupLength = copyPicture(plateCloseup, data.plateCloseup, data.plateCloseupLength);
    if (data.extensionRecord) {
        std::memcpy(extensionRecord, data.extensionRecord, kExtensionRecordSize);
        // hasBrand() reads the record copied just above, so the order matters.
        if (hasBrand() && data.brandBlock) std::memcpy(brandBlock, data.brandBlock, kBrandBlockSize);
    }
}

void PlateResult::copyFrom(const PlateResult& other)
{
    if (this == &other) return;
    std::memcpy(cameraAddress, other.cameraAddress, kAddressSize);
    std::memcpy(plateNumber, other.plateNumber, kPlateSize);
    std::memcpy(extraText, other.extraText, kExtraSize);
    fullPictureLength = other.fullPictureLength;
    // Relies on a length between 0 and kPictureSize, which copyPicture() ensures.
    std::memcpy(fullPicture, other.fullPicture, static_cast<std::size_t>(fullPictureLength));
    plateCloseupLength = other.plateCloseupLength;
    std::memcpy(plateCloseup, other.plateCloseup, static_cast<std::size_t>(plateCloseupLength));
    std::memcpy(extensionRecord, other.extensionRecord, kExtensionRecordSize);
    std::memcpy(brandBlock, other.brandBlock, kBrandBlockSize);
}

// The stored value is only compared with zero and never followed as an address.
bool PlateResult::hasBrand() const
{
    std::uint32_t pointer = 0;
    std::memcpy(&pointer, extensionRecord + kBrandPointerOffset, sizeof pointer);
    return pointer != 0;
}

std::string PlateResult::cameraAddressText() const
{
    return gbkToUtf8(terminated(cameraAddress, kAddressSize));
}

std::string PlateResult::plateText() const
{
    return std::string(trimBlanks(gbkToUtf8(terminated(plateNumber, kPlateSize))));
}

std::string PlateResult::brandText() const
{
    const auto* text = reinterpret_cast<const char*>(brandBlock);
    // The name ends at its terminator, or at the latest where the scores begin.
    return gbkToUtf8(terminated(text, kBrandScoresOffset));
}

BrandScores PlateResult::brandScores() const
{
    BrandScores scores{};
    for (std::size_t i = 0; i < kBrandScoreCount; ++i) {
        std::uint32_t bits = 0;
        const std::uint8_t* p = brandBlock + kBrandScoresOffset + 4 * i;
        // Scores are stored as little-endian floats and assembled by shifts, so the host's byte
        // order is irrelevant: 00 00 80 3F becomes 0x3F800000, which is 1.0.
        bits = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
        std::memcpy(&scores[i], &bits, sizeof bits);
    }
    return scores;
}

} // namespace station
