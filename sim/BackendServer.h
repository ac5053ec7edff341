#pragma once

#include "HttpListener.h"

#include <atomic>
#include <string>

namespace station::sim {

class BackendService;
class FaultPlan;
class Transcript;

// The backend's HTTP face: POST api/weigh/json/<operation> with a JSON body, the
// headers Client and Token, and the faults that the admin endpoint queued.
class BackendServer {
public:
    BackendServer(BackendService& service, FaultPlan& faults, Transcript& transcript);
    ~BackendServer();

    Result<int> start(const std::string& host, int port);
    void stop();

private:
    BackendService& m_service;
    FaultPlan& m_faults;
    Transcript& m_transcript;
    std::atomic<bool> m_stopping{false};
    HttpListener m_listener;
};

} // namespace station::sim
