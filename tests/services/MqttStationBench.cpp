// Not a test: what the central room's link costs the station, and whether a broker that goes
// away loses or repeats anything. Run by hand:
//
//   mqtt_station_bench [--seconds 60] [--outage 20]      (--outage 600: a broker away 10 minutes)
//
// 1. Two stations side by side, each a process of its own writing the journal of a 20-truck
//    run (15 rows a truck, a weighing picture each) and the lane state twice a second: one
//    with MQTT off, one with the publisher on against a local mosquitto. Printed: CPU of one
//    core and resident memory of each, and the difference.
// 2. One station writing rows at 5 a second while the broker is stopped for --outage seconds
//    and started again; a persistent subscriber (mosquitto_sub) counts what arrives: every row
//    once and in id order is the goal (a repeat the receiver drops by id is counted apart).
#include "devices/EvidencePicture.h"
#include "services/Clock.h"
#include "services/SqliteLaneJournal.h"
#include "services/StationPublisher.h"
#include "support/MosquittoBroker.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace station;
using namespace std::chrono_literals;

namespace {

// With the 15 kinds below this makes 300 rows in a run.
constexpr int kTrucks = 20;
// The rows of one truck in order, from arrival to departure; row n of a run has the kind at n %
// 15. Weighed stands at positions 4 and 9, so a truck brings two pictures and a full run 40.
constexpr JournalKind kTruckRows[] = {
    JournalKind::PlateRead, JournalKind::Admitted,      JournalKind::GateOpened, JournalKind::Guidance,
    JournalKind::Weighed,   JournalKind::TicketPrinted, JournalKind::PlateRead,  JournalKind::Admitted,
    JournalKind::Guidance,  JournalKind::Weighed,       JournalKind::Settled,    JournalKind::TicketPrinted,
    JournalKind::GateOpened, JournalKind::LaneCleared,  JournalKind::Tare,
};

// Wall clock, for the time stamps in the rows. Pacing and measuring use steady_clock, which a
// clock adjustment cannot move.
std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Finds the line that begins with the field name, colon included, and reads the number after it:
// "VmRSS:    5120 kB" gives 5120, as atol skips the blanks and stops at the unit. Returns -1 when
// no line matches.
long residentKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

// User plus system time of the whole process, so work done on background threads counts as well.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// A camera-sized weighing picture (noise, so that it does not compress below 60 KB).
std::string weighingPicture(int seed)
{
    // The same seed gives the same noise, so both children of part 1 store the same picture.
    std::mt19937 random(seed);
    RgbPicture noise;
    noise.width = 800;
    noise.height = 600;
    noise.rgb.resize(static_cast<std::size_t>(noise.width) * noise.height * 3);
    // i / 3 is the pixel and % 800 its column, so the base runs from 0 to 199 across the picture.
    // The noise adds at most 31, and the largest value, 199 + 31 = 230, still fits a byte.
    for (std::size_t i = 0; i < noise.rgb.size(); ++i)
        noise.rgb[i] = static_cast<unsigned char>((i / 3 % 800) / 4 + (random() & 31));
    auto stamped = stampPicture(noise, {"闽D12345  45.7 吨"}, evidenceFontFile());
    // An empty string stands for a failed stamp.
    return stamped ? stamped.value() : std::string();
}

// One station: a journal and, if wanted, a publisher on the same folder. The publisher is handed
// the folder and not the journal object, so rows reach it through what is stored there. Members
// are destroyed in reverse order, the publisher first, then the journal, then the clock given to
// it.
struct Station {
    std::filesystem::path folder;
    SystemClock clock;
    std::unique_ptr<SqliteLaneJournal> journal;
    std::unique_ptr<StationPublisher> publisher;

