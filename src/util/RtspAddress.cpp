#include "util/RtspAddress.h"

#include <cctype>

namespace station {
namespace {

struct Parts {
    std::string_view scheme;   // "rtsp://"
    std::string_view userInfo; // between the scheme and the last '@' before the path
    std::string_view rest;     // host, port, path
    bool hasUserInfo = false;
};

bool splitAddress(std::string_view text, Parts& parts)
{
    const std::size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return false;
    std::string scheme(text.substr(0, schemeEnd));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "rtsp" && scheme != "rtsps" && scheme != "rtspt") return false;
    parts.scheme = text.substr(0, schemeEnd + 3);
    const std::string_view after = text.substr(schemeEnd + 3);
    const std::size_t pathStart = after.find('/');
    const std::string_view authority = after.substr(0, pathStart);
    // Passwords may hold '@' unescaped; the host never does, so the last one divides.
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        parts.rest = after;
        parts.hasUserInfo = false;
    } else {
        parts.userInfo = authority.substr(0, at);
        parts.rest = after.substr(at + 1);
        parts.hasUserInfo = true;
    }
    const std::string_view host = parts.rest.substr(0, parts.rest.find('/'));
    return !host.empty() && host.front() != ':';
}

// "host:port" in lower case, with the scheme's port where none is written.
std::string hostAndPort(const Parts& parts)
{
    std::string authority(parts.rest.substr(0, parts.rest.find('/')));
    for (char& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
        std::string scheme(parts.scheme);
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        authority += scheme == "rtsps://" ? ":322" : ":554";
    }
    return authority;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

} // namespace

bool parseRtspAddress(std::string_view text, RtspAddress& parsed)
{
    Parts parts;
    if (!splitAddress(text, parts)) return false;
    parsed = RtspAddress{};
    parsed.location = std::string(parts.scheme) + std::string(parts.rest);
    if (parts.hasUserInfo) {
        const std::size_t colon = parts.userInfo.find(':');
        parsed.user = percentDecoded(parts.userInfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            parsed.password = percentDecoded(parts.userInfo.substr(colon + 1));
            parsed.hasPassword = true;
        }
    }
    return true;
}

std::string maskedAddress(std::string_view text)
{
    Parts parts;
    if (!splitAddress(text, parts) || !parts.hasUserInfo) {
        // Not an address we can take apart; still never let a "user:secret@" through.
        const std::size_t at = text.rfind('@');
        const std::size_t schemeEnd = text.find("://");
        if (at == std::string_view::npos) return std::string(text);
        const std::size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
        const std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos || colon > at) return std::string(text);
        return std::string(text.substr(0, colon + 1)) + std::string(kMaskedPassword) + std::string(text.substr(at));
    }
    const std::size_t colon = parts.userInfo.find(':');
    std::string out(parts.scheme);
    out += parts.userInfo.substr(0, colon);
    if (colon != std::string_view::npos) {
        out += ':';
        out += kMaskedPassword;
    }
    out += '@';
    out += parts.rest;
    return out;
}

std::string unmaskedAddress(std::string_view typed, std::string_view stored)
{
    Parts typedParts, storedParts;
    if (!splitAddress(typed, typedParts) || !typedParts.hasUserInfo) return std::string(typed);
    if (!splitAddress(stored, storedParts) || !storedParts.hasUserInfo) return std::string(typed);
    const std::size_t typedColon = typedParts.userInfo.find(':');
    if (typedColon == std::string_view::npos || typedParts.userInfo.substr(typedColon + 1) != kMaskedPassword)
        return std::string(typed);
    const std::size_t storedColon = storedParts.userInfo.find(':');
    if (storedColon == std::string_view::npos
        || typedParts.userInfo.substr(0, typedColon) != storedParts.userInfo.substr(0, storedColon))
        return std::string(typed);
    // A password belongs to its camera: an edit that points the address at another host or
    // port must not send it there.
    if (hostAndPort(typedParts) != hostAndPort(storedParts))
        return std::string(typed);
    return std::string(typedParts.scheme) + std::string(storedParts.userInfo) + '@' + std::string(typedParts.rest);
}

std::string maskedPassword(std::string_view stored)
{
    return stored.empty() ? std::string() : std::string(kMaskedPassword);
}

std::string unmaskedPassword(std::string_view typed, std::string_view stored)
{
    return typed == kMaskedPassword ? std::string(stored) : std::string(typed);
}

} // namespace station
