#pragma once

#include "central/BrokerInbox.h"
#include "central/CentralSettings.h"
#include "util/Result.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <string>

namespace station {
class MqttClient;
}

namespace station::central {

// The console's one connection to the broker: subscribes to what the stations publish and
// hands every message to the inbox on the network thread; the window takes them from there on
// its own timer. Nothing here waits on the network: connecting, reconnecting and the end of
// an old connection run on the client's threads.
class BrokerLink : public QObject {
    Q_OBJECT
public:
    explicit BrokerLink(QObject* parent = nullptr);
    ~BrokerLink() override;

    // Drops any connection and, for a non-empty address, connects with these settings. An
    // error only for settings that can never work (a broken address, an unreadable CA file).
    Result<void> connectTo(const CentralSettings& settings);
    bool connected() const;
    // Queues a QoS 1 message (a command); an error while not connected.
    Result<int> publish(const std::string& topic, const std::string& payload);

    BrokerInbox& inbox() { return *m_inbox; }

signals:
    void connectionChanged(bool connected, const QString& reason);

private:
    struct Relay;
    // Ends the connection; waits up to `wait` for its end, else lets it end by itself.
    void retire(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    std::shared_ptr<BrokerInbox> m_inbox = std::make_shared<BrokerInbox>();
    std::shared_ptr<Relay> m_relay;
    std::unique_ptr<MqttClient> m_client;
};

// The patterns the console reads.
inline constexpr const char* kCentralSubscriptions[] = {
    "lanecam/+/+/online", "lanecam/+/+/lane/+/state", "lanecam/+/+/events", "lanecam/+/+/evidence/+",
    "lanecam/+/+/cmd/result",
};

} // namespace station::central
