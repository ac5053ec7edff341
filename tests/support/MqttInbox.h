#pragma once

#include "services/MqttClient.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace station::test {

// What a test's MQTT client received and how its connection went, filled on the client's
// network thread, waited for on the test's thread.
class MqttInbox {
public:
    MqttClient::Callbacks callbacks()
    {
        MqttClient::Callbacks callbacks;
        callbacks.connection = [this](bool connected, const std::string& reason) {
            std::lock_guard lock(m_mutex);
            m_connected = connected;
            if (connected)
                ++m_connects;
            else
                m_reasons.push_back(reason);
            m_changed.notify_all();
        };
        callbacks.message = [this](const MqttMessage& message) {
            std::lock_guard lock(m_mutex);
            m_messages.push_back(message);
            m_changed.notify_all();
        };
        callbacks.published = [this](int messageId) {
            std::lock_guard lock(m_mutex);
            m_published.push_back(messageId);
            m_changed.notify_all();
        };
        return callbacks;
    }

    // Waits until the test holds; false when it did not within patience.
    bool waitFor(const std::function<bool(MqttInbox&)>& test,
                 std::chrono::milliseconds patience = std::chrono::seconds(5))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, patience, [&] { return test(*this); });
    }
    bool waitConnected(int connects = 1, std::chrono::milliseconds patience = std::chrono::seconds(5))
    {
        return waitFor([connects](MqttInbox& inbox) { return inbox.m_connected && inbox.m_connects >= connects; },
                       patience);
    }

    // Callers hold no lock: use these inside waitFor's test, or after the client is gone, or
    // through the copies below.
    std::vector<MqttMessage> messages() const { std::lock_guard lock(m_mutex); return m_messages; }
    std::vector<MqttMessage> messagesOn(const std::string& topic) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<MqttMessage> on;
        for (const auto& message : m_messages)
            if (message.topic == topic)
                on.push_back(message);
        return on;
    }
    std::vector<int> published() const { std::lock_guard lock(m_mutex); return m_published; }
    std::vector<std::string> reasons() const { std::lock_guard lock(m_mutex); return m_reasons; }
    int connects() const { std::lock_guard lock(m_mutex); return m_connects; }
    bool connected() const { std::lock_guard lock(m_mutex); return m_connected; }
    void clear() { std::lock_guard lock(m_mutex); m_messages.clear(); m_published.clear(); }

    // Unlocked views, for waitFor's test (which runs under the lock).
    const std::vector<MqttMessage>& held() const { return m_messages; }
    std::size_t countOn(const std::string& topic) const
    {
        std::size_t n = 0;
        for (const auto& message : m_messages)
            n += message.topic == topic;
        return n;
    }
    const std::vector<int>& heldPublished() const { return m_published; }
    bool heldConnected() const { return m_connected; }
    const std::vector<std::string>& heldReasons() const { return m_reasons; }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<MqttMessage> m_messages;
    std::vector<int> m_published;
    std::vector<std::string> m_reasons;
    bool m_connected = false;
    int m_connects = 0;
};

} // namespace station::test
