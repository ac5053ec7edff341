/*
 * Converts between UTF-8 bytes and code points, with decodeUtf8 as the one place that judges
 * whether a sequence is well-formed. isValidUtf8 and utf8ToCodePoints walk the text by the length
 * it returns; the first gives up at a bad byte, the second replaces it. appendUtf8 is the way
 * back, and codePointsToUtf8 calls it for each code point. No state is kept between calls.
 */
#include "util/Utf8.h"

namespace station {

std::optional<Utf8Char> decodeUtf8(std::string_view text, std::size_t at)
{
    if (at >= text.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return Utf8Char{lead, 1};
    // The second byte's range is what rules out overlong forms (E0, F0), surrogates (ED) and
    // code points past U+10FFFF (F4); every later byte is a plain continuation byte.
    std::size_t length = 0;
    char32_t cp = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return std::nullopt;
    }
    // Here at < text.size(), so the subtraction cannot wrap, and the loop below stays inside the
    // text.
    if (text.size() - at < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        const unsigned char low = k == 1 ? secondLow : 0x80;
        const unsigned char high = k == 1 ? secondHigh : 0xBF;
        if (next < low || next > high) return std::nullopt;
        // Each continuation byte adds six bits: E9 97 BD starts as 9, becomes 0x257 and ends as
        // 0x95FD, the character 闽.
        cp = (cp << 6) | (next & 0x3F);
    }
    return Utf8Char{cp, length};
}

bool isValidUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = decodeUtf8(text, i);
        if (!c) return false;
        i += c->length;
    }
    return true;
}

std::u32string utf8ToCodePoints(std::string_view utf8)
{
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        if (const auto c = decodeUtf8(utf8, i)) {
            out.push_back(c->codePoint);
            i += c->length;
        } else {
            out.push_back(U'\uFFFD');
            // One byte is skipped, not the length the lead byte promised, so a valid character
            // right behind a broken one is kept. E9 97 at the end of the text gives two U+FFFD.
            ++i;
        }
    }
    return out;
}

void appendUtf8(std::string& out, char32_t cp)
{
    // Surrogates and values past the Unicode range have no UTF-8 form; replacing them keeps the
    // output acceptable to isValidUtf8.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = U'\uFFFD';
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string codePointsToUtf8(std::u32string_view codePoints)
{
    std::string out;
    out.reserve(codePoints.size());
    for (const char32_t cp : codePoints) appendUtf8(out, cp);
    return out;
}

std::string_view trimBlanks(std::string_view text)
{
    // Bytes are compared as unsigned: as signed chars, those from 0x80 up would count as below the
    // space, and multi-byte characters at the ends would be trimmed away.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    return text.substr(begin, end - begin);
}

} // namespace station
