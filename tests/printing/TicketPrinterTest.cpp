/*
 * Drives the ticket printer with a recording UI, a renderer that keeps the workbook it is given
 * and a recording spooler, so a print is judged by the cells filled, the messages shown and the
 * jobs queued. The larger tests are tables: a row changes the sample order, the settings or a
 * fake, then the loop prints and compares. Changes to the JSON must come before the WeighOrder is
 * built from it. The fakes live as long as the test, not the row, so the loops reset what an
 * earlier row may have altered. The QR text and the picture name are checked directly, without the
 * fixture.
 */
#include "printing/TemplateTicketPrinter.h"

#include "printing/XlsxWorkbook.h"
#include "services/DailyLog.h"

#include "TicketFixture.h"
#include "XlsxFixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace station::test {
namespace {

// The mode goes to the printer's constructor as a plain int. Its effect shows in
// DebugTraces_ByModeAndKind: kArrival leaves no trace for an outbound ticket and kLeave none for a
// loading ticket.
constexpr int kMonitor = 0;
constexpr int kArrival = 1;
constexpr int kLeave = 2;

class TicketPrinterTest : public ::testing::Test {
protected:
    TicketPrinterTest() : renderer(station.path()), spooler(station.path()) { copyTemplates(station); }

    // Builds a new printer over the fixture's own fakes, so a test reads the outcome from ui,
    // renderer and spooler after the call. Tests fill in the settings before calling this.
    TemplateTicketPrinter printer(int mode = kMonitor)
    {
        return TemplateTicketPrinter(settings, mode, ui, renderer, spooler);
    }

    // The filled ticket sheet of the last print, read back from the captured workbook.
    XlsxWorkbook lastTicket()
    {
        // Needs a print that got as far as the renderer, which is why callers assert the print's
        // success first. The checks here are EXPECT because ASSERT can only be used in functions
        // returning void.
        EXPECT_FALSE(renderer.captured.empty());
        auto book = XlsxWorkbook::open(renderer.captured.back());
        EXPECT_TRUE(book.ok());
        EXPECT_TRUE(book.value().selectSheet("sheet1").ok());
        // Part of a local object is neither elided nor moved implicitly on return, so the move is
        // spelled out.
        return std::move(book.value());
    }

    // Expects a well-formed reference such as "D12", since the parse result is unwrapped without a
    // check.
    std::string cell(XlsxWorkbook& book, const char* a1) { return book.cellText(parseCellRef(a1).value()); }

    std::string todaysLog(DailyLogKind kind)
    {
        const auto file = dailyLogFile(station.path() / "Log", kind, std::chrono::system_clock::now());
        return fileBytes(file);
    }

