#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace station::test {

// The window thread's message queue as a test drives it: camera threads post work, the test
// thread runs it when it chooses, so lane code always runs on the test thread.
class PostedEvents {
public:
    using Task = std::function<void()>;

    // What a camera is given to post with; valid while this object lives.
    std::function<void(Task)> poster();

    // Runs what is queued now; returns how many tasks ran.
    std::size_t runPending();
    // Waits up to timeout for one task and runs it; false when none came.
    bool runNext(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Drops what is queued without running it.
    void discard();

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<Task> m_tasks;
};

} // namespace station::test
