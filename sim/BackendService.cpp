/*
 * Plays the weighing backend: it takes an operation name with a JSON body and returns a JSON reply
 * holding a code, a msg and, where there is one, a result. handle() parses the body, takes the
 * mutex, checks the token where one is needed and calls the method for the operation. The methods
 * carry an order through statusCode 0, 2, 3, 4 and 5: arrive, weigh1, weigh2 and tcheck each look
 * for the status left by the step before and write the next one. Orders live in the store,
 * sessions in memory, and outcomes are noted in the transcript.
 */
#include "BackendService.h"

#include "Transcript.h"
#include "util/LocalTime.h"

#include <cmath>
#include <cstdio>

namespace station::sim {

namespace {

using Json = nlohmann::json;

std::string reply(int code, const std::string& msg)
{
    return Json{{"code", code}, {"msg", msg}}.dump();
}

// Built as OrderJson and filled in the order code, msg, result, the same type as the orders it
// wraps.
std::string accepted(const OrderJson& result)
{
    OrderJson out = OrderJson::object();
    out["code"] = 0;
    out["msg"] = "成功";
    out["result"] = result;
    return out.dump();
}

// Values arrive as JSON strings, but a number or boolean is taken as its text, as the
// station itself reads fields.
std::string textOf(const Json& body, const char* key)
{
    if (!body.contains(key)) return {};
    const auto& v = body[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number()) return v.dump();
    return {};
}

// Text that is empty or all blanks comes back empty, so callers can treat a blank field like a
// missing one.
std::string trimmed(std::string text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The range check keeps the cast within what an int can hold. Fractions are cut off, so "3.7"
// gives 3, and text that is not a number gives nothing.
std::optional<int> intOf(const Json& body, const char* key)
{
    if (!body.contains(key)) return std::nullopt;
    const auto number = numberOf(body[key]);
    if (!number || *number < -1e9 || *number > 1e9) return std::nullopt;
    return static_cast<int>(*number);
}

} // namespace

// Rounds to four decimals, which is 0.1 kg, and drops the zeros that say nothing: 15.38 becomes
// "15.3800" and then "15.38".
std::string formatTonnes(double tonnes)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4f", tonnes);
    std::string text = buffer;
    while (!text.empty() && text.back() == '0') text.pop_back();
    // For a whole number the zeros are gone by now but the point is left: 20 went from "20.0000"
    // to "20.". The zero loop stops at the point, so the 20 keeps its own zero.
    if (!text.empty() && text.back() == '.') text.pop_back();
    // A tiny negative value such as -0.00001 is printed as "-0.0000" and arrives here as "-0".
    if (text == "-0") text = "0";
    return text;
}

// Takes a JSON number or a text that is a number as a whole, with blanks around it allowed. "
// 15.38 " gives 15.38; an empty text, null or a boolean gives nothing.
std::optional<double> numberOf(const Json& value)
{
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    const std::string text = trimmed(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    std::size_t used = 0;
    try {
        const double d = std::stod(text, &used);
        // stod stops at the first character it can't use, so the count shows leftovers: "15.38t"
        // uses 5 of 6 characters and is refused. stod also reads "inf" and "nan", which the second
        // test turns away.
        if (used != text.size() || !std::isfinite(d)) return std::nullopt;
        return d;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

BackendService::BackendService(OrderStore& store, Transcript& transcript, Options options, Now now)
    : m_store(store), m_transcript(transcript), m_options(options), m_now(std::move(now))
{
    // Time is read through m_now, so a caller can supply its own clock to drive token expiry and
    // order times; without one the system clock is used.
    if (!m_now) m_now = [] { return std::chrono::system_clock::now(); };
}

// Ends all sessions at once: the next call that needs a token gets 403 until the station logs in
// again.
void BackendService::forgetTokens()
{
    std::lock_guard lock(m_mutex);
    m_sessions.clear();
}

std::string BackendService::handle(const std::string& operation, const std::string& body, const std::string& client,
                                   const std::string& token)
{
    Json request = Json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return reply(1, "请求参数必须是json对象");

    // Held for the whole operation, so finding an order and updating it are one step as far as
    // other requests are concerned. The private methods rely on this and must not lock m_mutex
    // again.
    std::lock_guard lock(m_mutex);
    // These two are answered ahead of the token check; the operations further down need a valid
    // Client and Token pair.
    if (operation == "login") return login(request);
    if (operation == "query") return query(request);

    // Unknown names are sorted out before the token check, so a misspelt operation is answered
    // with code 1 and not with 403, which would send the station to log in again.
    if (operation != "arrive" && operation != "weigh1" && operation != "weigh2" && operation != "tcheck" &&
        operation != "updateArriveWeigh")
        return reply(1, "未知接口");
    if (!tokenValid(client, token)) {
        // Picks the transcript lane from the operation: arrive and weigh1 belong to the arrival
        // lane, the rest are noted under leave.
        note(operation == "arrive" || operation == "weigh1" ? "arrival" : "leave",
             operation + " → 403 token无效或已过期", {{"operation", operation}, {"code", 403}});
        return reply(403, "token无效或已过期,请重新登录");
    }
    if (operation == "arrive") return arrive(request);
    if (operation == "weigh1") return weigh1(request);
    if (operation == "weigh2") return weigh2(request);
    if (operation == "tcheck") return tcheck(request);
    return updateArriveWeigh(request);
}

// The token finds the session, and the client must be the one issued with it; a valid token with
// another session's client fails.
bool BackendService::tokenValid(const std::string& client, const std::string& token)
{
    const auto it = m_sessions.find(token);
    if (token.empty() || it == m_sessions.end()) return false;
    // A session is already over at the exact moment of its expiry. It is removed here, so a second
    // try with the same token finds nothing.
    if (it->second.expiry <= m_now()) {
        m_sessions.erase(it);
        return false;
    }
    return it->second.client == client;
}

std::string BackendService::login(const Json& body)
{
    const std::string user = trimmed(textOf(body, "user"));
    const std::string digest = trimmed(textOf(body, "password"));
    const auto stored = m_store.userDigest(user);
    // Digests are hex; the station sends them in lower case, but case carries no meaning.
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    // An unknown user and a wrong password get the same reply.
    if (user.empty() || !stored || lower(*stored) != lower(digest)) {
        note("yard", "login " + user + " → 1 用户名或密码错误", {{"operation", "login"}, {"user", user}, {"code", 1}});
        return reply(1, "用户名或密码错误");
    }
    // Drop expired sessions so a station that logs in all day does not grow the table.
    for (auto it = m_sessions.begin(); it != m_sessions.end();)
        it = it->second.expiry <= m_now() ? m_sessions.erase(it) : std::next(it);
    // The lifetime counts from login and is not extended by later calls. 8 bytes make a client of
    // 16 characters, and the 16 bytes below make a token of 32.
    Session session{user, randomHex(8), m_now() + m_options.tokenLifetime};
    const std::string token = randomHex(16);
    // Adds a session without touching the user's earlier ones, so two stations with the same login
    // can work side by side.
    m_sessions[token] = session;
    note("yard", "login " + user + " → 0", {{"operation", "login"}, {"user", user}, {"code", 0}});
    OrderJson result = {{"user", user}, {"Client", session.client}, {"Token", token}};
    return accepted(result);
}

// Turns the body into an OrderFilter and wraps one page of matches. Fields that are missing or
// blank stay unset in the filter; the page defaults to number 1 with a size of 100.
std::string BackendService::query(const Json& body)
{
    OrderFilter filter;
    filter.pageSize = intOf(body, "pageSize").value_or(100);
    filter.pageNumber = intOf(body, "pageNumber").value_or(1);
    auto optionalText = [&](const char* key) -> std::optional<std::string> {
        const std::string v = trimmed(textOf(body, key));
        return v.empty() ? std::nullopt : std::optional<std::string>(v);
    };
    filter.id = optionalText("id");
    filter.orderType = optionalText("orderType");
    filter.statusCode = optionalText("statusCode");
    filter.carNumber = optionalText("carNumber");
    filter.carNumber2 = optionalText("carNumber2");
    filter.orderby = trimmed(textOf(body, "orderby"));
    // Three outcomes: unset when the key is missing, null or blank, true for true, "true", 1 or
    // "1", and false for other text. Unset must stay distinct from false, which is a condition of
    // its own.
    if (body.contains("finished")) {
        const auto& f = body["finished"];
        if (f.is_boolean()) filter.finished = f.get<bool>();
        else if (const auto t = trimmed(textOf(body, "finished")); !t.empty()) filter.finished = (t == "1" || t == "true");
    }
    // A list that is present sets the filter even when no entry could be read as a number; entries
    // that aren't numbers are left out.
    if (body.contains("statusCodeList") && body["statusCodeList"].is_array()) {
        std::vector<int> codes;
        for (const auto& item : body["statusCodeList"])
            if (const auto n = numberOf(item)) codes.push_back(static_cast<int>(*n));
        filter.statusCodeList = codes;
    }
    const OrderPage page = m_store.query(filter);
    OrderJson result = OrderJson::object();
    result["list"] = OrderJson::array();
    for (const auto& order : page.list) result["list"].push_back(order);
    // total comes from the store's page and not from the list's length, so the caller can tell
    // that there are more pages.
    result["total"] = page.total;
    // Page numbers below 1 are reported as 1.
    result["pageNumber"] = std::max(filter.pageNumber, 1);
    result["pageSize"] = filter.pageSize;
    // List refreshes come every few seconds; only lookups of one order or plate are worth a line.
    if (filter.id || filter.carNumber || filter.carNumber2) {
        // Shows the most specific filter given: the id, else the plate, else the partial plate
        // with a "~" in front.
        const std::string what = filter.id ? "id " + *filter.id
                                           : (filter.carNumber ? *filter.carNumber : "~" + *filter.carNumber2);
        // Only the filter as read goes into the transcript: the raw body is the caller's and
        // may be nested deep enough to overflow a recursive copy.
        nlohmann::json filterText = {{"id", filter.id.value_or("")},
                                     {"carNumber", filter.carNumber.value_or("")},
                                     {"carNumber2", filter.carNumber2.value_or("")},
                                     {"statusCode", filter.statusCode.value_or("")},
                                     {"orderby", filter.orderby}};
        note("yard", "query " + what + " → " + std::to_string(page.list.size()) + " 条",
             {{"operation", "query"}, {"filter", filterText}, {"count", page.list.size()}});
    }
    return accepted(result);
}

// Admits a vehicle: status 0 becomes 2 and the order gets its arrive time and number. The reply
// holds the whole order.
std::string BackendService::arrive(const Json& body)
{
    const std::string plate = trimmed(textOf(body, "carNumber"));
    const std::string plate2 = trimmed(textOf(body, "carNumber2"));
    if (plate.empty() && plate2.empty()) return reply(1, "车牌号不能为空");
    // The full plate wins; carNumber2 is used, as a fuzzy search, only when carNumber is blank.
    const bool fuzzy = plate.empty();
    const std::string shown = fuzzy ? plate2 : plate;
    const auto orders = m_store.byPlate(shown, fuzzy);
    // Notes the refusal and builds its reply in one step, so the transcript and the caller get the
    // same code and text.
    auto refuse = [&](int code, const std::string& msg) {
        note("arrival", "arrive " + shown + " → " + std::to_string(code) + " " + msg,
             {{"operation", "arrive"}, {"carNumber", plate}, {"carNumber2", plate2}, {"code", code}});
        return reply(code, msg);
    };
    if (orders.empty()) return refuse(111, "车牌号【" + shown + "】没有订单,请先下单");

    // A vehicle already admitted (the station restarted, or its reply was lost) is admitted
    // again; otherwise the oldest paid order of the plate is taken.
    const OrderJson* chosen = nullptr;
    // This loop keeps overwriting chosen, so with several admitted orders the last one counts,
    // whereas the loop below keeps the first. chosen points into orders, which must stay alive and
    // unchanged while it is used.
    for (const auto& o : orders)
        if (o["statusCode"] == "2" && o["finished"] != "1") chosen = &o;
    if (!chosen)
        for (const auto& o : orders)
            if (!chosen && o["statusCode"] == "0" && o["finished"] != "1") chosen = &o;
    if (!chosen) return refuse(112, "车牌号【" + shown + "】没有待入场的订单");

    const std::string id = (*chosen)["id"].get<std::string>();
    // An order that is already admitted skips this block and keeps its first arrive time and
    // number, so a repeated call uses up no new number.
    if ((*chosen)["statusCode"] == "0") {
        const std::string now = nowText();
        char number[32];
        std::snprintf(number, sizeof number, "%04d", m_store.nextNumber("arrive"));
        // Cuts year, month and day out of the "YYYY-MM-DD ..." text at positions 0, 5 and 8.
        // Counter value 7 gives "RC", the eight digits of the day and "0007".
        const std::string arriveNo = "RC" + now.substr(0, 4) + now.substr(5, 2) + now.substr(8, 2) + number;
        if (auto r = m_store.update(id, {{"statusCode", "2"}, {"arriveTime", now}, {"arriveNo", arriveNo}}); !r)
            return reply(1, "入场失败: " + r.error().message);
    }
    // Read again, because chosen points to a copy from before the update and lacks the new status,
    // time and number.
    const auto order = m_store.get(id);
    if (!order) return reply(1, "订单不存在");
    // Names the order's own plate as well, since after a fuzzy search the text asked for may be
    // only part of it.
    note("arrival", "arrive " + shown + " → 0 已入场 " + (*order)["carNumber"].get<std::string>(),
         {{"operation", "arrive"}, {"id", id}, {"code", 0}});
    return accepted(*order);
}

// Records the first weighing and moves the order from status 2 to 3. Sending it again finds no
// order in status 2, unless the plate has another one admitted, and gets 113.
std::string BackendService::weigh1(const Json& body)
{
    const std::string plate = trimmed(textOf(body, "carNumber"));
    // numberOf takes the weight as text or as a number, in tonnes; a missing or unreadable weight
    // and one of 0 or less are refused alike.
    const auto amount = body.contains("arriveWeighAmount") ? numberOf(body["arriveWeighAmount"]) : std::nullopt;
    if (plate.empty()) return reply(1, "车牌号不能为空");
    if (!amount || *amount <= 0) return reply(1, "入场重量必须大于0");
    const OrderJson* chosen = nullptr;
    const auto orders = m_store.byPlate(plate, false);
    for (const auto& o : orders)
        if (!chosen && o["statusCode"] == "2" && o["finished"] != "1") chosen = &o;
    if (!chosen) {
        const std::string msg = "车辆【" + plate + "】未入场,不能入场称重";
        note("arrival", "weigh1 " + plate + " → 113 " + msg, {{"operation", "weigh1"}, {"code", 113}});
        return reply(113, msg);
    }
    const std::string id = (*chosen)["id"].get<std::string>();
    // The weight is stored as formatted text, so the order and the transcript show the same
    // figure.
    const std::string weight = formatTonnes(*amount);
    if (auto r = m_store.update(id, {{"statusCode", "3"},
                                     {"arriveWeighAmount", weight},
                                     {"arriveWeighNumber", trimmed(textOf(body, "arriveWeighNumber"))},
                                     {"arriveWeighTime", nowText()}});
        !r)
        return reply(1, "称重失败: " + r.error().message);
    note("arrival", "weigh1 " + plate + " " + weight + " 吨 → 0 已入场称重",
         {{"operation", "weigh1"}, {"id", id}, {"weight", weight}, {"code", 0}});
    return reply(0, "成功");
}

// Records the second weighing, works out the net weight and moves the order from status 3 to 4.
std::string BackendService::weigh2(const Json& body)
{
    const std::string plate = trimmed(textOf(body, "carNumber"));
    const auto amount = body.contains("leaveWeighAmount") ? numberOf(body["leaveWeighAmount"]) : std::nullopt;
    if (plate.empty()) return reply(1, "车牌号不能为空");
    if (!amount || *amount <= 0) return reply(1, "离场重量必须大于0");
    const OrderJson* chosen = nullptr;
    const auto orders = m_store.byPlate(plate, false);
    for (const auto& o : orders)
        if (!chosen && o["statusCode"] == "3" && o["finished"] != "1") chosen = &o;
    auto refuse = [&](int code, const std::string& msg) {
        note("leave", "weigh2 " + plate + " → " + std::to_string(code) + " " + msg,
             {{"operation", "weigh2"}, {"code", code}});
        return reply(code, msg);
    };
    if (!chosen) return refuse(122, "车辆【" + plate + "】没有入场称重记录,请后退重新过磅");

    // An arrive weight that can't be read counts as 0, which makes the whole leave weight the net
    // weight.
    const double arriveWeight = numberOf((*chosen)["arriveWeighAmount"]).value_or(0);
    // Type "1" is a purchase and anything else counts as a sale. The tolerance lets small scale
    // differences pass: with 15 t on arrival and a tolerance of 0.1, a sale leaving at 14.95 t is
    // accepted and one at 14.8 t is refused.
    const bool sales = (*chosen)["orderType"] != "1";
    // Sales trucks leave loaded, purchase trucks leave empty; the other way round is a misweighing.
    if (sales && *amount < arriveWeight - m_options.weightTolerance)
        return refuse(1, "离场重量小于入场重量,请核对后重新过磅");
    if (!sales && *amount > arriveWeight + m_options.weightTolerance)
        return refuse(1, "离场重量大于入场重量,请核对后重新过磅");

    const std::string id = (*chosen)["id"].get<std::string>();
    const std::string weight = formatTonnes(*amount);
    // The absolute difference serves both directions: 15.38 t in and 40.5 t out gives "25.12", and
    // so does the reverse.
    const std::string net = formatTonnes(std::fabs(*amount - arriveWeight));
    // The leave time and number are the weighing's, so the outbound ticket printed right
    // after it carries them.
    const std::string now = nowText();
    char number[32];
    // Drawn only after the checks have passed, so a refused weighing leaves no gap in the leave
    // numbers.
    std::snprintf(number, sizeof number, "%04d", m_store.nextNumber("leave"));
    const std::string leaveNo = "CC" + now.substr(0, 4) + now.substr(5, 2) + now.substr(8, 2) + number;
    if (auto r = m_store.update(id, {{"statusCode", "4"},
                                     {"leaveWeighAmount", weight},
                                     {"leaveWeighNumber", trimmed(textOf(body, "leaveWeighNumber"))},
                                     {"leaveWeighTime", now},
                                     {"leaveTime", now},
                                     {"leaveNo", leaveNo},
                                     {"realQuantity", net}});
        !r)
        return reply(1, "称重失败: " + r.error().message);
    note("leave", "weigh2 " + plate + " " + weight + " 吨, 净重 " + net + " 吨 → 0 已离场称重",
         {{"operation", "weigh2"}, {"id", id}, {"weight", weight}, {"net", net}, {"code", 0}});
    return reply(0, "成功");
}

// Settles an order by its id, moving it from status 4 to 5.
std::string BackendService::tcheck(const Json& body)
{
    const std::string id = trimmed(textOf(body, "id"));
    // A blank id is not looked up; it ends in the same refusal as an id that does not exist.
    const auto order = id.empty() ? std::nullopt : m_store.get(id);
    auto refuse = [&](int code, const std::string& msg) {
        note("leave", "tcheck " + id + " → " + std::to_string(code) + " " + msg,
             {{"operation", "tcheck"}, {"id", id}, {"code", code}});
        return reply(code, msg);
    };
    if (!order) return refuse(1, "订单不存在");
    const std::string status = (*order)["statusCode"].get<std::string>();
    // Settling twice (a reprint) is accepted and changes nothing.
    if (status == "5") {
        note("leave", "tcheck " + id + " → 0 已结算过", {{"operation", "tcheck"}, {"id", id}, {"code", 0}});
        return reply(0, "成功");
    }
    // Status 5 has already been answered above, so this turns away orders that still lack their
    // second weighing.
    if (status != "4") return refuse(1, "订单未离场称重,不能结算");
    if (auto r = m_store.update(id, {{"statusCode", "5"}}); !r)
        return reply(1, "结算失败: " + r.error().message);
    note("leave", "tcheck " + (*order)["carNumber"].get<std::string>() + " → 0 已离场",
         {{"operation", "tcheck"}, {"id", id}, {"code", 0}});
    return reply(0, "成功");
}

// Corrects the arrive weight of an order after the fact; its status does not change.
std::string BackendService::updateArriveWeigh(const Json& body)
{
    const std::string id = trimmed(textOf(body, "id"));
    const auto amount = body.contains("arriveWeighAmount") ? numberOf(body["arriveWeighAmount"]) : std::nullopt;
    if (id.empty()) return reply(1, "订单id不能为空");
    if (!amount || *amount <= 0) return reply(1, "入场重量必须大于0");
    const auto order = m_store.get(id);
    if (!order) return reply(1, "订单不存在");
    const std::string status = (*order)["statusCode"].get<std::string>();
    // Before status 3 there is no arrive weight to correct, and at status 5 the order is settled.
    if (status != "3" && status != "4") return reply(1, "订单状态不允许修改皮重");
    const std::string weight = formatTonnes(*amount);
    std::vector<std::pair<std::string, std::string>> fields = {{"arriveWeighAmount", weight}};
    // Once there is a leave weight the net weight depends on the arrive weight, so both go into
    // one update. With 40.5 t on leaving, a correction from 15.38 to 15.5 changes the net from
    // 25.12 to 25. Without a leave weight only the arrive weight is written.
    if (const auto leave = numberOf((*order)["leaveWeighAmount"]))
        fields.emplace_back("realQuantity", formatTonnes(std::fabs(*leave - *amount)));
    if (auto r = m_store.update(id, fields); !r) return reply(1, "修改失败: " + r.error().message);
    note("arrival", "updateArriveWeigh " + (*order)["carNumber"].get<std::string>() + " " + weight + " 吨 → 0",
         {{"operation", "updateArriveWeigh"}, {"id", id}, {"weight", weight}, {"code", 0}});
    return reply(0, "成功");
}

// arrive and weigh2 cut the date out of this text by position, so the format can't change without
// them.
std::string BackendService::nowText() const
{
    return formatLocalTime(m_now(), "%Y-%m-%d %H:%M:%S");
}

// Each byte becomes two characters, so the result is twice as long as the argument. The value
// 0xAF, for example, adds "a" for its upper four bits and "f" for the lower.
std::string BackendService::randomHex(std::size_t bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned v = m_entropy() & 0xFF;
        out += kDigits[v >> 4];
        out += kDigits[v & 15];
    }
    return out;
}

// Gives the service's entries the device "backend" and the kind "call", which sets them apart from
// the "fault" entries that BackendServer writes.
void BackendService::note(const std::string& lane, const std::string& text, const nlohmann::json& detail)
{
    m_transcript.record(lane, "backend", "call", text, detail);
}

} // namespace station::sim
