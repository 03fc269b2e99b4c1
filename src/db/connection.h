#pragma once

// The SQLite connection as the worker thread sees it, and the synchronous face of every
// table operation (the transaction object handed to jobs).

#include "db/table.h"

#include <QByteArrayView>
#include <QHash>
#include <QSet>

#include <exception>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace qv::db {

class Transaction;

// How a file is brought to the current schema at opening.
struct MigrationStrategy {
    std::function<void(Transaction&)> onCreate;                    // a new file (version 0)
    std::function<void(Transaction&, int from, int to)> onUpgrade; // an older file
    // Every opening of a file at schemaVersion (new, upgraded or current), after the above;
    // a file of a newer version is left alone.
    std::function<void(Transaction&)> onOpen;
    int schemaVersion = 0;
};

// One SQLite connection with its cache of prepared statements. Used only on the worker.
class Connection {
public:
    Connection(QString path, std::function<void(const QString&)> statementObserver);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool isOpen() const { return m_db != nullptr; }
    // Opens the file (creating it and its folder) and brings it to the schema version in
    // one transaction; on failure the file is left as it was and the error is thrown.
    void open(const MigrationStrategy& migration);
    void close();

    // Runs a statement, calling onRow for each result row; returns the rows changed.
    int execute(const QString& sql, const QList<DbValue>& args, const std::function<void(sqlite3_stmt*)>& onRow = {});
    // The same, binding only the values that are present (a partial row's columns).
    int executePresent(const QString& sql, const QList<std::optional<DbValue>>& values);
    qint64 lastInsertRowId() const;
    bool inTransaction() const;
    // Set while a transaction begun by a Transaction is open. SQLite ends a transaction by
    // itself after some errors (a full disk, an OR ROLLBACK conflict); from then on every
    // statement is refused instead of quietly committing by itself.
    void setTransactionOpen(bool open) { m_transactionOpen = open; }

    void reportChanged(const QString& table) { m_changed.insert(table); }

    // The DamagedFileError SQLite's integrity check at opening, or a corrupt or not-a-database
    // result of any later statement, gave; none while the file is sound. Once set, the opening
    // and every statement but a rollback fail with it, so nothing more reaches the file.
    std::exception_ptr damage() const { return m_damage; }

    // Statement texts built from descriptors, kept per (table, form, present columns) so
    // that repeated writes do not build them again.
    const QString* cachedText(const void* table, int form, quint64 columns) const {
        auto found = m_texts.find(TextKey{table, form, columns});
        return found == m_texts.end() ? nullptr : &found.value();
    }
    const QString& storeText(const void* table, int form, quint64 columns, QString text) {
        return m_texts.insert(TextKey{table, form, columns}, std::move(text)).value();
    }
    QSet<QString> takeChanges() { return std::exchange(m_changed, {}); }

    // Reads one column of the current result row.
    static DbValue columnValue(sqlite3_stmt* stmt, int index);

private:
    static constexpr int kBusyTimeoutMs = 5000;

    void readSchema();
    // SQLite's quick_check over the whole file: a DamagedFileError at its first finding.
    void checkIntegrity();
    sqlite3_stmt* prepare(const QString& sql);
    int step(sqlite3_stmt* stmt, const QString& sql, const std::function<void(sqlite3_stmt*)>& onRow);
    void checkParameterCount(sqlite3_stmt* stmt, qsizetype given, const QString& sql) const;
    [[noreturn]] void throwError(int rc, const QString& sql);

    struct CachedStatement {
        QString sql;
        sqlite3_stmt* stmt;
    };
    static constexpr int kStatementCacheSize = 64;

    QString m_path;
    std::function<void(const QString&)> m_statementObserver;
    sqlite3* m_db = nullptr;
    std::list<CachedStatement> m_lru; // most recently used first
    QHash<QString, std::list<CachedStatement>::iterator> m_statements;
    QSet<QString> m_changed;
    bool m_transactionOpen = false;
    std::exception_ptr m_damage;

