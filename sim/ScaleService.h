#pragma once

#include "HttpListener.h"

#include <atomic>
#include <string>

namespace station::sim {

class Transcript;
class Yard;

// The local scale and IO service: weights and light-curtain codes of both scales,
// read from the yard, as {"code": 0, "value": n}. Paths (POST or GET):
//   getcomm, getcomm2      arrival and leave scale in kilograms
//   getraster, getraster2  curtains 1-2 and 3-4, each code limited to its own scale
//   raster                 one code for all four curtains
class ScaleService {
public:
    enum class Mode {
        Up,     // answers with readings
        Failing // answers every query with a non-zero code, as with a dead serial line
    };

    ScaleService(Yard& yard, Transcript& transcript);
    ~ScaleService();

    Result<int> start(const std::string& host, int port);
    // Stops listening, as when the service process has gone away.
    void stop();
    bool running() const;
    void setMode(Mode mode);
    Mode mode() const;

private:
    Yard& m_yard;
    Transcript& m_transcript;
    std::atomic<Mode> m_mode{Mode::Up};
    HttpListener m_listener;
};

} // namespace station::sim
