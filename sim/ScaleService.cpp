/*
 * Answers HTTP queries for weights and curtain codes by reading the yard at the moment of each
 * request. The constructor hands the listener a function that registers the routes; every route
 * shares one handler pattern, which looks at the atomic mode first and then either reports a
 * failure or calls its own reader. Starting, stopping and changes of mode are noted in the
 * transcript.
 */
#include "ScaleService.h"

#include "Transcript.h"
#include "Yard.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace station::sim {

ScaleService::ScaleService(Yard& yard, Transcript& transcript)
    : m_yard(yard), m_transcript(transcript), m_listener([this](httplib::Server& server) {
          auto route = [this, &server](const std::string& path, std::function<long long()> read) {
              auto handler = [this, read](const httplib::Request&, httplib::Response& res) {
                  nlohmann::json reply;
                  // A failing service does not touch the yard, and the reply has no value field.
                  if (m_mode == Mode::Failing) reply = {{"code", 1}, {"message", "串口无数据"}};
                  else reply = {{"code", 0}, {"value", read()}};
                  res.set_header("Connection", "close");
                  res.set_content(reply.dump(), "application/json; charset=UTF-8");
              };
              // The handler owns a copy of the reader, so it outlives this setup call.
              server.Post(path, handler);
              server.Get(path, handler);
          };
          // Rounded to whole kilograms: 15230.6 is answered as 15231.
          route("/getcomm", [this] { return std::llround(m_yard.readWeightKg(LaneId::Arrival)); });
          route("/getcomm2", [this] { return std::llround(m_yard.readWeightKg(LaneId::Leave)); });
          route("/getraster", [this] { return static_cast<long long>(m_yard.laneCurtainCode(LaneId::Arrival)); });
          route("/getraster2", [this] { return static_cast<long long>(m_yard.laneCurtainCode(LaneId::Leave)); });
          route("/raster", [this] { return static_cast<long long>(m_yard.allCurtainsCode()); });
      })
{
}

ScaleService::~ScaleService()
{
    stop();
}

Result<int> ScaleService::start(const std::string& host, int port)
{
    auto r = m_listener.start(host, port);
    if (r) m_transcript.record("yard", "scale", "service", "称重服务已启动 " + host + ":" + std::to_string(r.value()));
    return r;
}

void ScaleService::stop()
{
    // Keeps the destructor from noting a second stop after an explicit one.
    if (!m_listener.running()) return;
    m_listener.stop();
    m_transcript.record("yard", "scale", "service", "称重服务已停止");
}

bool ScaleService::running() const
{
    return m_listener.running();
}

void ScaleService::setMode(Mode mode)
{
    // The exchange returns the old mode in one step, so setting the same mode again writes no
    // entry.
    if (m_mode.exchange(mode) != mode)
        m_transcript.record("yard", "scale", "service", mode == Mode::Up ? "称重服务恢复读数" : "称重服务读数失败");
}

ScaleService::Mode ScaleService::mode() const
{
    return m_mode;
}

} // namespace station::sim
