/*
 * Stores the pictures of a plate event on disk, in a folder per camera and day. savePlateSnapshots
 * takes the texts and scores from the result and calls saveSnapshot for each picture that has
 * bytes. That in turn cleans the texts, builds the folder and tries names until one can be
 * created. The brand scores go as a line into a text file beside the pictures, once the full
 * picture is written.
 */
#include "devices/CameraSnapshots.h"

#include "util/StationPaths.h"
#include "util/LocalTime.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace station {

namespace {

// Bounds the search for a free name; when all of these are taken too, the save fails.
constexpr std::size_t kMaxNumberedNames = 100000;

std::string formatLocal(std::time_t now, const char* pattern)
{
    return formatLocalTime(std::chrono::system_clock::from_time_t(now), pattern);
}

enum class WriteOutcome { Written, Exists, Failed };

// Exclusive create, so a picture already on disk is never replaced.
WriteOutcome writeNewFile(const std::filesystem::path& path, const std::uint8_t* bytes, std::size_t length)
{
    // The x mode checks and creates in one step, so two writers cannot both get the same name.
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (!file) return errno == EEXIST ? WriteOutcome::Exists : WriteOutcome::Failed;
    const bool complete = length == 0 || std::fwrite(bytes, 1, length, file) == length;
    // Buffered bytes may reach the disk only at fclose, so its result counts as much as that of
    // fwrite.
    const bool closed = std::fclose(file) == 0;
    if (complete && closed) return WriteOutcome::Written;
    // A picture cut short by a full disk is no evidence; it must not pass for one.
    std::remove(path.c_str());
    return WriteOutcome::Failed;
}

} // namespace

std::string safePathPart(std::string_view utf8)
{
    std::string out(utf8);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Compared as unsigned, because bytes of multi-byte UTF-8 characters are 0x80 and above;
        // as negative chars they would pass for control characters.
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') out[i] = '_';
    }
    // A lone "." names the folder itself; two or more dots anywhere could climb out.
    for (std::size_t i = 0; i < out.size();) {
        // Finds the end of a run of dots: "a..b" becomes "a__b" and "." becomes "_", while "10.0"
        // keeps its single dot.
        std::size_t end = i;
        while (end < out.size() && out[end] == '.') ++end;
        if (end - i >= 2 || (end - i == 1 && out.size() == 1))
            for (std::size_t k = i; k < end; ++k) out[k] = '_';
        // Without a run, end equals i, so one step forward is needed to keep the loop moving.
        i = end == i ? i + 1 : end;
    }
    return out;
}

std::filesystem::path snapshotFolder(std::string_view cameraAddress, std::time_t now)
{
    std::filesystem::path folder = stationFolder() / "Log";
    // An empty address adds no level, and the year folder then sits directly under Log.
    if (const std::string part = safePathPart(cameraAddress); !part.empty()) folder /= part;
    return folder / formatLocal(now, "%Y") / formatLocal(now, "%m") / formatLocal(now, "%d");
}

std::optional<std::filesystem::path> saveSnapshot(const std::uint8_t* picture, std::size_t length,
                                                  std::string_view cameraAddress, std::string_view plate,
                                                  bool isCloseup, std::optional<std::string_view> brandText,
                                                  const BrandScores* brandScores, std::time_t now)
{
    const std::filesystem::path folder = snapshotFolder(cameraAddress, now);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return std::nullopt;

    const std::string time = formatLocal(now, "%Y%m%d%H%M%S");
    const std::string safePlate = safePathPart(plate);
    const std::string suffix = isCloseup ? "_plate.jpg" : ".jpg";
    std::string name = time;
    if (brandText) name.append("_").append(safePathPart(*brandText));
    name.append("_").append(safePlate).append(suffix);

    std::optional<std::filesystem::path> written;
    WriteOutcome outcome = writeNewFile(folder / name, picture, length);
    if (outcome == WriteOutcome::Written) written = folder / name;
    // Only a taken name leads to the next number. Any other failure, such as a full disk, ends the
    // search at once. The numbered names leave out the brand.
    for (std::size_t n = 0; outcome == WriteOutcome::Exists && n < kMaxNumberedNames; ++n) {
        std::string numbered = time;
        numbered.append("_").append(safePlate).append("_").append(std::to_string(n)).append(suffix);
        const auto path = folder / numbered;
        outcome = writeNewFile(path, picture, length);
        if (outcome == WriteOutcome::Written) written = path;
    }
    if (!written) return std::nullopt;

    // Runs only after a picture was written, so no scores are listed for a failed save. A failure
    // to append does not change the returned path.
    if (brandScores) appendBrandResult(folder, name, safePlate, *brandScores);
    return written;
}

bool appendBrandResult(const std::filesystem::path& folder, std::string_view pictureName, std::string_view plate,
                       const BrandScores& scores)
{
    std::string line;
    line.append(pictureName).append(" ").append(plate).append(" ");
    for (float score : scores) {
        // Large enough for any float: the biggest has 39 digits before the point, and sign, point,
        // six decimals, space and terminator bring it to 49.
        char text[64];
        std::snprintf(text, sizeof text, "%.6f ", static_cast<double>(score));
        line += text;
    }
    line += "\r\n";
    std::FILE* file = std::fopen((folder / "vbr_result.txt").c_str(), "ab");
    if (!file) return false;
    const bool complete = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    // fclose stands first so that the file is closed even after a short write.
    return std::fclose(file) == 0 && complete;
}

bool savePlateSnapshots(const PlateResult& result, std::time_t now)
{
    bool saved = true;
    const std::string address = result.cameraAddressText();
    const std::string plate = result.plateText();
    const bool brand = result.hasBrand();
    // Named here because brandArg holds only a view of it, which must stay valid through both
    // saves.
    const std::string brandText = brand ? result.brandText() : std::string();
    const BrandScores scores = result.brandScores();
    // No brand and an empty brand differ: an empty text would still add its underscore to the
    // name.
    const auto brandArg = brand ? std::optional<std::string_view>(brandText) : std::nullopt;
    if (result.fullPictureLength > 0)
        saved = saveSnapshot(result.fullPicture, static_cast<std::size_t>(result.fullPictureLength), address, plate,
                             false, brandArg, brand ? &scores : nullptr, now)
                    .has_value();
    // The close-up is tried even when the full picture failed. Testing saved before the call would
    // skip it.
    if (result.plateCloseupLength > 0)
        saved = saveSnapshot(result.plateCloseup, static_cast<std::size_t>(result.plateCloseupLength), address, plate,
                             true, brandArg, nullptr, now)
                    .has_value() &&
                saved;
    return saved;
}

} // namespace station
