#pragma once

#include "util/Result.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// What is stamped on the picture of an accepted weighing, one line each.
struct EvidenceStamp {
    std::string plate;
    std::string weight; // with its unit, "15.2 吨"
    std::string scale;  // weighNumber11 / weighNumber22
    std::string lane;   // "进场" / "离场"
    std::string orderId;
    std::chrono::system_clock::time_point when;

    std::vector<std::string> lines() const;
};

// A decoded picture: rows of red, green and blue bytes, top row first, no padding.
struct RgbPicture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
};

// Cameras deliver at most a few megapixels; a side beyond this is damage or malice.
inline constexpr int kLargestPictureSide = 8192;

// The first CJK font of the machine that has the glyphs the stamp needs, or "" when none.
std::filesystem::path evidenceFontFile();

// The camera's JPEG with a dark band added below it, the lines written on it in white
// (FreeType, CJK font). Refuses pictures that do not decode or are absurdly large; the camera's
// bytes are outside input.
Result<std::string> stampPicture(std::string_view jpeg, const std::vector<std::string>& lines,
                                 const std::filesystem::path& font);
// The same for a picture already decoded (a frame of live video).
Result<std::string> stampPicture(const RgbPicture& picture, const std::vector<std::string>& lines,
                                 const std::filesystem::path& font);

// Stamps and writes the picture to <station>/Log/evidence/<local date>/, named after the time,
// lane, plate and order (reduced to letters and digits); returns the path relative to the
// station folder ("Log/evidence/2026-12-14/120304_arrival_闽D12345_501.jpg").
Result<std::string> saveEvidencePicture(const std::filesystem::path& stationFolder, std::string_view laneName,
                                        const EvidenceStamp& stamp, std::string_view jpeg);
Result<std::string> saveEvidencePicture(const std::filesystem::path& stationFolder, std::string_view laneName,
                                        const EvidenceStamp& stamp, const RgbPicture& picture);

// The picture as a JPEG of at most maxBytes: as it is when small enough, else re-encoded at a
// lower quality and, where that is not enough, at half the size, and again. Refuses what does
// not decode.
Result<std::string> shrinkJpeg(std::string_view jpeg, std::size_t maxBytes);

} // namespace station
