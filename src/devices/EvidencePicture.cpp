/*
 * Turns a camera picture into evidence: its rows are copied to the top of a taller raster, lines
 * of text are drawn in the dark band below, and the result is written as a JPEG in a dated folder
 * under the station's. JPEG input is decoded first and then takes the same path as a picture that
 * is already RGB. Separately, a JPEG can be shrunk to a byte limit by coding it again. libjpeg and
 * FreeType objects live only within one call, so calls share no state. Failures come back as a
 * Result, the message of the failing step inside.
 */
#include "devices/EvidencePicture.h"

#include "util/LocalTime.h"
#include "util/Utf8.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace station {
namespace {

// Anything larger would make the station allocate without bound.
constexpr unsigned kLargestSide = kLargestPictureSide;
// Used for all three channels, so the band is a near-black grey under the white text of drawLine.
constexpr unsigned char kBandShade = 16;
constexpr int kJpegQuality = 85;

using Raster = RgbPicture;

// `manager` must stay the first member: libjpeg hands back only a pointer to it, which onJpegError
// casts to the whole struct.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

// libjpeg requires that error_exit does not return, so this jumps back to the setjmp of the
// running decodeJpeg or encodeJpeg. The message is formatted before the jump because its
// parameters sit in `info`, which is destroyed after it.
void onJpegError(j_common_ptr info)
{
    auto* error = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->jump, 1);
}

// Replaces libjpeg's default, which prints to stderr. Warnings about damage that libjpeg can work
// around are dropped, and decoding goes on.
void onJpegMessage(j_common_ptr) {}

// No object with a destructor lives between setjmp and a longjmp inside these two functions.
bool decodeJpeg(std::string_view jpeg, Raster& out, std::string& error)
{
    jpeg_decompress_struct info;
    JpegError failure;
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = onJpegError;
    failure.manager.output_message = onJpegMessage;
    // Zero on the first pass; a libjpeg error comes back here with 1. It has to stand before the
    // first call that can fail.
    if (setjmp(failure.jump)) {
        error = failure.message;
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    // Checked between reading the header and sizing the pixel buffer, so the sides a header claims
    // cannot cause a huge allocation.
    if (info.image_width == 0 || info.image_height == 0 || info.image_width > kLargestSide
        || info.image_height > kLargestSide) {
        error = "图片尺寸不合理";
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Greyscale files are expanded to three channels too, which the three bytes per pixel used
    // below rely on. A colour space libjpeg cannot convert ends in onJpegError.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    // jpeg_read_scanlines advances output_scanline itself, which is what ends the loop.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &out.rgb[static_cast<std::size_t>(info.output_scanline) * out.width * 3];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

bool encodeJpeg(const Raster& raster, std::string& out, std::string& error, int quality = kJpegQuality)
{
    jpeg_compress_struct info;
    JpegError failure;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = onJpegError;
    failure.manager.output_message = onJpegMessage;
    if (setjmp(failure.jump)) {
        error = failure.message;
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&info);
    // Given a null buffer, libjpeg allocates the output and enlarges it as needed. Pointer and
    // size are final only after jpeg_finish_compress, and the memory is the caller's to free.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(raster.width);
    info.image_height = static_cast<JDIMENSION>(raster.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Reads in_color_space, so that must be set before; it also resets the quality, so
    // jpeg_set_quality must follow.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(&raster.rgb[static_cast<std::size_t>(info.next_scanline) * raster.width * 3]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    out.assign(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return true;
}

// Half the width and height, each pixel the mean of the four it replaces.
Raster halved(const Raster& in)
{
    Raster out;
    // An odd side rounds down and its last row or column is dropped: width 5 becomes 2, made from
    // columns 0 to 3. A side never falls below 1.
    out.width = std::max(1, in.width / 2);
    out.height = std::max(1, in.height / 2);
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        // The clamp matters only for a side of 1, where the second sample would
                        // lie outside and the single pixel is read twice.
                        const int sx = std::min(in.width - 1, x * 2 + dx);
                        const int sy = std::min(in.height - 1, y * 2 + dy);
                        sum += in.rgb[(static_cast<std::size_t>(sy) * in.width + sx) * 3 + c];
                    }
                out.rgb[(static_cast<std::size_t>(y) * out.width + x) * 3 + c] = static_cast<unsigned char>(sum / 4);
            }
    return out;
}

// Owns the FreeType library and one face.
class Typeface {
public:
    // A failure leaves the face null instead of throwing; callers must check face() before
    // drawing. Index 0 takes the first face of a font collection.
    explicit Typeface(const std::filesystem::path& file)
    {
        if (FT_Init_FreeType(&m_library) != 0) {
            m_library = nullptr;
            return;
        }
        if (FT_New_Face(m_library, file.c_str(), 0, &m_face) != 0)
            m_face = nullptr;
    }
    // The face goes first, since closing the library also frees the faces opened from it.
    ~Typeface()
    {
        if (m_face)
            FT_Done_Face(m_face);
        if (m_library)
            FT_Done_FreeType(m_library);
    }
    Typeface(const Typeface&) = delete;
    Typeface& operator=(const Typeface&) = delete;

    FT_Face face() const { return m_face; }

private:
    FT_Library m_library = nullptr;
    FT_Face m_face = nullptr;
};

// Draws one line in white from `x` along `baseline`, without wrapping: the first glyph that would
// cross the right margin ends the line.
void drawLine(Raster& raster, FT_Face face, std::string_view line, int x, int baseline)
{
    // The right margin equals the left one, so it must be taken before `x` starts moving with the
    // glyphs.
    const int right = raster.width - x;
    for (char32_t codePoint : utf8ToCodePoints(line)) {
        if (FT_Load_Char(face, codePoint, FT_LOAD_RENDER) != 0)
            continue;
        const FT_GlyphSlot glyph = face->glyph;
        const FT_Bitmap& bitmap = glyph->bitmap;
        const int left = x + glyph->bitmap_left;
        if (left + static_cast<int>(bitmap.width) > right)
            break;
        // bitmap_top counts upwards from the baseline while raster rows count downwards, hence the
        // subtraction.
        const int top = baseline - glyph->bitmap_top;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            const int y = top + static_cast<int>(row);
            if (y < 0 || y >= raster.height)
                continue;
            for (unsigned column = 0; column < bitmap.width; ++column) {
                // `pitch` is the distance between bitmap rows in bytes and can be larger than the
                // width.
                const unsigned coverage = bitmap.buffer[row * bitmap.pitch + column];
                unsigned char* pixel = &raster.rgb[(static_cast<std::size_t>(y) * raster.width + left + column) * 3];
                // Blends towards white by coverage: on the band's 16, coverage 0 leaves 16, 128
                // gives 135 and 255 gives 255.
                for (int channel = 0; channel < 3; ++channel)
                    pixel[channel] = static_cast<unsigned char>((pixel[channel] * (255 - coverage) + 255 * coverage) / 255);
            }
        }
        // FreeType gives the advance in 64ths of a pixel.
        x += static_cast<int>(glyph->advance.x >> 6);
    }
}

// Replaces bytes one for one, so "../x" becomes "___x". The limit of 64 counts bytes, not
// characters.
std::string fileNamePart(std::string_view text)
{
    std::string part;
    for (unsigned char c : text) {
        // Letters, digits and the bytes of non-ASCII characters (plates are valid UTF-8): a
        // plate read as "../x" must not leave the day's folder.
        if (std::isalnum(c) || c >= 0x80)
            part += static_cast<char>(c);
        else
            part += '_';
    }
    return part.substr(0, 64);
}

} // namespace

