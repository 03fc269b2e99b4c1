/*
 * Carries statements from the UI loop to one worker thread and brings results, errors and change
 * notices back. An operation such as rawSelect wraps its arguments in a job for run; one posted
 * event then emits tablesChanged, if anything changed, and resumes the awaiting caller. Stamped
 * handles share the file handle's worker and damage sentence, but keep the generation they were
 * made in, which emptyEveryTable raises to cut them off. TableWatch and WatchedSelect hang on
 * tablesChanged, the one to pass it on, the other to read again.
 */
#include "db/database.h"

#include "db/logging.h"
#include "db/upgrades.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <future>
#include <sqlite3.h>

namespace qv::db {

namespace {

// How long the UI loop, about to sleep, waits busily for an awaited job's result.
constexpr std::chrono::microseconds kPaceWait{100};

} // namespace

ClinicDatabase::ClinicDatabase(const QString& path, DatabaseOptions options, QObject* parent)
    : QObject(parent)
    , m_path(path)
    , m_indexes{IndexInfo{QStringLiteral("clinical_audit_logs_at"),
                          QStringLiteral("CREATE INDEX clinical_audit_logs_at ON clinical_audit_logs (at)")}} {
    // migration() walks the table members and m_indexes, which are initialised before this body
    // starts. A strategy given in the options replaces it whole, the onOpen step included.
    const MigrationStrategy strategy = options.migration ? *options.migration : migration();
    qCDebug(lcDb).noquote() << "Opening the clinic file" << path;
    // The handle outlives its worker (the destructor joins it first).
    m_worker = std::make_unique<Worker>(
        path, strategy, std::move(options.statementObserver),
        [this](QSet<QString> tables) {
            // Queued, so the signal is emitted on the handle's thread, and Qt drops the call if
            // the handle is destroyed before it is delivered.
            QMetaObject::invokeMethod(
                this, [this, tables] { emit tablesChanged(tables); }, Qt::QueuedConnection);
        },
        [this](std::exception_ptr damage) {
            QString sentence;
            // Rethrowing is how the type inside an exception_ptr is found. It happens here, before
            // the hop, so that only finished text crosses to the handle's thread; any other
            // exception gets the general sentence for m_path.
            try {
                std::rethrow_exception(damage);
            } catch (const DamagedFileError& e) {
                sentence = e.staffSentence();
            } catch (...) {
                sentence = damagedFileSentence(m_path, SQLITE_CORRUPT);
            }
            QMetaObject::invokeMethod(
                this,
                [this, sentence] {
                    m_damage = sentence;
                    emit damaged(sentence);
                },
                Qt::QueuedConnection);
        });
    m_jobs = m_worker.get();
    // The connection is direct because keepPace has to run before the loop goes to sleep, not
    // after it wakes. Without a dispatcher on the thread at this point there is no busy wait, and
    // results still arrive as posted events.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &ClinicDatabase::keepPace,
                Qt::DirectConnection);
}

// Leaves m_worker null, which is how the destructor tells a stamped handle from the file's own.
// The table members are this handle's own objects, and its jobs point at them.
ClinicDatabase::ClinicDatabase(ClinicDatabase& shared, StampedTag)
    : QObject(nullptr)
    , m_path(shared.m_path)
    , m_indexes(shared.m_indexes)
    , m_jobs(shared.m_jobs)
    , m_shared(&shared)
    , m_stamp(shared.m_jobs->generation()) {
    connect(&shared, &ClinicDatabase::tablesChanged, this, &ClinicDatabase::tablesChanged);
    connect(&shared, &ClinicDatabase::damaged, this, &ClinicDatabase::damaged);
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &ClinicDatabase::keepPace,
                Qt::DirectConnection);
}

std::unique_ptr<ClinicDatabase> ClinicDatabase::stamped() {
    // Stamping a stamped handle goes back to the file's handle, so m_shared is one step deep and
    // damageSentence needs no walk along a chain.
    ClinicDatabase& file = m_shared ? *m_shared : *this;
    return std::unique_ptr<ClinicDatabase>(new ClinicDatabase(file, StampedTag{}));
}

