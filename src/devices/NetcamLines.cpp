/*
 * Turns the byte stream of a network camera into calls on a NetcamMessageSink. NetcamLineBuffer
 * collects bytes and hands out complete lines; readNetcamLine takes one line, limits its cost
 * before parsing, and dispatches on its type. Plate messages are recast into the PlateCallbackData
 * layout, with GBK text and binary brand records. Malformed messages are dropped without an error,
 * while an overlong line ends the reading.
 */
#include "devices/NetcamLines.h"

#include "devices/Base64.h"
#include "util/JsonScan.h"
#include "util/TextCodec.h"
#include "util/Utf8.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>

namespace station {

namespace {

// A hostile line of nested brackets or of a million tiny values would cost far more time and
// memory as a document than as text; a real message is one flat object of a few fields.
constexpr JsonLimits kMessageLimits{64, 4096};
// One byte short of the scores, so that a zero from the cleared block always ends the text.
constexpr std::size_t kBrandTextBytes = kBrandScoresOffset - 1;

std::string textOf(const nlohmann::json& message, const char* key)
{
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing field or bad Base64 gives an empty picture, and the plate event is still delivered
// with length 0.
std::string pictureOf(const nlohmann::json& message, const char* key)
{
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return {};
    return base64::decode(it->get_ref<const std::string&>()).value_or(std::string());
}

// Shifts instead of copying memory, so the layout does not depend on the host: 1 becomes 01 00 00
// 00.
void putLittleEndian(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Scores are probabilities; a number no float can hold would be undefined behaviour to
// convert, so it counts as no score at all.
float scoreOf(const nlohmann::json& value)
{
    if (!value.is_number()) return 0.0f;
    const double score = value.get<double>();
    if (!std::isfinite(score) || std::fabs(score) > std::numeric_limits<float>::max()) return 0.0f;
    return static_cast<float>(score);
}

// The strings and arrays here own what data points to, so they must stay alive until onPlate
// returns.
void readPlate(const nlohmann::json& message, NetcamMessageSink& sink)
{
    const std::string address = utf8ToGbk(textOf(message, "cameraAddress"));
    const std::string plate = utf8ToGbk(textOf(message, "plate"));
    const std::string extra = utf8ToGbk(textOf(message, "extra"));
    const std::string fullPicture = pictureOf(message, "fullPicture");
    const std::string plateCloseup = pictureOf(message, "plateCloseup");

    // Every event carries an extension record, so a brand never outlives its event.
    std::uint8_t record[kExtensionRecordSize] = {};
    std::uint8_t brand[kBrandBlockSize] = {};
    const auto scores = message.find("brandScores");
    const bool hasScores = scores != message.end() && scores->is_array();
    const auto brandText = message.find("brandText");
    const bool hasBrandText = brandText != message.end() && brandText->is_string();
    if (hasScores || hasBrandText) {
        // The record gets a 1 here, not an address; the block itself travels in data.brandBlock.
        // With neither brand field present these bytes stay zero.
        putLittleEndian(record + kBrandPointerOffset, 1);
        const std::string text = cutGbk(utf8ToGbk(textOf(message, "brandText")), kBrandTextBytes);
        std::memcpy(brand, text.data(), text.size());
        // hasScores is tested first because scores may be the end iterator. Surplus entries are
        // ignored, and missing ones stay zero.
        for (std::size_t i = 0; hasScores && i < kBrandScoreCount && i < scores->size(); ++i) {
            const float score = scoreOf((*scores)[i]);
            std::uint32_t bits = 0;
            std::memcpy(&bits, &score, sizeof bits);
            putLittleEndian(brand + kBrandScoresOffset + 4 * i, bits);
        }
    }

    PlateCallbackData data;
    data.cameraAddress = address;
    data.plate = plate;
    data.extraText = extra;
    data.fullPicture = reinterpret_cast<const std::uint8_t*>(fullPicture.data());
    data.fullPictureLength = fullPicture.size();
    data.plateCloseup = reinterpret_cast<const std::uint8_t*>(plateCloseup.data());
    data.plateCloseupLength = plateCloseup.size();
    data.extensionRecord = record;
    data.brandBlock = brand;
    sink.onPlate(data);
}

} // namespace

void readNetcamLine(std::string_view line, NetcamMessageSink& sink)
{
    // The scan has to come before the parse, as it bounds nesting and value count before a
    // document is built.
    if (scanJson(line, kMessageLimits).verdict != JsonVerdict::Valid) return;
    // The last argument turns exceptions off, so a failed parse comes back as a discarded value.
    const auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return;
    const std::string type = textOf(message, "type");
    if (type == "plate") {
        readPlate(message, sink);
    } else if (type == "status") {
        const auto it = message.find("online");
        if (it != message.end() && it->is_boolean()) sink.onStatus(it->get<bool>());
    } else if (type == "frame") {
        const auto it = message.find("jpeg");
        if (it == message.end() || !it->is_string()) return;
        const auto jpeg = base64::decode(it->get_ref<const std::string&>());
        if (jpeg && !jpeg->empty()) sink.onFrame(*jpeg);
    }
}

// m_scanned marks how far the buffer is known to hold no line end. After "ab", adding "c\nd"
// searches from 2, delivers "abc", and leaves "d" with m_scanned at 1.
bool NetcamLineBuffer::add(std::string_view bytes, const std::function<bool(std::string_view line)>& onLine)
{
    m_buffer.append(bytes);
    std::size_t start = 0;
    bool reading = true;
    for (std::size_t end; reading && (end = m_buffer.find('\n', m_scanned)) != std::string::npos; m_scanned = start) {
        if (end - start > m_maxLineBytes) return false;
        // The view points into m_buffer and ends with the call. onLine must not add to this same
        // buffer, which could move the bytes.
        reading = onLine(std::string_view(m_buffer).substr(start, end - start));
        start = end + 1;
    }
    m_buffer.erase(0, start);
    // When onLine stops the reading, the rest may still hold unsearched lines, so a later search
    // has to begin at 0.
    m_scanned = reading ? m_buffer.size() : 0;
    // An unfinished line counts against the limit too, so a stream without line ends is stopped
    // instead of filling memory.
    return reading && m_buffer.size() <= m_maxLineBytes;
}

} // namespace station
