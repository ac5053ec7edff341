/*
 * Splits an address at its last colon and leaves the host to inet_pton, so dotted IPv4 passes and
 * a name such as "localhost" fails.
 */
#include "HostPort.h"

#include <arpa/inet.h>

#include <charconv>

namespace station::sim {

std::optional<HostPort> parseHostPort(std::string_view text, int defaultPort)
{
    HostPort out;
    const auto colon = text.rfind(':');
    std::string_view host = text;
    out.port = defaultPort;
    if (colon != std::string_view::npos) {
        host = text.substr(0, colon);
        const auto portText = text.substr(colon + 1);
        int port = -1;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // The end check refuses "80x", and an empty port after the colon fails too.
        if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535)
            return std::nullopt;
        out.port = port;
    }
    in_addr address{};
    out.host = std::string(host);
    if (inet_pton(AF_INET, out.host.c_str(), &address) != 1) return std::nullopt;
    if ((ntohl(address.s_addr) >> 24) != 127) return std::nullopt;
    return out;
}

} // namespace station::sim
