/*
 * Builds and checks the byte frames of the lane display and voice unit. Builders convert the text
 * to GBK, cut it, lay out the data for their command and pass it to finishFrame, which adds the
 * head, length and checksum. parseLaneFrame goes the opposite way and accepts a frame only when
 * all of these agree. The functions keep no state, and the CRC table is computed at compile time.
 */
#include "devices/LaneFrames.h"

#include "util/TextCodec.h"

#include <array>

namespace station {

namespace {

// Entry i is the CRC remainder of the single byte i, found by eight shifts with the reflected
// polynomial. For 128, seven shifts lead to 1 and the eighth gives 0xA001.
constexpr std::array<std::uint16_t, 256> makeCrcTable()
{
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr auto kCrcTable = makeCrcTable();

constexpr std::array<std::uint8_t, 4> kHead{0x00, 0x64, 0xFF, 0xFF};
constexpr std::size_t kHeadSize = 6; // head, command, length
constexpr std::size_t kWindowBlockSize = 19;

// Bytes 1..16 of the window block; the display unit reads them as effects and timing.
constexpr std::array<std::uint8_t, 16> kWindowBlockFixed{0x15, 0x01, 0x00, 0x3C, 0x15, 0x01, 0x03, 0x00,
                                                         0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The data must not exceed 255 bytes, or the length byte would wrap. The builders' cuts ensure it:
// 1 + 254 for voice, 19 + 236 for display.
std::string finishFrame(std::uint8_t command, const std::string& data)
{
    std::string frame;
    frame.reserve(kHeadSize + data.size() + 2);
    for (auto b : kHead) frame.push_back(static_cast<char>(b));
    frame.push_back(static_cast<char>(command));
    frame.push_back(static_cast<char>(data.size() & 0xFF));
    frame += data;
    // Covers the head, command, length and data, so it has to be taken before its own two bytes
    // are appended.
    const std::uint16_t crc = crc16Modbus(frame);
    frame.push_back(static_cast<char>(crc & 0xFF));
    frame.push_back(static_cast<char>(crc >> 8));
    return frame;
}

// Without the cast a byte such as 0xFF could compare as -1 where char is signed. The index is not
// checked, so callers test the size first.
std::uint8_t byteAt(std::string_view bytes, std::size_t i)
{
    return static_cast<std::uint8_t>(bytes[i]);
}

} // namespace

std::uint16_t crc16Modbus(std::string_view bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (char c : bytes)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ static_cast<std::uint8_t>(c)) & 0xFF]);
    return crc;
}

std::uint8_t voiceOption(int slot)
{
    return (slot >= 0 && slot <= 2) ? static_cast<std::uint8_t>(slot) : 1;
}

std::string buildVoiceFrame(std::string_view utf8Text, int slot)
{
    // Converted before it is cut, because the limit counts GBK bytes on the wire and not UTF-8
    // bytes.
    const std::string text = cutGbk(utf8ToGbk(utf8Text), kMaxVoiceTextBytes);
    std::string data;
    data.push_back(static_cast<char>(voiceOption(slot)));
    data += text;
    return finishFrame(kVoiceCommand, data);
}

// Four bytes of text give 19 + 4 = 23 bytes of data and a frame of 6 + 23 + 2 = 31 bytes.
std::string buildDisplayFrame(std::string_view utf8Text, int window)
{
    const std::string text = cutGbk(utf8ToGbk(utf8Text), kMaxDisplayTextBytes);
    std::string data;
    data.reserve(kWindowBlockSize + text.size());
    data.push_back(static_cast<char>(window & 0xFF));
    for (auto b : kWindowBlockFixed) data.push_back(static_cast<char>(b));
    data.push_back(static_cast<char>(text.size() & 0xFF));
    data.push_back('\0');
    data += text;
    return finishFrame(kDisplayCommand, data);
}

std::optional<std::string> buildLaneFrame(std::string_view utf8Text, int command, int slot)
{
    if (command == kVoiceCommand) return buildVoiceFrame(utf8Text, slot);
    if (command == kDisplayCommand) return buildDisplayFrame(utf8Text, slot);
    return std::nullopt;
}

std::string LaneFrame::textUtf8() const
{
    return gbkToUtf8(text);
}

std::optional<LaneFrame> parseLaneFrame(std::string_view bytes)
{
    if (bytes.size() < kHeadSize + 2) return std::nullopt;
    for (std::size_t i = 0; i < kHead.size(); ++i)
        if (byteAt(bytes, i) != kHead[i]) return std::nullopt;
    const std::size_t dataLength = byteAt(bytes, 5);
    // Equality, not a minimum: bytes after the checksum make the buffer as invalid as missing
    // ones.
    if (bytes.size() != kHeadSize + dataLength + 2) return std::nullopt;
    const std::uint16_t crc = crc16Modbus(bytes.substr(0, kHeadSize + dataLength));
    if (byteAt(bytes, kHeadSize + dataLength) != (crc & 0xFF) || byteAt(bytes, kHeadSize + dataLength + 1) != (crc >> 8))
        return std::nullopt;

    const std::string_view data = bytes.substr(kHeadSize, dataLength);
    LaneFrame frame;
    frame.command = byteAt(bytes, 4);
    if (frame.command == kVoiceCommand) {
        if (data.empty()) return std::nullopt;
        frame.option = byteAt(data, 0);
        frame.text = std::string(data.substr(1));
        return frame;
    }
    if (frame.command == kDisplayCommand) {
        // Must precede the checks below, which read up to byte 18 and subtract the block size from
        // an unsigned length.
        if (data.size() < kWindowBlockSize) return std::nullopt;
        for (std::size_t i = 0; i < kWindowBlockFixed.size(); ++i)
            if (byteAt(data, 1 + i) != kWindowBlockFixed[i]) return std::nullopt;
        // The text length is held twice and must agree: with 23 bytes of data, byte 17 has to be
        // 4.
        if (byteAt(data, 17) != data.size() - kWindowBlockSize || byteAt(data, 18) != 0) return std::nullopt;
        frame.window = byteAt(data, 0);
        frame.text = std::string(data.substr(kWindowBlockSize));
        return frame;
    }
    return std::nullopt;
}

} // namespace station