    // Declared first because renderer and spooler are constructed from its path: members are
    // initialised in declaration order and destroyed in reverse, so the folder also outlives both
    // of them.
    TempStation station;
    StationSettings settings;
    RecordingPrintUi ui;
    CapturingRenderer renderer;
    RecordingSpooler spooler;
};

// A refusal returns false before anything is rendered or spooled. What the user sees depends on
// the caller: an operator gets a message box, a lane gets nothing, except that the bulk cement
// refusal goes to the status line. A loading ticket for a purchase order is refused silently even
// for the operator.
TEST_F(TicketPrinterTest, Refusals_BeforeTheSpreadsheetProgramStarts)
{
    // `loading` picks the method under test and `interactive` tells operator from lane. An empty
    // list means that nothing of that kind may appear.
    struct Case {
        const char* name;
        bool loading;
        bool interactive;
        std::function<void(nlohmann::json&, StationSettings&, const TempStation&)> prepare;
        std::vector<std::string> messages;
        std::vector<std::string> statuses;
    };
    // Makes a `prepare` step that deletes one template. The inner lambda copies the pointer, which
    // stays valid because string literals live as long as the program.
    auto removeTemplate = [](const char* name) {
        return [name](nlohmann::json&, StationSettings&, const TempStation& s) { std::filesystem::remove(s.path() / name); };
    };
    const std::vector<Case> cases{
        {"outbound blank car, operator", false, true, [](auto& o, auto&, auto&) { o["carNumber"] = "  "; },
         {"没有需要打印的 车号！"}, {}},
        {"outbound blank car, lane", false, false, [](auto& o, auto&, auto&) { o.erase("carNumber"); }, {}, {}},
        {"outbound sales template missing", false, true, removeTemplate("销售出库单.xlsx"),
         {"没有找到 【销售出库单.xlsx】 模板！"}, {}},
        {"outbound purchase template missing", false, true,
         [&](auto& o, auto& st, auto& s) {
             // Both changes are needed: the sales template is still in place, so the refusal shows
             // that orderType "1" made the printer look for the other file.
             o["orderType"] = "1";
             removeTemplate("采购收货单.xlsx")(o, st, s);
         },
         {"没有找到 【采购收货单.xlsx】 模板！"}, {}},
        {"outbound template missing, lane", false, false, removeTemplate("销售出库单.xlsx"), {}, {}},
        {"loading for a purchase order", true, true, [](auto& o, auto&, auto&) { o["orderType"] = "1"; }, {}, {}},
        {"loading bulk with inputBagPrint, operator", true, true, [](auto&, auto& st, auto&) { st.inputBagPrint = true; },
         {"散装水泥无需打印装货单"}, {}},
        {"loading bulk with inputBagPrint, lane", true, false, [](auto&, auto& st, auto&) { st.inputBagPrint = true; },
         {}, {"散装水泥无需打印装货单"}},
        {"loading blank car", true, true, [](auto& o, auto&, auto&) { o["carNumber"] = ""; },
         {"没有需要打印的 车号！"}, {}},
        {"loading template missing", true, true, removeTemplate("装货单.xlsx"), {"没有找到 【装货单.xlsx】 模板！"}, {}},
    };
    // Templates are copied again because an earlier row may have deleted one. The renderer's and
    // spooler's records are not cleared: they have to stay empty through the whole table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        copyTemplates(station);
        ui = {};
        settings = {};
        auto json = salesOrder();
        c.prepare(json, settings, station);
        const WeighOrder order(json);
        auto p = printer();
        const bool printed = c.loading ? p.printLoadingTicket("PrintOut", &order, c.interactive)
                                       : p.printOutboundTicket("PrintOut", &order, c.interactive);
        EXPECT_FALSE(printed);
        EXPECT_EQ(ui.messageTexts(), c.messages);
        EXPECT_EQ(ui.statuses, c.statuses);
        EXPECT_TRUE(renderer.captured.empty());
        EXPECT_TRUE(spooler.jobs.empty());
    }
    // A null order is refused by both methods without being dereferenced.
    auto p = printer();
    EXPECT_FALSE(p.printLoadingTicket("PrintOut", nullptr, true));
    EXPECT_FALSE(p.printOutboundTicket("PrintOut", nullptr, true));
}

