#include "devices/EvidencePicture.h"

#include "support/JpegTools.h"
#include "support/TempStation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace station::test {
namespace {

EvidenceStamp sampleStamp()
{
    EvidenceStamp stamp;
    stamp.plate = "闽D12345";
    stamp.weight = "15.2 吨";
    stamp.scale = "1";
    stamp.lane = "进场";
    stamp.orderId = "501";
    stamp.when = std::chrono::system_clock::now();
    return stamp;
}

// Pixels of a row band brighter than the dark band could be without text.
int brightPixels(const RgbPicture& picture, int fromRow, int toRow)
{
    int count = 0;
    for (int y = fromRow; y < toRow; ++y)
        for (int x = 0; x < picture.width; ++x)
            count += picture.brightness(x, y) > 180;
    return count;
}

TEST(EvidencePictureTest, Stamp_AddsDarkBandWithReadableTextBelowThePicture)
{
    ASSERT_FALSE(evidenceFontFile().empty()) << "a CJK font is needed (fonts-wqy-zenhei)";
    TempStation station;
    const std::string camera = makeTestJpeg(640, 360);
    ASSERT_FALSE(camera.empty());

    const Result<std::string> saved = saveEvidencePicture(station.path(), "arrival", sampleStamp(), camera);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(saved.value().starts_with("Log/evidence/")) << saved.value();
    EXPECT_NE(saved.value().find("_arrival_闽D12345_501.jpg"), std::string::npos) << saved.value();

    const auto picture = decodeWithImageMagick(station.path() / saved.value());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 640);
    ASSERT_GT(picture->height, 360 + 40);
    // The camera's picture is kept as it was: mid-grey, no text on it.
    EXPECT_NEAR(picture->brightness(320, 180), 128, 25);
    EXPECT_EQ(brightPixels(*picture, 0, 360), 0);

    // The band: dark at its far right edge, where no line reaches, and with white strokes of
    // text on each of its three lines.
    const int band = picture->height - 360;
    for (int y = 362; y < picture->height - 2; y += 4)
        EXPECT_LT(picture->brightness(picture->width - 3, y), 60) << "row " << y;
    const int lineHeight = band / 3;
    for (int line = 0; line < 3; ++line) {
        const int from = 360 + line * lineHeight;
        EXPECT_GT(brightPixels(*picture, from, from + lineHeight), 100) << "line " << line;
    }
}

TEST(EvidencePictureTest, Stamp_CjkGlyphsAreDrawnNotLeftBlank)
{
    // The same line once with Chinese text and once without: the Chinese one must add ink.
    const std::string camera = makeTestJpeg(640, 120);
    const auto ink = [&](const std::string& text) {
        TempStation station;
        const Result<std::string> stamped = stampPicture(camera, {text}, evidenceFontFile());
        EXPECT_TRUE(stamped);
        station.writeFile("x.jpg", stamped ? stamped.value() : std::string());
        const auto picture = decodeWithImageMagick(station.path() / "x.jpg");
        return picture ? brightPixels(*picture, 120, picture->height) : -1;
    };
    const int latin = ink("D12345");
    const int withHanzi = ink("闽D12345 进场 重量");
    EXPECT_GT(latin, 20);
    EXPECT_GT(withHanzi, latin + 100);
}

TEST(EvidencePictureTest, HostileInput_ClearErrorNoFile)
{
    TempStation station;
    const std::string good = makeTestJpeg(64, 64);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // A header claiming 65000 x 65000 pixels (SOF0 with huge sides) after a real start.
    std::string huge = good;
    const std::size_t sof = huge.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    huge[sof + 5] = '\xFD';
    huge[sof + 6] = '\xE8';
    huge[sof + 7] = '\xFD';
    huge[sof + 8] = '\xE8';
    const std::vector<Case> cases{
        {"empty", ""},
        {"not a picture", "GIF89a not a jpeg at all"},
        {"only the start marker", "\xFF\xD8"},
        {"absurd size", huge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::string> saved = saveEvidencePicture(station.path(), "leave", sampleStamp(), c.bytes);
        EXPECT_FALSE(saved);
        EXPECT_FALSE(saved ? false : saved.error().message.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(station.path() / "Log/evidence"));
}

TEST(EvidencePictureTest, FileName_PlateCannotLeaveTheDayFolder)
{
    TempStation station;
    EvidenceStamp stamp = sampleStamp();
    stamp.plate = "../../bin/x";
    stamp.orderId = "/etc";
    const std::string camera = makeTestJpeg(64, 64);
    const Result<std::string> first = saveEvidencePicture(station.path(), "arrival", stamp, camera);
    const Result<std::string> second = saveEvidencePicture(station.path(), "arrival", stamp, camera);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::filesystem::path(first.value()).parent_path().parent_path(), "Log/evidence");
    EXPECT_EQ(first.value().find(".."), std::string::npos);
    // Two weighings in one second keep two pictures.
    EXPECT_NE(first.value(), second.value());
    EXPECT_TRUE(std::filesystem::exists(station.path() / second.value()));
}

} // namespace
} // namespace station::test
