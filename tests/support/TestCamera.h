#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace station::test {

// One recognition result as a camera sends it; texts UTF-8, pictures raw bytes. Keys left
// empty / unset are not sent.
struct TestPlate {
    std::string cameraAddress;
    std::string plate;
    std::string extra;
    std::string fullPicture;
    std::string plateCloseup;
    std::optional<std::string> brandText;
    std::optional<std::vector<double>> brandScores;
};

// A command the station sent to the camera, decoded.
struct CameraCommand {
    std::string type;  // "gate", "serial", "voice", or whatever came
    std::string data;  // serial: the bytes, decoded from base64
    std::string codes; // voice: the phrase numbers
    std::string line;  // the line as received
};

// A netcam camera on 127.0.0.1 for tests: listens on a free port, sends events to every
// connected station, and records every command line it receives. Thread-safe.
class TestCamera {
public:
    explicit TestCamera(std::string host = "127.0.0.1", std::uint16_t port = 0);
    ~TestCamera();
    TestCamera(const TestCamera&) = delete;
    TestCamera& operator=(const TestCamera&) = delete;

    // "HOST:PORT", what the station opens.
    std::string address() const;
    std::uint16_t port() const { return m_port; }

    // Like a camera being switched off and on: stop() drops every connection and stops
    // listening; start() listens on the same port again.
    void stop();
    void start();

    std::size_t connectionCount() const;
    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until no station is connected (e.g. after the station dropped a connection).
    bool waitForNoConnections(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Each returns the number of connections the line went to.
    std::size_t sendPlate(const TestPlate& plate);
    std::size_t sendPlate(std::string plate); // a plate event with only the plate text
    std::size_t sendStatus(bool online);
    std::size_t sendFrame(std::string_view jpeg);
    std::size_t sendLine(std::string_view line);   // '\n' appended
    std::size_t sendBytes(std::string_view bytes); // sent as they are

    std::vector<CameraCommand> commands() const;
    bool waitForCommands(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void clearCommands();

private:
    void run();
    void wake();
    void closeAll();

    const std::string m_host;
    std::uint16_t m_port = 0;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    bool m_stopping = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_connections;
    std::vector<CameraCommand> m_commands;
    std::mutex m_sendMutex;
};

} // namespace station::test
