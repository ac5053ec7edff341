#pragma once

#include "ScenarioDriver.h"
#include "util/Result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace station::sim {

struct SeedUser {
    std::string user;
    std::string passwordDigest;
};

// What a fresh yard starts with: backend users, orders, and the trucks the scenarios use.
struct SeedData {
    std::vector<SeedUser> users;
    std::vector<nlohmann::json> orders;
    std::vector<TruckPlan> trucks;
};

// users: [{"user", "password"} or {"user", "digest"}]; orders: order records (fields as
// text; id, statusCode, finished and payTime get defaults); trucks: [{"role", "plate",
// "tareKg", "cargoKg", "bringsCargo", "expectAdmission", "expectExitBarrier", "behaviour",
// "cheat", "cheatAmount", "followsSpill"}].
Result<SeedData> parseSeed(const nlohmann::json& seed);
Result<SeedData> loadSeed(const std::filesystem::path& file);

} // namespace station::sim
