#pragma once

#include "devices/PlateResult.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace station {

// A camera's pictures go to <station>/Log/<camera address>/yyyy/mm/dd. The address, plate
// and brand come from the camera, so they are made harmless as path parts (separators,
// runs of dots, drive colons and control characters become '_'); ordinary addresses and
// plates stay as they are.
std::string safePathPart(std::string_view utf8);
std::filesystem::path snapshotFolder(std::string_view cameraAddress, std::time_t now);

// Writes one JPEG named <yyyymmddhhnnss>[_<brand>]_<plate>[_plate].jpg; when that name is
// taken, <time>_<plate>_<n>[_plate].jpg with the first free n from 0 (past 9 as well: a
// picture is evidence and is never overwritten). With brand scores, also appends the
// brand line under the first-composed name. Returns the written file, nothing on failure.
// All texts UTF-8.
std::optional<std::filesystem::path> saveSnapshot(const std::uint8_t* picture, std::size_t length,
                                                  std::string_view cameraAddress, std::string_view plate,
                                                  bool isCloseup, std::optional<std::string_view> brandText,
                                                  const BrandScores* brandScores, std::time_t now);

// Appends "<picture> <plate> " + 20 scores as "0.000000 " + CRLF to <folder>/vbr_result.txt.
bool appendBrandResult(const std::filesystem::path& folder, std::string_view pictureName, std::string_view plate,
                       const BrandScores& scores);

// The snapshot steps of a plate event (Monitor instance): the full picture with brand text
// and scores, then the close-up with the brand text only, each when it has bytes. False when
// a picture could not be written (disk full, folder read-only); the lane goes on without it.
bool savePlateSnapshots(const PlateResult& result, std::time_t now);

} // namespace station
