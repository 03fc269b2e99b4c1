/*
 * Builds the SQL text that creates tables and adds columns from the table descriptors; running it
 * is left to the caller. Both statements take their column text from ColumnInfo::definition(), so
 * a column added later is declared exactly as in a new table.
 */
#include "db/schema.h"

namespace qv::db {

QString quoteName(const QString& name) {
    QString quoted = name;
    // An inner quote is doubled so that it cannot end the name early: a"b becomes "a""b".
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString sqlLiteral(const DbValue& v) {
    if (const auto* s = std::get_if<QString>(&v)) {
        QString inner = *s;
        inner.replace(QLatin1Char('\''), QStringLiteral("''"));
        return QLatin1Char('\'') + inner + QLatin1Char('\'');
    }
    if (const auto* i = std::get_if<qint64>(&v))
        return QString::number(*i);
    if (const auto* d = std::get_if<double>(&v))
        return QString::number(*d);
    // Any other kind of value is written as NULL.
    return QStringLiteral("NULL");
}

QString ColumnInfo::definition() const {
    QString sql = quoteName(sqlName) + QLatin1Char(' ');
    switch (type) {
    case ColumnType::Text:
        sql += QStringLiteral("TEXT");
        break;
    case ColumnType::Integer:
    case ColumnType::Flag:
        sql += QStringLiteral("INTEGER");
        break;
    case ColumnType::Blob:
        sql += QStringLiteral("BLOB");
        break;
    }
    sql += kind.nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL");
    if (kind.defaultValue)
        sql += QStringLiteral(" DEFAULT ") + sqlLiteral(*kind.defaultValue);
    // Flags share INTEGER with plain numbers, and this check limits them to 0 and 1. A nullable
    // flag may still hold NULL, since a CHECK that yields NULL passes.
    if (type == ColumnType::Flag)
        sql += QStringLiteral(" CHECK (") + quoteName(sqlName) + QStringLiteral(" IN (0, 1))");
    // SQLite takes AUTOINCREMENT only as part of the column's own PRIMARY KEY clause, so the key
    // is declared here.
    if (kind.autoIncrement)
        sql += QStringLiteral(" PRIMARY KEY AUTOINCREMENT");
    return sql;
}

int TableInfo::columnIndex(const QString& name) const {
    for (int i = 0; i < columns.size(); ++i) {
        if (columns[i].sqlName == name)
            return i;
    }
    return -1;
}

namespace {

QString quotedList(const QStringList& names) {
    QStringList quoted;
    for (const QString& n : names)
        quoted << quoteName(n);
    return quoted.join(QStringLiteral(", "));
}

} // namespace

QString TableInfo::createStatement(const QString& aliasedName) const {
    QStringList parts;
    bool autoIncrementKey = false;
    for (const ColumnInfo& c : columns) {
        parts << c.definition();
        autoIncrementKey = autoIncrementKey || c.kind.autoIncrement;
    }
    QString sql = QStringLiteral("CREATE TABLE IF NOT EXISTS ") + quoteName(aliasedName) + QStringLiteral(" (") +
                  parts.join(QStringLiteral(", "));
    // An auto-increment column has already declared the key, and SQLite refuses a second PRIMARY
    // KEY.
    if (!primaryKey.isEmpty() && !autoIncrementKey)
        sql += QStringLiteral(", PRIMARY KEY (") + quotedList(primaryKey) + QLatin1Char(')');
    // Each inner list becomes one constraint over its columns together: UNIQUE ("a", "b") forbids
    // a repeated pair, not a repeated "a".
    for (const QStringList& unique : uniqueKeys)
        sql += QStringLiteral(", UNIQUE (") + quotedList(unique) + QLatin1Char(')');
    return sql + QStringLiteral(");");
}

QString TableInfo::addColumnStatement(const QString& columnSqlName) const {
    const int index = columnIndex(columnSqlName);
    // The column must already be in the descriptor. SQLite also limits what can be added: no
    // primary key, and on a table with rows no NOT NULL column without a default.
    Q_ASSERT(index >= 0);
    return QStringLiteral("ALTER TABLE ") + quoteName(sqlName) + QStringLiteral(" ADD COLUMN ") +
           columns[index].definition() + QLatin1Char(';');
}

} // namespace qv::db
