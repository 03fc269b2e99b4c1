#include "ui/async.h"

#include <QtDebug>

namespace qv::ui {

namespace {

// The coroutine that holds the task: the task's own frame lives as long as it
// waits.
QCoro::Task<void> guarded(QCoro::Task<void> task, ErrorHandler onError) {
    try {
        co_await task;
    } catch (...) {
        if (onError) {
            try {
                onError(std::current_exception());
            } catch (...) {
                qWarning("An error handler of a background task threw; the error is "
                         "dropped.");
            }
        } else {
            try {
                throw;
            } catch (const std::exception& error) {
                qWarning("A background task failed: %s", error.what());
            } catch (...) {
                qWarning("A background task failed.");
            }
        }
    }
}

} // namespace

void qvStart(QCoro::Task<void> task, ErrorHandler onError) {
    // Dropping the returned task leaves the coroutine running to its end.
    guarded(std::move(task), std::move(onError));
}

Debounce::Debounce(Scheduler& scheduler, qint64 ms, QObject* owner)
    : m_scheduler(scheduler)
    , m_ms(ms)
    , m_hasOwner(owner != nullptr)
    , m_owner(owner) {}

void Debounce::call(std::function<void()> task) {
    m_timer.cancel();
    if (!m_hasOwner || !m_owner.isNull())
        m_timer = m_scheduler.singleShot(m_owner.data(), m_ms, std::move(task));
}

void Debounce::cancel() {
    m_timer.cancel();
}

} // namespace qv::ui
