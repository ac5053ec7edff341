/*
 * Pins down how weights turn into text and how typed text turns into numbers, with tables of
 * inputs and expected results. Formatting is checked from a double and from a decimal string; both
 * round to four decimals, drop trailing zeros and show "0" for input that is no usable number.
 * Parsing is stricter: bad input gives an empty optional, so it stays distinct from a real zero.
 */
#include "util/WeightFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace station;

TEST(FormatWeight, WritesUpToFourDecimals)
{
    const std::vector<std::pair<double, std::string>> cases{
        {35.78, "35.78"}, {0, "0"}, {35.789, "35.789"}, {12.50, "12.5"}, {7, "7"},
        {0.12345, "0.1235"},
        {1.00005, "1.0001"},  // half away from zero, on the decimal the number was written as
        {1.00004, "1"},
        {9.99995, "10"},
        {-1.5, "-1.5"},
        {-2.00005, "-2.0001"},
        {-0.00001, "0"},      // no "-0"
        {0.1 + 0.2, "0.3"},
        {123456.7, "123456.7"},
        {std::numeric_limits<double>::quiet_NaN(), "0"},
        {std::numeric_limits<double>::infinity(), "0"},
    };
    for (const auto& [tonnes, text] : cases) {
        SCOPED_TRACE(tonnes);
        EXPECT_EQ(formatWeight(tonnes), text);
    }
}

TEST(FormatWeightText, RoundsTheTextAsWritten)
{
    // Rounding looks at the digits once: 2.000049999 has a 4 in the fifth place and gives 2,
    // whereas rounding in steps would pass through 2.00005 and end at 2.0001. In 99999.99995 the
    // carry runs through every digit and lengthens the whole part.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"35.780", "35.78"}, {" 12.50 ", "12.5"}, {"7", "7"}, {"0035", "35"}, {".5", "0.5"}, {"5.", "5"},
        {"+3.25", "3.25"}, {"2.00005", "2.0001"}, {"2.000049999", "2"}, {"99999.99995", "100000"},
        {"-0.00004", "0"}, {"-12.34567", "-12.3457"},
        {"abc", "0"}, {"", "0"}, {"1e3", "0"}, {"12,5", "0"}, {"35.7吨", "0"}, {"-", "0"}, {".", "0"},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(formatWeightText(text), shown);
    }
}

TEST(ParseDecimal, AcceptsOnlyPlainDecimals)
{
    // Four hundred nines are well-formed but exceed the range of a double, so the result is empty
    // rather than infinity.
    const std::vector<std::pair<std::string, std::optional<double>>> cases{
        {" 35.78 ", 35.78}, {"-0.5", -0.5}, {"+2", 2.0}, {"0.8", 0.8}, {".25", 0.25},
        {"", std::nullopt}, {"  ", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt},
        {"12a", std::nullopt}, {"1,5", std::nullopt}, {"--1", std::nullopt}, {"nan", std::nullopt},
        {std::string(400, '9'), std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseDecimal(text), value);
    }
    // Here a failed parse becomes 0, so the caller cannot tell "abc" from "0".
    EXPECT_EQ(decimalOrZero("abc"), 0.0);
    EXPECT_EQ(decimalOrZero("12.5"), 12.5);
}

TEST(ParseInteger, AcceptsOnlyWholeNumbersInRange)
{
    const std::vector<std::pair<std::string, std::optional<int>>> cases{
        {"42", 42}, {" -7 ", -7}, {"+5", 5}, {"0", 0},
        {"12.5", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"99999999999", std::nullopt},
        {"+-5", std::nullopt}, {"5x", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseInteger(text), value);
    }
}
