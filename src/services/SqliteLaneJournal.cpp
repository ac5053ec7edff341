/*
 * Keeps the lanes' events in a SQLite file under the station's Log folder and reads them back for
 * lists, CSV export and earlier weights. New entries go through an in-memory queue that is written
 * in one transaction and survives a failed write, with a pause before the next try. Pruning and
 * reading open connections of their own, so they do not share the writer's handle. Pruning removes
 * rows by age and then by total size, and deletes the pictures those rows named only after the
 * rows are committed. Kind and lane names are the stored text, so writing, filtering and reading
 * all go through the same name functions.
 */
#include "services/SqliteLaneJournal.h"

#include "services/Clock.h"
#include "services/DailyLog.h"
#include "services/NamedValues.h"
#include "services/SqliteStatement.h"
#include "services/WallClockCheck.h"

#include "util/LocalTime.h"
#include "util/WeightFormat.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstdio>
#include <system_error>
#include <utility>

namespace station {

LaneJournal::~LaneJournal() = default;

// Default for a journal that cannot look weights up: the caller gets an empty list, the same
// answer as for a plate without weighings.
std::vector<double> LaneJournal::lastWeights(JournalKind, const std::string&, std::size_t) const
{
    return {};
}

namespace {

// Each row pairs a kind with the name stored in the database and the label shown to people. Labels
// can change freely, but a changed stored name makes rows already written unreadable as that kind:
// journalKindFromName then finds nothing for them.
constexpr std::array<NamedValue<JournalKind>, 19> kKindNames{{
    {JournalKind::PlateRead, "plateRead", "识别车牌"},
    {JournalKind::Admitted, "admitted", "放行上磅"},
    {JournalKind::Refused, "refused", "拒绝"},
    {JournalKind::Queued, "queued", "排队等待"},
    {JournalKind::Guidance, "guidance", "引导提示"},
    {JournalKind::Weighed, "weighed", "称重"},
    {JournalKind::WeightRefused, "weightRefused", "称重被拒"},
    {JournalKind::TicketPrinted, "ticketPrinted", "打印单据"},
    {JournalKind::TicketFailed, "ticketFailed", "打印失败"},
    {JournalKind::Settled, "settled", "结算"},
    {JournalKind::GateOpened, "gateOpened", "抬杆"},
    {JournalKind::LaneCleared, "laneCleared", "车道清空"},
    {JournalKind::ServiceDown, "serviceDown", "服务中断"},
    {JournalKind::DeviceOffline, "deviceOffline", "设备离线"},
    {JournalKind::DeviceOnline, "deviceOnline", "设备恢复"},
    {JournalKind::Alarm, "alarm", "报警"},
    {JournalKind::Decision, "decision", "人工处理"},
    {JournalKind::Tare, "tare", "皮重记录"},
    {JournalKind::RemoteCommand, "remoteCommand", "远程指令"},
}};

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
constexpr std::chrono::hours kPruneEvery{1};
// The size limit works in small batches because the total is measured again after each one, which
// keeps the amount removed beyond the limit small.
constexpr int kSizePruneBatch = 200;
// Rows past their days go this many to a transaction.
constexpr int kPruneBatch = 2000;
constexpr std::chrono::milliseconds kPruneBusyTimeout{5000};

// This runs on every open, so each statement must do nothing when its object exists. Only weight
// may be NULL, which keeps "not weighed" apart from a weight of 0. The index serves the age cutoff
// and the time ordering.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS journal(
    id INTEGER PRIMARY KEY,
    timeMs INTEGER NOT NULL,
    mode TEXT NOT NULL,
    lane TEXT NOT NULL,
    plate TEXT NOT NULL,
    orderId TEXT NOT NULL,
    kind TEXT NOT NULL,
    code TEXT NOT NULL,
    text TEXT NOT NULL,
    weight REAL,
    picture TEXT NOT NULL,
    clip TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS journal_time ON journal(timeMs);
)sql";

} // namespace

