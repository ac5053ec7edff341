#pragma once

#include "util/Result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace station::sim {

class Transcript;

// A lane camera as the station sees it over the netcam protocol: it listens on its
// address, greets every station connection with its status, sends plate events to all of
// them, and records what they send back (barrier, display and voice frames, voice clips,
// raw serial bytes) into the transcript, decoded.
class NetcamCamera {
public:
    // lane: "arrival" or "leave"; address: HOST or HOST:PORT (port 8117 when left out;
    // port 0 picks a free one).
    NetcamCamera(std::string lane, std::string address, Transcript& transcript);
    ~NetcamCamera();
    NetcamCamera(const NetcamCamera&) = delete;
    NetcamCamera& operator=(const NetcamCamera&) = delete;

    Result<void> start();
    void stop();

    std::string lane() const { return m_lane; }
    std::string host() const { return m_host; }
    int port() const { return m_port; }
    std::string address() const; // HOST:PORT as bound
    std::string device() const;  // the transcript's device name

    // Sends a recognition result with its pictures to every station connection.
    // Returns how many connections it reached.
    int sendPlate(const std::string& plate);
    // Online or offline as the camera reports it; the station drops plates of an offline camera.
    void sendStatus(bool online);
    int connectionCount() const;
    // The plate this camera read last and when, for the live video's caption.
    std::pair<std::string, std::chrono::steady_clock::time_point> lastPlate() const;

    // What the lane display shows now and how often the barrier opened.
    nlohmann::json view() const;

    // Lines longer than this close the connection, as the protocol allows.
    static constexpr std::size_t kMaxLine = 8 * 1024 * 1024;
    static constexpr int kSendTimeoutSeconds = 3;

private:
    struct Connection {
        int fd = -1;
        std::mutex writeMutex;
        std::atomic<bool> done{false};
        std::thread reader;
    };

    void acceptLoop();
    void readLoop(const std::shared_ptr<Connection>& connection);
    void handleLine(const std::string& line);
    void handleSerial(const std::string& bytes);
    int broadcast(const std::string& line);
    bool writeLine(Connection& connection, const std::string& line);
    void reapFinished();

    std::string m_lane;
    std::string m_host;
    int m_port = 8117;
    Transcript& m_transcript;
    int m_listenFd = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    mutable std::mutex m_mutex;
    std::list<std::shared_ptr<Connection>> m_connections;
    bool m_online = true;
    std::string m_window1;
    std::string m_lastPlate;
    std::chrono::steady_clock::time_point m_lastPlateAt{};
    std::string m_window2;
    int m_gateCount = 0;
    std::string m_lastVoice;
};

} // namespace station::sim
