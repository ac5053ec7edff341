// Measures how long a plate event with two full-size pictures takes from the camera's
// socket to the window-thread handler, and what the callback's slot copy costs alone.
// Not a test: run it by hand (devices_bench [events]).

#include "devices/Base64.h"
#include "devices/NetcamSdk.h"
#include "devices/TCarnoCamera.h"

#include "support/TestCamera.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

using namespace station;
using namespace std::chrono;

// Sends one event at a time and handles its task before the next line goes out, so no event queues
// behind another and each figure is one full trip. This thread plays the window thread.
int main(int argc, char** argv)
{
    // atoi gives 0 for text that is no number and max lifts that to 1, so latencies is not empty
    // when the median and the maximum are read.
    const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;

    // Shared with the camera threads that call post, and declared before the library so that the
    // queue outlives it.
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> tasks;
    const PostToMainThread post = [&](std::function<void()> task) {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
        posted.notify_all();
    };

    NetcamSdk sdk;
    StationCameras cameras = createCameras(sdk, post);
    int handled = 0;
    cameras.setPlateHandler([&](int) { ++handled; });
    test::TestCamera device;
    cameras.arrivalPlateCamera->open(device.address());
    if (!device.waitForConnections(1)) {
        std::fprintf(stderr, "camera did not connect\n");
        return 1;
    }

    // Encoded once, so the figure is the station's share: read, parse, decode, copy, post.
    const std::string full = base64::encode(std::string(PlateResult::kPictureSize - 1, '\x5A'));
    const std::string closeup = base64::encode(std::string(PlateResult::kPictureSize - 1, '\xA5'));
    const std::string line = R"({"type":"plate","cameraAddress":"127.0.0.11","plate":"闽A379NK","fullPicture":")" + full
                             + R"(","plateCloseup":")" + closeup + R"("})";

    std::vector<double> latencies;
    for (int i = 0; i < events; ++i) {
        // The clock starts before the send, so writing the line to the socket is part of the
        // figure.
        const auto start = steady_clock::now();
        device.sendLine(line);
        std::unique_lock lock(mutex);
        posted.wait(lock, [&] { return !tasks.empty(); });
        auto task = std::move(tasks.front());
        tasks.pop_front();
        // Unlocked before the task runs, so that a camera thread can post while the handler is
        // busy.
        lock.unlock();
        task();
        latencies.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());

    auto slot = std::make_unique<PlateResult>();
    auto copy = std::make_unique<PlateResult>();
    // Full size and used for both pictures, so each round copies the largest pictures the fields
    // hold. The string has to live until the loop ends, because data only points into it.
    const std::string picture(PlateResult::kPictureSize, '\x11');
    PlateCallbackData data;
    data.plate = "A379NK";
    data.fullPicture = reinterpret_cast<const std::uint8_t*>(picture.data());
    data.fullPictureLength = picture.size();
    data.plateCloseup = data.fullPicture;
    data.plateCloseupLength = picture.size();
    const int copies = 200;
    const auto copyStart = steady_clock::now();
    for (int i = 0; i < copies; ++i) {
        slot->fill(data);
        copy->copyFrom(*slot);
    }
    const double copyMs = duration<double, std::milli>(steady_clock::now() - copyStart).count() / copies;

    std::printf("plate events handled: %d\n", handled);
    // With 50 events the sorted times are read at index 25 for the median and at index 45 for p90.
    std::printf("socket to handler, 2 x 1 MiB pictures: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
                latencies[latencies.size() / 2], latencies[latencies.size() * 9 / 10], latencies.back());
    std::printf("slot fill + window copy of 2 x 1 MiB: %.3f ms\n", copyMs);
    destroyCameras(cameras);
    return 0;
}
