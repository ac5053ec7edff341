#include "util/TextUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace station;

TEST(Md5LowerHex, DigestsTheGbkBytes)
{
    struct Case { std::string text; std::string digest; };
    const std::vector<Case> cases{
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        // The backend hashes the local code page, not UTF-8 (whose digest would be d18902dd...).
        {"密码123", "023b1f07f0a78fc82f15fc1cebe93524"},
        {"闽A379NK", "b9f93e0cb5955c5fc7d50d1f3f49dc5a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(md5LowerHex(c.text), c.digest);
    }
}

TEST(FilterChars, KeepsOnlyAsciiLettersDigitsAndDots)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"闽AR2346", "AR2346"},
        {"粤B·12345", "B12345"}, // the middle dot is a double-byte character
        {"  京a 1.2b  ", "a1.2b"},
        {"浙A-12_3", "A123"},
        {"", ""},
        {"京\xF0\x9F\x98\x80" "A1", "A1"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(filterChars(text), expected);
    }
}

TEST(UnescapeText, DecodesEscapesOfServiceReplies)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\\u5434", "吴"},
        {"\\U5434", "吴"},
        {"{\"msg\":\"\\u5434\\u4e09\"}", "{\"msg\":\"吴三\"}"},
        {"\\u5e7f \\u5E7F", "广 广"},               // hex digits in either case
        {"ab\\u54", "ab\xE5\x90\x80"},              // truncated: present digits lead, U+5400
        {"x\\u", std::string("x\0", 2)},            // nothing after: the unit 0, loop ends
        {"\\u005cu5434", "吴"},                     // a decoded backslash starts a new escape
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},     // a surrogate pair is one character
        {"\\ud83d!", "?!"},                         // half a pair is not
        {"no escapes, 吴 stays", "no escapes, 吴 stays"},
        {"C:\\temp", "C:\\temp"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(unescapeText(text), expected);
    }
}

TEST(UnescapeText, LongReplyDecodesInOnePass)
{
    // Thousands of different escapes must not cost one scan of the text each.
    std::string reply;
    std::string expected;
    for (int unit = 0x4E00; unit < 0x4E00 + 20000; ++unit) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", unit);
        reply += escape;
    }
    const std::string decoded = unescapeText(reply);
    EXPECT_EQ(decoded.size(), 20000u * 3);
    EXPECT_EQ(decoded.substr(0, 3), "一");
}

TEST(VoicePhraseTable, HoldsTheDeviceNumbering)
{
    const auto& table = voicePhraseTable();
    ASSERT_EQ(table.size(), 146u);
    const std::vector<std::pair<std::size_t, std::string>> anchors{
        {0, "0"}, {10, "十"}, {20, "有卡请刷卡, 无卡请取卡"}, {22, "请刷卡，临时卡请交卡"}, {32, "已进场"},
        {33, "已出场"}, {36, "call in"}, {76, "A"}, {84, "J"}, {100, "Z"}, {101, "澳"}, {115, "京"},
        {121, "闽"}, {137, "浙"}, {145, "此卡可用日期"},
    };
    for (const auto& [index, phrase] : anchors) {
        SCOPED_TRACE(index);
        EXPECT_EQ(table[index], phrase);
    }
}

TEST(VoicePhraseCode, FindsPhrasesWithoutRegardToCase)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"闽", "121"}, {"A", "76"}, {"a", "76"}, {"CALL IN", "36"}, {"欢迎光临", "45"},
        {"I", " "}, {"", " "}, {"吴", " "},
    };
    for (const auto& [phrase, code] : cases) {
        SCOPED_TRACE(phrase);
        EXPECT_EQ(voicePhraseCode(phrase), code);
    }
}

TEST(VoicePhraseCodes, WalksTheTextCharacterByCharacter)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"闽AR2346", "121,76,92,2,3,4,6"},
        {"京I12345", "115, ,1,2,3,4,5"},   // no I on the device: its blank stays in place
        {"", ""},
        {"欢迎", " , "},                    // phrases are not split out of longer text
        {"丂", " , "},                      // GBK lead byte below 160 walks as two single bytes
        {"\xF0\x9F\x98\x80" "1", " ,1"},   // no GBK form: blank, the rest survives
    };
    for (const auto& [text, codes] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(voicePhraseCodes(text), codes);
    }
}

TEST(NumericKeyFilter, DecidesEachKeyPress)
{
    struct Case {
        const char* what;
        std::string text;
        int caret;
        int selStart;
        int selLength;
        char32_t typed;
        int kind;
        bool accepted;
    };
    const std::vector<Case> cases{
        // kind 26 on 12.3456: four decimals already there
        {"digit after full decimals", "12.3456", 7, 7, 0, U'5', 26, false},
        {"digit before the dot", "12.3456", 1, 1, 0, U'9', 26, true},
        {"digit replacing a selected decimal", "12.3456", 3, 3, 1, U'7', 26, true},
        {"second dot", "12.3456", 7, 7, 0, U'.', 26, false},
        {"dot over the selected dot", "12.3456", 2, 2, 1, U'.', 26, true},
        {"digit after dot with room", "12.34", 5, 5, 0, U'5', 26, true},
        // kind 5: three decimals
        {"dot leaving four behind it", "12345", 1, 1, 0, U'.', 5, false},
        {"dot leaving three behind it", "12345", 2, 2, 0, U'.', 5, true},
        {"fourth decimal", "1.234", 5, 5, 0, U'1', 5, false},
        {"dot in front of minus", "-12", 0, 0, 0, U'.', 5, false},
        {"minus at the start", "12", 0, 0, 0, U'-', 5, true},
        {"minus elsewhere", "12", 1, 1, 0, U'-', 5, false},
        {"second minus", "-12", 0, 0, 0, U'-', 5, false},
        {"minus over selected minus", "-12", 0, 0, 1, U'-', 5, true},
        {"letter", "12", 2, 2, 0, U'a', 5, false},
        {"chinese character", "12", 2, 2, 0, U'吨', 5, false},
        {"apostrophe in a numeric edit", "12", 2, 2, 0, U'\'', 5, false},
        {"backspace", "12.345", 6, 6, 0, U'\b', 5, true},
        // kind 2 has no decimals; other kinds filter only the apostrophe
        {"dot without decimals", "12", 2, 2, 0, U'.', 2, false},
        {"digit without decimals", "12", 2, 2, 0, U'3', 2, true},
        {"letter in a plain edit", "ab", 2, 2, 0, U'x', 0, true},
        {"apostrophe in a plain edit", "ab", 2, 2, 0, U'\'', 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const char32_t result = numericKeyFilter(c.text, c.caret, c.selStart, c.selLength, c.typed, c.kind);
        EXPECT_EQ(result, c.accepted ? c.typed : U'\0');
    }
}
