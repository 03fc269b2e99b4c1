#pragma once

// The thread that owns the SQLite connection and runs jobs one at a time, in arrival order.

#include "db/connection.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qv::db {

// One breath of a thread that waits busily for another (the processor's pause hint).
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

class Worker {
public:
    struct Job {
        std::function<void(Transaction&)> run;        // runs on the worker; reports its own outcome
        std::function<void(std::exception_ptr)> fail; // the job never ran (opening failed, closed)
        // The generation of the handle that posted it; none: runs in every generation.
        std::optional<quint64> generation;
    };

    // changesReady is called on the worker with the tables a job reported changed;
    // damageFound once, on the worker, when the file is first found damaged (with the
    // DamagedFileError), right after the job or the opening that found it.
    Worker(QString path, MigrationStrategy migration, std::function<void(const QString&)> statementObserver,
           std::function<void(QSet<QString>)> changesReady, std::function<void(std::exception_ptr)> damageFound = {});
    ~Worker(); // runs what is queued, then closes the connection
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void enqueue(Job job);
    // Refuses later jobs, runs what is queued, closes the connection, then calls whenClosed
    // (on the worker, or at once when it is already closed).
    void shutdown(std::function<void()> whenClosed);
    // Shuts down and waits for the thread to end.
    void close();

    // The file's generation: raised when the file is emptied for another clinic. A job of an
    // older generation fails with StaleGenerationError instead of running.
    quint64 generation() const { return m_generation.load(std::memory_order_acquire); }
    // Called inside a job only, so that it is ordered with every other job.
    void raiseGeneration() { m_generation.fetch_add(1, std::memory_order_acq_rel); }

    // Hands the changes collected so far to changesReady (called by jobs before they report
    // their result, so that watchers hear of a write before its caller resumes).
    void flushChanges();

private:
    void loop();
    void failQueued(std::exception_ptr error);
    // Hands a damage the connection found to damageFound, the first time only.
    void reportDamage();
    // Waits a few microseconds for the next job before sleeping: a caller awaiting one job
    // after another sends the next as soon as it resumes, and waking a sleeping thread costs
    // more than the whole job.
    void spinForWork() const;

    Connection m_connection;
    MigrationStrategy m_migration;
    std::function<void(QSet<QString>)> m_changesReady;
    std::function<void(std::exception_ptr)> m_damageFound;
    bool m_damageReported = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    std::atomic<quint64> m_generation{0};
    std::atomic<size_t> m_queued{0}; // m_queue.size(), readable without the lock
    bool m_sleeping = false;         // the worker waits on m_wake
    bool m_closing = false;
    bool m_finished = false;
    std::vector<std::function<void()>> m_whenClosed;
    std::thread m_thread;
};

} // namespace qv::db
