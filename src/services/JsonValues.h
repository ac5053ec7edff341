#pragma once

// nlohmann/json helpers shared by the service clients; kept out of the headers other
// layers include.

#include "util/Utf8.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace station {

using Json = nlohmann::ordered_json;

// Deepest nesting of objects and arrays parseJson accepts. No reply of the backend or the
// local service comes near it; deeper values would overflow the stack when copied or written.
inline constexpr std::size_t kMaxJsonNesting = 256;

// Parses a JSON text; nothing when it is not JSON or nested deeper than kMaxJsonNesting
// (never throws).
std::optional<Json> parseJson(std::string_view text);

// A value as text: strings as they are, integers in decimal, integral decimals without a
// fraction, true/false, null or missing as "".
std::string jsonText(const Json& value);
std::string jsonMemberText(const Json& object, const char* key);

// A value as an integer (number or numeric text); nothing when it is none.
std::optional<long long> jsonInteger(const Json& value);

// A value as a decimal number (number or numeric text); nothing when it is none.
std::optional<double> jsonNumber(const Json& value);

// Compact UTF-8 JSON; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string dumpJson(const Json& value);

} // namespace station
