#pragma once

#include "services/HttpTransport.h"
#include "services/SqliteLaneJournal.h"
#include "util/Result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace prometheus {
class Registry;
template <typename T>
class Family;
class Counter;
class Gauge;
class Histogram;
} // namespace prometheus

namespace station {

// How often the window thread's watchdog ticks; a tick later than this is a stall.
inline constexpr std::chrono::milliseconds kWindowWatchdogPeriod{100};
// A stall this long goes to the ErrorLog as well.
inline constexpr std::chrono::milliseconds kWindowStallLogged{5000};

// What the Monitor tells a remote Prometheus about the station. The lane figures (trucks
// admitted, weighed, refused by code, tickets, lane state) come from the shared journal, so
// they cover the lanes that the lane instances work too; they count the rows written since
// this Monitor started, as running totals that rows pruned later do not lower. Backend latency and failures, scale readings and cameras are this
// process's own. Every method may be called from any thread.
class StationMetrics {
public:
    StationMetrics(std::filesystem::path stationFolder, std::string version);
    ~StationMetrics();
    StationMetrics(const StationMetrics&) = delete;
    StationMetrics& operator=(const StationMetrics&) = delete;

    void backendCall(const std::string& operation, double seconds, const std::string& failureKind);
    void scaleReadingFailed();
    void cameraOnline(int camera, bool online);
    // This process's own journal writer, read at each scrape.
    void setJournalCounters(std::function<JournalCounters()> counters);
    // The window thread answered its watchdog after `stallSeconds` beyond the watchdog's
    // period. Between two calls a scrape sees the time since the last one as the current stall.
    void windowResponded(double stallSeconds);

    // The Prometheus text format.
    std::string metricsText();
    // {"up":true,"version":...,"lanes":{"arrival":"...","leave":"..."},"journalWriteFailures":n,...}
    std::string healthJson();

private:
    struct Tally;
    Tally readTally();

    const std::filesystem::path m_stationFolder;
    const std::string m_version;
    // Running totals of the journal's rows up to m_lastId, by (lane, kind, code); under m_mutex.
    using Totals = std::map<std::tuple<std::string, std::string, std::string>, double>;
    std::int64_t m_lastId = 0;
    Totals m_totals;
    std::shared_ptr<prometheus::Registry> m_registry;
    prometheus::Family<prometheus::Histogram>* m_backendSeconds = nullptr;
    prometheus::Family<prometheus::Counter>* m_backendFailures = nullptr;
    prometheus::Counter* m_scaleFailures = nullptr;
    prometheus::Family<prometheus::Gauge>* m_cameraOnline = nullptr;
    std::mutex m_mutex; // families are safe; the journal callback and the tally are not
    std::function<JournalCounters()> m_journalCounters;
    // Window watchdog: steady time of its last answer, the longest stall seen. A lock of their
    // own, so that the window thread never waits for a scrape reading the journal.
    std::mutex m_windowMutex;
    std::optional<std::chrono::steady_clock::time_point> m_windowAnswered;
    double m_windowStallMax = 0;
};

// Times every exchange of the transport beneath and hands it to the metrics: backend calls by
// operation (the last part of the URL path), failed readings of the scale service.
// isBackend / isScale tell the kind of a URL (they read the live settings).
class MeasuredTransport final : public HttpTransport {
public:
    MeasuredTransport(HttpTransport& inner, StationMetrics& metrics, std::function<bool(const std::string&)> isBackend,
                      std::function<bool(const std::string&)> isScale);
    HttpResponse post(const HttpRequest& request) override;

private:
    HttpTransport& m_inner;
    StationMetrics& m_metrics;
    std::function<bool(const std::string&)> m_isBackend;
    std::function<bool(const std::string&)> m_isScale;
};

// /metrics and /health over HTTP on its own thread.
class MetricsServer {
public:
    explicit MetricsServer(StationMetrics& metrics);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // address: "host:port", or a port alone for the loopback address. Error when the address
    // is malformed or cannot be bound.
    Result<int> start(const std::string& address);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace station
