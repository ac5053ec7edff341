/*
 * Wraps one libmosquitto client whose network runs on a thread of its own. start() checks the
 * setup, creates the handle, sets the options that must be in place before connecting, then starts
 * the thread and asks for the connection. From then on libmosquitto calls the static functions of
 * State on that thread, and they pass events to the owner's callbacks. The remembered
 * subscriptions are shared by both sides under a mutex, while the connection flags and the drop
 * counter are atomics. Errors come back as Result values with a text for people.
 */
#include "services/MqttClient.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace station {

namespace {

// libmosquitto's global set-up; never undone, other clients may live in the same process.
// A TLS connection writes through OpenSSL, which can raise SIGPIPE when the broker hangs up;
// left at its default, that signal would end the whole station.
void initLibrary()
{
    // Several clients may start at the same time on different threads; call_once makes the later
    // ones wait until the set-up is finished.
    static std::once_flag once;
    std::call_once(once, [] {
        // The present action is read first and replaced when it is still the default, so a SIGPIPE
        // handler that another part of the process installed stays in force.
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
        mosquitto_lib_init();
    });
}

std::string mosquittoText(int rc)
{
    return mosquitto_strerror(rc);
}

// Wildcards have a meaning in subscriptions alone, and a NUL would cut the topic short at c_str():
// "a", NUL, "b" would go out as "a".
bool topicSafeForPublish(const std::string& topic)
{
    return !topic.empty() && topic.find_first_of("+#") == std::string::npos && topic.find('\0') == std::string::npos;
}

} // namespace

Result<MqttAddress> parseMqttAddress(std::string_view text)
{
    MqttAddress address;
    std::string_view rest = text;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t'))
        rest.remove_suffix(1);
    if (rest.starts_with("mqtts://")) {
        address.tls = true;
        rest.remove_prefix(8);
    } else if (rest.starts_with("mqtt://")) {
        rest.remove_prefix(7);
    } else if (rest.find("://") != std::string_view::npos) {
        return Error{1, "unknown scheme in broker address \"" + std::string(text) + "\""};
    }
    // One slash is forgiven. A second one stays in the host or the port and is refused by the
    // checks further down.
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    if (rest.empty())
        return Error{1, "broker address without a host"};
    std::string_view host = rest;
    std::string_view port;
    // In "[::1]:1883" the bracket closes at index 4, so the host is the three characters "::1" and
    // the remainder is ":1883". Nothing after the bracket means the default port.
    if (rest.front() == '[') { // [::1]:1883
        auto close = rest.find(']');
        if (close == std::string_view::npos)
            return Error{1, "broker address \"" + std::string(text) + "\" has an open '['"};
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return Error{1, "broker address \"" + std::string(text) + "\" is not host:port"};
            port = after.substr(1);
            if (port.empty())
                return Error{1, "broker address \"" + std::string(text) + "\" has an empty port"};
        }
    } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        // Two different colon positions mean more than one colon. In "::1" the last group could
        // not be told from a port, so brackets are demanded.
        if (rest.find(':') != colon)
            return Error{1, "an IPv6 broker address needs brackets: \"" + std::string(text) + "\""};
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty())
            return Error{1, "broker address \"" + std::string(text) + "\" has an empty port"};
    }
    if (host.empty())
        return Error{1, "broker address without a host"};
    for (char c : host) {
        // Unsigned, because a byte above 127 could be negative as a plain char and would then be
        // taken for a control character.
        auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || c == '/' || c == '?' || c == '#' || c == '@')
            return Error{1, "broker host \"" + std::string(host) + "\" is not a host name"};
    }
    address.host = std::string(host);
    address.port = address.tls ? 8883 : 1883;
    if (!port.empty()) {
        int value = 0;
        // The number has to use up the whole text: "1883x" stops early and is refused, as are 0
        // and 65536.
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
            return Error{1, "broker port \"" + std::string(port) + "\" is not a port (1-65535)"};
        address.port = value;
    }
    return address;
}

// Everything the libmosquitto callbacks need. The handle keeps a raw pointer to this object, so it
// must stay at one address and outlive the handle.
struct MqttClient::State {
    MqttSetup setup;
    Callbacks callbacks;
    mosquitto* handle = nullptr;
    // Written on the network thread and read by callers on other threads, hence atomic.
    std::atomic<bool> isConnected{false};
    std::atomic<bool> started{false};
    std::atomic<std::uint64_t> droppedIncoming{0};
    // Guards the list below, and also the moment isConnected becomes true, so that subscribe() and
    // onConnect() cannot miss each other.
    std::mutex subscriptionsMutex;
    // Pattern and QoS, one entry per pattern. It is kept across connections because each one is a
    // clean session, in which the broker remembers no subscriptions.
    std::vector<std::pair<std::string, int>> subscriptions;

    static State& of(void* user) { return *static_cast<State*>(user); }

