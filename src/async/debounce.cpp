/*
 * Restarts one timer on every call, so only a burst's last task runs.
 */
#include "async/debounce.h"

namespace qv::async {

Debounce::Debounce(Scheduler& scheduler, qint64 ms, QObject* owner)
    : m_scheduler(scheduler)
    , m_ms(ms)
    , m_hasOwner(owner != nullptr)
    , m_owner(owner) {}

void Debounce::call(std::function<void()> task) {
    m_timer.cancel();
    // A null m_owner alone cannot tell a deleted owner from none given.
    if (!m_hasOwner || !m_owner.isNull())
        m_timer = m_scheduler.singleShot(m_owner.data(), m_ms, std::move(task));
}

void Debounce::cancel() {
    m_timer.cancel();
}

} // namespace qv::async
