/*
 * Sends POST requests through an HttpTransport and turns whatever comes back into JSON text for
 * the caller. Both post functions check their input, build a request and pass it to exchange,
 * which reduces exceptions, transport errors and non-2xx statuses to one failed result. A reply
 * that is a JSON object is returned, and also leaves a line in the ErrorLog unless its code is
 * zero; everything else ends in an envelope with code -1. The escape functions work byte by byte
 * on text and share the hex helpers, and no state is kept between calls.
 */
#include "services/HttpTransport.h"

#include "services/DailyLog.h"
#include "services/JsonValues.h"
#include "util/JsonScan.h"
#include "util/TextUtils.h"
#include "util/Utf8.h"

#include <exception>

namespace station {

namespace {

// Some backends answer browsers only; the station has always presented itself as one.
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/68.0.3440.106 "
    "Safari/537.36";
constexpr const char* kAccept = "application/json, text/html, */*";

constexpr const char* kEmptyUrl = "post请求地址 url不能为空";
constexpr const char* kEmptyBody = "请求参数为json字符串";
constexpr const char* kBackend500 = "服务错误！请稍等后，再测试！";
constexpr const char* kBackend404 = "未能连接主服务器,查看网络连接！";
constexpr const char* kLocal500 = "打印服务错误！请稍等后，再测试！";
constexpr const char* kLocal404 = "未能连接打印服务,查看网络连接！或轮询com口 ";

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// %uXXXX at pos (the '%'), or nothing.
std::optional<char32_t> utf16EscapeAt(std::string_view text, std::size_t pos)
{
    // The length is tested first, so the indexing below stays inside the text. The caller has
    // already checked that text[pos] is '%'. For "%u4F60" the loop builds 0x4, 0x4F, 0x4F6,
    // 0x4F60.
    if (pos + 6 > text.size() || (text[pos + 1] != 'u' && text[pos + 1] != 'U')) return std::nullopt;
    char32_t unit = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        if (!isHex(text[i])) return std::nullopt;
        unit = unit * 16 + static_cast<char32_t>(hexValue(text[i]));
    }
    return unit;
}

// Whether a value, given as its JSON text, reads as the text "0" the way jsonText reads it:
// the string "0", or a number whose value is zero (also one too small for a double).
bool readsAsZero(std::string_view value)
{
    // An empty value does not read as zero, so postJson treats it like a refusal and logs the
    // request.
    if (value.empty()) return false;
    if (value.front() == '"') return value.size() <= 8 && decodeJsonString(value) == "0";
    if (value.front() != '-' && (value.front() < '0' || value.front() > '9')) return false;
    return jsonNumberValue(value) == 0;
}

bool isStatusOk(long status)
{
    return status >= 200 && status < 300;
}

std::string statusText(long status)
{
    return status > 0 ? std::to_string(status) : std::string("-1");
}

// The exchange as the envelopes see it: a usable body, or the status and reason of the failure.
struct Exchange {
    bool ok = false;
    long status = -1;
    std::string body;
    std::string reason;
};

// Catches everything the transport throws; status then stays -1, which the envelopes show as "-1".
// On every failure ok stays false and reason is filled, while on success reason stays empty, which
// postLocalService relies on.
Exchange exchange(HttpTransport& transport, const HttpRequest& request)
{
    Exchange result;
    HttpResponse response;
    try {
        response = transport.post(request);
    } catch (const std::exception& e) {
        result.reason = e.what();
        return result;
    } catch (...) {
        result.reason = "HTTP exchange failed";
        return result;
    }
    result.status = response.status;
    if (response.error != HttpErrorKind::None) {
        result.reason = response.errorText.empty() ? "HTTP exchange failed" : response.errorText;
        return result;
    }
    if (!isStatusOk(response.status)) {
        result.reason = "HTTP/1.1 " + statusText(response.status);
        return result;
    }
    result.ok = true;
    result.body = std::move(response.body);
    return result;
}

} // namespace

std::string encodeUrl(std::string_view url)
{
    static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/?#[]";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        // Unsigned, because bytes of 0x80 and above would be negative in a signed char and spoil
        // the shift and the index into kDigits.
        const unsigned char c = static_cast<unsigned char>(url[i]);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // A '%' is kept only before two hex digits: "%41" stays, while "100%" becomes "100%25".
        // Encoding an already encoded URL therefore changes nothing.
        const bool completeEscape = c == '%' && i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2]);
        if (alnum || completeEscape || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            // One escape per byte, so a blank becomes %20 and a two-byte character such as C3 A9
            // becomes %C3%A9.
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0F];
        }
    }
    return out;
}

