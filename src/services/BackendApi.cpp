/*
 * Builds the JSON body of each weighing operation, posts it and hands the reply text back. query()
 * posts directly, while the operations that change an order check their arguments and go through
 * postWithToken(), which renews the login if due and then adds the Client and Token headers. A
 * stored login() fills in new token data, and startupLogin() clears the old data first. Where both
 * locks are needed, m_renewMutex is taken before m_stateMutex, and m_stateMutex is released before
 * a request goes out.
 */
#include "services/BackendApi.h"

#include "services/Clock.h"
#include "services/DailyLog.h"
#include "services/HttpTransport.h"
#include "services/JsonValues.h"
#include "services/ReplyFields.h"
#include "util/StationSettings.h"
#include "util/WeightFormat.h"
#include "util/LocalTime.h"

#include <cctype>
#include <exception>

namespace station {

namespace {

constexpr const char* kLoginPath = "api/weigh/json/login";
constexpr const char* kQueryPath = "api/weigh/json/query";
constexpr const char* kArrivePath = "api/weigh/json/arrive";
constexpr const char* kWeigh1Path = "api/weigh/json/weigh1";
constexpr const char* kWeigh2Path = "api/weigh/json/weigh2";
constexpr const char* kTcheckPath = "api/weigh/json/tcheck";
constexpr const char* kUpdateArriveWeighPath = "api/weigh/json/updateArriveWeigh";

constexpr const char* kMasked = "***";

std::string operationUrl(std::string_view base, std::string_view path)
{
    std::string url(trimBlanks(base));
    // Ensures a slash between base and path: "host" and "host/" both give
    // "host/api/weigh/json/query".
    if (url.empty() || url.back() != '/') url += '/';
    url += path;
    return url;
}

std::string trimmed(std::string_view text)
{
    return std::string(trimBlanks(text));
}

void putOptional(OrderedJson& body, const char* key, std::string_view value)
{
    const auto text = trimBlanks(value);
    // A blank value leaves the key out of the body altogether instead of sending an empty string.
    if (!text.empty()) body[key] = std::string(text);
}

bool isPositiveAmount(std::string_view amount)
{
    const auto value = parseDecimal(amount);
    // Text that does not parse fails just as zero and negative amounts do, so no weighing is
    // posted for it.
    return value && *value > 0;
}

bool isSecretKey(const std::string& key)
{
    std::string lower;
    // The loop variable is unsigned because tolower() is undefined for negative char values, which
    // bytes of non-ASCII keys can be. Lowering the case lets "Token" and "token" match alike.
    for (unsigned char c : key) lower += static_cast<char>(std::tolower(c));
    return lower == "token" || lower == "password";
}

void maskSecrets(OrderedJson& value)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A matching key has its whole value replaced, even an object or array; other values
            // are searched further down.
            if (isSecretKey(it.key())) *it = kMasked;
            else maskSecrets(*it);
        }
    } else if (value.is_array()) {
        for (auto& item : value) maskSecrets(item);
    }
}

// Login replies and bodies carry the token and the password digest; logs never do.
std::string withSecretsMasked(std::string_view jsonTextValue)
{
    auto value = parseOrderedJson(jsonTextValue);
    // Text that cannot be parsed cannot be searched for secrets either, so a fixed note is logged
    // in its place.
    if (!value) return "(reply not shown: not JSON or too large)";
    maskSecrets(*value);
    return dumpJson(*value);
}

} // namespace

BackendApi::BackendApi(HttpTransport& transport, Clock& clock, CredentialsProvider credentials)
    : m_transport(transport), m_clock(clock), m_credentials(std::move(credentials))
{
}

// The lambda keeps a reference to the settings, so they must outlive this client. It runs on
// whichever thread performs the login.
BackendApi::BackendApi(HttpTransport& transport, Clock& clock, const StationSettings& settings)
    : BackendApi(transport, clock, [&settings] {
          return BackendCredentials{settings.serverIp, settings.userNo, passwordDigest(settings)};
      })
{
}

