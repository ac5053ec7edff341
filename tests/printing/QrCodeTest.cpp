/*
 * Checks QR drawing at three depths: pixels in memory, the bytes of the BMP file, and the text an
 * independent reader gets back. File tests work in a TempStation folder. The round trip needs
 * zbarimg and is skipped without it, while the others need no outside program.
 */
#include "printing/Bitmap.h"
#include "printing/QrCode.h"

#include "PrintingTools.h"
#include "XlsxFixture.h"
#include "support/TempStation.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace station::test {
namespace {

std::uint32_t le32(const std::string& b, std::size_t at)
{
    std::uint32_t v = 0;
    // Goes from the highest byte down, as BMP numbers are little-endian: E6 00 00 00 gives 230.
    // The cast keeps bytes above 7F from turning negative.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

TEST(QrCode, PictureSizeFollowsTheSmallestVersion)
{
    TempStation station;
    struct Case {
        std::string text;
        int pixels;
    };
    // Byte mode at level L holds 17 bytes in version 1, 32 in version 2, 78 in 4, 106 in 5.
    const std::vector<Case> cases{{"A", 230}, {std::string(17, 'x'), 230}, {std::string(18, 'x'), 270},
                                  {std::string(79, 'x'), 390}, {std::string(106, 'x'), 390}};
    // A code has 17 + 4 × version modules. At 10 pixels each plus a 10-pixel border on both sides,
    // version 1 gives 21 × 10 + 20 = 230, version 2 gives 270 and version 5 gives 390.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        Bitmap bitmap;
        ASSERT_TRUE(drawQrCode(&bitmap, c.text));
        EXPECT_EQ(bitmap.width(), c.pixels);
        EXPECT_EQ(bitmap.height(), c.pixels);
        // Quiet zone white, the finder pattern's corner module black from pixel 10 on.
        EXPECT_EQ(bitmap.pixel(9, 9), 0xFFFFFFu);
        // Pixels 10 to 19 are one module, so these two checks take its opposite corners.
        EXPECT_EQ(bitmap.pixel(10, 10), 0u);
        EXPECT_EQ(bitmap.pixel(19, 19), 0u);
        EXPECT_EQ(bitmap.pixel(c.pixels - 1, c.pixels - 1), 0xFFFFFFu);
    }
}

TEST(QrCode, BlankTextDrawsNothing)
{
    Bitmap bitmap(5, 5);
    for (const char* text : {"", " ", " \t \r\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(drawQrCode(&bitmap, text));
    }
    EXPECT_FALSE(drawQrCode(nullptr, "text"));
    EXPECT_FALSE(drawQrCode(&bitmap, std::string(3000, 'x'))); // beyond version 40
}

TEST(QrCode, MakeQrBitmap_BlankTextDeletesOlderFileAndWritesNone)
{
    TempStation station;
    station.writeFile("Image/old.bmp", "older picture");
    EXPECT_FALSE(makeQrBitmap(station.path() / "Image" / "old.bmp", "   "));
    EXPECT_FALSE(std::filesystem::exists(station.path() / "Image" / "old.bmp"));
}

TEST(QrCode, MakeQrBitmap_CreatesFolderAndWritesA24BitBmp)
{
    TempStation station;
    const auto path = station.path() / "Image" / "deeper" / "J01-1700000000.bmp";
    ASSERT_TRUE(makeQrBitmap(path, "A"));
    const std::string bmp = fileBytes(path);
    ASSERT_GE(bmp.size(), 54u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    // Header offsets: file size at 2, width at 18, height at 22, bits per pixel at 28. The pixels
    // follow 14 + 40 = 54 header bytes.
    EXPECT_EQ(le32(bmp, 2), bmp.size());
    EXPECT_EQ(le32(bmp, 18), 230u);
    EXPECT_EQ(le32(bmp, 22), 230u);
    EXPECT_EQ(static_cast<unsigned char>(bmp[28]), 24);
    // 230 × 3 = 690 bytes a row, padded to 692.
    EXPECT_EQ(bmp.size(), 54u + 692u * 230u);
}

TEST(QrCode, StandardReaderReturnsTheUtf8TextUnchanged)
{
    if (!haveProgram("zbarimg")) GTEST_SKIP() << "zbarimg not installed";
    TempStation station;
    const std::string text = "J2024050601,闽AR2346,30.5,20240506,无C0042,P.O 42.5R,罐式容器,厦门建工集团有限公司";
    const auto path = station.path() / "qr.bmp";
    ASSERT_TRUE(makeQrBitmap(path, text));
    EXPECT_EQ(decodeQr(path), std::vector<std::string>{text});
    // The same path again, so an earlier picture must be replaced.
    ASSERT_TRUE(makeQrBitmap(path, "编织袋"));
    EXPECT_EQ(decodeQr(path), std::vector<std::string>{"编织袋"});
}

} // namespace
} // namespace station::test
