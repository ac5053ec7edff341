#pragma once

#include "PrintingFakes.h"
#include "record/WeighOrder.h"
#include "support/TempStation.h"
#include "util/StationSettings.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace station::test {

// The folder where the build put the station's templates beside the executables.
inline std::filesystem::path builtStationFolder()
{
    const char* dir = std::getenv("STATION_BINARY_DIR");
    return std::filesystem::path(dir && *dir ? dir : STATION_TEST_BINARY_DIR) / "bin";
}

// A station folder holding the three sample templates.
inline void copyTemplates(const TempStation& station)
{
    for (const char* name : {"销售出库单.xlsx", "采购收货单.xlsx", "装货单.xlsx"})
        std::filesystem::copy_file(builtStationFolder() / name, station.path() / name,
                                   std::filesystem::copy_options::overwrite_existing);
}

// A paid and weighed bulk sales order as `query` returns it, plus the list button's keys.
inline nlohmann::json salesOrder()
{
    return {
        {"id", "8a1f"},
        {"carNumber", "闽AR2346"},
        {"arriveNo", "JC20240506001"},
        {"leaveNo", "CC20240506017"},
        {"orderNumber", "XS-2024-0042"},
        {"orderType", "0"},
        {"payTime", "2024-05-05 16:20:00"},
        {"orderUserCode", "C0042"},
        {"orderUserName", "厦门建工集团有限公司"},
        {"orderUserMobile", "13800000000"},
        {"tAddress", "厦门市集美区杏林湾路1号"},
        {"nameProject", "闽南片区"},
        {"materialName", "普通硅酸盐水泥"},
        {"materialGG", "P.O 42.5R"},
        {"materialUnit", "吨"},
        {"orderQuantity", "30.00"},
        {"isBag", "0"},
        {"bagNumber", ""},
        {"arriveWeighAmount", "15.2"},
        {"leaveWeighAmount", "45.7"},
        {"realQuantity", 30.5},
        {"leaveTime", "2024-05-06 09:41:27"},
        {"currentTime", "2024-05-06 09:45:03"},
        {"statusCode", "5"},
    };
}

// Order `n` (1 to 99) of a series of sales orders: its own arrival number, plate and
// customer, so that a ticket made from another order of the series shows in text and code.
inline nlohmann::json numberedOrder(int n)
{
    const std::string two = (n < 10 ? "0" : "") + std::to_string(n);
    auto order = salesOrder();
    order["id"] = "8a" + two;
    order["arriveNo"] = "JC202405060" + two;
    order["carNumber"] = "闽AR23" + two;
    order["orderUserName"] = "客户" + two + "建材有限公司";
    return order;
}

} // namespace station::test
