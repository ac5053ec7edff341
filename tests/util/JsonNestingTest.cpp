/*
 * Checks a test for bracket depth that works on raw text and does not ask whether the text is
 * valid JSON. Each case gives a text, a limit and whether the depth goes past it; a depth equal to
 * the limit is still allowed.
 */
#include "util/JsonNesting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace station;

namespace {

// Builds a text exactly that many levels deep: nested(2) gives "[[0]]".
std::string nested(std::size_t levels, const std::string& inner = "0")
{
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

} // namespace

TEST(JsonNestedDeeperThan, CountsOnlyBracketsOutsideStrings)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        bool deeper;
    };
    // In "]]]][[" the four closers leave the depth at 0, so the two openers reach 2 and pass the
    // limit of 1; a count that went negative would end at -2 and miss it. Cut text is judged by
    // its openers alone.
    const std::vector<Case> cases{
        {"flat value", "0", 0, false},
        {"object at the limit", R"({"a":{"b":1}})", 2, false},
        {"object past the limit", R"({"a":{"b":{"c":1}}})", 2, true},
        {"arrays at the limit", nested(256), 256, false},
        {"arrays one past", nested(257), 256, true},
        {"siblings do not add up", R"([[1],[2],[3],{"a":4}])", 2, false},
        {"brackets in a string", R"({"msg":"[[[[{{{{"})", 1, false},
        {"escaped quote keeps the string open", R"({"msg":"\"[[[["})", 1, false},
        {"escaped backslash closes the string", R"(["\\",[[1]]])", 2, true},
        {"unbalanced closers never go below zero", "]]]][[", 1, true},
        {"cut text", std::string(300, '['), 256, true},
        {"a hundred thousand levels", R"({"code":)" + nested(100000) + "}", 256, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonNestedDeeperThan(c.text, c.limit), c.deeper);
    }
}
