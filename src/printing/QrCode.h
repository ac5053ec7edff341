#pragma once

#include <filesystem>
#include <string_view>

namespace station {

class Bitmap;

// Draws the QR code of `text` (UTF-8 bytes in one byte-mode segment, no ECI, level L,
// smallest version, a quiet zone of one module, 10 × 10 pixels a module) into `bitmap`,
// resizing it to (N + 2) × 10 pixels square. False when bitmap is null, the text is blank
// after trimming, or the text does not fit a QR code.
bool drawQrCode(Bitmap* bitmap, std::string_view text);

// Writes the QR picture of `text` as a BMP file at `path`, creating missing folders and
// deleting an older file there first. True when the picture was drawn; a failure to save
// is not reported (the caller then finds no file).
bool makeQrBitmap(const std::filesystem::path& path, std::string_view text);

} // namespace station
