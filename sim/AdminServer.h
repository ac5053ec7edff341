#pragma once

#include "HttpListener.h"

namespace station::sim {

class Simulator;

// The admin endpoint, JSON over HTTP on loopback, for tests, the demo and people:
//   GET  /admin/health                     ports and addresses
//   GET  /admin/orders[?carNumber=&id=]    orders as the backend holds them
//   GET|POST|DELETE /admin/faults          queued backend faults
//   GET|POST /admin/trucks                 trucks and their outcome; add a truck by role or plate
//   POST /admin/scenario {"name"}          add the trucks of a scenario
//   GET|POST /admin/scale                  scale service: {"running", "mode": "up"|"failing"}; with field
//                                          devices {"lane", "tareKg": N|null} takes a tare at that
//                                          lane's indicator (net frames) or clears it
//   POST /admin/yard {"lane", "loadKg", "curtains"}  set a scale load and curtains by hand
//   GET  /admin/cameras                    what each lane display shows, barrier count
//   POST /admin/cameras/<lane>/plate {"plate"}, /status {"online"}
//   GET  /admin/video                      each camera's RTSP address and whether it streams
//   POST /admin/video/<1|2|11|12> {"streaming"}  take a camera's stream away or bring it back
//   GET  /admin/transcript?after=N         events after N
//   GET  /admin/wait?lane=&device=&kind=&contains=&after=&timeoutMs=  the first matching event, 408 on time-out
//   GET  /admin/summary                    trucks, orders, event counts
//   POST /admin/shutdown                   end the simulator
class AdminServer {
public:
    explicit AdminServer(Simulator& simulator);
    ~AdminServer();

    Result<int> start(const std::string& host, int port);
    void stop();

private:
    Simulator& m_sim;
    HttpListener m_listener;
};

} // namespace station::sim
