/*
 * Checks fault requests given as JSON and keeps the accepted ones in queues that calls draw from.
 * Parsing touches no queue, so a request must be parsed first and then added with the operation
 * name parsing returned. Taking tries the operation's own queue before the "*" one. A fault ends
 * by its use count or, if it carries a deadline, by the steady clock. One mutex guards the queues.
 */
#include "FaultPlan.h"

#include <set>

namespace station::sim {

namespace {

const std::set<std::string> kOperations = {"login", "query", "arrive", "weigh1", "weigh2",
                                           "tcheck", "updateArriveWeigh", "*"};

std::optional<FaultKind> kindFromName(const std::string& name)
{
    if (name == "http500") return FaultKind::Http500;
    if (name == "http404") return FaultKind::Http404;
    if (name == "token403") return FaultKind::Token403;
    if (name == "delay") return FaultKind::Delay;
    if (name == "garbage") return FaultKind::Garbage;
    if (name == "refuse") return FaultKind::Refuse;
    return std::nullopt;
}

} // namespace

const char* faultKindName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::Http500: return "http500";
    case FaultKind::Http404: return "http404";
    case FaultKind::Token403: return "token403";
    case FaultKind::Delay: return "delay";
    case FaultKind::Garbage: return "garbage";
    case FaultKind::Refuse: return "refuse";
    }
    return "?";
}

std::optional<Fault> FaultPlan::parse(const nlohmann::json& request, std::string& operation, std::string& error)
{
    if (!request.is_object()) {
        error = "fault must be a JSON object";
        return std::nullopt;
    }
    // A missing or non-text field reads as empty text, so it is refused below like an unknown name
    // instead of throwing.
    const auto text = [&](const char* key) {
        const auto it = request.find(key);
        return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    operation = text("operation");
    if (!kOperations.count(operation)) {
        error = "unknown operation '" + operation + "'";
        return std::nullopt;
    }
    const auto kind = kindFromName(text("kind"));
    if (!kind) {
        error = "kind must be http500, http404, token403, delay, garbage or refuse";
        return std::nullopt;
    }
    Fault fault;
    fault.kind = *kind;
    // value() uses the default only for a missing key; a value it cannot convert throws, and the
    // catch turns that into an error text.
    try {
        fault.count = request.value("count", 1);
        fault.delayMs = request.value("delayMs", 0);
        fault.code = request.value("code", 1);
        fault.msg = request.value("msg", std::string());
    } catch (const nlohmann::json::exception&) {
        error = "count, delayMs and code are integers, msg is text";
        return std::nullopt;
    }
    if (fault.count < 1 || fault.count > 100000) {
        error = "count must be between 1 and 100000";
        return std::nullopt;
    }
    if (const auto forMs = request.find("forMs"); forMs != request.end()) {
        // The type test must come first: get() would throw on text, and this line is outside the
        // try block above.
        if (!forMs->is_number_integer() || forMs->get<long long>() < 1 || forMs->get<long long>() > 3600000) {
            error = "forMs must be between 1 and 3600000";
            return std::nullopt;
        }
        fault.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs->get<long long>());
    }
    // A delay beyond a minute only ties up server threads; the station gives up after 15 s.
    if (fault.delayMs < 0 || fault.delayMs > 60000) {
        error = "delayMs must be between 0 and 60000";
        return std::nullopt;
    }
    return fault;
}

void FaultPlan::add(const std::string& operation, Fault fault)
{
    std::lock_guard lock(m_mutex);
    m_faults[operation].push_back(std::move(fault));
}

std::optional<Fault> FaultPlan::take(const std::string& operation)
{
    std::lock_guard lock(m_mutex);
    for (const auto& key : {operation, std::string("*")}) {
        auto it = m_faults.find(key);
        if (it == m_faults.end()) continue;
        auto& queue = it->second;
        // Expired faults are dropped only once they reach the front; one queued behind a live
        // fault stays until then.
        while (!queue.empty() && queue.front().until && std::chrono::steady_clock::now() >= *queue.front().until)
            queue.pop_front();
        if (queue.empty()) continue;
        // Copied before the count drops, because pop_front() destroys the entry. With count 2 the
        // callers get copies showing 2 and then 1, and the second call removes the entry.
        Fault fault = queue.front();
        // A timed fault is not counted down, so it stays in front and holds back later faults in
        // its queue until its deadline.
        if (!fault.until && --queue.front().count <= 0) queue.pop_front();
        return fault;
    }
    return std::nullopt;
}

void FaultPlan::clear()
{
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

nlohmann::json FaultPlan::describe() const
{
    std::lock_guard lock(m_mutex);
    nlohmann::json out = nlohmann::json::array();
    // Expired faults may still be queued, so they are skipped here. For a timed fault "remaining"
    // is the count it was queued with.
    for (const auto& [operation, faults] : m_faults)
        for (const auto& f : faults)
            if (!f.until || std::chrono::steady_clock::now() < *f.until)
                out.push_back({{"operation", operation}, {"kind", faultKindName(f.kind)}, {"remaining", f.count},
                               {"delayMs", f.delayMs}, {"code", f.code}, {"msg", f.msg}});
    return out;
}

} // namespace station::sim