// Checks the sales note cell by cell. The four cells that vary by row come from the table, while
// the rest must come out the same whatever the row changed.
TEST_F(TicketPrinterTest, SalesOutbound_CellsOfTheNote)
{
    // d12 is the tare, g12 the gross weight, f8 the quantity (expected again in C11) and g15 the
    // time of leaving.
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&, StationSettings&)> prepare;
        const char* d12;
        const char* g12;
        const char* f8;
        const char* g15;
    };
    // The smaller weight prints as tare and the larger as gross, whichever was taken at arrival.
    // In the second row arrival 45.70 and leave 15.2 give tare 15.2 and gross 45.7; trailing zeros
    // are dropped. Text that is no number counts as 0 and so lands in the tare.
    const std::vector<Case> cases{
        {"bulk, tare at arrival", [](auto&, auto&) {}, "皮重：15.2", "毛重：45.7", "30.5", "2024-05-06 09:41:27"},
        {"leave weight smaller goes to the tare",
         [](auto& o, auto&) {
             o["arriveWeighAmount"] = "45.70";
             o["leaveWeighAmount"] = "15.2";
         },
         "皮重：15.2", "毛重：45.7", "30.5", "2024-05-06 09:41:27"},
        {"equal weights", [](auto& o, auto&) { o["leaveWeighAmount"] = "15.2000"; }, "皮重：15.2", "毛重：15.2", "30.5",
         "2024-05-06 09:41:27"},
        {"unparsable weight counts as 0",
         [](auto& o, auto&) { o["arriveWeighAmount"] = "abc"; }, "皮重：0", "毛重：45.7", "30.5", "2024-05-06 09:41:27"},
        {"bagged with outputNoBagPrint clears the weights",
         [](auto& o, auto& s) {
             // With outputNoBagPrint both weight cells must be empty, labels included. The
             // quantity becomes the ordered "30.00", printed as 30, in place of the weighed 30.5.
             o["isBag"] = "1";
             s.outputNoBagPrint = true;
         },
         "", "", "30", "2024-05-06 09:41:27"},
        {"bagged prints the ordered quantity", [](auto& o, auto&) { o["isBag"] = "1"; }, "皮重：15.2", "毛重：45.7", "30",
         "2024-05-06 09:41:27"},
        {"no leaveTime: the print time",
         [](auto& o, auto&) {
             // An empty leaveTime falls back to currentTime, cut to the 19 characters of
             // "2024-05-06 09:45:03", so the ".123" goes.
             o["leaveTime"] = "";
             o["currentTime"] = "2024-05-06 09:45:03.123";
         },
         "皮重：15.2", "毛重：45.7", "30.5", "2024-05-06 09:45:03"},
        {"long leaveTime cut to 19 characters", [](auto& o, auto&) { o["leaveTime"] = "2024-05-06 09:41:27.5"; },
         "皮重：15.2", "毛重：45.7", "30.5", "2024-05-06 09:41:27"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings = {};
        // This setting comes out in G14. It has to be set again in each round because the line
        // above clears all settings.
        settings.weighNumber22 = "2";
        // The blanks around the name are deliberate: the job must be queued for "Office", without
        // them.
        settings.outputPrinter = "  Office  ";
        auto json = salesOrder();
        c.prepare(json, settings);
        const WeighOrder order(json);
        auto p = printer(kLeave);
        ASSERT_TRUE(p.printOutboundTicket("PrintOut", &order, false));
        auto book = lastTicket();
        // The workbook given to the renderer holds sheet1 alone, so no other sheet of a template
        // can reach the paper.
        EXPECT_EQ(book.sheetNames(), std::vector<std::string>{"sheet1"});
        EXPECT_EQ(cell(book, "D12"), c.d12);
        EXPECT_EQ(cell(book, "G12"), c.g12);
        EXPECT_EQ(cell(book, "F8"), c.f8);
        EXPECT_EQ(cell(book, "C11"), c.f8);
        EXPECT_EQ(cell(book, "G15"), c.g15);
        EXPECT_EQ(cell(book, "A3"), "客户编码：C0042");
        EXPECT_EQ(cell(book, "G3"), "订单编号：XS-2024-0042");
        EXPECT_EQ(cell(book, "A4"), "客户名称：厦门建工集团有限公司");
        EXPECT_EQ(cell(book, "D4"), "收货地址：厦门市集美区杏林湾路1号");
        EXPECT_EQ(cell(book, "A5"), "车号：闽AR2346");
        EXPECT_EQ(cell(book, "G5"), "销售区域：闽南片区");
        EXPECT_EQ(cell(book, "G6"), "出库单号：CC20240506017");
        EXPECT_EQ(cell(book, "A8"), "1");
        EXPECT_EQ(cell(book, "B8"), "普通硅酸盐水泥");
        EXPECT_EQ(cell(book, "C8"), "P.O 42.5R");
        EXPECT_EQ(cell(book, "E8"), "吨");
        EXPECT_EQ(cell(book, "G14"), "2");
        ASSERT_FALSE(spooler.jobs.empty());
        EXPECT_EQ(spooler.jobs.back().printer, "Office");
        EXPECT_EQ(spooler.jobs.back().title, "lanecam-test");
    }
    // Looked at once after the loop: the busy state was left as often as it was entered, and no
    // row showed a message.
    EXPECT_EQ(ui.busyDepth, 0);
    EXPECT_TRUE(ui.messages.empty());
}

// A region of nothing but blanks counts as missing and prints as 无, so the label is not left
// without a value.
TEST_F(TicketPrinterTest, SalesOutbound_BlankRegionPrintsWu)
{
    auto json = salesOrder();
    json["nameProject"] = "   ";
    const WeighOrder order(json);
    auto p = printer();
    ASSERT_TRUE(p.printOutboundTicket("PrintOut", &order, true));
    auto book = lastTicket();
    EXPECT_EQ(cell(book, "G5"), "销售区域：无");
}

