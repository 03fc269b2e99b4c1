#pragma once

// What the reception's operation files share: the entity kinds and states of bills, the
// bill refusals and the in-transaction cores of the bill changes that both CounterBills and
// CounterPayments write with, and the hand-built outbox rows (queued inside the job that
// writes the rows they describe, so both are stored or neither is).

#include "db/connection.h"
#include "services/reception/counter_error.h"
#include "sync/outbox.h"
#include "sync/payload.h"
#include "sync/synced_write.h"

#include <functional>
#include <optional>

namespace qv::services {

inline const QString kBillEntity = QStringLiteral("bill");
inline const QString kLineEntity = QStringLiteral("bill_item");
// The wire word for "no dispense mark".
inline const QString kNoMark = QStringLiteral("NONE");

// The bill states and the amount sources as stored and sent.
inline const QString kBillDraft = QStringLiteral("DRAFT");
inline const QString kBillPaid = QStringLiteral("PAID");
inline const QString kBillCancelled = QStringLiteral("CANCELLED");
inline const QString kFromDoctor = QStringLiteral("DOCTOR");
inline const QString kFromPharmacy = QStringLiteral("PHARMACY");

// The refusals every bill operation shares: 404 UNKNOWN_BILL, 409 BILL_NOT_OPEN.
CounterError unknownBill();
CounterError billNotOpen();

// The changes to make to a bill, from the bill as just read inside the writing job.
// Runs on the database worker: it captures by value and seals nothing.
using BillChange = std::function<db::BillsCompanion(const db::Bill&)>;

// The bill of that id, tombstoned or not.
std::optional<db::Bill> billIn(db::Transaction& tx, const db::ClinicDatabase& d, const QString& billId);
// Reads the bill (404 UNKNOWN_BILL), refuses it unless "DRAFT" (409 BILL_NOT_OPEN), writes
// change(bill) and queues the stored row, on a running transaction; the stored row.
db::Bill changeOpenBillIn(sync::SyncedTx& tx, const QString& billId, const BillChange& change);
// Writes the partial row over the bill and queues the stored row, with no check of its
// state; the stored row.
db::Bill writeBillIn(sync::SyncedTx& tx, const QString& billId, db::BillsCompanion change);

// Queues a hand-built row: its present columns in their payload form, bytes as
// {"$b64": ...}, under its own id; deletedAt for a tombstone.
template <typename Companion>
void queueRow(db::Transaction& tx, const sync::Enqueue& enqueue, const QString& entity, const Companion& row,
              qint64 now, std::optional<qint64> deletedAt = std::nullopt) {
    enqueue(tx, sync::OutgoingChange{entity, row.id.value(), sync::handBuiltPayload(row), deletedAt, std::nullopt},
            now);
}

} // namespace qv::services
