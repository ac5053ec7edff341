/*
 * Paints flat-coloured rectangles into an RGB buffer in memory and compresses it to JPEG bytes
 * held in a string. Both public functions take the same path: a Canvas filled with a background,
 * shapes painted over it from back to front, the bars of the plate on top, then the encoder. Calls
 * share no state.
 */
#include "PlatePicture.h"

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace station::sim {

namespace {

struct Canvas {
    int width;
    int height;
    std::vector<std::uint8_t> rgb;

    Canvas(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) : width(w), height(h), rgb(w * h * 3)
    {
        fill(0, 0, w, h, r, g, b);
    }
    // Clips the rectangle to the canvas, so a position partly outside it or a size of zero or less
    // paints nothing there instead of writing past the buffer.
    void fill(int x0, int y0, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b)
    {
        for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
                // Rows are packed without padding, three bytes a pixel: at width 220, pixel (5, 2)
                // starts at byte (2 * 220 + 5) * 3 = 1335.
                auto* p = &rgb[(y * width + x) * 3];
                p[0] = r;
                p[1] = g;
                p[2] = b;
            }
    }
};

// A plate as the lane shows it: blue plate, white marks, one group of bars per byte.
void drawPlate(Canvas& c, int x, int y, int w, int h, std::string_view plate)
{
    c.fill(x, y, w, h, 20, 60, 170);
    c.fill(x + 2, y + 2, w - 4, 2, 230, 230, 230);
    c.fill(x + 2, y + h - 4, w - 4, 2, 230, 230, 230);
    const int cells = std::max<int>(1, static_cast<int>(plate.size()));
    // A nine-byte plate on a 220 pixel close-up gets cells of (220 - 8) / 9 = 23 pixels. An empty
    // plate counts as one cell, which avoids a division by zero.
    const int cellWidth = std::max(1, (w - 8) / cells);
    for (int i = 0; i < static_cast<int>(plate.size()); ++i) {
        const auto byte = static_cast<std::uint8_t>(plate[i]);
        // Bits 0 to 3 of the byte select the bars: '5' (0x35) draws bars 0 and 2.
        for (int bit = 0; bit < 4; ++bit)
            if (byte & (1 << bit)) c.fill(x + 4 + i * cellWidth + bit * cellWidth / 4, y + 8, std::max(1, cellWidth / 5),
                                          h - 16, 240, 240, 240);
    }
}

std::string encode(const Canvas& c)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(c.width);
    info.image_height = static_cast<JDIMENSION>(c.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 80, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPLE*>(&c.rgb[info.next_scanline * c.width * 3]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // The library allocates the buffer and sets its final size on finishing, so the copy comes
    // after that; destroying the compressor does not free it.
    std::string out(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

} // namespace

std::string sceneJpeg(std::string_view plate, int width, int height)
{
    Canvas c(width, height, 110, 115, 120);                            // concrete
    c.fill(0, 0, width, height / 3, 150, 190, 230);                    // sky
    c.fill(width / 5, height / 5, width * 3 / 5, height / 2, 200, 60, 40); // cab
    c.fill(width / 4, height / 4, width / 2, height / 6, 60, 80, 100);     // windscreen
    drawPlate(c, width * 2 / 5, height * 3 / 4 - height / 16, width / 5, height / 10, plate);
    return encode(c);
}

std::string plateCloseupJpeg(std::string_view plate, int width, int height)
{
    Canvas c(width, height, 30, 30, 30);
    drawPlate(c, 0, 0, width, height, plate);
    return encode(c);
}

} // namespace station::sim
