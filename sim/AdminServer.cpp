/*
 * Registers the admin routes on an HTTP listener and maps each request onto the one Simulator that
 * the handlers share. A POST handler that takes a body parses it first, checks the fields, changes
 * the simulator and then replies with JSON, often the new state. Refusals go out as an object with
 * an "error" text and a 4xx or 500 status. The handlers keep no state of their own: what they
 * report is read from the simulator's parts at the time of the call.
 */
#include "AdminServer.h"

#include "Simulator.h"

#include <httplib.h>

namespace station::sim {

namespace {

using Json = nlohmann::json;

void sendJson(httplib::Response& res, const Json& body, int status = 200)
{
    res.status = status;
    // Texts from the station may carry bytes that are not UTF-8; never let them break a reply.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json; charset=UTF-8");
}

void sendError(httplib::Response& res, int status, const std::string& message)
{
    sendJson(res, {{"error", message}}, status);
}

// An empty body counts as {}, so a POST whose fields are all optional can be sent without one.
// When nothing is returned the 400 reply is already filled in, and the caller must simply return.
std::optional<Json> bodyObject(const httplib::Request& req, httplib::Response& res)
{
    // The false argument turns off parse exceptions; malformed text comes back as a discarded
    // value, which the next check catches.
    auto body = Json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        sendError(res, 400, "body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

std::optional<LaneId> laneFrom(const std::string& text)
{
    if (text == "arrival") return LaneId::Arrival;
    if (text == "leave") return LaneId::Leave;
    return std::nullopt;
}

// A missing, non-numeric or overflowing parameter gives the fallback, and a number outside the
// range is moved to the nearer limit. With the timeoutMs call below, "abc" gives 10000, 500000
// gives 120000 and -5 gives 0.
long long numberParam(const httplib::Request& req, const char* key, long long fallback, long long min, long long max)
{
    if (!req.has_param(key)) return fallback;
    try {
        return std::clamp(std::stoll(req.get_param_value(key)), min, max);
    } catch (const std::exception&) {
        return fallback;
    }
}

// Shared by the scale and yard handlers, so a POST answers with the same shape as GET
// /admin/scale, read after the change.
Json scaleState(Simulator& sim)
{
    return {{"running", sim.scaleRunning()},
            {"mode", sim.scaleFailing() ? "failing" : "up"},
            {"fieldDevices", sim.config().fieldDevices},
            {"arrivalLoadKg", sim.yard().load(LaneId::Arrival)},
            {"leaveLoadKg", sim.yard().load(LaneId::Leave)},
            {"curtains", {sim.yard().curtain(1), sim.yard().curtain(2), sim.yard().curtain(3), sim.yard().curtain(4)}}};
}

} // namespace

// The lambda holds the complete route table. The routes capture this and reach the simulator
// through m_sim, so this object has to outlive the running listener.
AdminServer::AdminServer(Simulator& simulator)
    : m_sim(simulator), m_listener([this](httplib::Server& s) {
          // video is an empty object when the simulator runs without video, so the key is present
          // in both cases.
          s.Get("/admin/health", [this](const httplib::Request&, httplib::Response& res) {
              sendJson(res, {{"ok", true},
                             {"backendPort", m_sim.backendPort()},
                             {"scalePort", m_sim.scalePort()},
                             {"arrivalCamera", m_sim.camera(LaneId::Arrival).address()},
                             {"leaveCamera", m_sim.camera(LaneId::Leave).address()},
                             {"video", m_sim.video() ? m_sim.video()->view() : Json::object()}});
          });
          s.Get("/admin/video", [this](const httplib::Request&, httplib::Response& res) {
              if (!m_sim.video()) return sendError(res, 404, "started without --rtsp");
              sendJson(res, m_sim.video()->view());
          });
          // The pattern admits only the four camera numbers, so the stoi below always gets digits.
          // A body without "streaming" turns the stream on.
          s.Post(R"(/admin/video/(1|2|11|12))", [this](const httplib::Request& req, httplib::Response& res) {
              const auto body = bodyObject(req, res);
              if (!body) return;
              if (!m_sim.video()) return sendError(res, 404, "started without --rtsp");
              const int camera = std::stoi(req.matches[1]);
              if (auto r = m_sim.video()->setStreaming(camera, body->value("streaming", true)); !r)
                  return sendError(res, 500, r.error().message);
              sendJson(res, m_sim.video()->view());
          });
          // id takes precedence over carNumber, and with neither the whole store is listed. No
          // match is not an error: the reply is 200 with an empty list.
          s.Get("/admin/orders", [this](const httplib::Request& req, httplib::Response& res) {
              Json list = Json::array();
              if (req.has_param("id")) {
                  // The store hands out OrderJson, while the reply is built from Json; dumping and
                  // parsing again converts one into the other.
                  if (auto o = m_sim.store().get(req.get_param_value("id"))) list.push_back(Json::parse(o->dump()));
              } else if (req.has_param("carNumber")) {
                  for (const auto& o : m_sim.store().byPlate(req.get_param_value("carNumber"), false))
                      list.push_back(Json::parse(o.dump()));
              } else {
                  for (const auto& o : m_sim.store().all()) list.push_back(Json::parse(o.dump()));
              }
              sendJson(res, {{"orders", list}});
          });
          s.Get("/admin/faults", [this](const httplib::Request&, httplib::Response& res) {
              sendJson(res, {{"faults", m_sim.faults().describe()}});
          });
          s.Post("/admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
              const auto body = bodyObject(req, res);
              if (!body) return;
              std::string operation, error;
              // parse hands back three things: the fault, the operation it applies to and, on
              // failure, the text for the 400 reply.
              const auto fault = FaultPlan::parse(*body, operation, error);
              if (!fault) return sendError(res, 400, error);
              m_sim.faults().add(operation, *fault);
              // The queuing is logged under device "admin", while the backend logs the use of a
              // fault under device "backend", so a test can wait for either one.
              m_sim.transcript().record("yard", "admin", "fault",
                                        std::string("queued ") + faultKindName(fault->kind) + " ×" +
                                            std::to_string(fault->count) + " for " + operation);
              sendJson(res, {{"faults", m_sim.faults().describe()}});
          });
          s.Delete("/admin/faults", [this](const httplib::Request&, httplib::Response& res) {
              m_sim.faults().clear();
              sendJson(res, {{"faults", Json::array()}});
          });
          s.Get("/admin/trucks", [this](const httplib::Request&, httplib::Response& res) {
              Json list = Json::array();
              for (const auto& r : m_sim.driver().reports()) list.push_back(r.toJson());
              sendJson(res, {{"trucks", list}});
          });
          // The plan is built in layers: the defaults of TruckPlan, then the seed truck of the
          // role if one is named, then the single fields of the body. Each value() call passes the
          // current plan value as its fallback, so a field that is left out keeps what the earlier
          // layer set. For example, a role together with "cargoKg": 0 gives that role's truck with
          // no cargo.
          s.Post("/admin/trucks", [this](const httplib::Request& req, httplib::Response& res) {
              const auto body = bodyObject(req, res);
              if (!body) return;
              TruckPlan plan;
              try {
                  if (body->contains("role")) {
                      const auto known = m_sim.truckForRole(body->at("role").get<std::string>());
                      if (!known) return sendError(res, 404, "no truck with that role in the seed");
                      plan = *known;
                  }
                  plan.plate = body->value("plate", plan.plate);
                  plan.tareKg = body->value("tareKg", plan.tareKg);
                  plan.cargoKg = body->value("cargoKg", plan.cargoKg);
                  plan.bringsCargo = body->value("bringsCargo", plan.bringsCargo);
                  plan.expectAdmission = body->value("expectAdmission", plan.expectAdmission);
                  plan.expectExitBarrier = body->value("expectExitBarrier", plan.expectExitBarrier);
                  if (body->value("behaviour", std::string("normal")) == "stopsOnCurtain")
                      plan.behaviour = DriverBehaviour::StopsOnCurtain;
                  if (body->value("behaviour", std::string("normal")) == "restless")
                      plan.behaviour = DriverBehaviour::Restless;
                  if (body->contains("cheat")) {
                      const std::string cheat = body->at("cheat").get<std::string>();
                      // None is a valid result only for the name "none"; with another name it
                      // means the name was not recognised.
                      plan.cheat = cheatFromName(cheat);
                      if (plan.cheat == Cheat::None && cheat != "none") return sendError(res, 400, "unknown cheat");
                      // The default amount has to be set before the next read of "cheatAmount", so
                      // that an explicit amount in the body wins over it.
                      plan.cheatAmount = defaultCheatAmount(plan.cheat);
                  }
                  plan.cheatAmount = body->value("cheatAmount", plan.cheatAmount);
                  plan.followsSpill = body->value("followsSpill", plan.followsSpill);
                  plan.opensOrder = body->value("opensOrder", plan.opensOrder);
              } catch (const Json::exception& e) {
                  // A field of the wrong JSON type, such as a text for tareKg, ends up here as a
                  // 400.
                  return sendError(res, 400, e.what());
              }
              // Checked on the merged plan, not on the body, so a plate or weight that came from
              // the role counts too. An empty truck is allowed, since cargoKg may be 0, but tareKg
              // must be above 0.
              if (plan.plate.empty() || plan.tareKg <= 0 || plan.cargoKg < 0)
                  return sendError(res, 400, "a truck needs a plate and positive weights");
              if (plan.cheatAmount < 0 || plan.cheatAmount > 100000) return sendError(res, 400, "cheatAmount out of range");
              if (plan.cheat == Cheat::HeavyTare && plan.bringsCargo)
                  return sendError(res, 400, "heavyTare needs a truck that arrives empty");
              // Has to follow the merging and the checks, as it works on the finished plan, and
              // come before addTruck, which puts the truck into the run.
              m_sim.expectFromChecks(plan);
              const int number = m_sim.driver().addTruck(plan);
              sendJson(res, {{"truck", number}});
          });
          s.Post("/admin/scenario", [this](const httplib::Request& req, httplib::Response& res) {
              const auto body = bodyObject(req, res);
              if (!body) return;
              const auto started = m_sim.startScenario(body->value("name", std::string()));
              if (!started) return sendError(res, 400, started.error().message);
              sendJson(res, {{"trucks", started.value()}});
          });
          s.Get("/admin/scale", [this](const httplib::Request&, httplib::Response& res) {
              sendJson(res, scaleState(m_sim));
          });
          // mode, running and tareKg are independent and may come together. They are applied in
          // that order, so a tare that is refused leaves an earlier mode or running change in
          // force.
          s.Post("/admin/scale", [this](const httplib::Request& req, httplib::Response& res) {
              const auto body = bodyObject(req, res);
              if (!body) return;
              if (body->contains("mode")) {
                  const auto mode = body->value("mode", std::string());
                  if (mode != "up" && mode != "failing") return sendError(res, 400, "mode is up or failing");
                  m_sim.setScaleFailing(mode == "failing");
              }
              if (body->contains("running") && (*body)["running"].is_boolean()) {
                  // Stopping from inside a request of another server is safe: it is a different listener.
                  if (auto r = m_sim.setScaleRunning((*body)["running"].get<bool>()); !r)
                      return sendError(res, 500, r.error().message);
              }
              // contains is true for null as well, which is what separates clearing a tare from
              // leaving it alone. {"lane": "leave", "tareKg": 15000} sets a tare, null in its
              // place clears it, and a body without the key changes nothing.
              if (body->contains("tareKg")) {
                  const auto lane = laneFrom(body->value("lane", std::string()));
                  const auto& tare = (*body)["tareKg"];
                  if (!lane) return sendError(res, 400, "lane is arrival or leave");
                  if (!tare.is_null() && !tare.is_number()) return sendError(res, 400, "tareKg is a number of kilograms or null");
                  // There is an indicator only with the field devices, so the pointer has to be
                  // tested before use.
                  SerialIndicator* indicator = m_sim.indicator(*lane);
                  if (!indicator) return sendError(res, 400, "a tare needs the field devices (--field-devices)");
                  indicator->setTare(tare.is_null() ? std::nullopt : std::optional<double>(tare.get<double>()));
              }
              sendJson(res, scaleState(m_sim));
          });
          s.Post("/admin/yard", [this](const httplib::Request& req, httplib::Response& res) {
              const auto body = bodyObject(req, res);
              if (!body) return;
              // A missing lane is not refused at once, because it matters only for loadKg; a body
              // with curtains alone is complete.
              const auto lane = laneFrom(body->value("lane", std::string()));
              try {
                  if (body->contains("loadKg")) {
                      if (!lane) return sendError(res, 400, "lane is arrival or leave");
                      m_sim.yard().setLoad(*lane, body->at("loadKg").get<double>());
                  }
                  if (body->contains("curtains")) {
                      const auto& c = body->at("curtains");
                      if (!c.is_object()) return sendError(res, 400, "curtains is an object like {\"1\": true}");
                      // The keys are curtain numbers written as text: {"1": true, "3": false} sets
                      // curtain 1 on and curtain 3 off and leaves the others as they are.
                      for (const auto& [number, on] : c.items()) m_sim.yard().setCurtain(std::stoi(number), on.get<bool>());
                  }
              } catch (const std::exception& e) {
                  return sendError(res, 400, e.what());
              }
              sendJson(res, scaleState(m_sim));
          });
          s.Get("/admin/cameras", [this](const httplib::Request&, httplib::Response& res) {
              sendJson(res, {{"arrival", m_sim.camera(LaneId::Arrival).view()},
                             {"leave", m_sim.camera(LaneId::Leave).view()}});
          });
          s.Post(R"(/admin/cameras/(arrival|leave)/(plate|status))",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     const auto body = bodyObject(req, res);
                     if (!body) return;
                     // The pattern lets only arrival and leave through, both of which laneFrom
                     // knows, so the optional always holds a value here.
                     auto& camera = m_sim.camera(*laneFrom(req.matches[1]));
                     if (req.matches[2] == "plate") {
                         const auto plate = body->value("plate", std::string());
                         if (plate.empty()) return sendError(res, 400, "plate is empty");
                         sendJson(res, {{"connections", camera.sendPlate(plate)}});
                     } else {
                         // A body without "online" reports the camera as online.
                         camera.sendStatus(body->value("online", true));
                         sendJson(res, camera.view());
                     }
                 });
          s.Get("/admin/transcript", [this](const httplib::Request& req, httplib::Response& res) {
              const auto after = static_cast<std::uint64_t>(numberParam(req, "after", 0, 0, LLONG_MAX));
              Json list = Json::array();
              for (const auto& e : m_sim.transcript().since(after)) list.push_back(e.toJson());
              sendJson(res, {{"events", list}, {"last", m_sim.transcript().lastSeq()}});
          });
          // Holds the request open until an event numbered after "after" matches or the time is
          // up. The wait is 10 seconds by default and at most 120.
          s.Get("/admin/wait", [this](const httplib::Request& req, httplib::Response& res) {
              const auto after = static_cast<std::uint64_t>(numberParam(req, "after", 0, 0, LLONG_MAX));
              const auto timeout = std::chrono::milliseconds(numberParam(req, "timeoutMs", 10000, 0, 120000));
              const std::string lane = req.get_param_value("lane");
              const std::string device = req.get_param_value("device");
              const std::string kind = req.get_param_value("kind");
              const std::string part = req.get_param_value("contains");
              const auto hit = m_sim.transcript().waitFor(
                  [&](const YardEvent& e) {
                      // A parameter that was not sent reads as an empty string and matches
                      // everything; those that were sent must all hold. lane, device and kind
                      // compare whole, contains looks for a part of the text. For instance,
                      // device=admin&kind=fault finds the "queued" events recorded by the faults
                      // route above.
                      return (lane.empty() || e.lane == lane) && (device.empty() || e.device == device) &&
                             (kind.empty() || e.kind == kind) && (part.empty() || e.text.find(part) != std::string::npos);
                  },
                  after, timeout);
              // The time-out reply carries the last event number, which shows the caller how far
              // the transcript had come.
              if (!hit) return sendJson(res, {{"error", "no such event in time"}, {"last", m_sim.transcript().lastSeq()}}, 408);
              sendJson(res, hit->toJson());
          });
          s.Get("/admin/summary", [this](const httplib::Request&, httplib::Response& res) {
              sendJson(res, m_sim.summary());
          });
          s.Post("/admin/shutdown", [this](const httplib::Request&, httplib::Response& res) {
              m_sim.requestShutdown();
              sendJson(res, {{"ok", true}});
          });
      })
{
}

// The routes use this object, so the listener is stopped before the members are destroyed.
AdminServer::~AdminServer()
{
    stop();
}

// The result is passed on unchanged from the listener, errors included.
Result<int> AdminServer::start(const std::string& host, int port)
{
    return m_listener.start(host, port);
}

void AdminServer::stop()
{
    m_listener.stop();
}

} // namespace station::sim