    // Runs for every answer to a connection attempt, first or repeated. A non-zero rc is the
    // broker's refusal, so its text comes from the connack table and not from the library's error
    // table.
    static void onConnect(mosquitto* handle, void* user, int rc)
    {
        State& state = of(user);
        if (rc != 0) {
            state.isConnected = false;
            if (state.callbacks.connection)
                state.callbacks.connection(false, mosquitto_connack_string(rc));
            return;
        }
        {
            // The flag is set before the lock is released: a concurrent subscribe() either has its
            // pattern in the list for this loop or finds isConnected true and sends it itself.
            std::lock_guard lock(state.subscriptionsMutex);
            for (const auto& [pattern, qos] : state.subscriptions)
                mosquitto_subscribe(handle, nullptr, pattern.c_str(), qos);
            state.isConnected = true;
        }
        // Called after the lock is released, so the owner may call subscribe() from here without
        // blocking on the same mutex.
        if (state.callbacks.connection)
            state.callbacks.connection(true, {});
    }

    static void onDisconnect(mosquitto*, void* user, int rc)
    {
        State& state = of(user);
        state.isConnected = false;
        if (state.callbacks.connection)
            state.callbacks.connection(false, rc == 0 ? std::string("disconnected") : mosquittoText(rc));
    }

    // Copies the message before handing it on, since libmosquitto frees its own after this
    // function returns.
    static void onMessage(mosquitto*, void* user, const mosquitto_message* message)
    {
        State& state = of(user);
        if (!message || !message->topic)
            return;
        // A peer can send anything up to the broker's limit; the station keeps its memory.
        if (message->payloadlen < 0 || static_cast<std::size_t>(message->payloadlen) > state.setup.maxIncomingBytes) {
            ++state.droppedIncoming;
            return;
        }
        // Tested after the size check, so oversized messages are counted even when nobody listens.
        if (!state.callbacks.message)
            return;
        MqttMessage copy;
        copy.topic = message->topic;
        // An empty message may come with a null payload pointer; the payload then just stays
        // empty.
        if (message->payloadlen > 0)
            copy.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
        copy.qos = message->qos;
        copy.retain = message->retain;
        state.callbacks.message(copy);
    }

    static void onPublish(mosquitto*, void* user, int messageId)
    {
        State& state = of(user);
        if (state.callbacks.published)
            state.callbacks.published(messageId);
    }
};

MqttClient::MqttClient(MqttSetup setup, Callbacks callbacks) : m_state(std::make_unique<State>())
{
    m_state->setup = std::move(setup);
    m_state->callbacks = std::move(callbacks);
}

// A start() that failed before the thread ran leaves a handle with started false; that handle is
// destroyed without a disconnect.
MqttClient::~MqttClient()
{
    if (!m_state->handle)
        return;
    if (m_state->started) {
        // A clean DISCONNECT: the broker does not send the last will for a station that
        // leaves on purpose.
        mosquitto_disconnect(m_state->handle);
        // Without force this waits for the thread to finish, which it does because of the
        // disconnect before it. Callbacks can still arrive during the wait, so State has to be
        // alive until the join is done.
        mosquitto_loop_stop(m_state->handle, false);
    }
    mosquitto_destroy(m_state->handle);
}

