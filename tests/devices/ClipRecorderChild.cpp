// A lane's clip recorder in a process of its own, for a test to kill while it writes:
//   clip_recorder_child RTSP_URL FOLDER
// Records the stream and writes one clip of a second before and after "now" after another
// into FOLDER (clip-1.mp4, clip-2.mp4, ...), until it is killed.
#include "devices/ClipRecorder.h"

#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s RTSP_URL FOLDER\n", argv[0]);
        return 2;
    }
    station::ClipRecorder recorder(1000);
    station::RtspOptions options;
    options.address = argv[1];
    recorder.play(options, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    while (recorder.buffer()->units() < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int n = 1;; ++n) {
        const auto outcome = recorder.finish(recorder.begin(), std::filesystem::path(argv[2]) / ("clip-" + std::to_string(n) + ".mp4"));
        std::printf("%d %s\n", n, outcome.reason.c_str());
        std::fflush(stdout);
    }
}
