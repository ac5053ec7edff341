#pragma once

#include <chrono>
#include <optional>

namespace station::lane {

// Shown while the curtains of the lane's scale cannot be read.
inline constexpr const char* kCurtainFault = "光栅通讯故障";

// Whether a lane's curtains are known. A reading that fails leaves their state unknown, and
// an unknown curtain is never a clear one: while it lasts the lane neither weighs nor takes
// its vehicle for gone. The fault is recorded once per outage and shown to the driver at most
// once per decision interval; the lane goes on by itself with the next good reading.
class CurtainWatch {
public:
    bool known() const { return !m_fault; }
    // A reading failed; true when this begins an outage.
    bool failed();
    // A reading came through; true when this ends an outage.
    bool read();
    // The fault is to be shown again now: not yet shown in this outage, or one interval ago.
    bool dueToShow(std::chrono::steady_clock::time_point now, std::chrono::milliseconds interval);

private:
    bool m_fault = false;
    std::optional<std::chrono::steady_clock::time_point> m_shownAt;
};

} // namespace station::lane
