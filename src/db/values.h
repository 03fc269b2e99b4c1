#pragma once

// The values that travel between the program and SQLite, result rows, and the errors of
// the database layer.

#include "domain/errors.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <concepts>
#include <optional>
#include <stdexcept>
#include <variant>

namespace qv::db {

// One SQL value: NULL, a 64-bit integer, a real, text or bytes.
using DbValue = std::variant<std::monostate, qint64, double, QString, QByteArray>;

// A list that call sites write as braces ({a, b}). Braces become constructor arguments,
// not a std::initializer_list: g++ 12 cannot keep an initializer list's array alive across
// a co_await ("array used as initializer"), and the layers above call the handle from
// coroutines.
template <typename T> class ListOf : public QList<T> {
public:
    ListOf() = default;
    ListOf(QList<T> list)
        : QList<T>(std::move(list)) {}
    template <typename... A>
    requires(sizeof...(A) > 0 && (std::constructible_from<T, A&&> && ...)) ListOf(A&&... items) {
        this->reserve(qsizetype(sizeof...(A)));
        (this->append(T(std::forward<A>(items))), ...);
    }
};
using DbValues = ListOf<DbValue>;

inline bool isNull(const DbValue& v) {
    return std::holds_alternative<std::monostate>(v);
}

inline DbValue toDbValue(const QString& v) {
    return v;
}
inline DbValue toDbValue(const char* v) {
    return QString::fromUtf8(v);
}
inline DbValue toDbValue(qint64 v) {
    return v;
}
inline DbValue toDbValue(int v) {
    return qint64(v);
}
inline DbValue toDbValue(double v) {
    return v;
}
inline DbValue toDbValue(bool v) {
    return qint64(v ? 1 : 0);
}
inline DbValue toDbValue(const QByteArray& v) {
    return v;
}
inline DbValue toDbValue(std::monostate) {
    return {};
}
template <typename T> DbValue toDbValue(const std::optional<T>& v) {
    return v ? toDbValue(*v) : DbValue{};
}

// A stored real as a 64-bit integer the way SQLite itself converts one: truncated toward
// zero, clamped to the integer range (a plain cast of an out-of-range real is undefined).
qint64 integerFromReal(double v);

// A value's text for diagnostics: text unchanged, numbers in decimal, bytes as their
// values in brackets, NULL as null.
QString describeValue(const DbValue& v);

// One result row, read by column name. Rows of one result share their column names.
class ResultRow {
public:
    ResultRow() = default;
    ResultRow(QSharedPointer<const QHash<QString, int>> names, QList<DbValue> values)
        : m_names(std::move(names))
        , m_values(std::move(values)) {}

    // The value under a result column name; throws when the result has no such column.
    const DbValue& value(const QString& column) const;
    bool contains(const QString& column) const { return m_names && m_names->contains(column); }
    const QList<DbValue>& values() const { return m_values; }
    // Every column's value keyed by its result column name.
    QMap<QString, DbValue> toMap() const;

    std::optional<qint64> integer(const QString& column) const;
    std::optional<QString> text(const QString& column) const;
    std::optional<QByteArray> bytes(const QString& column) const;

private:
    QSharedPointer<const QHash<QString, int>> m_names;
    QList<DbValue> m_values;
};

// An error reported by SQLite (opening, a statement, a constraint). Its text names SQLite,
// so that a screen can tell a failure of the local database from other failures by it, and
// carries SQLite's message only; the statement that failed is kept apart for the logs.
class SqliteError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Database> {
public:
    SqliteError(int code, int extendedCode, const QString& message, QString sql = {})
        : std::runtime_error(QStringLiteral("SQLite error %1: %2").arg(extendedCode).arg(message).toStdString())
        , m_code(code)
        , m_extendedCode(extendedCode)
        , m_message(message)
        , m_sql(std::move(sql)) {}
    int code() const { return m_code; }
    int extendedCode() const { return m_extendedCode; }
    // SQLite's message (or the opening's own plain words), without the code.
    const QString& message() const { return m_message; }
    // The statement that failed, for the logs; empty when none ran (opening).
    const QString& sql() const { return m_sql; }
    bool isConstraint() const;
    // The disk (or the file's size limit) had no room for the write.
    bool isDiskFull() const;

private:
    int m_code;
    int m_extendedCode;
    QString m_message;
    QString m_sql;
};

// The sentence for a clinic file that SQLite found damaged, naming the file and SQLite's own
// words for the result `code` (corrupt, not a database): what happened, that nothing was
// written to it, and what to do.
QString damagedFileSentence(const QString& path, int code);

// SQLite found the clinic file damaged (its integrity check at opening, or a corrupt or
// not-a-database result of any statement later). From then on the handle refuses every
// statement with this error, so nothing more is written to the file.
class DamagedFileError : public SqliteError, public domain::StaffSentence {
public:
    // `detail`: what SQLite said about this file (its message, or the integrity check's first
    // finding).
    DamagedFileError(int code, int extendedCode, const QString& path, const QString& detail, QString sql = {})
        : SqliteError(code, extendedCode, path + QStringLiteral(" is damaged: ") + detail, std::move(sql))
        , m_path(path)
        , m_sentence(damagedFileSentence(path, code)) {}
    const QString& path() const { return m_path; }
    QString staffSentence() const override { return m_sentence; }

private:
    QString m_path;
    QString m_sentence;
};

// A partial row or row refused by the integrity check before any SQL ran.
class InvalidDataError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Database> {
public:
    explicit InvalidDataError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
};

// A read that needed exactly one row (or at most one) found none (or several), or a
// stored row that cannot be a row of its table (a NULL in a NOT NULL column).
class RowReadError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Database> {
public:
    explicit RowReadError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
};

// A statement sent after the handle was closed.
class DatabaseClosedError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Database> {
public:
    DatabaseClosedError()
        : std::runtime_error("The database has been closed.") {}
};

// A job of a handle made before the file was emptied for another clinic: refused before it
// touches the file, so work begun for the old clinic stores nothing in the new one.
class StaleGenerationError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Database> {
public:
    StaleGenerationError()
        : std::runtime_error("The clinic this work was begun for has been removed from this computer.") {}
};

} // namespace qv::db