// Type "1" fills the purchase receipt. Type "2" still prints successfully on the same template,
// but none of the order's values may be written into it.
TEST_F(TicketPrinterTest, PurchaseReceipt_CellsAndUnknownOrderTypeUnfilled)
{
    auto json = salesOrder();
    json["orderType"] = "1";
    {
        const WeighOrder order(json);
        auto p = printer();
        ASSERT_TRUE(p.printOutboundTicket("PrintOut", &order, false));
        auto book = lastTicket();
        EXPECT_EQ(cell(book, "C3"), "2024-05-06 09:41:27");
        EXPECT_EQ(cell(book, "E3"), "XS-2024-0042");
        EXPECT_EQ(cell(book, "C4"), "13800000000");
        EXPECT_EQ(cell(book, "E4"), "厦门建工集团有限公司");
    }
    {
        json["orderType"] = "2";
        const WeighOrder order(json);
        auto p = printer();
        ASSERT_TRUE(p.printOutboundTicket("PrintOut", &order, false));
        auto filled = lastTicket();
        // The template on disk gives the expected texts: the printed cells must equal those of the
        // unfilled file, including cells that type "1" fills, such as C3 and E4.
        auto blank = XlsxWorkbook::open(station.path() / "采购收货单.xlsx");
        ASSERT_TRUE(blank.ok());
        ASSERT_TRUE(blank.value().selectSheet("sheet1").ok());
        for (const char* a1 : {"A1", "B3", "C3", "E3", "C4", "E4"}) {
            SCOPED_TRACE(a1);
            EXPECT_EQ(cell(filled, a1), cell(blank.value(), a1));
        }
    }
}

// Several cells are composed: B7 joins the quantity "30.00", shortened to 30, with the unit; B10
// joins region and customer code; B12 keeps the date of payTime; B13 is currentTime. The mark in
// A2 comes from printStatus.
TEST_F(TicketPrinterTest, LoadingTicket_CellsQrPictureAndReprintMark)
{
    settings.inputPrinter = "Ticket";
    auto json = salesOrder();
    json["printStatus"] = "补打";
    const WeighOrder order(json);
    auto p = printer(kArrival);
    ASSERT_TRUE(p.printLoadingTicket("PrintOut", &order, true));

    auto book = lastTicket();
    const std::vector<std::pair<const char*, const char*>> expected{
        {"A2", "装货单（补打）"},
        {"B3", "JC20240506001"},
        {"B4", "闽AR2346"},
        {"B5", "普通硅酸盐水泥"},
        {"B6", "P.O 42.5R"},
        {"B7", "30吨"},
        {"B8", "C0042"},
        {"B9", "厦门建工集团有限公司"},
        {"B10", "闽南片区C0042"},
        {"B11", "XS-2024-0042"},
        {"B12", "2024-05-05"},
        {"B13", "2024-05-06 09:45:03"},
    };
    for (const auto& [a1, text] : expected) {
        SCOPED_TRACE(a1);
        EXPECT_EQ(cell(book, a1), text);
    }
    // The QR picture went into the workbook and left the Image folder.
    const auto parts = readZip(renderer.captured.back());
    // Must be fatal, since at() on the next line throws when the part is missing. "BM" are the
    // first two bytes of a BMP file.
    ASSERT_EQ(parts.count("xl/media/image1.bmp"), 1u);
    EXPECT_EQ(parts.at("xl/media/image1.bmp").substr(0, 2), "BM");
    // is_empty throws for a missing folder, so this also requires that the print created Image.
    EXPECT_TRUE(std::filesystem::is_empty(station.path() / "Image"));
    ASSERT_EQ(spooler.jobs.size(), 1u);
    EXPECT_EQ(spooler.jobs[0].printer, "Ticket");
}

// The order carries no printStatus, so the title stays plain. A bagged order prints bagNumber with
// 袋 rather than orderQuantity with its unit, and a missing currentTime leaves B13 empty instead of
// failing the print.
TEST_F(TicketPrinterTest, LoadingTicket_FromALaneHasNoReprintMarkAndBaggedQuantity)
{
    auto json = salesOrder();
    json["isBag"] = "1";
    json["bagNumber"] = "600";
    json.erase("currentTime");
    settings.inputBagPrint = true; // bagged orders still get their ticket
    const WeighOrder order(json);
    auto p = printer(kArrival);
    ASSERT_TRUE(p.printLoadingTicket("PrintOut", &order, false));
    auto book = lastTicket();
    EXPECT_EQ(cell(book, "A2"), "装货单");
    EXPECT_EQ(cell(book, "B7"), "600袋");
    EXPECT_EQ(cell(book, "B13"), "");
}

