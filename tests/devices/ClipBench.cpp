// What recording the weighings' clips costs: clip_bench [SECONDS] [CLIP_SECONDS]
//
// Four simulator streams (640×360, 15 pictures a second, served by a process of their own so
// that their encoding is not counted) are played as the window's four panels play them. In
// slices of 30 s, taken in turn, the panels play alone ("off") or two of them also record their
// lane ("on", the leave instance and the Monitor) with a weighing every 10 s on each lane.
// SECONDS (300) of recording in all, as much without. Then two lanes record without any
// panel (the arrival instance) for one slice. Prints the CPU share of one core, the clip
// buffers' memory, how long after the end of its seconds each clip was on disk, and whether
// every clip plays from its first picture.
#include "ClipFrames.h"
#include "RtspStreams.h"
#include "devices/ClipRecorder.h"
#include "devices/RtspPlayer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using station::ClipOutcome;
using station::ClipRecorder;
using station::RtspOptions;
using station::RtspPlayer;

constexpr int kSliceSeconds = 30;
constexpr int kSettleSeconds = 3;
constexpr int kWeighEverySeconds = 10;

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The four streams in a child process; their addresses come back through a pipe.
std::vector<std::string> serveStreams(pid_t& child)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        station::sim::RtspStreams streams({}, [](int camera) { return camera == 2 ? "闽D12345" : camera == 12 ? "闽E67890" : ""; });
        if (!streams.start()) _exit(1);
        std::string urls;
        for (int camera : station::sim::RtspStreams::kCameras) urls += streams.url(camera) + "\n";
        if (write(fds[1], urls.data(), urls.size()) != static_cast<ssize_t>(urls.size())) _exit(1);
        close(fds[1]);
        for (;;) pause();
    }
    close(fds[1]);
    std::string text;
    char chunk[512];
    for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    close(fds[0]);
    std::vector<std::string> urls;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        urls.push_back(text.substr(at, end - at));
    return urls;
}

struct Figures {
    double cpu = 0;  // seconds of CPU
    double wall = 0; // seconds measured
    double share() const { return wall > 0 ? 100.0 * cpu / wall : 0; }
};

struct ClipRecord {
    double lateSeconds = 0; // on disk this long after the end of its seconds
    ClipOutcome outcome;
};

struct Run {
    std::mutex mutex;
    std::vector<ClipRecord> clips;
    std::size_t peakBufferBytes = 0;
    double bitrateSum = 0; // bytes a second kept, summed over samples
    int bitrateSamples = 0;
};

