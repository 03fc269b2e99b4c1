#pragma once

// Filters, orders and joins for reads and writes through table objects. SQL is built
// from column descriptors; every value from outside is a bound parameter.

#include "db/schema.h"
#include "db/values.h"

#include <QList>
#include <QString>

#include <concepts>

namespace qv::db {

// A boolean SQL expression with its bound values, in the order of their "?" marks.
class Expr {
public:
    Expr() = default; // no condition

    // A fragment written by the program (never outside text), with its bound values.
    static Expr fragment(QString sql, DbValues args = {}) { return Expr(std::move(sql), std::move(args)); }

    bool isEmpty() const { return m_sql.isEmpty(); }
    const QString& sql() const { return m_sql; }
    const QList<DbValue>& args() const { return m_args; }

    friend Expr operator&&(const Expr& a, const Expr& b) { return combine(a, b, QStringLiteral(" AND ")); }
    friend Expr operator||(const Expr& a, const Expr& b) { return combine(a, b, QStringLiteral(" OR ")); }
    friend Expr operator!(const Expr& a) {
        return Expr(QStringLiteral("NOT (") + a.m_sql + QLatin1Char(')'), a.m_args);
    }

private:
    Expr(QString sql, QList<DbValue> args)
        : m_sql(std::move(sql))
        , m_args(std::move(args)) {}
    static Expr combine(const Expr& a, const Expr& b, const QString& op) {
        if (a.isEmpty())
            return b;
        if (b.isEmpty())
            return a;
        return Expr(QLatin1Char('(') + a.m_sql + QLatin1Char(')') + op + QLatin1Char('(') + b.m_sql + QLatin1Char(')'),
                    a.m_args + b.m_args);
    }

    QString m_sql;
    QList<DbValue> m_args;
};

struct OrderTerm {
    QString columnSql; // qualified column
    bool descending = false;
};

// A column of one table object, qualified by the object's aliased name.
class ColumnRef {
public:
    ColumnRef() = default;
    ColumnRef(QString table, QString column, const ColumnInfo* info = nullptr)
        : m_table(std::move(table))
        , m_column(std::move(column))
        , m_info(info) {}
    // The aliased name of the table object the column belongs to.
    const QString& tableName() const { return m_table; }
    const QString& name() const { return m_column; }
    // The column's descriptor (type, nullability, default); null for a column made by hand.
    const ColumnInfo* info() const { return m_info; }
    // The column as SQL: "<table>"."<column>", or the expression made over it (lower()).
    QString qualified() const {
        return m_expression.isEmpty() ? quoteName(m_table) + QLatin1Char('.') + quoteName(m_column) : m_expression;
    }

    Expr isNull() const { return Expr::fragment(qualified() + QStringLiteral(" IS NULL")); }
    Expr isNotNull() const { return Expr::fragment(qualified() + QStringLiteral(" IS NOT NULL")); }
    OrderTerm asc() const { return {qualified(), false}; }
    OrderTerm desc() const { return {qualified(), true}; }

protected:
    // This column wrapped in an SQL function of the program's own (never outside text).
    void wrapIn(const char* function) {
        m_expression = QLatin1String(function) + QLatin1Char('(') + qualified() + QLatin1Char(')');
    }
    Expr compare(const char* op, DbValue v) const {
        return Expr::fragment(qualified() + QLatin1Char(' ') + QLatin1String(op) + QStringLiteral(" ?"),
                              {std::move(v)});
    }
    Expr compareColumn(const char* op, const ColumnRef& other) const {
        return Expr::fragment(qualified() + QLatin1Char(' ') + QLatin1String(op) + QLatin1Char(' ') +
                              other.qualified());
    }

private:
    QString m_table;
    QString m_column;
    const ColumnInfo* m_info = nullptr;
    QString m_expression;
};

// A typed column: comparisons take values of the column's type.
template <typename T> class Col : public ColumnRef {
public:
    using ColumnRef::ColumnRef;

    Expr eq(const T& v) const { return compare("=", toDbValue(v)); }
    Expr ne(const T& v) const { return compare("<>", toDbValue(v)); }
    Expr lt(const T& v) const { return compare("<", toDbValue(v)); }
    Expr le(const T& v) const { return compare("<=", toDbValue(v)); }
    Expr gt(const T& v) const { return compare(">", toDbValue(v)); }
    Expr ge(const T& v) const { return compare(">=", toDbValue(v)); }
    Expr eq(const Col<T>& other) const { return compareColumn("=", other); }
    Expr like(const QString& pattern) const { return compare("LIKE", pattern); }
    // LIKE in which `escape` makes the next "%", "_" or escape character in the pattern literal.
    Expr like(const QString& pattern, QChar escape) const {
        return Expr::fragment(qualified() + QStringLiteral(" LIKE ? ESCAPE ?"), {pattern, QString(escape)});
    }
    // SQL lower() of a text column, for comparisons and orders that ignore ASCII case.
    Col lower() const requires std::same_as<T, QString> {
        Col lowered = *this;
        lowered.wrapIn("lower");
        return lowered;
    }
    Expr in(const QList<T>& values) const {
        if (values.isEmpty())
            return Expr::fragment(QStringLiteral("0"));
        QStringList marks;
        QList<DbValue> args;
        for (const T& v : values) {
            marks << QStringLiteral("?");
            args << toDbValue(v);
        }
        return Expr::fragment(
            qualified() + QStringLiteral(" IN (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')'), args);
    }
};

// What a select reads: a filter, an order and an optional window.
struct Query {
    Query(Expr filter = {}, ListOf<OrderTerm> order = {}, std::optional<qint64> rowLimit = std::nullopt,
          std::optional<qint64> rowOffset = std::nullopt)
        : where(std::move(filter))
        , orderBy(std::move(order))
        , limit(rowLimit)
        , offset(rowOffset) {}

    Expr where;
    QList<OrderTerm> orderBy;
    std::optional<qint64> limit;
    std::optional<qint64> offset;
};

class TableBase;

enum class JoinKind { Inner, Left };

struct Join {
    JoinKind kind = JoinKind::Inner;
    const TableBase* table = nullptr;
    Expr on;
};

} // namespace qv::db
