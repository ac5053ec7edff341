/*
 * Checks how camera pictures reach the disk: the folder and file name chosen, the brand line
 * appended next to them, and what happens with odd names or a folder that cannot be made. The
 * fixture tests save through the real functions into a temporary station, then read the results
 * back from its Log folder. One fixed event time runs through them, so whole paths can be compared
 * as text. The last test starts a step earlier, from raw event data filled into a PlateResult, and
 * the safePathPart table touches no files.
 */
#include "devices/CameraSnapshots.h"

#include "support/TempStation.h"
#include "util/TextCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>

namespace station::test {
namespace {

namespace fs = std::filesystem;

// 2026-03-07 09:05:04 local time: single-digit month, day and hour show the zero padding.
std::time_t eventTime()
{
    std::tm local{};
    // tm counts years from 1900 and months from 0, so 2 means March.
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 7;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 4;
    // A negative value lets mktime work out daylight saving itself, so the hour stays 9 in
    // whatever zone the test runs.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// Only a view of the string: the text must outlive the call that reads it.
const uint8_t* bytesOf(const std::string& text)
{
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Steps of one eighth are exact in binary, so the six decimals in the brand file carry no
// rounding: index 3 gives 0.375000, index 19 gives 2.375000.
BrandScores sampleScores()
{
    BrandScores scores{};
    for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = static_cast<float>(i) / 8.0f;
    return scores;
}

// Paths come back relative to the root and in a set, so a comparison does not depend on the order
// in which the directory is walked.
std::set<std::string> filesUnder(const fs::path& root)
{
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).string());
    return files;
}

// GoogleTest builds a new fixture for each test, so each starts with its own station; the numbered
// names depend on that, since files left by another test would shift them.
class CameraSnapshotsTest : public ::testing::Test {
protected:
    std::string read(const fs::path& relative) const { return station.readFile(relative); }
    TempStation station;
    // The month and day folders are zero-padded and belong to eventTime(); change the two
    // together.
    const fs::path day = fs::path("Log") / "127.0.0.11" / "2026" / "03" / "07";
};

TEST_F(CameraSnapshotsTest, SaveSnapshot_NamesByTimeBrandAndPlate)
{
    // The length is given because the third byte is zero: without it the string would end after
    // two bytes, and the read-back would not show that binary data survives.
    const std::string jpeg("\xFF\xD8\x00jpeg", 7);
    const BrandScores scores = sampleScores();
    const auto full = saveSnapshot(bytesOf(jpeg), jpeg.size(), "127.0.0.11", "闽A379NK", false,
                                   std::string_view("解放"), &scores, eventTime());
    const auto closeup = saveSnapshot(bytesOf(jpeg), jpeg.size(), "127.0.0.11", "闽A379NK", true,
                                      std::string_view("解放"), nullptr, eventTime());
    // With no brand, its underscore goes too: time_plate.jpg.
    const auto plain = saveSnapshot(bytesOf(jpeg), jpeg.size(), "127.0.0.11", "京A12345", false, std::nullopt,
                                    nullptr, eventTime());
    ASSERT_TRUE(full && closeup && plain);
    EXPECT_EQ(*full, station.path() / day / "20260307090504_解放_闽A379NK.jpg");
    EXPECT_EQ(*closeup, station.path() / day / "20260307090504_解放_闽A379NK_plate.jpg");
    EXPECT_EQ(*plain, station.path() / day / "20260307090504_京A12345.jpg");
    EXPECT_EQ(read(day / "20260307090504_解放_闽A379NK.jpg"), jpeg);

    // The whole file is compared, so this also proves that three saves left one line: the two
    // calls without scores added nothing.
    EXPECT_EQ(read(day / "vbr_result.txt"),
              "20260307090504_解放_闽A379NK.jpg 闽A379NK 0.000000 0.125000 0.250000 0.375000 0.500000 0.625000 "
              "0.750000 0.875000 1.000000 1.125000 1.250000 1.375000 1.500000 1.625000 1.750000 1.875000 "
              "2.000000 2.125000 2.250000 2.375000 \r\n");
}

TEST_F(CameraSnapshotsTest, SameSecond_GetsNumberedNamesAndNeverOverwrites)
{
    const BrandScores scores = sampleScores();
    std::vector<fs::path> written;
    // Thirteen saves carry the number from one digit to two: the first has none, the second gets
    // 0, the eleventh 9 and the thirteenth 11.
    for (int i = 0; i < 13; ++i) {
        // Each picture has its own content, so an overwritten file would show when all are read
        // back.
        const std::string jpeg = "picture " + std::to_string(i);
        const auto path = saveSnapshot(bytesOf(jpeg), jpeg.size(), "127.0.0.11", "闽A379NK", false,
                                       std::string_view("解放"), &scores, eventTime());
        ASSERT_TRUE(path);
        written.push_back(*path);
    }
    EXPECT_EQ(written[0].filename(), "20260307090504_解放_闽A379NK.jpg");
    // The numbered names leave the brand out, as the first-composed one is taken.
    EXPECT_EQ(written[1].filename(), "20260307090504_闽A379NK_0.jpg");
    EXPECT_EQ(written[2].filename(), "20260307090504_闽A379NK_1.jpg");
    EXPECT_EQ(written[10].filename(), "20260307090504_闽A379NK_9.jpg");
    EXPECT_EQ(written[11].filename(), "20260307090504_闽A379NK_10.jpg");
    EXPECT_EQ(written[12].filename(), "20260307090504_闽A379NK_11.jpg");
    for (int i = 0; i < 13; ++i) EXPECT_EQ(read(fs::relative(written[i], station.path())), "picture " + std::to_string(i));

    // Every brand line names the picture as first composed.
    std::ifstream lines(station.path() / day / "vbr_result.txt", std::ios::binary);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_EQ(line.rfind("20260307090504_解放_闽A379NK.jpg 闽A379NK 0.000000 ", 0), 0u) << line;
    EXPECT_EQ(count, 13);

    // Close-ups count on their own.
    const auto closeup = saveSnapshot(bytesOf("c"), 1, "127.0.0.11", "闽A379NK", true, std::nullopt, nullptr,
                                      eventTime());
    const auto secondCloseup = saveSnapshot(bytesOf("d"), 1, "127.0.0.11", "闽A379NK", true, std::nullopt, nullptr,
                                            eventTime());
    ASSERT_TRUE(closeup && secondCloseup);
    // Thirteen full pictures of this plate and second exist already, yet the first close-up gets
    // no number. In the next one the number stands before the _plate ending.
    EXPECT_EQ(closeup->filename(), "20260307090504_闽A379NK_plate.jpg");
    EXPECT_EQ(secondCloseup->filename(), "20260307090504_闽A379NK_0_plate.jpg");
}

TEST_F(CameraSnapshotsTest, HostileAddressAndPlate_StayInsideLog)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"../../../tmp/outside", "闽A379NK"},
        {"..", ".."},
        {".", "../x"},
        {"/etc", "a/b\\c"},
        {"C:\\Windows", "C:evil"},
        {"127.0.0.11\n\r\t", std::string("A\0B", 3)},
        {"a/../../b", "x\x7Fy"},
    };
    for (const auto& [address, plate] : cases) {
        SCOPED_TRACE(address + " / " + plate);
        const auto path = saveSnapshot(bytesOf("j"), 1, address, plate, false, std::string_view("../brand"),
                                       nullptr, eventTime());
        // Odd input is still saved under a changed name, not refused.
        ASSERT_TRUE(path);
        // Both sides are resolved before comparing, so a leftover ".." or a symbolic link in the
        // temporary path cannot mislead the check. The added slash keeps a sibling such as "Logs"
        // from passing as Log.
        const fs::path log = fs::weakly_canonical(station.path() / "Log");
        const fs::path canonical = fs::weakly_canonical(*path);
        EXPECT_EQ(canonical.string().rfind(log.string() + "/", 0), 0u) << canonical;
        // Folder by address, then year/month/day: exactly five parts below Log.
        const fs::path below = fs::relative(canonical, log);
        EXPECT_EQ(std::distance(below.begin(), below.end()), 5) << below;
    }
    // One file for each case in the whole station: none replaced another, and without scores no
    // brand file appears.
    EXPECT_EQ(filesUnder(station.path()).size(), cases.size());
}