const char* journalSchemaSql()
{
    return kSchema;
}

// Can be run again on a journal that is already up to date. On failure it returns false and, if
// error is given, fills it with SQLite's message, which has to be read before another call on db
// replaces it.
bool prepareJournalSchema(sqlite3* db, std::string* error)
{
    const auto fail = [&] {
        if (error)
            *error = sqlite3_errmsg(db);
        return false;
    };
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail();
    // A journal from before the weighing clips has no clip column; older programs reading a
    // newer file simply do not ask for it.
    bool hasClip = false;
    {
        // The inner block ends this query before ALTER TABLE changes the table on the same
        // connection.
        SqliteStatement columns(db, "SELECT 1 FROM pragma_table_info('journal') WHERE name='clip'");
        if (!columns)
            return fail();
        hasClip = sqlite3_step(columns.get()) == SQLITE_ROW;
    }
    if (!hasClip
        && sqlite3_exec(db, "ALTER TABLE journal ADD COLUMN clip TEXT NOT NULL DEFAULT ''", nullptr, nullptr, nullptr)
            != SQLITE_OK) {
        // Another instance may have added it between the look and the change.
        SqliteStatement again(db, "SELECT 1 FROM pragma_table_info('journal') WHERE name='clip'");
        if (!again || sqlite3_step(again.get()) != SQLITE_ROW)
            return fail();
    }
    return true;
}

namespace {

using Statement = SqliteStatement;

std::int64_t pragmaNumber(sqlite3* db, const char* pragma)
{
    Statement statement(db, pragma);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW)
        return 0;
    return sqlite3_column_int64(statement.get(), 0);
}

std::int64_t msSinceEpoch(std::chrono::system_clock::time_point when)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// A leading =, +, -, @, tab or carriage return would make a spreadsheet treat the cell as a
// formula, so an apostrophe goes in front first. Quoting comes second and sees the changed text:
// -5,2 becomes '-5,2 and then "'-5,2". Inner quotes are doubled.
std::string csvCell(std::string text)
{
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        text.insert(text.begin(), '\'');
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

// Turns the picture text of a row into a full path, or nothing when it does not lead below the
// evidence folder. Normalising comes first so that ".." is resolved before the comparison:
// Log/evidence/../journal.sqlite becomes Log/journal.sqlite and gives nothing. deleteRows relies
// on this before it removes a file.
std::optional<std::filesystem::path> evidencePicturePath(const std::filesystem::path& stationFolder,
                                                         const std::string& picture)
{
    const std::filesystem::path relative = std::filesystem::path(picture).lexically_normal();
    if (picture.empty() || relative.is_absolute())
        return std::nullopt;
    const std::filesystem::path full = (stationFolder / relative).lexically_normal();
    const std::filesystem::path root = evidenceFolder(stationFolder).lexically_normal();
    // Compares whole path components, not characters, so a sibling folder such as evidence2 does
    // not pass for evidence. The root must be used up entirely, and something must follow it, or
    // the path is the evidence folder itself.
    const auto [rootEnd, fullAt] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
    if (rootEnd != root.end() || fullAt == full.end())
        return std::nullopt;
    return full;
}

namespace {

std::uint64_t folderBytes(const std::filesystem::path& folder)
{
    std::uint64_t total = 0;
    std::error_code ec;
    // The error_code forms keep the walk from throwing. A folder that does not exist gives the end
    // iterator at once and counts as 0; an error later on ends the walk with the sum so far.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Kept apart from ec, so that one file that cannot be examined does not end the loop.
        std::error_code sizeError;
        if (it->is_regular_file(sizeError))
            total += it->file_size(sizeError);
    }
    return total;
}

} // namespace

std::string_view journalKindName(JournalKind kind)
{
    return nameOf(kKindNames, kind);
}

std::string_view journalKindLabel(JournalKind kind)
{
    return labelOf(kKindNames, kind);
}

