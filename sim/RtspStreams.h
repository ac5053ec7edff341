#pragma once

#include "util/Result.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace station::sim {

// The lane cameras' live video as RTSP: one server per camera (1, 2, 11, 12) on loopback,
// each with one H.264 stream at /cam<N>. The picture is a moving test pattern with the
// camera's name, the time to the millisecond and the plate of the truck in front of it
// printed on, and the same time as a machine-readable stamp along the top (VideoStamp.h).
// A camera's stream can be taken away and brought back, as a camera that reboots.
class RtspStreams {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0; // first camera's port, the others follow; 0: a free port each
        std::string user;     // with a password: basic authentication required
        std::string password;
        int width = 640;
        int height = 360;
        int fps = 15;
        bool h265 = false; // H.265 instead of H.264, as newer cameras send
        bool jpeg = false; // Motion JPEG instead, as old cameras send (the station plays neither)
    };
    // The plate shown for a camera number; called on a streaming thread, must be thread-safe.
    using PlateSource = std::function<std::string(int camera)>;

    static constexpr int kCameras[] = {1, 2, 11, 12};

    RtspStreams(Options options, PlateSource plates);
    ~RtspStreams();
    RtspStreams(const RtspStreams&) = delete;
    RtspStreams& operator=(const RtspStreams&) = delete;

    Result<void> start();
    void stop();

    // rtsp://host:port/cam<N>, with the credentials in it when asked and configured.
    std::string url(int camera, bool withCredentials = true) const;
    int port(int camera) const;
    // Off: the camera's server goes away (connections closed, the port refuses); on: it
    // listens again on the same port.
    Result<void> setStreaming(int camera, bool on);
    bool streaming(int camera) const;
    nlohmann::json view() const;
    std::string plateFor(int camera) const;

    struct Camera;

private:
    void runOnLoop(const std::function<void()>& task);
    Result<void> openServer(Camera& camera);
    void closeServer(Camera& camera);
    Camera* find(int camera) const;

    Options m_options;
    PlateSource m_plates;
    std::vector<std::unique_ptr<Camera>> m_cameras;
    struct Loop;
    std::unique_ptr<Loop> m_loop;
    mutable std::mutex m_mutex;
};

} // namespace station::sim
