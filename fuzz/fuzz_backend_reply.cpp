/*
 * Runs arbitrary bytes through the JSON scan and the lane reply parser, then through the full JSON
 * parser to reach the order records under result.list. Results are dropped, since only a crash or
 * a sanitizer report counts.
 */
#include "record/WeighOrder.h"
#include "services/JsonValues.h"
#include "util/JsonScan.h"
#include "workflow/LaneReply.h"

#include <cstddef>
#include <cstdint>

using namespace station;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)scanJson(text, JsonLimits{}, "code");
    const LaneReply reply = parseLaneReply(text);
    (void)reply.serviceInterruption();
    if (const auto json = parseJson(text); json && json->is_object()) {
        const auto result = json->find("result");
        if (result != json->end() && result->is_object()) {
            const auto list = result->find("list");
            if (list != result->end() && list->is_array())
                for (const auto& record : *list) {
                    // Records of any JSON type get here, not just objects, so the accessors meet
                    // numbers, strings and null too.
                    const WeighOrder order{nlohmann::json(record)};
                    (void)order.statusCode();
                    (void)order.id();
                    (void)order.text("arriveWeighAmount");
                }
        }
    }
    return 0;
}