// The caller gets an error for a setup that is refused locally; the outcome of the connection
// itself arrives later through the connection callback.
Result<void> MqttClient::start()
{
    State& state = *m_state;
    if (state.started)
        return Error{1, "the broker connection is started already"};
    const MqttSetup& setup = state.setup;
    if (setup.address.host.empty())
        return Error{1, "no broker host"};
    if (setup.address.port < 1 || setup.address.port > 65535)
        return Error{1, "broker port out of range"};
    initLibrary();
    // A client id empty: the broker gives one (possible only with a clean session, which the
    // station uses anyway: what it must not lose is kept in its own journal).
    state.handle = mosquitto_new(setup.clientId.empty() ? nullptr : setup.clientId.c_str(), true, &state);
    if (!state.handle)
        return Error{1, "cannot make a broker connection (out of memory or a bad client id)"};
    mosquitto* handle = state.handle;
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Set before the thread starts, so no event can arrive without its handler.
    mosquitto_connect_callback_set(handle, &State::onConnect);
    mosquitto_disconnect_callback_set(handle, &State::onDisconnect);
    mosquitto_message_callback_set(handle, &State::onMessage);
    mosquitto_publish_callback_set(handle, &State::onPublish);

    // A password without a user is ignored.
    if (!setup.user.empty()) {
        int rc = mosquitto_username_pw_set(handle, setup.user.c_str(), setup.password.empty() ? nullptr : setup.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS)
            return Error{rc, "broker user not accepted: " + mosquittoText(rc)};
    }
    // The will travels in the connect packet, so it must be set before connecting. It goes out
    // with QoS 1.
    if (!setup.willTopic.empty()) {
        if (!topicSafeForPublish(setup.willTopic))
            return Error{1, "last will topic \"" + setup.willTopic + "\" is not a topic to publish on"};
        int rc = mosquitto_will_set(handle, setup.willTopic.c_str(), static_cast<int>(setup.willPayload.size()),
                                    setup.willPayload.data(), 1, setup.willRetain);
        if (rc != MOSQ_ERR_SUCCESS)
            return Error{rc, "last will not accepted: " + mosquittoText(rc)};
    }
    // A CA file turns TLS on even for a plain address. TLS without a CA file is an error, never an
    // unverified connection.
    const bool tls = setup.address.tls || !setup.caFile.empty();
    if (tls) {
        if (setup.caFile.empty())
            return Error{1, "TLS asked for (mqtts://) without a CA file to verify the broker"};
        // Opened just to tell an unreadable file, named in the error, from one whose content the
        // TLS set-up rejects.
        std::FILE* probe = std::fopen(setup.caFile.c_str(), "rb");
        if (!probe)
            return Error{1, "CA file \"" + setup.caFile + "\" cannot be read"};
        std::fclose(probe);
        int rc = mosquitto_tls_set(handle, setup.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return Error{rc, "CA file \"" + setup.caFile + "\" not accepted: " + mosquittoText(rc)};
        // 1: SSL_VERIFY_PEER; the host name is checked too (tls_insecure stays off).
        rc = mosquitto_tls_opts_set(handle, 1, "tlsv1.2", nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return Error{rc, "TLS options not accepted: " + mosquittoText(rc)};
        mosquitto_tls_insecure_set(handle, false);
    }
    // A broker that is away is tried again after 1 s, then up to every 10 s.
    mosquitto_reconnect_delay_set(handle, 1, 10, true);

    int rc = mosquitto_loop_start(handle);
    if (rc != MOSQ_ERR_SUCCESS)
        return Error{rc, "broker connection thread did not start: " + mosquittoText(rc)};
    // Set before the connection attempt, so that the destructor stops the thread even when the
    // address is refused below.
    state.started = true;
    // Asynchronous: a name lookup or a broker that is away never holds the caller. A failure
    // here (no such host yet) is retried by the network thread like a lost connection.
    rc = mosquitto_connect_async(handle, setup.address.host.c_str(), setup.address.port,
                                 setup.keepAliveSeconds < 5 ? 5 : setup.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        if (rc == MOSQ_ERR_INVAL)
            return Error{rc, "broker address not accepted: " + mosquittoText(rc)};
        // This report is made on the caller's thread, before start() returns, and start() still
        // succeeds.
        if (state.callbacks.connection)
            state.callbacks.connection(false, mosquittoText(rc));
    }
    return {};
}

// Nothing is accepted while disconnected; a caller that must not lose the message keeps it and
// tries again.
Result<int> MqttClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    State& state = *m_state;
    if (!state.handle || !state.started)
        return Error{1, "the broker connection is not started"};
    if (!topicSafeForPublish(topic))
        return Error{1, "\"" + topic + "\" is not a topic to publish on"};
    if (qos < 0 || qos > 2)
        return Error{1, "QoS must be 0, 1 or 2"};
    // The connection can drop right after this check, so the result of mosquitto_publish below
    // still has to be looked at.
    if (!state.isConnected)
        return Error{2, "not connected to the broker"};
    int messageId = 0;
    int rc = mosquitto_publish(state.handle, &messageId, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                               qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        return Error{rc, "publish on \"" + topic + "\" failed: " + mosquittoText(rc)};
    return messageId;
}

// Success means the pattern is well formed and remembered, not that the broker has granted it. It
// may be called before start(); the first connection then sends the pattern.
Result<void> MqttClient::subscribe(const std::string& pattern, int qos)
{
    State& state = *m_state;
    if (pattern.empty() || qos < 0 || qos > 2)
        return Error{1, "bad subscription"};
    if (mosquitto_sub_topic_check(pattern.c_str()) != MOSQ_ERR_SUCCESS)
        return Error{1, "\"" + pattern + "\" is not a subscription pattern"};
    std::lock_guard lock(state.subscriptionsMutex);
    auto known = std::find_if(state.subscriptions.begin(), state.subscriptions.end(),
                              [&](const auto& entry) { return entry.first == pattern; });
    // A known pattern gets the new QoS instead of a second entry, so a reconnect asks for it once.
    if (known != state.subscriptions.end())
        known->second = qos;
    else
        state.subscriptions.emplace_back(pattern, qos);
    // Connected now: subscribe at once; otherwise the next connection does it. Under the
    // lock, so a connection made meanwhile cannot miss the new pattern.
    if (state.handle && state.isConnected)
        mosquitto_subscribe(state.handle, nullptr, pattern.c_str(), qos);
    return {};
}

bool MqttClient::connected() const
{
    return m_state->isConnected;
}

// Counts over the life of the client; a reconnect does not reset it.
std::uint64_t MqttClient::droppedIncoming() const
{
    return m_state->droppedIncoming;
}

} // namespace station
