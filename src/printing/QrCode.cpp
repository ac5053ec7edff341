/*
 * Draws a text as a QR code into a bitmap and, for callers that need a file, saves it as a BMP.
 * makeQrBitmap clears the target path, lets drawQrCode encode and paint, then saves; drawQrCode
 * touches the bitmap only once the encoder has accepted the text.
 */
#include "printing/QrCode.h"

#include "printing/Bitmap.h"

#include <qrencode.h>

#include <memory>

namespace station {

namespace {
constexpr int kModulePixels = 10;
constexpr int kQuietZone = 1;
constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kBlack = 0x000000;

bool isBlank(std::string_view text)
{
    for (unsigned char c : text)
        if (c > ' ') return false;
    return true;
}
} // namespace

bool drawQrCode(Bitmap* bitmap, std::string_view text)
{
    if (!bitmap || isBlank(text)) return false;
    // encodeData takes the bytes as they are: one 8-bit segment, no ECI header, so a
    // reader that assumes UTF-8 returns the Chinese fields unchanged.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_L),
        &QRcode_free);
    if (!code) return false;

    // The quiet zone counts on both sides: a 21-module code gives 23 modules, so 230 pixels a
    // side.
    const int modules = code->width + 2 * kQuietZone;
    bitmap->reset(modules * kModulePixels, modules * kModulePixels, kWhite);
    for (int r = 0; r < code->width; ++r) {
        for (int c = 0; c < code->width; ++c) {
            // Only the lowest bit of a libqrencode module byte says dark or light.
            if (!(code->data[r * code->width + c] & 1)) continue;
            const int x = (c + kQuietZone) * kModulePixels;
            const int y = (r + kQuietZone) * kModulePixels;
            bitmap->fillRect(x, y, x + kModulePixels, y + kModulePixels, kBlack);
        }
    }
    return true;
}

bool makeQrBitmap(const std::filesystem::path& path, std::string_view text)
{
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // Removed before drawing, so that a text that cannot be encoded does not leave an older
    // picture to be taken for the new one.
    std::filesystem::remove(path, ec);
    Bitmap bitmap;
    if (!drawQrCode(&bitmap, text)) return false;
    bitmap.saveBmp(path);
    return true;
}

} // namespace station