std::optional<JournalKind> journalKindFromName(std::string_view name)
{
    return valueNamed(kKindNames, name);
}

// This is the text of the lane column and the value lane filters compare with. None is stored as
// an empty string, not NULL, since the column is NOT NULL.
std::string_view journalLaneName(JournalLane lane)
{
    switch (lane) {
    case JournalLane::Arrival:
        return "arrival";
    case JournalLane::Leave:
        return "leave";
    case JournalLane::None:
        break;
    }
    return "";
}

std::string_view journalLaneLabel(JournalLane lane)
{
    switch (lane) {
    case JournalLane::Arrival:
        return "进场";
    case JournalLane::Leave:
        return "离场";
    case JournalLane::None:
        break;
    }
    return "";
}

// Searches through journalLaneName, so both directions stay in step. Empty text gives None, while
// unknown text gives nothing; a new lane has to be added to this list as well.
std::optional<JournalLane> journalLaneFromName(std::string_view name)
{
    for (JournalLane lane : {JournalLane::None, JournalLane::Arrival, JournalLane::Leave})
        if (journalLaneName(lane) == name)
            return lane;
    return std::nullopt;
}

std::filesystem::path journalDatabase(const std::filesystem::path& stationFolder)
{
    return stationFolder / "Log" / "journal.sqlite";
}

std::filesystem::path evidenceFolder(const std::filesystem::path& stationFolder)
{
    return stationFolder / "Log" / "evidence";
}

// Only a reference to the clock is kept. It must outlive the journal, because even the destructor
// may read it through a failed write.
SqliteLaneJournal::SqliteLaneJournal(JournalSetup setup, Clock& clock)
    : m_setup(std::move(setup))
    , m_clock(clock)
{
}

// Calls writePending directly, so a retry pause still running does not hold back this last
// attempt.
SqliteLaneJournal::~SqliteLaneJournal()
{
    // What still waits gets one last chance; a lock held by another instance may be gone.
    if (!m_pending.empty())
        writePending();
    if (!m_pending.empty())
        writeErrorLog("车道记录未能写入 " + std::to_string(m_pending.size()) + " 条");
    close();
}

// Does nothing when the handle is already open, so writePending can call it every time. Each
// failure goes through failed(), which starts the retry pause, and leaves m_db null so that the
// next attempt starts afresh.
bool SqliteLaneJournal::open()
{
    if (m_db)
        return true;
    const std::filesystem::path file = journalDatabase(m_setup.stationFolder);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        failed("目录 " + ec.message());
        return false;
    }
    if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        failed(m_db ? sqlite3_errmsg(m_db) : "open");
        // SQLite can hand back a handle even when opening fails, and that handle still has to be
        // closed.
        close();
        return false;
    }
    sqlite3_busy_timeout(m_db, static_cast<int>(m_setup.busyTimeout.count()));
    // auto_vacuum only takes on a new file, before the table: then pruning can give space back.
    char* message = nullptr;
    // With WAL, readers go on while a writer commits. NORMAL syncs less often: a power cut may
    // cost the latest commits but does not corrupt the file.
    const char* const setup = "PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
    if (sqlite3_exec(m_db, setup, nullptr, nullptr, &message) != SQLITE_OK) {
        failed(message ? message : "pragma");
        // SQLite allocated this text, so it is freed here, after failed() has used it.
        sqlite3_free(message);
        close();
        return false;
    }
    std::string why;
    if (!prepareJournalSchema(m_db, &why)) {
        failed("schema " + why);
        close();
        return false;
    }
    return true;
}

