/*
 * Reads one order, held as a JSON object, as the texts the station shows. The field accessors go
 * through text(), which looks the key up and hands the value to jsonValueText(); flags compare
 * that text, and status lookups match it against kStatusRows. That one table ties a status to its
 * code, caption and time field, so a new status needs a complete row there. displayText() chooses
 * a formatter by key, with the two key lists deciding which fields count as times or weights.
 */
#include "record/WeighOrder.h"

#include "util/Utf8.h"
#include "util/WeightFormat.h"

#include <array>
#include <charconv>
#include <algorithm>
#include <cmath>

namespace station {
namespace {

struct StatusRow {
    OrderStatus status;
    std::string_view code;
    std::string_view caption;
    std::string_view timeKey;
};

constexpr std::array<StatusRow, 5> kStatusRows{{
    {OrderStatus::Paid, "0", "已付款", "payTime"},
    {OrderStatus::Arrived, "2", "已入场", "arriveTime"},
    {OrderStatus::ArriveWeighed, "3", "已入场称重", "arriveWeighTime"},
    {OrderStatus::LeaveWeighed, "4", "已离场称重", "leaveWeighTime"},
    {OrderStatus::Left, "5", "已离场", "leaveTime"},
}};

// Matches the whole code exactly, so "03" or " 3" finds nothing. The result points into the
// constant table and stays valid for the life of the program; null means an unknown code, and
// callers must test for it.
const StatusRow* rowOf(std::string_view code)
{
    for (const auto& row : kStatusRows)
        if (row.code == code) return &row;
    return nullptr;
}

// displayText() shortens just the fields listed here. payTime is not among them, so it is shown as
// stored.
constexpr std::array<std::string_view, 4> kTimeKeys{"arriveTime", "arriveWeighTime", "leaveWeighTime", "leaveTime"};
constexpr std::array<std::string_view, 4> kWeightKeys{"arriveWeighAmount", "leaveWeighAmount", "realQuantity", "orderQuantity"};

// Nesting depth of a value, found without recursion: a hostile reply can nest a million levels.
std::size_t nestingDepth(const nlohmann::json& value)
{
    std::size_t deepest = 0;
    // This list replaces the call stack: each entry is a container still to visit, with its own
    // depth. Scalars are not pushed and add no level, so 7 gives 1, [7] gives 1 and [[7]] gives 2.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> open{{&value, 1}};
    while (!open.empty()) {
        // Taken by value because pop_back() destroys the entry, and later emplace_back() calls may
        // move the rest.
        const auto [node, depth] = open.back();
        open.pop_back();
        deepest = std::max(deepest, depth);
        if (node->is_structured())
            for (const auto& child : *node)
                if (child.is_structured()) open.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// Nested values are copied and written recursively by the JSON library; beyond this depth it
// would run out of stack, and no order field is ever nested like that.
constexpr std::size_t kMaxTextDepth = 256;

template <std::size_t N>
bool among(const std::array<std::string_view, N>& keys, std::string_view key)
{
    for (const auto k : keys)
        if (k == key) return true;
    return false;
}

} // namespace

std::string_view statusCodeOf(OrderStatus status)
{
    for (const auto& row : kStatusRows)
        if (row.status == status) return row.code;
    return {};
}

std::optional<OrderStatus> orderStatusOf(std::string_view statusCode)
{
    const StatusRow* row = rowOf(statusCode);
    if (!row) return std::nullopt;
    return row->status;
}

const std::vector<OrderColumn>& orderColumns()
{
    // Built on the first call and shared afterwards, so references to it stay valid. The position
    // is the column number: inserting a row in the middle shifts every later column, while
    // appending leaves the existing numbers alone.
    static const std::vector<OrderColumn> columns{
        {"id", ""}, // 0
        {"", "序号"}, // 1
        {"", "全选"}, // 2
        {"", "状态"}, // 3
        {"", "操作时间"}, // 4
        {"carNumber", "车号"}, // 5
        {"driver", "司机"}, // 6
        {"driverMobile", "司机电话"}, // 7
        {"materialTId", "货物Tid"}, // 8
        {"materialTCode", "货物TCode"}, // 9
        {"materialName", "货物名称"}, // 10
        {"materialGG", "货物规格"}, // 11
        {"arriveNo", "进场编号"}, // 12
        {"arriveTime", "入场时间"}, // 13
        {"arriveWeighNumber", "入场磅台"}, // 14
        {"arriveWeighAmount", "入场重量"}, // 15
        {"arriveWeighTime", "入场称重"}, // 16
        {"leaveWeighNumber", "离场磅台"}, // 17
        {"leaveWeighAmount", "离场重量"}, // 18
        {"leaveWeighTime", "离场称重"}, // 19
        {"realQuantity", "净重"}, // 20
        {"leaveTime", "离场时间"}, // 21
        {"leaveNo", "离场编号"}, // 22
        {"", "打印时间"}, // 23
        {"orderNumber", "下单单号"}, // 24
        {"orderType", "下单类型"}, // 25
        {"payTime", "下单日期"}, // 26
        {"orderId", "下单id"}, // 27
        {"orderUser", "往来单位id"}, // 28
        {"orderUserCode", "往来单位编码"}, // 29
        {"orderUserName", "往来单位名称"}, // 30
        {"orderUserMobile", "订货电话"}, // 31
        {"tAddress", "收货地址"}, // 32
        {"tName", "收货人"}, // 33
        {"tMobile", "收货人电话"}, // 34
        {"typeProject", "销售类型"}, // 35
        {"codeProject", "区域编码"}, // 36
        {"nameProject", "销售区域"}, // 37
        {"orderQuantity", "订单数量"}, // 38
        {"isBag", "袋装"}, // 39
        {"bagNumber", "袋装数量"}, // 40
        {"note", "备注"}, // 41
        {"finished", "完成标志"}, // 42
        {"statusCode", "称重状态"}, // 43
        {"flag", "状态"}, // 44
        {"mark", "状态"}, // 45
        {"checkflag", "状态"}, // 46
        {"", "操作"}, // 47
    };
    return columns;
}

std::string shortTime(std::string_view storedTime)
{
    if (trimBlanks(storedTime).empty()) return {};
    // Cutting by code points rather than bytes keeps a multi-byte character whole.
    const std::u32string chars = utf8ToCodePoints(storedTime);
    // substr() throws when its start lies past the end, so very short text must leave here. A text
    // that ends early is simply cut short: "2021-01-26" gives "21-01-26".
    if (chars.size() <= 2) return {};
    return codePointsToUtf8(std::u32string_view(chars).substr(2, 14));
}

std::string jsonValueText(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        return {};
    case nlohmann::json::value_t::string:
        return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
        // Plain decimal text ("35.78", never "3.578e+01"), since weights are read back from it.
        const double number = value.get<double>();
        // Infinity and NaN have no decimal form, so they read like a missing value.
        if (!std::isfinite(number)) return {};
        // Fixed notation can be long: the largest double has 309 digits before the point, and the
        // tiniest ones need over 320 characters. With no precision given, to_chars writes the
        // shortest digits that read back to the same number, so 30.0 becomes "30".
        char buffer[400];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
        if (result.ec != std::errc()) return value.dump();
        return std::string(buffer, result.ptr);
    }
    default:
        if (nestingDepth(value) > kMaxTextDepth) return {};
        // Writes arrays and objects as compact JSON. The replace handler substitutes invalid
        // UTF-8, where the default handler would throw.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

WeighOrder::WeighOrder(nlohmann::json record)
{
    // Leaves m_record as the empty object it starts as, so lookups find nothing and empty() is
    // true.
    if (!record.is_object()) return;
    // Copying or writing a value is recursive in the JSON library: a field nested deeper than
    // any order field could be is dropped here, so the record is safe to copy and show.
    for (auto& field : record)
        if (field.is_structured() && nestingDepth(field) > kMaxTextDepth) field = nullptr;
    m_record = std::move(record);
}

Result<WeighOrder> WeighOrder::fromText(std::string_view jsonText)
{
    // With exceptions turned off, a syntax error comes back as a discarded value. Valid JSON of
    // another kind, such as [1], passes that test and is refused by the object check after it.
    nlohmann::json parsed = nlohmann::json::parse(jsonText, nullptr, false);
    if (parsed.is_discarded()) return Error{-1, "order record is not valid JSON"};
    if (!parsed.is_object()) return Error{-1, "order record is not a JSON object"};
    return WeighOrder(std::move(parsed));
}

std::string WeighOrder::text(std::string_view key) const
{
    const auto found = m_record.find(key);
    // A missing key reads the same as a null field, so callers cannot tell the two apart.
    if (found == m_record.end()) return {};
    return jsonValueText(*found);
}

bool WeighOrder::empty() const
{
    return m_record.empty();
}

// Since the comparison is on text, the string "1" and the number 1 both count as finished, while
// JSON true reads as "true" and does not.
bool WeighOrder::isFinished() const { return text("finished") == "1"; }
bool WeighOrder::isSales() const { return text("orderType") == "0"; }
bool WeighOrder::isPurchase() const { return text("orderType") == "1"; }
bool WeighOrder::isBag() const { return text("isBag") == "1"; }

std::string WeighOrder::statusText() const
{
    // The finished flag outranks the status code: an order with finished "1" and statusCode "3"
    // shows as finished. statusTime() tests in the same order, which keeps caption and time in
    // step.
    if (isFinished()) return "已完成";
    const StatusRow* row = rowOf(statusCode());
    return row ? std::string(row->caption) : std::string();
}

std::string WeighOrder::statusTime() const
{
    if (isFinished()) return text("leaveTime");
    const StatusRow* row = rowOf(statusCode());
    // The row names the field to read: statusCode "3" leads to arriveWeighTime. An unknown code
    // gives empty text.
    return row ? text(row->timeKey) : std::string();
}

std::string WeighOrder::weightDisplay(std::string_view key) const
{
    const std::string value = text(key);
    // Blank text is answered before formatting, so a weight not yet taken shows as nothing rather
    // than as a number.
    if (trimBlanks(value).empty()) return {};
    return formatWeightText(value);
}

std::string WeighOrder::displayText(std::string_view key) const
{
    if (among(kTimeKeys, key)) return shortTime(text(key));
    if (among(kWeightKeys, key)) return weightDisplay(key);
    return text(key);
}

std::string WeighOrder::region() const
{
    const std::string name = text("nameProject");
    // Trimming serves the blank test alone; a name that has content is returned with its blanks
    // kept.
    return trimBlanks(name).empty() ? std::string("无") : name;
}

} // namespace station
