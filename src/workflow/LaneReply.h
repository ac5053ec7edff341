#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace station {

// A backend reply as the lanes read it: every value as text, a missing key as empty text.
struct LaneReply {
    bool parsed = false; // the text was a JSON object
    std::string code;
    std::string msg;
    std::string commonCode; // _COMMON_CODE_ of a failure the station made itself
    nlohmann::json body;

    bool accepted() const { return parsed && code == "0"; }
    // A rejected token: the caller moves the token expiry back before it retries.
    bool tokenRejected() const { return code == "403" || code == "2"; }
    // No reply, HTTP 404 or 500, or a rejected token: worth repeating the whole operation.
    bool serviceInterruption() const;
    // `result` of the reply (an object for arrive, the query's wrapper for query), or null.
    const nlohmann::json& result() const;
};

// Never throws; text that is not a JSON object gives parsed == false.
LaneReply parseLaneReply(std::string_view text);

// A member of a JSON object read as text (see jsonValueText); missing or not an object: "".
std::string fieldText(const nlohmann::json& object, std::string_view key);

} // namespace station
