#pragma once

// ClinicDatabase: the one handle to the clinic's SQLite file. Every statement runs on the
// handle's worker thread; callers await the results on the UI loop.

#include "db/connection.h"
#include "db/tables.h"
#include "db/worker.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QSet>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

namespace qv::db {

// The one index of the schema.
struct IndexInfo {
    QString name;
    QString createStatement;
};

// A table or the index, in the order a new file is built.
struct SchemaEntity {
    const TableBase* table = nullptr; // null for the index
    const IndexInfo* index = nullptr;
    QString name() const { return table ? table->entityName() : index->name; }
    QString createStatement() const { return table ? table->tableInfo().createStatement() : index->createStatement; }
};

struct DatabaseOptions {
    // Sees the text of every statement as it starts (tests only; called on the worker).
    std::function<void(const QString&)> statementObserver;
    // Replaces the standard creation and upgrade (tests only).
    std::optional<MigrationStrategy> migration;
};

class ClinicDatabase : public QObject {
    Q_OBJECT

public:
    static constexpr int kSchemaVersion = 14;

    // Starts the worker for the file at path; nothing is opened until the first statement.
    explicit ClinicDatabase(const QString& path, DatabaseOptions options = {}, QObject* parent = nullptr);
    // A handle made by stamped() first waits until every job it posted has run: the jobs
    // refer to its tables.
    ~ClinicDatabase() override;

    // A handle on the same file and worker, stamped with the file's generation now. Its jobs
    // run as this handle's until the file is emptied for another clinic (emptyEveryTable);
    // from then on each fails with StaleGenerationError before touching the file. Its change
    // notices are this handle's, and this handle's reach it. This handle must outlive it.
    std::unique_ptr<ClinicDatabase> stamped();
    // The handle of the file itself: this one, or the one a stamped handle was made from.
    ClinicDatabase& file() { return m_shared ? *m_shared : *this; }
    // The generation a stamped handle was made in; none for a handle of its own file.
    std::optional<quint64> stamp() const { return m_stamp; }
    // The file's generation now.
    quint64 generation() const;

    // One job: `first` (when given) reads what the caller must see of the old rows and may
    // throw to keep them, then foreign keys off, every row of every table deleted in creation
    // order in one transaction, foreign keys on again, then the generation raised, so that no
    // handle stamped before writes anything from then on. A failure reaches the caller with
    // the file unchanged and the generation as it was. `first` runs on the worker.
    QCoro::Task<void> emptyEveryTable(std::function<void(Transaction&)> first = {});

    QString path() const { return m_path; }
    int schemaVersion() const { return kSchemaVersion; }

#define QV_DB_X_ACCESSOR(accessor, TableClass)                                                                         \
    TableClass& accessor() {                                                                                           \
        return m_##accessor;                                                                                           \
    }                                                                                                                  \
    const TableClass& accessor() const {                                                                               \
        return m_##accessor;                                                                                           \
    }
    QV_DB_ALL_TABLES(QV_DB_X_ACCESSOR)
#undef QV_DB_X_ACCESSOR

    // The index that serves reading the audit log by time and pruning old audit rows; the
    // schema's only index.
    const IndexInfo& clinicalAuditLogsAt() const {
        return m_indexes.at(0);
    }

    // Every table in creation order, then the index.
    QList<SchemaEntity> allSchemaEntities() const;
    // The table objects of allSchemaEntities, in the same order.
    QList<TableBase*> allTables();
    // Creation of a new file and the upgrade of an older one.
    MigrationStrategy migration() const;

