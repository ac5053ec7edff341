/*
 * Sends one HTTP POST through libcurl and reports the outcome as a status, a body and an error
 * kind. Each call has its own handle, header list and reply sink, so calls share nothing here but
 * the one-time global set-up. During the transfer libcurl passes pieces of the reply to
 * collectReply(), which enforces the size limit; afterwards the curl code is turned into an error
 * kind. The body is filled in only when the transfer succeeds.
 */
#include "services/HttpTransport.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace station {

namespace {

struct ReplySink {
    std::string body;
    std::size_t limit = 0;
    bool overflowed = false;
};

std::size_t collectReply(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* sink = static_cast<ReplySink*>(user);
    const std::size_t bytes = size * count;
    // A reply of exactly the limit is accepted: with a limit of 100 and 90 bytes held, a piece of
    // 10 fits and one of 11 is refused.
    if (sink->body.size() + bytes > sink->limit) {
        // Stop reading at once: a reply beyond the limit is refused, not buffered.
        sink->overflowed = true;
        // Reporting fewer bytes than were offered makes libcurl abort with a write error. That
        // code alone would be classed as Transfer, so the overflowed flag keeps the true reason.
        return 0;
    }
    sink->body.append(data, bytes);
    return bytes;
}

HttpErrorKind classify(CURLcode code)
{
    switch (code) {
    // Concerns the transfer, not the HTTP status: a complete reply with status 500 also ends as
    // None.
    case CURLE_OK: return HttpErrorKind::None;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return HttpErrorKind::Unreachable;
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::TimedOut;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpErrorKind::BadUrl;
    case CURLE_FILESIZE_EXCEEDED: return HttpErrorKind::ReplyTooLarge;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return HttpErrorKind::Tls;
    default: return HttpErrorKind::Transfer;
    }
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

CurlHttpTransport::CurlHttpTransport()
{
    // curl_global_init is not thread-safe on every build; do it once, before any handle.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResponse CurlHttpTransport::post(const HttpRequest& request)
{
    HttpResponse response;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        response.error = HttpErrorKind::Transfer;
        response.errorText = "HTTP client could not be created";
        return response;
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto addHeader = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        // Append returns the list's head, or null on failure, in which case the old list stays
        // owned. On success, ownership must be released before reset(), or the old head, still
        // part of the grown list, would be freed.
        if (grown) {
            (void)headers.release();
            headers.reset(grown);
        }
    };
    for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
    // Without this libcurl waits for a 100 reply before larger bodies, which some servers never send.
    addHeader("Expect:");

    const std::string url = encodeUrl(request.url);
    ReplySink sink;
    sink.limit = request.maxReplyBytes;
    // Starts empty so that the end of post() can tell whether libcurl wrote a message of its own.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which would not suit a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // libcurl keeps the pointer without copying, so the request must stay unchanged until the
    // transfer ends. The explicit size lets a body containing zero bytes go out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // A redirect is not followed; its 3xx status and body come back to the caller as they are.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // Lets libcurl refuse a reply whose declared length is already too large. collectReply()
    // covers replies that declare none.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxReplyBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectReply);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    // A timeout of zero or less is not passed on, which leaves libcurl's default in force.
    if (request.connectTimeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    if (request.totalTimeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));

    const CURLcode code = curl_easy_perform(h);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports 0 when no status line arrived, and this becomes -1. A connection lost in
    // mid-body can leave status 200 beside an error, so callers must look at the error too.
    response.status = status > 0 ? status : -1;

    if (code == CURLE_OK) {
        response.body = std::move(sink.body);
        return response;
    }

    response.error = sink.overflowed ? HttpErrorKind::ReplyTooLarge : classify(code);
    switch (response.error) {
    case HttpErrorKind::ReplyTooLarge:
        response.errorText = "Reply larger than " + std::to_string(request.maxReplyBytes) + " bytes refused";
        break;
    case HttpErrorKind::TimedOut:
        // A half-received reply is no reply: the caller sees the same "-1" as for silence.
        response.status = -1;
        [[fallthrough]];
    default:
        response.errorText = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
        break;
    }
    return response;
}

} // namespace station
