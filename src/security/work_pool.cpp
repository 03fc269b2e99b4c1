#include "security/work_pool.h"

#include <openssl/crypto.h>

namespace qv::security {

WorkPool::WorkPool(int threadCount) {
    m_threads.reserve(std::size_t(threadCount));
    for (int i = 0; i < threadCount; ++i)
        m_threads.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
}

WorkPool& WorkPool::shared() {
    static WorkPool pool(2);
    return pool;
}

void WorkPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void WorkPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                break; // stopping, and everything queued has run
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        job(); // jobs made by run() catch their own exceptions
    }
    // OpenSSL keeps an error queue and other state per thread; it is released here, while
    // the program still runs, not by a thread-exit handler that may come after the end.
    OPENSSL_thread_stop();
}

} // namespace qv::security