    // ---- running work on the worker
    // Runs job(Transaction&) on the worker, outside any transaction; gives its result.
    template <typename F> auto run(F job) -> QCoro::Task<std::invoke_result_t<F&, Transaction&>> {
        using R = std::invoke_result_t<F&, Transaction&>;
        return awaitJob<R>(post<R>(std::move(job)));
    }
    // Runs action(Transaction&) as one transaction: committed when it returns, rolled back
    // when it throws (the error reaches the caller unchanged).
    template <typename F> auto transaction(F action) -> QCoro::Task<std::invoke_result_t<F&, Transaction&>> {
        using R = std::invoke_result_t<F&, Transaction&>;
        return awaitJob<R>(post<R>([action = std::move(action)](Transaction& tx) mutable {
            return tx.transaction([&](Transaction& inner) { return action(inner); });
        }));
    }

    // ---- the table operations, one job each
    template <typename T> QCoro::Task<QList<typename T::Row>> select(const T& table, Query query = {}) {
        const T* t = &table;
        return run([t, query](Transaction& tx) { return tx.select(*t, query); });
    }
    template <typename T> QCoro::Task<typename T::Row> selectOne(const T& table, Query query = {}) {
        const T* t = &table;
        return run([t, query](Transaction& tx) { return tx.selectOne(*t, query); });
    }
    template <typename T> QCoro::Task<std::optional<typename T::Row>> selectOptional(const T& table, Query query = {}) {
        const T* t = &table;
        return run([t, query](Transaction& tx) { return tx.selectOptional(*t, query); });
    }
    QCoro::Task<QList<ResultRow>> selectJoined(const TableBase& from, QList<Join> joins, Query query = {});
    // The writes take a partial row (absent columns untouched), or a whole row (every
    // column written, nulls included; see Transaction).
    template <typename T, typename V>
    requires std::same_as<V, typename T::Companion> || std::same_as<V, typename T::Row> QCoro::Task<qint64>
    insert(const T& table, V row) {
        const T* t = &table;
        return run([t, row](Transaction& tx) { return tx.insert(*t, row); });
    }
    template <typename T, typename V>
    requires std::same_as<V, typename T::Companion> || std::same_as<V, typename T::Row> QCoro::Task<qint64>
    insertOrReplace(const T& table, V row) {
        const T* t = &table;
        return run([t, row](Transaction& tx) { return tx.insertOrReplace(*t, row); });
    }
    template <typename T, typename V>
    requires std::same_as<V, typename T::Companion> || std::same_as<V, typename T::Row> QCoro::Task<qint64>
    upsert(const T& table, V row) {
        const T* t = &table;
        return run([t, row](Transaction& tx) { return tx.upsert(*t, row); });
    }
    template <typename T> QCoro::Task<int> update(const T& table, typename T::Companion row, Expr where) {
        const T* t = &table;
        return run([t, row, where](Transaction& tx) { return tx.update(*t, row, where); });
    }
    template <typename T> QCoro::Task<bool> replace(const T& table, typename T::Row row) {
        const T* t = &table;
        return run([t, row](Transaction& tx) { return tx.replace(*t, row); });
    }
    QCoro::Task<int> remove(const TableBase& table, Expr where);
    QCoro::Task<qint64> count(const TableBase& table, Expr where = {});
    template <typename V> QCoro::Task<std::optional<V>> maxOf(const TableBase& table, Col<V> column, Expr where = {}) {
        const TableBase* t = &table;
        return run([t, column, where](Transaction& tx) { return tx.maxOf(*t, column, where); });
    }
    template <typename V> QCoro::Task<std::optional<V>> minOf(const TableBase& table, Col<V> column, Expr where = {}) {
        const TableBase* t = &table;
        return run([t, column, where](Transaction& tx) { return tx.minOf(*t, column, where); });
    }
    // The lists are ListOf so that braces at a call site inside a coroutine compile.
    QCoro::Task<QList<ResultRow>> rawSelect(QString sql, DbValues args = {});
    QCoro::Task<int> rawWrite(QString sql, DbValues args, ListOf<const TableBase*> tables);
    QCoro::Task<void> rawStatement(QString sql, DbValues args = {});
    QCoro::Task<void> markChanged(ListOf<const TableBase*> tables);

