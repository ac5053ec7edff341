/*
 * Passes operator commands to lane instances through rows of a SQLite table, and finds the alarms
 * that still lack a decision. Each database function opens its own connection and closes it on
 * return, so the callers share only the file. A row waits while takenMs is NULL; taking and
 * withdrawing both set it under that condition, so just one of them can win. Taking also writes a
 * journal row whose code is the command's target, and openAlarms counts an alarm as closed once a
 * decision row carries its id.
 */
#include "services/LaneCommands.h"

#include "services/NamedValues.h"
#include "services/SqliteLaneJournal.h"
#include "services/SqliteStatement.h"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <utility>

namespace station {

namespace {

// The second column is what the table's kind column stores: after a renaming, rows still waiting
// under the old word would be read as unknown. The third is the label shown in the journal text.
constexpr std::array<NamedValue<LaneCommandKind>, 6> kCommandNames{{
    {LaneCommandKind::Accept, "accept", "放行"},
    {LaneCommandKind::Refuse, "refuse", "退回"},
    {LaneCommandKind::Acknowledge, "acknowledge", "确认"},
    {LaneCommandKind::OpenBarrier, "openBarrier", "抬杆"},
    {LaneCommandKind::Say, "say", "播报"},
    {LaneCommandKind::ClearLane, "clearLane", "清空车道"},
}};

// Outside text stays short in the table and the journal.
constexpr std::size_t kLongestField = 200;

// Runs at each opening of a Database, hence IF NOT EXISTS. takenMs is NULL until the command is
// taken or withdrawn, and AUTOINCREMENT keeps an id from being given out twice, so a poster can
// ask for its command by id later.
const char* const kCommandSchema = R"sql(
CREATE TABLE IF NOT EXISTS laneCommands(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    postedMs INTEGER NOT NULL,
    lane TEXT NOT NULL,
    kind TEXT NOT NULL,
    target TEXT NOT NULL,
    operator TEXT NOT NULL,
    source TEXT NOT NULL,
    plate TEXT NOT NULL,
    owner TEXT NOT NULL DEFAULT '',
    takenMs INTEGER,
    takenBy TEXT
);
CREATE INDEX IF NOT EXISTS laneCommands_waiting ON laneCommands(lane, takenMs);
)sql";

// Waits this long for another instance's write; the poll comes again anyway.
constexpr int kBusyMs = 2000;

class Database {
public:
    // A folder that cannot be created is not reported here, because opening the file then fails
    // and gives the reason. The journal's schema is prepared too, since takeLaneCommands writes to
    // both tables.
    explicit Database(const std::filesystem::path& file, std::string* error)
    {
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
        if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            fail(error);
            return;
        }
        // Set before the schema script, so that its writes can already wait for a lock.
        sqlite3_busy_timeout(m_db, kBusyMs);
        const std::string schema = std::string("PRAGMA journal_mode=WAL;") + kCommandSchema;
        if (sqlite3_exec(m_db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK || !prepareJournalSchema(m_db))
            fail(error);
    }
    // Also runs after a failed open, where SQLite may still have handed out a handle; closing a
    // null one does nothing. SQLite refuses to close while statements are open, so declare each
    // Statement after its Database.
    ~Database() { sqlite3_close(m_db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    explicit operator bool() const { return m_ok; }
    sqlite3* get() const { return m_db; }
    bool exec(const char* sql, std::string* error)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
            return true;
        fail(error);
        return false;
    }
    // Call this straight after the failing call: sqlite3_errmsg describes the connection's latest
    // call. The handle is null when SQLite could not even allocate it.
    void fail(std::string* error)
    {
        m_ok = false;
        if (error)
            *error = m_db ? sqlite3_errmsg(m_db) : "sqlite";
    }

private:
    sqlite3* m_db = nullptr;
    bool m_ok = true;
};

using Statement = SqliteStatement;

std::string capped(std::string text)
{
    if (text.size() <= kLongestField)
        return text;
    // Cut at a character's start, never inside a UTF-8 sequence.
    std::size_t end = kLongestField;
    // Bytes of the form 10xxxxxx continue a character. For 67 three-byte characters (201 bytes),
    // byte 200 is the last byte of the character starting at 198, so the cut moves back to 198 and
    // 66 characters stay.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

// A stored command; known: of a kind this build acts on.
struct StoredCommand {
    LaneCommand command;
    bool known = false;
    std::string kindName;
};

// The SQL must select kColumns, in that order, and number its parameters ?1 for the lane and ?2
// for the mode; a null pointer leaves its parameter unbound.
std::vector<StoredCommand> readCommands(sqlite3* db, const std::string& sql, const std::string* lane,
                                        const std::string* mode = nullptr)
{
    std::vector<StoredCommand> commands;
    Statement select(db, sql);
    if (!select)
        return commands;
    if (lane)
        select.bind(1, *lane);
    if (mode)
        select.bind(2, *mode);
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
        StoredCommand stored;
        LaneCommand& command = stored.command;
        command.id = sqlite3_column_int64(select.get(), 0);
        command.postedMs = sqlite3_column_int64(select.get(), 1);
        command.lane = journalLaneFromName(select.text(2)).value_or(JournalLane::None);
        stored.kindName = select.text(3);
        const auto kind = laneCommandFromName(stored.kindName);
        stored.known = kind.has_value();
        // Acknowledge only fills the field when the kind is unknown; check known before acting on
        // the command.
        command.kind = kind.value_or(LaneCommandKind::Acknowledge);
        command.target = select.text(4);
        command.operatorName = select.text(5);
        command.source = select.text(6);
        command.plate = select.text(7);
        command.owner = select.text(8);
        commands.push_back(std::move(stored));
    }
    return commands;
}

// The order is tied to the column indexes 0 to 8 in readCommands.
constexpr const char* kColumns = "id,postedMs,lane,kind,target,operator,source,plate,owner";

} // namespace

std::string_view laneCommandName(LaneCommandKind kind)
{
    return nameOf(kCommandNames, kind);
}

std::string_view laneCommandLabel(LaneCommandKind kind)
{
    return labelOf(kCommandNames, kind);
}

std::optional<LaneCommandKind> laneCommandFromName(std::string_view name)
{
    return valueNamed(kCommandNames, name);
}

// Neither the lane's name nor the kind may contain '-', because alarmKindOf takes what stands
// between the first two dashes.
std::string alarmId(JournalLane lane, std::string_view kind, std::int64_t nowMs, int count)
{
    return std::string(journalLaneName(lane)) + "-" + std::string(kind) + "-" + std::to_string(nowMs) + "-"
        + std::to_string(count);
}

std::string alarmKindOf(std::string_view id)
{
    const std::size_t first = id.find('-');
    // Without a first dash the search is skipped, as npos + 1 would wrap to 0 and start over from
    // the beginning. In "arrival-jump-1734230000000-1" the dashes are at 7 and 12, which gives the
    // four characters "jump".
    const std::size_t second = first == std::string_view::npos ? first : id.find('-', first + 1);
    if (second == std::string_view::npos)
        return {};
    return std::string(id.substr(first + 1, second - first - 1));
}

bool postLaneCommand(const std::filesystem::path& database, LaneCommand& command, std::string* error)
{
    // Checked before the database is opened, so a command without a lane creates no file.
    if (command.lane == JournalLane::None) {
        if (error)
            *error = "no lane";
        return false;
    }
    Database db(database, error);
    if (!db)
        return false;
    // A time already set by the caller is kept; 0 means now.
    if (command.postedMs == 0)
        command.postedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
    Statement insert(db.get(), "INSERT INTO laneCommands(postedMs,lane,kind,target,operator,source,plate,owner) "
                               "VALUES(?,?,?,?,?,?,?,?)");
    if (!insert) {
        db.fail(error);
        return false;
    }
    insert.bind(1, command.postedMs);
    insert.bind(2, std::string(journalLaneName(command.lane)));
    insert.bind(3, std::string(laneCommandName(command.kind)));
    insert.bind(4, capped(command.target));
    insert.bind(5, capped(command.operatorName));
    insert.bind(6, capped(command.source));
    insert.bind(7, capped(command.plate));
    insert.bind(8, capped(command.owner));
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        db.fail(error);
        return false;
    }
    // The row id belongs to this connection, so an insert by another instance in the meantime
    // cannot be mistaken for it.
    command.id = sqlite3_last_insert_rowid(db.get());
    return true;
}

