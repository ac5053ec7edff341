// Not a test: what one journal row costs the lane that writes it, and what the empty-weight
// history costs on a large journal.
//   journal_bench [ROWS] [HISTORY_ROWS]
// Writes ROWS rows (default 2000) one record() at a time into a fresh journal under /tmp, as a
// lane does, and prints the median, 90th percentile and largest time of a call; then the same
// with a second instance writing into the same file at once.
// Then fills a journal with HISTORY_ROWS rows (default 1,000,000; 0 skips it) of 2000 plates,
// without the plate index as a journal of an older station, and times lastWeights() for a
// plate with empty weights and for one without any, then again once the prune after start has
// built the index (how long that took is printed too).
#include "services/Clock.h"
#include "services/SqliteLaneJournal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using station::JournalEntry;
using station::JournalKind;
using station::JournalLane;
using Micros = std::chrono::duration<double, std::micro>;

std::vector<double> writeRows(const std::filesystem::path& folder, const std::string& mode, int rows)
{
    station::SystemClock clock;
    station::JournalSetup setup;
    setup.stationFolder = folder;
    setup.mode = mode;
    station::SqliteLaneJournal journal(setup, clock);
    std::vector<double> costs;
    costs.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        JournalEntry entry;
        entry.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
        entry.lane = JournalLane::Arrival;
        entry.plate = "闽D12345";
        entry.orderId = std::to_string(500 + i);
        entry.kind = i % 2 ? JournalKind::Guidance : JournalKind::Weighed;
        entry.text = "请向前一点,车尾未上磅";
        entry.weight = 15.2;
        const auto start = std::chrono::steady_clock::now();
        journal.record(std::move(entry));
        costs.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    }
    if (journal.counters().pending != 0)
        std::printf("  (%llu rows still waiting)\n", static_cast<unsigned long long>(journal.counters().pending));
    return costs;
}

void report(const char* what, std::vector<double> costs)
{
    std::sort(costs.begin(), costs.end());
    const auto at = [&](double q) { return costs[static_cast<std::size_t>(q * (costs.size() - 1))]; };
    std::printf("%-28s rows %zu  median %.0f µs  p90 %.0f µs  max %.0f µs\n", what, costs.size(), at(0.5), at(0.9),
                costs.back());
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string plateNumber(int i)
{
    char plate[32];
    std::snprintf(plate, sizeof plate, "闽D%05d", i);
    return plate;
}

// rows rows of 2000 plates, one in twenty an empty weight; false when the file cannot be filled.
bool fillHistory(const std::filesystem::path& folder, int rows)
{
    station::SystemClock clock;
    station::JournalSetup setup;
    setup.stationFolder = folder;
    setup.mode = "进场服务";
    {
        // The journal's own file and schema, then the rows in one go.
        station::SqliteLaneJournal journal(setup, clock);
        JournalEntry first;
        first.lane = JournalLane::Arrival;
        first.plate = plateNumber(0);
        first.kind = JournalKind::PlateRead;
        journal.record(first);
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(station::journalDatabase(folder).c_str(), &db) != SQLITE_OK)
        return false;
    const char* kinds[] = {"plateRead", "admitted", "guidance", "weighed", "gateOpened", "laneCleared"};
    sqlite3_stmt* insert = nullptr;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO journal(timeMs,mode,lane,plate,orderId,kind,code,text,weight,picture) "
                           "VALUES(?,'进场服务','arrival',?,'',?,'','请向前一点,车尾未上磅',?,'')",
                       -1, &insert, nullptr);
    const std::int64_t start = 1700000000000LL;
    for (int i = 0; i < rows; ++i) {
        const std::string plate = plateNumber(i % 2000);
        const bool tare = i % 20 == 0;
        sqlite3_reset(insert);
        sqlite3_bind_int64(insert, 1, start + i * 1000LL);
        sqlite3_bind_text(insert, 2, plate.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, tare ? "tare" : kinds[i % 6], -1, SQLITE_STATIC);
        sqlite3_bind_double(insert, 4, 15.0 + (i % 7) * 0.01);
        sqlite3_step(insert);
    }
    sqlite3_finalize(insert);
    // As a journal written before the plate index.
    const bool ok = sqlite3_exec(db, "COMMIT; DROP INDEX IF EXISTS journal_kind_plate;", nullptr, nullptr, nullptr)
        == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The lookup as it was before the plate index: the journal tab's filter, a part of the plate,
// newest first, the plate itself picked out of what matched.
std::vector<double> formerLastWeights(const std::filesystem::path& folder, const std::string& plate, std::size_t count)
{
    std::vector<double> weights;
    station::JournalFilter filter;
    filter.plate = plate;
    filter.kind = JournalKind::Tare;
    filter.limit = -1;
    station::forEachJournalRow(station::journalDatabase(folder), filter, [&](const station::JournalRow& row) {
        if (row.entry.plate == plate && row.entry.weight)
            weights.push_back(*row.entry.weight);
        return weights.size() < count;
    });
    return weights;
}

void timeHistory(const std::function<std::size_t(const std::string&)>& lookup, const char* what)
{
    for (const auto& [plate, label] : {std::pair<std::string, const char*>(plateNumber(40), "plate with history"),
                                       std::pair<std::string, const char*>("闽X00000", "plate without history")}) {
        std::vector<double> costs;
        std::size_t found = 0;
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            found = lookup(plate);
            costs.push_back(secondsSince(start) * 1000);
        }
        std::sort(costs.begin(), costs.end());
        std::printf("%-28s %-22s median %9.3f ms  max %9.3f ms  (%zu weights)\n", what, label, costs[2], costs.back(),
                    found);
    }
}

void benchHistory(const std::filesystem::path& folder, int rows)
{
    std::printf("empty-weight history on a journal of %d rows:\n", rows);
    auto start = std::chrono::steady_clock::now();
    if (!fillHistory(folder, rows)) {
        std::printf("  could not fill the journal\n");
        return;
    }
    std::printf("  (filled in %.1f s)\n", secondsSince(start));
    station::SystemClock clock;
    station::JournalSetup setup;
    setup.stationFolder = folder;
    setup.mode = "进场服务";
    setup.keepDays = 0; // nothing of the filled rows is pruned by age
    station::SqliteLaneJournal journal(setup, clock);
    const auto former = [&](const std::string& plate) { return formerLastWeights(folder, plate, 5).size(); };
    const auto now = [&](const std::string& plate) { return journal.lastWeights(JournalKind::Tare, plate, 5).size(); };
    timeHistory(former, "former lookup");
    timeHistory(now, "without the plate index");
    start = std::chrono::steady_clock::now();
    journal.prune();
    std::printf("%-28s %.2f s\n", "prune building the indexes", secondsSince(start));
    timeHistory(former, "former lookup, index there");
    timeHistory(now, "with the plate index");
}

} // namespace

int main(int argc, char** argv)
{
    const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int historyRows = argc > 2 ? std::max(0, std::atoi(argv[2])) : 1000000;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("journal-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);

    report("one instance", writeRows(folder, "进场服务", rows));
    std::vector<double> other;
    std::thread second([&] { other = writeRows(folder, "离场服务", rows); });
    report("two instances (arrival)", writeRows(folder, "进场服务", rows));
    second.join();
    report("two instances (leave)", other);
    std::filesystem::remove_all(folder);

    if (historyRows > 0) {
        std::filesystem::create_directories(folder);
        benchHistory(folder, historyRows);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
