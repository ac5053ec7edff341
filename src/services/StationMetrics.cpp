/*
 * Turns the shared journal and this process's own measurements into Prometheus text and a health
 * JSON, and serves both over HTTP. Backend calls, scale failures and camera states go into the
 * registry as they are reported, while journal figures are read only when a scrape asks:
 * readTally() adds the rows written since the previous scrape to running totals. m_mutex is held
 * for a whole scrape, so scrapes take turns and share those totals; the window watchdog has a
 * separate lock. MetricsServer answers from its own threads, so it must be stopped before the
 * metrics it refers to are destroyed.
 */
#include "services/StationMetrics.h"

#include "services/LaneCommands.h"

#include "services/DailyLog.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

namespace station {

// What one scrape works from: a copy of the running totals, and the lane states read afresh from
// the journal.
struct StationMetrics::Tally {
    // (lane, kind, code) -> rows since the Monitor started
    StationMetrics::Totals rows;
    std::map<std::string, int> laneState; // lane -> 0 idle, 1 admitted, 2 weighed
};

namespace {

// These names must match the journal's lane column. They also seed the per-lane figures, so both
// lanes are reported before their first row exists.
constexpr const char* kLanes[] = {"arrival", "leave"};

// A read-only connection for one scrape; the journal may not exist yet.
class JournalReader {
public:
    // A missing or unreadable journal leaves db() null, which callers must test. Checking for the
    // file first is cheap, and the open flag never creates one.
    explicit JournalReader(const std::filesystem::path& file)
    {
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)
            || sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            // SQLite usually hands out a handle even when opening fails, so it has to be closed
            // here too; closing null does nothing.
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            return;
        }
        // Lets a read wait up to 200 ms for a lock instead of failing at once, without holding the
        // scrape up for long.
        sqlite3_busy_timeout(m_db, 200);
    }
    ~JournalReader() { sqlite3_close_v2(m_db); }
    JournalReader(const JournalReader&) = delete;
    JournalReader& operator=(const JournalReader&) = delete;