// One slice: the panels (when `panels`), the lanes' recorders (when `lanes` > 0: their own
// player without panels, the panel's player with them), weighings every 10 s per lane.
Figures slice(const std::vector<std::string>& urls, bool panels, int lanes, std::int64_t clipMs,
              const std::filesystem::path& folder, Run& run, int& clipNumber)
{
    std::vector<std::unique_ptr<RtspPlayer>> players;
    std::vector<std::shared_ptr<ClipRecorder>> recorders;
    for (int lane = 0; lane < lanes; ++lane) recorders.push_back(std::make_shared<ClipRecorder>(clipMs));
    if (panels) {
        for (std::size_t i = 0; i < urls.size(); ++i) {
            RtspOptions options;
            options.address = urls[i];
            auto player = std::make_unique<RtspPlayer>(options, [](const station::VideoFrame&) {}, nullptr);
            // The panoramas (cameras 2 and 12) carry the clips.
            if ((i == 1 || i == 3) && static_cast<int>(i / 2) < lanes) player->recordInto(recorders[i / 2]->buffer());
            player->start();
            players.push_back(std::move(player));
        }
    } else {
        for (int lane = 0; lane < lanes; ++lane) {
            RtspOptions options;
            options.address = urls[lane == 0 ? 1 : 3];
            recorders[lane]->play(options, nullptr);
        }
    }
    // Time for every stream to come and, recording, the buffers to fill.
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds + (lanes > 0 ? clipMs / 1000 : 0)));

    std::vector<std::thread> writers;
    const double startWall = now(), startCpu = cpuSeconds();
    int nextWeigh = 0; // half-periods: lane 0 on even, lane 1 on odd
    while (now() - startWall < kSliceSeconds) {
        const double at = startWall + nextWeigh * (kWeighEverySeconds / 2.0);
        if (lanes > 0 && now() >= at) {
            const int lane = nextWeigh % 2;
            if (lane < lanes) {
                auto recorder = recorders[lane];
                const auto target = folder / ("clip-" + std::to_string(++clipNumber) + ".mp4");
                writers.emplace_back([recorder, target, &run, pending = recorder->begin()] {
                    ClipRecord record;
                    record.outcome = recorder->finish(pending, target);
                    record.lateSeconds =
                        static_cast<double>(ClipRecorder::nowMs() - (pending.weighMs + recorder->clipMs())) / 1000.0;
                    std::lock_guard lock(run.mutex);
                    run.clips.push_back(std::move(record));
                });
            }
            ++nextWeigh;
        }
        for (const auto& recorder : recorders) {
            const auto all = recorder->buffer()->slice(0, ClipRecorder::nowMs());
            std::size_t bytes = 0;
            for (const auto& unit : all.units) bytes += unit->bytes.size();
            std::lock_guard lock(run.mutex);
            run.peakBufferBytes = std::max(run.peakBufferBytes, recorder->buffer()->bytes());
            if (all.units.size() > 30) {
                const double span = static_cast<double>(all.units.back()->receivedMs - all.units.front()->receivedMs) / 1000.0;
                if (span > 0) {
                    run.bitrateSum += static_cast<double>(bytes) / span;
                    ++run.bitrateSamples;
                }
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    Figures figures{cpuSeconds() - startCpu, now() - startWall};
    // The clips still waiting for their seconds after are written as they would be.
    for (std::thread& writer : writers) writer.join();
    for (auto& player : players) player->stop();
    recorders.clear();
    return figures;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(kSliceSeconds, std::atoi(argv[1])) : 300;
    const std::int64_t clipMs = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 10) * 1000LL;
    pid_t server = 0;
    const std::vector<std::string> urls = serveStreams(server);
    if (urls.size() != 4) {
        std::fprintf(stderr, "the simulator's streams did not start\n");
        return 1;
    }
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("clip-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);

    const int slices = seconds / kSliceSeconds;
    std::printf("clip_bench: 4 streams 640x360 15 fps, clipSeconds %lld, %d s recording (slices of %d s, in turn "
                "with the panels alone), a weighing every %d s on each of 2 lanes\n",
                static_cast<long long>(clipMs / 1000), slices * kSliceSeconds, kSliceSeconds, kWeighEverySeconds);
    std::fflush(stdout);
    Run panelsRun, ownRun;
    Figures off, on, own;
    int clipNumber = 0;
    for (int i = 0; i < slices; ++i) {
        const Figures a = slice(urls, true, 0, clipMs, folder, panelsRun, clipNumber);
        const Figures b = slice(urls, true, 2, clipMs, folder, panelsRun, clipNumber);
        off.cpu += a.cpu, off.wall += a.wall;
        on.cpu += b.cpu, on.wall += b.wall;
        std::printf("  slice %d/%d: panels alone %.2f %%, panels + 2 lanes recording %.2f %% of one core\n", i + 1,
                    slices, a.share(), b.share());
        std::fflush(stdout);
    }
    own = slice(urls, false, 2, clipMs, folder, ownRun, clipNumber);

    std::vector<double> late;
    int clips = 0, whole = 0, playing = 0;
    std::size_t framesMin = SIZE_MAX, framesMax = 0;
    for (Run* run : {&panelsRun, &ownRun})
        for (const ClipRecord& record : run->clips) {
            ++clips;
            if (record.outcome.kept == ClipOutcome::Kept::None) continue;
            whole += record.outcome.kept == ClipOutcome::Kept::Whole;
            late.push_back(record.lateSeconds);
            const auto stamps = station::test::stampsOf(record.outcome.file);
            if (stamps && !stamps->empty() && stamps->front()) ++playing;
            if (stamps) {
                framesMin = std::min(framesMin, stamps->size());
                framesMax = std::max(framesMax, stamps->size());
            }
        }
    const double bitrate = panelsRun.bitrateSamples ? panelsRun.bitrateSum / panelsRun.bitrateSamples : 0;
    const double keepSeconds = static_cast<double>(clipMs) / 1000.0 + 3.0;
    std::printf("CPU, share of one core: panels alone %.2f %%, with 2 lanes recording %.2f %%: added %.2f %% per "
                "recording lane\n",
                off.share(), on.share(), (on.share() - off.share()) / 2);
    std::printf("CPU, 2 lanes recording without panels (arrival instance): %.2f %%, %.2f %% per lane\n", own.share(),
                own.share() / 2);
    std::printf("memory per lane: clip buffer at most %.2f MiB (stream %.0f kbit/s x %.0f s kept = %.2f MiB; "
                "limit %.0f MiB); a clip being cut holds its seconds before besides\n",
                static_cast<double>(std::max(panelsRun.peakBufferBytes, ownRun.peakBufferBytes)) / (1 << 20),
                bitrate * 8 / 1000, keepSeconds, bitrate * keepSeconds / (1 << 20),
                static_cast<double>(station::clipBufferBytes(clipMs + 3000)) / (1 << 20));
    std::printf("clip on disk after the end of its seconds: median %.2f s, 90th percentile %.2f s, longest %.2f s\n",
                percentile(late, 0.5), percentile(late, 0.9), late.empty() ? 0 : *std::max_element(late.begin(), late.end()));
    std::printf("clips: %d written, %d whole, %d play from their first picture, %zu to %zu pictures each\n", clips,
                whole, playing, framesMin == SIZE_MAX ? 0 : framesMin, framesMax);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return playing == clips && clips > 0 ? 0 : 1;
}
