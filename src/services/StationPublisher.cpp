/*
 * Sends the station's journal rows, weighing pictures and lane states to an MQTT broker and turns
 * commands arriving from there into lane commands. Client callbacks and setLane() file their input
 * under one mutex and wake a single worker thread, which does the database reads, the command
 * handling and the regular publishing. Rows go out in id order; a row's id stays in flight until
 * the broker acknowledges it, and the acknowledged position is kept on disk so that a restart
 * resumes there. A command is checked, registered against replay, posted to the lane channel and
 * answered once a lane takes it or its deadline passes.
 */
#include "services/StationPublisher.h"

#include "services/DailyLog.h"
#include "services/LaneCommands.h"
#include "services/SqliteLaneJournal.h"
#include "services/SqliteStatement.h"
#include "util/Utf8.h"
#include "util/WholeFile.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace station {

namespace {

using Json = nlohmann::ordered_json;

// A command is a few hundred bytes; anything near this is not one.
constexpr std::size_t kLargestCommand = 16 * 1024;
// Commands waiting for the publisher's thread; more at once is a flood, refused unread.
constexpr std::size_t kCommandQueue = 64;
// Counted in bytes, as id.size() gives it, unlike the two limits below, which count characters.
constexpr std::size_t kLongestCommandId = 64;
// What a lane display and the voice take in one go.
constexpr std::size_t kLongestSayCharacters = 40;
// A longer operator name is cut to this length, while a longer text to say is refused.
constexpr std::size_t kLongestOperatorCharacters = 40;
// A picture file beyond this is not a weighing picture; it is not read.
constexpr std::uintmax_t kLargestPictureFile = 32 * 1024 * 1024;
// The barrier counts as open this long after the lane opened it.
constexpr std::int64_t kBarrierOpenMs = 10000;
// Open alarms are read again at most this often.
constexpr std::int64_t kAlarmsEveryMs = 1000;
// Seen command ids are kept this long (commands older than commandAge are refused anyway).
constexpr std::int64_t kSeenIdsKeepMs = 24LL * 3600 * 1000;

// Wall clock, since its values are compared with times in journal rows and in commands from other
// machines; deadlines inside this process use the steady clock.
std::int64_t systemNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An unset value becomes null, so the key is present in every message and a real 0 stays distinct
// from "no reading".
Json optionalNumber(const std::optional<double>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// Outside text with every broken UTF-8 sequence replaced by '?'.
std::string sanitizeUtf8(const std::string& text)
{
    if (isValidUtf8(text))
        return text;
    // One '?' is written for each byte at which no valid character starts, then decoding tries
    // again at the next byte, so good text after the damage survives.
    std::string clean;
    for (std::size_t at = 0; at < text.size();) {
        if (const auto c = decodeUtf8(text, at)) {
            clean.append(text, at, c->length);
            at += c->length;
        } else {
            clean += '?';
            ++at;
        }
    }
    return clean;
}

// Outside text as valid UTF-8 of at most `characters` characters.
std::string boundedText(const std::string& text, std::size_t characters)
{
    std::string clean = sanitizeUtf8(text);
    std::size_t count = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls before
    // a whole character. With a limit of 2, "车道A" (3+3+1 bytes) counts at bytes 0 and 3 and is cut
    // at byte 6, leaving "车道".
    for (std::size_t i = 0; i < clean.size(); ++i) {
        if ((static_cast<unsigned char>(clean[i]) & 0xC0) != 0x80 && count++ == characters) {
            clean.resize(i);
            break;
        }
    }
    return clean;
}

// A command posted to a lane and not yet answered. `id` is the sender's and goes back in the
// answer, `channelId` finds the command in the lane channel, and `action` holds the readable label
// with the operator, not the action word received.
struct PendingCommand {
    std::string id;
    std::int64_t channelId = 0;
    JournalLane lane = JournalLane::None;
    std::string action;
    std::string operatorName;
    // On the steady clock, so setting the wall clock neither expires a command early nor keeps it
    // waiting.
    std::chrono::steady_clock::time_point deadline;
};

// The final result of a command; answer() puts the same text into the reply and the journal row.
struct CommandOutcome {
    bool ok = false;
    std::string text;
};

// The command ids seen, in the journal database (so a replay after a restart is still one).
class SeenCommandIds {
public:
    // Keeps the path alone; the database is opened by the first remember(), and after a failed
    // open the next command tries again.
    explicit SeenCommandIds(std::filesystem::path database) : m_database(std::move(database)) {}
    ~SeenCommandIds() { sqlite3_close(m_db); }
    // The object owns the SQLite handle; a copy would close it a second time.
    SeenCommandIds(const SeenCommandIds&) = delete;
    SeenCommandIds& operator=(const SeenCommandIds&) = delete;

    // True when the id is new (and is now kept); false when seen before; nullopt when the
    // table cannot be written (the command is then refused: unsure is not new).
    std::optional<bool> remember(const std::string& id, std::int64_t nowMs)
    {
        if (!open())
            return std::nullopt;
        // At most one clean-up an hour, and one at the first command after a start because
        // m_prunedMs begins at 0. Its failure does not stop the command: old ids merely stay
        // longer.
        if (nowMs - m_prunedMs > 3600 * 1000) {
            SqliteStatement prune(m_db, "DELETE FROM mqttCommandIds WHERE seenMs < ?1");
            if (prune) {
                prune.bind(1, nowMs - kSeenIdsKeepMs);
                sqlite3_step(prune.get());
            }
            m_prunedMs = nowMs;
        }
        SqliteStatement insert(m_db, "INSERT OR IGNORE INTO mqttCommandIds(id, seenMs) VALUES(?1, ?2)");
        if (!insert)
            return std::nullopt;
        insert.bind(1, id);
        insert.bind(2, nowMs);
        // An id already present is ignored by the insert and still ends in SQLITE_DONE, so this
        // catches real write errors and not repeats.
        if (sqlite3_step(insert.get()) != SQLITE_DONE)
            return std::nullopt;
        // The count belongs to the last finished write: 1 for a stored id, 0 for an ignored one.
        // Another write on this connection between the insert and this line would falsify the
        // answer.
        return sqlite3_changes(m_db) == 1;
    }

private:
    bool open()
    {
        if (m_db)
            return true;
        std::error_code ignored;
        std::filesystem::create_directories(m_database.parent_path(), ignored);
        if (sqlite3_open_v2(m_database.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            // SQLite usually hands out a handle even when opening fails, and it must be closed.
            // Setting m_db to null then makes the next open() start afresh instead of taking the
            // dead handle for a working one.
            sqlite3_close(m_db);
            m_db = nullptr;
            return false;
        }
        // Lane instances write to the same database; a command waits up to two seconds for their
        // lock before it is refused as not registered.
        sqlite3_busy_timeout(m_db, 2000);
        if (sqlite3_exec(m_db,
                         "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS mqttCommandIds("
                         "id TEXT PRIMARY KEY, seenMs INTEGER NOT NULL)",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(m_db);
            m_db = nullptr;
            return false;
        }
        return true;
    }

    std::filesystem::path m_database;
    sqlite3* m_db = nullptr;
    std::int64_t m_prunedMs = 0;
};

// The position left by keepAcknowledged(). A missing file, a line without a leading number, a
// number too large for stoll (it throws) or a negative one all give nullopt, and start() then
// falls back to the journal's newest row.
std::optional<std::int64_t> readSentFile(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::string text;
    std::getline(in, text);
    try {
        std::size_t used = 0;
        const long long value = std::stoll(text, &used);
        if (used == 0 || value < 0)
            return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

// An empty journal gives 0, a journal that cannot be opened or queried gives nullopt. The
// statement lives in the inner block so that it is gone before the handle is closed.
std::optional<std::int64_t> newestJournalId(const std::filesystem::path& database)
{
    sqlite3* db = nullptr;
    std::optional<std::int64_t> id;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 500);
        SqliteStatement select(db, "SELECT coalesce(max(id), 0) FROM journal");
        if (select && sqlite3_step(select.get()) == SQLITE_ROW)
            id = sqlite3_column_int64(select.get(), 0);
    }
    sqlite3_close(db);
    return id;
}

} // namespace

// Site and station become levels of the topic prefix: '/' would add a level, and '+' and '#' are
// MQTT wildcards. The limit of 64 is in bytes, so a name of Chinese characters at three bytes each
// may have 21.
bool topicSafeName(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '/' || c == '+' || c == '#')
            return false;
    }
    return true;
}

// Holds one line, the id of the newest journal row up to which everything was acknowledged.
std::filesystem::path mqttSentFile(const std::filesystem::path& stationFolder)
{
    return stationFolder / "Log" / "mqtt.sent";
}

// What the worker and the other threads share. The fields in the worker's part have no lock:
// start() fills them before the thread exists, and the destructor uses them after joining it. A
// new access from any other thread needs the mutex.
struct StationPublisher::State {
    StationPublisherSetup setup;
    std::string prefix;
    std::filesystem::path database;
    std::unique_ptr<MqttClient> client;
    std::thread worker;

