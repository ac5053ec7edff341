#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace station {

using HttpHeader = std::pair<std::string, std::string>;

// Backend exchanges may take a while to connect through the plant network; the local
// service answers on the loopback address or not at all.
inline constexpr std::chrono::milliseconds kBackendConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kBackendTotalTimeout{15000};
inline constexpr std::chrono::milliseconds kLocalServiceTotalTimeout{2000};
// A reply beyond this is never a real order list; it is refused instead of filling memory.
inline constexpr std::size_t kMaxReplyBytes = 16u * 1024u * 1024u;

struct HttpRequest {
    std::string url;                 // as the caller holds it; the transport percent-encodes it
    std::vector<HttpHeader> headers; // sent as given, in this order
    std::string body;                // sent as the POST body, byte for byte
    std::chrono::milliseconds connectTimeout{0}; // 0: no separate connect limit
    std::chrono::milliseconds totalTimeout{0};   // 0: no limit on the whole exchange
    std::size_t maxReplyBytes = kMaxReplyBytes;
};

enum class HttpErrorKind {
    None,          // a status line arrived and the body was read completely
    Unreachable,   // the address could not be resolved or the connection was refused
    TimedOut,      // connect or whole-exchange limit passed
    ReplyTooLarge, // the body exceeded maxReplyBytes; nothing of it is kept
    BadUrl,
    Tls,           // certificate or handshake failure
    Transfer,      // any other failure while sending or receiving
};

struct HttpResponse {
    HttpErrorKind error = HttpErrorKind::None;
    long status = -1;      // HTTP status, -1 when no status line was received
    std::string body;      // reply bytes (UTF-8 from every peer of the station)
    std::string errorText; // description of a failed exchange, for logs and envelopes
};

// One POST per call, a fresh connection each time: nothing is shared between calls.
// Window thread; blocks for at most the request's time-outs.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual HttpResponse post(const HttpRequest& request) = 0;
};

// libcurl. HTTPS peers are verified against the system's certificate store.
class CurlHttpTransport final : public HttpTransport {
public:
    CurlHttpTransport();
    HttpResponse post(const HttpRequest& request) override;
};

// Percent-encodes what may not stand in a URL (blanks, non-ASCII bytes, quotes, ...) in the
// path and query, keeping the URL's own delimiters and escapes that are already complete.
std::string encodeUrl(std::string_view url);

// Undoes %XX (a byte) and %uXXXX (a UTF-16 unit, written as UTF-8) escapes; a '%' that starts
// no complete escape stays as it is.
std::string decodePercentEscapes(std::string_view text);

// Options of postJson beyond the URL and the body.
struct JsonPostOptions {
    std::vector<HttpHeader> extraHeaders; // e.g. Client and Token; empty values are left out
    // What goes to the ErrorLog instead of the body when the reply is a refusal (a body that
    // holds a secret is logged with it masked). Empty: the body itself.
    std::string bodyForLog;
};

// POST of a JSON body to the backend. Returns the server's reply text unchanged when a JSON
// reply arrived (its request body is appended to the ErrorLog when `code` is not "0"), or a
// failure envelope {"code":-1,"_COMMON_CODE_":<status text>,"msg":<reason>}. Never throws.
std::string postJson(HttpTransport& transport, std::string_view url, std::string_view body);
std::string postJson(HttpTransport& transport, std::string_view url, std::string_view body,
                     const JsonPostOptions& options);

// POST with an empty form body to the local scale and IO service. Returns the reply with its
// %XX, %uXXXX and \uXXXX escapes undone, written back out as JSON, or a failure envelope
// {"code":-1,"_COMMON_CODE_":<status text>,"message":<reason>}. Never throws.
std::string postLocalService(HttpTransport& transport, std::string_view url);

} // namespace station