    sqlite3* db() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

std::string columnText(sqlite3_stmt* statement, int column)
{
    // SQL NULL comes back as a null pointer, which must not reach std::string; it reads as empty
    // text here.
    const auto* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type)
{
    prometheus::MetricFamily f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.type = type;
    return f;
}

// The family's type decides which field is filled, so it must be set before values are added.
// Types other than Counter are stored as gauges.
void addValue(prometheus::MetricFamily& f, std::vector<prometheus::ClientMetric::Label> labels, double value)
{
    prometheus::ClientMetric metric;
    metric.label = std::move(labels);
    if (f.type == prometheus::MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    f.metric.push_back(std::move(metric));
}

const char* laneStateName(int state)
{
    switch (state) {
    case 1:
        return "admitted";
    case 2:
        return "weighed";
    default:
        return "idle";
    }
}

// Gives the failure label, or an empty string for success. A transport error wins over the status;
// without one, 400 and above fail, so 503 gives "http_503" while 302 counts as success.
std::string failureKindOf(const HttpResponse& response)
{
    switch (response.error) {
    case HttpErrorKind::None:
        break;
    case HttpErrorKind::Unreachable:
        return "unreachable";
    case HttpErrorKind::TimedOut:
        return "timeout";
    case HttpErrorKind::ReplyTooLarge:
        return "too_large";
    case HttpErrorKind::BadUrl:
        return "bad_url";
    case HttpErrorKind::Tls:
        return "tls";
    case HttpErrorKind::Transfer:
        return "transfer";
    }
    if (response.status >= 400)
        return "http_" + std::to_string(response.status);
    return {};
}

// The operation of a backend URL: its last path part ("…/api/weigh/json/arrive" -> "arrive"),
// cut to a short word so a strange URL cannot make a label of any size.
std::string operationOf(const std::string& url)
{
    // The query goes first, since it may contain slashes of its own, then trailing slashes, which
    // would leave an empty last part. "/api/arrive/?a=1/2" becomes "/api/arrive/", then
    // "/api/arrive", and gives "arrive".
    std::string path = url.substr(0, url.find_first_of("?#"));
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is
    // taken.
    std::string last = path.substr(path.find_last_of('/') + 1);
    std::string clean;
    for (char c : last)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_')
            clean += c;
    return clean.substr(0, 32);
}

} // namespace

StationMetrics::StationMetrics(std::filesystem::path stationFolder, std::string version)
    : m_stationFolder(std::move(stationFolder))
    , m_version(std::move(version))
    , m_registry(std::make_shared<prometheus::Registry>())
{
    // Counting starts behind the newest row already stored, so old history does not appear as new
    // trucks. An empty table gives NULL, read as 0, and a missing journal leaves 0 as well; rows
    // written later then count from the first.
    JournalReader reader(journalDatabase(m_stationFolder));
    sqlite3_stmt* statement = nullptr;
    if (reader.db() && sqlite3_prepare_v2(reader.db(), "SELECT max(id) FROM journal", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        m_lastId = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);

    // The registry owns the families, so these pointers stay valid as long as m_registry does.
    m_backendSeconds = &prometheus::BuildHistogram()
                            .Name("station_backend_call_seconds")
                            .Help("Backend calls of this instance by operation, in seconds")
                            .Register(*m_registry);
    m_backendFailures = &prometheus::BuildCounter()
                             .Name("station_backend_failures_total")
                             .Help("Backend calls of this instance that failed, by operation and kind")
                             .Register(*m_registry);
    // Add({}) creates the one unlabelled counter now, so it is reported as 0 before the first
    // failure. The labelled families gain a series only when a label set is first used.
    m_scaleFailures = &prometheus::BuildCounter()
                           .Name("station_scale_reading_failures_total")
                           .Help("Readings of the local scale service that failed")
                           .Register(*m_registry)
                           .Add({});
    m_cameraOnline = &prometheus::BuildGauge()
                          .Name("station_camera_online")
                          .Help("1 when the camera answered the last status check")
                          .Register(*m_registry);
}

StationMetrics::~StationMetrics() = default;

void StationMetrics::backendCall(const std::string& operation, double seconds, const std::string& failureKind)
{
    // Upper bounds in seconds. A call of 0.3 s is counted in the 0.5 bucket and those above it;
    // one longer than 15 s only in the implicit +Inf bucket. Add() returns the existing series for
    // known labels, so the bounds matter only when an operation is first seen.
    static const prometheus::Histogram::BucketBoundaries kBuckets{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 15};
    m_backendSeconds->Add({{"operation", operation}}, kBuckets).Observe(seconds);
    if (!failureKind.empty())
        m_backendFailures->Add({{"operation", operation}, {"kind", failureKind}}).Increment();
}

void StationMetrics::scaleReadingFailed()
{
    m_scaleFailures->Increment();
}

void StationMetrics::cameraOnline(int camera, bool online)
{
    m_cameraOnline->Add({{"camera", std::to_string(camera)}}).Set(online ? 1 : 0);
}

// The callback runs while m_mutex is held by a scrape, so it must not call metricsText(),
// healthJson() or this setter: the mutex is not recursive and the thread would block itself.
void StationMetrics::setJournalCounters(std::function<JournalCounters()> counters)
{
    std::lock_guard lock(m_mutex);
    m_journalCounters = std::move(counters);
}

void StationMetrics::windowResponded(double stallSeconds)
{
    std::lock_guard lock(m_windowMutex);
    m_windowAnswered = std::chrono::steady_clock::now();
    m_windowStallMax = std::max(m_windowStallMax, stallSeconds);
}

// The caller must hold m_mutex, because this moves m_totals and m_lastId forward. Both /metrics
// and /health do so; neither takes rows away from the other, since each gets a copy of the same
// totals.
StationMetrics::Tally StationMetrics::readTally()
{
    Tally tally;
    for (const char* lane : kLanes)
        tally.laneState[lane] = 0;
    JournalReader reader(journalDatabase(m_stationFolder));
    // With no readable journal the totals keep their last values instead of falling to 0, which
    // Prometheus would take for a counter reset. Both lanes then show as idle.
    if (!reader.db()) {
        tally.rows = m_totals;
        return tally;
    }
    // Only the rows written since the last scrape are counted, so that a scrape after months
    // costs what it costs on the first day; one read transaction, so that the rows counted and
    // the id they end at agree.
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_exec(reader.db(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(reader.db(), "SELECT max(id) FROM journal", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW) {
        // Top is the upper limit of the count below. With m_lastId at 120 and top at 125, rows 121
        // to 125 are counted, and the next scrape starts after 125.
        const std::int64_t top = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        statement = nullptr;
        // A journal emptied by its prune numbers its rows from 1 again.
        const std::int64_t from = top < m_lastId ? 0 : m_lastId;
        // Counts are gathered here first, so that a read failing half-way leaves m_totals
        // untouched.
        std::map<std::tuple<std::string, std::string, std::string>, double> added;
        // For a code "x-jump-7" the inner substr gives "jump-7", its dash stands at position 5,
        // and the first 4 characters give "jump". Other kinds keep their code whole.
        if (sqlite3_prepare_v2(reader.db(),
                               // An alarm counts by its kind, the second part of its id.
                               "SELECT lane, kind, CASE WHEN kind = 'alarm' THEN substr(substr(code, instr(code, '-') + 1), "
                               "1, instr(substr(code, instr(code, '-') + 1), '-') - 1) ELSE code END, count(*) FROM journal "
                               "WHERE id > ? AND id <= ? AND kind IN "
                               "('admitted','weighed','refused','ticketPrinted','ticketFailed','alarm') GROUP BY 1, 2, 3",
                               -1, &statement, nullptr)
            == SQLITE_OK) {
            sqlite3_bind_int64(statement, 1, from);
            sqlite3_bind_int64(statement, 2, top);
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(statement)) == SQLITE_ROW)
                added[{columnText(statement, 0), columnText(statement, 1), columnText(statement, 2)}] +=
                    static_cast<double>(sqlite3_column_int64(statement, 3));
            // A read cut short counts nothing: the same rows come again with the next scrape.
            if (step == SQLITE_DONE) {
                for (const auto& [key, count] : added)
                    m_totals[key] += count;
                // Moves only together with the totals: advancing it without them would lose rows,
                // and adding without advancing it would count rows twice.
                m_lastId = top;
            }
        }
    }
    // Releases whichever statement is still held, including the max(id) one when its step gave no
    // row. After a failed prepare the pointer is null and nothing happens.
    sqlite3_finalize(statement);
    // Ends the snapshot. The lane states below are read after it, so they may already reflect a
    // row that the totals pick up with the next scrape.
    sqlite3_exec(reader.db(), "COMMIT", nullptr, nullptr, nullptr);
    tally.rows = m_totals;
    statement = nullptr;
    if (sqlite3_prepare_v2(reader.db(),
                           "SELECT kind FROM journal WHERE lane = ? AND kind IN ('admitted','weighed','laneCleared') "
                           "ORDER BY id DESC LIMIT 1",
                           -1, &statement, nullptr)
        == SQLITE_OK) {
        for (const char* lane : kLanes) {
            // A statement that has been stepped refuses new bindings until it is reset, so the
            // second lane would otherwise be queried with the first lane's name.
            sqlite3_reset(statement);
            sqlite3_bind_text(statement, 1, lane, -1, SQLITE_STATIC);
            // The newest of the three kinds decides: admitted gives 1, weighed 2, laneCleared 0. A
            // lane with no such row keeps the 0 set at the start.
            if (sqlite3_step(statement) == SQLITE_ROW) {
                const std::string kind = columnText(statement, 0);
                tally.laneState[lane] = kind == "admitted" ? 1 : kind == "weighed" ? 2 : 0;
            }
        }
    }
    sqlite3_finalize(statement);
    return tally;
}

// Combines the registry's own families with ones built afresh from the journal, the counters and
// the watchdog. The lock is held to the end, so a slow journal read delays other scrapes but not
// windowResponded().
std::string StationMetrics::metricsText()
{
    std::lock_guard lock(m_mutex);
    std::vector<prometheus::MetricFamily> families = m_registry->Collect();
    using prometheus::MetricType;

    auto up = family("station_up", "1 while the station answers", MetricType::Gauge);
    addValue(up, {}, 1);
    auto build = family("station_build_info", "The station's build version", MetricType::Gauge);
    addValue(build, {{"version", m_version}}, 1);

    const Tally tally = readTally();
    auto state = family("station_lane_state", "Lane state: 0 idle, 1 admitted, 2 weighed", MetricType::Gauge);
    for (const auto& [lane, value] : tally.laneState)
        addValue(state, {{"lane", lane}}, value);
    auto admitted = family("station_trucks_admitted_total", "Trucks admitted onto the scale", MetricType::Counter);
    auto weighed = family("station_trucks_weighed_total", "Accepted weighings", MetricType::Counter);
    auto refused = family("station_trucks_refused_total", "Refusals by the backend, by code", MetricType::Counter);
    auto printed = family("station_tickets_printed_total", "Tickets printed", MetricType::Counter);
    auto failed = family("station_tickets_failed_total", "Tickets that could not be printed", MetricType::Counter);
    auto alarms = family("station_alarms_total", "Alarms raised by the scale checks, by kind", MetricType::Counter);
    auto openAlarmsGauge = family("station_alarms_open", "Alarms not yet decided, by lane", MetricType::Gauge);
    // The known kinds start at 0, so their series exist before the first alarm; another kind found
    // in the journal adds its own entry.
    std::map<std::string, double> alarmsByKind{
        {std::string(kJumpAlarm.name), 0}, {std::string(kTareAlarm.name), 0}, {std::string(kZeroAlarm.name), 0}};
    std::map<std::string, double> admittedByLane, weighedByLane, printedByLane, failedByLane;
    for (const char* lane : kLanes)
        admittedByLane[lane] = weighedByLane[lane] = printedByLane[lane] = failedByLane[lane] = 0;
    // The key includes the code, so one lane's figure can be spread over several entries: weighed
    // rows of 3 under one code and 2 under another add up to 5. Refusals keep the code as a label,
    // so each entry becomes a series directly.
    for (const auto& [key, count] : tally.rows) {
        const auto& [lane, kind, code] = key;
        if (kind == "admitted")
            admittedByLane[lane] += count;
        else if (kind == "weighed")
            weighedByLane[lane] += count;
        else if (kind == "ticketPrinted")
            printedByLane[lane] += count;
        else if (kind == "ticketFailed")
            failedByLane[lane] += count;
        else if (kind == "refused")
            addValue(refused, {{"lane", lane}, {"code", code}}, count);
        else if (kind == "alarm")
            alarmsByKind[code] += count;
    }
    for (const auto& [kind, count] : alarmsByKind)
        addValue(alarms, {{"kind", kind}}, count);
    // Open: raised within the last day and not yet decided by the lane's instance.
    const std::int64_t dayAgoMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()
        - 24LL * 3600 * 1000;
    // Starting from 0 makes the gauge drop back to 0 once the last alarm is decided, instead of
    // its series disappearing.
    std::map<std::string, double> openByLane{{"arrival", 0}, {"leave", 0}};
    for (const OpenAlarm& alarm : openAlarms(journalDatabase(m_stationFolder), dayAgoMs))
        openByLane[std::string(journalLaneName(alarm.lane))] += 1;
    for (const auto& [lane, count] : openByLane)
        addValue(openAlarmsGauge, {{"lane", lane}}, count);
    for (const char* lane : kLanes) {
        addValue(admitted, {{"lane", lane}}, admittedByLane[lane]);
        addValue(weighed, {{"lane", lane}}, weighedByLane[lane]);
        addValue(printed, {{"lane", lane}}, printedByLane[lane]);
        addValue(failed, {{"lane", lane}}, failedByLane[lane]);
    }

    // Until a callback is set, the journal figures are reported as 0.
    const JournalCounters journal = m_journalCounters ? m_journalCounters() : JournalCounters{};
    auto writeFailures = family("station_journal_write_failures_total", "Journal writes of this instance that failed",
                                MetricType::Counter);
    addValue(writeFailures, {}, static_cast<double>(journal.writeFailures));
    auto waiting = family("station_journal_rows_waiting", "Journal rows kept in memory until they can be written",
                          MetricType::Gauge);
    addValue(waiting, {}, static_cast<double>(journal.pending));
    auto lost = family("station_journal_rows_lost_total", "Journal rows dropped from a full waiting list",
                       MetricType::Counter);
    addValue(lost, {}, static_cast<double>(journal.lost));

    auto logLost = family("station_log_lost_entries_total",
                          "Daily log entries of this instance that could not be written (disk full, read-only)",
                          MetricType::Counter);
    addValue(logLost, {}, static_cast<double>(dailyLogLostEntries()));

    // The watchdog ticks every kWindowWatchdogPeriod; a scrape during a stall sees it growing.
    double stallNow = 0;
    double stallMaxSeen = 0;
    {
        std::lock_guard windowLock(m_windowMutex);
        // Before the first answer there is nothing to measure from, so the stall stays 0. Later
        // the normal period is subtracted: an answer 350 ms ago gives 0.25 s, and one 60 ms ago is
        // clamped to 0.
        if (m_windowAnswered) {
            const auto since = std::chrono::steady_clock::now() - *m_windowAnswered;
            stallNow = std::max(0.0, std::chrono::duration<double>(since - kWindowWatchdogPeriod).count());
        }
        stallMaxSeen = m_windowStallMax;
    }
    auto stall = family("station_window_stall_seconds",
                        "How long the window thread has not handled events now (beyond its watchdog period)",
                        MetricType::Gauge);
    addValue(stall, {}, stallNow);
    auto stallMax = family("station_window_stall_seconds_max",
                           "The longest time the window thread did not handle events since the start",
                           MetricType::Gauge);
    // The stored maximum is updated only when the window answers, so a stall still under way has
    // to be compared here to show up.
    addValue(stallMax, {}, std::max(stallMaxSeen, stallNow));

    // Only families listed here reach the output. They are moved from, so their values must be
    // complete by this point.
    for (auto* f : {&up, &build, &state, &admitted, &weighed, &refused, &printed, &failed, &alarms, &openAlarmsGauge,
                    &writeFailures, &waiting, &lost, &logLost, &stall, &stallMax})
        families.push_back(std::move(*f));
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

// Reads the same tally as metricsText() and therefore also advances the running totals. Ordered
// JSON keeps the keys in the order they are added.
std::string StationMetrics::healthJson()
{
    std::lock_guard lock(m_mutex);
    const Tally tally = readTally();
    const JournalCounters journal = m_journalCounters ? m_journalCounters() : JournalCounters{};
    nlohmann::ordered_json health{{"up", true}, {"version", m_version}};
    for (const auto& [lane, value] : tally.laneState)
        health["lanes"][lane] = laneStateName(value);
    // Created as an object so that a station with no camera status yet reports {} and not null.
    nlohmann::ordered_json cameras = nlohmann::ordered_json::object();
    // The registry is the only place where camera states are kept, so they are read back from it.
    // The family has a single label, the camera number, which makes front() the key; the gauge is
    // set to exactly 1 or 0, so comparing with 1 is exact.
    for (const prometheus::MetricFamily& f : m_registry->Collect())
        if (f.name == "station_camera_online")
            for (const auto& metric : f.metric)
                cameras[metric.label.front().value] = metric.gauge.value == 1;
    health["cameras"] = cameras;
    health["journalWriteFailures"] = journal.writeFailures;
    health["journalRowsWaiting"] = journal.pending;
    return health.dump();
}

MeasuredTransport::MeasuredTransport(HttpTransport& inner, StationMetrics& metrics,
                                     std::function<bool(const std::string&)> isBackend,
                                     std::function<bool(const std::string&)> isScale)
    : m_inner(inner)
    , m_metrics(metrics)
    , m_isBackend(std::move(isBackend))
    , m_isScale(std::move(isScale))
{
}

// Passes the reply on unchanged and measures around the inner call, on the steady clock so that a
// wall clock change cannot distort the time. A URL that both predicates accept counts as a backend
// call only.
HttpResponse MeasuredTransport::post(const HttpRequest& request)
{
    const auto start = std::chrono::steady_clock::now();
    HttpResponse response = m_inner.post(request);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string failure = failureKindOf(response);
    if (m_isBackend && m_isBackend(request.url))
        m_metrics.backendCall(operationOf(request.url), seconds, failure);
    else if (m_isScale && m_isScale(request.url)) {
        // A reply of the service that reports no weight is a failed reading too.
        const nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
        // Parsing without exceptions turns a malformed body into a value that is no object, so it
        // counts as no weight. {"code":0} and {"code":"0"} pass; {"code":5} or a body without a
        // code is a failed reading. A failed exchange is already covered by failure, so one reply
        // counts once at most.
        const bool noWeight = failure.empty()
            && !(reply.is_object() && reply.contains("code") && (reply["code"] == 0 || reply["code"] == "0"));
        if (!failure.empty() || noWeight)
            m_metrics.scaleReadingFailed();
    }
    return response;
}

// Keeps the HTTP library out of the header. The thread runs the server's loop, so it has to be
// joined before the two are destroyed.
struct MetricsServer::Impl {
    httplib::Server server;
    std::thread thread;
};

// The handlers keep a reference to the metrics, which must outlive this server. They run on the
// HTTP library's threads, hence the locking inside the metrics.
MetricsServer::MetricsServer(StationMetrics& metrics)
    : m_impl(std::make_unique<Impl>())
{
    // Without the library's default SO_REUSEPORT: a second program must not share the port
    // and receive half of the scrapes.
    m_impl->server.set_socket_options([](socket_t sock) {
        // SO_REUSEADDR still lets a restarted station bind its port while old connections are
        // closing.
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    m_impl->server.Get("/metrics", [&metrics](const httplib::Request&, httplib::Response& response) {
        response.set_content(metrics.metricsText(), "text/plain; version=0.0.4; charset=utf-8");
    });
    m_impl->server.Get("/health", [&metrics](const httplib::Request&, httplib::Response& response) {
        response.set_content(metrics.healthJson(), "application/json");
    });
}

MetricsServer::~MetricsServer()
{
    stop();
}

// Returns the port actually bound, which matters for port 0, where the system picks a free one.
// Not to be called again while running: assigning to a joinable std::thread terminates the
// program.
Result<int> MetricsServer::start(const std::string& address)
{
    std::string host = "127.0.0.1";
    std::string port = address;
    // The last colon separates the port. "9100" and ":9100" both mean the loopback address, while
    // "host:9100" binds to that host.
    if (const auto colon = address.rfind(':'); colon != std::string::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        if (host.empty())
            host = "127.0.0.1";
    }
    int number = -1;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole text must be a number: "91x" stops before the end and is refused, as are an empty
    // port, "-1" and 65536.
    if (error != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535)
        return Error{1, "监控地址无效: " + address};
    // Binding happens on the caller's thread, before the loop starts, so that a port already taken
    // is returned as an error.
    int bound = number;
    if (number == 0)
        bound = m_impl->server.bind_to_any_port(host);
    else if (!m_impl->server.bind_to_port(host, number))
        bound = -1;
    if (bound <= 0)
        return Error{2, "监控地址无法监听: " + address};
    m_impl->thread = std::thread([this] { m_impl->server.listen_after_bind(); });
    // A stop before the loop runs would be lost and the join would wait for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for the loop to report itself running, but for 5 seconds at most, so that a loop that
    // fails to start cannot block the caller.
    while (!m_impl->server.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bound;
}

void MetricsServer::stop()
{
    // Makes this a no-op before start() and on a repeated call, such as the destructor's after an
    // explicit stop.
    if (!m_impl->thread.joinable())
        return;
    m_impl->server.stop();
    // Returns only once the loop has ended, so afterwards the thread no longer uses the server.
    m_impl->thread.join();
}

} // namespace station
