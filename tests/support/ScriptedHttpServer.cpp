/*
 * Runs an HTTP server on its own thread and answers from per-path reply queues that the test
 * fills. Every request goes through handle(), which records it and picks its reply under one
 * mutex, then sends a fixed body or a generated stream after letting the mutex go. The same mutex
 * guards the recorded requests and the state that ends a hold, so the test thread may script,
 * inspect and release while requests are being served.
 */
#include "support/ScriptedHttpServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace station::test {

namespace {

bool sameName(std::string_view a, std::string_view b)
{
    // The size check must come first, since std::equal reads as many characters from b as a has.
    // The unsigned char parameters keep tolower defined for bytes above 127.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// A held request must not keep a test alive forever if someone forgets to release it.
constexpr auto kLongestHold = std::chrono::seconds(60);

} // namespace

bool RecordedRequest::hasHeader(std::string_view name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
}

std::string RecordedRequest::header(std::string_view name) const
{
    // The first match wins when a header is repeated. A missing header and an empty one both give
    // "", so use hasHeader() to tell them apart.
    for (const auto& h : headers)
        if (sameName(h.first, name)) return h.second;
    return {};
}

ScriptedReply ScriptedReply::json(std::string body, int status)
{
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

ScriptedReply ScriptedReply::text(std::string body, int status, std::string contentType)
{
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

ScriptedReply ScriptedReply::silence()
{
    ScriptedReply reply;
    reply.neverAnswer = true;
    return reply;
}

ScriptedReply ScriptedReply::huge(std::size_t bytes, bool chunked)
{
    ScriptedReply reply;
    reply.streamedBytes = bytes;
    reply.streamChunked = chunked;
    return reply;
}

ScriptedHttpServer::ScriptedHttpServer() : m_server(std::make_unique<httplib::Server>())
{
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_server->Put(".*", handler);
    m_server->Delete(".*", handler);
    m_server->Patch(".*", handler);
    // Each connection serves one request and is then closed, so no idle keep-alive connection is
    // left for stop() to wait on.
    m_server->set_keep_alive_max_count(1);

    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("ScriptedHttpServer: cannot bind 127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() is ignored until the accept loop runs, so wait for it before handing out the port.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_server->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    {
        std::lock_guard lock(m_mutex);
        // Held handlers must be woken before the join below: the listening thread waits for its
        // running handlers, so a held request could otherwise delay destruction until its hold
        // times out.
        m_stopping = true;
    }
    m_heldChanged.notify_all();
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
}

std::string ScriptedHttpServer::url(std::string_view path) const
{
    std::string text = "http://127.0.0.1:" + std::to_string(m_port);
    if (!path.empty() && path.front() != '/') text += '/';
    text += path;
    return text;
}

void ScriptedHttpServer::script(const std::string& path, ScriptedReply reply)
{
    std::lock_guard lock(m_mutex);
    Script& script = m_scripts[path];
    // A reply that has already answered as the last one is replaced, while one not yet served
    // stays in the queue. With A and B scripted, two requests get A and B; scripting C then drops
    // B and the next request gets C. Had only A been served, the queue would become B, C.
    if (script.lastServed) script.replies.clear();
    script.lastServed = false;
    script.replies.push_back(std::move(reply));
}

void ScriptedHttpServer::scriptJson(const std::string& path, std::string body, int status)
{
    script(path, ScriptedReply::json(std::move(body), status));
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<RecordedRequest> ScriptedHttpServer::requestsTo(std::string_view path) const
{
    std::lock_guard lock(m_mutex);
    std::vector<RecordedRequest> found;
    for (const auto& r : m_requests)
        if (r.path == path) found.push_back(r);
    return found;
}

std::size_t ScriptedHttpServer::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

void ScriptedHttpServer::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

void ScriptedHttpServer::releaseHeld()
{
    {
        std::lock_guard lock(m_mutex);
        // A counter rather than a flag: it ends the holds that began under the old number and
        // needs no reset for later ones.
        ++m_releaseGeneration;
    }
    m_heldChanged.notify_all();
}

void ScriptedHttpServer::handle(const httplib::Request& req, httplib::Response& res)
{
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.target = req.target;
    recorded.path = req.path;
    recorded.body = req.body;
    for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(name, value);

    ScriptedReply reply;
    bool scripted = false;
    {
        std::unique_lock lock(m_mutex);
        // Recorded before any hold, so a test can see a request that is still waiting for its
        // answer.
        m_requests.push_back(std::move(recorded));
        if (auto it = m_scripts.find(req.path); it != m_scripts.end() && !it->second.replies.empty()) {
            auto& replies = it->second.replies;
            scripted = true;
            reply = replies.front();
            // The last reply is kept for repeats and only marked as served, which lets script()
            // replace it later.
            if (replies.size() > 1) replies.pop_front();
            else it->second.lastServed = true;
        }
        if (scripted && reply.neverAnswer) {
            const std::size_t generation = m_releaseGeneration;
            // Waiting releases the mutex, so other requests and releaseHeld() can proceed.
            // Release, shutdown and the time limit all end in the 503 below.
            m_heldChanged.wait_for(lock, kLongestHold,
                                   [&] { return m_stopping || m_releaseGeneration != generation; });
            res.status = 503;
            return;
        }
    }

    if (!scripted) {
        res.status = 404;
        res.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
        return;
    }
    res.status = reply.status;
    if (reply.streamedBytes == 0) {
        res.set_content(reply.body, reply.contentType);
        return;
    }

    const std::size_t total = reply.streamedBytes;
    // Sends at most 64 KiB per call from one shared block, so a huge body never has to exist in
    // memory. For 100000 bytes the first call writes 65536 and the second the remaining 34464.
    auto writeBlock = [total](std::size_t offset, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'x');
        return sink.write(block.data(), std::min(total - offset, block.size()));
    };
    if (reply.streamChunked) {
        // Shared through a pointer because the library stores the callback in a copyable wrapper,
        // and the count must survive from call to call.
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider(reply.contentType,
            [writeBlock, sent, total](std::size_t, httplib::DataSink& sink) {
                // Without a length the library cannot know where the body ends, so a further call
                // after the last block has to say done().
                if (*sent >= total) {
                    sink.done();
                    return true;
                }
                const std::size_t offset = *sent;
                *sent += std::min<std::size_t>(total - offset, 64 * 1024);
                return writeBlock(offset, sink);
            });
    } else {
        res.set_content_provider(total, reply.contentType,
            [writeBlock](std::size_t offset, std::size_t, httplib::DataSink& sink) { return writeBlock(offset, sink); });
    }
}

} // namespace station::test
