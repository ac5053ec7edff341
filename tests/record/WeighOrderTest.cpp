/*
 * Pins down how an order received as JSON becomes the text shown to users. WeighOrder::fromText
 * parses the record; text() then gives a field as stored, displayText() formats it for the list,
 * and statusText() and statusTime() choose a caption and a time field from statusCode and
 * finished. Most tests run a table of cases through the order() helper and use SCOPED_TRACE to
 * name the failing row. No state is shared apart from the constant kTimes.
 */
#include "record/WeighOrder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace station;

namespace {

// On a parse failure this records the text and returns a default order, so the test goes on
// without touching the value of a failed result.
WeighOrder order(const std::string& json)
{
    auto parsed = WeighOrder::fromText(json);
    EXPECT_TRUE(parsed.ok()) << json;
    return parsed.ok() ? parsed.value() : WeighOrder();
}

// Members without braces, to be spliced into an object. All five times differ, so a status that
// reads the wrong field is noticed.
const char* kTimes = R"("payTime":"2021-01-20 08:00:00","arriveTime":"2021-01-26 14:05:09",)"
                     R"("arriveWeighTime":"2021-01-26 14:10:00","leaveWeighTime":"2021-01-26 15:20:30",)"
                     R"("leaveTime":"2021-01-26 15:25:00")";

} // namespace

TEST(WeighOrder, ReadsEveryValueAsText)
{
    // The numbers are chosen for their edges: 18446744073709551615 is the largest unsigned 64-bit
    // value and does not fit a signed one, 0.00001 must not turn into exponent form, and 40.0
    // loses its decimal part.
    const WeighOrder o = order(R"({"id":1024,"arriveWeighAmount":35.78,"orderQuantity":40.0,"big":18446744073709551615,
        "isBag":true,"finished":false,"note":null,"carNumber":"闽AR2346","neg":-3,"tiny":0.00001,
        "list":[1,"a"],"obj":{"k":"吴"}})");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"id", "1024"}, {"arriveWeighAmount", "35.78"}, {"orderQuantity", "40"},
        {"big", "18446744073709551615"}, {"isBag", "true"}, {"finished", "false"}, {"note", ""},
        {"carNumber", "闽AR2346"}, {"neg", "-3"}, {"tiny", "0.00001"}, {"missing", ""},
        {"list", R"([1,"a"])"}, {"obj", R"({"k":"吴"})"},
    };
    for (const auto& [key, text] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(o.text(key), text);
    }
    EXPECT_FALSE(o.isBag()); // true is not "1"
}

TEST(WeighOrder, HostilyNestedFieldReadsAsEmpty)
{
    // Turning this value into text by recursion would go 200000 levels deep and could exhaust the
    // stack. Only the nested field reads as empty; the rest of the record stays usable.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const WeighOrder o = order(R"({"id":"7","note":)" + deep + "}");
    EXPECT_EQ(o.text("note"), "");
    EXPECT_EQ(o.text("id"), "7");
}

TEST(WeighOrder, RejectsTextThatIsNoRecord)
{
    // Valid JSON is not enough: an array, a string and null parse, but only an object is a record.
    for (const std::string text : {"", "not json", "[1,2]", "\"x\"", "{\"id\":1", "null"}) {
        SCOPED_TRACE(text);
        const auto parsed = WeighOrder::fromText(text);
        EXPECT_FALSE(parsed.ok());
    }
    // The constructor takes any JSON value without failing. One that is not an object acts as an
    // order without fields, so text() gives an empty string.
    EXPECT_TRUE(WeighOrder(nlohmann::json::array()).empty());
    EXPECT_EQ(WeighOrder(nlohmann::json("x")).text("id"), "");
}

