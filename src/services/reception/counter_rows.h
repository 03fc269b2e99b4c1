#pragma once

// What the counter's operation files share: the entity kinds of bills, the hand-built
// outbox rows (queued inside the job that writes the rows they describe, so both are stored
// or neither is).

#include "db/connection.h"
#include "sync/outbox.h"
#include "sync/payload.h"

#include <optional>

namespace qv::services {

inline const QString kBillEntity = QStringLiteral("bill");
inline const QString kLineEntity = QStringLiteral("bill_item");
// The wire word for "no dispense mark".
inline const QString kNoMark = QStringLiteral("NONE");

// Queues a hand-built row: its present columns in their payload form, bytes as
// {"$b64": ...}, under its own id; deletedAt for a tombstone.
template <typename Companion>
void queueRow(db::Transaction& tx, const sync::Enqueue& enqueue, const QString& entity, const Companion& row,
              qint64 now, std::optional<qint64> deletedAt = std::nullopt) {
    enqueue(tx, sync::OutgoingChange{entity, row.id.value(), sync::handBuiltPayload(row), deletedAt, std::nullopt},
            now);
}

} // namespace qv::services
