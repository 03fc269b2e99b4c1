#pragma once

// Putting off a call until the calls stop coming: a search box that asks as the user types.

#include "async/scheduler.h"

#include <QPointer>

#include <functional>

namespace qv::async {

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

} // namespace qv::async
