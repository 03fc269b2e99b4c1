#pragma once

// Waiting for a task from a benchmark's plain code. QCoro::waitFor is not used: its nested
// loop quits only when the awaited task returns, so a task that throws would leave the
// benchmark waiting for ever. finish() quits its loop when the task ends either way, and
// throws the task's error again.

#include "async/owned_task.h"

#include <QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace qv::bench {

// Runs task to its end, keeping its value or its error, then quits loop.
template <typename T>
QCoro::Task<void> into(QCoro::Task<T> task, std::optional<T>* value, std::exception_ptr* error, bool* done,
                       QEventLoop* loop) {
    try {
        value->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

inline QCoro::Task<void> intoVoid(QCoro::Task<void> task, std::exception_ptr* error, bool* done, QEventLoop* loop) {
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

// The task's value, from a nested loop run until the task has ended either way.
template <typename T> T finish(QCoro::Task<T> task) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::Task<void> running = intoVoid(std::move(task), &error, &done, &loop);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        QCoro::Task<void> running = into<T>(std::move(task), &value, &error, &done, &loop);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
}

// The service's own operations, each guarded by the service it belongs to.
template <typename T> T finish(async::OwnedTask<T> task) {
    return finish(QCoro::Task<T>(std::move(task)));
}

} // namespace qv::bench
