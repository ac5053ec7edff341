#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace station {

// The envelope fields of a service reply, each read as text the way the lanes compare them
// (a number 0 and a text "0" both read "0"; a missing key reads ""). A reply that is not a
// JSON object has parsed false and every field empty.
struct ReplyFields {
    bool parsed = false;
    std::string code;
    std::string msg;        // reason of the backend and of postJson's envelope
    std::string message;    // reason of postLocalService's envelope
    std::string commonCode; // _COMMON_CODE_ of a failure envelope
};

ReplyFields readReplyFields(std::string_view replyText);

// `code` read as a number: integers and integral decimals, as JSON numbers or as text.
// Nothing when it is missing or not a number, which no caller takes for acceptance.
std::optional<long long> replyCodeNumber(std::string_view replyText);

} // namespace station
