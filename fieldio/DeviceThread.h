#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace station::fieldio {

// A device read on a thread of its own: run() loops until stop(), sleeping through pause(),
// which wakes at once when the service stops. m_mutex also guards what the device stores.
class DeviceThread {
public:
    DeviceThread(const DeviceThread&) = delete;
    DeviceThread& operator=(const DeviceThread&) = delete;

    void start();
    // Subclasses call it in their destructor, before their members go.
    void stop();

protected:
    DeviceThread() = default;
    virtual ~DeviceThread() = default;

    virtual void run() = 0;
    // Waits `time`; false when the service is stopping.
    bool pause(std::chrono::milliseconds time);
    bool stopping() const;

    mutable std::mutex m_mutex;

private:
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace station::fieldio
