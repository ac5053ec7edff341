#include "station/QtExchanges.h"

#include "station/WindowWatchdog.h"

#include <QMetaObject>

#include <iterator>
#include <utility>

namespace station {

struct QtExchanges::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;

    Worker()
        : thread([this] { loop(); })
    {
    }

    ~Worker()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            jobs.clear();
        }
        wake.notify_all();
        thread.join();
    }

    void post(std::function<void()> job)
    {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

    void loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !jobs.empty(); });
                if (stopping)
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
};

QtExchanges::QtExchanges()
    : m_receiver(std::make_unique<QObject>())
    , m_inFlight(std::make_shared<int>(0))
{
}

QtExchanges::~QtExchanges()
{
    // Workers first: a job that finishes now still queues its result to the receiver, which
    // then goes with its queued calls undelivered.
    m_workers.clear();
    m_receiver.reset();
}

QtExchanges::Worker& QtExchanges::workerFor(int key)
{
    std::unique_ptr<Worker>& worker = m_workers[key];
    if (!worker)
        worker = std::make_unique<Worker>();
    return *worker;
}

namespace {

// What the window does with an exchange's answer, by the exchange's thread, so that a stall
// in it names whose answer it was (the keys of the station's exchanges, in order).
const char* answerActivity(int key)
{
    static constexpr const char* kNames[] = {
        "进场车道交换结果", "离场车道交换结果", "打印结果",     "车辆列表结果",  "车道记录读取结果",
        "车道记录导出结果", "车道记录清理结果", "服务重启结果", "设置检查结果",
    };
    return key >= 0 && key < static_cast<int>(std::size(kNames)) ? kNames[key] : "车道交换结果";
}

} // namespace

void QtExchanges::run(int key, std::function<void()> work, std::function<void()> done)
{
    ++*m_inFlight;
    QObject* receiver = m_receiver.get();
    workerFor(key).post([receiver, inFlight = m_inFlight, activity = answerActivity(key), work = std::move(work),
                         done = std::move(done)]() mutable {
        work();
        QMetaObject::invokeMethod(
            receiver,
            [inFlight, activity, done = std::move(done)] {
                const WindowWatchdog::Activity running(activity);
                --*inFlight;
                done();
            },
            Qt::QueuedConnection);
    });
}

int QtExchanges::inFlight() const
{
    return *m_inFlight;
}

} // namespace station
