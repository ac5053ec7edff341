// How long the journal tab holds the window thread on a large journal: the tab is shown on a
// journal of ROWS rows (1,000,000 by default), filtered by a part of a plate, and the filtered
// rows and then the whole journal are exported to CSV, while a 16 ms timer on the window
// thread notes how late it fires. Two ways side by side in one run: every read, picture and
// export on the window thread (as the tab did), and on the tab's own threads (as it does).
// A benchmark, run by hand; it prints figures and judges nothing.
//
//   QT_QPA_PLATFORM=offscreen build/tests/bin/journal_view_bench [ROWS]

#include "ShellTestSupport.h"
#include "services/Clock.h"
#include "services/SqliteLaneJournal.h"
#include "station/JournalView.h"
#include "station/QtExchanges.h"
#include "support/TempStation.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace station;

namespace {

// Lateness of a 16 ms timer on the window thread, each firing noted.
class Lateness {
public:
    Lateness()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(16);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed() / 1000000;
            m_samples.push_back(std::max<qint64>(0, now - m_last - 16));
            m_last = now;
        });
        m_clock.start();
        m_timer.start();
    }
    void print(const char* way, const char* step, double seconds)
    {
        std::vector<qint64> sorted = m_samples;
        std::sort(sorted.begin(), sorted.end());
        const qint64 p99 = sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
        const qint64 worst = sorted.empty() ? 0 : sorted.back();
        std::printf("%-14s %-22s %9.1f %8lld %12lld\n", way, step, seconds, static_cast<long long>(p99),
                    static_cast<long long>(worst));
        m_samples.clear();
        m_last = m_clock.nsecsElapsed() / 1000000;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    std::vector<qint64> m_samples;
};

// A journal of `rows` rows of both lanes over the last 90 days, with a plate each.
bool fillJournal(const std::filesystem::path& folder, long rows)
{
    {
        JournalSetup setup;
        setup.stationFolder = folder;
        setup.mode = "监控";
        SystemClock clock;
        SqliteLaneJournal journal(setup, clock);
        JournalEntry first;
        first.plate = "闽S00000";
        journal.record(first); // makes the file and its table
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(journalDatabase(folder).c_str(), &db) != SQLITE_OK)
        return false;
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
        + std::to_string(rows)
        + ") INSERT INTO journal(timeMs,mode,lane,plate,orderId,kind,code,text,weight,picture) "
          "SELECT "
        + std::to_string(now) + " - i * 7777, '监控', CASE i % 2 WHEN 0 THEN 'arrival' ELSE 'leave' END, "
          "'闽S' || printf('%05d', i % 40000), 'ST' || i, CASE i % 3 WHEN 0 THEN 'weighed' ELSE 'plateRead' END, "
          "'', '稳定窗口 2秒 波动 12kg', CASE i % 3 WHEN 0 THEN 15.2 + (i % 100) ELSE NULL END, '' FROM n";
    char* error = nullptr;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok)
        std::fprintf(stderr, "journal_view_bench: %s\n", error ? error : "insert");
    sqlite3_free(error);
    sqlite3_close(db);
    return ok;
}

void measure(const char* way, const std::filesystem::path& folder, Exchanges* exchanges)
{
    test::RecordingPrompts prompts;
    JournalView view(folder, prompts, nullptr, exchanges);
    view.resize(1200, 700);
    auto* table = view.findChild<QTableView*>(QStringLiteral("journalTable"));
    auto* status = view.findChild<QLabel*>(QStringLiteral("journalStatus"));
    const auto settle = [&] {
        // What the tab's threads bring back comes through the event loop.
        (void)QTest::qWaitFor([&] { return status->text().startsWith(QStringLiteral("共")); }, 600000);
    };
    Lateness lateness;
    QElapsedTimer step;

    step.start();
    status->clear();
    view.show();
    settle();
    QTest::qWait(200);
    lateness.print(way, "open (newest 5000)", step.elapsed() / 1000.0);

    step.start();
    status->clear();
    view.findChild<QLineEdit*>(QStringLiteral("journalPlate"))->setText(QStringLiteral("S1234"));
    view.findChild<QPushButton*>(QStringLiteral("journalSearch"))->click();
    settle();
    QTest::qWait(200);
    lateness.print(way, "filter by plate", step.elapsed() / 1000.0);

    step.start();
    table->selectRow(0);
    QTest::qWait(200);
    lateness.print(way, "select a row", step.elapsed() / 1000.0);

    for (const QString& plate : {QStringLiteral("S1234"), QString()}) {
        step.start();
        view.findChild<QLineEdit*>(QStringLiteral("journalPlate"))->setText(plate);
        QSignalSpy finished(&view, &JournalView::exportFinished);
        view.exportCsv(QString::fromStdString((folder / "export.csv").string()));
        if (finished.isEmpty())
            finished.wait(600000);
        QTest::qWait(200);
        lateness.print(way, plate.isEmpty() ? "export all rows" : "export the filtered", step.elapsed() / 1000.0);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    test::TempStation station;
    QElapsedTimer filling;
    filling.start();
    if (!fillJournal(station.path(), rows))
        return 1;
    std::printf("journal of %ld rows made in %.1f s\n\n", rows + 1, filling.elapsed() / 1000.0);
    std::printf("%-14s %-22s %9s %8s %12s\n", "way", "step", "took (s)", "p99 (ms)", "longest (ms)");
    measure("window thread", station.path(), nullptr);
    {
        QtExchanges exchanges;
        measure("own threads", station.path(), &exchanges);
    }
    return 0;
}