    // ---- this computer's own settings and markers (device_state; keys in state_keys.h)
    // The text stored under key, or nothing when none is (the empty text is a value).
    QCoro::Task<std::optional<QString>> readState(QString key);
    // Stores value under key with updated_at = now (ms since the epoch, the caller's clock),
    // replacing what was there; one statement, so it never fails because the key exists.
    QCoro::Task<void> writeState(QString key, QString value, qint64 now);
    // Removes the key; nothing happens when it is not stored.
    QCoro::Task<void> clearState(QString key);
    // When the sync cursor was last stored, or nothing when it never was.
    QCoro::Task<std::optional<qint64>> readStateAt();

    // Runs what is queued, then closes the file; later statements fail.
    QCoro::Task<void> close();

    // The jobs posted through this handle whose callers have not been resumed yet: none means
    // no coroutine waits on the database through it.
    int jobsAwaited() const {
        return m_pace->awaited;
    }

    // The file was found damaged (DamagedFileError): at opening by SQLite's integrity check,
    // or later by a corrupt or not-a-database result of any statement. From then on every job
    // of this handle, and of the handles stamped from it, fails with that error at once.
    bool isDamaged() const;
    // The damaged file's sentence for the staff, naming the file; empty while it is sound.
    QString damageSentence() const;

signals:
    // The SQL names of the tables a job (or a whole transaction) reported changed; delivered
    // on the UI loop once per job, before the job's caller resumes.
    void tablesChanged(const QSet<QString>& tables);
    // Once, on the UI loop, when the file is first found damaged; stamped handles pass it on.
    void damaged(const QString& sentence);

private:
    // How the UI loop keeps pace with the worker: the jobs whose results it still awaits
    // (UI loop only) and how many results the worker has posted (any thread).
    struct JobPace {
        int awaited = 0;
        std::atomic<quint64> delivered{0};
    };
    // Called when the UI loop is about to sleep: while a job is out, waits up to 100 us for
    // its result, since waking a sleeping loop costs more than most jobs. It waits so once
    // per result, so a long job costs one wait, however often the loop sleeps meanwhile.
    void keepPace();

    // What a job leaves for its caller: its result or error and the tables it changed. The
    // worker fills it and posts one event to the UI loop, which reports the changes and then
    // resumes the caller: one hop per job.
    template <typename R> struct JobOutcome {
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
        std::exception_ptr error;
        bool done = false;              // set and read on the UI loop only
        std::coroutine_handle<> waiter; // the same
    };
    template <typename R> struct JobAwaiter {
        std::shared_ptr<JobOutcome<R>> outcome;
        bool await_ready() const noexcept { return outcome->done; }
        void await_suspend(std::coroutine_handle<> caller) noexcept { outcome->waiter = caller; }
        R await_resume() {
            if (outcome->error)
                std::rethrow_exception(outcome->error);
            if constexpr (!std::is_void_v<R>)
                return std::move(*outcome->result);
        }
    };