    Station(std::filesystem::path at, const std::string& address, bool mqtt)
        : folder(std::move(at))
    {
        JournalSetup setup;
        setup.stationFolder = folder;
        setup.mode = "monitor";
        journal = std::make_unique<SqliteLaneJournal>(setup, clock);
        // Without MQTT the publisher stays null, and runStation tests for that before each use.
        if (!mqtt)
            return;
        StationPublisherSetup publish;
        publish.stationFolder = folder;
        publish.site = "bench";
        // The process id keeps the topics of separate runs apart.
        publish.station = "wb" + std::to_string(::getpid());
        publish.mqtt.address = parseMqttAddress(address).value();
        publish.shrinkPicture = [](std::string_view jpeg, std::size_t most) { return shrinkJpeg(jpeg, most); };
        publisher = std::make_unique<StationPublisher>(publish);
        // A failed start is only reported; the station goes on writing its journal.
        if (auto started = publisher->start(); !started)
            std::fprintf(stderr, "publisher: %s\n", started.error().message.c_str());
    }

    // Even trucks arrive and odd ones leave. Truck 3, for example, gets plate number 10003, order
    // 503 and the Leave lane. The weight is set for Weighed alone, and picture is a path relative
    // to the station folder, not the image.
    void row(JournalKind kind, int truck, const std::string& picture = {})
    {
        JournalEntry entry;
        entry.timeMs = nowMs();
        entry.lane = truck % 2 ? JournalLane::Leave : JournalLane::Arrival;
        entry.plate = "闽D" + std::to_string(10000 + truck);
        entry.kind = kind;
        entry.orderId = std::to_string(500 + truck);
        entry.text = "bench";
        if (kind == JournalKind::Weighed)
            entry.weight = 45.7;
        entry.picture = picture;
        journal->record(entry);
    }
};

// The child of part 1: one station for `seconds`, then its figures on stdout.
int runStation(const std::string& folder, const std::string& address, bool mqtt, int seconds)
{
    std::filesystem::create_directories(folder);
    // Taken before the station exists, so opening the journal, starting the publisher and drawing
    // the picture all count. The work common to both children largely cancels out in the
    // difference.
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    {
        Station station(folder, address, mqtt);
        const std::string picture = weighingPicture(1);
        const int rows = kTrucks * static_cast<int>(std::size(kTruckRows));
        // For 60 s this is 60000 / 300 = 200 ms a row. At the minimum of 5 s the division rounds
        // down to 16 ms, so the rows are due within 4.8 s and fit the run.
        const auto rowEvery = std::chrono::milliseconds(seconds * 1000 / rows);
        int written = 0;
        auto nextRow = start;
        auto nextState = start;
        const auto end = start + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            const auto now = std::chrono::steady_clock::now();
            // At most one row a pass. nextRow moves on by a fixed step and not from the current
            // time, so a slow pass is made up in the next ones and the row count stays comparable
            // between the children.
            if (now >= nextRow && written < rows) {
                // Row 19, for example, belongs to truck 19 / 15 = 1 and has kind 19 % 15 = 4, a
                // weighing.
                const int truck = written / static_cast<int>(std::size(kTruckRows));
                const JournalKind kind = kTruckRows[written % std::size(kTruckRows)];
                std::string relative;
                if (kind == JournalKind::Weighed) {
                    relative = "Log/evidence/2027-01-05/" + std::to_string(written) + ".jpg";
                    std::filesystem::create_directories(station.folder / "Log/evidence/2027-01-05");
                    // The picture is written and closed before the row that names it is recorded,
                    // so whoever reads the row finds the file complete.
                    std::ofstream(station.folder / relative, std::ios::binary) << picture;
                }
                station.row(kind, truck, relative);
                ++written;
                nextRow += rowEvery;
            }
            if (now >= nextState) {
                // What the Monitor's timer hands over twice a second, the weight moving.
                if (station.publisher) {
                    LaneSnapshot lane;
                    lane.plate = "闽D10001";
                    lane.status = "已入场";
                    // Moves between 15.00 and 15.06 with the row count, so the state handed over
                    // keeps changing.
                    lane.weight = 15.0 + (written % 7) * 0.01;
                    lane.curtains = {false, false};
                    station.publisher->setLane(JournalLane::Arrival, lane);
                    station.publisher->setLane(JournalLane::Leave, lane);
                }
                nextState += 500ms;
            }
            // Runs on each pass in both children, so its cost is on both sides of the comparison.
            station.journal->maintain();
            std::this_thread::sleep_for(10ms);
        }
        // Measured while the station is still alive, so shutting down is not part of the figures.
        const double cpu = cpuSeconds() - cpuBefore;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto counters = station.publisher ? station.publisher->counters() : StationPublisherCounters{};
        // parseFigures reads this line by its field names and their order up to hwmKb; change the
        // two together.
        std::printf("%s cpu=%.3f wall=%.3f rssKb=%ld hwmKb=%ld rows=%d events=%llu evidence=%llu states=%llu\n",
                    mqtt ? "on" : "off", cpu, wall, residentKb("VmRSS:"), residentKb("VmHWM:"), written,
                    static_cast<unsigned long long>(counters.eventsSent),
                    static_cast<unsigned long long>(counters.evidenceSent),
                    static_cast<unsigned long long>(counters.statesSent));
    }
    return 0;
}

