#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace station {

// Frames for the lane display and voice unit that hangs on the plate camera's serial line.
// Every frame is: 00 64 FF FF, command, data length, data, CRC-16/MODBUS (low byte first).
inline constexpr std::uint8_t kVoiceCommand = 0x30;   // '0': speak the text
inline constexpr std::uint8_t kDisplayCommand = 0x62; // 'b': show the text in a window

// The length byte counts the data, so the text must leave room for the rest of the data:
// a display frame carries a 19-byte window block, a voice frame one option byte.
inline constexpr std::size_t kMaxDisplayTextBytes = 236;
inline constexpr std::size_t kMaxVoiceTextBytes = 254;

// CRC-16/MODBUS: polynomial 0x8005 reflected, initial value 0xFFFF, no final XOR.
std::uint16_t crc16Modbus(std::string_view bytes);

// The option byte of a voice frame: the slot when it is 0, 1 or 2, otherwise 1.
std::uint8_t voiceOption(int slot);

// Frames from UTF-8 text; the text goes on the wire in GBK, cut at a character boundary
// when it would not fit the length byte.
std::string buildVoiceFrame(std::string_view utf8Text, int slot);
std::string buildDisplayFrame(std::string_view utf8Text, int window);

// The frame for a command (kVoiceCommand or kDisplayCommand); nothing for any other command.
std::optional<std::string> buildLaneFrame(std::string_view utf8Text, int command, int slot);

// One frame as the display unit reads it.
struct LaneFrame {
    std::uint8_t command = 0;
    std::uint8_t window = 0; // display window number; 0 on a voice frame
    std::uint8_t option = 0; // voice option byte; 0 on a display frame
    std::string text;        // GBK bytes as sent
    std::string textUtf8() const;
};

// Decodes exactly one whole frame. Anything else (a short or long buffer, a wrong head,
// unknown command, inconsistent lengths, changed window block, bad CRC) gives nothing, so
// unframed bytes such as the plate announcement are told apart from frames.
std::optional<LaneFrame> parseLaneFrame(std::string_view bytes);

} // namespace station
