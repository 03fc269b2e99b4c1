#pragma once

// One run of an operation at a time: callers that ask while it runs wait for that run and get
// its result (or its exception); the next call after it ended starts a new run.

#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qv::async {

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

} // namespace qv::async
