#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace station {

// What a JSON text from outside may hold before anyone builds a document of it.
struct JsonLimits {
    // Objects and arrays inside one another.
    std::size_t nesting = std::numeric_limits<std::size_t>::max();
    // Values in all: the outermost one plus every member and every element, at any depth.
    std::size_t values = std::numeric_limits<std::size_t>::max();
};

// What one reply of the backend or the local service may hold. Values nested deeper would
// overflow the stack when copied or written out. Building a document costs the window thread
// about a microsecond a value besides the reading of the text, so 200,000 values keep a reply
// of any shape well under a second; they are a vehicle list of some 3,900 orders of fifty
// fields, far more vehicles than a yard holds at once.
inline constexpr JsonLimits kReplyLimits{256, 200'000};

enum class JsonVerdict { Valid, NotJson, OverLimits };

struct JsonScan {
    JsonVerdict verdict = JsonVerdict::NotJson;
    bool object = false; // the outermost value is an object
    // The value of the outermost object's member asked for, as its JSON text stands in the
    // document (the last member of that name, as a document keeps it); empty when none.
    std::string_view member;
};

// Checks a whole JSON text against the limits in one pass, without recursion and without
// building a document: a document costs far more time and memory per value than the text,
// and values are copied and written out recursively, so a reply nested a hundred thousand
// levels deep would overflow the stack. A text is valid exactly when the JSON library reads
// it: RFC 8259 with a UTF-8 byte order mark allowed in front, strings of well-formed UTF-8,
// escaped surrogates only in pairs, numbers that do not overflow a double, and the text
// ending at the first NUL byte after the value. Scanning stops at the first fault or limit.
JsonScan scanJson(std::string_view text, const JsonLimits& limits, std::string_view memberName = {});

// The value of a number of the JSON grammar as the JSON library reads it into a double:
// infinite past the largest double, zero below the smallest.
double jsonNumberValue(std::string_view number);

// The characters of a JSON string given with its quotes, as scanJson passed it; escapes
// decoded to UTF-8.
std::string decodeJsonString(std::string_view quoted);

} // namespace station