TEST(WeighOrder, StatusTextAndTime)
{
    struct Case {
        std::string fields;
        std::string statusText;
        std::string statusTime;
        std::string shown;
    };
    // The code may arrive as text or number, but " 2" is not trimmed and matches nothing. finished
    // = 1 wins over the code: with code 2 the caption is "已完成" and the time comes from leaveTime,
    // not arriveTime. An unknown code leaves caption and time empty.
    const std::vector<Case> cases{
        {R"("statusCode":"0")", "已付款", "2021-01-20 08:00:00", "21-01-20 08:00"},
        {R"("statusCode":"2")", "已入场", "2021-01-26 14:05:09", "21-01-26 14:05"},
        {R"("statusCode":3)", "已入场称重", "2021-01-26 14:10:00", "21-01-26 14:10"},
        {R"("statusCode":"4")", "已离场称重", "2021-01-26 15:20:30", "21-01-26 15:20"},
        {R"("statusCode":"5")", "已离场", "2021-01-26 15:25:00", "21-01-26 15:25"},
        {R"("statusCode":"2","finished":"1")", "已完成", "2021-01-26 15:25:00", "21-01-26 15:25"},
        {R"("statusCode":"2","finished":1)", "已完成", "2021-01-26 15:25:00", "21-01-26 15:25"},
        {R"("statusCode":"1")", "", "", ""},
        {R"("statusCode":"9")", "", "", ""},
        {R"("statusCode":" 2")", "", "", ""},
        {R"("other":"x")", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        // The comma is always added, so `fields` must not be empty or the JSON is invalid; the
        // case without a status therefore carries a dummy member.
        const WeighOrder o = order("{" + c.fields + "," + kTimes + "}");
        EXPECT_EQ(o.statusText(), c.statusText);
        EXPECT_EQ(o.statusTime(), c.statusTime);
        EXPECT_EQ(shortTime(o.statusTime()), c.shown);
    }
}

TEST(WeighOrder, StatusCodesMapBothWays)
{
    const std::vector<std::pair<OrderStatus, std::string>> codes{
        {OrderStatus::Paid, "0"}, {OrderStatus::Arrived, "2"}, {OrderStatus::ArriveWeighed, "3"},
        {OrderStatus::LeaveWeighed, "4"}, {OrderStatus::Left, "5"},
    };
    for (const auto& [status, code] : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(statusCodeOf(status), code);
        EXPECT_EQ(orderStatusOf(code), status);
    }
    // Code 1 lies between two known codes but has no status, so the codes cannot be treated as a
    // continuous range.
    EXPECT_EQ(orderStatusOf("1"), std::nullopt);
    EXPECT_EQ(orderStatusOf(""), std::nullopt);
}

TEST(ShortTime, ShowsCharactersThreeToSixteen)
{
    // Positions count characters, not bytes: the Chinese text has 14 characters of three bytes
    // each and loses exactly the first two. Three spaces would leave one after the cut, yet blank
    // text must give an empty string.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"2021-01-26 14:05:09", "21-01-26 14:05"},
        {"2021-01-26", "21-01-26"},   // shorter than 16: from the third character to the end
        {"20", ""},
        {"", ""},
        {"   ", ""},
        {"二〇二一年一月二十六日十四时", "二一年一月二十六日十四时"},
    };
    for (const auto& [stored, shown] : cases) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(shortTime(stored), shown);
    }
}

TEST(WeighOrder, ListDisplayOfWeightsAndTimes)
{
    const WeighOrder o = order(R"({"arriveWeighAmount":"","leaveWeighAmount":"abc","realQuantity":"12.50",
        "orderQuantity":35.78949,"arriveTime":"2021-01-26 14:05:09","leaveTime":"  ","driver":"张三",
        "arriveNo":"2021-01-26 14:05:09"})");
    // The key decides the format, not the content: arriveNo holds the same text as arriveTime but
    // is shown in full. Weights are rounded to four decimals without trailing zeros, so 35.78949
    // gives 35.7895 and 12.50 gives 12.5.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"arriveWeighAmount", ""},      // empty stays empty
        {"leaveWeighAmount", "0"},      // unparsable shows 0
        {"realQuantity", "12.5"},
        {"orderQuantity", "35.7895"},
        {"arriveTime", "21-01-26 14:05"},
        {"leaveTime", ""},
        {"driver", "张三"},
        {"arriveNo", "2021-01-26 14:05:09"}, // not a time column: as stored
        {"missing", ""},
    };
    for (const auto& [key, shown] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(o.displayText(key), shown);
    }
    EXPECT_EQ(o.text("arriveTime"), "2021-01-26 14:05:09"); // the stored text is not changed
}

TEST(WeighOrder, RegionAndKindOfOrder)
{
    struct Case {
        std::string json;
        std::string region;
        bool sales;
        bool purchase;
        bool bag;
    };
    // A missing, empty or blank region shows "无". Order type 2 is neither sales nor purchase, so
    // one being false does not imply the other.
    const std::vector<Case> cases{
        {R"({"nameProject":"华东区","orderType":"0","isBag":"1"})", "华东区", true, false, true},
        {R"({"nameProject":"   ","orderType":"1","isBag":"0"})", "无", false, true, false},
        {R"({"nameProject":"","orderType":0,"isBag":1})", "无", true, false, true},
        {R"({"orderType":"2","isBag":"2"})", "无", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const WeighOrder o = order(c.json);
        EXPECT_EQ(o.region(), c.region);
        EXPECT_EQ(o.isSales(), c.sales);
        EXPECT_EQ(o.isPurchase(), c.purchase);
        EXPECT_EQ(o.isBag(), c.bag);
    }
}

TEST(OrderColumns, FollowTheListLayout)
{
    const auto& columns = orderColumns();
    // ASSERT stops the test on a wrong count, which keeps the fixed indexes below within range.
    // They also pin positions: a column inserted further left shifts every later one.
    ASSERT_EQ(columns.size(), 48u);
    EXPECT_EQ(columns[0].key, "id");
    EXPECT_EQ(columns[3].caption, "状态");
    EXPECT_EQ(columns[5].key, "carNumber");
    EXPECT_EQ(columns[15].key, "arriveWeighAmount");
    EXPECT_EQ(columns[15].caption, "入场重量");
    // A column may have a caption but no key; such a column names no field of the order.
    EXPECT_EQ(columns[23].key, "");
    EXPECT_EQ(columns[23].caption, "打印时间");
    EXPECT_EQ(columns[37].key, "nameProject");
    EXPECT_EQ(columns[43].key, "statusCode");
    EXPECT_EQ(columns[46].key, "checkflag");
    EXPECT_EQ(columns[47].caption, "操作");
}
