/*
 * Turns a backend's text into codes the lanes can branch on. The parser copies the codes out as
 * text and keeps the whole object, into which result() later hands out references.
 */
#include "workflow/LaneReply.h"

#include "record/WeighOrder.h"
#include "services/JsonValues.h"

#include <string>

namespace station {

namespace {

const nlohmann::json& nullJson()
{
    // Static, so the returned reference stays valid after the call.
    static const nlohmann::json none;
    return none;
}

} // namespace

bool LaneReply::serviceInterruption() const
{
    return commonCode == "404" || commonCode == "500" || tokenRejected();
}

const nlohmann::json& LaneReply::result() const
{
    if (!body.is_object())
        return nullJson();
    auto it = body.find("result");
    return it == body.end() ? nullJson() : *it;
}

std::string fieldText(const nlohmann::json& object, std::string_view key)
{
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it == object.end() ? std::string() : jsonValueText(*it);
}

LaneReply parseLaneReply(std::string_view text)
{
    LaneReply reply;
    auto parsed = parseJson(text);
    // Such text leaves every code empty, so the reply counts neither as accepted nor as a service
    // interruption.
    if (!parsed || !parsed->is_object())
        return reply;
    reply.parsed = true;
    reply.code = fieldText(*parsed, "code");
    reply.msg = fieldText(*parsed, "msg");
    reply.commonCode = fieldText(*parsed, "_COMMON_CODE_");
    // Moved last, because the fields above are read from the same object.
    reply.body = std::move(*parsed);
    return reply;
}

} // namespace station
