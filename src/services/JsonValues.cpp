/*
 * Parses reply text into JSON documents and reads values out of them leniently, so that a number
 * and the same number written as a string come out alike. Both parsers go through parseWithin,
 * which scans the text against limits before building a document. The reply readers build on
 * parseJson and the value converters, and report unusable input through empty results.
 */
#include "services/JsonValues.h"

#include "services/ReplyFields.h"
#include "util/WeightFormat.h"

#include <cmath>
#include <limits>

namespace station {

namespace {

template <typename Document>
std::optional<Document> parseWithin(std::string_view text, const JsonLimits& limits)
{
    // Text that is no JSON or holds too much is turned away before any document is built.
    if (scanJson(text, limits).verdict != JsonVerdict::Valid) return std::nullopt;
    // The last argument turns exceptions off; a parse failure then gives a discarded value, which
    // the next line tests.
    Document value = Document::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

} // namespace

std::optional<Json> parseJson(std::string_view text)
{
    return parseWithin<Json>(text, kReplyLimits);
}

std::optional<OrderedJson> parseOrderedJson(std::string_view text)
{
    if (text.size() > kMaxOrderedReplyBytes) return std::nullopt;
    return parseWithin<OrderedJson>(text, kOrderedReplyLimits);
}

std::string jsonText(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(value.get<long long>());
    // Kept apart from the signed case so that values above the long long range print correctly.
    case Json::value_t::number_unsigned: return std::to_string(value.get<unsigned long long>());
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        // Below 1e15 a double holds whole numbers exactly and the cast fits: 12.0 gives "12",
        // while 12.5 goes on to dumpJson and gives "12.5".
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15)
            return std::to_string(static_cast<long long>(d));
        return dumpJson(value);
    }
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::null:
    case Json::value_t::discarded: return {};
    // Objects and arrays come out as compact JSON text.
    default: return dumpJson(value);
    }
}

std::string jsonMemberText(const Json& object, const char* key)
{
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it == object.end() ? std::string() : jsonText(*it);
}

std::optional<long long> jsonInteger(const Json& value)
{
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The 9e18 bound lies just under the long long maximum of about 9.22e18, beyond which the
        // cast would be undefined. A fraction such as 2.5 gives nothing and is not rounded.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e18) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (value.is_string()) {
        const auto number = parseDecimal(value.get<std::string>());
        if (number && std::trunc(*number) == *number && std::fabs(*number) < 9e18)
            return static_cast<long long>(*number);
    }
    return std::nullopt;
}

std::optional<double> jsonNumber(const Json& value)
{
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parseDecimal(value.get<std::string>());
    return std::nullopt;
}

std::string dumpJson(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dumpJson(const OrderedJson& value)
{
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

ReplyFields readReplyFields(std::string_view replyText)
{
    ReplyFields fields;
    const auto reply = parseJson(replyText);
    // Callers must look at parsed first: an object lacking these members also gives empty texts,
    // but with parsed set.
    if (!reply || !reply->is_object()) return fields;
    fields.parsed = true;
    fields.code = jsonMemberText(*reply, "code");
    fields.msg = jsonMemberText(*reply, "msg");
    fields.message = jsonMemberText(*reply, "message");
    fields.commonCode = jsonMemberText(*reply, "_COMMON_CODE_");
    return fields;
}

// A missing code and one that is no integer both give nothing, so the caller cannot tell them
// apart.
std::optional<long long> replyCodeOf(const Json& reply)
{
    if (!reply.is_object()) return std::nullopt;
    const auto it = reply.find("code");
    if (it == reply.end()) return std::nullopt;
    return jsonInteger(*it);
}

std::optional<long long> replyCodeNumber(std::string_view replyText)
{
    const auto reply = parseJson(replyText);
    return reply ? replyCodeOf(*reply) : std::nullopt;
}

} // namespace station
