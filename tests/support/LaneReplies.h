#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace station::test {

// The backend's admission of a vehicle as order `id` (arrive).
inline std::string admittedReply(const std::string& carNumber, const std::string& id)
{
    return nlohmann::json{{"code", 0}, {"msg", ""}, {"result", {{"id", id}, {"carNumber", carNumber}, {"statusCode", "2"}}}}
        .dump();
}

// A query answer holding one sales order that waits for its leave weighing.
inline std::string orderListReply(const std::string& id, const std::string& carNumber)
{
    return nlohmann::json{{"code", 0},
                          {"result",
                           {{"list",
                             {{{"id", id}, {"carNumber", carNumber}, {"orderType", "0"}, {"statusCode", "3"},
                               {"arriveWeighAmount", "15.2"}}}}}}}
        .dump();
}

} // namespace station::test
