#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace station::test {

// The station's end of one camera connection, speaking the line protocol directly.
class CameraLink {
public:
    CameraLink(const std::string& host, int port);
    ~CameraLink();
    CameraLink(const CameraLink&) = delete;
    CameraLink& operator=(const CameraLink&) = delete;

    bool connected() const { return m_fd >= 0; }
    bool sendRaw(const std::string& bytes);
    bool send(const nlohmann::json& message) { return sendRaw(message.dump() + "\n"); }
    bool sendSerial(const std::string& bytes);
    // The next line from the camera as JSON; empty on time-out or a closed connection.
    std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Skips lines until one of this type arrives.
    std::optional<nlohmann::json> nextOfType(const std::string& type,
                                             std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // True when the camera closed the connection within the time-out.
    bool closedByPeer(std::chrono::milliseconds timeout);

private:
    int m_fd = -1;
    std::string m_buffer;
};

} // namespace station::test
