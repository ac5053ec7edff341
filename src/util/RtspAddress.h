#pragma once

#include <string>
#include <string_view>

namespace station {

// An rtsp:// address taken apart so that the credentials travel separately from the
// address that may be shown or logged.
struct RtspAddress {
    std::string location; // the address without user and password
    std::string user;     // percent-decoded
    std::string password; // percent-decoded
    bool hasPassword = false;
};

// Splits "rtsp://user:password@host:port/path" (or rtsps://). False for anything that is not
// an rtsp address with a host, so a mistyped setting is reported instead of played.
bool parseRtspAddress(std::string_view text, RtspAddress& parsed);

// The address as it may appear in a log, a message or a dialog: the password replaced by
// kMaskedPassword, everything else as given. Text that is no address with credentials comes
// back unchanged.
std::string maskedAddress(std::string_view text);

// What stands for a password in a shown address.
inline constexpr std::string_view kMaskedPassword = "***";

// The address an operator typed over a shown (masked) one: where the typed address still
// carries the mask as its password, the same user and the same host and port, the stored
// password is put back, so an edit of the path keeps the credentials. Pointed at another host
// or port, the address keeps the mask: the old camera's password is never sent elsewhere.
std::string unmaskedAddress(std::string_view typed, std::string_view stored);

// A password box of its own (the broker's) follows the same rule: shown as kMaskedPassword
// while one is stored, and left as shown it keeps the stored one.
std::string maskedPassword(std::string_view stored);
std::string unmaskedPassword(std::string_view typed, std::string_view stored);

} // namespace station
