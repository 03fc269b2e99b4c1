/*
 * Turns a change into an outbox row, either inside the caller's transaction or as a job of its
 * own. Both call operators go through the held insert function, so a replacement sees both kinds
 * of change.
 */
#include "sync/outbox.h"

#include "sync/payload.h"

namespace qv::sync {

void insertOutboxRow(db::Transaction& tx, const db::OutboxTable& outbox, const OutgoingChange& change,
                     qint64 queuedAt) {
    qint64 updatedAt = queuedAt;
    if (change.updatedAt) {
        updatedAt = *change.updatedAt;
    } else {
        // Qt reports JSON integers as doubles too, so isDouble() accepts them; a missing or
        // textual time leaves queuedAt in place.
        const QJsonValue stamped = change.row.value(QStringLiteral("updatedAt"));
        if (stamped.isDouble())
            updatedAt = stamped.toInteger();
    }
    auto row = db::OutboxCompanion::insert({.entity = change.entity,
                                            .entityId = change.entityId,
                                            .payload = payloadText(change.row),
                                            .updatedAt = updatedAt,
                                            .queuedAt = queuedAt});
    row.deletedAt = change.deletedAt;
    tx.insert(outbox, row);
}

// The lambda keeps a pointer to the outbox table, so the database must outlive this object and its
// copies.
Enqueue::Enqueue(db::ClinicDatabase& db, Clock clock)
    : Enqueue(db, std::move(clock),
              [outbox = &db.outbox()](db::Transaction& tx, const OutgoingChange& change, qint64 queuedAt) {
                  insertOutboxRow(tx, *outbox, change, queuedAt);
              }) {}

Enqueue::Enqueue(db::ClinicDatabase& db, Clock clock, Insert insert)
    : m_db(&db)
    , m_clock(std::move(clock))
    , m_insert(std::move(insert)) {}

void Enqueue::operator()(db::Transaction& tx, const OutgoingChange& change, qint64 now) const {
    m_insert(tx, change, now);
}

// The job gets its own copy of the insert function and does not refer back to this object.
QCoro::Task<void> Enqueue::operator()(OutgoingChange change) const {
    const qint64 now = m_clock();
    return m_db->run(
        [insert = m_insert, change = std::move(change), now](db::Transaction& tx) { insert(tx, change, now); });
}

} // namespace qv::sync
