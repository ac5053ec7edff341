#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace station {

struct Utf8Char {
    char32_t codePoint = 0;
    std::size_t length = 0; // bytes
};

// The character whose UTF-8 form starts at `at`, when it is well-formed: nothing for a
// stray continuation byte, a lead byte C0, C1 or F5 to FF, an overlong form, a surrogate
// (U+D800 to U+DFFF), a code point above U+10FFFF or a sequence cut short.
std::optional<Utf8Char> decodeUtf8(std::string_view text, std::size_t at);

// Whether the whole text is well-formed UTF-8 in the sense of decodeUtf8.
bool isValidUtf8(std::string_view text);

// Code points of UTF-8 text; each byte that starts no well-formed character becomes
// U+FFFD, so that walking never stops early and never splits a character.
std::u32string utf8ToCodePoints(std::string_view utf8);
std::string codePointsToUtf8(std::u32string_view codePoints);
void appendUtf8(std::string& out, char32_t codePoint);

// Trims the characters the station has always treated as blank (control characters and
// the space) at both ends.
std::string_view trimBlanks(std::string_view text);

} // namespace station
