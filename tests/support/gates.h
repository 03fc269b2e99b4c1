#pragma once

// The threads work waits on (every thread of the global pool, the database's one worker):
// gates that hold them until the test opens them, so that a step lands while another is held
// midway on every run, however fast or loaded the machine; and a wait until they are quiet.

#include "support/test_support.h"

#include "db/database.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

// Opened by storing true; the threads held by it then go on.
using Gate = std::shared_ptr<std::atomic<bool>>;

// Holds threads until their gate opens. Whatever is still held when the holder is released (or
// goes) is let go then, and the worker's held jobs are waited for, so that no thread is left
// waiting for a gate nobody will open.
class ThreadHolds {
public:
    ThreadHolds() = default;
    ~ThreadHolds() { release(); }
    ThreadHolds(const ThreadHolds&) = delete;
    ThreadHolds& operator=(const ThreadHolds&) = delete;

    // Holds every thread of the global pool: work started there meanwhile waits in its queue.
    // Returns once every thread is held (the test fails when they do not all start).
    Gate holdPool() {
        Gate gate = newGate();
        QThreadPool* pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        auto holding = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < threads; ++i) {
            pool->start([gate, holding] {
                ++*holding;
                waitOpen(*gate);
            });
        }
        // Work already on the pool ends first, however slowly a loaded machine runs it.
        if (!QTest::qWaitFor([&] { return holding->load() == threads; }, 30'000))
            QTest::qFail("the pool's threads did not all start", __FILE__, __LINE__);
        return gate;
    }

    // Holds the database's one worker: jobs asked meanwhile queue behind the held one.
    Gate holdWorker(db::ClinicDatabase& db) {
        Gate gate = newGate();
        m_blockers.push_back(db.run([gate](db::Transaction&) { waitOpen(*gate); }));
        return gate;
    }

    // Opens every gate and waits for the worker's held jobs to end.
    void release() {
        for (const Gate& gate : std::exchange(m_gates, {}))
            *gate = true;
        for (QCoro::Task<void>& blocker : std::exchange(m_blockers, {}))
            qv::test::waitFor(std::move(blocker), 30'000);
    }

private:
    Gate newGate() {
        auto gate = std::make_shared<std::atomic<bool>>(false);
        m_gates.push_back(gate);
        return gate;
    }
    static void waitOpen(const std::atomic<bool>& gate) {
        while (!gate)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<Gate> m_gates;
    std::vector<QCoro::Task<void>> m_blockers;
};

// Waits until no coroutine waits on a job of `db`, no task runs on the global pool and the UI
// loop has taken what they posted: every step they would have started has then run, a read
// that opens its rows on the pool and any job it asks after included. False when that does not
// happen in time (work that never ends, or a held gate).
inline bool waitForQuiet(const db::ClinicDatabase& db, int timeoutMs = 60'000) {
    QThreadPool* pool = QThreadPool::globalInstance();
    const auto quiet = [&db, pool] { return db.jobsAwaited() == 0 && pool->activeThreadCount() == 0; };
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // A pool task posts its end before its thread counts as idle: taking what was posted
        // after the look may start more work, so the look is made again.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents();
        if (quiet()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QCoreApplication::sendPostedEvents();
            if (quiet())
                return true;
        }
        if (deadline.hasExpired())
            return false;
        QTest::qWait(1);
    }
}

} // namespace qv::test