    mutable std::mutex mutex; // guards what the other threads hand in, and the counters
    std::condition_variable wake;
    bool stopping = false;
    bool connectionChanged = false;
    bool isConnected = false;
    // Index 0 is the arrival lane, 1 the leave lane, as in gateOpenedMs.
    std::array<LaneSnapshot, 2> lanes;
    bool lanesChanged = true;
    std::deque<std::string> commands;
    // Message ids in the order the callback delivered them; the worker takes the whole list in one
    // swap.
    std::vector<int> acknowledged;
    StationPublisherCounters counters;

    // The worker's own.
    std::int64_t lastQueued = 0; // the newest journal id handed to the broker connection
    std::int64_t lastAcked = 0;  // kept in Log/mqtt.sent
    std::map<int, std::int64_t> inFlight; // message id -> journal id
    // A multiset because a row sent with its picture is in here twice, once for each message. The
    // smallest entry shows how far the acknowledged position may move.
    std::multiset<std::int64_t> unacked;  // the journal ids of inFlight
    // Wall time of each lane's latest barrier opening as seen in the journal rows sent, so
    // openings by other instances count too; 0 means none seen yet.
    std::array<std::int64_t, 2> gateOpenedMs{0, 0};
    // journalSignature() uses -1 for a missing file, so -2 matches no real signature and the first
    // poll reads the journal.
    std::array<std::int64_t, 3> lastSignature{-2, -2, -2};
    bool moreRows = true;
    std::vector<OpenAlarm> alarms;
    std::int64_t alarmsReadMs = 0;
    // Starts in the past, so the first pass of run() does not wait.
    std::chrono::steady_clock::time_point nextState{};
    std::vector<PendingCommand> pending;
    std::unique_ptr<SeenCommandIds> seen;

