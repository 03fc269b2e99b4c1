#pragma once

// Synced writes: a row and the outbox entry of its change are written in one transaction,
// so both are stored or neither is.

#include "db/database.h"
#include "domain/errors.h"
#include "sync/appliers.h"
#include "sync/outbox.h"

#include <QCoroTask>

#include <optional>
#include <stdexcept>
#include <type_traits>

namespace qv::sync {

// A synced write was asked for something it cannot name: a kind that does not sync, a
// row without its key, a row of another table than its kind's. Like a row the database
// refuses, it belongs to the database family. The message is the sentence the caller
// reports.
class SyncArgumentError : public std::invalid_argument, public domain::ErrorOfKind<domain::ErrorKind::Database> {
public:
    explicit SyncArgumentError(const QString& message)
        : std::invalid_argument(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

namespace detail {

// The table class of a row or partial-row type, and the handle's object of it.
template <typename R> struct TableOf;
#define QV_SYNC_X_TABLE_OF(accessor, TableClass)                                                                       \
    template <> struct TableOf<::qv::db::TableClass::Row> {                                                            \
        using type = ::qv::db::TableClass;                                                                             \
        static const type& of(const db::ClinicDatabase& d) { return d.accessor(); }                                    \
    };                                                                                                                 \
    template <> struct TableOf<::qv::db::TableClass::Companion> : TableOf<::qv::db::TableClass::Row> {};
QV_DB_ALL_TABLES(QV_SYNC_X_TABLE_OF)
#undef QV_SYNC_X_TABLE_OF

} // namespace detail

// The synced face of one running transaction (on the database worker). Made by
// SyncedWrite::run, or over a transaction a job already holds.
class SyncedTx {
public:
    // now: the clock reading taken before the job; tombstones default to it and changes
    // are queued at it.
    SyncedTx(db::Transaction& tx, const db::ClinicDatabase& db, Enqueue enqueue, qint64 now);

    // Upserts row into the table of kind, then queues the whole stored row as a change.
    // A partial row inserts, or writes only its present columns over the stored row (an
    // update: SQLite's upsert would refuse a partial row lacking the NOT NULL columns); a
    // whole row inserts or writes every column. Stamps nothing: the row carries its own
    // updated_at.
    template <typename R> void put(const QString& kind, const R& row) {
        using Table = typename detail::TableOf<R>::type;
        const Table& table = detail::TableOf<R>::of(m_db);
        const appliers::SyncedTable target = syncedTable(kind);
        const QString key = keyOf(target, table, row.toColumns());
        if constexpr (std::is_same_v<R, typename Table::Companion>) {
            if (m_tx.count(table, keyIs(target, key)) > 0)
                m_tx.update(table, row, keyIs(target, key));
            else
                m_tx.insert(table, row);
        } else {
            m_tx.upsert(table, row);
        }
        queueStored(target, key, std::nullopt);
    }

    // Marks the row of kind with key id deleted (deleted_at = updated_at = at, by default
    // now) and queues it. A missing row fails with db::RowReadError.
    void tombstone(const QString& kind, const QString& id, std::optional<qint64> at = std::nullopt);

    // Queues a hand-built change in this transaction.
    void enqueue(const OutgoingChange& change) { m_enqueue(m_tx, change, m_now); }

    // Runs f(SyncedTx&) as a savepoint: its writes and changes are undone together when
    // it throws, and the outer transaction goes on.
    template <typename F> auto savepoint(F&& f) -> std::invoke_result_t<F&, SyncedTx&> {
        return m_tx.transaction([&](db::Transaction&) { return f(*this); });
    }

    db::Transaction& tx() { return m_tx; }
    const db::ClinicDatabase& database() const { return m_db; }
    const Enqueue& enqueueFunction() const { return m_enqueue; }
    qint64 now() const { return m_now; }

private:
    // The synced table of kind; SyncArgumentError for a kind that does not sync.
    appliers::SyncedTable syncedTable(const QString& kind) const;
    // The key text of a row about to be put into table as kind (SyncArgumentError when the
    // row does not set it, or belongs to another table).
    QString keyOf(const appliers::SyncedTable& target, const db::TableBase& table,
                  const QMap<QString, db::DbValue>& columns) const;
    // The condition that picks the row of target with key.
    static db::Expr keyIs(const appliers::SyncedTable& target, const QString& key);
    // Reads the stored row back by key and queues its payload.
    void queueStored(const appliers::SyncedTable& target, const QString& key, std::optional<qint64> deletedAt);

    db::Transaction& m_tx;
    const db::ClinicDatabase& m_db;
    Enqueue m_enqueue;
    qint64 m_now;
};

// Runs synced writes, each action in one transaction of its own.
class SyncedWrite {
public:
    SyncedWrite(db::ClinicDatabase& db, Enqueue enqueue, Clock clock);

    // Runs action(SyncedTx&) on the database worker as one transaction and gives its result
    // once committed; when it throws, everything it wrote and queued is rolled back and
    // the error reaches the caller unchanged. The clock is read before the job. The action
    // runs on the worker thread: it captures by value and does no sealing or hashing.
    template <typename F> auto run(F action) const -> QCoro::Task<std::invoke_result_t<F&, SyncedTx&>> {
        const qint64 now = m_clock();
        const db::ClinicDatabase* db = m_db;
        return m_db->transaction(
            [db, enqueue = m_enqueue, now, action = std::move(action)](db::Transaction& tx) mutable {
                SyncedTx synced(tx, *db, enqueue, now);
                return action(synced);
            });
    }

    // A SyncedTx over a transaction a job already holds (now read before that job).
    SyncedTx over(db::Transaction& tx, qint64 now) const { return SyncedTx(tx, *m_db, m_enqueue, now); }

    db::ClinicDatabase& database() const { return *m_db; }
    const Enqueue& enqueue() const { return m_enqueue; }
    const Clock& clock() const { return m_clock; }

private:
    db::ClinicDatabase* m_db;
    Enqueue m_enqueue;
    Clock m_clock;
};

} // namespace qv::sync
