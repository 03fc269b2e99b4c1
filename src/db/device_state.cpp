/*
 * Keeps single text values by key in the device-state table. The free functions hold the
 * statements and work inside a transaction the caller already has; the ClinicDatabase methods of
 * the same names pass them to run(), one run() per call.
 */
#include "db/database.h"
#include "db/state_keys.h"

namespace qv::db {

std::optional<QString> readState(Transaction& tx, const DeviceStateTable& table, const QString& key) {
    // A missing row gives nullopt, while a stored empty text comes back as an empty string.
    const std::optional<DeviceStateData> row = tx.selectOptional(table, {table.key.eq(key)});
    return row ? std::optional<QString>(row->value) : std::nullopt;
}

void writeState(Transaction& tx, const DeviceStateTable& table, const QString& key, const QString& value, qint64 now) {
    tx.upsert(table, DeviceStateCompanion::insert({.key = key, .value = value, .updatedAt = now}));
}

void clearState(Transaction& tx, const DeviceStateTable& table, const QString& key) {
    tx.remove(table, table.key.eq(key));
}

std::optional<qint64> readStateAt(Transaction& tx, const DeviceStateTable& table) {
    // Looks up the sync cursor's row alone; the result is the time passed with its last write, not
    // the cursor.
    const std::optional<DeviceStateData> row = tx.selectOptional(table, {table.key.eq(stateKeys::kSyncCursor)});
    return row ? std::optional<qint64>(row->updatedAt) : std::nullopt;
}

QCoro::Task<std::optional<QString>> ClinicDatabase::readState(QString key) {
    const DeviceStateTable* t = &m_deviceState;
    // key is captured by copy because this function is no coroutine: its parameters may be gone
    // before the work runs.
    return run([t, key](Transaction& tx) { return qv::db::readState(tx, *t, key); });
}

QCoro::Task<void> ClinicDatabase::writeState(QString key, QString value, qint64 now) {
    const DeviceStateTable* t = &m_deviceState;
    return run([t, key, value, now](Transaction& tx) { qv::db::writeState(tx, *t, key, value, now); });
}

QCoro::Task<void> ClinicDatabase::clearState(QString key) {
    const DeviceStateTable* t = &m_deviceState;
    return run([t, key](Transaction& tx) { qv::db::clearState(tx, *t, key); });
}

QCoro::Task<std::optional<qint64>> ClinicDatabase::readStateAt() {
    const DeviceStateTable* t = &m_deviceState;
    return run([t](Transaction& tx) { return qv::db::readStateAt(tx, *t); });
}

} // namespace qv::db
