/*
 * Arms timers for callers and runs their tasks, either on Qt's event loop or on a clock moved by
 * hand. singleShot() and periodic() both go through start(), which builds the shared state, passes
 * it with the task to the subclass's arm(), and returns a handle on the same state. When a timer
 * falls due, the subclass calls fire(), which checks that state, runs the task and tells whether
 * the timer goes on.
 */
#include "async/scheduler.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace qv::async {

void TimerHandle::cancel() {
    if (!m_state || m_state->cancelled || m_state->finished)
        return;
    m_state->cancelled = true;
    // Taken out before the call, so it runs once and what it captured is freed. FakeScheduler sets
    // no stop: its cancelled entry stays in the map until due, when fire() turns it away.
    if (m_state->stop)
        std::exchange(m_state->stop, nullptr)();
}

bool TimerHandle::active() const {
    return m_state && !m_state->cancelled && !m_state->finished && !(m_state->hasOwner && m_state->owner.isNull());
}

TimerHandle Scheduler::singleShot(QObject* owner, qint64 ms, std::function<void()> task) {
    return start(owner, ms, false, std::move(task));
}

TimerHandle Scheduler::periodic(QObject* owner, qint64 ms, std::function<void()> task) {
    return start(owner, std::max<qint64>(ms, 1), true, std::move(task));
}

TimerHandle Scheduler::start(QObject* owner, qint64 ms, bool repeat, std::function<void()> task) {
    auto state = std::make_shared<TimerHandle::State>();
    state->hasOwner = owner != nullptr;
    state->owner = owner;
    arm(state, std::max<qint64>(ms, 0), repeat, std::move(task));
    return TimerHandle(state);
}

bool Scheduler::fire(const std::shared_ptr<TimerHandle::State>& state, bool repeat, const std::function<void()>& task) {
    if (state->cancelled || state->finished || (state->hasOwner && state->owner.isNull())) {
        state->finished = true;
        return false;
    }
    // Set before the task runs, so active() is already false inside a single-shot task.
    if (!repeat)
        state->finished = true;
    // The task may cancel its own timer or destroy its owner.
    task();
    return repeat && !state->cancelled && !(state->hasOwner && state->owner.isNull());
}

// ---- RealScheduler

qint64 RealScheduler::now() const {
    return QDateTime::currentMSecsSinceEpoch();
}

void RealScheduler::arm(const std::shared_ptr<TimerHandle::State>& state, qint64 ms, bool repeat,
                        std::function<void()> task) {
    // Parented to the owner, the timer is destroyed with it.
    auto* timer = new QTimer(state->owner.data());
    timer->setSingleShot(!repeat);
    timer->setTimerType(Qt::PreciseTimer);
    QPointer<QTimer> guard(timer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, state, repeat, task = std::move(task)] {
        if (!fire(state, repeat, task))
            timer->deleteLater();
    });
    // The guard is null once the timer went with its owner. deleteLater() keeps the timer alive
    // while its own task, which may be the one cancelling, is still running.
    state->stop = [guard] {
        if (guard)
            guard->deleteLater();
    };
    timer->start(static_cast<int>(std::min<qint64>(ms, std::numeric_limits<int>::max())));
}

// ---- FakeScheduler

FakeScheduler::FakeScheduler(qint64 start)
    : m_now(start) {}

void FakeScheduler::arm(const std::shared_ptr<TimerHandle::State>& state, qint64 ms, bool repeat,
                        std::function<void()> task) {
    m_due.emplace(std::make_pair(m_now + ms, m_sequence++), Entry{state, ms, repeat, std::move(task)});
}

void FakeScheduler::advance(qint64 ms) {
    const qint64 target = m_now + std::max<qint64>(ms, 0);
    while (!m_due.empty() && m_due.begin()->first.first <= target) {
        auto node = m_due.extract(m_due.begin());
        m_now = std::max(m_now, node.key().first);
        Entry& entry = node.mapped();
        // The next run counts from the due time: from 0 with a period of 100, advance(250) runs
        // the task at 100 and 200, re-arms it for 300 and leaves the clock at 250.
        if (fire(entry.state, entry.repeat, entry.task))
            m_due.emplace(std::make_pair(m_now + entry.period, m_sequence++), std::move(entry));
    }
    m_now = target;
}

int FakeScheduler::pending() const {
    return static_cast<int>(std::count_if(m_due.begin(), m_due.end(), [](const auto& item) {
        const auto& state = item.second.state;
        return !state->cancelled && !state->finished && !(state->hasOwner && state->owner.isNull());
    }));
}

} // namespace qv::async
