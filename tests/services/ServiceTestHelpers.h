#pragma once

#include "services/DailyLog.h"
#include "services/HttpTransport.h"
#include "support/TempStation.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace station::test {

// Today's log of the given kind in the temporary station folder ("" when there is none).
inline std::string todaysLog(const TempStation& station, DailyLogKind kind)
{
    const auto file = dailyLogFile(station.path() / "Log", kind, std::chrono::system_clock::now());
    return station.readFile(std::filesystem::relative(file, station.path()));
}

inline nlohmann::json parsed(const std::string& text)
{
    return nlohmann::json::parse(text);
}

// A transport that answers from a list and keeps the requests it was given; for what the
// callers put into a request (time-outs, limits) rather than what goes over the wire.
class ScriptedTransport : public HttpTransport {
public:
    HttpResponse post(const HttpRequest& request) override
    {
        requests.push_back(request);
        if (replies.empty()) return HttpResponse{HttpErrorKind::Unreachable, -1, {}, "Connection refused"};
        HttpResponse reply = replies.front();
        if (replies.size() > 1) replies.erase(replies.begin());
        return reply;
    }

    std::vector<HttpResponse> replies;
    std::vector<HttpRequest> requests;
};

} // namespace station::test