    // setup.nowMs replaces the system clock when given; the age checks, the state times and the
    // alarm window all go through here.
    std::int64_t now() const { return setup.nowMs ? setup.nowMs() : systemNowMs(); }

    void run();
    void connectionUp();
    void sendEvents();
    void sendEvidence(const JournalRow& row);
    void settleAcknowledged(const std::vector<int>& messageIds);
    void keepAcknowledged();
    void sendStates(bool force);
    void handleCommand(const std::string& payload);
    void checkPending();
    void answer(const std::string& id, const CommandOutcome& outcome, JournalLane lane, const std::string& what);
    void journal(JournalLane lane, const std::string& code, const std::string& text);
};

// Builds the prefix without checking the names; start() does that before anything is published
// under it.
StationPublisher::StationPublisher(StationPublisherSetup setup) : m_state(std::make_unique<State>())
{
    m_state->setup = std::move(setup);
    m_state->prefix = "lanecam/" + m_state->setup.site + "/" + m_state->setup.station;
    m_state->database = journalDatabase(m_state->setup.stationFolder);
}

// The order matters: the worker is stopped and joined first, so that this thread alone uses the
// client and the worker's fields; then the station says goodbye, the client goes, and the position
// is written last.
StationPublisher::~StationPublisher()
{
    State& state = *m_state;
    {
        // Set under the lock, otherwise the worker could test `stopping`, miss the notify and
        // sleep on until its next poll.
        std::lock_guard lock(state.mutex);
        state.stopping = true;
    }
    state.wake.notify_all();
    if (state.worker.joinable())
        state.worker.join();
    if (state.client && state.client->connected()) {
        // Leaving on purpose: say so, since the broker sends no last will for a clean leave.
        // Waits a moment for the broker to take it, never long: the window is closing.
        if (auto sent = state.client->publish(state.prefix + "/online", "offline", 1, true)) {
            // With the worker gone nobody empties `acknowledged` any more, so the message id stays
            // in the list for this test even if it arrived before the wait began.
            std::unique_lock lock(state.mutex);
            state.wake.wait_for(lock, std::chrono::milliseconds(500), [&] {
                return std::find(state.acknowledged.begin(), state.acknowledged.end(), sent.value())
                    != state.acknowledged.end();
            });
        }
    }
    // Members are destroyed in reverse order, so without this reset the mutex and the queues would
    // go before the client whose callbacks use them.
    state.client.reset();
    state.keepAcknowledged();
}

std::string StationPublisher::prefix() const
{
    return m_state->prefix;
}

// Fixes the sending position first, then sets up the client with its callbacks, and starts the
// worker last, so an error on the way leaves no thread running. A second call while the worker
// exists is refused.
Result<void> StationPublisher::start()
{
    State& state = *m_state;
    if (!topicSafeName(state.setup.site))
        return Error{1, "站点名称无效 (siteName: 不能为空, 不能含 / + #)"};
    if (!topicSafeName(state.setup.station))
        return Error{1, "磅站名称无效 (stationName: 不能为空, 不能含 / + #)"};
    if (state.worker.joinable())
        return Error{1, "already started"};

    // Where sending stands: the last acknowledged id, or the journal's newest row when MQTT
    // was just turned on.
    const auto sentFile = mqttSentFile(state.setup.stationFolder);
    if (const auto kept = readSentFile(sentFile)) {
        state.lastAcked = *kept;
    } else {
        // If the journal cannot be read the position becomes 0, and sending begins with its first
        // row once there is one.
        state.lastAcked = newestJournalId(state.database).value_or(0);
        // Written at once: if the station restarted before the first acknowledgement, it would
        // otherwise start from the then newest row and pass over the rows written in between.
        state.keepAcknowledged();
    }
    // Rows that were sent but not acknowledged before a restart go out again. Delivery is at least
    // once, and a receiver recognises a repeat by the event's id.
    state.lastQueued = state.lastAcked;
    state.seen = std::make_unique<SeenCommandIds>(state.database);

    MqttSetup mqtt = state.setup.mqtt;
    // A broker allows one connection per client id and drops the older one, so two publishers with
    // the same site and station names would keep pushing each other off.
    mqtt.clientId = state.setup.site + "." + state.setup.station;
    // If the connection breaks without a goodbye, the broker publishes this in the station's
    // place. Topic and payload must match what connectionUp() and the destructor send, or watchers
    // would see two different signals.
    mqtt.willTopic = state.prefix + "/online";
    mqtt.willPayload = "offline";
    mqtt.willRetain = true;
    mqtt.maxIncomingBytes = kLargestCommand;
    MqttClient::Callbacks callbacks;
    State* self = &state;
    // The callbacks merely file what came and wake the worker. Parsing, database work and
    // publishing stay off the client's thread, which a slow journal would otherwise hold up.
    callbacks.connection = [self](bool connected, const std::string& reason) {
        {
            std::lock_guard lock(self->mutex);
            // Logged only when a standing connection is lost, so repeated failed attempts to
            // reconnect do not fill the log.
            if (self->isConnected && !connected)
                writeErrorLog("MQTT 连接断开 " + reason);
            self->isConnected = connected;
            self->counters.connected = connected;
            self->connectionChanged = true;
        }
        self->wake.notify_all();
    };
    callbacks.message = [self](const MqttMessage& message) {
        {
            std::lock_guard lock(self->mutex);
            if (self->commands.size() >= kCommandQueue)
                return; // a flood: what does not fit is not read
            self->commands.push_back(message.payload);
        }
        self->wake.notify_all();
    };
    callbacks.published = [self](int messageId) {
        {
            std::lock_guard lock(self->mutex);
            self->acknowledged.push_back(messageId);
        }
        self->wake.notify_all();
    };
    state.client = std::make_unique<MqttClient>(mqtt, callbacks);
    if (auto subscribed = state.client->subscribe(state.prefix + "/cmd", 1); !subscribed)
        return subscribed.error();
    if (auto started = state.client->start(); !started)
        return started.error();
    state.worker = std::thread([self] { self->run(); });
    return {};
}

// An unchanged snapshot returns without waking the worker, so callers may report as often as they
// like. Several changes between two passes of the worker collapse into the newest one.
void StationPublisher::setLane(JournalLane lane, LaneSnapshot snapshot)
{
    if (lane == JournalLane::None)
        return;
    State& state = *m_state;
    const std::size_t index = lane == JournalLane::Arrival ? 0 : 1;
    {
        std::lock_guard lock(state.mutex);
        if (state.lanes[index] == snapshot)
            return;
        state.lanes[index] = std::move(snapshot);
        state.lanesChanged = true;
    }
    state.wake.notify_all();
}

StationPublisherCounters StationPublisher::counters() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->counters;
}

