#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace station {

// Lowercase hexadecimal MD5 of the text's GBK bytes: the form in which the backend expects
// passwords, since the backend computes its digests over the local code page.
std::string md5LowerHex(std::string_view utf8);

// Keeps only ASCII digits, '.', and ASCII letters of the trimmed text, in order: the fuzzy
// form of a plate ("闽AR2346" -> "AR2346").
std::string filterChars(std::string_view utf8);

// Decodes "\uXXXX" and "\UXXXX" escapes of service replies into UTF-8 characters. A
// truncated escape at the end reads the digits present as the leading ones.
std::string unescapeText(std::string_view utf8);

// The 146 phrases of the lane voice device, UTF-8; the index is what the device is sent.
const std::vector<std::string>& voicePhraseTable();

// Number of the first phrase equal to the text (ASCII case ignored) as decimal text, or a
// single blank when no phrase matches: "闽" -> "121".
std::string voicePhraseCode(std::string_view phraseUtf8);

// Every character of the text as its phrase number, joined with ","; unknown characters
// keep their blank in place: "闽AR2346" -> "121,76,92,2,3,4,6".
std::string voicePhraseCodes(std::string_view utf8);

// Kinds of numeric entry: 2..7 and 22..27 accept a signed decimal with (kind % 20) - 2
// decimals; the 2x kinds are the grid editors. Any other kind filters only the apostrophe.
inline constexpr int kWeightEntryKind = 5;      // weights in tonnes, three decimals
inline constexpr int kGridDecimalEntryKind = 26; // grid editor, four decimals

// Decides what a numeric edit types for one key press. text is the edit's current text,
// caret the 0-based caret position, selStart/selLength the selection (in characters).
// Returns the character to type, or 0 when the key is rejected. A grid with no cell being
// edited does not call this: the character passes unchecked there.
char32_t numericKeyFilter(std::string_view text, int caret, int selStart, int selLength,
                          char32_t typed, int kind);

} // namespace station
