#include "workflow/LaneTask.h"

#include "workflow/LaneSupport.h"
#include "workflow/LaneTimer.h"

#include <vector>

namespace station {

void InlineExchanges::run(int key, std::function<void()> work, std::function<void()> done)
{
    (void)key;
    work();
    done();
}

Exchanges& inlineExchanges()
{
    static InlineExchanges shared;
    return shared;
}

namespace {
std::vector<std::function<void()>> g_afterResume;
int g_resuming = 0;
} // namespace

void detail::afterResume(std::function<void()> work)
{
    if (g_resuming == 0) {
        work();
        return;
    }
    g_afterResume.push_back(std::move(work));
}

void detail::resumeAndSettle(std::coroutine_handle<> handle)
{
    ++g_resuming;
    handle.resume();
    --g_resuming;
    if (g_resuming > 0)
        return;
    // What ran here may resume further handlers of other lanes; each settles in turn.
    while (!g_afterResume.empty()) {
        std::vector<std::function<void()>> work;
        work.swap(g_afterResume);
        for (auto& w : work)
            w();
    }
}

void detail::PromiseBase::noteDetachedError(const std::exception_ptr& error) noexcept
{
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        lane::writeGuardedError("lane task", e.what());
    } catch (...) {
        lane::writeGuardedError("lane task", "");
    }
}

LaneSequence::~LaneSequence()
{
    m_queue.clear();
    m_idle = nullptr;
    // Destroying the waiting handler must not start the next one.
    m_current.abandon();
}

void LaneSequence::clear()
{
    m_queue.clear();
    m_current.abandon();
    m_currentName = nullptr;
}

void LaneSequence::post(const char* name, Step step)
{
    m_queue.push_back(Entry{name, std::move(step), nullptr});
    pump();
}

void LaneSequence::postTick(const char* name, LaneTimer& timer, Step step)
{
    for (const Entry& entry : m_queue)
        if (entry.timer == &timer)
            return;
    m_queue.push_back(Entry{name, std::move(step), &timer});
    pump();
}

void LaneSequence::pump()
{
    // A handler that lets events through (a question to the operator) posts into the queue;
    // the loop that runs it takes the new entry when the handler is done.
    if (m_pumping || busy())
        return;
    m_pumping = true;
    while (!busy() && !m_queue.empty()) {
        Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
        if (entry.timer && !entry.timer->running())
            continue;
        m_currentName = entry.name;
        Task<void> task = guardedTask(entry.name, entry.step());
        if (!task.done()) {
            m_current = std::move(task);
            m_current.whenDone([this] { finished(); });
        }
    }
    m_pumping = false;
    if (!busy() && m_queue.empty() && m_idle)
        m_idle();
}

void LaneSequence::finished()
{
    // Runs at the end of the handler's coroutine, whose frame is suspended for good; it goes,
    // and the next handler starts, once the resumed frames have left the stack.
    detail::afterResume([this] {
        m_current = Task<void>();
        m_currentName = nullptr;
        pump();
    });
}

Task<void> synchronous(std::function<void()> handler)
{
    handler();
    co_return;
}

Task<void> guardedTask(const char* where, Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        lane::writeGuardedError(where, error.what());
    } catch (...) {
        lane::writeGuardedError(where, "");
    }
}

} // namespace station
