#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace station {

class Clock;
class HttpTransport;
struct StationSettings;

// Who the station is at the backend. Replaced only by a successful stored login.
struct LoginState {
    std::string user;   // operator name shown after "操作员:"
    std::string Client; // sent as the request header "Client"
    std::string Token;  // sent as the request header "Token"
    std::optional<std::chrono::system_clock::time_point> tokenExpiry; // login time + 3 h
    bool loggedIn = false; // result of the last start-up login
};

// What a token renewal logs in with: the configured address, user and password digest.
struct BackendCredentials {
    std::string serverIp;
    std::string userNo;
    std::string passwordDigest; // md5LowerHex of the password
};

// The station's client of the weighing backend. Every operation is one POST under
// "<base>/api/weigh/json/" through postJson and returns the reply text (or a failure
// envelope); nothing throws. Each call blocks for one exchange, a token-bearing call for up to
// two (renewal first), so the lanes call it from their exchange threads: calls may come from
// several threads at once, the login state is locked and one renewal serves them all.
class BackendApi {
public:
    using CredentialsProvider = std::function<BackendCredentials()>;

    static constexpr std::chrono::hours kTokenLifetime{3};
    static constexpr std::chrono::minutes kExpiredTokenAge{10};

    BackendApi(HttpTransport& transport, Clock& clock, CredentialsProvider credentials);
    // Renewals read serverIp, userNo and the digest of password from these settings at the
    // time of the renewal, so a changed setting takes effect without a new client.
    BackendApi(HttpTransport& transport, Clock& clock, const StationSettings& settings);

    // store true: a successful login replaces user, Client, Token and the expiry.
    // store false: only checks the credentials. Empty base, user or digest: false, nothing sent.
    bool login(std::string_view base, std::string_view user, std::string_view passwordDigest, bool store);

    // Start-up: clears the login state, logs in with the configured credentials (stored) and
    // records the outcome in loggedIn.
    bool startupLogin();

    // finished: "1" sends true, any other non-empty text false; statusCodeList: comma-separated,
    // items that are not integers are sent as 9. Empty optional arguments are not sent.
    std::string query(std::string_view base, std::string_view orderType, std::string_view orderby,
                      std::string_view finished, std::string_view statusCode, std::string_view statusCodeList,
                      std::string_view carNumber, std::string_view carNumber2, std::string_view id, int pageSize,
                      int pageNumber);

    // The token-bearing operations. When a precondition fails nothing is sent and the reply is
    // the empty text.
    std::string arrive(std::string_view base, std::string_view carNumber, std::string_view carNumber2);
    std::string weigh1(std::string_view base, std::string_view carNumber, std::string_view arriveWeighAmount,
                       std::string_view arriveWeighNumber);
    std::string weigh2(std::string_view base, std::string_view carNumber, std::string_view leaveWeighAmount,
                       std::string_view leaveWeighNumber);
    std::string tcheck(std::string_view base, std::string_view id);
    std::string updateArriveWeigh(std::string_view base, std::string_view id, std::string_view arriveWeighAmount);

    // Moves the expiry 10 minutes into the past: the next token-bearing call logs in first.
    void expireToken();

    // A reply the lanes retry: no usable answer ("404"/"500") or a rejected token ("403"/"2").
    static bool isServiceInterruption(std::string_view replyText);

    // A copy of the login state, safe while exchanges run.
    LoginState loginSnapshot() const;
    // The state itself, for tests and set-up while no exchange runs.
    const LoginState& loginState() const { return m_state; }
    LoginState& loginState() { return m_state; }

private:
    std::string postWithToken(std::string_view base, std::string_view path, const std::string& body);
    void renewTokenIfDue();

    // m_state and m_tokenDue; never held during an exchange.
    mutable std::mutex m_stateMutex;
    // One renewal at a time: a call that waited for it finds the token fresh.
    std::mutex m_renewMutex;
    HttpTransport& m_transport;
    Clock& m_clock;
    CredentialsProvider m_credentials;
    LoginState m_state;
    // When the token is due for renewal, on the steady clock: a wall clock set back an hour
    // must not keep a token beyond its lifetime, nor one set forward renew it early.
    std::optional<std::chrono::steady_clock::time_point> m_tokenDue;
};

bool isServiceInterruption(std::string_view replyText);

} // namespace station
