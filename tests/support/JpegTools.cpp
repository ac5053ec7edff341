/*
 * Runs ImageMagick's command-line tools through a shell and takes their standard output as the
 * result. A command that cannot start or exits with an error gives an empty string, which
 * decodeWithImageMagick turns into nullopt.
 */
#include "support/JpegTools.h"

#include <cstdio>
#include <sstream>

namespace station::test {
namespace {

std::string commandOutput(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[65536];
    std::size_t got = 0;
    // Appended by length, since picture data may contain zero bytes.
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, got);
    return pclose(pipe) == 0 ? out : std::string();
}

std::string quoted(const std::filesystem::path& file)
{
    std::string text = "'";
    // Inside single quotes only the quote itself needs care: it's becomes 'it'\''s'.
    for (char c : file.string())
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

} // namespace

std::string makeTestJpeg(int width, int height)
{
    return commandOutput("convert -size " + std::to_string(width) + "x" + std::to_string(height)
                         + " gradient:gray30-gray70 jpg:- 2>/dev/null");
}

int RgbPicture::brightness(int x, int y) const
{
    // At width 4, pixel (2, 1) starts at byte (1 * 4 + 2) * 3 = 18. The coordinates are not
    // checked.
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    return (static_cast<unsigned char>(pixels[at]) + static_cast<unsigned char>(pixels[at + 1])
            + static_cast<unsigned char>(pixels[at + 2])) / 3;
}

std::optional<RgbPicture> decodeWithImageMagick(const std::filesystem::path& file)
{
    std::istringstream size(commandOutput("identify -format '%w %h' " + quoted(file) + " 2>/dev/null"));
    RgbPicture picture;
    if (!(size >> picture.width >> picture.height) || picture.width <= 0 || picture.height <= 0)
        return std::nullopt;
    picture.pixels = commandOutput("convert " + quoted(file) + " -depth 8 rgb:- 2>/dev/null");
    // A 2x2 picture must give exactly 12 bytes, so brightness can index any pixel inside it.
    if (picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height * 3)
        return std::nullopt;
    return picture;
}

} // namespace station::test