// Each pass takes everything handed in under one short lock and then works without it, so
// setLane() and the callbacks never wait for the database or a publish. It wakes for new input, or
// when the next poll or the next state is due, whichever comes first.
void StationPublisher::State::run()
{
    auto nextPoll = std::chrono::steady_clock::now();
    for (;;) {
        bool connectedNow = false;
        bool justConnected = false;
        bool statesChanged = false;
        std::deque<std::string> incoming;
        std::vector<int> acks;
        {
            std::unique_lock lock(mutex);
            const auto until = std::min(nextPoll, nextState);
            wake.wait_until(lock, until, [&] {
                return stopping || connectionChanged || lanesChanged || !commands.empty() || !acknowledged.empty();
            });
            if (stopping)
                return;
            // A drop and a reconnect between two passes still count as a new connection, so
            // "online" is announced again after the broker may have published the will.
            justConnected = connectionChanged && isConnected;
            connectionChanged = false;
            connectedNow = isConnected;
            statesChanged = lanesChanged;
            lanesChanged = false;
            incoming.swap(commands);
            acks.swap(acknowledged);
        }
        // Settled before sendEvents(), so the places these acknowledgements free in the window can
        // be filled in the same pass.
        if (!acks.empty())
            settleAcknowledged(acks);
        if (justConnected)
            connectionUp();
        for (const std::string& payload : incoming)
            handleCommand(payload);
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextPoll) {
            // Counted from now and not from the missed due time, so a long pass is not followed by
            // a burst of polls.
            nextPoll = now + setup.journalPoll;
            if (connectedNow)
                sendEvents();
            // Runs without a connection too: commands already posted must still be withdrawn when
            // their deadline passes.
            checkPending();
        }
        // Sending sets the next due time itself. While disconnected the other branch must move it
        // on, or the wait above would end at once every time and the loop would spin.
        if (connectedNow && (statesChanged || justConnected || now >= nextState))
            sendStates(true);
        else if (now >= nextState)
            nextState = now + setup.stateEvery;
    }
}

void StationPublisher::State::connectionUp()
{
    client->publish(prefix + "/online", "online", 1, true);
    // What libmosquitto holds in flight it sends again itself; what it never took goes out
    // with the next rows, from lastQueued on.
}

