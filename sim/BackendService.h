#pragma once

#include "OrderStore.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>

namespace station::sim {

class Transcript;

// The weighing backend's rules: logins and tokens, admission, the two weighings,
// settlement and the order queries. Replies are JSON texts with `code` 0 for accepted and
// the refusal codes the station knows otherwise. Thread-safe.
class BackendService {
public:
    using Now = std::function<std::chrono::system_clock::time_point()>;

    struct Options {
        std::chrono::seconds tokenLifetime{3 * 3600};
        // How far a leave weight may lie on the wrong side of the arrival weight (tonnes)
        // before the leave weighing is refused as implausible.
        double weightTolerance = 0.05;
    };

    BackendService(OrderStore& store, Transcript& transcript, Options options, Now now = {});

    // operation: login, query, arrive, weigh1, weigh2, tcheck, updateArriveWeigh.
    // client and token: the request headers of the same names.
    std::string handle(const std::string& operation, const std::string& body, const std::string& client,
                       const std::string& token);

    // Drops every issued token, as a restarted server would.
    void forgetTokens();

private:
    struct Session {
        std::string user;
        std::string client;
        std::chrono::system_clock::time_point expiry;
    };

    std::string login(const nlohmann::json& body);
    std::string query(const nlohmann::json& body);
    std::string arrive(const nlohmann::json& body);
    std::string weigh1(const nlohmann::json& body);
    std::string weigh2(const nlohmann::json& body);
    std::string tcheck(const nlohmann::json& body);
    std::string updateArriveWeigh(const nlohmann::json& body);

    bool tokenValid(const std::string& client, const std::string& token);
    std::string nowText() const;
    std::string randomHex(std::size_t bytes);
    void note(const std::string& lane, const std::string& text, const nlohmann::json& detail);

    OrderStore& m_store;
    Transcript& m_transcript;
    Options m_options;
    Now m_now;
    std::mutex m_mutex; // one operation at a time, so a status step is never taken twice
    std::map<std::string, Session> m_sessions;
    std::random_device m_entropy;
};

// Weight texts: a decimal number of tonnes, at most four decimals, no trailing zeros.
std::string formatTonnes(double tonnes);
// Tolerant reading of a JSON value as a number; empty when it is not one.
std::optional<double> numberOf(const nlohmann::json& value);

} // namespace station::sim
