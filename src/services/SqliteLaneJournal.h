#pragma once

#include "services/LaneJournal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace station {

class Clock;

struct JournalSetup {
    std::filesystem::path stationFolder;
    std::string mode;           // mode word written into every row
    int keepDays = 90;          // journalDays
    std::uint64_t maxBytes = 0; // journalMaxMb, 0 = no size cap; database and pictures together
    // How long one write may wait for another instance's lock before the row waits for later.
    std::chrono::milliseconds busyTimeout{40};
    // After a failed write the next attempt waits this long (a full disk is not retried per row).
    std::chrono::milliseconds retryAfter{5000};
    // Rows kept in memory while the file cannot be written; beyond this the oldest are dropped.
    std::size_t maxPending = 20000;
};

// <station>/Log/journal.sqlite and <station>/Log/evidence
std::filesystem::path journalDatabase(const std::filesystem::path& stationFolder);
std::filesystem::path evidenceFolder(const std::filesystem::path& stationFolder);
// The journal table as every writer of Log/journal.sqlite creates it when missing.
const char* journalSchemaSql();
// Creates the journal table when missing and brings an older one up to today's columns;
// false with SQLite's reason in *error.
bool prepareJournalSchema(sqlite3* db, std::string* error = nullptr);

// Counters readable from any thread (the metrics endpoint reads them).
struct JournalCounters {
    std::uint64_t written = 0;
    std::uint64_t writeFailures = 0; // failed write attempts
    std::uint64_t lost = 0;          // rows dropped from a full waiting list
    std::uint64_t pending = 0;
};

struct PruneOutcome {
    std::uint64_t rows = 0;
    std::uint64_t pictures = 0;
    bool ok = true;
    bool skipped = false; // the wall clock moved far ahead since the last prune: nothing done
};

// The journal in SQLite (WAL, so the Monitor reads while a lane instance writes, and each
// instance writes through its own connection). Rows that cannot be written now (locked
// database, folder not writable, full disk) wait in memory, in order, and go out with the next
// write or maintain() after retryAfter; every failed attempt is counted and the first of a run
// goes to the ErrorLog.
class SqliteLaneJournal final : public LaneJournal {
public:
    SqliteLaneJournal(JournalSetup setup, Clock& clock);
    ~SqliteLaneJournal() override;
    SqliteLaneJournal(const SqliteLaneJournal&) = delete;
    SqliteLaneJournal& operator=(const SqliteLaneJournal&) = delete;

    // Window thread; waits at most busyTimeout.
    void record(JournalEntry entry) override;
    std::vector<double> lastWeights(JournalKind kind, const std::string& plate, std::size_t count) const override;

    // Window thread, from a slow timer: writes what waits (when retryAfter has passed or force).
    // True when nothing waits afterwards.
    bool maintain(bool force = false);
    // Window thread: true once an hour, the first time at once, while nothing waits to be
    // written; the caller then runs prune() where it may take its time.
    bool pruneDue();
    // Removes rows older than keepDays, then the oldest rows until the database and the
    // pictures fit maxBytes, a row's picture with it; rows of the last day stay, and a batch
    // that frees nothing ends it. Skipped (and logged once) while the wall clock stands more
    // than a day beyond the steady clock since the last prune (Log/journal.clock).
    // Any thread, one prune at a time: it works through a connection of its own, in batches,
    // so a row recorded meanwhile waits for one batch at most, never for the whole prune.
    PruneOutcome prune();
    // Any thread: a prune under way stops after its batch (the station is closing); the next
    // start prunes the rest.
    void stopPruning() { m_stopPruning = true; }
    JournalCounters counters() const;
    const JournalSetup& setup() const { return m_setup; }

private:
    bool open();
    void close();
    bool writePending();
    void failed(const std::string& what);
    PruneOutcome pruneWith(sqlite3* db);
    bool deleteRows(sqlite3* db, const std::string& where, std::int64_t bound, PruneOutcome& outcome,
                    std::uint64_t* freedPictureBytes);

    JournalSetup m_setup;
    Clock& m_clock;
    sqlite3* m_db = nullptr;
    std::deque<JournalEntry> m_pending;
    // Pauses run on the steady clock: a wall clock set back must not hold rows for an hour.
    std::optional<std::chrono::steady_clock::time_point> m_retryAt;
    std::optional<std::chrono::steady_clock::time_point> m_pruneAt;
    bool m_failing = false;
    std::mutex m_pruning;
    std::atomic<bool> m_stopPruning{false};
    bool m_clockAhead = false; // under m_pruning
    std::atomic<std::uint64_t> m_written{0};
    std::atomic<std::uint64_t> m_writeFailures{0};
    std::atomic<std::uint64_t> m_lost{0};
    std::atomic<std::uint64_t> m_pendingCount{0};
};

// One stored row as the journal view reads it.
struct JournalRow {
    std::int64_t id = 0;
    JournalEntry entry;
    std::string kindName; // as stored, also for kinds this build does not know
    std::string laneName;
};

struct JournalFilter {
    std::string plate; // any part of the plate
    std::optional<JournalLane> lane;
    std::optional<JournalKind> kind;
    std::optional<std::int64_t> fromMs; // inclusive
    std::optional<std::int64_t> toMs;   // exclusive
    int limit = 5000;                   // below 0: every matching row
    // Set: only rows after this id, and oldest first in id order (rows are numbered in the
    // order they were written, whichever instance wrote them).
    std::optional<std::int64_t> afterId;
};

// The rows as CSV for spreadsheet programs: UTF-8 with a byte order mark (so the Chinese text
// is read as such), CRLF lines, local times to the millisecond. A cell that a spreadsheet would
// take for a formula (=, +, -, @ first) is written with a leading apostrophe.
// Written a line at a time, so that an export of any length is never held whole: the header
// (with the byte order mark), then one line per row.
std::string journalCsvHeader();
std::string journalCsvLine(const JournalRow& row);

// The file a stored picture path names, only when it lies in the evidence folder (a damaged or
// hostile row must not make the station show or delete other files).
std::optional<std::filesystem::path> evidencePicturePath(const std::filesystem::path& stationFolder,
                                                         const std::string& picture);

// Newest first (oldest first with afterId). Opens the database read-only; an error (no file yet, unreadable) gives no
// rows and the reason in *error.
std::vector<JournalRow> readJournal(const std::filesystem::path& database, const JournalFilter& filter,
                                    std::string* error = nullptr);

// The same rows one at a time, without holding them all; `each` returns false to stop early
// (no error). False with the reason in *error when the journal cannot be read, also part-way.
bool forEachJournalRow(const std::filesystem::path& database, const JournalFilter& filter,
                       const std::function<bool(const JournalRow&)>& each, std::string* error = nullptr);

} // namespace station
