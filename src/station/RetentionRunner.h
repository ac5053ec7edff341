#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <thread>

namespace station {

// Runs the station folder's clean-up at start-up and once a day, on a thread of its own so
// that a large folder never holds the window. Ends a run in progress when it goes.
class RetentionRunner : public QObject {
public:
    explicit RetentionRunner(QObject* parent = nullptr);
    ~RetentionRunner() override;

private:
    void runNow();

    QTimer m_daily;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_ticketsRefusalLogged{false};
};

} // namespace station
