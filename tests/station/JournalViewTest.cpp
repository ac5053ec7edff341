/*
 * Runs the journal tab against a real SQLite journal in a temporary station folder and checks its
 * filters, the picture of the selected row, the CSV export and the separate journal window. The
 * fixture records four rows, then shows a view on the same folder, so view and journal meet in the
 * database file. Without an exchanges object the view does its work inside the call, and the table
 * can be read straight after search(), refresh() or a selection. With QtExchanges the results
 * arrive through the event loop and have to be waited for. Rows added once the view is up need a
 * refresh() or search() before they show.
 */
#include "ShellTestSupport.h"
#include "services/SqliteLaneJournal.h"
#include "station/JournalView.h"
#include "station/QtExchanges.h"
#include "support/FakeClock.h"
#include "support/JpegTools.h"
#include "support/TempStation.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace station::test {
namespace {

// Noon today and yesterday, local time: rows fall on known days of the date filter.
std::int64_t todayAt(int hour, int daysBack = 0)
{
    // Goes back by calendar days and then sets the hour, so todayAt(9, 1) is 09:00 local time
    // yesterday even when a clock change lies between.
    return QDateTime(QDate::currentDate().addDays(-daysBack), QTime(hour, 0)).toMSecsSinceEpoch();
}

class JournalViewTest : public ::testing::Test {
protected:
    JournalViewTest()
    {
        // Noon lies after the newest seeded row, which is at 11:00.
        clock.set(std::chrono::system_clock::time_point(std::chrono::milliseconds(todayAt(12))));
        JournalSetup setup;
        setup.stationFolder = station.path();
        setup.mode = "监控";
        journal = std::make_unique<SqliteLaneJournal>(setup, clock);
        // The picture is written where the second row will point: a path relative to the station
        // folder, below Log/evidence.
        station.writeFile("Log/evidence/day/w1.jpg", makeTestJpeg(320, 200));

        // The four rows go in from oldest to newest and the view lists the newest first, so row 0
        // is the 11:00 weighing, row 1 the refusal, row 2 yesterday's weighing with the picture
        // and row 3 the plate reading. Tests use these numbers. The extra millisecond on the next
        // row gives the two 09:00 rows a definite order.
        add(todayAt(9, 1), JournalLane::Arrival, "闽D12345", JournalKind::PlateRead, "");
        add(todayAt(9, 1) + 1, JournalLane::Arrival, "闽D12345", JournalKind::Weighed, "Log/evidence/day/w1.jpg", 15.2,
            "稳定窗口 2秒 波动 12kg");
        // This text and the next one, which holds a comma, are the awkward cells the CSV test
        // looks for.
        add(todayAt(10), JournalLane::Leave, "闽D12345", JournalKind::Refused, "", std::nullopt, "=HYPERLINK(\"x\")");
        add(todayAt(11), JournalLane::Leave, "闽A77777", JournalKind::Weighed, "", 45.7, "说明, 带逗号");
        view = std::make_unique<JournalView>(station.path(), prompts);
        view->resize(1000, 500);
        view->show();
    }

    void add(std::int64_t timeMs, JournalLane lane, const std::string& plate, JournalKind kind,
             const std::string& picture, std::optional<double> weight = std::nullopt, const std::string& text = "")
    {
        JournalEntry e;
        e.timeMs = timeMs;
        e.lane = lane;
        e.plate = plate;
        e.orderId = "501";
        e.kind = kind;
        e.text = text;
        e.weight = weight;
        e.picture = picture;
        journal->record(e);
    }

    template <typename T>
    T* child(const char* name) const
    {
        return namedChild<T>(view.get(), name);
    }

    QTableView* table() const { return child<QTableView>("journalTable"); }
    int rowCount() const { return table()->model()->rowCount(); }
    QString cell(int r, int c) const { return table()->model()->index(r, c).data().toString(); }

    // Takes one column from top to bottom, so a single comparison checks the number of rows, their
    // order and their content.
    std::vector<QString> column(int c) const
    {
        std::vector<QString> cells;
        for (int r = 0; r < rowCount(); ++r)
            cells.push_back(cell(r, c));
        return cells;
    }

    // The export's outcome, as the view reports it when done.
    bool exportTo(const std::filesystem::path& file)
    {
        // The spy has to exist before the call, because a view without exchanges reports inside
        // exportCsv(). Waiting alone would then miss that signal, hence the count is looked at
        // first.
        QSignalSpy finished(view.get(), &JournalView::exportFinished);
        view->exportCsv(QString::fromStdString(file.string()));
        EXPECT_TRUE(finished.count() == 1 || finished.wait(10000));
        // The signal's first argument says whether the export succeeded; a signal that did not
        // come counts as a failure.
        return finished.count() == 1 && finished.front().front().toBool();
    }

