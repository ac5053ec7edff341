#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace station {

class LaneTimer;

// Where the lanes' exchanges run: the backend, the scale service, printing, evidence pictures.
// work runs away from the lanes' thread; done runs afterwards on the lanes' thread, so the
// lane state is only ever touched there. The window gives worker threads; tests and tools run
// the work at once.
class Exchanges {
public:
    virtual ~Exchanges() = default;
    // Exchanges of one key run one after the other, in the order given; different keys may
    // run side by side. Each lane has its own key, so one lane's slow backend never holds the
    // other lane. work never throws out (the awaiting side catches).
    virtual void run(int key, std::function<void()> work, std::function<void()> done) = 0;
};

// Runs each exchange at once on the caller's thread.
class InlineExchanges final : public Exchanges {
public:
    void run(int key, std::function<void()> work, std::function<void()> done) override;
};

// The one InlineExchanges that parts without exchanges of their own use (it holds nothing).
Exchanges& inlineExchanges();

namespace detail {

// Work that must wait until the coroutines resumed by an exchange's answer have given the
// stack back: a finished lane handler's frame goes only then, since the frames that resumed it
// may still be on the stack. Window thread only.
void afterResume(std::function<void()> work);
void resumeAndSettle(std::coroutine_handle<> handle);

// The promises declare their constructors: an aggregate promise would be built from the
// coroutine's own arguments where they happen to fit its members.
struct PromiseBase {
    PromiseBase() noexcept {}

    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    // Called when the coroutine ends with nobody awaiting it (a lane sequence's step).
    std::function<void()> whenDone;
    // The Task object is gone while the coroutine still runs: its frame goes with its end.
    bool detached = false;

    std::suspend_never initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        // Resumes the awaiting coroutine directly rather than by symmetric transfer: simpler
        // code for every compiler, and lane handlers nest a few levels only.
        template <typename Promise>
        void await_suspend(std::coroutine_handle<Promise> handle) noexcept
        {
            PromiseBase& promise = handle.promise();
            if (promise.continuation) {
                std::coroutine_handle<> awaiting = promise.continuation;
                awaiting.resume();
                return;
            }
            // The callback may destroy this very frame, so nothing of it is touched afterwards.
            std::function<void()> done = std::move(promise.whenDone);
            if (promise.detached) {
                noteDetachedError(promise.error);
                handle.destroy();
            }
            if (done)
                done();
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    static void noteDetachedError(const std::exception_ptr& error) noexcept;
};

} // namespace detail

// A lane operation that may wait for exchanges. It starts running when called, like a plain
// function, and goes on where it left off once its exchange is done; a caller awaits it with
// co_await. With InlineExchanges it has finished when the call returns. A task that nobody
// awaits may be dropped: it then finishes on its own.
template <typename T = void>
class Task;

namespace detail {

template <typename T, typename Promise>
class TaskBase {
public:
    using Handle = std::coroutine_handle<Promise>;

    TaskBase() = default;
    explicit TaskBase(Handle handle)
        : m_handle(handle)
    {
    }
    TaskBase(TaskBase&& other) noexcept
        : m_handle(std::exchange(other.m_handle, {}))
    {
    }
    TaskBase& operator=(TaskBase&& other) noexcept
    {
        if (this != &other) {
            release();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    TaskBase(const TaskBase&) = delete;
    TaskBase& operator=(const TaskBase&) = delete;
    ~TaskBase() { release(); }

    bool done() const { return !m_handle || m_handle.done(); }

    // Run when the task ends, unless something awaits it.
    void whenDone(std::function<void()> callback) { m_handle.promise().whenDone = std::move(callback); }

    // Ends the task where it waits, with everything it awaits; a result that comes later is
    // dropped. For a lane that goes while its handler waits.
    void abandon()
    {
        if (m_handle)
            m_handle.destroy();
        m_handle = {};
    }

    bool await_ready() const noexcept { return done(); }
    void await_suspend(std::coroutine_handle<> awaiting) noexcept { m_handle.promise().continuation = awaiting; }

protected:
    void rethrowError() const
    {
        if (m_handle && m_handle.promise().error)
            std::rethrow_exception(m_handle.promise().error);
    }

    Handle m_handle;

private:
    void release()
    {
        if (!m_handle)
            return;
        // A finished task, or one whose awaiting caller is being destroyed (the window closes
        // during an exchange), goes with its object; an unawaited running one finishes alone.
        if (m_handle.done() || m_handle.promise().continuation)
            m_handle.destroy();
        else
            m_handle.promise().detached = true;
        m_handle = {};
    }
};

} // namespace detail

namespace detail {

template <typename T>
struct ValuePromise : PromiseBase {
    ValuePromise() noexcept {}
    std::optional<T> value;
    Task<T> get_return_object();
    template <typename U>
    void return_value(U&& result)
    {
        value.emplace(std::forward<U>(result));
    }
};

struct VoidPromise : PromiseBase {
    VoidPromise() noexcept {}
    Task<void> get_return_object();
    void return_void() {}
};

} // namespace detail

template <typename T>
class Task : public detail::TaskBase<T, detail::ValuePromise<T>> {
public:
    using promise_type = detail::ValuePromise<T>;
    using detail::TaskBase<T, promise_type>::TaskBase;

