#pragma once

#include <string>
#include <string_view>

namespace station {

// Code points of UTF-8 text; an invalid byte becomes U+FFFD so that walking never stops
// early and never splits a character.
std::u32string utf8ToCodePoints(std::string_view utf8);
std::string codePointsToUtf8(std::u32string_view codePoints);
void appendUtf8(std::string& out, char32_t codePoint);

// Trims the characters the station has always treated as blank (control characters and
// the space) at both ends.
std::string_view trimBlanks(std::string_view text);

} // namespace station
