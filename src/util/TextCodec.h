#pragma once

#include <string>
#include <string_view>

namespace station {

// Inside the station all text is UTF-8. GBK is spoken only at the edges where bytes
// matter (settings file, password digest, voice phrase walk, display frames, camera texts).
//
// A character that GBK cannot hold becomes '?' and the rest of the text is kept;
// an invalid byte sequence on either side is treated the same way.
std::string utf8ToGbk(std::string_view utf8);
std::string gbkToUtf8(std::string_view gbk);

// True when every character of the UTF-8 text has a GBK form.
bool fitsGbk(std::string_view utf8);

// Cuts GBK bytes to at most maxBytes without splitting a two-byte character.
std::string cutGbk(std::string_view gbk, std::size_t maxBytes);

// Cuts UTF-8 text to at most maxBytes without splitting a character.
std::string cutUtf8(std::string_view utf8, std::size_t maxBytes);

} // namespace station