    void search() { child<QPushButton>("journalSearch")->click(); }

    // Index 0 of both boxes sets no restriction. The two date fields keep their values, so a case
    // that filters by date sets both itself.
    void resetFilters()
    {
        child<QLineEdit>("journalPlate")->clear();
        child<QComboBox>("journalLane")->setCurrentIndex(0);
        child<QComboBox>("journalKind")->setCurrentIndex(0);
        child<QCheckBox>("journalByDate")->setChecked(false);
    }

    // Members are destroyed from the last to the first: the view goes before the prompts it was
    // given, and the journal is closed before its folder goes.
    TempStation station;
    FakeClock clock;
    RecordingPrompts prompts;
    std::unique_ptr<SqliteLaneJournal> journal;
    std::unique_ptr<JournalView> view;
};

TEST_F(JournalViewTest, Filters_PlateLaneKindAndDates)
{
    EXPECT_EQ(column(2), (std::vector<QString>{"闽A77777", "闽D12345", "闽D12345", "闽D12345"}));
    EXPECT_EQ(column(4)[0], QStringLiteral("称重"));
    EXPECT_EQ(column(7)[0], QStringLiteral("45.7"));

    struct Case {
        const char* name;
        std::function<void()> set;
        std::vector<QString> plates;
    };
    // The first case finds 闽A77777 by "a777", a lower-case part from the middle of the plate.
    const std::vector<Case> cases{
        {"plate part", [&] { child<QLineEdit>("journalPlate")->setText(QStringLiteral("a777")); }, {"闽A77777"}},
        {"arrival lane", [&] { child<QComboBox>("journalLane")->setCurrentIndex(1); }, {"闽D12345", "闽D12345"}},
        {"kind weighed",
         [&] {
             // The kind is chosen by its caption, so the test does not depend on the order of the
             // entries.
             auto* kinds = child<QComboBox>("journalKind");
             kinds->setCurrentIndex(kinds->findText(QStringLiteral("称重")));
         },
         {"闽A77777", "闽D12345"}},
        {"today only",
         [&] {
             // The same day at both ends means that whole day: the last day counts in full,
             // otherwise the 10:00 and 11:00 rows would be missing.
             child<QCheckBox>("journalByDate")->setChecked(true);
             child<QDateEdit>("journalFrom")->setDate(QDate::currentDate());
             child<QDateEdit>("journalTo")->setDate(QDate::currentDate());
         },
         {"闽A77777", "闽D12345"}},
        {"yesterday only",
         [&] {
             // Today's rows must stay out here, so the range ends with yesterday and does not run
             // on into today.
             child<QCheckBox>("journalByDate")->setChecked(true);
             child<QDateEdit>("journalFrom")->setDate(QDate::currentDate().addDays(-1));
             child<QDateEdit>("journalTo")->setDate(QDate::currentDate().addDays(-1));
         },
         {"闽D12345", "闽D12345"}},
    };
    // The cases share one view, so each starts by clearing what the one before it set.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetFilters();
        c.set();
        search();
        EXPECT_EQ(column(2), c.plates);
    }
}

TEST_F(JournalViewTest, Selection_ShowsPictureAndSurvivesRefreshWithNewRows)
{
    auto* picture = child<QLabel>("journalPicture");
    table()->selectRow(2); // the arrival weighing with its picture
    // Makes sure row 2 really is the weighing; the picture check says nothing about any other row.
    ASSERT_EQ(cell(2, 4), QStringLiteral("称重"));
    EXPECT_FALSE(picture->pixmap().isNull());

    table()->selectRow(0); // the leave weighing without one
    EXPECT_TRUE(picture->pixmap().isNull());
    // A row that names no picture has this text of its own, different from the one for a picture
    // that is not found.
    EXPECT_EQ(picture->text(), QStringLiteral("无图片"));

    table()->selectRow(2);
    // Another instance writes; the refresh puts new rows on top and keeps the operator's row.
    add(todayAt(11) + 5, JournalLane::Arrival, "闽B00001", JournalKind::PlateRead, "");
    add(todayAt(11) + 6, JournalLane::Arrival, "闽B00001", JournalKind::Admitted, "");
    view->refresh();
    ASSERT_EQ(rowCount(), 6);
    const QModelIndexList selected = table()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    // Two newer rows went on top, so the selected one moved from 2 to 2 + 2 = 4.
    EXPECT_EQ(selected.front().row(), 4);
    // The text shows that it is the same entry, and not merely a row at the expected number.
    EXPECT_EQ(cell(4, 6), QStringLiteral("稳定窗口 2秒 波动 12kg"));
    EXPECT_FALSE(picture->pixmap().isNull());
}

