#include "db/worker.h"

#include "db/logging.h"
#include "domain/error_log.h"

#include <chrono>

#include <pthread.h>

namespace qv::db {

Worker::Worker(QString path, MigrationStrategy migration, std::function<void(const QString&)> statementObserver,
               std::function<void(QSet<QString>)> changesReady, std::function<void(std::exception_ptr)> damageFound)
    : m_connection(std::move(path), std::move(statementObserver))
    , m_migration(std::move(migration))
    , m_changesReady(std::move(changesReady))
    , m_damageFound(std::move(damageFound)) {
    m_thread = std::thread([this] { loop(); });
    pthread_setname_np(m_thread.native_handle(), "qv-db-worker"); // as tools show it
}

Worker::~Worker() {
    close();
}

namespace {

// How long the worker looks for a next job before it sleeps.
constexpr std::chrono::microseconds kSpin{50};

} // namespace

void Worker::enqueue(Job job) {
    bool wake = false;
    {
        std::unique_lock lock(m_mutex);
        if (m_closing) {
            lock.unlock();
            job.fail(std::make_exception_ptr(DatabaseClosedError()));
            return;
        }
        m_queue.push_back(std::move(job));
        m_queued.store(m_queue.size(), std::memory_order_release);
        wake = m_sleeping;
    }
    // Signalled after the lock is let go, so the woken worker does not block on it at once.
    if (wake)
        m_wake.notify_one();
}

void Worker::spinForWork() const {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (m_queued.load(std::memory_order_acquire) == 0) {
        for (int i = 0; i < 64; ++i)
            spinPause();
        if (std::chrono::steady_clock::now() >= until)
            return;
    }
}

void Worker::shutdown(std::function<void()> whenClosed) {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        m_wake.notify_all();
        if (!m_finished) {
            if (whenClosed)
                m_whenClosed.push_back(std::move(whenClosed));
            return;
        }
    }
    if (whenClosed)
        whenClosed();
}

void Worker::close() {
    shutdown({});
    if (m_thread.joinable())
        m_thread.join();
}

void Worker::flushChanges() {
    QSet<QString> changed = m_connection.takeChanges();
    if (!changed.isEmpty() && m_changesReady)
        m_changesReady(std::move(changed));
}

void Worker::reportDamage() {
    const std::exception_ptr damage = m_connection.damage();
    if (!damage || m_damageReported)
        return;
    m_damageReported = true;
    if (m_damageFound)
        m_damageFound(damage);
}

void Worker::failQueued(std::exception_ptr error) {
    std::deque<Job> waiting;
    {
        std::lock_guard lock(m_mutex);
        waiting.swap(m_queue);
        m_queued.store(0, std::memory_order_release);
    }
    for (Job& job : waiting)
        job.fail(error);
}

void Worker::loop() {
    for (;;) {
        Job job;
        spinForWork();
        {
            std::unique_lock lock(m_mutex);
            m_sleeping = true;
            m_wake.wait(lock, [this] { return !m_queue.empty() || m_closing; });
            m_sleeping = false;
            if (m_queue.empty())
                break; // closing, and nothing left to run
            job = std::move(m_queue.front());
            m_queue.pop_front();
            m_queued.store(m_queue.size(), std::memory_order_release);
        }
        // A damaged file refuses every job without touching it.
        if (const std::exception_ptr damage = m_connection.damage()) {
            job.fail(damage);
            continue;
        }
        if (!m_connection.isOpen()) {
            try {
                m_connection.open(m_migration);
            } catch (...) {
                // The job that started the opening and every job that waited for it fail
                // with the opening's error; the next job tries again, unless the file was
                // found damaged.
                const std::exception_ptr error = std::current_exception();
                reportDamage();
                job.fail(error);
                failQueued(error);
                continue;
            }
        }
        if (job.generation && *job.generation < generation()) {
            job.fail(std::make_exception_ptr(StaleGenerationError()));
            continue;
        }
        Transaction tx(m_connection);
        // The first job that meets damage (its caller gets the DamagedFileError) has it
        // reported as well, for whoever shows the file's state.
        const bool soundBefore = !m_connection.damage();
        try {
            job.run(tx);
        } catch (...) {
            // Jobs report their own errors; nothing may end the worker.
            qCWarning(lcDb).noquote() << "A job threw past its own outcome:"
                                      << domain::errorText(std::current_exception());
        }
        if (soundBefore)
            reportDamage();
        flushChanges();
    }
    m_connection.close();
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
        callbacks.swap(m_whenClosed);
    }
    for (auto& callback : callbacks)
        callback();
}

} // namespace qv::db