TEST(SafePathPart, KeepsOrdinaryTextAndDefusesTheRest)
{
    // Single dots inside a text stay, as addresses need them, while a lone dot or a run of dots
    // turns into as many underscores. Separators, colons and control characters become one
    // underscore each; Chinese characters and spaces pass unchanged.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"127.0.0.11", "127.0.0.11"},
        {"闽A379NK", "闽A379NK"},
        {"解放 J6", "解放 J6"},
        {"", ""},
        {".", "_"},
        {"..", "__"},
        {"a..b", "a__b"},
        {"...", "___"},
        {"../x", "___x"},
        {"a/b\\c", "a_b_c"},
        {"C:\\", "C__"},
        {"x\ny\x7F", "x_y_"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(safePathPart(input), expected);
    }
}

TEST_F(CameraSnapshotsTest, UnwritableLogFolder_SkipsThePictureQuietly)
{
    // A regular file takes the name Log, so no folder can be created below it. Both functions must
    // report this by their result; an exception would fail the test.
    station.writeFile("Log", "a file where the folder should be");
    EXPECT_FALSE(saveSnapshot(bytesOf("j"), 1, "127.0.0.11", "闽A379NK", false, std::nullopt, nullptr, eventTime()));
    EXPECT_FALSE(appendBrandResult(station.path() / "Log" / "x", "p.jpg", "闽A379NK", sampleScores()));
}

