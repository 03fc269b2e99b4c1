// The program's own pool for CPU-heavy work: bounded, results and errors passed on as
// themselves, and everything queued run before the pool is gone.

#include "security/work_pool.h"
#include "support/test_support.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using qv::security::WorkPool;

class WorkPoolTest : public QObject {
    Q_OBJECT

private slots:
    void runsAtMostItsThreadsAtOnceAndDrainsWhenDestroyed() {
        std::atomic<int> started{0};
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        std::atomic<int> done{0};
        QList<QFuture<int>> futures;
        {
            WorkPool pool(2);
            for (int i = 0; i < 6; ++i) {
                futures << pool.run([&started, &running, &most, &done, i] {
                    ++started;
                    const int now = ++running;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    // The first jobs wait for each other, so that both threads are busy at
                    // once however late the second one starts on a loaded machine; a pool
                    // of one thread leaves the first waiting out its bound alone.
                    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (started.load() < 2 && std::chrono::steady_clock::now() < bound)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    --running;
                    ++done;
                    return i * i;
                });
            }
        } // destroyed with work still queued: it runs before the threads end
        QCOMPARE(done.load(), 6);
        QCOMPARE(most.load(), 2);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(futures[i].result(), i * i);
    }

    void anErrorReachesTheCallerAsItself() {
        WorkPool pool(1);
        auto failing = pool.run([]() -> int { throw std::out_of_range("no such slot"); });
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, qv::test::waitFor(failing));
        QCOMPARE(qv::test::waitFor(pool.run([] { return 7; })), 7); // the thread goes on
    }
};

QTEST_GUILESS_MAIN(WorkPoolTest)
#include "test_work_pool.moc"
