// Not a test: what one journal row costs the lane that writes it.
//   journal_bench [ROWS]
// Writes ROWS rows (default 2000) one record() at a time into a fresh journal under /tmp, as a
// lane does, and prints the median, 90th percentile and largest time of a call; then the same
// with a second instance writing into the same file at once.
#include "services/Clock.h"
#include "services/SqliteLaneJournal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

} // namespace

int main(int argc, char** argv)
{
    const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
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
    return 0;
}