// Each entry becomes one row of the band, from the top. A row too wide for the picture loses its
// end, so the order number is cut before the scale.
std::vector<std::string> EvidenceStamp::lines() const
{
    return {
        "车牌 " + plate + "    重量 " + weight,
        "磅号 " + scale + "    车道 " + lane + "    单号 " + orderId,
        "时间 " + formatLocalTime(when, "%Y-%m-%d %H:%M:%S"),
    };
}

// The first font present wins. With none the path is empty, and stampPicture then fails to open
// it.
std::filesystem::path evidenceFontFile()
{
    static const char* const kCandidates[] = {
        "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
        "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    };
    for (const char* candidate : kCandidates) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec))
            return candidate;
    }
    return {};
}

Result<std::string> stampPicture(std::string_view jpeg, const std::vector<std::string>& lines,
                                 const std::filesystem::path& font)
{
    Raster picture;
    std::string error;
    if (jpeg.empty() || !decodeJpeg(jpeg, picture, error))
        return Error{1, "图片无法解码 " + error};
    return stampPicture(picture, lines, font);
}

Result<std::string> stampPicture(const RgbPicture& picture, const std::vector<std::string>& lines,
                                 const std::filesystem::path& font)
{
    std::string error;
    // The buffer must match the sides exactly, because the copying and encoding below index it
    // without further checks.
    if (picture.width <= 0 || picture.height <= 0 || picture.width > kLargestPictureSide
        || picture.height > kLargestPictureSide
        || picture.rgb.size() != static_cast<std::size_t>(picture.width) * picture.height * 3)
        return Error{1, "图片尺寸不合理"};

    Typeface typeface(font);
    if (!typeface.face())
        return Error{2, "字体无法打开 " + font.string()};
    // Text grows with the picture: width 1920 gives 48 pixels, a line height of 72, a padding of
    // 24 and, for three lines, a band of 264. Widths up to 640 get 16, from 2560 on 64.
    const int pixels = std::clamp(picture.width / 40, 16, 64);
    FT_Set_Pixel_Sizes(typeface.face(), 0, static_cast<FT_UInt>(pixels));
    const int lineHeight = pixels * 3 / 2;
    const int padding = pixels / 2;
    const int band = padding * 2 + lineHeight * static_cast<int>(lines.size());

    Raster stamped;
    stamped.width = picture.width;
    stamped.height = picture.height + band;
    stamped.rgb.assign(static_cast<std::size_t>(stamped.width) * stamped.height * 3, kBandShade);
    // Both rasters have the same width, so one flat copy fills the top rows and leaves the band
    // below untouched.
    std::copy(picture.rgb.begin(), picture.rgb.end(), stamped.rgb.begin());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The quarter line leaves room for strokes below the baseline. For a 1920x1080 picture the
        // first baseline is 1080 + 24 + 72 - 18 = 1158.
        const int baseline = picture.height + padding + lineHeight * static_cast<int>(i + 1) - lineHeight / 4;
        drawLine(stamped, typeface.face(), lines[i], padding, baseline);
    }

    std::string out;
    if (!encodeJpeg(stamped, out, error))
        return Error{3, "图片无法编码 " + error};
    return out;
}

