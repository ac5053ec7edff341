#include "FieldService.h"

#include <httplib.h>

#include <sys/socket.h>

namespace station::fieldio {

namespace {

constexpr const char* kJson = "application/json; charset=UTF-8";

} // namespace

FieldService::FieldService(FieldConfig config, FieldLog& log) : m_config(std::move(config)), m_log(log)
{
    for (const auto& s : m_config.scales) m_scales.push_back(std::make_unique<ScaleChannel>(s, m_config.reopenMs, m_log));
    for (const auto& c : m_config.curtains)
        m_curtains.push_back(std::make_unique<CurtainChannel>(c, m_config.reopenMs, m_log));
}

FieldService::~FieldService()
{
    stop();
}

std::optional<std::string> FieldService::reply(const std::string& path) const
{
    for (const auto& s : m_scales)
        if (s->section().path == path) return s->reply();
    for (const auto& c : m_curtains)
        if (c->section().path == path) return c->reply();
    return std::nullopt;
}

Result<int> FieldService::start()
{
    if (m_server) return Error{2, "already started"};
    auto server = std::make_unique<httplib::Server>();
    // The station asks small questions; anything large is not the station.
    server->set_payload_max_length(64 * 1024);
    server->set_read_timeout(5, 0);
    server->set_write_timeout(5, 0);
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
        const auto text = reply(req.matches[1]);
        if (!text) {
            res.status = 404;
            res.set_content(R"({"code":404,"value":0,"message":"no such path"})", kJson);
            return;
        }
        res.set_content(*text, kJson);
    };
    server->Get(R"(/([A-Za-z0-9_.\-]+))", answer);
    server->Post(R"(/([A-Za-z0-9_.\-]+))", answer);
    server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) res.set_content(R"({"code":)" + std::to_string(res.status) + R"(,"value":0,"message":"no such path"})", kJson);
    });

    // The library's default adds SO_REUSEPORT, which would let a second service bind the same
    // port and take half of the station's questions. Only TIME_WAIT reuse here.
    int listening = -1;
    server->set_socket_options([&listening](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = sock;
    });

    int port = m_config.listenPort;
    if (port == 0) port = server->bind_to_any_port(m_config.listenHost);
    else if (!server->bind_to_port(m_config.listenHost, port)) port = -1;
    if (port <= 0)
        return Error{1, "cannot listen on " + m_config.listenHost + ":" + std::to_string(m_config.listenPort) +
                            " (taken by another program, or not an address of this machine)"};
    // The library listens with a backlog of five; a burst of questions (several instances and
    // tools at once) would have connections dropped and retried a second later. Listening
    // again on the same socket only widens the queue.
    if (listening >= 0) ::listen(listening, 128);
    m_port = port;
    m_server = std::move(server);
    for (auto& s : m_scales) s->start();
    for (auto& c : m_curtains) c->start();
    m_serverThread = std::thread([s = m_server.get()] { s->listen_after_bind(); });
    // stop() does nothing to a server whose loop has not begun; wait for it.
    for (int i = 0; i < 500 && !m_server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    m_log.write("服务已启动, 监听 " + m_config.listenHost + ":" + std::to_string(m_port) + ", " +
                std::to_string(m_scales.size()) + " 台仪表, " + std::to_string(m_curtains.size()) + " 个光栅模块");
    return m_port;
}

void FieldService::stop()
{
    if (!m_server) return;
    m_server->stop();
    if (m_serverThread.joinable()) m_serverThread.join();
    for (auto& s : m_scales) s->stop();
    for (auto& c : m_curtains) c->stop();
    m_server.reset();
    m_log.write("服务已停止");
}

} // namespace station::fieldio
