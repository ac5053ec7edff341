#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace station::test {

// A JPEG made by ImageMagick (a grey gradient), independent of the station's own code.
std::string makeTestJpeg(int width, int height);

struct RgbPicture {
    int width = 0;
    int height = 0;
    std::string pixels; // RGB, 3 bytes a pixel, rows top down

    // Mean of the three channels at (x, y).
    int brightness(int x, int y) const;
};

// Decoded by ImageMagick; nullopt when it cannot read the file as a picture.
std::optional<RgbPicture> decodeWithImageMagick(const std::filesystem::path& file);

} // namespace station::test
