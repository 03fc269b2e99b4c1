#include "async/start.h"

#include "async/lifetime.h"
#include "async/owned_task.h"

#include <QtDebug>

namespace qv::async {

namespace {

void report(std::exception_ptr error, const ErrorHandler& onError) {
    if (isCut(error))
        return;
    if (onError) {
        try {
            onError(error);
        } catch (...) {
            qWarning("An error handler of a background task threw; the error is dropped.");
        }
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        qWarning("A background task failed: %s", failure.what());
    } catch (...) {
        qWarning("A background task failed.");
    }
}

// The coroutine that holds the task: the task's own frame lives as long as it waits.
template <typename Task> QCoro::Task<void> hold(Task task, ErrorHandler onError) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        report(failure, onError);
}

} // namespace

void start(QCoro::Task<void> task, ErrorHandler onError) {
    // Dropping the returned task leaves the coroutine running to its end.
    hold(std::move(task), std::move(onError));
}

void start(OwnedTask<void> task, ErrorHandler onError) {
    hold(std::move(task), std::move(onError));
}

} // namespace qv::async
