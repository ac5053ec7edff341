#pragma once

// nlohmann/json helpers shared by the service clients; kept out of the headers other
// layers include.

#include "util/JsonScan.h"
#include "util/Utf8.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace station {

// Replies are read into objects sorted by key, where each member is found in a tree: an
// object that keeps its keys in order finds them by walking them all, and one reply of many
// members then costs the window thread minutes.
using Json = nlohmann::json;
// What the station writes keeps its keys in the order they were put in, the order the
// backend and the logs have always been given.
using OrderedJson = nlohmann::ordered_json;

// What a reply written back out in its own key order may hold (the local service's reply, a
// login reply in the logs). Those are a handful of values, and each key read into an
// ordered object is looked for among all before it.
inline constexpr std::size_t kMaxOrderedReplyBytes = 64 * 1024;
inline constexpr JsonLimits kOrderedReplyLimits{kReplyLimits.nesting, 4096};

// Parses a reply; nothing when it is not JSON or holds more than kReplyLimits allows
// (never throws).
std::optional<Json> parseJson(std::string_view text);

// Parses a reply keeping its key order; nothing when it is not JSON, longer than
// kMaxOrderedReplyBytes or holding more than kOrderedReplyLimits allows (never throws).
std::optional<OrderedJson> parseOrderedJson(std::string_view text);

// A value as text: strings as they are, integers in decimal, integral decimals without a
// fraction, true/false, null or missing as "".
std::string jsonText(const Json& value);
std::string jsonMemberText(const Json& object, const char* key);

// A value as an integer (number or numeric text); nothing when it is none.
std::optional<long long> jsonInteger(const Json& value);

// A value as a decimal number (number or numeric text); nothing when it is none.
std::optional<double> jsonNumber(const Json& value);

// `code` of a parsed reply read as a number, as replyCodeNumber reads it from the text.
std::optional<long long> replyCodeOf(const Json& reply);

// Compact UTF-8 JSON; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string dumpJson(const Json& value);
std::string dumpJson(const OrderedJson& value);

} // namespace station
