#pragma once

// The form in which a row travels as a change: one JSON member per column under its
// payload key, bytes as {"$b64": standard base64}, integers (flags as 1/0) as 64-bit
// integers, text as strings (JSON-text columns too), null as null.

#include "db/values.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>

namespace qv::sync {

// One stored value in its payload form.
QJsonValue payloadValue(const db::DbValue& value);

// The payload of a row as it is stored (read back with SELECT *, keyed by SQL column
// name): every column but updated_at, deleted_at and sync_seq (and last_seen_at for a
// "user"), which travel beside the payload or not at all.
QJsonObject rowPayload(const QString& kind, const QMap<QString, db::DbValue>& row);
QJsonObject rowPayload(const QString& kind, const db::ResultRow& row);

// The payload of the given columns, with nothing left out (hand-built changes choose
// their own columns, sometimes updated_at and deleted_at among them).
QJsonObject columnsPayload(const QMap<QString, db::DbValue>& columns);

// A hand-built payload from a partial row (its present columns) or a whole row (every
// column, nulls included).
template <typename R> QJsonObject handBuiltPayload(const R& row) {
    return columnsPayload(row.toColumns());
}

// The JSON text stored in the outbox and sent to the cloud (compact; integers never in
// exponent form).
QString payloadText(const QJsonObject& payload);

} // namespace qv::sync
