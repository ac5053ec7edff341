#pragma once

#include "workflow/LaneTask.h"

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace station {

// The lanes' exchanges on worker threads, one thread a key: each lane's exchanges follow
// each other, the two lanes and the tickets go side by side, and the window thread never
// waits for any of them. The result goes back to the window thread as a queued call.
class QtExchanges final : public Exchanges {
public:
    QtExchanges();
    // Waits for the exchanges under way (each ends within its own time-outs), drops those not
    // started and every result still to come.
    ~QtExchanges() override;
    QtExchanges(const QtExchanges&) = delete;
    QtExchanges& operator=(const QtExchanges&) = delete;

    // From the window thread.
    void run(int key, std::function<void()> work, std::function<void()> done) override;

    // Exchanges started and not yet handed back, over all keys.
    int inFlight() const;

private:
    struct Worker;
    Worker& workerFor(int key);

    // Lives on the window thread; results are queued to it and go with it.
    std::unique_ptr<QObject> m_receiver;
    std::map<int, std::unique_ptr<Worker>> m_workers;
    std::shared_ptr<int> m_inFlight;
};

} // namespace station
