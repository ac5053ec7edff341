#pragma once

#include "util/Result.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace station::sim {

// One loopback HTTP server on its own thread. The routes are installed afresh at every
// start, so a service can go away (stop) and come back (start) like a restarted process.
class HttpListener {
public:
    using Routes = std::function<void(httplib::Server&)>;

    explicit HttpListener(Routes routes);
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // port 0 picks a free port. Returns the bound port.
    Result<int> start(const std::string& host, int port);
    void stop();
    bool running() const;
    int port() const;

private:
    Routes m_routes;
    mutable std::mutex m_mutex;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
};

} // namespace station::sim
