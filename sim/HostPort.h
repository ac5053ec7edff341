#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace station::sim {

struct HostPort {
    std::string host;
    int port = 0;
    std::string text() const { return host + ":" + std::to_string(port); }
};

// HOST or HOST:PORT with an IPv4 host; the port falls back to defaultPort. Only
// loopback hosts (127.0.0.0/8) are accepted: the simulator never listens elsewhere.
std::optional<HostPort> parseHostPort(std::string_view text, int defaultPort);

} // namespace station::sim
