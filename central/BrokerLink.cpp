/*
 * Runs the console's broker connection: connectTo() ends the old client, builds a new one and
 * stores it only once it has started. Messages go straight into the shared inbox from the client's
 * callback, while connection changes are posted to this object's thread through the relay.
 * retire() cuts the relay first and then destroys the client on a separate thread.
 */
#include "central/BrokerLink.h"

#include "central/CentralMessages.h"
#include "services/MqttClient.h"

#include <QMetaObject>

#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace station::central {

// Lets the network thread reach the window only while this link lives.
struct BrokerLink::Relay {
    // Held while retire() clears the pointer and while a callback uses it, so the link cannot
    // vanish between the check and the post.
    std::mutex mutex;
    BrokerLink* link = nullptr;
};

BrokerLink::BrokerLink(QObject* parent)
    : QObject(parent)
{
}

BrokerLink::~BrokerLink()
{
    retire(std::chrono::seconds(2));
}

void BrokerLink::retire(std::chrono::milliseconds wait)
{
    // The relay is cut before the client ends, so whatever the old connection still reports is
    // ignored. The callbacks own a share of the relay, so it outlives the reset below.
    if (m_relay) {
        const std::lock_guard lock(m_relay->mutex);
        m_relay->link = nullptr;
    }
    m_relay.reset();
    if (!m_client)
        return;
    // Ending a connection joins its thread, which may be in the middle of connecting to an
    // unreachable broker: that waits elsewhere, never on the window. When the console closes
    // it waits a little for a clean end, so the program does not end under the thread.
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    // The promise is shared because, after a timeout, this thread sets it when retire() has
    // already returned. It is set after the reset, so a ready future means the client is gone.
    std::thread ending([client = std::move(m_client), ended]() mutable {
        client.reset();
        ended->set_value();
    });
    // With the default wait of zero the thread is detached at once.
    if (wait.count() > 0 && done.wait_for(wait) == std::future_status::ready)
        ending.join();
    else
        ending.detach();
}

Result<void> BrokerLink::connectTo(const CentralSettings& settings)
{
    // The old connection goes first, so settings that fail below leave the console disconnected,
    // not on the former broker.
    retire();
    emit connectionChanged(false, QString());
    if (settings.mqttAddress.empty())
        return {};
    auto address = parseMqttAddress(settings.mqttAddress);
    if (!address)
        return address.error();
    MqttSetup setup;
    setup.address = address.value();
    // An id starts with "c-", so substr(2, 16) picks the 16 hex digits of the random seed. These
    // stay the same for the whole process; a broker drops an older client when another connects
    // under its id.
    setup.clientId = "lanecam-central-" + newCommandId().substr(2, 16) + "-" + std::to_string(getpid());
    setup.user = settings.mqttUser;
    setup.password = settings.mqttPassword;
    setup.caFile = settings.mqttCa;
    // Room for the larger kind of payload: max(131072, 65536) + 1024 = 132096 bytes.
    setup.maxIncomingBytes = std::max(kMaxEvidenceBytes, kMaxJsonBytes) + 1024;

    auto relay = std::make_shared<Relay>();
    relay->link = this;
    MqttClient::Callbacks callbacks;
    callbacks.connection = [relay](bool connected, const std::string& reason) {
        const std::lock_guard lock(relay->mutex);
        if (!relay->link)
            return;
        BrokerLink* link = relay->link;
        const QString text = QString::fromStdString(reason);
        // Queued, so the signal is emitted on the link's own thread after this lock is released;
        // Qt discards the call if the link is destroyed first.
        QMetaObject::invokeMethod(
            link, [link, connected, text] { emit link->connectionChanged(connected, text); }, Qt::QueuedConnection);
    };
    // Holds its own share of the inbox, so a client still ending on a detached thread can deliver
    // without the link.
    callbacks.message = [inbox = m_inbox](const MqttMessage& message) {
        inbox->accept(message.topic, message.payload, message.retain, std::chrono::steady_clock::now());
    };
    auto client = std::make_unique<MqttClient>(std::move(setup), std::move(callbacks));
    for (const char* pattern : kCentralSubscriptions)
        if (auto r = client->subscribe(pattern, 1); !r)
            return r.error();
    if (auto r = client->start(); !r)
        return r.error();
    m_client = std::move(client);
    m_relay = std::move(relay);
    return {};
}

bool BrokerLink::connected() const
{
    return m_client && m_client->connected();
}

Result<int> BrokerLink::publish(const std::string& topic, const std::string& payload)
{
    if (!m_client)
        return Error{1, "未连接服务器"};
    return m_client->publish(topic, payload, 1, false);
}

} // namespace station::central