namespace {

// What changes on disk with every row written: the database's write-ahead log and the file.
std::array<std::int64_t, 3> journalSignature(const std::filesystem::path& database)
{
    // -1 stands for a file that is missing or unreadable. SQLite may reuse the log from its
    // beginning after a checkpoint, leaving the size as it was, so the dates are compared as well.
    std::array<std::int64_t, 3> signature{-1, -1, -1};
    std::error_code ec;
    const auto wal = std::filesystem::path(database.string() + "-wal");
    if (const auto size = std::filesystem::file_size(wal, ec); !ec)
        signature[0] = static_cast<std::int64_t>(size);
    if (const auto time = std::filesystem::last_write_time(wal, ec); !ec)
        signature[1] = time.time_since_epoch().count();
    if (const auto time = std::filesystem::last_write_time(database, ec); !ec)
        signature[2] = time.time_since_epoch().count();
    return signature;
}

} // namespace

// Publishes the rows after lastQueued, oldest first, until the window is full or the client
// refuses one. Unacknowledged messages limit how much is read, so a long backlog goes out in
// portions and is never held in memory whole.
void StationPublisher::State::sendEvents()
{
    // Pictures occupy places too and are added after the limit was worked out, so the count can
    // exceed the window; hence >= and not an equality.
    if (inFlight.size() >= setup.eventWindow)
        return;
    // Most polls find nothing new: two file dates say so without opening the database.
    const auto signature = journalSignature(database);
    if (!moreRows && signature == lastSignature)
        return;
    // The signature was taken before the rows are read. A row written during the read changes the
    // files afterwards, so the next poll sees a difference and looks again.
    lastSignature = signature;
    JournalFilter filter;
    filter.afterId = lastQueued;
    // With a window of 100 and 30 messages in flight, 70 rows are read. The check at the top keeps
    // this at 1 or more, which matters because a limit below 0 means every row.
    filter.limit = static_cast<int>(setup.eventWindow - inFlight.size());
    std::vector<JournalRow> rows;
    std::string error;
    forEachJournalRow(database, filter, [&](const JournalRow& row) {
        rows.push_back(row);
        return true;
    }, &error);
    // A full batch: more may wait, whatever the files say.
    moreRows = rows.size() == static_cast<std::size_t>(filter.limit);
    for (const JournalRow& row : rows) {
        const JournalEntry& e = row.entry;
        Json event;
        event["id"] = row.id;
        event["time"] = e.timeMs;
        event["mode"] = e.mode;
        event["lane"] = row.laneName;
        event["plate"] = e.plate;
        event["orderId"] = e.orderId;
        event["kind"] = row.kindName;
        event["code"] = e.code;
        event["text"] = e.text;
        event["weight"] = optionalNumber(e.weight);
        event["picture"] = e.picture;
        event["clip"] = e.clip;
        // Rows are the station's own, but their text came from cameras and the backend.
        const std::string payload = event.dump(-1, ' ', false, Json::error_handler_t::replace);
        auto sent = client->publish(prefix + "/events", payload, 1, false);
        if (!sent) {
            moreRows = true; // the connection went: this row and the next wait for it
            return;
        }
        // Publishing and settling happen on the same thread, so even an acknowledgement that
        // arrives at once finds its entry here when it is settled.
        inFlight[sent.value()] = row.id;
        unacked.insert(row.id);
        lastQueued = row.id;
        {
            std::lock_guard lock(mutex);
            ++counters.eventsSent;
        }
        // Takes the time of the row and not of sending, so an opening from an hour ago that goes
        // out after an outage does not show the barrier as open.
        if (e.kind == JournalKind::GateOpened && e.lane != JournalLane::None)
            gateOpenedMs[e.lane == JournalLane::Arrival ? 0 : 1] = e.timeMs;
        if (e.kind == JournalKind::Weighed && !e.picture.empty())
            sendEvidence(row);
    }
}

