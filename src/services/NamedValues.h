#pragma once

#include <optional>
#include <string_view>

namespace station {

// A value with its stored name and the label the operator reads, for small fixed tables.
template <typename Value>
struct NamedValue {
    Value value;
    std::string_view name;
    std::string_view label;
};

template <typename Table, typename Value>
std::string_view nameOf(const Table& table, Value value)
{
    for (const auto& entry : table)
        if (entry.value == value)
            return entry.name;
    return {};
}

template <typename Table, typename Value>
std::string_view labelOf(const Table& table, Value value)
{
    for (const auto& entry : table)
        if (entry.value == value)
            return entry.label;
    return {};
}

template <typename Table>
auto valueNamed(const Table& table, std::string_view name) -> std::optional<decltype(table.begin()->value)>
{
    for (const auto& entry : table)
        if (entry.name == name)
            return entry.value;
    return std::nullopt;
}

} // namespace station
