#pragma once

// Table descriptors: the one description of each table from which its CREATE and
// ADD COLUMN statements, row reading and integrity checks are derived.

#include "db/values.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace qv::db {

enum class ColumnType { Text, Integer, Blob, Flag };

// Nullability and default of a column, in the five forms the schema uses.
struct ColumnKind {
    bool nullable = false;
    bool autoIncrement = false;
    std::optional<DbValue> defaultValue;

    static ColumnKind required() { return {}; }
    static ColumnKind nullableColumn() { return {true, false, std::nullopt}; }
    static ColumnKind defaultInt(qint64 v) { return {false, false, DbValue(v)}; }
    static ColumnKind defaultText(const char* v) { return {false, false, DbValue(QString::fromUtf8(v))}; }
    static ColumnKind autoIncrementKey() { return {false, true, std::nullopt}; }
};

struct ColumnInfo {
    QString sqlName;   // snake_case, as stored
    QString fieldName; // camelCase, as in rows, partial rows and JSON
    ColumnType type = ColumnType::Text;
    ColumnKind kind;

    bool nullable() const { return kind.nullable; }
    // Required at insert: NOT NULL, no default and not auto-incremented.
    bool requiredAtInsert() const { return !kind.nullable && !kind.defaultValue && !kind.autoIncrement; }
    // The column's definition as written in CREATE TABLE and ADD COLUMN.
    QString definition() const;
};

struct TableInfo {
    QString sqlName;
    QString rowClassName;
    QString companionClassName;
    QList<ColumnInfo> columns;
    QStringList primaryKey;        // SQL column names
    QList<QStringList> uniqueKeys; // SQL column names
    bool companionHasRowid = true;

    int columnIndex(const QString& sqlName) const;
    // "CREATE TABLE IF NOT EXISTS ..." under the given (aliased) name.
    QString createStatement(const QString& aliasedName) const;
    QString createStatement() const { return createStatement(sqlName); }
    QString addColumnStatement(const QString& columnSqlName) const;
};

// Double-quotes an SQL name. Names come from descriptors, never from outside text.
QString quoteName(const QString& name);

// The SQL literal of a default value: text between single quotes (inner quotes doubled),
// integers in decimal.
QString sqlLiteral(const DbValue& v);

} // namespace qv::db
