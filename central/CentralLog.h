#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace station::central {

// The console's daily logs (ErrorLog_ and SuccessLog_ in <central folder>/Log, as a station
// keeps them), written on a thread of their own so that the window never waits for the disk.
// Entries that pile up while the disk is slow are bounded; the excess is counted and told.
class CentralLog {
public:
    explicit CentralLog(std::filesystem::path logFolder);
    ~CentralLog(); // writes what is queued, then stops
    CentralLog(const CentralLog&) = delete;
    CentralLog& operator=(const CentralLog&) = delete;

    // Any thread; returns at once.
    void error(std::string text);
    void success(std::string text);
    // Waits until everything queued so far is written (tests, shutdown).
    void flush();

    const std::filesystem::path& folder() const { return m_folder; }

private:
    struct Entry {
        bool error = true;
        std::string text;
    };
    void push(bool error, std::string text);
    void run();

    const std::filesystem::path m_folder;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_written;
    std::deque<Entry> m_queue;
    std::size_t m_dropped = 0;
    bool m_writing = false;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace station::central
