#pragma once

// The change feed (GET /changes): a revision that rises with every change a tablet shows,
// and the polls held until it rises.

#include "lan/routes/route_access.h"

#include <QHash>
#include <QList>
#include <QObject>

#include <memory>

namespace qv::db {
class ClinicDatabase;
} // namespace qv::db

namespace qv::lan {

struct ChangeFeedLimits {
    // How long GET /changes holds a request that already knows the revision.
    qint64 holdMs = 25'000;
    // Held polls at most, in all and of one paired device; past either a poll is answered
    // 429 at once.
    int maxHeld = 128;
    int maxHeldPerDevice = 4;
};

// A QObject for its table subscription and hold timers only; its parent is the server, so
// that it lives in the server's thread.
class ChangeFeed : public QObject {
public:
    // `db` may be null: the revision then rises only by bump().
    ChangeFeed(const async::Lifetime& life, RouteAccess& access, db::ClinicDatabase* db, ChangeFeedLimits limits,
               QObject* parent);
    ~ChangeFeed() override;

    // The server's: a handler still waiting when the server goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    async::OwnedTask<LanResponse> changes(LanRequest request);

    // Rises by one with every change notice naming a queue, patient or billing table, and
    // with every bump(). Kept across end() and begin().
    qint64 revision() const { return m_revision; }
    // Requests of GET /changes now held.
    qsizetype waiterCount() const { return m_waiters.size(); }
    // Raises the revision and answers every held GET /changes.
    void bump();
    // Subscribes to the database's change notices unless already subscribed.
    void begin();
    // Cancels the subscription and ends every held GET /changes without a rise.
    void end();

private:
    struct Waiter;

    const async::Lifetime& m_life;
    RouteAccess& m_access;
    db::ClinicDatabase* m_db;
    ChangeFeedLimits m_limits;
    qint64 m_revision = 0;
    QList<std::shared_ptr<Waiter>> m_waiters;
    QHash<QString, int> m_heldByDevice; // held GET /changes by device id
    QMetaObject::Connection m_tableSubscription;
};

} // namespace qv::lan
