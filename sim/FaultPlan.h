#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace station::sim {

enum class FaultKind {
    Http500,  // HTTP status 500, the operation is not carried out
    Http404,  // HTTP status 404, the operation is not carried out
    Token403, // reply code 403 as for a rejected token
    Delay,    // the reply comes late but is otherwise normal
    Garbage,  // HTTP 200 with a body that is not JSON
    Refuse,   // a refusal with a chosen code and message (for example 125 for settlement)
};

struct Fault {
    FaultKind kind = FaultKind::Http500;
    int count = 1;
    // With forMs: every call for that long from when the fault was queued, count aside.
    std::optional<std::chrono::steady_clock::time_point> until;
    int delayMs = 0;
    int code = 1;
    std::string msg;
};

// Faults queued per operation ("*" matches any operation), each used for the next
// `count` calls (or every call for `forMs`) and then dropped. Thread-safe.
class FaultPlan {
public:
    // Reads {"operation", "kind", "count", "forMs", "delayMs", "code", "msg"}; kind is one of
    // http500, http404, token403, delay, garbage, refuse.
    static std::optional<Fault> parse(const nlohmann::json& request, std::string& operation, std::string& error);

    void add(const std::string& operation, Fault fault);
    // Consumes one use of the first fault for this operation (or for "*").
    std::optional<Fault> take(const std::string& operation);
    void clear();
    nlohmann::json describe() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::deque<Fault>> m_faults;
};

const char* faultKindName(FaultKind kind);

} // namespace station::sim
