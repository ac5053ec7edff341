/*
 * Takes log entries from any thread into a bounded queue and lets one worker append them to the
 * daily log files. The worker takes the whole queue at once and writes with the mutex released, so
 * callers never wait for the disk.
 */
#include "central/CentralLog.h"

#include "services/DailyLog.h"

#include <chrono>

namespace station::central {

namespace {
// Counts only what is still queued; the batch being written comes on top, so up to 2000 entries
// can be in memory.
constexpr std::size_t kMaxQueued = 1000;
}

// The thread is the last member declared, so the mutex, conditions and flags it uses exist before
// run() starts.
CentralLog::CentralLog(std::filesystem::path logFolder)
    : m_folder(std::move(logFolder))
    , m_thread([this] { run(); })
{
}

CentralLog::~CentralLog()
{
    {
        // Set under the lock, or the worker could miss the wake-up between testing the flag and
        // falling asleep.
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void CentralLog::error(std::string text)
{
    push(true, std::move(text));
}

void CentralLog::success(std::string text)
{
    push(false, std::move(text));
}

void CentralLog::push(bool error, std::string text)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_queue.size() >= kMaxQueued) {
            ++m_dropped;
            return;
        }
        m_queue.push_back({error, std::move(text)});
    }
    m_wake.notify_one();
}

void CentralLog::flush()
{
    std::unique_lock lock(m_mutex);
    // An empty queue is not enough: the worker empties it before it writes, and m_writing covers
    // that gap.
    m_written.wait(lock, [this] { return m_queue.empty() && !m_writing; });
}

void CentralLog::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        // Stopping waits for an empty queue, so entries pushed before the destructor still get
        // written.
        if (m_queue.empty() && m_stop)
            return;
        std::deque<Entry> entries;
        entries.swap(m_queue);
        std::size_t dropped = 0;
        // Entries are dropped only while the queue is full, so a round that reports the loss is
        // sure to follow.
        std::swap(dropped, m_dropped);
        m_writing = true;
        lock.unlock();
        for (const Entry& entry : entries)
            appendDailyLog(m_folder, entry.error ? DailyLogKind::Error : DailyLogKind::Success, entry.text,
                           std::chrono::system_clock::now());
        if (dropped > 0)
            appendDailyLog(m_folder, DailyLogKind::Error, "日志积压, 丢失 " + std::to_string(dropped) + " 条",
                           std::chrono::system_clock::now());
        lock.lock();
        m_writing = false;
        m_written.notify_all();
    }
}

} // namespace station::central
