#pragma once

#include "util/Result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace station {

// Where a broker is: "host", "host:port" or "mqtts://host:port" / "mqtt://host:port".
// The port defaults to 1883, or 8883 with mqtts:// or a CA file.
struct MqttAddress {
    std::string host;
    int port = 1883;
    bool tls = false; // asked for by mqtts://; a CA file turns it on as well
};
Result<MqttAddress> parseMqttAddress(std::string_view text);

struct MqttSetup {
    MqttAddress address;
    std::string clientId;
    std::string user;
    std::string password;   // in the clear only in memory, never logged
    std::string caFile;     // set: TLS, the broker's certificate verified against it, host name too
    std::string willTopic;  // empty: no last will
    std::string willPayload;
    bool willRetain = true;
    int keepAliveSeconds = 10;
    // Upper bound of what one message may bring in; a larger one is dropped and counted.
    std::size_t maxIncomingBytes = 256 * 1024;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

// A connection to an MQTT broker on a network thread of its own (libmosquitto). It connects
// and reconnects by itself; nothing it does ever blocks its caller on the network. The
// callbacks are called on the network thread: hand the work on, never block in them.
class MqttClient {
public:
    struct Callbacks {
        // Connected (true), or lost or refused (false, with the reason in words).
        std::function<void(bool connected, const std::string& reason)> connection;
        std::function<void(const MqttMessage&)> message;
        // The broker took a QoS 1 message (its id from publish()).
        std::function<void(int messageId)> published;
    };

    MqttClient(MqttSetup setup, Callbacks callbacks);
    ~MqttClient(); // disconnects cleanly (no last will), joins the thread
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Starts the network thread; an error only for a setup that can never work (no CA file
    // readable, a broken address). A broker that is away is no error: it is tried again.
    Result<void> start();
    // Queues a message; its id (> 0), or an error while not connected or for a bad topic.
    Result<int> publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    // Subscriptions are made again after every reconnect.
    Result<void> subscribe(const std::string& pattern, int qos);
    bool connected() const;
    // Incoming messages dropped for being larger than maxIncomingBytes.
    std::uint64_t droppedIncoming() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace station
