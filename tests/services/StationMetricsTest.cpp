/*
 * Checks the station's Prometheus figures, from the journal rows and direct calls that feed them
 * to the text a scrape receives. Rows reach the metrics through the station folder shared with the
 * journal; the journal's own counters come through a callback, and backend calls, cameras and
 * window stalls are reported by method calls. Some tests read metricsText() directly, others go
 * through MetricsServer over HTTP, and one starts a real Prometheus process to query the result. A
 * StationMetrics object has to exist before the rows it should count, since rows recorded earlier
 * do not enter its totals.
 */
#include "services/StationMetrics.h"
#include "services/LaneCommands.h"

#include "support/FakeClock.h"
#include "support/TempStation.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace station::test {
namespace {

using namespace std::chrono_literals;

JournalEntry row(JournalLane lane, JournalKind kind, const std::string& code = "")
{
    JournalEntry e;
    e.lane = lane;
    e.plate = "闽D12345";
    e.kind = kind;
    e.code = code;
    return e;
}

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves sin_port at 0, which makes bind pick a free port; getsockname
    // then reads back which one. The socket is closed before returning so that Prometheus can bind
    // the number itself.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Debian's prometheus server, scraping one target on loopback every second.
class PrometheusServer {
public:
    PrometheusServer(const std::filesystem::path& folder, int targetPort)
        : m_port(freeLoopbackPort())
    {
        const std::filesystem::path config = folder / "prometheus.yml";
        std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                 "scrape_configs:\n  - job_name: station\n    static_configs:\n"
                                 "      - targets: ['127.0.0.1:"
                              << targetPort << "']\n";
        // These strings need names: argv holds pointers into them, which have to stay valid until
        // posix_spawnp returns. The final nullptr marks the end of the list.
        const std::string configArg = "--config.file=" + config.string();
        const std::string storageArg = "--storage.tsdb.path=" + (folder / "tsdb").string();
        const std::string listenArg = "--web.listen-address=127.0.0.1:" + std::to_string(m_port);
        const std::string logArg = "--log.level=error";
        std::vector<char*> argv{const_cast<char*>("prometheus"), const_cast<char*>(configArg.c_str()),
                                const_cast<char*>(storageArg.c_str()), const_cast<char*>(listenArg.c_str()),
                                const_cast<char*>(logArg.c_str()), nullptr};
        // posix_spawnp returns an error number and leaves the pid unspecified on failure, so m_pid
        // goes back to -1, which started() and the destructor take as no process.
        if (posix_spawnp(&m_pid, "prometheus", nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
    }
    ~PrometheusServer()
    {
        // The guard matters: kill with -1 would signal every process the user may signal. Waiting
        // after SIGTERM reaps the child and makes sure it has stopped using its folder before the
        // fixture's TempStation is destroyed.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    // True once the process was spawned, which does not mean it is serving yet; waitForValue
    // bridges that gap by retrying.
    bool started() const { return m_pid > 0; }

    // The value of the query's first series once Prometheus has it, "" when it never came.
    std::string waitForValue(const std::string& query, const std::string& expected, std::chrono::seconds patience)
    {
        httplib::Client client("127.0.0.1", m_port);
        client.set_connection_timeout(1s);
        std::string last;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            // A refused connection gives an empty reply and simply leads to another try. The query
            // is encoded because PromQL braces and quotes cannot stand in a URL as they are.
            if (auto reply = client.Get("/api/v1/query?query=" + httplib::detail::encode_query_param(query))) {
                // Parsing without exceptions turns a malformed body into a discarded value, which
                // fails is_object(). An empty result means that no scrape has delivered the series
                // yet.
                const auto body = nlohmann::json::parse(reply->body, nullptr, false);
                if (body.is_object() && body.value("status", "") == "success" && !body["data"]["result"].empty()) {
                    // An instant query returns each sample as a pair of timestamp and value, the
                    // value as text. Index 1 is the value, which is why callers compare with
                    // strings such as "2".
                    last = body["data"]["result"][0]["value"][1].get<std::string>();
                    if (last == expected)
                        return last;
                }
            }
            std::this_thread::sleep_for(250ms);
        }
        return last;
    }

private:
    int m_port;
    pid_t m_pid = -1;
};

// The value of an unlabelled series in the Prometheus text; -1 when it is not there.
double valueIn(const std::string& text, const std::string& series)
{
    // The prefix has to start a line and be followed by a space, so station_window_stall_seconds
    // does not match station_window_stall_seconds_max. Labels may be part of series, in exactly
    // the order the output writes them.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    return -1;
}

class StationMetricsTest : public ::testing::Test {
protected:
    JournalSetup setupFor()
    {
        JournalSetup setup;
        setup.stationFolder = station.path();
        setup.mode = "监控";
        return setup;
    }

    TempStation station;
    FakeClock clock;
};

TEST_F(StationMetricsTest, ScrapedByPrometheus_LaneFiguresBackendAndCameras)
{
    SqliteLaneJournal journal(setupFor(), clock);
    // Written before the Monitor started: not counted, but the lane state reads it.
    journal.record(row(JournalLane::Arrival, JournalKind::Admitted));

    StationMetrics metrics(station.path(), "1.2.3");
    metrics.setJournalCounters([&] { return journal.counters(); });
    journal.record(row(JournalLane::Arrival, JournalKind::Weighed, "weigh1"));
    journal.record(row(JournalLane::Leave, JournalKind::Admitted));
    journal.record(row(JournalLane::Leave, JournalKind::Refused, "111"));
    journal.record(row(JournalLane::Leave, JournalKind::Refused, "111"));
    journal.record(row(JournalLane::Arrival, JournalKind::Refused, "112"));
    journal.record(row(JournalLane::Leave, JournalKind::TicketFailed));
    // The last argument is the kind of failure, empty for a call that went well; weigh1 therefore
    // shows up below under kind timeout.
    metrics.backendCall("arrive", 0.2, "");
    metrics.backendCall("weigh1", 3.0, "timeout");
    metrics.cameraOnline(1, true);
    metrics.cameraOnline(11, false);

    MetricsServer server(metrics);
    const Result<int> port = server.start("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().message;

    PrometheusServer prometheus(station.path(), port.value());
    ASSERT_TRUE(prometheus.started());
    // The first wait is long because it covers Prometheus starting up and its first scrape. The
    // figures do not change after that, so the others need little time.
    EXPECT_EQ(prometheus.waitForValue("station_trucks_refused_total{lane=\"leave\",code=\"111\"}", "2", 60s), "2");
    EXPECT_EQ(prometheus.waitForValue("up{job=\"station\"}", "1", 10s), "1");
    // The one admission on this lane came before metrics existed, so the total is 0. The lane
    // state is 2 from the Weighed row, and the refusal after it does not change that; the leave
    // lane stays at 1 after its admission despite two refusals and a failed ticket.
    EXPECT_EQ(prometheus.waitForValue("station_trucks_admitted_total{lane=\"arrival\"}", "0", 10s), "0");
    EXPECT_EQ(prometheus.waitForValue("station_lane_state{lane=\"arrival\"}", "2", 10s), "2");
    EXPECT_EQ(prometheus.waitForValue("station_lane_state{lane=\"leave\"}", "1", 10s), "1");
    EXPECT_EQ(prometheus.waitForValue("station_tickets_failed_total{lane=\"leave\"}", "1", 10s), "1");
    EXPECT_EQ(prometheus.waitForValue("station_backend_failures_total{operation=\"weigh1\",kind=\"timeout\"}", "1", 10s),
              "1");
    EXPECT_EQ(prometheus.waitForValue("station_backend_call_seconds_count{operation=\"arrive\"}", "1", 10s), "1");
    EXPECT_EQ(prometheus.waitForValue("station_camera_online{camera=\"11\"}", "0", 10s), "0");
    EXPECT_EQ(prometheus.waitForValue("station_build_info{version=\"1.2.3\"}", "1", 10s), "1");
}

TEST_F(StationMetricsTest, Totals_RunOnFromTheLastRowCountedThroughPrunesAndRenumbering)
{
    JournalSetup setup = setupFor();
    setup.keepDays = 90;
    SqliteLaneJournal journal(setup, clock);
    StationMetrics metrics(station.path(), "1.2.3");
    const std::string admitted = "station_trucks_admitted_total{lane=\"arrival\"}";
    const std::string refused = "station_trucks_refused_total{lane=\"leave\",code=\"111\"}";

    // Rows long past (time 0 and on): counted by the first scrape, then pruned away.
    for (int i = 0; i < 3; ++i) {
        JournalEntry old = row(JournalLane::Arrival, JournalKind::Admitted);
        old.timeMs = 1000 + i;
        journal.record(old);
    }
    journal.record(row(JournalLane::Leave, JournalKind::Refused, "111"));
    std::string text = metrics.metricsText();
    EXPECT_EQ(valueIn(text, admitted), 3) << text;
    EXPECT_EQ(valueIn(text, refused), 1) << text;
    EXPECT_EQ(valueIn(metrics.metricsText(), admitted), 3) << "a second scrape counts nothing twice";

    // The newest row is pruned too, so the journal numbers its rows from 1 again.
    JournalEntry late = row(JournalLane::Leave, JournalKind::Weighed);
    late.timeMs = 2000;
    journal.record(late);
    EXPECT_EQ(valueIn(metrics.metricsText(), "station_trucks_weighed_total{lane=\"leave\"}"), 1);
    // Three admissions, one refusal and one weighing make the 5 pruned rows, and scrapes had
    // already counted them.
    EXPECT_EQ(journal.prune().rows, 5u);
    // These rows get numbers 1 and 2, below the 5 already counted. They still have to be added,
    // giving 3 + 2 = 5, while the pruned refusal stays in its total.
    for (int i = 0; i < 2; ++i) {
        JournalEntry fresh = row(JournalLane::Arrival, JournalKind::Admitted);
        fresh.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
        journal.record(fresh);
    }
    text = metrics.metricsText();
    EXPECT_EQ(valueIn(text, admitted), 5) << "counters never go back: " << text;
    EXPECT_EQ(valueIn(text, refused), 1) << text;
    EXPECT_NE(metrics.healthJson().find("\"arrival\":\"admitted\""), std::string::npos) << metrics.healthJson();
}

TEST_F(StationMetricsTest, Alarms_CountedByKindAndOpenUntilTheirLaneDecides)
{
    SqliteLaneJournal journal(setupFor(), clock);
    StationMetrics metrics(station.path(), "1.2.3");
    const std::int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The id is built from lane, kind, time and count, so the same four values rebuild it later to
    // name the alarm being decided.
    const auto alarm = [&](JournalLane lane, const AlarmKind& kind, int count) {
        JournalEntry entry = row(lane, JournalKind::Alarm, alarmId(lane, kind.name, nowMs, count));
        entry.timeMs = nowMs;
        journal.record(entry);
    };
    std::string text = metrics.metricsText();
    EXPECT_EQ(valueIn(text, "station_alarms_total{kind=\"jump\"}"), 0) << text;
    EXPECT_EQ(valueIn(text, "station_alarms_open{lane=\"leave\"}"), 0) << text;

    alarm(JournalLane::Arrival, kJumpAlarm, 1);
    alarm(JournalLane::Leave, kJumpAlarm, 2);
    alarm(JournalLane::Leave, kTareAlarm, 3);
    text = metrics.metricsText();
    // Totals go by kind across both lanes, so jump is 1 + 1 = 2. Open alarms go by lane across
    // kinds, so leave has its jump and tare alarms, also 2.
    EXPECT_EQ(valueIn(text, "station_alarms_total{kind=\"jump\"}"), 2) << text;
    EXPECT_EQ(valueIn(text, "station_alarms_total{kind=\"tare\"}"), 1) << text;
    EXPECT_EQ(valueIn(text, "station_alarms_open{lane=\"leave\"}"), 2) << text;

    LaneCommand decided;
    decided.lane = JournalLane::Leave;
    decided.kind = LaneCommandKind::Refuse;
    decided.target = alarmId(JournalLane::Leave, kTareAlarm.name, nowMs, 3);
    // The decision travels through the database: it is posted for the leave lane, then taken by
    // that lane one millisecond after the alarm. Only the targeted tare alarm closes, so leave
    // drops from 2 to 1 and the arrival alarm stays open.
    ASSERT_TRUE(postLaneCommand(journalDatabase(station.path()), decided));
    takeLaneCommands(journalDatabase(station.path()), JournalLane::Leave, "离场服务", nowMs + 1);
    text = metrics.metricsText();
    EXPECT_EQ(valueIn(text, "station_alarms_open{lane=\"leave\"}"), 1) << text;
    EXPECT_EQ(valueIn(text, "station_alarms_open{lane=\"arrival\"}"), 1) << text;
    EXPECT_EQ(valueIn(text, "station_alarms_total{kind=\"tare\"}"), 1) << "a decision raises no alarm";
}

TEST_F(StationMetricsTest, JournalFolderNotWritable_FailuresInMetricsAndHealth)
{
    // A plain file named Log stands where the journal needs its folder, so nothing can be written.
    // Both rows count as failed writes and stay waiting, and the lane reads as idle although an
    // admission was recorded.
    station.writeFile("Log", "not a folder");
    SqliteLaneJournal journal(setupFor(), clock);
    StationMetrics metrics(station.path(), "1.2.3");
    metrics.setJournalCounters([&] { return journal.counters(); });
    journal.record(row(JournalLane::Arrival, JournalKind::PlateRead));
    clock.advance(10s);
    journal.record(row(JournalLane::Arrival, JournalKind::Admitted));

    MetricsServer server(metrics);
    const Result<int> port = server.start("0"); // a port alone: loopback
    ASSERT_TRUE(port) << port.error().message;
    httplib::Client client("127.0.0.1", port.value());
    const auto text = client.Get("/metrics");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->status, 200);
    // The line breaks on both sides pin the whole line, so neither a longer series name nor a
    // value such as 20 can match.
    EXPECT_NE(text->body.find("\nstation_journal_write_failures_total 2\n"), std::string::npos) << text->body;
    EXPECT_NE(text->body.find("\nstation_journal_rows_waiting 2\n"), std::string::npos);
    EXPECT_NE(text->body.find("station_lane_state{lane=\"arrival\"} 0"), std::string::npos);
    // The journal's note of its failure could not go to the ErrorLog either: a lost entry.
    EXPECT_GE(valueIn(text->body, "station_log_lost_entries_total"), 1.0) << text->body;

    const auto health = client.Get("/health");
    ASSERT_TRUE(health);
    const auto json = nlohmann::json::parse(health->body, nullptr, false);
    ASSERT_TRUE(json.is_object()) << health->body;
    EXPECT_EQ(json["up"], true);
    EXPECT_EQ(json["journalWriteFailures"], 2);
    EXPECT_EQ(json["lanes"]["arrival"], "idle");
    EXPECT_EQ(client.Get("/other")->status, 404);
}

// The window watchdog's answers: the longest stall stays; between answers a scrape sees the
// stall that is going on, so a window held for minutes shows while it is held.
TEST_F(StationMetricsTest, WindowStall_LongestStaysAndTheCurrentOneGrows)
{
    StationMetrics metrics(station.path(), "1.2.3");
    EXPECT_EQ(valueIn(metrics.metricsText(), "station_window_stall_seconds_max"), 0.0);
    metrics.windowResponded(0);
    metrics.windowResponded(2.5);
    metrics.windowResponded(0.01);
    EXPECT_EQ(valueIn(metrics.metricsText(), "station_window_stall_seconds_max"), 2.5);
    EXPECT_LT(valueIn(metrics.metricsText(), "station_window_stall_seconds"), 0.1);

    std::this_thread::sleep_for(3s);
    const std::string text = metrics.metricsText();
    // Three seconds without an answer, less the watchdog's own period.
    EXPECT_GE(valueIn(text, "station_window_stall_seconds"), 2.85) << text;
    // The maximum takes in the stall still going on, which has now passed the earlier 2.5.
    EXPECT_GE(valueIn(text, "station_window_stall_seconds_max"), 2.85) << text;
    metrics.windowResponded(0);
    EXPECT_LT(valueIn(metrics.metricsText(), "station_window_stall_seconds"), 0.1);
}

TEST_F(StationMetricsTest, Address_MalformedOrTakenIsAClearError)
{
    StationMetrics metrics(station.path(), "1");
    MetricsServer first(metrics);
    const Result<int> port = first.start("127.0.0.1:0");
    ASSERT_TRUE(port);
    for (const std::string& address : {std::string("127.0.0.1:http"), std::string("127.0.0.1:70000"),
                                       std::string("127.0.0.1:" + std::to_string(port.value()))}) {
        SCOPED_TRACE(address);
        MetricsServer second(metrics);
        const Result<int> taken = second.start(address);
        EXPECT_FALSE(taken);
        // error() may be read only when there is no value. If start succeeded, npos makes the
        // check fail instead.
        EXPECT_NE(taken ? std::string::npos : taken.error().message.find(address), std::string::npos);
    }
}

TEST_F(StationMetricsTest, MeasuredTransport_BackendByOperationAndFailedScaleReadings)
{
    httplib::Server peer;
    peer.Post("/api/weigh/json/arrive", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"code":0})", "application/json");
    });
    peer.Post("/weight/ok", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"code":0,"value":15200})", "application/json");
    });
    peer.Post("/weight/bad", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"code":1,"value":0})", "application/json");
    });
    const int peerPort = peer.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { peer.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(peerPort);

    StationMetrics metrics(station.path(), "1");
    CurlHttpTransport curl;
    // The first predicate marks backend calls by address prefix, the second marks scale readings.
    // Of the three readings, /weight/bad fails by its code despite status 200 and /weight/none by
    // a 404, which makes the 2 failures below.
    MeasuredTransport transport(
        curl, metrics, [&](const std::string& url) { return url.starts_with(base + "/api/"); },
        [&](const std::string& url) { return url.find("/weight/") != std::string::npos; });
    const auto post = [&](const std::string& path) {
        HttpRequest request;
        request.url = base + path;
        request.totalTimeout = 2000ms;
        return transport.post(request);
    };
    EXPECT_EQ(post("/api/weigh/json/arrive").status, 200);
    post("/api/weigh/json/missing");
    post("/weight/ok");
    post("/weight/bad");
    post("/weight/none");
    // listen_after_bind returns only after the stop, so joining first would wait for ever.
    peer.stop();
    serving.join();

    const std::string text = metrics.metricsText();
    EXPECT_NE(text.find("station_backend_call_seconds_count{operation=\"arrive\"} 1"), std::string::npos) << text;
    // The operation is the last part of the path. A text search depends on the label order of the
    // output, kind before operation here, whereas a PromQL query may name the labels in either
    // order.
    EXPECT_NE(text.find("station_backend_failures_total{kind=\"http_404\",operation=\"missing\"} 1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nstation_scale_reading_failures_total 2\n"), std::string::npos) << text;
}

} // namespace
} // namespace station::test