// The order of the fields is fixed: arrival number, plate, quantity, day of printing without
// dashes, region with customer code, grade, packing and customer.
TEST(LoadingQrText, EightFieldsJoinedByCommas)
{
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> prepare;
        const char* text;
    };
    const std::vector<Case> cases{
        {"bulk", [](auto&) {}, "JC20240506001,闽AR2346,30,20240506,闽南片区C0042,P.O 42.5R,罐式容器,厦门建工集团有限公司"},
        {"bagged",
         [](auto& o) {
             // isBag switches two fields, the quantity to bagNumber and the packing to 编织袋. The
             // count is a JSON number here and a string in the sample order; both must be
             // accepted.
             o["isBag"] = "1";
             o["bagNumber"] = 600;
         },
         "JC20240506001,闽AR2346,600,20240506,闽南片区C0042,P.O 42.5R,编织袋,厦门建工集团有限公司"},
        {"blank region and no print time",
         [](auto& o) {
             // A missing print time leaves its field empty but keeps the comma ("30,,无C0042"), so
             // the later fields hold their positions.
             o["nameProject"] = " ";
             o.erase("currentTime");
         },
         "JC20240506001,闽AR2346,30,,无C0042,P.O 42.5R,罐式容器,厦门建工集团有限公司"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto json = salesOrder();
        c.prepare(json);
        EXPECT_EQ(loadingQrText(WeighOrder(json)), c.text);
    }
}

// The number in the name is the epoch second shifted by the local UTC offset. At UTC+8 that gives
// 1700000000 + 28800 = 1700028800. Taking the offset from localtime_r lets the test pass in any
// time zone.
TEST(QrPictureName, StaysInsideThePictureFolder)
{
    const auto when = std::chrono::system_clock::from_time_t(1700000000);
    std::time_t t = 1700000000;
    std::tm local{};
    localtime_r(&t, &local);
    const std::string seconds = std::to_string(1700000000 + local.tm_gmtoff);
    EXPECT_EQ(qrPictureName("JC001", when), "JC001-" + seconds + ".bmp");
    // Slashes become underscores and one more goes in front of the leading dots, so the result has
    // no path separator and stays a single file name.
    EXPECT_EQ(qrPictureName("../../etc/x", when), "_.._.._etc_x-" + seconds + ".bmp");
    EXPECT_EQ(qrPictureName("", when), "-" + seconds + ".bmp");
}