struct ChildFigures {
    double cpu = 0, wall = 0;
    long rss = 0, hwm = 0;
    std::string line;
};

// The first word, on or off, is skipped. Fields that do not match keep their zeros, so an empty
// line from a child that failed gives zeros and not garbage.
ChildFigures parseFigures(const std::string& line)
{
    ChildFigures f;
    f.line = line;
    std::sscanf(line.c_str(), "%*s cpu=%lf wall=%lf rssKb=%ld hwmKb=%ld", &f.cpu, &f.wall, &f.rss, &f.hwm);
    return f;
}

// Starts this program again with its stdout on a pipe. The caller owns readEnd, which readAll
// closes, and must reap the returned pid. If no pipe can be made the result is -1 and readEnd is
// left as it was.
pid_t spawnChild(const char* self, const std::vector<std::string>& args, int& readEnd)
{
    int out[2];
    if (::pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv{const_cast<char*>(self)};
    // The pointers refer to the strings in args, which live until the spawn has copied them.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now; while it stayed open, readAll would never see the
    // end of the output.
    readEnd = out[0];
    return pid;
}

// Returns only at end of file, which comes when the child has ended, so this is also the wait for
// its run.
std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

int costSideBySide(const char* self, const test::MosquittoBroker& broker, int seconds)
{
    // A writable array, since mkdtemp puts the real name in place of the X characters.
    char pattern[] = "/tmp/mqtt-bench-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    int offOut = -1, onOut = -1;
    const std::string secs = std::to_string(seconds);
    // Both children are started before either is read, so they run at the same time under the same
    // machine load. Each prints one short line, which fits the pipe, so the second is not held up
    // while the first is read.
    const pid_t off = spawnChild(self, {"--child", "off", (folder / "off").string(), broker.address(), secs}, offOut);
    const pid_t on = spawnChild(self, {"--child", "on", (folder / "on").string(), broker.address(), secs}, onOut);
    const ChildFigures offFigures = parseFigures(readAll(offOut));
    const ChildFigures onFigures = parseFigures(readAll(onOut));
    int status = 0;
    ::waitpid(off, &status, 0);
    ::waitpid(on, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::printf("1. station side, %d trucks in %d s, side by side:\n", kTrucks, seconds);
    // No line breaks in the format: each child's line still carries its own.
    std::printf("   %s   %s", offFigures.line.c_str(), onFigures.line.c_str());
    // CPU time over run time: 0.6 s in 60 s is 1.00 %. The lower bound of 0.001 avoids a division
    // by zero when a child gave no figures.
    const double offPct = 100.0 * offFigures.cpu / std::max(offFigures.wall, 0.001);
    const double onPct = 100.0 * onFigures.cpu / std::max(onFigures.wall, 0.001);
    std::printf("   MQTT off: %.2f %% of one core, %ld KB resident (peak %ld KB)\n", offPct, offFigures.rss, offFigures.hwm);
    std::printf("   MQTT on:  %.2f %% of one core, %ld KB resident (peak %ld KB)\n", onPct, onFigures.rss, onFigures.hwm);
    std::printf("   added:    %.2f %% of one core (target <= 1 %%), %+.1f MB resident, %+.1f MB peak (target <= 5 MB)\n",
                onPct - offPct, (onFigures.rss - offFigures.rss) / 1024.0, (onFigures.hwm - offFigures.hwm) / 1024.0);
    return 0;
}

// Writes rows before, during and after a broker stop, then compares the journal's newest id with
// what an independent subscriber stored. Returns 0 only if no row is missing and the order held;
// repeats are printed but do not fail the run.
int outage(test::MosquittoBroker& broker, int outageSeconds)
{
    char pattern[] = "/tmp/mqtt-bench-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    const std::string received = (folder / "received.txt").string();
    // A persistent session (-c, fixed id, QoS 1) on a broker with persistence: what is
    // published for it while it reconnects waits for it.
    const std::string topic = "lanecam/bench/outage/events";
    int subOut = -1;
    const int port = broker.port();
    const pid_t sub = [&] {
        int out[2];
        if (::pipe(out) != 0)
            return pid_t(-1);
        const int file = ::open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The output goes straight to a file, one payload a line, so nobody has to drain it while
        // the rows are written.
        posix_spawn_file_actions_adddup2(&actions, file, 1);
        const std::string portText = std::to_string(port);
        std::vector<const char*> argv{"mosquitto_sub", "-h", "127.0.0.1", "-p", portText.c_str(), "-c", "-i",
                                      "bench-central", "-q", "1", "-t", topic.c_str(), "-F", "%p", nullptr};
        pid_t pid = -1;
        posix_spawnp(&pid, "mosquitto_sub", &actions, nullptr, const_cast<char**>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(file);
        ::close(out[0]);
        ::close(out[1]);
        return pid;
    }();
    (void)subOut;
    // Time for the subscription to reach the broker: a persistent session collects only what is
    // published after it was made.
    std::this_thread::sleep_for(500ms);

    SystemClock clock;
    JournalSetup setup;
    setup.stationFolder = folder;
    setup.mode = "monitor";
    SqliteLaneJournal journal(setup, clock);
    StationPublisherSetup publish;
    publish.stationFolder = folder;
    publish.site = "bench";
    publish.station = "outage";
    publish.mqtt.address = parseMqttAddress(broker.address()).value();
    // Held by pointer so that it can be stopped further down, before the subscriber is ended.
    auto publisher = std::make_unique<StationPublisher>(publish);
    publisher->start();
    std::this_thread::sleep_for(500ms);

    int written = 0;
    // Writes a row, then sleeps 200 ms: about 25 rows in 5 s and about 100 in the default outage
    // of 20 s. It does not look at the broker, so the journal grows at the same pace while the
    // broker is away.
    const auto write = [&](std::chrono::seconds during) {
        const auto end = std::chrono::steady_clock::now() + during;
        while (std::chrono::steady_clock::now() < end) {
            JournalEntry entry;
            entry.timeMs = nowMs();
            entry.lane = JournalLane::Arrival;
            entry.plate = "闽D" + std::to_string(10000 + written);
            entry.kind = JournalKind::PlateRead;
            journal.record(entry);
            ++written;
            std::this_thread::sleep_for(200ms);
        }
    };
    write(5s);
    broker.stop();
    const auto away = std::chrono::steady_clock::now();
    write(std::chrono::seconds(outageSeconds));
    (void)away;
    JournalFilter filter;
    filter.limit = 1;
    // Takes the first row of a result limited to one as the newest. front() needs a row to exist,
    // which the first write(5s) provides.
    const auto newestRow = [&] { return readJournal(journalDatabase(folder), filter).front().id; };
    // Until the broker acknowledged every row written while it was away, at most a minute.
    const std::int64_t backlog = newestRow();
    // The backlog was read before this start, so it covers exactly the rows written up to the end
    // of the outage.
    broker.start();
    const auto back = std::chrono::steady_clock::now();
    while (publisher->counters().lastAcknowledged < backlog && std::chrono::steady_clock::now() < back + 60s)
        std::this_thread::sleep_for(10ms);
    // If the minute ran out, this shows about 60 s and not a real catch-up time.
    const double caughtUp = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    write(5s);
    const std::int64_t newest = newestRow();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (publisher->counters().lastAcknowledged < newest && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // An acknowledgement says that the broker has the row, not that the subscriber has it, so the
    // last deliveries get two more seconds.
    std::this_thread::sleep_for(2s);
    publisher.reset();
    ::kill(sub, SIGTERM);
    int status = 0;
    ::waitpid(sub, &status, 0);

    // Read after waitpid, when the writer is gone and the file no longer grows.
    std::ifstream in(received);
    std::string line;
    std::vector<std::int64_t> ids;
    while (std::getline(in, line)) {
        // With exceptions off, a line that is not JSON becomes a discarded value, fails is_object
        // and is skipped.
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.contains("id"))
            ids.push_back(event["id"].get<std::int64_t>());
    }
    std::set<std::int64_t> unique(ids.begin(), ids.end());
    // Order as a receiver that drops repeats by id sees it.
    bool inOrder = true;
    std::int64_t last = 0;
    for (std::int64_t id : ids) {
        // The ids 1 2 3 2 3 4 count as in order: the second 2 and 3 are dropped and 4 follows 3.
        // With 1 2 4 3 the 4 breaks the order and the late 3 is then dropped as a repeat. A gap
        // therefore clears inOrder too.
        if (id <= last)
            continue; // a repeat, dropped by id
        if (id != last + 1)
            inOrder = false;
        last = id;
    }
    // Works because the folder is new and ids count up from 1 without gaps: newest 150 with 148
    // distinct ids means 2 missing.
    const std::int64_t missing = newest - static_cast<std::int64_t>(unique.size());
    std::printf("2. broker away %d s while rows were written (5 a second): %d rows, %zu received, %zu distinct, "
                "%zu repeated, %lld missing, %s; the rows of the outage acknowledged %.2f s after the broker was back\n",
                outageSeconds, written, ids.size(), unique.size(), ids.size() - unique.size(),
                static_cast<long long>(missing), inOrder ? "in id order" : "OUT OF ORDER", caughtUp);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return missing == 0 && inOrder ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Must come first: a child of part 1 has to run its station and leave before brokers are
    // started or flags are read.
    if (argc == 6 && std::string(argv[1]) == "--child")
        return runStation(argv[3], argv[4], std::string(argv[2]) == "on", std::atoi(argv[5]));
    int seconds = 60;
    int outageSeconds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seconds")
            seconds = std::max(5, std::atoi(argv[i + 1]));
        else if (flag == "--outage")
            outageSeconds = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: mqtt_station_bench [--seconds 60] [--outage 20]\n");
            return 2;
        }
    }
    test::MosquittoBroker::Options options;
    test::MosquittoBroker broker(options);
    // Persistence for the outage part: the subscriber's session outlives the broker's restart.
    char pattern[] = "/tmp/mqtt-bench-store-XXXXXX";
    const std::filesystem::path store = ::mkdtemp(pattern);
    options.extraConfig = "persistence true\npersistence_location " + store.string() + "/\n";
    test::MosquittoBroker persistent(options);
    // Removes the store on whichever return is taken below, including the one after a broker
    // failed to start.
    struct RemoveStore {
        std::filesystem::path path;
        ~RemoveStore()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removeStore{store};
    if (!broker.start() || !persistent.start()) {
        std::fprintf(stderr, "mosquitto: %s %s\n", broker.error().c_str(), persistent.error().c_str());
        return 1;
    }
    // Its result is not used, as the cost figures are for reading; the exit code comes from the
    // outage part alone.
    costSideBySide(argv[0], broker, seconds);
    return outage(persistent, outageSeconds);
}
