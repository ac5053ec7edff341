#pragma once

#include "devices/CameraSdk.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace station {

// The camera library over the netcam protocol: one TCP client and one thread per opened
// camera, connecting in the background and again after every drop. Plate and frame
// callbacks run on that camera's thread.
class NetcamSdk : public CameraSdk {
public:
    struct Options {
        std::chrono::milliseconds reconnectInterval{2000};
        std::chrono::milliseconds connectTimeout{2000};
        // A stalled camera must not hold the window thread: a command that cannot be
        // written within this time fails and the connection is dropped.
        std::chrono::milliseconds writeTimeout{2000};
        std::size_t maxLineBytes = 8 * 1024 * 1024;
    };

    NetcamSdk();
    explicit NetcamSdk(Options options);
    ~NetcamSdk() override;

    void init() override;
    void fini() override;
    std::uint32_t openPreview(const std::string& address, int previewFlag, int recognitionFlag, FrameCallback onFrame,
                              PlateCallback onPlate, void* context) override;
    void close(std::uint32_t handle) override;
    int getStatus(std::uint32_t handle) override;
    int openGate(std::uint32_t handle) override;
    int transSerialPort(std::uint32_t handle, const std::uint8_t* bytes, std::size_t count) override;
    int broadcastGroup(std::uint32_t handle, const std::string& codes) override;

    struct Endpoint {
        std::string host;
        std::uint16_t port = 0;
    };
    // "HOST" or "HOST:PORT" with an IPv4 HOST; the port defaults to 8117.
    static std::optional<Endpoint> parseAddress(const std::string& address);

    class Connection;

private:
    std::shared_ptr<Connection> find(std::uint32_t handle);
    int sendLine(std::uint32_t handle, const std::string& line);

    Options m_options;
    std::mutex m_mutex;
    std::map<std::uint32_t, std::shared_ptr<Connection>> m_connections;
    std::uint32_t m_nextHandle = 1;
};

} // namespace station
