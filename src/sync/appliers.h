#pragma once

// The entity kinds that sync: which table each names and by which key column, and the
// payload key of a column name. Both directions of sync use these.

#include "db/database.h"

#include <QList>
#include <QString>

#include <optional>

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

} // namespace qv::sync::appliers