std::vector<LaneCommand> takeLaneCommands(const std::filesystem::path& database, JournalLane lane,
                                          const std::string& mode, std::int64_t nowMs, std::string* error)
{
    Database db(database, error);
    if (!db)
        return {};
    // One write transaction from the first read: two takers never both see a command waiting.
    if (!db.exec("BEGIN IMMEDIATE", error))
        return {};
    const std::string laneName(journalLaneName(lane));
    const std::string select = std::string("SELECT ") + kColumns
        + " FROM laneCommands WHERE lane=?1 AND takenMs IS NULL AND (owner='' OR owner=?2) ORDER BY id";
    std::vector<StoredCommand> waiting = readCommands(db.get(), select, &laneName, &mode);
    Statement take(db.get(), "UPDATE laneCommands SET takenMs=?1, takenBy=?2 WHERE id=?3 AND takenMs IS NULL");
    Statement row(db.get(), "INSERT INTO journal(timeMs,mode,lane,plate,orderId,kind,code,text,weight,picture) "
                            "VALUES(?,?,?,?,'','decision',?,?,NULL,'')");
    // The reason is fetched before the rollback, which would replace SQLite's message. Commands
    // already marked in this call go back to waiting, so none of them may be returned.
    const auto giveUp = [&] {
        db.fail(error);
        db.exec("ROLLBACK", nullptr);
        return std::vector<LaneCommand>();
    };
    if (!take || !row)
        return giveUp();
    std::vector<LaneCommand> taken;
    for (StoredCommand& stored : waiting) {
        const LaneCommand& command = stored.command;
        // SQLite rejects new bindings on a statement that has been stepped and not reset.
        sqlite3_reset(take.get());
        take.bind(1, nowMs);
        take.bind(2, mode);
        take.bind(3, command.id);
        if (sqlite3_step(take.get()) != SQLITE_DONE)
            return giveUp();
        const std::string what =
            stored.known ? std::string(laneCommandLabel(command.kind)) : "未知指令 " + capped(stored.kindName);
        sqlite3_reset(row.get());
        row.bind(1, nowMs);
        row.bind(2, mode);
        row.bind(3, laneName);
        row.bind(4, command.plate);
        // The target goes into the journal's code column, where openAlarms looks for the alarm's
        // id.
        row.bind(5, command.target);
        // Reads, for example, "放行 操作员 " and the name, then "(monitor #12)", with 12 being the
        // command's id.
        row.bind(6, what + " 操作员 " + command.operatorName + " (" + command.source + " #" + std::to_string(command.id) + ")");
        if (sqlite3_step(row.get()) != SQLITE_DONE)
            return giveUp();
        // An unknown kind is still marked and journaled above, so it does not come up again at
        // each poll.
        if (stored.known)
            taken.push_back(command);
    }
    // Nothing is handed out until the commit succeeds: a command acted on but rolled back would be
    // taken a second time.
    if (!db.exec("COMMIT", error)) {
        db.exec("ROLLBACK", nullptr);
        return {};
    }
    return taken;
}

