/*
 * Holds a JSON scanner to the behaviour of nlohmann::json, which serves as the reference
 * throughout. Hand-written tables cover the known edges of the grammar, and thousands of randomly
 * damaged replies look for the unknown ones. Further tests cover the limits on nesting and value
 * count, the raw text of one outermost member, and the helpers that turn a number or a quoted
 * string into its value. A newer library that judges a text differently makes these tests fail
 * even if the scanner has not changed.
 */
#include "util/JsonScan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace station;

namespace {

constexpr JsonLimits kNoLimits{};

// With exceptions turned off, the library returns a discarded value for text it refuses, which
// also covers numbers too large for a double.
bool libraryReads(const std::string& text)
{
    return !nlohmann::json::parse(text, nullptr, false).is_discarded();
}

std::string nested(std::size_t levels, const std::string& inner = "0")
{
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

} // namespace

// The scan stands in for the JSON library where a document is not wanted: it must take
// exactly the texts the library takes.
TEST(ScanJson, ValidExactlyWhenTheJsonLibraryReadsIt)
{
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // Texts with a NUL inside are built with an explicit length, because std::string would
    // otherwise stop at the NUL and drop the part under test; "{}\0trailing" is 2 + 1 + 8 = 11
    // bytes. For numbers the size decides as well as the form: 1 with 308 zeros still fits a
    // double, 9 with 308 zeros does not, and 1e-400 is accepted because it merely rounds to zero.
    const std::vector<Case> cases{
        {"object", R"({"code":0,"msg":"ok","result":{"list":[1,-2.5e3,true,false,null]}})", true},
        {"blanks everywhere", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n ", true},
        {"scalar alone", "\"text\"", true},
        {"empty", "", false},
        {"blanks only", "  \n", false},
        {"byte order mark", "\xEF\xBB\xBF{}", true},
        {"broken byte order mark", "\xEF\xBB{}", false},
        {"byte order mark after a blank", " \xEF\xBB\xBF{}", false},
        {"ends at a NUL after the value", std::string("{}\0trailing", 11), true},
        {"NUL before the value", std::string("\0{}", 3), false},
        {"NUL inside an array", std::string("[1,\0]", 5), false},
        {"text after the value", "{} x", false},
        {"two values", "1 2", false},
        {"trailing comma in an array", "[1,]", false},
        {"trailing comma in an object", R"({"a":1,})", false},
        {"missing colon", R"({"a" 1})", false},
        {"key that is no string", "{1:2}", false},
        {"unclosed object", R"({"a":1)", false},
        {"unclosed string", "\"abc", false},
        {"closer of the other kind", "[1}", false},
        {"single quotes", "{'a':1}", false},
        {"comment", "[1]/*x*/", false},
        {"escapes", R"(["\"\\\/\b\f\n\r\t\u00e9\u0000"])", true},
        {"unknown escape", R"(["\x"])", false},
        {"short unicode escape", R"(["\u12"])", false},
        {"escaped surrogate pair", R"(["\ud83d\ude00"])", true},
        {"lone high surrogate", R"(["\ud83d"])", false},
        {"high surrogate then letter", R"(["\ud83dx"])", false},
        {"high surrogate then other escape", R"(["\ud83d\u0041"])", false},
        {"lone low surrogate", R"(["\ude00"])", false},
        {"control character in a string", "[\"a\x01\"]", false},
        {"DEL in a string", "[\"a\x7F\"]", true},
        {"UTF-8 in a string", "[\"闽A\xF0\x9F\x98\x80\"]", true},
        {"lead byte F5", "[\"\xF5\x80\x80\x80\"]", false},
        {"overlong slash", "[\"\xC0\xAF\"]", false},
        {"overlong three bytes", "[\"\xE0\x80\xAF\"]", false},
        {"encoded surrogate", "[\"\xED\xA0\x80\"]", false},
        {"above U+10FFFF", "[\"\xF4\x90\x80\x80\"]", false},
        {"cut sequence", "[\"\xE9\x97\"]", false},
        {"stray continuation byte", "[\"\x80\"]", false},
        {"UTF-8 outside a string", "[\xE9\x97\xBD]", false},
        {"leading zero", "[01]", false},
        {"negative zero", "[-0]", true},
        {"lone minus", "[-]", false},
        {"plus sign", "[+1]", false},
        {"point without digits", "[1.]", false},
        {"leading point", "[.5]", false},
        {"exponent without digits", "[1e]", false},
        {"exponent with sign", "[1E+2,1e-2]", true},
        {"huge exponent", "[1e400]", false},
        {"huge negative exponent", "[-1e400]", false},
        {"tiny number", "[1e-400]", true},
        {"zero with a huge exponent", "[0e99999]", true},
        {"largest double", "[1.7976931348623157e308]", true},
        {"just past the largest double", "[1.8e308]", false},
        {"integer past 64 bits", "[123456789012345678901234567890]", true},
        {"integer of 308 digits", "[" + std::string(308, '9') + "]", true},
        {"integer of 309 digits below the largest double", "[1" + std::string(308, '0') + "]", true},
        {"integer of 309 digits past the largest double", "[9" + std::string(308, '0') + "]", false},
        {"fraction of 400 digits", "[0." + std::string(400, '1') + "]", true},
        {"literals", "[true,false,null]", true},
        {"cut literal", "[tru]", false},
        {"literal in capitals", "[True]", false},
        {"deep but valid", nested(1000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the table before the scanner, so a wrong expectation is told apart from a wrong
        // scan.
        ASSERT_EQ(libraryReads(c.text), c.valid) << "the table disagrees with the library";
        EXPECT_EQ(scanJson(c.text, kNoLimits).verdict == JsonVerdict::Valid, c.valid);
    }
}

// Texts damaged at random, byte by byte, from a real reply: whatever the damage, the scan and
// the library agree.
TEST(ScanJson, DamagedRepliesJudgedLikeTheJsonLibrary)
{
    const std::string reply =
        "\xEF\xBB\xBF{\"code\":0,\"msg\":\"\\u6210\\u529f \\ud83d\\ude00\",\"result\":{\"list\":[{\"id\":\"901\","
        "\"carNumber\":\"闽A379NK\",\"arriveWeighAmount\":15.2,\"leaveWeighAmount\":-3.5e1,\"finished\":false,"
        "\"remark\":null,\"n\":[0,1e-2,12345678901234567890]}],\"total\":1}} ";
    // Characters that matter to the grammar, plus bytes that begin, continue or break UTF-8
    // sequences. The lengths are spelled out because the second part starts with a NUL; they must
    // be adjusted when a character is added.
    const std::string alphabet = std::string("{}[]:,\"\\ \t\n0123456789-+.eEutrfalsn\x01\x7F", 36)
                               + std::string("\0\x80\xBF\xC0\xC2\xE0\xED\xEF\xF0\xF4\xF5\xFF", 13);
    // A fixed seed, and plain remainders instead of a library distribution, give the same texts on
    // every run and platform, so a reported round can be repeated.
    std::mt19937 random(20240506);
    int valid = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = reply;
        const int edits = 1 + static_cast<int>(random() % 3);
        // An edit may cut the text down to nothing; the check then ends the loop before a
        // remainder by zero is taken.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            // Four kinds of damage with equal chances: overwrite a byte, insert one, remove one,
            // or cut off everything from that position.
            switch (random() % 4) {
            case 0: text[at] = c; break;
            case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
            case 2: text.erase(at, 1); break;
            default: text.resize(at); break;
            }
        }
        const bool reads = libraryReads(text);
        valid += reads;
        ASSERT_EQ(scanJson(text, kNoLimits).verdict == JsonVerdict::Valid, reads) << "round " << round << ": " << text;
    }
    // Enough of both kinds to mean something.
    EXPECT_GT(valid, 1000);
    // If nearly all texts were valid, or nearly none, a scanner that gave one fixed answer would
    // hardly be caught.
    EXPECT_LT(valid, 19000);
}

TEST(ScanJson, CountsNestingAndValuesAgainstTheLimits)
{
    struct Case {
        const char* name;
        std::string text;
        JsonLimits limits;
        JsonVerdict verdict;
    };
    const std::string hundredThousandLevels = R"({"code":)" + nested(100000) + "}";
    // The first limit is the nesting, the second the number of values; where only one is given,
    // the other keeps its default. The scan reports whichever problem it meets first: 300 openers
    // go over the limit before their missing closers matter, while a leading "]" is a fault before
    // any depth is reached. In "[[],{},[]]" the outer array and its three empty members make 4
    // values.
    const std::vector<Case> cases{
        {"object at the nesting limit", R"({"a":{"b":1}})", {2}, JsonVerdict::Valid},
        {"object past the nesting limit", R"({"a":{"b":{"c":1}}})", {2}, JsonVerdict::OverLimits},
        {"arrays at the nesting limit", nested(256), {256}, JsonVerdict::Valid},
        {"arrays one past", nested(257), {256}, JsonVerdict::OverLimits},
        {"siblings do not add up", R"([[1],[2],[3],{"a":4}])", {2}, JsonVerdict::Valid},
        {"brackets in a string", R"({"msg":"[[[[{{{{"})", {1}, JsonVerdict::Valid},
        {"escaped quote keeps the string open", R"({"msg":"\"[[[["})", {1}, JsonVerdict::Valid},
        {"a hundred thousand levels", hundredThousandLevels, {256}, JsonVerdict::OverLimits},
        {"cut deep text", std::string(300, '['), {256}, JsonVerdict::OverLimits},
        {"fault before the limit", "]" + std::string(300, '['), {256}, JsonVerdict::NotJson},
        // the array and its three elements
        {"values at the limit", "[1,2,3]", {256, 4}, JsonVerdict::Valid},
        {"values one past", "[1,2,3,4]", {256, 4}, JsonVerdict::OverLimits},
        // object, two members, two elements of the inner array
        {"members and elements all count", R"({"a":1,"b":[2,3]})", {256, 5}, JsonVerdict::Valid},
        {"members and elements one past", R"({"a":1,"b":[2,3,4]})", {256, 5}, JsonVerdict::OverLimits},
        {"empty containers count once", "[[],{},[]]", {256, 4}, JsonVerdict::Valid},
        {"commas in strings do not count", R"(["a,b,c,d,e"])", {256, 2}, JsonVerdict::Valid},
        {"a scalar is one value", "0", {0, 1}, JsonVerdict::Valid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scanJson(c.text, c.limits).verdict, c.verdict);
    }
}

TEST(ScanJson, FindsTheOutermostMemberAsTheLibraryKeepsIt)
{
    struct Case {
        const char* name;
        std::string text;
        bool object;
        std::string member;
    };
    const std::vector<Case> cases{
        {"number", R"({"msg":"x","code":0})", true, "0"},
        {"text with blanks around", R"({ "code" :  "111"  , "msg":"x"})", true, R"("111")"},
        {"object value", R"({"code":{"a":[1,{"b":2}]},"msg":"x"})", true, R"({"a":[1,{"b":2}]})"},
        {"array value closing the object", R"({"code":[1,[2]]})", true, "[1,[2]]"},
        {"the last of two", R"({"code":1,"msg":"x","code":"0"})", true, R"("0")"},
        {"escaped name", R"({"\u0063ode":2})", true, "2"},
        {"name of other letter case", R"({"Code":2})", true, ""},
        {"only deeper down", R"({"result":{"code":0}})", true, ""},
        {"outermost is an array", R"([{"code":0}])", false, ""},
        {"missing", R"({"msg":"x"})", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonScan scan = scanJson(c.text, kReplyLimits, "code");
        ASSERT_EQ(scan.verdict, JsonVerdict::Valid);
        EXPECT_EQ(scan.object, c.object);
        EXPECT_EQ(scan.member, c.member);
        // The member as the library finds it in the document.
        const auto document = nlohmann::json::parse(c.text);
        // Both sides are compared as parsed values, so the spelling of the raw member does not
        // matter here.
        if (document.is_object() && document.contains("code"))
            EXPECT_EQ(nlohmann::json::parse(scan.member), document["code"]);
        else
            EXPECT_TRUE(c.member.empty());
    }
}

TEST(JsonNumberValue, ReadsLikeTheJsonLibrary)
{
    // Includes values at both ends of a double's range. 4.9e-324 is the smallest above zero, and
    // 1e-400 and 0.000001e-320 lie below it and become zero.
    for (const std::string number : {"0", "-0", "12", "-3.25", "1e-2", "1.7976931348623157e308", "1e-400",
                                     "-1e-400", "0.000001e-320", "123456789012345678901234567890", "4.9e-324"}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(jsonNumberValue(number), nlohmann::json::parse(number).get<double>());
    }
    // The size may come from the exponent, from the digits or from both: 100000e305 is 1e310
    // although its exponent alone would fit.
    const std::vector<std::string> pastTheLargest{"1e400", "1.8e308", "100000e305", "9" + std::string(400, '0')};
    for (const std::string& number : pastTheLargest) {
        SCOPED_TRACE(number);
        EXPECT_EQ(jsonNumberValue(number), std::numeric_limits<double>::infinity());
        EXPECT_EQ(jsonNumberValue("-" + number), -std::numeric_limits<double>::infinity());
        // The library refuses such numbers outright, so there is no value of its own to compare
        // with; the infinity is particular to jsonNumberValue.
        EXPECT_FALSE(libraryReads(number));
    }
    // The digits and the exponent together decide, not the exponent's sign alone.
    const std::string pastAlthoughNegative = "1" + std::string(500, '0') + "e-100";
    // A 1 with 500 zeros is 1e500; times 1e-100 that leaves 1e400, still too large.
    EXPECT_EQ(jsonNumberValue(pastAlthoughNegative), std::numeric_limits<double>::infinity());
    EXPECT_FALSE(libraryReads(pastAlthoughNegative));
    // The opposite case: the 1 stands at decimal place 501, so the number is 1e-501 times 1e100,
    // or 1e-401, which rounds to zero.
    const std::string belowAlthoughPositive = "0." + std::string(500, '0') + "1e100";
    EXPECT_EQ(jsonNumberValue(belowAlthoughPositive), 0.0);
    EXPECT_EQ(nlohmann::json::parse(belowAlthoughPositive).get<double>(), 0.0);
}

TEST(DecodeJsonString, DecodesEscapesLikeTheJsonLibrary)
{
    for (const std::string quoted : {R"("plain 闽A")", R"("\"\\\/\b\f\n\r\t")", R"("\u5434\u0041\u00e9")",
                                     R"("\ud83d\ude00!")", R"("\u0000")", R"("")"}) {
        SCOPED_TRACE(quoted);
        EXPECT_EQ(decodeJsonString(quoted), nlohmann::json::parse(quoted).get<std::string>());
    }
}
