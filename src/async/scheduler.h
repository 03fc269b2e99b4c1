#pragma once

// Timers for every layer that waits, behind one interface: the real one runs
// on QTimer, the fake one has its own clock that a test moves on by hand.

#include <QObject>
#include <QPointer>

#include <coroutine>
#include <functional>
#include <map>
#include <memory>

namespace qv::async {

// A timer armed on a scheduler. Cancelling stops it for good; a timer also ends
// when the object that owns it is destroyed. Copies share the one timer;
// dropping a handle does not cancel.
class TimerHandle {
public:
    TimerHandle() = default;

    // What the handle and the scheduler running the timer share.
    struct State {
        bool cancelled = false;
        bool finished = false;
        bool hasOwner = false;
        QPointer<QObject> owner;
        std::function<void()> stop; // the scheduler's own clean-up
    };

    void cancel();
    // Armed and neither fired (single-shot), cancelled nor ended with its owner.
    bool active() const;

private:
    friend class Scheduler;
    explicit TimerHandle(std::shared_ptr<State> state)
        : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;

    // Milliseconds since the epoch, by this scheduler's clock.
    virtual qint64 now() const = 0;
    // The clock the domain's timed parts take (a domain::Clock).
    std::function<qint64()> clock() const {
        return [this] { return now(); };
    }

    // Calls task once after ms (0 and below: at the next turn). With an owner the
    // timer ends when the owner is destroyed.
    TimerHandle singleShot(QObject* owner, qint64 ms, std::function<void()> task);
    // Calls task every ms (at least 1) until cancelled or the owner is gone.
    TimerHandle periodic(QObject* owner, qint64 ms, std::function<void()> task);

    // co_await scheduler.delay(ms): resumes the coroutine after ms, on this
    // scheduler. A coroutine that may outlive what it touches checks its QPointer
    // after the wait.
    struct Delay {
        Scheduler* scheduler;
        qint64 ms;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) const {
            scheduler->singleShot(nullptr, ms, [handle] { handle.resume(); });
        }
        void await_resume() const noexcept {}
    };
    Delay delay(qint64 ms) { return Delay{this, ms}; }

protected:
    // Arms one timer: the subclass calls fire(state, task) when it is due and
    // sets state->stop to disarm it.
    virtual void arm(const std::shared_ptr<TimerHandle::State>& state, qint64 ms, bool repeat,
                     std::function<void()> task) = 0;
    // Runs a due timer's task unless it was cancelled or its owner is gone; false
    // when the timer is over (it must not fire again).
    static bool fire(const std::shared_ptr<TimerHandle::State>& state, bool repeat, const std::function<void()>& task);

private:
    TimerHandle start(QObject* owner, qint64 ms, bool repeat, std::function<void()> task);
};

// The application's scheduler: QTimer on the event loop, the system clock.
class RealScheduler : public Scheduler {
public:
    qint64 now() const override;

protected:
    void arm(const std::shared_ptr<TimerHandle::State>& state, qint64 ms, bool repeat,
             std::function<void()> task) override;
};

// A scheduler for tests: nothing runs until advance() moves its clock on.
class FakeScheduler : public Scheduler {
public:
    explicit FakeScheduler(qint64 start = 1'700'000'000'000);
    qint64 now() const override { return m_now; }
    // Moves the clock on by ms, running every timer that falls due on the way in
    // time order (timers armed meanwhile included; equal times in arming order).
    // The clock reads each timer's due time while it runs.
    void advance(qint64 ms);
    // Timers armed and not over.
    int pending() const;

protected:
    void arm(const std::shared_ptr<TimerHandle::State>& state, qint64 ms, bool repeat,
             std::function<void()> task) override;

private:
    struct Entry {
        std::shared_ptr<TimerHandle::State> state;
        qint64 period;
        bool repeat;
        std::function<void()> task;
    };
    qint64 m_now;
    quint64 m_sequence = 0;
    std::map<std::pair<qint64, quint64>, Entry> m_due; // (due time, arming order)
};

} // namespace qv::async
