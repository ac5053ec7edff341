/*
 * Runs a device loop on its own thread; stop() sets m_stopping under m_mutex, wakes pause() and
 * joins.
 */
#include "DeviceThread.h"

namespace station::fieldio {

void DeviceThread::start()
{
    if (m_thread.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = false;
    }
    m_thread = std::thread([this] { run(); });
}

void DeviceThread::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // Joined without the lock, because run() takes m_mutex to see the flag.
    if (m_thread.joinable()) m_thread.join();
}

bool DeviceThread::pause(std::chrono::milliseconds time)
{
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, time, [this] { return m_stopping; });
}

bool DeviceThread::stopping() const
{
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

} // namespace station::fieldio
