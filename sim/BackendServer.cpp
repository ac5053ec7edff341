/*
 * Accepts the backend's POST calls and answers each one from BackendService, unless a queued fault
 * applies to that operation. A fault is taken from the plan first and noted in the transcript;
 * most kinds then write their own reply, so the service never sees the call. Handlers and stop()
 * share the m_stopping flag, which cuts a running delay short.
 */
#include "BackendServer.h"

#include "BackendService.h"
#include "FaultPlan.h"
#include "Transcript.h"

#include <httplib.h>

#include <chrono>
#include <thread>

namespace station::sim {

// The operation is the last part of the path, letters and digits only. It is both the key for the
// fault plan and the name that the service dispatches on.
BackendServer::BackendServer(BackendService& service, FaultPlan& faults, Transcript& transcript)
    : m_service(service), m_faults(faults), m_transcript(transcript), m_listener([this](httplib::Server& server) {
          server.Post(R"(/api/weigh/json/([A-Za-z0-9]+))", [this](const httplib::Request& req, httplib::Response& res) {
              const std::string operation = req.matches[1];
              if (const auto fault = m_faults.take(operation)) {
                  const std::string text = std::string(faultKindName(fault->kind)) + " for " + operation;
                  m_transcript.record("yard", "backend", "fault", text,
                                      {{"operation", operation}, {"kind", faultKindName(fault->kind)}});
                  switch (fault->kind) {
                  case FaultKind::Http500:
                      res.status = 500;
                      res.set_content("Internal Server Error", "text/plain");
                      return;
                  case FaultKind::Http404:
                      res.status = 404;
                      res.set_content("Not Found", "text/plain");
                      return;
                  // The status stays at HTTP 200: this refusal is in the JSON code, the same form
                  // in which the service itself reports a bad token.
                  case FaultKind::Token403:
                      res.set_content(R"({"code":403,"msg":"token无效或已过期,请重新登录"})", "application/json");
                      return;
                  // Labelled as JSON but neither JSON nor valid UTF-8, which exercises the
                  // client's parsing and its handling of text.
                  case FaultKind::Garbage:
                      res.set_content(std::string("<html><body>Bad Gateway</body></html>") + "\x01\xfe\xff",
                                      "application/json");
                      return;
                  case FaultKind::Refuse:
                      res.set_content(nlohmann::json{{"code", fault->code}, {"msg", fault->msg}}.dump(),
                                      "application/json");
                      return;
                  case FaultKind::Delay: {
                      // Sleep in small steps so that shutting down never waits for a long delay.
                      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault->delayMs);
                      while (!m_stopping && std::chrono::steady_clock::now() < until)
                          std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      // Delay is the one kind that leaves the switch by break, so the call is
                      // still carried out by the service, only later.
                      break;
                  }
                  }
              }
              const std::string reply = m_service.handle(operation, req.body, req.get_header_value("Client"),
                                                         req.get_header_value("Token"));
              res.set_content(reply, "application/json; charset=UTF-8");
          });
      })
{
}

BackendServer::~BackendServer()
{
    stop();
}

Result<int> BackendServer::start(const std::string& host, int port)
{
    // Cleared before the listener starts; after an earlier stop() the flag would otherwise end
    // each Delay at once.
    m_stopping = false;
    return m_listener.start(host, port);
}

void BackendServer::stop()
{
    // Set before the listener is stopped, so that a handler waiting in a Delay notices it within
    // about 20 ms and finishes.
    m_stopping = true;
    m_listener.stop();
}

} // namespace station::sim
