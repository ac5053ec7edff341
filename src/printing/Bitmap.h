#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace station {

// A plain 24-bit colour picture, row 0 at the top, and its Windows bitmap (BMP) form.
class Bitmap {
public:
    Bitmap() = default;
    Bitmap(int width, int height, std::uint32_t rgb = 0xFFFFFF);

    int width() const { return m_width; }
    int height() const { return m_height; }

    // Resizes to width × height and fills every pixel with rgb (0xRRGGBB).
    void reset(int width, int height, std::uint32_t rgb);
    // Fills [x0, x1) × [y0, y1), clipped to the picture.
    void fillRect(int x0, int y0, int x1, int y1, std::uint32_t rgb);
    std::uint32_t pixel(int x, int y) const;

    // The picture as an uncompressed 24-bit BMP file (bottom-up rows, 4-byte row padding).
    std::vector<std::uint8_t> toBmp() const;
    bool saveBmp(const std::filesystem::path& file) const;

private:
    int m_width = 0;
    int m_height = 0;
    std::vector<std::uint32_t> m_pixels;
};

} // namespace station
