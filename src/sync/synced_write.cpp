/*
 * Turns a local write of a synced row into an outgoing change inside the caller's transaction. A
 * kind is first resolved to its synced table, and that table's key column then picks the row for
 * both the write and the read back. Puts and tombstones both end in queueStored, which builds the
 * change from what the database now holds, so the write has to come first. Errors are thrown
 * rather than returned, which lets the surrounding transaction or savepoint undo the row and its
 * change together.
 */
#include "sync/synced_write.h"

#include "sync/payload.h"

namespace qv::sync {

SyncedTx::SyncedTx(db::Transaction& tx, const db::ClinicDatabase& db, Enqueue enqueue, qint64 now)
    : m_tx(tx)
    , m_db(db)
    , m_enqueue(std::move(enqueue))
    , m_now(now) {}

appliers::SyncedTable SyncedTx::syncedTable(const QString& kind) const {
    std::optional<appliers::SyncedTable> table = appliers::tableFor(m_db, kind);
    if (!table) {
        throw SyncArgumentError(kind + QStringLiteral(" is not a table devices sync. Add it to `tablesFor` in "
                                                      "appliers, or it will never cross in either direction."));
    }
    return *table;
}

QString SyncedTx::keyOf(const appliers::SyncedTable& target, const db::TableBase& table,
                        const QMap<QString, db::DbValue>& columns) const {
    // Compares addresses, not names: the row's table must be the very object the kind resolved to,
    // or the key column would be looked up among another table's columns.
    if (target.table != &table) {
        throw SyncArgumentError(QStringLiteral("a row of %1 cannot be queued as a %2 change, which names a row of %3")
                                    .arg(table.entityName(), target.kind, target.table->entityName()));
    }
    const auto key = columns.constFind(target.keyColumn);
    if (key == columns.constEnd() || db::isNull(*key)) {
        throw SyncArgumentError(QStringLiteral("the row does not set ") + target.table->entityName() +
                                QLatin1Char('.') + target.keyColumn +
                                QStringLiteral(", so there is nothing to name the change after"));
    }
    // A change names its row by text, so a key of another type is converted, and keyIs later binds
    // that same text.
    if (const auto* text = std::get_if<QString>(&*key))
        return *text;
    return db::describeValue(*key);
}

db::Expr SyncedTx::keyIs(const appliers::SyncedTable& target, const QString& key) {
    return db::Expr::fragment(db::quoteName(target.keyColumn) + QStringLiteral(" = ?"), {key});
}

void SyncedTx::tombstone(const QString& kind, const QString& id, std::optional<qint64> at) {
    const appliers::SyncedTable target = syncedTable(kind);
    const qint64 when = at.value_or(m_now);
    const db::Expr where = keyIs(target, id);
    // Matching no row is not an error here; the read back in queueStored is what throws then. The
    // two times come before the key because the placeholders stand in that order.
    m_tx.rawWrite(QStringLiteral("UPDATE ") + db::quoteName(target.table->entityName()) +
                      QStringLiteral(" SET deleted_at = ?, updated_at = ? WHERE ") + where.sql(),
                  QList<db::DbValue>{when, when} + where.args(), {target.table});
    queueStored(target, id, when);
}

void SyncedTx::queueStored(const appliers::SyncedTable& target, const QString& key, std::optional<qint64> deletedAt) {
    const QString table = target.table->entityName();
    const db::Expr where = keyIs(target, key);
    const QList<db::ResultRow> rows = m_tx.rawSelect(QStringLiteral("SELECT * FROM ") + db::quoteName(table) +
                                                         QStringLiteral(" WHERE ") + where.sql(),
                                                     where.args());
    if (rows.size() != 1) {
        throw db::RowReadError(rows.isEmpty() ? QStringLiteral("No row of %1 matched.").arg(table)
                                              : QStringLiteral("More than one row of %1 matched.").arg(table));
    }
    const db::ResultRow& stored = rows.first();
    // A given deletion time wins; otherwise the stored one is sent, so a partial put that leaves
    // deleted_at alone on a deleted row still goes out as deleted. With at = 500 and now = 900, a
    // tombstone carries 500 in both times but is queued at 900.
    OutgoingChange change{.entity = target.kind,
                          .entityId = key,
                          .row = rowPayload(target.kind, stored),
                          .deletedAt = deletedAt ? deletedAt : stored.integer(QStringLiteral("deleted_at")),
                          .updatedAt = stored.integer(QStringLiteral("updated_at"))};
    m_enqueue(m_tx, change, m_now);
}

SyncedWrite::SyncedWrite(db::ClinicDatabase& db, Enqueue enqueue, Clock clock)
    : m_db(&db)
    , m_enqueue(std::move(enqueue))
    , m_clock(std::move(clock)) {}

} // namespace qv::sync