bool ClinicDatabase::isDamaged() const {
    return !damageSentence().isEmpty();
}

QString ClinicDatabase::damageSentence() const {
    return m_shared ? m_shared->m_damage : m_damage;
}

quint64 ClinicDatabase::generation() const {
    return m_jobs->generation();
}

// Runs through run rather than transaction because the foreign key switch has to stand outside the
// transaction. Being one job, it lets no other job in between the switch, the deletes and the new
// generation.
QCoro::Task<void> ClinicDatabase::emptyEveryTable(std::function<void(Transaction&)> first) {
    QList<const TableBase*> tables;
    for (const TableBase* table : allTables())
        tables.append(table);
    Worker* worker = m_jobs;
    return run([tables, worker, first](Transaction& tx) {
        // Called before foreign keys are switched off, so a throw from it leaves the connection
        // with nothing to restore.
        if (first)
            first(tx);
        // The switch is ignored inside a transaction, so it goes around it.
        tx.rawStatement(QStringLiteral("PRAGMA foreign_keys = OFF"));
        try {
            tx.transaction([&tables](Transaction& inner) {
                // What readers keep in this connection's temporary schema (sets and logs kept
                // up to date by triggers) is made from the tables emptied here. It goes first:
                // without triggers SQLite empties each table at once instead of row by row,
                // and each reader makes its own again when it next finds it missing.
                QStringList drops;
                // The names are collected first and dropped afterwards, since SQLite refuses to
                // drop a table while a select is still being stepped. type = 'table' is 0 for a
                // trigger and 1 for a table, so triggers come first. The escaped underscore is
                // literal: sqlite_sequence is left out, while a table named sqlitex would be
                // dropped.
                inner.rawSelectEach(
                    QStringLiteral("SELECT type, name FROM sqlite_temp_master "
                                   "WHERE type IN ('trigger', 'table') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                                   "ORDER BY type = 'table'"),
                    {}, [&drops](const RowCursor& row) {
                        drops << QStringLiteral("DROP %1 IF EXISTS temp.%2")
                                     .arg(row.required<QString>(0).toUpper(), quoteName(row.required<QString>(1)));
                    });
                for (const QString& drop : std::as_const(drops))
                    inner.rawStatement(drop);
                // Creation order may delete parents before their children, which works only
                // because foreign keys are off.
                for (const TableBase* table : tables)
                    inner.remove(*table, Expr());
            });
        } catch (...) {
            // The failed transaction has ended by now, so the switch takes effect again; later
            // jobs use the same connection and need the checks back on.
            tx.rawStatement(QStringLiteral("PRAGMA foreign_keys = ON"));
            throw;
        }
        tx.rawStatement(QStringLiteral("PRAGMA foreign_keys = ON"));
        // Reached only after the deletes are committed. A stamped job queued behind this one
        // therefore meets the new generation, while a failure above leaves existing stamps valid.
        worker->raiseGeneration();
    });
}

void ClinicDatabase::keepPace() {
    if (m_pace->awaited <= 0)
        return;
    // Pairs with the release in deliver, which adds to the count after posting its event. Once the
    // count is seen to move, the result's event is already queued and the loop will not sleep on
    // it.
    const quint64 seen = m_pace->delivered.load(std::memory_order_acquire);
    // For example, if the count stays at 7 for 100 us, 7 is noted and later calls return at once
    // until an eighth result makes it 8.
    if (seen == m_paceGaveUpAt)
        return; // waited once already for this result: a long job, so sleep
    const auto until = std::chrono::steady_clock::now() + kPaceWait;
    while (m_pace->delivered.load(std::memory_order_acquire) == seen) {
        // Spaces out the clock reads, at the price of overrunning the deadline by up to one round
        // of pauses.
        for (int i = 0; i < 32; ++i)
            spinPause();
        if (std::chrono::steady_clock::now() >= until) {
            m_paceGaveUpAt = seen;
            return;
        }
    }
}

ClinicDatabase::~ClinicDatabase() {
    if (m_worker) {
        m_worker->close();
        return;
    }
    // The worker runs jobs in order: once this one ran, none of ours is left.
    auto drained = std::make_shared<std::promise<void>>();
    std::future<void> done = drained->get_future();
    // Blocks the calling thread until the jobs queued earlier are through. The job carries no
    // stamp, so a raised generation does not refuse it, and its error callback also fulfils the
    // promise, so the wait ends if the job is refused.
    m_jobs->enqueue(Worker::Job{[drained](Transaction&) { drained->set_value(); },
                                [drained](std::exception_ptr) { drained->set_value(); }, std::nullopt});
    done.wait();
}

// The entries point into this handle's table members and m_indexes, so they must not be used after
// the handle is gone.
QList<SchemaEntity> ClinicDatabase::allSchemaEntities() const {
    QList<SchemaEntity> entities;
#define QV_DB_X_ENTITY(accessor, TableClass) entities << SchemaEntity{&m_##accessor, nullptr};
    QV_DB_ALL_TABLES(QV_DB_X_ENTITY)
#undef QV_DB_X_ENTITY
    for (const IndexInfo& index : m_indexes)
        entities << SchemaEntity{nullptr, &index};
    return entities;
}

QList<TableBase*> ClinicDatabase::allTables() {
    QList<TableBase*> tables;
#define QV_DB_X_TABLE(accessor, TableClass) tables << &m_##accessor;
    QV_DB_ALL_TABLES(QV_DB_X_TABLE)
#undef QV_DB_X_TABLE
    return tables;
}

MigrationStrategy ClinicDatabase::migration() const {
    MigrationStrategy strategy;
    strategy.schemaVersion = kSchemaVersion;
    const QList<SchemaEntity> entities = allSchemaEntities();
    QStringList statements;
    for (const SchemaEntity& entity : entities)
        statements << entity.createStatement();
    // Holds the statements as text, built when migration() was called, so creating a file does not
    // touch the handle.
    strategy.onCreate = [statements](Transaction& tx) {
        for (const QString& statement : statements)
            tx.rawStatement(statement);
    };
    const ClinicDatabase* self = this;
    // Keeps a bare pointer to the handle, so the strategy must not be run after the handle is
    // destroyed.
    strategy.onUpgrade = [self](Transaction& tx, int from, int to) { upgradeSchema(tx, *self, from, to); };
    strategy.onOpen = [](Transaction& tx) { addReadingIndexes(tx); };
    return strategy;
}

// The call itself posts the job, before the returned task is awaited, so jobs queue in the order
// of the calls. The job holds the table by pointer and the rest by copy: the table must live until
// the job has run, while the joins and query may go. The operations below work the same way.
QCoro::Task<QList<ResultRow>> ClinicDatabase::selectJoined(const TableBase& from, QList<Join> joins, Query query) {
    const TableBase* t = &from;
    return run([t, joins, query](Transaction& tx) { return tx.selectJoined(*t, joins, query); });
}

QCoro::Task<int> ClinicDatabase::remove(const TableBase& table, Expr where) {
    const TableBase* t = &table;
    return run([t, where](Transaction& tx) { return tx.remove(*t, where); });
}

QCoro::Task<qint64> ClinicDatabase::count(const TableBase& table, Expr where) {
    const TableBase* t = &table;
    return run([t, where](Transaction& tx) { return tx.count(*t, where); });
}

QCoro::Task<QList<ResultRow>> ClinicDatabase::rawSelect(QString sql, DbValues args) {
    return run([sql, args](Transaction& tx) { return tx.rawSelect(sql, args); });
}

QCoro::Task<int> ClinicDatabase::rawWrite(QString sql, DbValues args, ListOf<const TableBase*> tables) {
    return run([sql, args, tables](Transaction& tx) { return tx.rawWrite(sql, args, tables); });
}

QCoro::Task<void> ClinicDatabase::rawStatement(QString sql, DbValues args) {
    return run([sql, args](Transaction& tx) { tx.rawStatement(sql, args); });
}

// The notice takes the usual path: post collects the connection's changes after the job, and
// deliver emits them before the caller resumes.
QCoro::Task<void> ClinicDatabase::markChanged(ListOf<const TableBase*> tables) {
    return run([tables](Transaction& tx) { tx.markChanged(tables); });
}

// Runs the calls already queued for the handle now instead of on the loop's next turn. It must be
// called on the handle's thread, and does nothing once the handle is gone.
void ClinicDatabase::deliverChanges(const QPointer<ClinicDatabase>& self) {
    if (self)
        QCoreApplication::sendPostedEvents(self.data(), QEvent::MetaCall);
}

QCoro::Task<void> ClinicDatabase::close() {
    // Resolves once everything queued before it has run and the connection is closed.
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    // Uses m_worker, which is null on a stamped handle, so close() belongs to the handle of the
    // file.
    m_worker->shutdown([promise] { promise->finish(); });
    return awaitClosed(future);
}

QCoro::Task<void> ClinicDatabase::awaitClosed(QFuture<void> future) {
    QPointer<ClinicDatabase> self(this);
    std::exception_ptr error;
    try {
        co_await future;
    } catch (...) {
        // Kept rather than thrown on, so that waiting notices are delivered before the caller sees
        // the failure too.
        error = std::current_exception();
    }
    deliverChanges(self);
    if (error)
        std::rethrow_exception(error);
}

// Queued even when called on the UI thread: a job refused at once then cannot resume its caller
// from inside post, before the awaiter exists.
void ClinicDatabase::postToUiLoop(std::function<void()> f) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

// ---- watching

TableWatch::TableWatch(ClinicDatabase& db, QSet<QString> tables, QObject* parent)
    : QObject(parent)
    , m_tables(std::move(tables)) {
    // One notice gives at most one signal: a watch on a and b emits once when both are reported
    // together. The signal is called through this-> because the lambda's parameter has the same
    // name and hides it.
    connect(&db, &ClinicDatabase::tablesChanged, this, [this](const QSet<QString>& changed) {
        if (changed.intersects(m_tables))
            emit this->changed();
    });
}

WatchedSelect::WatchedSelect(ClinicDatabase& db, QString sql, QList<DbValue> args, QSet<QString> tables,
                             QObject* parent)
    : QObject(parent)
    , m_db(db)
    , m_sql(std::move(sql))
    , m_args(std::move(args))
    , m_tables(std::move(tables)) {
    // Connected before the first read, so a change reported while that read is out marks it stale.
    // The database is held by reference and must outlive this object's queries.
    connect(&db, &ClinicDatabase::tablesChanged, this, [this](const QSet<QString>& changed) {
        if (changed.intersects(m_tables))
            refresh();
    });
    refresh();
}

// Keeps at most one query out at a time. Three changes during one read set the same flag, so they
// cost one further read, not three.
void WatchedSelect::refresh() {
    if (m_running) {
        m_stale = true; // read again once the running query is done
        return;
    }
    runQuery();
}

QCoro::Task<void> WatchedSelect::runQuery() {
    QPointer<WatchedSelect> self(this);
    m_running = true;
    do {
        // Cleared before the query is posted; clearing it after the await would lose a change
        // reported in the meantime.
        m_stale = false;
        QString failure;
        std::optional<QList<ResultRow>> rows;
        try {
            rows = co_await m_db.rawSelect(m_sql, m_args);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        } catch (...) {
            failure = QStringLiteral("The watched query failed.");
        }
        // The object may have been deleted during the await. self and rows live in the coroutine's
        // frame and can still be used, but members cannot.
        if (!self)
            co_return;
        if (rows)
            emit rowsChanged(*rows);
        else
            emit failed(failure);
        // A listener may have deleted this object while it was being told.
        if (!self)
            co_return;
    } while (m_stale);
    // Stays set while listeners are told, so a refresh they cause goes round the loop instead of
    // starting a second query. Nothing suspends between the last test of m_stale and this line, so
    // no change slips between them.
    m_running = false;
}

} // namespace qv::db