bool BackendApi::login(std::string_view base, std::string_view user, std::string_view passwordDigest, bool store)
{
    const std::string trimmedBase = trimmed(base);
    const std::string trimmedUser = trimmed(user);
    const std::string digest = trimmed(passwordDigest);
    if (trimmedBase.empty() || trimmedUser.empty() || digest.empty()) return false;

    try {
        const OrderedJson body = {{"user", trimmedUser}, {"password", digest}};
        JsonPostOptions options;
        // A second body for the log, with the digest masked; the real one is sent.
        options.bodyForLog = dumpJson(OrderedJson{{"user", trimmedUser}, {"password", kMasked}});
        const std::string replyText = postJson(m_transport, operationUrl(trimmedBase, kLoginPath), dumpJson(body), options);

        const auto reply = parseJson(replyText);
        if (!reply || !reply->is_object()) {
            writeErrorLog("登录接口报错Reply is not a JSON object");
            return false;
        }
        const auto code = replyCodeOf(*reply);
        if (code != 0) {
            writeFailLog("登录接口失败" + withSecretsMasked(replyText));
            return false;
        }
        // A mere credentials check ends here: code 0 is enough, the result object is not examined
        // and the stored login stays untouched.
        if (!store) {
            writeSuccessLog("登录接口成功" + withSecretsMasked(replyText));
            return true;
        }

        const auto result = reply->find("result");
        if (result == reply->end() || !result->is_object()) {
            writeErrorLog("登录接口报错Reply holds no result object");
            return false;
        }
        // Counted from the arrival of the reply: a login answered at 09:00 expires at 12:00. This
        // wall-clock time is for showing and logging; m_tokenDue, set below on the steady clock,
        // decides about renewal.
        const auto expiry = m_clock.now() + kTokenLifetime;
        {
            // All fields change under one lock, so a reader cannot pair the Client of one login
            // with the Token of another. Validation is finished by now, so a refused or malformed
            // reply leaves the old values standing.
            std::lock_guard lock(m_stateMutex);
            m_state.user = jsonMemberText(*result, "user");
            m_state.Client = jsonMemberText(*result, "Client");
            m_state.Token = jsonMemberText(*result, "Token");
            m_state.tokenExpiry = expiry;
            m_tokenDue = m_clock.steadyNow() + kTokenLifetime;
        }
        writeSuccessLog("登录成功 token失效时间" + formatLocalTime(expiry, "%Y-%m-%d %H:%M:%S"));
        return true;
    } catch (const std::exception& e) {
        writeErrorLog(std::string("登录接口报错") + e.what());
        return false;
    }
}

bool BackendApi::startupLogin()
{
    // A lane's request that comes meanwhile waits for this login's token instead of logging
    // in a second time.
    std::lock_guard renewing(m_renewMutex);
    {
        // Clearing first means a failed start-up login leaves no earlier token behind. The empty
        // token also makes the next token-bearing call try to log in again.
        std::lock_guard lock(m_stateMutex);
        m_state.user.clear();
        m_state.Client.clear();
        m_state.Token.clear();
        m_state.tokenExpiry.reset();
        m_tokenDue.reset();
        m_state.loggedIn = false;
    }
    bool loggedIn = false;
    // login() handles failures of its own exchange; this block also covers a credentials provider
    // that throws, so loggedIn is still recorded below.
    try {
        const BackendCredentials credentials = m_credentials();
        loggedIn = login(credentials.serverIp, credentials.userNo, credentials.passwordDigest, true);
    } catch (const std::exception& e) {
        writeErrorLog(std::string("登录接口报错") + e.what());
    }
    std::lock_guard lock(m_stateMutex);
    m_state.loggedIn = loggedIn;
    return loggedIn;
}

LoginState BackendApi::loginSnapshot() const
{
    std::lock_guard lock(m_stateMutex);
    return m_state;
}