TEST_F(JournalViewTest, Selection_PictureOutsideEvidenceFolderIsNotShown)
{
    // The file exists and is a proper JPEG, so an empty label cannot come from a failed read. The
    // recorded path begins with Log/evidence/, but its two steps up lead to bin/secret.jpg, so
    // comparing the beginning of the path would not be enough.
    station.writeFile("bin/secret.jpg", makeTestJpeg(32, 32));
    add(todayAt(11) + 9, JournalLane::Arrival, "闽X", JournalKind::Weighed, "Log/evidence/../../bin/secret.jpg");
    view->refresh();
    table()->selectRow(0);
    EXPECT_TRUE(child<QLabel>("journalPicture")->pixmap().isNull());
    EXPECT_EQ(child<QLabel>("journalPicture")->text(), QStringLiteral("图片不存在"));
}

TEST_F(JournalViewTest, ExportCsv_FilteredRowsUtf8WithBomAndSafeCells)
{
    child<QComboBox>("journalLane")->setCurrentIndex(2); // leave
    search();
    const std::filesystem::path file = station.path() / "out.csv";
    ASSERT_TRUE(exportTo(file));
    const std::string csv = station.readFile("out.csv");
    ASSERT_TRUE(csv.starts_with("\xEF\xBB\xBF时间,实例,车道,车牌,单号,事件,代码,说明,重量,图片,录像\r\n")) << csv;
    const std::string today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    // An empty code leaves nothing between its commas, the text with a comma is quoted, and the
    // empty picture and video cells give the two commas before the line end.
    EXPECT_NE(csv.find("\r\n" + today + " 11:00:00.000,监控,离场,闽A77777,501,称重,,\"说明, 带逗号\",45.7,,\r\n"),
              std::string::npos)
        << csv;
    // A text a spreadsheet would run as a formula is kept as text.
    EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"x\"\")\","), std::string::npos) << csv;
    EXPECT_EQ(csv.find("闽D12345,501,识别车牌"), std::string::npos);
    // One heading and the two leave rows make three lines, the last one ended as well.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);

    // The missing folder makes the export fail with one message; a count of one also shows that
    // the successful export before it raised none.
    EXPECT_FALSE(exportTo(station.path() / "no/such/folder/x.csv"));
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_TRUE(prompts.messages[0].text.startsWith(QStringLiteral("导出失败")));
}

TEST_F(JournalViewTest, ExportCsv_EveryMatchingRowBeyondTheListedOnes)
{
    // These rows run from 08:00:00.000 to 08:00:05.999 today, between yesterday's two rows and
    // today's two later ones.
    for (int i = 0; i < 6000; ++i)
        add(todayAt(8) + i, JournalLane::Arrival, "闽X" + std::to_string(i), JournalKind::PlateRead, "");
    search();
    EXPECT_EQ(rowCount(), 5000) << "the list shows the newest";
    const std::filesystem::path file = station.path() / "all.csv";
    ASSERT_TRUE(exportTo(file));
    const std::string csv = station.readFile("all.csv");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 6000 + 4);
    // 闽X0 is the oldest of the 6000. The list has room for today's two later rows and 4998 of
    // these, so this plate can only come from beyond the list.
    EXPECT_NE(csv.find(",闽X0,"), std::string::npos);
    EXPECT_EQ(child<QLabel>("journalStatus")->text(),
              QStringLiteral("已导出 6004 条到 ") + QString::fromStdString(file.string()));
}

TEST_F(JournalViewTest, ExportCsv_AJournalThatCannotBeReadIsAnErrorAndLeavesTheFileAlone)
{
    // The journal is closed first, and SQLite's side files go too, so that nothing but the
    // overwritten file is left to read.
    journal.reset();
    for (const char* tail : {"-wal", "-shm"})
        std::filesystem::remove(station.path() / ("Log/journal.sqlite" + std::string(tail)));
    station.writeFile("Log/journal.sqlite", std::string(4096, 'x'));
    station.writeFile("old.csv", "earlier export\r\n");

    EXPECT_FALSE(exportTo(station.path() / "old.csv"));
    EXPECT_EQ(station.readFile("old.csv"), "earlier export\r\n");
    EXPECT_FALSE(exportTo(station.path() / "new.csv"));
    // A failed export leaves no empty or half-written file behind.
    EXPECT_FALSE(std::filesystem::exists(station.path() / "new.csv"));
    ASSERT_EQ(prompts.messages.size(), 2u);
    EXPECT_TRUE(prompts.messages[1].text.startsWith(QStringLiteral("导出失败: 车道记录无法读取")))
        << prompts.messages[1].text.toStdString();
    EXPECT_TRUE(child<QLabel>("journalStatus")->text().startsWith(QStringLiteral("导出失败")));
}

