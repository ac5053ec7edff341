/*
 * Turns the seed JSON into the users, orders and truck plans a yard starts with. loadSeed reads
 * and parses the file, then hands the value to parseSeed, which can also be called with JSON from
 * elsewhere. Either one returns an Error with code 2 at the first bad entry, so a caller gets a
 * complete SeedData or none.
 */
#include "SeedData.h"

#include "util/TextUtils.h"

#include <fstream>

namespace station::sim {

Result<SeedData> parseSeed(const nlohmann::json& seed)
{
    if (!seed.is_object()) return Error{2, "seed must be a JSON object"};
    SeedData out;
    // at() throws on a missing key and get() on a wrong type; the catch below turns both into an
    // Error, so no JSON exception of that kind reaches the caller.
    try {
        for (const auto& u : seed.value("users", nlohmann::json::array())) {
            SeedUser user;
            user.user = u.at("user").get<std::string>();
            // The backend keeps digests only; a clear password in the seed is hashed here.
            if (u.contains("digest")) user.passwordDigest = u.at("digest").get<std::string>();
            else user.passwordDigest = md5LowerHex(u.at("password").get<std::string>());
            if (user.user.empty()) return Error{2, "seed user without a name"};
            out.users.push_back(user);
        }
        int number = 0;
        for (const auto& o : seed.value("orders", nlohmann::json::array())) {
            if (!o.is_object()) return Error{2, "seed order is not an object"};
            // Counts orders that bring their own id too. If only the third order lacks one, it
            // becomes WO100003.
            ++number;
            nlohmann::json order = o;
            if (!order.contains("id")) order["id"] = "WO" + std::to_string(100000 + number);
            // Status and finished are text, as openOrderFor and the summary compare and read them
            // as strings.
            if (!order.contains("statusCode")) order["statusCode"] = "0";
            if (!order.contains("finished")) order["finished"] = "0";
            if (!order.contains("carNumber")) return Error{2, "seed order without carNumber"};
            out.orders.push_back(order);
        }
        for (const auto& t : seed.value("trucks", nlohmann::json::array())) {
            TruckPlan plan;
            plan.role = t.at("role").get<std::string>();
            plan.plate = t.at("plate").get<std::string>();
            // A missing weight keeps the default that TruckPlan itself sets.
            plan.tareKg = t.value("tareKg", plan.tareKg);
            plan.cargoKg = t.value("cargoKg", plan.cargoKg);
            plan.bringsCargo = t.value("bringsCargo", false);
            plan.expectAdmission = t.value("expectAdmission", true);
            plan.expectExitBarrier = t.value("expectExitBarrier", true);
            const std::string behaviour = t.value("behaviour", std::string("normal"));
            if (behaviour == "restless") plan.behaviour = DriverBehaviour::Restless;
            else if (behaviour == "stopsOnCurtain") plan.behaviour = DriverBehaviour::StopsOnCurtain;
            else if (behaviour != "normal") return Error{2, "truck " + plan.plate + ": behaviour is normal, restless or stopsOnCurtain"};
            if (t.contains("cheat")) {
                const std::string cheat = t.at("cheat").get<std::string>();
                plan.cheat = cheatFromName(cheat);
                // Cheat::None can mean the word "none" or a name that was not recognised, so the
                // text is compared as well.
                if (plan.cheat == Cheat::None && cheat != "none")
                    return Error{2, "truck " + plan.plate + ": cheat is none, heavyTare, stepOnScale, spillsLoad, ioModuleFails or tarePressed"};
                // The default amount depends on the cheat, so plan.cheat must be set first.
                // Without a "cheat" key, cheatAmount is not read.
                plan.cheatAmount = t.value("cheatAmount", defaultCheatAmount(plan.cheat));
                // The cheats happen at the arrival scale; a heavy tare needs the truck to come empty.
                if (plan.cheat == Cheat::HeavyTare && plan.bringsCargo)
                    return Error{2, "truck " + plan.plate + ": heavyTare needs a truck that arrives empty"};
                if (plan.cheatAmount < 0 || plan.cheatAmount > 100000) return Error{2, "truck " + plan.plate + ": cheatAmount out of range"};
            }
            plan.followsSpill = t.value("followsSpill", false);
            // A tare of 0 is refused, while a cargo of 0 is accepted.
            if (plan.tareKg <= 0 || plan.cargoKg < 0) return Error{2, "truck " + plan.plate + ": weights must be positive"};
            out.trucks.push_back(plan);
        }
    } catch (const nlohmann::json::exception& e) {
        return Error{2, std::string("seed: ") + e.what()};
    }
    return out;
}

Result<SeedData> loadSeed(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in) return Error{2, "cannot read seed file " + file.string()};
    // With exceptions switched off, broken JSON comes back as a discarded value, which the next
    // line tests.
    const auto seed = nlohmann::json::parse(in, nullptr, false);
    if (seed.is_discarded()) return Error{2, "seed file " + file.string() + " is not JSON"};
    return parseSeed(seed);
}

} // namespace station::sim
