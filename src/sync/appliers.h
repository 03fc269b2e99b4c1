#pragma once

// The entity kinds that sync: which table each names and by which key column, and the
// payload key of a column name. Both directions of sync use these.

#include "db/database.h"
#include "domain/errors.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

namespace qv::sync {

// A pulled change names a kind this build has no applier for; the change is held back.
class UnknownEntityException : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Format> {
public:
    explicit UnknownEntityException(const QString& entity);
    const QString& entity() const { return m_entity; }

private:
    QString m_entity;
};

// A pulled change carries keys its table has no column for (sorted); storing the row
// without them would lose data, so the change is held back.
class UnknownColumnException : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Format> {
public:
    UnknownColumnException(const QString& entity, const QStringList& columns);
    const QString& entity() const { return m_entity; }
    const QStringList& columns() const { return m_columns; }

private:
    QString m_entity;
    QStringList m_columns;
};

// A pulled value that cannot be stored in its column (a text where a number belongs, a
// number beyond 64 bits, a sealed column that is not bytes or base64).
class PulledValueError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Format> {
public:
    explicit PulledValueError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
};

// A pulled change for a row that is already stored carries no updatedAt, so whether it is
// newer than the stored row cannot be told; the change is held back rather than let an
// old change overwrite newer data.
class UntimedChangeException : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Format> {
public:
    explicit UntimedChangeException(const QString& entity);
    const QString& entity() const { return m_entity; }

private:
    QString m_entity;
};

class SyncClient;

} // namespace qv::sync

namespace qv::sync::appliers {

// One synced table as a change names it.
struct SyncedTable {
    QString kind;                         // the entity kind, e.g. "patient"
    const db::TableBase* table = nullptr; // the handle's table object
    QString keyColumn;                    // the SQL name of its single key column
};

// The 17 synced tables of the handle, from "clinic" to "audit_log", in the order changes
// are listed. The outbox, device state and paired devices are never among them.
QList<SyncedTable> tablesFor(const db::ClinicDatabase& db);

// The synced table an entity kind names, or nothing for a kind that does not sync.
std::optional<SyncedTable> tableFor(const db::ClinicDatabase& db, const QString& kind);

// The payload key of a column name: "patient_code" -> "patientCode"; pieces after the
// first get their first character upper-cased, empty pieces stay empty ("a__b" -> "aB").
QString camelCase(const QString& name);

// Stores one pulled change of kind inside a running transaction: the change's updatedAt,
// deletedAt (present even as null) and seq over its row, the key from its id when the row
// lacks it, every value converted for its column. A stored key has only the carried
// columns updated, and only when the pulled time is not older (a queue session's last
// token number never goes back); a change without a time for a stored row is held. An
// absent key is inserted, so a change that lacks a column the row needs is held. Names
// come only from the table descriptors; every value is bound. Throws
// UnknownEntityException, UnknownColumnException, UntimedChangeException,
// PulledValueError or the database's error; the transaction's caller holds the change back.
void applyChange(db::Transaction& tx, const db::ClinicDatabase& db, const QString& kind, const QJsonObject& change);

// The stored form of a pulled value for a column (null stays null).
db::DbValue sqlValue(const db::ColumnInfo& column, const QJsonValue& value);

// Bytes of a sealed column: a list of byte values, a base64 text or {"$b64": base64 text}.
QByteArray bytesValue(const QJsonValue& value);

// Registers an applier for each synced kind on the client, then checks that none is
// missing.
void registerAppliers(SyncClient& client, const db::ClinicDatabase& db);

} // namespace qv::sync::appliers
