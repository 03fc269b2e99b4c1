#pragma once

// The enqueue function: the one way a change is queued in the outbox, inside a writer's
// running job or as a statement of its own.

#include "db/database.h"

#include <QCoroTask>
#include <QJsonObject>

#include <functional>
#include <optional>

namespace qv::sync {

// The injected clock: milliseconds since the epoch.
using Clock = std::function<qint64()>;

// One outgoing change as a writer queues it.
struct OutgoingChange {
    QString entity;                  // the entity kind
    QString entityId;                // the row's key as text
    QJsonObject row;                 // the payload
    std::optional<qint64> deletedAt; // the tombstone time; none for a live row
    // The row's own time (its updated_at), sent as the change's time. When not given: the
    // payload's "updatedAt" when it holds one, else the queueing time.
    std::optional<qint64> updatedAt;
};

// Inserts one outbox row for change inside a job, queued at queuedAt (waiting: no
// attempts, no error).
void insertOutboxRow(db::Transaction& tx, const db::OutboxTable& outbox, const OutgoingChange& change, qint64 queuedAt);

// The enqueue function as a plain value that writers hold (the sync client hands it out).
class Enqueue {
public:
    using Insert = std::function<void(db::Transaction&, const OutgoingChange&, qint64 queuedAt)>;

    Enqueue() = default;
    // Queues into the handle's outbox table, stamping changes queued alone with clock.
    Enqueue(db::ClinicDatabase& db, Clock clock);
    // The same with another insert (to watch or refuse what is queued).
    Enqueue(db::ClinicDatabase& db, Clock clock, Insert insert);

    // Inside a running job or transaction: joins it, so it rolls back with the caller's
    // writes. now is the caller's clock reading, taken before the job.
    void operator()(db::Transaction& tx, const OutgoingChange& change, qint64 now) const;
    // Outside any job: one statement as a job of its own, queued at the clock's now.
    QCoro::Task<void> operator()(OutgoingChange change) const;

    explicit operator bool() const { return m_db != nullptr; }

private:
    db::ClinicDatabase* m_db = nullptr;
    Clock m_clock;
    Insert m_insert;
};

} // namespace qv::sync
