#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace station::fieldio {

struct ProbeOptions {
    std::string device;
    std::optional<int> baud;  // nothing: the usual rates are tried in turn
    int seconds = 5;          // how long readings are printed once a format is found
    int tryMs = 1500;         // how long each rate and framing is listened to
    std::string poll;         // bytes sent every 100 ms to an indicator that answers only when asked
    std::string pollText;     // the same as given, for the configuration line printed
};

// The commissioning tool: finds the indicator's format, rate and framing, then prints
// readings for a while. Returns 0 when a format was found, 1 when none, 2 on bad options.
int runProbe(const ProbeOptions& options, std::ostream& out);

} // namespace station::fieldio
