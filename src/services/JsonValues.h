#pragma once

// nlohmann/json helpers shared by the service clients; kept out of the headers other
// layers include.

#include "util/Utf8.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace station {

using Json = nlohmann::ordered_json;

// Parses a JSON text; nothing when it is not JSON (never throws).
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
