#pragma once

#include "CurtainChannel.h"
#include "FieldConfig.h"
#include "FieldLog.h"
#include "ScaleChannel.h"
#include "util/Result.h"

#include <memory>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace station::fieldio {

// The scale and IO service: a thread per serial indicator and per IO module, and the local
// HTTP interface the station reads. A request is answered from what the device threads last
// stored; it never waits on a device.
class FieldService {
public:
    FieldService(FieldConfig config, FieldLog& log);
    ~FieldService();
    FieldService(const FieldService&) = delete;
    FieldService& operator=(const FieldService&) = delete;

    // Binds the address first (a taken port fails before any device is touched), then starts
    // the devices and serves. Returns the port it listens on (listen port 0 picks a free one).
    Result<int> start();
    void stop();

    // The reply for a path ("getcomm"), or nothing for a path no section answers.
    std::optional<std::string> reply(const std::string& path) const;

private:
    FieldConfig m_config;
    FieldLog& m_log;
    std::vector<std::unique_ptr<ScaleChannel>> m_scales;
    std::vector<std::unique_ptr<CurtainChannel>> m_curtains;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_serverThread;
    int m_port = 0;
};

} // namespace station::fieldio