std::vector<OpenAlarm> openAlarms(const std::filesystem::path& database, std::int64_t sinceMs, std::string* error)
{
    std::vector<OpenAlarm> alarms;
    sqlite3* db = nullptr;
    // Opened read-only and without Database, so looking for alarms never creates the file or its
    // tables.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        if (error)
            *error = db ? sqlite3_errmsg(db) : "sqlite";
        sqlite3_close(db);
        return alarms;
    }
    sqlite3_busy_timeout(db, kBusyMs);
    {
        // A decision comes after its alarm: the time index bounds both lookups.
        Statement select(db, "SELECT a.timeMs, a.lane, a.plate, a.code, a.text, a.mode FROM journal a "
                             "WHERE a.timeMs >= ?1 AND a.kind = 'alarm' AND NOT EXISTS (SELECT 1 FROM journal d "
                             "WHERE d.timeMs >= a.timeMs AND d.kind = 'decision' AND d.code = a.code) ORDER BY a.id");
        if (!select) {
            if (error)
                *error = sqlite3_errmsg(db);
        } else {
            select.bind(1, sinceMs);
            while (sqlite3_step(select.get()) == SQLITE_ROW) {
                OpenAlarm alarm;
                alarm.timeMs = sqlite3_column_int64(select.get(), 0);
                alarm.lane = journalLaneFromName(select.text(1)).value_or(JournalLane::None);
                alarm.plate = select.text(2);
                alarm.id = select.text(3);
                alarm.text = select.text(4);
                alarm.mode = select.text(5);
                alarms.push_back(std::move(alarm));
            }
        }
    }
    // The block above has ended, so the statement is gone before the connection closes.
    sqlite3_close(db);
    return alarms;
}

