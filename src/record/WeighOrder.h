#pragma once

#include "util/Result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// Weighing status of an order, as the backend advances it (compared as text on the wire).
enum class OrderStatus { Paid, Arrived, ArriveWeighed, LeaveWeighed, Left };

// The statusCode text of a status: "0", "2", "3", "4", "5".
std::string_view statusCodeOf(OrderStatus status);
// The status of a statusCode text; nullopt for "1" and anything outside the table.
std::optional<OrderStatus> orderStatusOf(std::string_view statusCode);

// One column of the vehicle lists: the order field it shows (empty for the list's own
// columns: row number, check box, status text, status time, print time, row button) and
// its header caption.
struct OrderColumn {
    std::string_view key;
    std::string_view caption;
};
// The 48 columns in list order; the index is the column number.
const std::vector<OrderColumn>& orderColumns();

// A stored time shown shortened: characters 3 to 16 ("2021-01-26 14:05:09" -> "21-01-26 14:05");
// blank text shows empty.
std::string shortTime(std::string_view storedTime);

// One order as the backend sends it. Every field is read as text, whatever its JSON type:
// numbers as their decimal text, true/false as "true"/"false", null or missing as "".
// The record is read-only: the station never edits an order, it sends new values back.
class WeighOrder {
public:
    WeighOrder() = default;
    // A record that is not a JSON object reads as empty. A field nested hundreds of levels
    // deep (no real order has one) reads as null, so the record is always safe to copy; hand
    // a freshly parsed reply over with std::move, since copying such a value is what overflows.
    explicit WeighOrder(nlohmann::json record);

    // Parses the text of one record (a JSON object).
    static Result<WeighOrder> fromText(std::string_view jsonText);

    std::string text(std::string_view key) const;
    bool empty() const;
    const nlohmann::json& json() const { return m_record; }

    std::string id() const { return text("id"); }
    std::string carNumber() const { return text("carNumber"); }
    std::string statusCode() const { return text("statusCode"); }
    std::optional<OrderStatus> status() const { return orderStatusOf(statusCode()); }

    bool isFinished() const;  // finished is "1"
    bool isSales() const;     // orderType "0"
    bool isPurchase() const;  // orderType "1"
    bool isBag() const;       // isBag "1"; anything else is bulk goods

    // "已完成" for a finished order, else the caption of its status, else "".
    std::string statusText() const;
    // The stored time of the current status (leaveTime when finished), else "".
    std::string statusTime() const;
    // A weight or quantity field as "0.####"; empty stays empty, unparsable shows "0".
    std::string weightDisplay(std::string_view key) const;
    // A field as the vehicle lists show it: times shortened, weights formatted, else as is.
    std::string displayText(std::string_view key) const;
    // The sales region printed on tickets: nameProject, or "无" when it is blank.
    std::string region() const;

private:
    nlohmann::json m_record = nlohmann::json::object();
};

// Any JSON value as the station reads it: see WeighOrder.
std::string jsonValueText(const nlohmann::json& value);

} // namespace station
