#include "services/live_view.h"

#include <stdexcept>

namespace qv::services {

LiveViewBase::LiveViewBase(db::ClinicDatabase& db, QSet<QString> tables, QObject* parent)
    : QObject(parent)
    , m_db(db)
    , m_tables(std::move(tables)) {}

LiveViewBase::~LiveViewBase() = default;

void LiveViewBase::checkSubscriber(QObject* subscriber) const {
    if (m_subscribed)
        throw std::logic_error("a live view takes one subscriber");
    if (!subscriber)
        throw std::logic_error("a live view needs a subscriber");
}

void LiveViewBase::attach(QObject* subscriber) {
    checkSubscriber(subscriber);
    m_subscribed = true;
    m_subscriber = subscriber;
    m_subscriberGone = connect(subscriber, &QObject::destroyed, this, [this] { end(); });
    m_notices = connect(&m_db, &db::ClinicDatabase::tablesChanged, this,
                        [this](const QSet<QString>& changed) { onTablesChanged(changed); });
    m_pending = 1; // the read at subscription
    kick();
}

void LiveViewBase::end() {
    m_ended = true;
    m_pending = 0;
    disconnect(m_notices);
    disconnect(m_subscriberGone);
}

void LiveViewBase::onTablesChanged(const QSet<QString>& changed) {
    if (m_ended || !changed.intersects(m_tables))
        return;
    // One queued read covers every notice before it starts: it reads the state after them.
    m_pending = 1;
    kick();
}

void LiveViewBase::kick() {
    if (!m_running && !m_ended)
        pump();
}

async::OwnedTask<void> LiveViewBase::pump() {
    // A view destroyed during a read, by its callback or meanwhile, stops this unresumed.
    m_running = true;
    while (m_pending > 0 && !m_ended) {
        --m_pending;
        co_await readOnce();
    }
    m_running = false;
}

} // namespace qv::services