// In the window the reads, the pictures and the export run on threads of their own: what
// they bring comes back through the window's event loop, never inside the call that asked,
// and a view closed meanwhile drops it.
TEST_F(JournalViewTest, OwnThreads_RowsPictureAndExportComeBackLater)
{
    // Declared before the view, so it outlives it.
    QtExchanges exchanges;
    auto threaded = std::make_unique<JournalView>(station.path(), prompts, nullptr, &exchanges);
    threaded->resize(1000, 500);
    threaded->show();
    auto* table = threaded->findChild<QTableView*>(QStringLiteral("journalTable"));
    auto* picture = threaded->findChild<QLabel*>(QStringLiteral("journalPicture"));
    // The event loop has not run since show(), so rows present here could only have been read
    // inside the call.
    EXPECT_EQ(table->model()->rowCount(), 0) << "read on the window thread";
    ASSERT_TRUE(QTest::qWaitFor([&] { return table->model()->rowCount() == 4; }, 5000));

    table->selectRow(2);
    EXPECT_TRUE(picture->pixmap().isNull()) << "decoded on the window thread";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !picture->pixmap().isNull(); }, 5000));

    // Refreshes asked for while one reads make one more read, not a queue of them.
    add(todayAt(11) + 5, JournalLane::Arrival, "闽B00001", JournalKind::PlateRead, "");
    for (int i = 0; i < 5; ++i)
        threaded->refresh();
    EXPECT_TRUE(QTest::qWaitFor([&] { return table->model()->rowCount() == 5 && exchanges.inFlight() == 0; }, 5000));

    QSignalSpy finished(threaded.get(), &JournalView::exportFinished);
    threaded->exportCsv(QString::fromStdString((station.path() / "t.csv").string()));
    EXPECT_FALSE(threaded->findChild<QPushButton*>(QStringLiteral("journalExport"))->isEnabled());
    EXPECT_EQ(threaded->findChild<QLabel*>(QStringLiteral("journalStatus"))->text(), QStringLiteral("正在导出…"));
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_TRUE(finished.front().front().toBool());
    EXPECT_TRUE(threaded->findChild<QPushButton*>(QStringLiteral("journalExport"))->isEnabled());
    EXPECT_TRUE(station.readFile("t.csv").find("闽B00001") != std::string::npos);

    // A read and a picture are asked for and the view is destroyed at once.
    threaded->refresh();
    table->selectRow(1);
    threaded.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return exchanges.inFlight() == 0; }, 5000));
    // A little more of the event loop lets late deliveries run, so one that still reached for the
    // destroyed view would show up here.
    QTest::qWait(20);
}

// The journal in a window of its own: the same rows, no second window button in it, and it
// comes back where the supervisor left it, at the size it had.
TEST_F(JournalViewTest, OwnWindow_ShowsTheRowsAndComesBackWhereItWasLeft)
{
    // The button only sends a request; opening the window is left to whoever listens.
    QSignalSpy asked(view.get(), &JournalView::windowRequested);
    view->setWindowButtonVisible(true);
    child<QPushButton>("journalOwnWindow")->click();
    EXPECT_EQ(asked.count(), 1);

    // The window deletes itself once closed, which the QPointer makes visible by turning null.
    QPointer<JournalWindow> window = new JournalWindow(station.path(), prompts, nullptr);
    window->show();
    auto* rows = window->view()->findChild<QTableView*>(QStringLiteral("journalTable"));
    EXPECT_EQ(rows->model()->rowCount(), 4);
    EXPECT_FALSE(window->view()->findChild<QPushButton*>(QStringLiteral("journalOwnWindow"))->isVisible());
    window->setGeometry(130, 140, 900, 650);
    // The geometry is read back, as the platform may not grant exactly what was asked for.
    const QRect placed = window->geometry();
    window->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 2000)) << "a closed window stays";
    EXPECT_NE(station.readFile("bin/FormLayout.ini").find("[JOURNALWINDOW]"), std::string::npos);

    // This is a new object, so its place can only come from what the first one stored on closing.
    window = new JournalWindow(station.path(), prompts, nullptr);
    window->show();
    EXPECT_EQ(window->geometry(), placed);
    window->close();
}

} // namespace
} // namespace station::test
