/*
 * Holds a picture as one row-major array of 0xRRGGBB values and writes the BMP bytes by hand.
 * Every size comes from reset, which keeps the array at width times height; the bounds in fillRect
 * and pixel and the unchecked indexing in toBmp rest on that. saveBmp builds the whole file in
 * memory before it opens the target.
 */
#include "printing/Bitmap.h"

#include <algorithm>
#include <fstream>

namespace station {

Bitmap::Bitmap(int width, int height, std::uint32_t rgb) { reset(width, height, rgb); }

void Bitmap::reset(int width, int height, std::uint32_t rgb)
{
    // A negative size counts as 0 and gives an empty picture.
    m_width = std::max(0, width);
    m_height = std::max(0, height);
    m_pixels.assign(static_cast<std::size_t>(m_width) * m_height, rgb);
}

void Bitmap::fillRect(int x0, int y0, int x1, int y1, std::uint32_t rgb)
{
    // Clamping keeps the fill inside the array: at width 10, x from -3 to 4 fills columns 0 to 3.
    // Reversed corners fill nothing.
    x0 = std::clamp(x0, 0, m_width);
    x1 = std::clamp(x1, 0, m_width);
    y0 = std::clamp(y0, 0, m_height);
    y1 = std::clamp(y1, 0, m_height);
    for (int y = y0; y < y1; ++y)
        std::fill_n(m_pixels.begin() + static_cast<std::ptrdiff_t>(y) * m_width + x0, std::max(0, x1 - x0), rgb);
}

std::uint32_t Bitmap::pixel(int x, int y) const
{
    // Outside the picture the answer is 0, which can't be told from a black pixel.
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return 0;
    return m_pixels[static_cast<std::size_t>(y) * m_width + x];
}

namespace {
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v)
{
    out[at] = v & 0xFF;
    out[at + 1] = (v >> 8) & 0xFF;
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out[at + i] = (v >> (8 * i)) & 0xFF;
}
} // namespace

std::vector<std::uint8_t> Bitmap::toBmp() const
{
    // Rounds up to a multiple of 4: width 5 needs 15 bytes and gets 16. The padding stays zero
    // from the vector's initial fill.
    const std::uint32_t rowBytes = (static_cast<std::uint32_t>(m_width) * 3 + 3) & ~3u;
    const std::uint32_t imageBytes = rowBytes * m_height;
    constexpr std::uint32_t headerBytes = 14 + 40;
    std::vector<std::uint8_t> out(headerBytes + imageBytes, 0);
    out[0] = 'B';
    out[1] = 'M';
    put32(out, 2, headerBytes + imageBytes);
    put32(out, 10, headerBytes);
    put32(out, 14, 40);
    put32(out, 18, m_width);
    put32(out, 22, m_height); // positive: rows stored bottom-up, as every reader expects
    put16(out, 26, 1);
    put16(out, 28, 24);
    put32(out, 34, imageBytes);
    put32(out, 38, 3780); // 96 dpi in pixels per metre
    put32(out, 42, 3780);
    for (int y = 0; y < m_height; ++y) {
        // Row 0 goes last in the file: with height 3 it starts two rows after the header.
        std::size_t at = headerBytes + static_cast<std::size_t>(m_height - 1 - y) * rowBytes;
        for (int x = 0; x < m_width; ++x) {
            const std::uint32_t p = m_pixels[static_cast<std::size_t>(y) * m_width + x];
            // Low byte first, so each pixel is stored blue, green, red.
            out[at++] = p & 0xFF;
            out[at++] = (p >> 8) & 0xFF;
            out[at++] = (p >> 16) & 0xFF;
        }
    }
    return out;
}

bool Bitmap::saveBmp(const std::filesystem::path& file) const
{
    const auto bytes = toBmp();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late write error shows in the check below and the partial
    // file is removed.
    out.close();
    if (!out) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        return false;
    }
    return true;
}

} // namespace station
