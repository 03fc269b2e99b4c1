#pragma once

// Small pieces for coroutines started by the kit and the screens: starting one
// without waiting for it or when a widget is first shown, running one operation
// once for every caller that asks meanwhile, and putting off a call until the
// calls stop coming.

#include "ui/scheduler.h"

#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace qv::ui {

using ErrorHandler = std::function<void(std::exception_ptr)>;

// Starts the task and returns at its first wait. Every exception the task
// throws reaches onError (never the event loop, which would end the program);
// without onError it is logged as a warning.
void qvStart(QCoro::Task<void> task, ErrorHandler onError = nullptr);

// Runs start when the widget is first shown, not when it is made, so that a screen made
// ahead of time loads nothing until it appears; later shows run nothing.
void qvOnFirstShow(QWidget* widget, std::function<void()> start);

// One run of an operation at a time: callers that ask while it runs wait for
// that run and get its result (or its exception); the next call after it ended
// starts a new run.
template <typename T> class SingleFlight {
public:
    // Starts make() unless a run is under way, then waits for the run's result.
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> make) {
        if (m_flight) {
            std::shared_ptr<Flight> flight = m_flight;
            co_await Join{flight.get()};
            if (flight->error)
                std::rethrow_exception(flight->error);
            // A copy: QCoro moves from a returned lvalue, which would take the result from
            // the callers still to resume.
            T shared = *flight->value;
            co_return shared;
        }
        auto flight = std::make_shared<Flight>();
        m_flight = flight;
        try {
            flight->value.emplace(co_await make());
        } catch (...) {
            flight->error = std::current_exception();
        }
        if (m_flight == flight)
            m_flight.reset();
        flight->done = true;
        for (std::coroutine_handle<> waiter : std::exchange(flight->waiters, {}))
            waiter.resume();
        if (flight->error)
            std::rethrow_exception(flight->error);
        T shared = *flight->value;
        co_return shared;
    }

    bool running() const { return static_cast<bool>(m_flight); }

private:
    struct Flight {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
    };
    // Holds a plain pointer (the waiting coroutine keeps the flight): g++ 12 may destroy a
    // temporary awaiter twice.
    struct Join {
        Flight* flight;
        bool await_ready() const noexcept { return flight->done; }
        void await_suspend(std::coroutine_handle<> handle) const { flight->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };
    std::shared_ptr<Flight> m_flight;
};

// Calls the last function given to call() once, ms after the last call() of a
// burst. Ends with its owner object (no call after the owner is gone).
class Debounce {
public:
    Debounce(Scheduler& scheduler, qint64 ms, QObject* owner = nullptr);
    void call(std::function<void()> task);
    void cancel();
    bool pending() const { return m_timer.active(); }

private:
    Scheduler& m_scheduler;
    qint64 m_ms;
    bool m_hasOwner;
    QPointer<QObject> m_owner;
    TimerHandle m_timer;
};

} // namespace qv::ui