std::string BackendApi::query(std::string_view base, std::string_view orderType, std::string_view orderby,
                              std::string_view finished, std::string_view statusCode,
                              std::string_view statusCodeList, std::string_view carNumber,
                              std::string_view carNumber2, std::string_view id, int pageSize, int pageNumber)
{
    // Answers with a failure envelope of code -1, where the token-bearing operations return empty
    // text.
    if (trimBlanks(base).empty()) return dumpJson(OrderedJson{{"code", -1}, {"msg", "后台网址不能为空"}});

    OrderedJson body = {{"pageSize", pageSize}, {"pageNumber", pageNumber}};
    putOptional(body, "orderType", orderType);
    putOptional(body, "orderby", orderby);
    if (const auto flag = trimBlanks(finished); !flag.empty()) body["finished"] = flag == "1";
    putOptional(body, "id", id);
    putOptional(body, "statusCode", statusCode);
    if (auto list = trimBlanks(statusCodeList); !list.empty()) {
        OrderedJson codes = OrderedJson::array();
        // Takes one item per pass. On the last item find() gives npos, so substr() takes all that
        // remains and the loop ends after adding it: "3,x,5" becomes [3,9,5].
        while (true) {
            const auto comma = list.find(',');
            // The backend only takes integers here; 9 is no status an order can have, so an item
            // that is not a number matches nothing instead of failing the whole request.
            codes.push_back(parseInteger(list.substr(0, comma)).value_or(9));
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        body["statusCodeList"] = std::move(codes);
    }
    putOptional(body, "carNumber", carNumber);
    putOptional(body, "carNumber2", carNumber2);
    // Sent without Client and Token headers, so a query neither waits for a renewal nor starts
    // one.
    return postJson(m_transport, operationUrl(base, kQueryPath), dumpJson(body));
}

std::string BackendApi::arrive(std::string_view base, std::string_view carNumber, std::string_view carNumber2)
{
    // Either of the two numbers is enough; only when both are blank is nothing sent.
    if (trimBlanks(base).empty() || (trimBlanks(carNumber).empty() && trimBlanks(carNumber2).empty())) return {};
    OrderedJson body = OrderedJson::object();
    putOptional(body, "carNumber", carNumber);
    putOptional(body, "carNumber2", carNumber2);
    return postWithToken(base, kArrivePath, dumpJson(body));
}

std::string BackendApi::weigh1(std::string_view base, std::string_view carNumber,
                               std::string_view arriveWeighAmount, std::string_view arriveWeighNumber)
{
    // The amount is checked as a number but sent as its trimmed text, so "35.78" reaches the
    // backend with the digits it was given.
    if (trimBlanks(base).empty() || trimBlanks(carNumber).empty() || !isPositiveAmount(arriveWeighAmount)) return {};
    OrderedJson body = {{"carNumber", trimmed(carNumber)}, {"arriveWeighAmount", trimmed(arriveWeighAmount)}};
    putOptional(body, "arriveWeighNumber", arriveWeighNumber);
    return postWithToken(base, kWeigh1Path, dumpJson(body));
}

std::string BackendApi::weigh2(std::string_view base, std::string_view carNumber,
                               std::string_view leaveWeighAmount, std::string_view leaveWeighNumber)
{
    if (trimBlanks(base).empty() || trimBlanks(carNumber).empty() || !isPositiveAmount(leaveWeighAmount)) return {};
    OrderedJson body = {{"carNumber", trimmed(carNumber)}, {"leaveWeighAmount", trimmed(leaveWeighAmount)}};
    putOptional(body, "leaveWeighNumber", leaveWeighNumber);
    return postWithToken(base, kWeigh2Path, dumpJson(body));
}

std::string BackendApi::tcheck(std::string_view base, std::string_view id)
{
    if (trimBlanks(base).empty() || trimBlanks(id).empty()) return {};
    return postWithToken(base, kTcheckPath, dumpJson(OrderedJson{{"id", trimmed(id)}}));
}

std::string BackendApi::updateArriveWeigh(std::string_view base, std::string_view id,
                                          std::string_view arriveWeighAmount)
{
    // Addresses the order by id, not by carNumber as weigh1() does, with the same rule that the
    // amount must be above zero.
    if (trimBlanks(base).empty() || trimBlanks(id).empty() || !isPositiveAmount(arriveWeighAmount)) return {};
    const OrderedJson body = {{"id", trimmed(id)}, {"arriveWeighAmount", trimmed(arriveWeighAmount)}};
    return postWithToken(base, kUpdateArriveWeighPath, dumpJson(body));
}

void BackendApi::expireToken()
{
    std::lock_guard lock(m_stateMutex);
    // Both clocks are moved back: the steady one triggers the renewal, and the wall time keeps the
    // visible expiry in line with it. The token itself stays, so it is still sent if the new login
    // fails.
    m_state.tokenExpiry = m_clock.now() - kExpiredTokenAge;
    m_tokenDue = m_clock.steadyNow() - kExpiredTokenAge;
}

void BackendApi::renewTokenIfDue()
{
    // Held through the whole login. Threads arriving meanwhile wait here, then run the test below
    // again and find the new due time, so one exchange serves them all.
    std::lock_guard renewing(m_renewMutex);
    bool due = false;
    {
        // This lock must end before login() is called: login() takes the same mutex, which is not
        // recursive, and would deadlock. A failed login does not move m_tokenDue, so the next call
        // tries again.
        std::lock_guard lock(m_stateMutex);
        due = m_state.Token.empty() || !m_tokenDue || *m_tokenDue < m_clock.steadyNow();
    }
    if (!due) return;
    try {
        const BackendCredentials credentials = m_credentials();
        // A failed renewal keeps the old values; the request then goes out with them.
        login(credentials.serverIp, credentials.userNo, credentials.passwordDigest, true);
    } catch (const std::exception& e) {
        writeErrorLog(std::string("登录接口报错") + e.what());
    }
}

std::string BackendApi::postWithToken(std::string_view base, std::string_view path, const std::string& body)
{
    renewTokenIfDue();
    JsonPostOptions options;
    {
        std::lock_guard lock(m_stateMutex);
        // Client and Token are copied together under the lock, after any renewal, so they belong
        // to the same login. The post then runs with the lock released.
        options.extraHeaders = {{"Client", m_state.Client}, {"Token", m_state.Token}};
    }
    return postJson(m_transport, operationUrl(base, path), body, options);
}

bool BackendApi::isServiceInterruption(std::string_view replyText)
{
    const ReplyFields fields = readReplyFields(replyText);
    // The two fields have separate meanings: "500" counts in commonCode but not in code, and "403"
    // counts in code but not in commonCode.
    return fields.commonCode == "404" || fields.commonCode == "500" || fields.code == "403" || fields.code == "2";
}

bool isServiceInterruption(std::string_view replyText)
{
    return BackendApi::isServiceInterruption(replyText);
}

} // namespace station
