#pragma once

// The program's own small pool of threads for CPU-heavy work: password hashing now, the
// LAN sign-in's checks later. Its threads release OpenSSL's per-thread state before they
// end, and the pool runs what is queued and joins its threads when it is destroyed (the
// shared pool at exit), so no thread outlives the program's own shutdown.

#include <QFuture>
#include <QPromise>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace qv::security {

class WorkPool {
public:
    explicit WorkPool(int threadCount);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // The pool of two threads that password work shares: each derivation holds 32 MiB, and
    // sign-ins need no more parallelism than that.
    static WorkPool& shared();

    // Runs job() on a pool thread; its result, or its exception as itself, reaches the future.
    template <typename F> QFuture<std::invoke_result_t<F&>> run(F job) {
        using R = std::invoke_result_t<F&>;
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        post([promise, job = std::move(job)]() mutable {
            try {
                if constexpr (std::is_void_v<R>)
                    job();
                else
                    promise->addResult(job());
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
        return future;
    }

private:
    void post(std::function<void()> job);
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace qv::security
