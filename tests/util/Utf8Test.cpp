#include "util/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace station;

// Every kind of byte sequence at the start of a text: the well-formed ones at the edges of
// their ranges, and each way of being broken.
TEST(DecodeUtf8, AcceptsOnlyWellFormedSequences)
{
    struct Case {
        const char* name;
        std::string bytes;
        char32_t codePoint; // of a well-formed sequence, which is the whole of `bytes`
        bool wellFormed;
    };
    const std::vector<Case> cases{
        {"ASCII", "A", U'A', true},
        {"NUL", std::string(1, '\0'), 0, true},
        {"DEL", "\x7F", 0x7F, true},
        {"first of two bytes", "\xC2\x80", 0x80, true},
        {"last of two bytes", "\xDF\xBF", 0x7FF, true},
        {"first of three bytes", "\xE0\xA0\x80", 0x800, true},
        {"below the surrogates", "\xED\x9F\xBF", 0xD7FF, true},
        {"above the surrogates", "\xEE\x80\x80", 0xE000, true},
        {"Chinese", "\xE9\x97\xBD", 0x95FD, true},
        {"U+FFFF", "\xEF\xBF\xBF", 0xFFFF, true},
        {"first of four bytes", "\xF0\x90\x80\x80", 0x10000, true},
        {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, true},
        {"stray continuation byte", "\x80", 0, false},
        {"last continuation byte", "\xBF", 0, false},
        {"overlong NUL", "\xC0\x80", 0, false},
        {"overlong of two bytes", "\xC1\xBF", 0, false},
        {"overlong of three bytes", "\xE0\x80\x80", 0, false},
        {"longest overlong of three bytes", "\xE0\x9F\xBF", 0, false},
        {"overlong of four bytes", "\xF0\x80\x80\x80", 0, false},
        {"longest overlong of four bytes", "\xF0\x8F\xBF\xBF", 0, false},
        {"first surrogate", "\xED\xA0\x80", 0, false},
        {"last surrogate", "\xED\xBF\xBF", 0, false},
        {"just above U+10FFFF", "\xF4\x90\x80\x80", 0, false},
        {"lead byte F5", "\xF5\x80\x80\x80", 0, false},
        {"lead byte F7", "\xF7\xBF\xBF\xBF", 0, false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", 0, false},
        {"lead byte FE", "\xFE", 0, false},
        {"lead byte FF", "\xFF", 0, false},
        {"cut two-byte form", "\xC2", 0, false},
        {"cut three-byte form", "\xE9\x97", 0, false},
        {"cut four-byte form", "\xF0\x9F\x98", 0, false},
        {"ASCII where a continuation belongs", "\xC2\x41", 0, false},
        {"lead where a continuation belongs", "\xE9\xE9\x97\xBD", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decodeUtf8(c.bytes, 0);
        ASSERT_EQ(decoded.has_value(), c.wellFormed);
        EXPECT_EQ(isValidUtf8(c.bytes), c.wellFormed);
        EXPECT_EQ(isValidUtf8("ok " + c.bytes + " ok"), c.wellFormed);
        if (!decoded) continue;
        EXPECT_EQ(decoded->codePoint, c.codePoint);
        EXPECT_EQ(decoded->length, c.bytes.size());
    }
    EXPECT_FALSE(decodeUtf8("abc", 3));
}

// Each byte that starts no character stands for itself, so nothing valid after it is lost,
// and no overlong form smuggles a character past a check of the text.
TEST(Utf8ToCodePoints, BrokenBytesBecomeOneReplacementEach)
{
    EXPECT_EQ(utf8ToCodePoints("闽A\xF0\x9F\x98\x80"), (std::u32string{0x95FD, U'A', 0x1F600}));
    EXPECT_EQ(utf8ToCodePoints("\xC0\xAF" "x"), (std::u32string{0xFFFD, 0xFFFD, U'x'}));
    EXPECT_EQ(utf8ToCodePoints("\xED\xA0\x80" "x"), (std::u32string{0xFFFD, 0xFFFD, 0xFFFD, U'x'}));
    EXPECT_EQ(utf8ToCodePoints("\xE9\x97" "A"), (std::u32string{0xFFFD, 0xFFFD, U'A'}));
    EXPECT_EQ(utf8ToCodePoints("\xF4\x90\x80\x80"), (std::u32string(4, 0xFFFD)));
}