// Sends the picture of a weighing under the row's id, after its event. A picture that is missing,
// empty, too large or outside the evidence folder is left out, and the event stands without it.
void StationPublisher::State::sendEvidence(const JournalRow& row)
{
    const auto file = evidencePicturePath(setup.stationFolder, row.entry.picture);
    if (!file)
        return;
    std::error_code ec;
    const auto size = std::filesystem::file_size(*file, ec);
    if (ec || size == 0 || size > kLargestPictureFile)
        return;
    std::ifstream in(*file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two limits apply: the file size above decides whether the picture is read at all, this one
    // what may be sent. Without a shrinkPicture callback an oversized picture is skipped, and its
    // result is measured again before use.
    if (bytes.size() > setup.maxEvidenceBytes) {
        if (!setup.shrinkPicture)
            return;
        auto smaller = setup.shrinkPicture(bytes, setup.maxEvidenceBytes);
        if (!smaller || smaller.value().size() > setup.maxEvidenceBytes) {
            writeErrorLog("MQTT 称重图片无法压缩 " + row.entry.picture);
            return;
        }
        bytes = std::move(smaller.value());
    }
    // Tracked like the row itself: the row counts as sent once its picture is taken too.
    auto sent = client->publish(prefix + "/evidence/" + std::to_string(row.id), bytes, 1, false);
    if (!sent)
        return;
    // The second entry for this row: until both messages are acknowledged, its id stays in
    // `unacked` and holds the saved position below it.
    inFlight[sent.value()] = row.id;
    unacked.insert(row.id);
    std::lock_guard lock(mutex);
    ++counters.evidenceSent;
}

// Removes the acknowledged messages and moves the saved position forward. Acknowledgements may
// come in any order, so the position follows the oldest row still open and not the newest one
// confirmed.
void StationPublisher::State::settleAcknowledged(const std::vector<int>& messageIds)
{
    for (int messageId : messageIds) {
        const auto found = inFlight.find(messageId);
        if (found == inFlight.end())
            continue; // a state or an answer
        // Erases through the iterator to remove a single copy. Erasing by value would drop the row
        // and its picture together, and the row would count as sent before both were taken.
        if (auto one = unacked.find(found->second); one != unacked.end())
            unacked.erase(one);
        inFlight.erase(found);
    }
    // Acknowledged up to the oldest row still in flight.
    const std::int64_t upTo = unacked.empty() ? lastQueued : *unacked.begin() - 1;
    // Say row 10 went with a picture and row 11 without: unacked is {10, 10, 11}. One
    // acknowledgement for 10 gives 9, the second gives 10, and after 11 the set is empty and
    // lastQueued, 11, applies. The file is written once for the whole batch.
    if (upTo > lastAcked) {
        lastAcked = upTo;
        keepAcknowledged();
    }
}

// Called by start() before the worker runs, by the worker itself and by the destructor after the
// join, so lastAcked needs no lock while the counter does. If the file cannot be written, sending
// goes on, and a restart repeats rows from the older position.
void StationPublisher::State::keepAcknowledged()
{
    const auto file = mqttSentFile(setup.stationFolder);
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    if (!replaceFileWhole(file, std::to_string(lastAcked) + "\n"))
        writeErrorLog("MQTT 发送位置无法保存 " + file.string());
    std::lock_guard lock(mutex);
    counters.lastAcknowledged = lastAcked;
}

// Publishes one complete message per lane, so a receiver needs no earlier message to understand
// it.
void StationPublisher::State::sendStates(bool)
{
    const std::int64_t nowMs = now();
    // Lane changes can call this many times a second; in between, the alarms of the last read are
    // shown again.
    if (nowMs - alarmsReadMs >= kAlarmsEveryMs) {
        std::string error;
        // An alarm older than a day is the journal view's business, not the wall's.
        alarms = openAlarms(database, nowMs - 24LL * 3600 * 1000, &error);
        alarmsReadMs = nowMs;
    }
    std::array<LaneSnapshot, 2> shown;
    {
        // Copied so that the lock is free again before the messages are built and published.
        std::lock_guard lock(mutex);
        shown = lanes;
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const JournalLane lane = i == 0 ? JournalLane::Arrival : JournalLane::Leave;
        const LaneSnapshot& s = shown[i];
        Json state;
        state["site"] = setup.site;
        state["station"] = setup.station;
        state["lane"] = std::string(journalLaneName(lane));
        state["time"] = nowMs;
        state["plate"] = s.plate;
        state["status"] = s.status;
        state["weight"] = optionalNumber(s.weight);
        state["stable"] = s.stable ? Json(*s.stable) : Json(nullptr);
        Json curtains = Json::array();
        for (const auto& c : s.curtains)
            curtains.push_back(c ? Json(*c ? "1" : "0") : Json(nullptr));
        state["curtains"] = curtains;
        // The camera's relay opens the barrier and the barrier closes by itself; the station
        // knows only when it opened it.
        const std::int64_t opened = gateOpenedMs[i];
        // Opened at 50000, the barrier reads "open" up to 59999 and "unknown" from 60000 on. It is
        // never reported as closed, because nothing here learns of that.
        state["barrier"] = opened > 0 && nowMs - opened < kBarrierOpenMs ? "open" : "unknown";
        Json open = Json::array();
        for (const OpenAlarm& alarm : alarms) {
            if (alarm.lane != lane)
                continue;
            open.push_back(Json{{"id", alarm.id}, {"kind", alarmKindOf(alarm.id)}, {"plate", alarm.plate},
                                {"text", alarm.text}, {"time", alarm.timeMs}});
        }
        state["alarms"] = open;
        const std::string topic = prefix + "/lane/" + std::string(journalLaneName(lane)) + "/state";
        if (client->publish(topic, state.dump(-1, ' ', false, Json::error_handler_t::replace), 0, true)) {
            std::lock_guard lock(mutex);
            ++counters.statesSent;
        }
    }
    // Every call restarts the interval, also one caused by a change, so the periodic message
    // follows stateEvery after the last one.
    nextState = std::chrono::steady_clock::now() + setup.stateEvery;
}

// Runs on the worker's thread, so the setup.journal callback must accept calls from there. Without
// the callback nothing is recorded and commands work as before.
void StationPublisher::State::journal(JournalLane lane, const std::string& code, const std::string& text)
{
    if (!setup.journal)
        return;
    JournalEntry entry;
    entry.timeMs = now();
    entry.lane = lane;
    entry.kind = JournalKind::RemoteCommand;
    entry.code = code;
    entry.text = text;
    setup.journal(std::move(entry));
}

// Ends a command: one reply, one journal row with the command id as its code, and one counter. The
// row and the counter do not depend on the reply being taken, so the outcome is on record even
// when the connection is down.
void StationPublisher::State::answer(const std::string& id, const CommandOutcome& outcome, JournalLane lane,
                                     const std::string& what)
{
    Json result{{"id", id}, {"ok", outcome.ok}, {"text", outcome.text}, {"time", now()}};
    client->publish(prefix + "/cmd/result", result.dump(-1, ' ', false, Json::error_handler_t::replace), 1, false);
    journal(lane, id, what + (outcome.ok ? " 完成: " : " 未执行: ") + outcome.text);
    std::lock_guard lock(mutex);
    if (outcome.ok)
        ++counters.commandsAccepted;
    else
        ++counters.commandsRefused;
}

// Checks run from form to meaning: JSON, id, fields, operator, time, action, lane, age, replay,
// then the details of the action. Each failure is answered at once through `refuse`; success posts
// the command and leaves the answer to checkPending().
void StationPublisher::State::handleCommand(const std::string& payload)
{
    const Json command = Json::parse(payload, nullptr, false);
    std::string id;
    if (command.is_object() && command.contains("id") && command["id"].is_string())
        id = command["id"].get<std::string>();
    const auto refuse = [&](const std::string& why, JournalLane lane = JournalLane::None,
                            const std::string& what = "远程指令") {
        // An id that is no id is not echoed: it could be anything.
        const std::string shownId = !id.empty() && id.size() <= kLongestCommandId ? boundedText(id, kLongestCommandId) : "";
        answer(shownId, {false, why}, lane, what);
    };
    if (!command.is_object())
        return refuse("指令格式错误");
    if (id.empty() || id.size() > kLongestCommandId || sanitizeUtf8(id) != id)
        return refuse("指令编号无效");
    // A missing key reads as empty text, which the later checks judge by action; a key of another
    // type gives nullopt and refuses the whole command.
    const auto text = [&](const char* key) -> std::optional<std::string> {
        if (!command.contains(key))
            return std::string();
        if (!command[key].is_string())
            return std::nullopt;
        return command[key].get<std::string>();
    };
    const auto operatorName = text("operator");
    const auto action = text("action");
    const auto laneName = text("lane");
    const auto alarm = text("alarm");
    const auto say = text("text");
    if (!operatorName || !action || !laneName || !alarm || !say)
        return refuse("指令格式错误");
    const std::string who = boundedText(*operatorName, kLongestOperatorCharacters);
    if (who.empty() || who.find_first_not_of(" \t") == std::string::npos)
        return refuse("缺少操作员");
    if (!command.contains("time") || !(command["time"].is_number_integer() || command["time"].is_number_unsigned()))
        return refuse("指令时间无效");
    // An unsigned value beyond INT64_MAX would turn negative in the cast and look expired; held at
    // the maximum it is refused as ahead of time.
    const std::int64_t time = command["time"].is_number_unsigned()
        ? static_cast<std::int64_t>(std::min<std::uint64_t>(command["time"].get<std::uint64_t>(), INT64_MAX))
        : command["time"].get<std::int64_t>();

    LaneCommand posted;
    // An unknown or missing lane name becomes None and is refused below. openEntry and openExit
    // set the lane themselves, so whatever name came with them has no effect.
    JournalLane lane = journalLaneFromName(*laneName).value_or(JournalLane::None);
    if (*action == "openEntry") {
        posted.kind = LaneCommandKind::OpenBarrier;
        lane = JournalLane::Arrival;
    } else if (*action == "openExit") {
        posted.kind = LaneCommandKind::OpenBarrier;
        lane = JournalLane::Leave;
    } else if (*action == "say") {
        posted.kind = LaneCommandKind::Say;
    } else if (*action == "accept") {
        posted.kind = LaneCommandKind::Accept;
    } else if (*action == "refuse") {
        posted.kind = LaneCommandKind::Refuse;
    } else if (*action == "acknowledge") {
        posted.kind = LaneCommandKind::Acknowledge;
    } else if (*action == "clearLane") {
        posted.kind = LaneCommandKind::ClearLane;
    } else {
        return refuse("未知指令");
    }
    const std::string what = std::string(laneCommandLabel(posted.kind)) + " 操作员 " + who;
    if (lane == JournalLane::None)
        return refuse("车道无效", lane, what);
    const std::int64_t nowMs = now();
    // Both directions are limited, since the sender's clock may be wrong either way. With 60000
    // allowed, a command stamped 70000 before now is expired and one stamped 70000 after now is
    // too far ahead.
    const std::int64_t age = nowMs - time;
    const std::int64_t allowed = setup.commandAge.count();
    if (age > allowed)
        return refuse("指令已过期", lane, what);
    if (age < -allowed)
        return refuse("指令时间超前", lane, what);
    // Comes after the age check, so expired commands leave no id behind, and before the checks of
    // the details, so a command refused for its text has used up its id: a corrected one needs a
    // new id. A second delivery of the same message is stopped here as well.
    const auto fresh = seen->remember(id, nowMs);
    if (!fresh)
        return refuse("指令无法登记", lane, what);
    if (!*fresh)
        return refuse("指令重复", lane, what);
    if (!setup.commands)
        return refuse("本站未开启远程指令", lane, what);
    switch (posted.kind) {
    case LaneCommandKind::Accept:
    case LaneCommandKind::Refuse:
    case LaneCommandKind::Acknowledge:
        if (alarm->empty() || alarm->size() > 200 || sanitizeUtf8(*alarm) != *alarm)
            return refuse("缺少报警编号", lane, what);
        posted.target = *alarm;
        break;
    case LaneCommandKind::Say: {
        const std::string shown = boundedText(*say, kLongestSayCharacters + 1);
        if (shown.find_first_not_of(" \t\r\n") == std::string::npos)
            return refuse("播报内容为空", lane, what);
        // Comparing with the cut text refuses more than 40 characters and also broken UTF-8, since
        // either makes the two differ. The text is then passed on unchanged.
        if (boundedText(*say, kLongestSayCharacters) != *say)
            return refuse("播报内容过长", lane, what);
        // Control characters would reach the display's frames.
        if (std::any_of(say->begin(), say->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            return refuse("播报内容无效", lane, what);
        posted.target = *say;
        break;
    }
    case LaneCommandKind::OpenBarrier:
    case LaneCommandKind::ClearLane:
        break;
    }
    posted.lane = lane;
    posted.operatorName = who;
    posted.source = "central";
    posted.postedMs = nowMs;
    // An alarm's decision goes to the instance that holds the truck (its mode in the alarm row).
    if (!posted.target.empty() && posted.kind != LaneCommandKind::Say) {
        std::string error;
        // The same one-day span as in sendStates(), so the alarms that can be decided are the ones
        // the lane states list.
        for (const OpenAlarm& open : openAlarms(database, nowMs - 24LL * 3600 * 1000, &error))
            if (open.id == posted.target) {
                posted.owner = open.mode;
                posted.plate = open.plate;
            }
        // No owner means that no open alarm has this id. Without an owner the decision could not
        // be directed to the instance holding the truck, so nothing is posted.
        if (posted.owner.empty())
            return refuse("报警不存在或已处理", lane, what);
    }
    std::string error;
    if (!postLaneCommand(database, posted, &error)) {
        writeErrorLog("MQTT 远程指令无法送达车道 " + error);
        return refuse("指令无法送达车道", lane, what);
    }
    // This records acceptance in the journal and sends no reply; the sender hears once, when a
    // lane has taken the command or the wait is over.
    journal(lane, id, what + " 已受理");
    pending.push_back({id, posted.id, lane, what, who, std::chrono::steady_clock::now() + setup.commandTimeout});
}

// Answers the posted commands that a lane has taken or that ran out of time. Taking and
// withdrawing can cross: if a lane takes the command just after the first look, the withdrawal
// fails, and the second look finds the taker and reports success.
void StationPublisher::State::checkPending()
{
    if (pending.empty())
        return;
    std::vector<PendingCommand> still;
    for (PendingCommand& command : pending) {
        std::string error;
        const auto takenBy = laneCommandTakenBy(database, command.channelId, &error);
        // Three cases differ here: no value means the channel could not be read, an empty one that
        // nobody has taken the command, and "withdrawn" that it was taken back and not carried
        // out.
        if (takenBy && !takenBy->empty() && *takenBy != "withdrawn") {
            answer(command.id, {true, "已执行"}, command.lane, command.action);
            continue;
        }
        // Until the deadline an unread channel and an untaken command are treated alike: both stay
        // for the next poll.
        if (std::chrono::steady_clock::now() < command.deadline) {
            still.push_back(std::move(command));
            continue;
        }
        // Nobody took it: taken back, so a lane instance that starts later never acts on it.
        if (withdrawLaneCommand(database, command.channelId, now(), &error))
            answer(command.id, {false, "车道未响应"}, command.lane, command.action);
        else if (const auto by = laneCommandTakenBy(database, command.channelId); by && !by->empty())
            answer(command.id, {true, "已执行"}, command.lane, command.action);
        else
            still.push_back(std::move(command)); // the channel cannot be read now; tried again
    }
    pending = std::move(still);
}

} // namespace station
