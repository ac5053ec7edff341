#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace station::test {

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target; // request target as sent, still percent-encoded
    std::string path;   // decoded path without the query
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    bool hasHeader(std::string_view name) const; // names compared without regard to case
    std::string header(std::string_view name) const;
};

// What the server does with one request to a scripted path.
struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json; charset=UTF-8";
    // Holds the request without answering until the server is released or destroyed.
    bool neverAnswer = false;
    // When above 0: a body of this many bytes is streamed instead of `body`.
    std::size_t streamedBytes = 0;
    bool streamChunked = false; // stream without a Content-Length

    static ScriptedReply json(std::string body, int status = 200);
    static ScriptedReply text(std::string body, int status, std::string contentType = "text/html");
    static ScriptedReply silence();
    static ScriptedReply huge(std::size_t bytes, bool chunked);
};

// A cpp-httplib server on 127.0.0.1 (a free port) answering every method with scripted
// replies and recording each request. Paths without a script answer 404. Replies for one
// path are served in the order scripted; the last one stays in force for further requests
// until a new reply is scripted for that path, which then comes next.
// Everything it started ends with the object.
class ScriptedHttpServer {
public:
    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path` (a leading "/" is added when missing).
    std::string url(std::string_view path = {}) const;

    void script(const std::string& path, ScriptedReply reply);
    void scriptJson(const std::string& path, std::string body, int status = 200);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(std::string_view path) const;
    std::size_t requestCount() const;
    void clearRequests();

    // Lets every held (never answering) request finish; later ones are held again.
    void releaseHeld();

private:
    void handle(const httplib::Request& request, httplib::Response& response);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_heldChanged;
    std::size_t m_releaseGeneration = 0;
    bool m_stopping = false;
    struct Script {
        std::deque<ScriptedReply> replies;
        bool lastServed = false; // the reply left in force has answered at least once
    };
    std::map<std::string, Script> m_scripts;
    std::vector<RecordedRequest> m_requests;
};

} // namespace station::test