// "preview" shows a PDF, "Excelout" and "OUT" open the filled workbook, and other words print,
// even an unknown one.
TEST_F(TicketPrinterTest, OutputModes_PreviewOpenAndPrint)
{
    const WeighOrder order(salesOrder());
    auto p = printer();

    ASSERT_TRUE(p.printLoadingTicket("preview", &order, true));
    ASSERT_EQ(ui.previews.size(), 1u);
    // The busy state has to be over before the preview appears, or the user would face a blocked
    // window.
    EXPECT_EQ(ui.busyDepthWhenShown, std::vector<int>{0});
    EXPECT_TRUE(ui.previewedFileExisted);
    EXPECT_FALSE(std::filesystem::exists(ui.previews[0])); // gone once the preview closed
    EXPECT_TRUE(spooler.jobs.empty());

    for (const char* mode : {"Excelout", "OUT"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(p.printOutboundTicket(mode, &order, true));
        ASSERT_FALSE(renderer.opened.empty());
        EXPECT_EQ(renderer.opened.back().filename(), "销售出库单.xlsx");
        EXPECT_TRUE(std::filesystem::exists(renderer.opened.back())); // the user's program has it open
        auto book = XlsxWorkbook::open(renderer.opened.back());
        ASSERT_TRUE(book.ok());
        EXPECT_EQ(book.value().sheetNames(), std::vector<std::string>{"sheet1"});
        // The opened workbook outlives the print, so the test removes its folder itself, after the
        // last read.
        std::filesystem::remove_all(renderer.opened.back().parent_path());
    }
    EXPECT_TRUE(spooler.jobs.empty());

    for (const char* mode : {"PrintOut", "printout", "anything"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(p.printOutboundTicket(mode, &order, true));
    }
    // Counts the jobs of the whole test: three prints, and none from the preview or the two opened
    // workbooks.
    EXPECT_EQ(spooler.jobs.size(), 3u);
    EXPECT_EQ(ui.busyDepth, 0);
    EXPECT_GT(ui.eventPumps, 0);
}

// Once rendering is reached, a failure is told to the operator only, while a lane stays silent.
// The missing spreadsheet program is the exception and is reported to both. Whatever failed, the
// template must be unchanged and no QR picture may remain.
TEST_F(TicketPrinterTest, Failures_FromTheSpreadsheetStepOn)
{
    const WeighOrder order(salesOrder());
    struct Case {
        const char* name;
        // The steps capture the fixture by reference and set its fakes when called, so they must
        // run after the resets in the loop.
        std::function<void()> prepare;
        bool interactive;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases{
        {"render fails, operator", [&] { renderer.failWith = RenderStatus::Failed; }, true, {"打印失败！"}},
        {"render times out, lane", [&] { renderer.failWith = RenderStatus::TimedOut; }, false, {}},
        {"spooler refuses, operator", [&] { spooler.refuse = "no printer named X"; }, true, {"打印失败！"}},
        {"spooler refuses, lane", [&] { spooler.refuse = "no default printer"; }, false, {}},
        {"no spreadsheet program, lane", [&] { renderer.installed = false; }, false,
         {"创建Excel对象失败！请确认已经安装EXCEL!"}},
        {"spreadsheet program gone while rendering, operator", [&] { renderer.failWith = RenderStatus::NotInstalled; },
         true, {"创建Excel对象失败！请确认已经安装EXCEL!"}},
        {"template without sheet1, operator",
         [&] { writeZip(station.path() / "装货单.xlsx", fixtureWorkbook({{"Ticket", ""}}, {})); }, true, {"打印失败！"}},
        {"template not a workbook, lane", [&] { station.writeFile("装货单.xlsx", "garbage"); }, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        copyTemplates(station);
        ui = {};
        // The failure switches keep their values between rows. Without these resets a row could
        // fail for the reason of the row before it.
        renderer.failWith = RenderStatus::Ok;
        renderer.installed = true;
        spooler.refuse.clear();
        c.prepare();
        // Read after prepare(), because two rows replace the template themselves; the comparison
        // is with what the printer found.
        const std::string templateBefore = fileBytes(station.path() / "装货单.xlsx");
        auto p = printer();
        EXPECT_FALSE(p.printLoadingTicket("PrintOut", &order, c.interactive));
        EXPECT_EQ(ui.messageTexts(), c.messages);
        // Expects one zero per message, so {0} for one box and {} for a silent failure: the busy
        // state ends before a box opens.
        EXPECT_EQ(ui.busyDepthWhenShown, std::vector<int>(c.messages.size(), 0));
        EXPECT_EQ(ui.busyDepth, 0);
        EXPECT_EQ(fileBytes(station.path() / "装货单.xlsx"), templateBefore);
        // A failure may come before the folder is created, and is_empty would throw then, so
        // existence is tested first.
        EXPECT_TRUE(!std::filesystem::exists(station.path() / "Image") ||
                    std::filesystem::is_empty(station.path() / "Image"));
    }
    // The cause goes to the error log for whoever looks after the station.
    EXPECT_NE(todaysLog(DailyLogKind::Error).find("no default printer"), std::string::npos);
}

// Outbound traces go to the Fail log and loading traces to the Error log, each with the name of
// the service that printed.
TEST_F(TicketPrinterTest, DebugTraces_ByModeAndKind)
{
    struct Case {
        int mode;
        bool loading;
        DailyLogKind log;
        const char* trace; // nullptr: none
    };
    const std::vector<Case> cases{
        {kMonitor, false, DailyLogKind::Fail, "监控服务 成功打印出库单"},
        {kLeave, false, DailyLogKind::Fail, "离场服务 成功打印出库单"},
        {kArrival, false, DailyLogKind::Fail, nullptr},
        {kMonitor, true, DailyLogKind::Error, "监控服务 成功打印二维码"},
        {kArrival, true, DailyLogKind::Error, "进场服务 成功打印二维码"},
        {kLeave, true, DailyLogKind::Error, nullptr},
    };
    const WeighOrder order(salesOrder());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.loading ? " loading" : " outbound"));
        // Starts the row with no logs, otherwise the trace of an earlier row would be counted as
        // well.
        std::filesystem::remove_all(station.path() / "Log");
        // Both prints write to the same log, first with debug off, then on. A single hit
        // afterwards shows that the first print left none.
        for (bool debug : {false, true}) {
            settings.debug = debug;
            auto p = printer(c.mode);
            ASSERT_TRUE(c.loading ? p.printLoadingTicket("PrintOut", &order, false)
                                  : p.printOutboundTicket("PrintOut", &order, false));
        }
        const std::string log = todaysLog(c.log);
        if (!c.trace) {
            // Stricter than not finding a trace: this log must hold no text at all after two
            // successful prints.
            EXPECT_EQ(log, "");
            continue;
        }
        // Written once: only the print with debug on leaves a trace.
        const auto first = log.find(c.trace);
        ASSERT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(c.trace, first + 1), std::string::npos);
    }
}

} // namespace
} // namespace station::test