    struct TextKey {
        const void* table;
        int form;
        quint64 columns;
        bool operator==(const TextKey&) const = default;
    };
    friend size_t qHash(const TextKey& k, size_t seed) { return qHashMulti(seed, k.table, k.form, k.columns); }
    QHash<TextKey, QString> m_texts;
};

// One result row of a streamed select, read in place: valid only inside the callback that
// is handed it. Values are read as the table layer reads a row's fields (leniently by
// type), straight from the statement.
class RowCursor {
public:
    explicit RowCursor(sqlite3_stmt* stmt)
        : m_stmt(stmt) {}

    int size() const;
    bool isNull(int column) const;
    DbValue value(int column) const { return Connection::columnValue(m_stmt, column); }

    // The column's UTF-8 text, or its bytes, in place (valid only inside the callback);
    // nothing when the column holds another type.
    std::optional<QByteArrayView> textInPlace(int column) const;
    std::optional<QByteArrayView> bytesInPlace(int column) const;

    void read(int column, QString& out) const;
    void read(int column, QByteArray& out) const;
    void read(int column, qint64& out) const;
    // A column that may not hold NULL, read as a table's row reads one: NULL is a
    // RowReadError naming the column.
    template <typename T> T required(int column) const {
        requireValue(column);
        T out{};
        read(column, out);
        return out;
    }
    // Null reads as absent.
    template <typename T> void read(int column, std::optional<T>& out) const {
        if (isNull(column)) {
            out.reset();
        } else {
            T inner{};
            read(column, inner);
            out = std::move(inner);
        }
    }

private:
    void requireValue(int column) const;

    sqlite3_stmt* m_stmt;
};

// The table operations, run synchronously on the worker, inside a job. Inside a job given
// by ClinicDatabase::transaction they run in that transaction; transaction() nests as a
// savepoint.
class Transaction {
public:
    explicit Transaction(Connection& connection)
        : m_connection(connection) {}

    // ---- reads
    template <typename T> QList<typename T::Row> select(const T& table, const Query& query = {}) {
        QList<typename T::Row> rows;
        selectInto(table, query, [&](const QList<DbValue>& values) { rows << table.rowFromValues(values); });
        return rows;
    }
    // Exactly one row: RowReadError when there is none or more than one.
    template <typename T> typename T::Row selectOne(const T& table, const Query& query = {}) {
        auto row = selectOptional(table, query);
        if (!row)
            throw RowReadError(QStringLiteral("No row of %1 matched.").arg(table.aliasedName()));
        return *row;
    }
    // At most one row: RowReadError when more than one matched.
    template <typename T> std::optional<typename T::Row> selectOptional(const T& table, const Query& query = {}) {
        const auto rows = select(table, query);
        if (rows.size() > 1)
            throw RowReadError(QStringLiteral("More than one row of %1 matched.").arg(table.aliasedName()));
        return rows.isEmpty() ? std::nullopt : std::optional<typename T::Row>(rows.first());
    }
    // Rows of several tables joined; each column is named "<aliased table>.<column>" in the
    // result, so each table reads its row with readRow(result, aliasedName).
    QList<ResultRow> selectJoined(const TableBase& from, const QList<Join>& joins, const Query& query = {});

    // ---- writes through table objects
    // Inserts the present columns after the integrity check; returns the new rowid.
    template <typename T> qint64 insert(const T& table, const typename T::Companion& row) {
        return insertCompanion(table, row, InsertMode::Plain);
    }
    template <typename T> qint64 insertOrReplace(const T& table, const typename T::Companion& row) {
        return insertCompanion(table, row, InsertMode::OrReplace);
    }
    // Inserts; on a clash of the primary key sets the present columns instead.
    template <typename T> qint64 upsert(const T& table, const typename T::Companion& row) {
        return insertCompanion(table, row, InsertMode::Upsert);
    }
    // The same three writes with a whole row: every column, nulls included (an upsert of a
    // whole row overwrites every stored column).
    template <typename T> qint64 insert(const T& table, const typename T::Row& row) {
        return insertRow(table, row, InsertMode::Plain);
    }
    template <typename T> qint64 insertOrReplace(const T& table, const typename T::Row& row) {
        return insertRow(table, row, InsertMode::OrReplace);
    }
    template <typename T> qint64 upsert(const T& table, const typename T::Row& row) {
        return insertRow(table, row, InsertMode::Upsert);
    }
    // Sets the present columns of the matching rows; returns how many changed.
    template <typename T> int update(const T& table, const typename T::Companion& row, const Expr& where) {
        const auto values = companionValues(row);
        table.checkValues(row, values, false);
        return updateValues(table, values, where);
    }
    // Writes a whole row over the row with the same primary key; true when one changed.
    template <typename T> bool replace(const T& table, const typename T::Row& row) {
        table.checkRow(row);
        return replaceValues(table, rowValues(row)) > 0;
    }
    int remove(const TableBase& table, const Expr& where);

