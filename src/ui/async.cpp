#include "ui/async.h"

#include <QEvent>
#include <QWidget>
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

// Watches its parent for the first show, runs start then, and goes.
class FirstShow : public QObject {
public:
    FirstShow(QWidget* widget, std::function<void()> start)
        : QObject(widget)
        , m_start(std::move(start)) {
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Show) {
            watched->removeEventFilter(this);
            deleteLater();
            if (const std::function<void()> start = std::exchange(m_start, nullptr))
                start();
        }
        return false;
    }

private:
    std::function<void()> m_start;
};

} // namespace

void qvStart(QCoro::Task<void> task, ErrorHandler onError) {
    // Dropping the returned task leaves the coroutine running to its end.
    guarded(std::move(task), std::move(onError));
}

void qvOnFirstShow(QWidget* widget, std::function<void()> start) {
    new FirstShow(widget, std::move(start));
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