void SqliteLaneJournal::close()
{
    // The _v2 form matters: giveUp in writePending can get here while its insert statement still
    // exists, and SQLite then puts off the real close until that statement is finalised.
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

// Counts every failure and sets the time before which record() does not try again. Only the first
// failure of a series is logged; m_failing stays set until writePending succeeds, which logs the
// recovery.
void SqliteLaneJournal::failed(const std::string& what)
{
    ++m_writeFailures;
    m_retryAt = m_clock.steadyNow() + m_setup.retryAfter;
    if (!m_failing)
        writeErrorLog("车道记录暂存内存,写入失败: " + what);
    m_failing = true;
}

// Writes the whole queue in one transaction, oldest first. The queue is cleared only after COMMIT,
// so a failure at any step leaves it complete for the next try, and the rollback keeps that try
// from storing entries twice.
bool SqliteLaneJournal::writePending()
{
    if (m_pending.empty())
        return true;
    if (!open())
        return false;
    const auto giveUp = [&](const char* step) {
        // Message and code are taken before ROLLBACK, which would overwrite both on the
        // connection.
        const std::string what = std::string(step) + " " + sqlite3_errmsg(m_db);
        const int code = sqlite3_errcode(m_db);
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        failed(what);
        // A locked file is someone else's moment; anything else may be a broken handle.
        if (code != SQLITE_BUSY && code != SQLITE_LOCKED)
            close();
        return false;
    };
    // IMMEDIATE takes the write lock here, so waiting for another writer happens before the first
    // insert and not in the middle of the batch.
    if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return giveUp("begin");
    {
        Statement insert(m_db, "INSERT INTO journal(timeMs,mode,lane,plate,orderId,kind,code,text,weight,picture,clip) "
                               "VALUES(?,?,?,?,?,?,?,?,?,?,?)");
        if (!insert)
            return giveUp("prepare");
        for (const JournalEntry& entry : m_pending) {
            // A statement that has been stepped must be reset before SQLite accepts new bindings.
            // On the first round this has no effect.
            sqlite3_reset(insert.get());
            insert.bind(1, entry.timeMs);
            insert.bind(2, entry.mode);
            insert.bind(3, std::string(journalLaneName(entry.lane)));
            insert.bind(4, entry.plate);
            insert.bind(5, entry.orderId);
            insert.bind(6, std::string(journalKindName(entry.kind)));
            insert.bind(7, entry.code);
            insert.bind(8, entry.text);
            // A missing weight is stored as NULL, not 0, so lastWeights can leave it out.
            if (entry.weight)
                sqlite3_bind_double(insert.get(), 9, *entry.weight);
            else
                sqlite3_bind_null(insert.get(), 9);
            insert.bind(10, entry.picture);
            insert.bind(11, entry.clip);
            if (sqlite3_step(insert.get()) != SQLITE_DONE)
                return giveUp("insert");
        }
    }
    if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return giveUp("commit");
    m_written += m_pending.size();
    m_pending.clear();
    m_pendingCount = 0;
    m_retryAt.reset();
    if (m_failing)
        writeErrorLog("车道记录恢复写入");
    m_failing = false;
    return true;
}

// Queues first and writes second, so an entry survives a failing database. A full queue gives up
// its oldest entry: with maxPending 3 and entries 1, 2, 3 waiting, a fourth drops 1 and leaves 2,
// 3, 4, and m_lost grows by one.
void SqliteLaneJournal::record(JournalEntry entry)
{
    entry.mode = m_setup.mode;
    if (m_pending.size() >= m_setup.maxPending) {
        m_pending.pop_front();
        ++m_lost;
    }
    m_pending.push_back(std::move(entry));
    m_pendingCount = m_pending.size();
    // During the retry pause the entry only waits, which spares the lane a busy timeout on every
    // event.
    if (m_retryAt && m_clock.steadyNow() < *m_retryAt)
        return;
    writePending();
}

// Retries what waits once the pause is over, or at once with force. True means that nothing is
// left unwritten, which includes the case where nothing was waiting.
bool SqliteLaneJournal::maintain(bool force)
{
    const auto now = m_clock.steadyNow();
    if (!m_pending.empty() && (force || !m_retryAt || now >= *m_retryAt))
        writePending();
    return m_pending.empty();
}

// A true answer also books the next prune an hour ahead, so the caller should prune whenever it
// gets one. Waiting entries give false without moving that time, so the prune comes due as soon as
// they are written.
bool SqliteLaneJournal::pruneDue()
{
    const auto now = m_clock.steadyNow();
    if (!m_pending.empty() || (m_pruneAt && now < *m_pruneAt))
        return false;
    m_pruneAt = now + kPruneEvery;
    return true;
}

namespace {

// Leaves out free pages, because deleting rows does not shrink the file by itself and the size
// loop in pruneWith would see no progress. For example, 1000 pages with 200 free at 4096 bytes
// give 800 * 4096 = 3276800.
std::uint64_t usedBytes(sqlite3* db)
{
    const std::int64_t pages = pragmaNumber(db, "PRAGMA page_count") - pragmaNumber(db, "PRAGMA freelist_count");
    return static_cast<std::uint64_t>(std::max<std::int64_t>(pages, 0) * pragmaNumber(db, "PRAGMA page_size"));
}

} // namespace

// Deletes the rows matching where, which must hold exactly one placeholder, filled with bound in
// both statements. Returns false, with outcome unchanged, when the transaction fails. Pictures
// that cannot be removed do not make it fail. freedPictureBytes may be null.
bool SqliteLaneJournal::deleteRows(sqlite3* db, const std::string& where, std::int64_t bound, PruneOutcome& outcome,
                                   std::uint64_t* freedPictureBytes)
{
    std::vector<std::string> pictures;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    // Both statements run under the same write lock, so they see the same rows. The picture
    // condition stands outside the batch's own LIMIT and therefore does not shift which rows make
    // up the batch.
    Statement select(db, "SELECT picture FROM journal WHERE " + where + " AND picture <> ''");
    Statement remove(db, "DELETE FROM journal WHERE " + where);
    if (!select || !remove) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    select.bind(1, bound);
    while (sqlite3_step(select.get()) == SQLITE_ROW)
        pictures.push_back(select.text(0));
    remove.bind(1, bound);
    const bool removed = sqlite3_step(remove.get()) == SQLITE_DONE;
    const int changes = sqlite3_changes(db);
    if (!removed || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    outcome.rows += static_cast<std::uint64_t>(changes);

    // Pictures go only once their rows are gone: a row never points at a missing picture
    // because of a prune that failed half-way.
    for (const std::string& picture : pictures) {
        const auto path = evidencePicturePath(m_setup.stationFolder, picture);
        if (!path)
            continue;
        std::error_code ec;
        // The size has to be read before the file goes. When that fails the result is the largest
        // value, which the check below keeps out of the sum.
        const std::uint64_t size = std::filesystem::file_size(*path, ec);
        if (std::filesystem::remove(*path, ec)) {
            ++outcome.pictures;
            if (freedPictureBytes && size != static_cast<std::uint64_t>(-1))
                *freedPictureBytes += size;
            if (std::filesystem::is_empty(path->parent_path(), ec))
                std::filesystem::remove(path->parent_path(), ec);
        }
    }
    return true;
}

// Works on its own connection and leaves m_db and the queue alone. The mutex makes a second prune
// wait for the first.
PruneOutcome SqliteLaneJournal::prune()
{
    const std::lock_guard lock(m_pruning);
    PruneOutcome outcome;
    const std::filesystem::path file = journalDatabase(m_setup.stationFolder);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return outcome; // nothing written yet, nothing to prune
    sqlite3* db = nullptr;
    // Opened without the CREATE flag, so a prune never leaves an empty database behind.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        outcome.ok = false;
        return outcome;
    }
    // The prune may wait for a writer; a writer waits for one batch of the prune at most.
    sqlite3_busy_timeout(db, static_cast<int>(kPruneBusyTimeout.count()));
    outcome = pruneWith(db);
    sqlite3_close_v2(db);
    return outcome;
}

// Removes by age first and then by size, and gives the space back at the end. Setting
// m_stopPruning ends either loop between two batches, so no transaction is cut in half.
PruneOutcome SqliteLaneJournal::pruneWith(sqlite3* db)
{
    PruneOutcome outcome;
    const auto wall = m_clock.now();
    const auto steady = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.steadyNow().time_since_epoch());
    // A wall clock that has leapt ahead would make fresh rows look older than the cutoff, so this
    // check comes before anything is deleted.
    if (auto jumped = wallClockJumpedAhead(journalDatabase(m_setup.stationFolder).parent_path() / "journal.clock", wall,
                                           steady)) {
        // Once for as long as the clock stays ahead: the prune is tried every hour.
        if (!m_clockAhead)
            writeErrorLog("车道记录清理: " + *jumped);
        m_clockAhead = true;
        outcome.skipped = true;
        return outcome;
    }
    m_clockAhead = false;

    // A batch at a time, so that the rows of the lanes are never held behind the whole prune.
    const std::string oldestBatch = " ORDER BY id LIMIT " + std::to_string(kPruneBatch) + ")";
    // The cast keeps the product in 64 bits: 30 days are already 2592000000 ms, more than a 32-bit
    // int holds.
    const std::int64_t cutoff = msSinceEpoch(wall) - static_cast<std::int64_t>(m_setup.keepDays) * kDayMs;
    while (m_setup.keepDays > 0 && !m_stopPruning) {
        const std::uint64_t before = outcome.rows;
        if (!deleteRows(db, "id IN (SELECT id FROM journal WHERE timeMs < ?" + oldestBatch, cutoff, outcome, nullptr)) {
            outcome.ok = false;
            break;
        }
        // A batch that is not full was the last. With 4500 old rows the passes take 2000, 2000 and
        // 500; with exactly 4000 a third pass takes none and ends the loop.
        if (outcome.rows - before < static_cast<std::uint64_t>(kPruneBatch))
            break;
    }

    if (outcome.ok && m_setup.maxBytes > 0) {
        // The last day's rows are what a dispute is about; the size limit never takes them.
        const std::string older = " AND timeMs < " + std::to_string(msSinceEpoch(wall) - kDayMs);
        // The folder is walked only once, since that is slow; afterwards the sum is lowered by
        // what deleteRows reports as freed.
        std::uint64_t pictureBytes = folderBytes(evidenceFolder(m_setup.stationFolder));
        std::uint64_t total = usedBytes(db) + pictureBytes;
        while (total > m_setup.maxBytes && !m_stopPruning) {
            // The newest id among the oldest batch: rows go oldest first, a batch at a time.
            Statement batch(db, "SELECT max(id) FROM (SELECT id FROM journal WHERE 1" + older
                                    + " ORDER BY timeMs, id LIMIT " + std::to_string(kSizePruneBatch) + ")");
            // max() over no rows still returns one row, holding NULL. That is the case where
            // everything left is less than a day old.
            if (!batch || sqlite3_step(batch.get()) != SQLITE_ROW || sqlite3_column_type(batch.get(), 0) == SQLITE_NULL)
                break;
            const std::int64_t last = sqlite3_column_int64(batch.get(), 0);
            std::uint64_t freed = 0;
            const std::uint64_t before = outcome.rows;
            // The day limit is repeated in the delete because ids and times can run apart when the
            // clock is set back: a recent row with a low id must stay.
            if (!deleteRows(db, "id <= ?" + older, last, outcome, &freed) || outcome.rows == before) {
                // A failed deleteRows adds no rows, so this point is reached only when the count
                // did not move, and the prune is reported as not ok.
                outcome.ok = outcome.rows != before;
                break;
            }
            // Pictures saved after the folder was measured can be freed too; the min keeps the
            // unsigned sum from wrapping below 0.
            pictureBytes -= std::min(pictureBytes, freed);
            // Pictures that cannot be removed, or that no row names, do not shrink with the rows:
            // a batch that frees nothing ends it rather than take the rest of the journal.
            const std::uint64_t now = usedBytes(db) + pictureBytes;
            if (now >= total)
                break;
            total = now;
        }
    }
    if (outcome.rows > 0) {
        // Deleted rows leave only free pages behind. The vacuum hands those back to the file
        // system and the checkpoint cuts the WAL file short; their results do not change the
        // outcome.
        sqlite3_exec(db, "PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    }
    return outcome;
}

// Gives up to count weights of exactly this plate and kind, newest first, because a filter without
// afterId sorts by time descending. It reads the database file, so entries still waiting in the
// queue are not seen.
std::vector<double> SqliteLaneJournal::lastWeights(JournalKind kind, const std::string& plate, std::size_t count) const
{
    std::vector<double> weights;
    if (plate.empty() || count == 0)
        return weights;
    JournalFilter filter;
    filter.plate = plate;
    filter.kind = kind;
    // No limit in the query, as rows of longer plates or without a weight would use it up. The
    // callback ends the reading instead, once count weights are found.
    filter.limit = -1;
    // The filter matches a part of the plate; only the plate itself counts.
    forEachJournalRow(journalDatabase(m_setup.stationFolder), filter, [&](const JournalRow& row) {
        if (row.entry.plate == plate && row.entry.weight)
            weights.push_back(*row.entry.weight);
        return weights.size() < count;
    });
    return weights;
}

// The values are loaded one after another, so they need not belong to the same moment while
// entries are being written.
JournalCounters SqliteLaneJournal::counters() const
{
    return {m_written.load(), m_writeFailures.load(), m_lost.load(), m_pendingCount.load()};
}

// Starts with the UTF-8 byte order mark, which spreadsheet programs use to recognise the encoding
// of the Chinese text. The columns must stay in the order of the cells in journalCsvLine.
std::string journalCsvHeader()
{
    return "\xEF\xBB\xBF时间,实例,车道,车牌,单号,事件,代码,说明,重量,图片\r\n";
}

std::string journalCsvLine(const JournalRow& row)
{
    const JournalEntry& e = row.entry;
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(e.timeMs));
    char millis[8];
    // The second modulo keeps times before 1970 positive: -1 ms gives -1, then 999, and prints as
    // .999.
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(((e.timeMs % 1000) + 1000) % 1000));
    // Looks at the stored name and not at e.kind, which holds PlateRead for a name this program
    // does not know. Such a row shows its raw name.
    const auto kind = journalKindFromName(row.kindName);
    const std::vector<std::string> cells{
        formatLocalTime(when, "%Y-%m-%d %H:%M:%S") + millis,
        e.mode,
        std::string(journalLaneLabel(e.lane)),
        e.plate,
        e.orderId,
        kind ? std::string(journalKindLabel(*kind)) : row.kindName,
        e.code,
        e.text,
        e.weight ? formatWeight(*e.weight) : std::string(),
        e.picture,
    };
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i)
        line += (i ? "," : "") + csvCell(cells[i]);
    return line + "\r\n";
}