    // ---- aggregates over the rows of one table matching a filter
    qint64 count(const TableBase& table, const Expr& where = {});
    // The largest or smallest non-null value of a column; nothing when there is none.
    template <typename V> std::optional<V> maxOf(const TableBase& table, const Col<V>& column, const Expr& where = {}) {
        return aggregate<V>("max", table, column, where);
    }
    template <typename V> std::optional<V> minOf(const TableBase& table, const Col<V>& column, const Expr& where = {}) {
        return aggregate<V>("min", table, column, where);
    }

    // ---- raw SQL (text written by the program; values always bound)
    QList<ResultRow> rawSelect(const QString& sql, const QList<DbValue>& args = {});
    // The same select streamed: each row is handed to onRow in place as it is read and
    // nothing is kept, for reads of many rows that the caller turns into its own values.
    void rawSelectEach(const QString& sql, const QList<DbValue>& args,
                       const std::function<void(const RowCursor&)>& onRow);
    // The first column of the first row as a number, or nothing when there is no row.
    std::optional<qint64> rawNumber(const QString& sql, const QList<DbValue>& args = {});
    // Reports each named table changed.
    int rawWrite(const QString& sql, const QList<DbValue>& args, const QList<const TableBase*>& tables);
    // Reports nothing.
    void rawStatement(const QString& sql, const QList<DbValue>& args = {});
    void markChanged(const QList<const TableBase*>& tables);

    // Runs the action as one transaction ("BEGIN IMMEDIATE" … "COMMIT TRANSACTION"), or,
    // inside one, as a savepoint; an error rolls back and is passed on unchanged.
    template <typename F> auto transaction(F&& action) -> decltype(action(*this)) {
        begin();
        try {
            if constexpr (std::is_void_v<decltype(action(*this))>) {
                action(*this);
                end();
            } else {
                auto result = action(*this);
                end();
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }
    int depth() const { return m_depth; }
    Connection& connection() { return m_connection; }

private:
    enum class InsertMode { Plain, OrReplace, Upsert };

    void selectInto(const TableBase& table, const Query& query,
                    const std::function<void(const QList<DbValue>&)>& onRow);
    qint64 insertValues(const TableBase& table, const QList<std::optional<DbValue>>& values, InsertMode mode);
    template <typename T> qint64 insertCompanion(const T& table, const typename T::Companion& row, InsertMode mode) {
        const auto values = companionValues(row);
        table.checkValues(row, values, true);
        return insertValues(table, values, mode);
    }
    template <typename T> qint64 insertRow(const T& table, const typename T::Row& row, InsertMode mode) {
        const auto values = rowInsertValues(row);
        table.checkRowValues(row, values);
        return insertValues(table, values, mode);
    }
    DbValue aggregateValue(const char* function, const TableBase& table, const ColumnRef& column, const Expr& where);
    template <typename V>
    std::optional<V> aggregate(const char* function, const TableBase& table, const Col<V>& column, const Expr& where) {
        const DbValue v = aggregateValue(function, table, column, where);
        if (isNull(v))
            return std::nullopt;
        V out{};
        detail::readField(out, v);
        return out;
    }
    int updateValues(const TableBase& table, const QList<std::optional<DbValue>>& values, const Expr& where);
    int replaceValues(const TableBase& table, const QList<DbValue>& values);
    void begin();
    void end();
    void rollback();

    Connection& m_connection;
    int m_depth = 0;
};

} // namespace qv::db