std::optional<std::string> laneCommandTakenBy(const std::filesystem::path& database, std::int64_t id,
                                              std::string* error)
{
    Database db(database, error);
    if (!db)
        return std::nullopt;
    Statement select(db.get(), "SELECT takenMs IS NOT NULL, coalesce(takenBy,'') FROM laneCommands WHERE id=?1");
    if (!select) {
        db.fail(error);
        return std::nullopt;
    }
    select.bind(1, id);
    if (sqlite3_step(select.get()) != SQLITE_ROW)
        return std::nullopt;
    if (sqlite3_column_int(select.get(), 0) == 0)
        return std::string();
    std::string by = select.text(1);
    // A taken command without a taker's name gives "?", because the empty text already means that
    // it still waits.
    return by.empty() ? std::string("?") : by;
}

bool withdrawLaneCommand(const std::filesystem::path& database, std::int64_t id, std::int64_t nowMs, std::string* error)
{
    Database db(database, error);
    if (!db)
        return false;
    // Test and mark are one statement, so a taker cannot slip in between. No journal row is
    // written for a withdrawal.
    Statement update(db.get(), "UPDATE laneCommands SET takenMs=?1, takenBy='withdrawn' WHERE id=?2 AND takenMs IS NULL");
    if (!update) {
        db.fail(error);
        return false;
    }
    update.bind(1, nowMs);
    update.bind(2, id);
    if (sqlite3_step(update.get()) != SQLITE_DONE) {
        db.fail(error);
        return false;
    }
    // The update also succeeds when it matches nothing; 0 changed rows mean the command was
    // already taken or the id does not exist.
    return sqlite3_changes(db.get()) == 1;
}

std::vector<LaneCommand> waitingLaneCommands(const std::filesystem::path& database, std::string* error)
{
    Database db(database, error);
    if (!db)
        return {};
    // Covers all lanes and owners, so the query has no parameters to bind.
    const std::string select =
        std::string("SELECT ") + kColumns + " FROM laneCommands WHERE takenMs IS NULL ORDER BY id";
    std::vector<LaneCommand> commands;
    for (StoredCommand& stored : readCommands(db.get(), select, nullptr))
        commands.push_back(std::move(stored.command));
    return commands;
}

} // namespace station
