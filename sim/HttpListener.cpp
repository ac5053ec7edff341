#include "HttpListener.h"

#include <httplib.h>

#include <chrono>

#include <sys/socket.h>

namespace station::sim {

HttpListener::HttpListener(Routes routes) : m_routes(std::move(routes)) {}

HttpListener::~HttpListener()
{
    stop();
}

Result<int> HttpListener::start(const std::string& host, int port)
{
    std::lock_guard lock(m_mutex);
    if (m_server) return m_port;
    auto server = std::make_unique<httplib::Server>();
    // Peers may be slow or hostile; nobody may hold a server thread for long or send a huge body.
    server->set_read_timeout(5, 0);
    server->set_write_timeout(5, 0);
    server->set_payload_max_length(1024 * 1024);
    // The library's default would set SO_REUSEPORT, which lets a second simulator bind the
    // same port and silently take half of the station's requests. Only TIME_WAIT reuse here.
    server->set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    m_routes(*server);
    int bound = -1;
    if (port == 0) bound = server->bind_to_any_port(host);
    else if (server->bind_to_port(host, port)) bound = port;
    if (bound <= 0) return Error{-1, "cannot listen on " + host + ":" + std::to_string(port)};
    m_server = std::move(server);
    m_port = bound;
    // The socket already listens after binding, so clients may connect before the thread runs.
    m_thread = std::thread([s = m_server.get()] { s->listen_after_bind(); });
    // stop() is a no-op on a server whose loop has not begun; wait for it so that a quick
    // start-stop cannot leave the thread listening forever.
    for (int i = 0; i < 500 && !m_server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return m_port;
}

void HttpListener::stop()
{
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        server = std::move(m_server);
        thread = std::move(m_thread);
    }
    if (server) server->stop();
    if (thread.joinable()) thread.join();
}

bool HttpListener::running() const
{
    std::lock_guard lock(m_mutex);
    return m_server != nullptr;
}

int HttpListener::port() const
{
    std::lock_guard lock(m_mutex);
    return m_port;
}

} // namespace station::sim