// Input within the limit is returned byte for byte, without being decoded. Otherwise at most 24
// encodings are tried, three qualities at each of up to eight sizes, and the first that fits is
// returned.
Result<std::string> shrinkJpeg(std::string_view jpeg, std::size_t maxBytes)
{
    if (jpeg.size() <= maxBytes)
        return std::string(jpeg);
    Raster raster;
    std::string error;
    if (!decodeJpeg(jpeg, raster, error))
        return Error{1, "图片无法解码: " + error};
    // Lower quality first (the plate stays legible down to about 40), then half the size.
    for (int round = 0; round < 8; ++round) {
        for (int quality : {75, 60, 45}) {
            std::string out;
            // Codes from the raster each time, not from the previous attempt, so the losses of the
            // qualities do not add up.
            if (!encodeJpeg(raster, out, error, quality))
                return Error{1, "图片无法编码: " + error};
            if (out.size() <= maxBytes)
                return out;
        }
        if (raster.width <= 16 && raster.height <= 16)
            break;
        raster = halved(raster);
    }
    return Error{1, "图片无法压缩到 " + std::to_string(maxBytes) + " 字节"};
}

namespace {

// Stores the stamped JPEG and returns its path relative to the station folder. A failed stamping
// is passed on before the disk is touched, so it leaves no empty date folder.
Result<std::string> saveStamped(const std::filesystem::path& stationFolder, std::string_view laneName,
                                const EvidenceStamp& stamp, const Result<std::string>& stamped)
{
    if (!stamped)
        return stamped.error();

    const std::filesystem::path relativeFolder =
        std::filesystem::path("Log") / "evidence" / formatLocalTime(stamp.when, "%Y-%m-%d");
    std::error_code ec;
    std::filesystem::create_directories(stationFolder / relativeFolder, ec);
    // A folder that exists already is not an error here.
    if (ec)
        return Error{4, "证据目录无法创建 " + ec.message()};
    const std::string base = formatLocalTime(stamp.when, "%H%M%S") + "_" + fileNamePart(laneName) + "_"
        + fileNamePart(stamp.plate) + "_" + fileNamePart(stamp.orderId);
    // Never overwrite: a second weighing in the same second gets its own file.
    std::filesystem::path relative = relativeFolder / (base + ".jpg");
    for (int n = 2; std::filesystem::exists(stationFolder / relative, ec) && n < 1000; ++n)
        relative = relativeFolder / (base + "-" + std::to_string(n) + ".jpg");

    const std::filesystem::path file = stationFolder / relative;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(stamped.value().data(), static_cast<std::streamsize>(stamped.value().size()));
        // A failed open or write leaves the stream in a failed state, so this one check covers
        // opening, writing and flushing. The file is closed and removed so that no cut picture
        // stays behind.
        if (!out.flush()) {
            out.close();
            std::filesystem::remove(file, ec);
            return Error{5, "证据图片无法写入 " + file.string()};
        }
    }
    return relative.generic_string();
}

} // namespace

// The picture is stamped completely in memory before saveStamped runs; an undecodable JPEG or a
// missing font therefore ends as its error, with nothing written.
Result<std::string> saveEvidencePicture(const std::filesystem::path& stationFolder, std::string_view laneName,
                                        const EvidenceStamp& stamp, std::string_view jpeg)
{
    return saveStamped(stationFolder, laneName, stamp, stampPicture(jpeg, stamp.lines(), evidenceFontFile()));
}

// For a picture already decoded: it skips the JPEG decoding and is coded only once, after
// stamping.
Result<std::string> saveEvidencePicture(const std::filesystem::path& stationFolder, std::string_view laneName,
                                        const EvidenceStamp& stamp, const RgbPicture& picture)
{
    return saveStamped(stationFolder, laneName, stamp, stampPicture(picture, stamp.lines(), evidenceFontFile()));
}

} // namespace station
