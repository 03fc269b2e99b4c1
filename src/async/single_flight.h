#pragma once

// One run of an operation at a time: callers that ask while it runs wait for that run and get
// its result (or its exception); the next call after it ended starts a new run.
//
// A flight that keeps a read of changing state is also told of each change (changed()): a
// run started before a change its caller has heard of may have read the state from before it,
// so such a caller waits for that run to end and then shares a run that started after the
// change (starting it when nobody has). Callers asking between the same two changes still
// share one run; a flight never told of a change shares every run, as before.

#include <QCoroTask>

#include <QtGlobal>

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
    // Starts make() unless a run is under way that started after every change noted so far,
    // then waits for the run's result.
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> make) { return runAsOf(m_generation, std::move(make)); }

    // run() for a question asked when generation() gave `asked`: a run started at or after
    // that generation answers it, an older one does not.
    QCoro::Task<T> runAsOf(quint64 asked, std::function<QCoro::Task<T>()> make) {
        // A run that started before the question may have read the state from before a
        // change the caller knows of: wait for it to end (whatever it gives), then look again;
        // another caller that waited with this one may have started a newer run meanwhile.
        while (m_flight && m_flight->generation < asked) {
            std::shared_ptr<Flight> older = m_flight;
            co_await Join{older.get()};
        }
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
        flight->generation = m_generation;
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

    // Notes a change of what the runs read: callers asking from now on take no run that
    // started before it.
    void changed() { ++m_generation; }
    // The changes noted so far.
    quint64 generation() const { return m_generation; }

    bool running() const { return static_cast<bool>(m_flight); }

private:
    struct Flight {
        quint64 generation = 0; // the changes noted when the run started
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
    quint64 m_generation = 0;
    std::shared_ptr<Flight> m_flight;
};

} // namespace qv::async
