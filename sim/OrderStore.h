#pragma once

#include "util/Result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace station::sim {

using OrderJson = nlohmann::ordered_json;

// The record keys in the order the station's lists show them; every value is text.
const std::vector<std::string>& orderFieldNames();

// The plate reduced to its ASCII letters, digits and points, upper case: what the
// station sends as carNumber2 when it asks with the fuzzy plate form.
std::string plainPlate(std::string_view plate);

struct OrderFilter {
    std::optional<std::string> id;
    std::optional<std::string> orderType;
    std::optional<std::string> statusCode;
    std::optional<std::vector<int>> statusCodeList;
    std::optional<bool> finished;
    std::optional<std::string> carNumber;
    std::optional<std::string> carNumber2;
    std::string orderby;
    int pageSize = 100;
    int pageNumber = 1;
};

struct OrderPage {
    std::vector<OrderJson> list;
    int total = 0;
};

// Orders, users and running numbers in one SQLite file, so a restarted simulator
// carries on where it stopped. Thread-safe; all SQL is parameterised.
class OrderStore {
public:
    OrderStore() = default;
    ~OrderStore();
    OrderStore(const OrderStore&) = delete;
    OrderStore& operator=(const OrderStore&) = delete;

    Result<void> open(const std::filesystem::path& file);
    void close();

    bool hasOrders();
    // Missing fields become empty text; unknown keys are dropped. Fails on a duplicate id.
    Result<void> insert(const nlohmann::json& order);
    std::optional<OrderJson> get(const std::string& id);
    OrderPage query(const OrderFilter& filter);
    // Orders of one plate (exact, case-insensitive) or of one plain plate (fuzzy), oldest first.
    std::vector<OrderJson> byPlate(const std::string& plate, bool fuzzy);
    // Only keys of orderFieldNames() other than id are written.
    Result<void> update(const std::string& id, const std::vector<std::pair<std::string, std::string>>& fields);
    std::vector<OrderJson> all();

    // Next value of a named counter (arrival and leave numbers), starting at 1.
    int nextNumber(const std::string& name);

    void putUser(const std::string& user, const std::string& passwordDigest);
    std::optional<std::string> userDigest(const std::string& user);

private:
    Result<void> exec(const char* sql);

    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
};

} // namespace station::sim