// What a plate event intake writes: the full picture with brand and scores, the close-up
// with the brand only, nothing for empty pictures.
TEST_F(CameraSnapshotsTest, SavePlateSnapshots_WritesWhatTheEventCarries)
{
    auto result = std::make_unique<PlateResult>();
    const std::string address = "127.0.0.11";
    // The event carries plate and brand in GBK, while the file names expected below are UTF-8, so
    // the conversion is tested on the way.
    const std::string plate = utf8ToGbk("闽A379NK");
    std::uint8_t record[kExtensionRecordSize] = {};
    std::uint8_t brand[kBrandBlockSize] = {};
    // A non-zero value here marks the brand block as present; the all-zero record further down
    // yields no brand.
    record[kBrandPointerOffset] = 1;
    const std::string brandName = utf8ToGbk("解放");
    std::memcpy(brand, brandName.data(), brandName.size());
    const float score = 0.75f;
    // Copied bytewise, as the offset in a byte array need not be aligned for a float. The other
    // scores stay zero, hence 0.750000 followed by 0.000000 in the line.
    std::memcpy(brand + kBrandScoresOffset, &score, sizeof score);
    const std::string full = "full", closeup = "closeup";
    PlateCallbackData data;
    data.cameraAddress = address;
    data.plate = plate;
    data.fullPicture = bytesOf(full);
    data.fullPictureLength = full.size();
    data.plateCloseup = bytesOf(closeup);
    data.plateCloseupLength = closeup.size();
    data.extensionRecord = record;
    data.brandBlock = brand;
    result->fill(data);

    savePlateSnapshots(*result, eventTime());
    EXPECT_EQ(filesUnder(station.path() / day), (std::set<std::string>{"20260307090504_解放_闽A379NK.jpg",
                                                                      "20260307090504_解放_闽A379NK_plate.jpg",
                                                                      "vbr_result.txt"}));
    EXPECT_EQ(read(day / "20260307090504_解放_闽A379NK_plate.jpg"), closeup);
    const std::string line = read(day / "vbr_result.txt");
    EXPECT_EQ(line.rfind("20260307090504_解放_闽A379NK.jpg 闽A379NK 0.750000 0.000000 ", 0), 0u) << line;

    // No pictures, no brand: nothing at all is written.
    TempStation empty;
    PlateCallbackData bare;
    bare.cameraAddress = address;
    bare.plate = plate;
    const std::uint8_t plainRecord[kExtensionRecordSize] = {};
    bare.extensionRecord = plainRecord;
    // The same object is filled a second time, so a brand kept from the first event would show up
    // here.
    result->fill(bare);
    EXPECT_FALSE(result->hasBrand());
    savePlateSnapshots(*result, eventTime());
    EXPECT_FALSE(fs::exists(empty.path() / "Log"));
}

} // namespace
} // namespace station::test
