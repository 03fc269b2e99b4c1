#pragma once

// The table family: one descriptor per table drives a typed row struct, a partial-row
// struct and a table class. Tables are declared once, as a column list, with
// QV_DB_DECLARE_TABLE (see tables.h).

#include "db/query.h"
#include "db/schema.h"
#include "db/values.h"

#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>

#include <concepts>
#include <functional>
#include <optional>
#include <typeinfo>

namespace qv::db {

class ClinicDatabase;

// A member of a partial row: absent, or present with a value (for a nullable column the
// value may be null).
template <typename T> class Value {
public:
    Value() = default;
    template <typename U>
    requires(std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, Value>) Value(U&& v)
        : m_value(std::in_place, std::forward<U>(v)) {}
    static Value absent() { return {}; }

    bool present() const { return m_value.has_value(); }
    const T& value() const { return *m_value; }
    bool operator==(const Value&) const = default;

private:
    std::optional<T> m_value;
};

// A member of the required-columns argument of a partial row's insert form; it has no
// default, so leaving one out does not compile.
template <typename T> struct Req {
    template <typename U>
    requires std::constructible_from<T, U&&> Req(U&& v)
        : value(std::forward<U>(v)) {}
    T value;
};

namespace detail {

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

// Converts a stored value to a field. Values are read leniently by type: a number read
// into text becomes its decimal text, text read into bytes its UTF-8.
void readField(QString& out, const DbValue& v);
void readField(qint64& out, const DbValue& v);
void readField(bool& out, const DbValue& v);
void readField(QByteArray& out, const DbValue& v);

template <typename T> void readColumn(T& out, const DbValue& v, const ColumnInfo& column, const QString& table) {
    if constexpr (IsOptional<T>::value) {
        if (isNull(v)) {
            out.reset();
        } else {
            typename T::value_type inner{};
            readField(inner, v);
            out = std::move(inner);
        }
    } else {
        if (isNull(v)) {
            throw RowReadError(
                QStringLiteral("The column %1 of %2 holds NULL but may not.").arg(column.sqlName, table));
        }
        readField(out, v);
    }
}

// A field in the text forms of rows and partial rows: flags as true or false, everything
// else as its stored value.
template <typename T> QString describeField(const T& v) {
    return describeValue(toDbValue(v));
}
inline QString describeField(bool v) {
    return v ? QStringLiteral("true") : QStringLiteral("false");
}
inline QString describeField(const std::optional<bool>& v) {
    return v ? describeField(*v) : QStringLiteral("null");
}

inline QJsonValue jsonOf(const QString& v) {
    return v;
}
inline QJsonValue jsonOf(qint64 v) {
    return v; // kept as an integer: a double would round values beyond 2^53
}
inline QJsonValue jsonOf(bool v) {
    return v;
}
inline QJsonValue jsonOf(const QByteArray& v) {
    QJsonArray bytes;
    for (char c : v)
        bytes.append(int(quint8(c)));
    return bytes;
}
template <typename T> QJsonValue jsonOf(const std::optional<T>& v) {
    return v ? jsonOf(*v) : QJsonValue();
}

template <typename T> size_t hashOf(const T& v, size_t seed) {
    return qHash(v, seed);
}
template <typename T> size_t hashOf(const std::optional<T>& v, size_t seed) {
    return v ? qHash(*v, seed) : qHash(quint64(0x9e3779b97f4a7c15ull), seed);
}

// Throws InvalidDataError ("Sorry, <text form> cannot be used for that because: ...")
// when a value is null in a NOT NULL column or, for an insert, a required column is
// absent. The text form is only made when the check fails.
void throwIfInvalid(const TableInfo& info, const QList<std::optional<DbValue>>& values, bool forInsert,
                    const std::function<QString()>& text);

} // namespace detail

// Generic forms shared by every row struct (which has visitFields and tableInfo()).
template <typename Row> QString rowText(const Row& row) {
    const TableInfo& info = Row::tableInfo();
    QStringList parts;
    int i = 0;
    row.visitFields([&](const auto& field) {
        parts << info.columns[i++].fieldName + QStringLiteral(": ") + detail::describeField(field);
    });
    return info.rowClassName + QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

template <typename Row> QJsonObject rowJson(const Row& row) {
    const TableInfo& info = Row::tableInfo();
    QJsonObject json;
    int i = 0;
    row.visitFields([&](const auto& field) { json.insert(info.columns[i++].fieldName, detail::jsonOf(field)); });
    return json;
}

template <typename Row> size_t rowHash(const Row& row, size_t seed) {
    size_t h = seed;
    row.visitFields([&](const auto& field) { h = detail::hashOf(field, h) ^ (h * 31 + 0x9e3779b9); });
    return h;
}

// Every column's value in column order (for writing a whole row).
template <typename Row> QList<DbValue> rowValues(const Row& row) {
    QList<DbValue> values;
    row.visitFields([&](const auto& field) { values << toDbValue(field); });
    return values;
}

// A whole row as the values an insert or upsert writes: every column, nulls included, so
// an upsert of a whole row can clear a column (a tombstone, an error text).
template <typename Row> QList<std::optional<DbValue>> rowInsertValues(const Row& row) {
    QList<std::optional<DbValue>> values;
    row.visitFields([&](const auto& field) { values << std::optional<DbValue>(toDbValue(field)); });
    return values;
}

// A map from SQL column name to value; with leaveOutNulls, null nullable fields are left out.
template <typename Row> QMap<QString, DbValue> rowColumns(const Row& row, bool leaveOutNulls) {
    const TableInfo& info = Row::tableInfo();
    QMap<QString, DbValue> map;
    int i = 0;
    row.visitFields([&](const auto& field) {
        DbValue v = toDbValue(field);
        const ColumnInfo& column = info.columns[i++];
        if (!(leaveOutNulls && isNull(v)))
            map.insert(column.sqlName, std::move(v));
    });
    return map;
}

// Each member's value when present, in column order.
template <typename Companion> QList<std::optional<DbValue>> companionValues(const Companion& c) {
    QList<std::optional<DbValue>> values;
    values.reserve(Companion::tableInfo().columns.size());
    c.visitFields([&](const auto& member) {
        if (member.present())
            values << std::optional<DbValue>(toDbValue(member.value()));
        else
            values << std::optional<DbValue>();
    });
    return values;
}

template <typename Companion> QString companionText(const Companion& c) {
    const TableInfo& info = Companion::tableInfo();
    QStringList parts;
    int i = 0;
    c.visitFields([&](const auto& member) {
        parts << info.columns[i++].fieldName + QStringLiteral(": ") +
                     (member.present()
                          ? QStringLiteral("Value(") + detail::describeField(member.value()) + QLatin1Char(')')
                          : QStringLiteral("Value.absent()"));
    });
    if (info.companionHasRowid)
        parts << QStringLiteral("rowid: Value.absent()");
    return info.companionClassName + QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

template <typename Companion> QMap<QString, DbValue> companionColumns(const Companion& c) {
    const TableInfo& info = Companion::tableInfo();
    QMap<QString, DbValue> map;
    const QList<std::optional<DbValue>> values = companionValues(c);
    for (int i = 0; i < values.size(); ++i) {
        if (values[i])
            map.insert(info.columns[i].sqlName, *values[i]);
    }
    return map;
}

// What every table object is: its descriptor, the handle it belongs to and its alias.
class TableBase {
public:
    virtual ~TableBase() = default;

    const TableInfo& tableInfo() const { return *m_info; }
    const ClinicDatabase* database() const { return m_db; }
    const std::optional<QString>& alias() const { return m_alias; }
    // The alias when there is one, else the SQL table name.
    const QString& aliasedName() const { return m_alias ? *m_alias : m_info->sqlName; }
    const QString& entityName() const { return m_info->sqlName; }

    // The column objects in column order, and the keys.
    QList<ColumnRef> columnList() const;
    QList<ColumnRef> primaryKey() const;
    QList<QList<ColumnRef>> uniqueKeys() const;
    // The column object of a column (with its descriptor when the table has that column).
    ColumnRef column(const QString& sqlName) const {
        const int index = m_info->columnIndex(sqlName);
        return ColumnRef(aliasedName(), sqlName, index < 0 ? nullptr : &m_info->columns[index]);
    }

    // Equal when of the same class, with the same aliased name, on the same handle.
    bool operator==(const TableBase& other) const {
        return typeid(*this) == typeid(other) && aliasedName() == other.aliasedName() && m_db == other.m_db;
    }

protected:
    TableBase(const TableInfo& info, const ClinicDatabase* db, std::optional<QString> alias)
        : m_info(&info)
        , m_db(db)
        , m_alias(std::move(alias)) {}

private:
    const TableInfo* m_info;
    const ClinicDatabase* m_db;
    std::optional<QString> m_alias;
};

inline size_t qHash(const TableBase& t, size_t seed = 0) {
    return qHashMulti(seed, t.aliasedName(), t.entityName(), quintptr(t.database()));
}

// The operations every table class has, over its own row and partial-row types.
template <typename Derived, typename RowT, typename CompanionT> class Table : public TableBase {
public:
    using Row = RowT;
    using Companion = CompanionT;

    // Reads one row from a result row; from a join, the prefix is the table's aliased name
    // and each column is read under "<prefix>.<column>".
    Row readRow(const ResultRow& result, const QString& prefix = {}) const {
        const QString lead = prefix.isEmpty() ? QString() : prefix + QLatin1Char('.');
        const TableInfo& info = tableInfo();
        Row row;
        int i = 0;
        row.visitFields([&](auto& field) {
            const ColumnInfo& column = info.columns[i++];
            detail::readColumn(field, result.value(lead + column.sqlName), column, info.sqlName);
        });
        return row;
    }

    // For the optional side of a left join: nothing when every key column is NULL.
    std::optional<Row> readRowIfPresent(const ResultRow& result, const QString& prefix) const {
        const QString lead = prefix + QLatin1Char('.');
        for (const QString& key : tableInfo().primaryKey) {
            if (!isNull(result.value(lead + key)))
                return readRow(result, prefix);
        }
        return std::nullopt;
    }

    // Reads a row from values in column order.
    Row rowFromValues(const QList<DbValue>& values) const {
        const TableInfo& info = tableInfo();
        Row row;
        int i = 0;
        row.visitFields([&](auto& field) {
            const ColumnInfo& column = info.columns[i];
            detail::readColumn(field, values[i], column, info.sqlName);
            ++i;
        });
        return row;
    }

    // Refuses a partial row that would write a null into a NOT NULL column, or (for an
    // insert) leaves out a required column. Throws InvalidDataError.
    void check(const Companion& c, bool forInsert) const { checkValues(c, companionValues(c), forInsert); }
    // The same, on values already taken from the partial row.
    void checkValues(const Companion& c, const QList<std::optional<DbValue>>& values, bool forInsert) const {
        detail::throwIfInvalid(tableInfo(), values, forInsert, [&c] { return companionText(c); });
    }

    // The same check for a whole row written as an insert.
    void checkRow(const Row& row) const { checkRowValues(row, rowInsertValues(row)); }
    void checkRowValues(const Row& row, const QList<std::optional<DbValue>>& values) const {
        detail::throwIfInvalid(tableInfo(), values, true, [&row] { return rowText(row); });
    }

    Derived aliasCopy(const QString& alias) const { return Derived(database(), alias); }

protected:
    Table(const ClinicDatabase* db, std::optional<QString> alias)
        : TableBase(Row::tableInfo(), db, std::move(alias)) {}

    // Points each column object at this table object's aliased name.
    void bindColumns() {
        const TableInfo& info = tableInfo();
        int i = 0;
        static_cast<Derived*>(this)->visitColumnObjects([&](ColumnRef& column) {
            column = ColumnRef(aliasedName(), info.columns[i].sqlName, &info.columns[i]);
            ++i;
        });
    }
};

} // namespace qv::db

// ---- Declaring a table ------------------------------------------------------------------
//
// A column list is a macro taking a callback X, calling X(field, sql_name, TYPE, KIND) once
// per column in column order:
//   TYPE: TEXT, INTEGER, BLOB or FLAG (an INTEGER 0/1 under a CHECK, a bool in the row);
//   KIND: REQUIRED (NOT NULL, no default), NULLABLE, DEFAULT_INT(n), DEFAULT_TEXT("text")
//         (NOT NULL with a default), or AUTO_INCREMENT (the integer key SQLite assigns).

#define QV_DB_BASE_TEXT QString
#define QV_DB_BASE_INTEGER qint64
#define QV_DB_BASE_BLOB QByteArray
#define QV_DB_BASE_FLAG bool

#define QV_DB_COLTYPE_TEXT ::qv::db::ColumnType::Text
#define QV_DB_COLTYPE_INTEGER ::qv::db::ColumnType::Integer
#define QV_DB_COLTYPE_BLOB ::qv::db::ColumnType::Blob
#define QV_DB_COLTYPE_FLAG ::qv::db::ColumnType::Flag

#define QV_DB_PLAIN(t) t
#define QV_DB_WRAP_REQUIRED(t) t
#define QV_DB_WRAP_NULLABLE(t) std::optional<t>
#define QV_DB_WRAP_DEFAULT_INT(v) QV_DB_PLAIN
#define QV_DB_WRAP_DEFAULT_TEXT(v) QV_DB_PLAIN
#define QV_DB_WRAP_AUTO_INCREMENT(t) t
#define QV_DB_FIELD_TYPE(TYPE, KIND) QV_DB_WRAP_##KIND(QV_DB_BASE_##TYPE)

#define QV_DB_KIND_REQUIRED ::qv::db::ColumnKind::required()
#define QV_DB_KIND_NULLABLE ::qv::db::ColumnKind::nullableColumn()
#define QV_DB_KIND_DEFAULT_INT(v) ::qv::db::ColumnKind::defaultInt(v)
#define QV_DB_KIND_DEFAULT_TEXT(v) ::qv::db::ColumnKind::defaultText(v)
#define QV_DB_KIND_AUTO_INCREMENT ::qv::db::ColumnKind::autoIncrementKey()

#define QV_DB_SKIP2(t, f)
#define QV_DB_REQ_REQUIRED(t, f) ::qv::db::Req<t> f;
#define QV_DB_REQ_NULLABLE(t, f)
#define QV_DB_REQ_DEFAULT_INT(v) QV_DB_SKIP2
#define QV_DB_REQ_DEFAULT_TEXT(v) QV_DB_SKIP2
#define QV_DB_REQ_AUTO_INCREMENT(t, f)

#define QV_DB_SKIP1(f)
#define QV_DB_REQCOPY_REQUIRED(f) c.f = std::move(r.f.value);
#define QV_DB_REQCOPY_NULLABLE(f)
#define QV_DB_REQCOPY_DEFAULT_INT(v) QV_DB_SKIP1
#define QV_DB_REQCOPY_DEFAULT_TEXT(v) QV_DB_SKIP1
#define QV_DB_REQCOPY_AUTO_INCREMENT(f)

#define QV_DB_X_ROW_MEMBER(field, sql, TYPE, KIND) QV_DB_FIELD_TYPE(TYPE, KIND) field{};
#define QV_DB_X_COMPANION_MEMBER(field, sql, TYPE, KIND) ::qv::db::Value<QV_DB_FIELD_TYPE(TYPE, KIND)> field;
#define QV_DB_X_REQUIRED_MEMBER(field, sql, TYPE, KIND) QV_DB_REQ_##KIND(QV_DB_FIELD_TYPE(TYPE, KIND), field)
#define QV_DB_X_REQUIRED_COPY(field, sql, TYPE, KIND) QV_DB_REQCOPY_##KIND(field)
#define QV_DB_X_COLUMN_OBJECT(field, sql, TYPE, KIND) ::qv::db::Col<QV_DB_BASE_##TYPE> field;
#define QV_DB_X_VISIT(field, sql, TYPE, KIND) f(field);
#define QV_DB_X_COLUMN_INFO(field, sql, TYPE, KIND)                                                                    \
    ::qv::db::ColumnInfo{QStringLiteral(#sql), QStringLiteral(#field), QV_DB_COLTYPE_##TYPE, QV_DB_KIND_##KIND},

// The column descriptors of a column list, for the table's TableInfo.
#define QV_DB_COLUMN_INFOS(COLUMNS)                                                                                    \
    QList<::qv::db::ColumnInfo> {                                                                                      \
        COLUMNS(QV_DB_X_COLUMN_INFO)                                                                                   \
    }

// Declares the row struct, the partial-row struct and the table class of one table. The
// TableInfo is defined once, in a source file, as RowClass::tableInfo().
#define QV_DB_DECLARE_TABLE(TableClass, RowClass, CompanionClass, COLUMNS)                                             \
    struct RowClass {                                                                                                  \
        COLUMNS(QV_DB_X_ROW_MEMBER)                                                                                    \
        static const ::qv::db::TableInfo& tableInfo();                                                                 \
        template <typename F> void visitFields(F&& f) const { COLUMNS(QV_DB_X_VISIT) }                                 \
        template <typename F> void visitFields(F&& f) { COLUMNS(QV_DB_X_VISIT) }                                       \
        bool operator==(const RowClass&) const = default;                                                              \
        QString toString() const { return ::qv::db::rowText(*this); }                                                  \
        QJsonObject toJson() const { return ::qv::db::rowJson(*this); }                                                \
        QMap<QString, ::qv::db::DbValue> toColumns(bool leaveOutNulls = false) const {                                 \
            return ::qv::db::rowColumns(*this, leaveOutNulls);                                                         \
        }                                                                                                              \
        friend size_t qHash(const RowClass& r, size_t seed = 0) { return ::qv::db::rowHash(r, seed); }                 \
    };                                                                                                                 \
    struct CompanionClass {                                                                                            \
        COLUMNS(QV_DB_X_COMPANION_MEMBER)                                                                              \
        struct Required {                                                                                              \
            COLUMNS(QV_DB_X_REQUIRED_MEMBER)                                                                           \
        };                                                                                                             \
        /* The required columns given, every other column absent (set members to add them). */                         \
        static CompanionClass insert(Required r) {                                                                     \
            CompanionClass c;                                                                                          \
            COLUMNS(QV_DB_X_REQUIRED_COPY)                                                                             \
            return c;                                                                                                  \
        }                                                                                                              \
        static const ::qv::db::TableInfo& tableInfo() { return RowClass::tableInfo(); }                                \
        template <typename F> void visitFields(F&& f) const { COLUMNS(QV_DB_X_VISIT) }                                 \
        bool operator==(const CompanionClass&) const = default;                                                        \
        QString toString() const { return ::qv::db::companionText(*this); }                                            \
        QMap<QString, ::qv::db::DbValue> toColumns() const { return ::qv::db::companionColumns(*this); }               \
    };                                                                                                                 \
    class TableClass : public ::qv::db::Table<TableClass, RowClass, CompanionClass> {                                  \
    public:                                                                                                            \
        COLUMNS(QV_DB_X_COLUMN_OBJECT)                                                                                 \
        explicit TableClass(const ::qv::db::ClinicDatabase* db, std::optional<QString> alias = std::nullopt)           \
            : Table(db, std::move(alias)) {                                                                            \
            bindColumns();                                                                                             \
        }                                                                                                              \
        template <typename F> void visitColumnObjects(F&& f) { COLUMNS(QV_DB_X_VISIT) }                                \
    };

// Defines RowClass::tableInfo() in one source file.
#define QV_DB_DEFINE_TABLE_INFO(RowClass, CompanionClass, sqlTableName, COLUMNS, primaryKeyList, uniqueKeyList,        \
                                hasRowid)                                                                              \
    const ::qv::db::TableInfo& RowClass::tableInfo() {                                                                 \
        static const ::qv::db::TableInfo info{QStringLiteral(sqlTableName),                                            \
                                              QStringLiteral(#RowClass),                                               \
                                              QStringLiteral(#CompanionClass),                                         \
                                              QV_DB_COLUMN_INFOS(COLUMNS),                                             \
                                              primaryKeyList,                                                          \
                                              uniqueKeyList,                                                           \
                                              hasRowid};                                                               \
        return info;                                                                                                   \
    }