    template <typename R, typename F> std::shared_ptr<JobOutcome<R>> post(F job) {
        auto outcome = std::make_shared<JobOutcome<R>>();
        // Change notices go out on the handle of the file, which hands them to stamped ones.
        QPointer<ClinicDatabase> self(m_shared ? m_shared : this);
        ++m_pace->awaited;
        m_jobs->enqueue(Worker::Job{[self, outcome, pace = m_pace, job = std::move(job)](Transaction& tx) mutable {
                                        try {
                                            if constexpr (std::is_void_v<R>)
                                                job(tx);
                                            else
                                                outcome->result.emplace(job(tx));
                                        } catch (...) {
                                            outcome->error = std::current_exception();
                                        }
                                        deliver(self, outcome, pace, tx.connection().takeChanges());
                                    },
                                    [self, outcome, pace = m_pace](std::exception_ptr error) {
                                        outcome->error = error;
                                        deliver(self, outcome, pace, {});
                                    },
                                    m_stamp});
        return outcome;
    }
    // Called on the worker (or on the caller's thread for a job refused at once).
    template <typename R>
    static void deliver(QPointer<ClinicDatabase> self, std::shared_ptr<JobOutcome<R>> outcome,
                        std::shared_ptr<JobPace> pace, QSet<QString> changes) {
        postToUiLoop([self, outcome, pace, changes = std::move(changes)] {
            --pace->awaited;
            if (!changes.isEmpty() && self)
                emit self->tablesChanged(changes);
            outcome->done = true;
            if (auto waiter = std::exchange(outcome->waiter, {}))
                waiter.resume();
        });
        pace->delivered.fetch_add(1, std::memory_order_release);
    }
    // Runs f on the UI loop. The application object receives it, so that a caller still
    // waiting when the handle is gone is resumed all the same.
    static void postToUiLoop(std::function<void()> f);
    template <typename R> static QCoro::Task<R> awaitJob(std::shared_ptr<JobOutcome<R>> outcome) {
        // A named awaiter: g++ 12 may destroy a temporary one twice across the suspension.
        JobAwaiter<R> awaiter{std::move(outcome)};
        if constexpr (std::is_void_v<R>)
            co_await awaiter;
        else
            co_return co_await awaiter;
    }

    // Awaits the closing; changes posted before it are delivered before the caller resumes.
    QCoro::Task<void> awaitClosed(QFuture<void> future);
    static void deliverChanges(const QPointer<ClinicDatabase>& self);

    struct StampedTag {};
    ClinicDatabase(ClinicDatabase& shared, StampedTag);

    QString m_path;
#define QV_DB_X_MEMBER(accessor, TableClass) TableClass m_##accessor{this};
    QV_DB_ALL_TABLES(QV_DB_X_MEMBER)
#undef QV_DB_X_MEMBER
    QList<IndexInfo> m_indexes;
    // Set on the UI loop when the worker reports the file damaged; kept on the handle of the
    // file.
    QString m_damage;
    std::shared_ptr<JobPace> m_pace = std::make_shared<JobPace>();
    quint64 m_paceGaveUpAt = ~quint64(0); // the delivery count keepPace last waited out
    std::unique_ptr<Worker> m_worker;     // none on a stamped handle
    Worker* m_jobs = nullptr;             // m_worker's, or the shared handle's
    ClinicDatabase* m_shared = nullptr;
    std::optional<quint64> m_stamp;
};

// The device-state operations inside a running job or transaction, where they join it (the
// sync pull stores its cursor in the page's transaction). The handle's own operations above
// run these as jobs of their own.
std::optional<QString> readState(Transaction& tx, const DeviceStateTable& table, const QString& key);
void writeState(Transaction& tx, const DeviceStateTable& table, const QString& key, const QString& value, qint64 now);
void clearState(Transaction& tx, const DeviceStateTable& table, const QString& key);
std::optional<qint64> readStateAt(Transaction& tx, const DeviceStateTable& table);

// Watches a set of tables: changed() is emitted once each time any of them is reported
// changed.
class TableWatch : public QObject {
    Q_OBJECT
public:
    TableWatch(ClinicDatabase& db, QSet<QString> tables, QObject* parent = nullptr);
signals:
    void changed();

private:
    QSet<QString> m_tables;
};

// A raw select that runs at once and again whenever one of the tables it reads is reported
// changed; each result arrives through rowsChanged, each failure through failed.
class WatchedSelect : public QObject {
    Q_OBJECT
public:
    WatchedSelect(ClinicDatabase& db, QString sql, QList<DbValue> args, QSet<QString> tables,
                  QObject* parent = nullptr);
signals:
    void rowsChanged(const QList<qv::db::ResultRow>& rows);
    void failed(const QString& message);

private:
    void refresh();
    QCoro::Task<void> runQuery();

    ClinicDatabase& m_db;
    QString m_sql;
    QList<DbValue> m_args;
    QSet<QString> m_tables;
    bool m_running = false;
    bool m_stale = false;
};

} // namespace qv::db
