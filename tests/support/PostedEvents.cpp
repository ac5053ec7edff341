/*
 * Hands tasks from the posting threads to the thread that runs them, through a queue guarded by
 * one mutex. Tasks run with the mutex released, so a task may itself post or run others.
 */
#include "support/PostedEvents.h"

#include <utility>

namespace station::test {

std::function<void(PostedEvents::Task)> PostedEvents::poster()
{
    return [this](Task task) {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_posted.notify_all();
    };
}

std::size_t PostedEvents::runPending()
{
    // Swapping empties the queue first, so work posted by these tasks waits for the next call.
    std::deque<Task> tasks;
    {
        std::lock_guard lock(m_mutex);
        tasks.swap(m_tasks);
    }
    for (Task& task : tasks)
        task();
    return tasks.size();
}

bool PostedEvents::runNext(std::chrono::milliseconds timeout)
{
    Task task;
    {
        std::unique_lock lock(m_mutex);
        if (!m_posted.wait_for(lock, timeout, [this] { return !m_tasks.empty(); }))
            return false;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
    }
    task();
    return true;
}

void PostedEvents::discard()
{
    std::lock_guard lock(m_mutex);
    m_tasks.clear();
}

} // namespace station::test