std::string decodePercentEscapes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (auto unit = utf16EscapeAt(text, i)) {
            char32_t cp = *unit;
            std::size_t used = 6;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // A high surrogate means something only together with a low one in the very next
                // escape.
                const auto low = (i + 6 < text.size() && text[i + 6] == '%') ? utf16EscapeAt(text, i + 6) : std::nullopt;
                if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    // Each half carries 10 bits: %uD83D%uDE00 gives 0x10000 + (0x3D << 10) + 0x200
                    // = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    used = 12;
                } else {
                    // Only the six characters of the lone half are consumed, so whatever follows
                    // is still read on its own.
                    cp = 0xFFFD;
                }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                cp = 0xFFFD;
            }
            appendUtf8(out, cp);
            // The loop's own ++i steps over the last character of the escape.
            i += used - 1;
            continue;
        }
        if (i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            // Yields a raw byte, not a character: the three escapes %E4%BD%A0 together form one
            // UTF-8 character. The output is not decoded again, so "%2541" ends as "%41".
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
            continue;
        }
        out += '%';
    }
    return out;
}

std::string postJson(HttpTransport& transport, std::string_view url, std::string_view body)
{
    return postJson(transport, url, body, JsonPostOptions{});
}

std::string postJson(HttpTransport& transport, std::string_view url, std::string_view body,
                     const JsonPostOptions& options)
{
    OrderedJson envelope = {{"code", -1}, {"_COMMON_CODE_", ""}, {"msg", ""}};
    if (trimBlanks(url).empty()) {
        envelope["msg"] = kEmptyUrl;
        return dumpJson(envelope);
    }
    if (trimBlanks(body).empty()) {
        envelope["msg"] = kEmptyBody;
        return dumpJson(envelope);
    }

    HttpRequest request;
    request.url = std::string(trimBlanks(url));
    request.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                       {"User-Agent", kUserAgent},
                       {"Accept", kAccept}};
    // These follow the three fixed headers and do not replace any of them.
    for (const auto& header : options.extraHeaders)
        if (!header.second.empty()) request.headers.push_back(header);
    // The body goes out exactly as given; trimming served only the check for blank input, whereas
    // the URL is really sent trimmed.
    request.body = std::string(body);
    request.connectTimeout = kBackendConnectTimeout;
    request.totalTimeout = kBackendTotalTimeout;

    Exchange result = exchange(transport, request);
    if (result.ok) {
        // The caller reads the reply into a document of its own; here one pass over the text
        // tells whether it is a JSON object and what its code says.
        const JsonScan reply = scanJson(result.body, kReplyLimits, "code");
        if (reply.verdict == JsonVerdict::Valid && reply.object) {
            if (!readsAsZero(reply.member))
                writeErrorLog(options.bodyForLog.empty() ? body : std::string_view(options.bodyForLog));
            return std::move(result.body);
        }
        result.reason = reply.verdict == JsonVerdict::Valid ? "Reply is not a JSON object" : "Reply is not JSON";
    }

    // A 2xx reply that is no JSON object also ends here, so _COMMON_CODE_ may be "200" beside code
    // -1. For 500 and 404 a fixed text replaces the reason.
    envelope["_COMMON_CODE_"] = statusText(result.status);
    envelope["msg"] = result.reason;
    if (result.status == 500) envelope["msg"] = kBackend500;
    if (result.status == 404) envelope["msg"] = kBackend404;
    return dumpJson(envelope);
}

std::string postLocalService(HttpTransport& transport, std::string_view url)
{
    // The reason goes under "message" here, where postJson uses "msg"; a caller reading either
    // envelope must look at the right key.
    OrderedJson envelope = {{"code", -1}, {"_COMMON_CODE_", "200"}, {"message", ""}};
    if (trimBlanks(url).empty()) {
        envelope["message"] = kEmptyUrl;
        return dumpJson(envelope);
    }

    HttpRequest request;
    request.url = std::string(trimBlanks(url));
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
                       {"User-Agent", kUserAgent},
                       {"Accept", kAccept},
                       {"Connection", "close"}};
    // No connect limit is set, so this one limit covers connecting as well.
    request.totalTimeout = kLocalServiceTotalTimeout;

    Exchange result = exchange(transport, request);
    if (result.ok) {
        std::string decoded;
        try {
            // Percent escapes are undone first, then the backslash ones, and both before parsing,
            // so the parser sees the decoded text.
            decoded = unescapeText(decodePercentEscapes(result.body));
        } catch (const std::exception& e) {
            result.reason = e.what();
        }
        if (result.reason.empty()) {
            // Written back out in the service's own key order.
            const auto reply = parseOrderedJson(decoded);
            if (reply && reply->is_object()) {
                const auto it = reply->find("code");
                const auto code = it == reply->end() ? std::nullopt : jsonInteger(Json(*it));
                // An empty optional also differs from 0, so a reply without a code, or with one
                // that is no integer, is logged too. Here the log gets the decoded reply, not the
                // request.
                if (code != 0) writeErrorLog(decoded);
                return dumpJson(*reply);
            }
            result.reason = reply ? "Reply is not a JSON object" : "Reply is not JSON";
        }
    }

    envelope["_COMMON_CODE_"] = statusText(result.status);
    envelope["message"] = result.reason;
    if (result.status == 500) envelope["message"] = kLocal500;
    if (result.status == 404) envelope["message"] = kLocal404;
    return dumpJson(envelope);
}

} // namespace station