    // The result of a finished task (its error rethrown).
    T get() const
    {
        this->rethrowError();
        return *this->m_handle.promise().value;
    }
    T await_resume()
    {
        this->rethrowError();
        return std::move(*this->m_handle.promise().value);
    }
};

template <>
class Task<void> : public detail::TaskBase<void, detail::VoidPromise> {
public:
    using promise_type = detail::VoidPromise;
    using detail::TaskBase<void, promise_type>::TaskBase;

    void get() const { rethrowError(); }
    void await_resume() { rethrowError(); }
};

template <typename T>
Task<T> detail::ValuePromise<T>::get_return_object()
{
    return Task<T>(std::coroutine_handle<ValuePromise<T>>::from_promise(*this));
}

inline Task<void> detail::VoidPromise::get_return_object()
{
    return Task<void>(std::coroutine_handle<VoidPromise>::from_promise(*this));
}

// auto op = exchange(exchanges, key, work); co_await op: runs work through exchanges and gives
// its result. The awaiter is named and awaited in a statement of its own: a closure that is a
// temporary of a co_await expression is destroyed twice by GCC 12.
// Everything work uses is captured by value or outlives the exchanges' threads; the lane's own
// fields are read before and written after, never inside.
template <typename Work>
auto exchange(Exchanges& exchanges, int key, Work work)
{
    using Result = std::invoke_result_t<Work&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;

    struct State {
        std::optional<Stored> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiting;
        bool suspended = false;
        bool finished = false;
        bool abandoned = false;
    };

    struct Awaiter {
        Exchanges& exchanges;
        int key;
        Work work;
        std::shared_ptr<State> state = std::make_shared<State>();

        Awaiter(Exchanges& e, int k, Work w)
            : exchanges(e)
            , key(k)
            , work(std::move(w))
        {
        }
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;
        // Destroyed while waiting only when its lane goes: the late result is dropped.
        ~Awaiter() { state->abandoned = true; }

        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> handle)
        {
            state->waiting = handle;
            exchanges.run(
                key,
                [state = state, work = std::move(work)]() mutable {
                    try {
                        if constexpr (std::is_void_v<Result>) {
                            work();
                            state->value.emplace(true);
                        } else {
                            state->value.emplace(work());
                        }
                    } catch (...) {
                        state->error = std::current_exception();
                    }
                },
                [state = state] {
                    state->finished = true;
                    if (state->suspended && !state->abandoned)
                        detail::resumeAndSettle(state->waiting);
                });
            if (state->finished)
                return false; // done already: go on without suspending
            state->suspended = true;
            return true;
        }
        Result await_resume()
        {
            if (state->error)
                std::rethrow_exception(state->error);
            if constexpr (!std::is_void_v<Result>)
                return std::move(*state->value);
        }
    };
    return Awaiter(exchanges, key, std::move(work));
}

// One lane's handlers (plate events, timer ticks, operator actions), one at a time in the
// order they came: a handler that arrives while another waits for its exchange runs after it,
// as it would have after a call that blocked. Nothing is dropped and nothing runs twice; a
// timer that ticked several times meanwhile has one tick waiting, as a window timer that was
// held, and a tick of a timer stopped before its turn is dropped, as it would never have come.
class LaneSequence {
public:
    using Step = std::function<Task<void>()>;

    LaneSequence() = default;
    // The handler in progress goes with the sequence; its exchange's late result is dropped.
    ~LaneSequence();
    LaneSequence(const LaneSequence&) = delete;
    LaneSequence& operator=(const LaneSequence&) = delete;

    // name: for the logs when the handler fails, and for the watchdog.
    void post(const char* name, Step step);
    void postTick(const char* name, LaneTimer& timer, Step step);

    // The lane starts over: the waiting handlers are dropped and the one waiting for its
    // exchange ends there (its result is dropped). Never from inside a handler.
    void clear();

    // A handler is waiting for an exchange.
    bool busy() const { return !m_current.done(); }
    std::size_t waiting() const { return m_queue.size(); }
    // The handler in progress, or nullptr.
    const char* current() const { return busy() ? m_currentName : nullptr; }
    // Called whenever the lane becomes idle again (the window clears its busy cursor).
    void setIdleHandler(std::function<void()> handler) { m_idle = std::move(handler); }

private:
    struct Entry {
        const char* name;
        Step step;
        LaneTimer* timer = nullptr;
    };
    void pump();
    void finished();

    std::deque<Entry> m_queue;
    Task<void> m_current;
    const char* m_currentName = nullptr;
    bool m_pumping = false;
    std::function<void()> m_idle;
};

// A handler without exchanges, run in its lane's turn.
Task<void> synchronous(std::function<void()> handler);

// The coroutine form of lane::guarded: an error of the task is logged under `where` and goes
// no further.
Task<void> guardedTask(const char* where, Task<void> task);

} // namespace station