// Passes the matching rows to each one at a time, so a long journal need not fit in memory. A
// callback that returns false ends the reading, and that still counts as success. False comes back
// only for a missing file or an SQLite error, possibly after some rows were already delivered.
bool forEachJournalRow(const std::filesystem::path& database, const JournalFilter& filter,
                       const std::function<bool(const JournalRow&)>& each, std::string* error)
{
    const auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    std::error_code ec;
    if (!std::filesystem::exists(database, ec))
        return fail("暂无车道记录");
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        const std::string why = db ? sqlite3_errmsg(db) : "open";
        sqlite3_close_v2(db);
        return fail(why);
    }
    sqlite3_busy_timeout(db, 500);

    // The constant condition lets every filter append itself with AND. Placeholders are numbered
    // by position, so the bind calls below must test the same filters in the same order.
    std::string sql = "SELECT id,timeMs,mode,lane,plate,orderId,kind,code,text,weight,picture,clip FROM journal WHERE 1=1";
    if (!filter.plate.empty())
        sql += " AND plate LIKE ? ESCAPE '\\'";
    if (filter.lane)
        sql += " AND lane = ?";
    if (filter.kind)
        sql += " AND kind = ?";
    if (filter.fromMs)
        sql += " AND timeMs >= ?";
    if (filter.toMs)
        sql += " AND timeMs < ?";
    if (filter.afterId)
        sql += " AND id > ?";
    // With afterId the rows come in id order, so a caller can pass the last id it saw and carry on
    // from there. Without it the newest come first, and id settles equal times.
    sql += filter.afterId ? " ORDER BY id LIMIT ?" : " ORDER BY timeMs DESC, id DESC LIMIT ?";
    bool ok = true;
    {
        Statement select(db, sql);
        if (!select) {
            const std::string why = sqlite3_errmsg(db);
            sqlite3_close_v2(db);
            return fail(why);
        }
        int index = 1;
        if (!filter.plate.empty()) {
            std::string pattern = "%";
            // LIKE wildcards in the plate are escaped so that they match themselves: A_1% becomes
            // %A\_1\%%, where only the outer percent signs are wildcards.
            for (char c : filter.plate) {
                if (c == '%' || c == '_' || c == '\\')
                    pattern += '\\';
                pattern += c;
            }
            select.bind(index++, pattern + "%");
        }
        if (filter.lane)
            select.bind(index++, std::string(journalLaneName(*filter.lane)));
        if (filter.kind)
            select.bind(index++, std::string(journalKindName(*filter.kind)));
        if (filter.fromMs)
            select.bind(index++, *filter.fromMs);
        if (filter.toMs)
            select.bind(index++, *filter.toMs);
        if (filter.afterId)
            select.bind(index++, *filter.afterId);
        // SQLite takes a negative limit as none.
        select.bind(index++, static_cast<std::int64_t>(filter.limit < 0 ? -1 : filter.limit));

        int step = SQLITE_ROW;
        while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
            JournalRow row;
            row.id = sqlite3_column_int64(select.get(), 0);
            row.entry.timeMs = sqlite3_column_int64(select.get(), 1);
            row.entry.mode = select.text(2);
            row.laneName = select.text(3);
            // Unknown lane or kind text falls back to a default here; laneName and kindName keep
            // what was stored, so a reader can tell the difference.
            row.entry.lane = journalLaneFromName(row.laneName).value_or(JournalLane::None);
            row.entry.plate = select.text(4);
            row.entry.orderId = select.text(5);
            row.kindName = select.text(6);
            row.entry.kind = journalKindFromName(row.kindName).value_or(JournalKind::PlateRead);
            row.entry.code = select.text(7);
            row.entry.text = select.text(8);
            if (sqlite3_column_type(select.get(), 9) != SQLITE_NULL)
                row.entry.weight = sqlite3_column_double(select.get(), 9);
            row.entry.picture = select.text(10);
            row.entry.clip = select.text(11);
            if (!each(row)) {
                // Marks a stop asked for by the callback as a normal end, or the check after the
                // loop would report it as an error.
                step = SQLITE_DONE;
                break;
            }
        }
        // Anything but DONE means the rows are incomplete. The message is read while db is still
        // open.
        if (step != SQLITE_DONE)
            ok = fail(sqlite3_errmsg(db));
    }
    sqlite3_close_v2(db);
    return ok;
}

// All or nothing: when reading fails part-way, the rows collected so far are dropped. An empty
// result can also mean no match, so only error, which is left untouched on success, tells the two
// apart.
std::vector<JournalRow> readJournal(const std::filesystem::path& database, const JournalFilter& filter,
                                    std::string* error)
{
    std::vector<JournalRow> rows;
    if (!forEachJournalRow(
            database, filter,
            [&rows](const JournalRow& row) {
                rows.push_back(row);
                return true;
            },
            error))
        rows.clear();
    return rows;
}

} // namespace station
