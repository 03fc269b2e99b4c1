/*
 * Turns stored database values into the field types of a row, checks values before they are
 * written, and builds the column and key lists of a table object. The readField overloads are
 * reached through readColumn, which deals with NULL first, so they only choose a conversion by the
 * type the value holds. throwIfInvalid is the one check behind both whole rows and partial rows.
 * The TableBase methods walk the shared TableInfo and pass each SQL name to column(), so what they
 * return carries the table object's own alias.
 */
#include "db/table.h"

namespace qv::db {

namespace detail {

// Text is taken as it is and bytes are decoded as UTF-8, where malformed sequences become
// replacement characters instead of raising an error. Any other stored type goes through
// describeValue, so this overload has a result for every value.
void readField(QString& out, const DbValue& v) {
    if (const auto* s = std::get_if<QString>(&v))
        out = *s;
    else if (const auto* b = std::get_if<QByteArray>(&v))
        out = QString::fromUtf8(*b);
    else
        out = describeValue(v);
}

// Nothing here reports a failed conversion. Text that is not a whole number reads as 0, as
// toLongLong gives 0 on failure: "12" becomes 12, while "12.5" and "abc" both become 0. Bytes have
// no branch of their own and also end as 0.
void readField(qint64& out, const DbValue& v) {
    if (const auto* i = std::get_if<qint64>(&v))
        out = *i;
    else if (const auto* d = std::get_if<double>(&v))
        out = integerFromReal(*d);
    else if (const auto* s = std::get_if<QString>(&v))
        out = s->toLongLong();
    else
        out = 0;
}

// Flags share the integer rules above, so any nonzero number is true: 1 and 2 both read as true,
// and the text "1" does too. The word "true" as text parses to 0 and therefore reads as false.
void readField(bool& out, const DbValue& v) {
    qint64 i = 0;
    readField(i, v);
    out = i != 0;
}

// Bytes are copied unchanged, without any decoding. A number ends up as the bytes of its text
// form, so the integer 42 gives the two bytes of "42", not its binary form.
void readField(QByteArray& out, const DbValue& v) {
    if (const auto* b = std::get_if<QByteArray>(&v))
        out = *b;
    else if (const auto* s = std::get_if<QString>(&v))
        out = s->toUtf8();
    else
        out = describeValue(v).toUtf8();
}

// The values must be in column order with one entry for each column, because they are indexed by
// the column's position without a length check. rowInsertValues and companionValues keep this by
// visiting the fields in the order of the column list.
void throwIfInvalid(const TableInfo& info, const QList<std::optional<DbValue>>& values, bool forInsert,
                    const std::function<QString()>& text) {
    // Reasons are gathered over all columns before anything is thrown, so one exception names
    // every column at fault and not just the first.
    QString reasons;
    for (int i = 0; i < info.columns.size(); ++i) {
        const ColumnInfo& column = info.columns[i];
        // Two kinds of emptiness meet here: an empty optional means the column is left out of the
        // write, while an optional holding a null DbValue means a null would be written.
        const std::optional<DbValue>& value = values[i];
        // This test does not look at forInsert: a null written into a NOT NULL column is refused
        // on an update as well.
        if (value && isNull(*value) && !column.nullable()) {
            reasons += QStringLiteral("• ") + column.fieldName +
                       QStringLiteral(": This column is not nullable and doesn't have a default value. Null fields "
                                      "thus can't be inserted.\n");
        } else if (!value && forInsert && column.requiredAtInsert()) {
            // Leaving a column out matters only for an insert. With forInsert false an absent
            // value passes for every column, which lets an update name just the columns it
            // changes. The message uses the field name, such as createdAt, not the SQL name
            // created_at.
            reasons += QStringLiteral("• ") + column.fieldName +
                       QStringLiteral(": This value was required, but isn't present\n");
        }
    }
    if (!reasons.isEmpty())
        throw InvalidDataError(QStringLiteral("Sorry, ") + text() +
                               QStringLiteral(" cannot be used for that because: \n") + reasons);
}

} // namespace detail

QList<ColumnRef> TableBase::columnList() const {
    QList<ColumnRef> columns;
    // column() qualifies each name with aliasedName(), so an aliased copy of a table returns
    // references to its alias, not to the SQL table name.
    for (const ColumnInfo& c : tableInfo().columns)
        columns << column(c.sqlName);
    return columns;
}

// The order is that of the key names in the TableInfo. Those are SQL names; one that matches no
// column would still give a ColumnRef, but with a null descriptor.
QList<ColumnRef> TableBase::primaryKey() const {
    QList<ColumnRef> key;
    for (const QString& name : tableInfo().primaryKey)
        key << column(name);
    return key;
}

// One inner list stands for one unique key, and its columns belong together. For the tokens table
// the result is a single list holding session_id and number; a table whose descriptor has no
// unique keys gives an empty outer list.
QList<QList<ColumnRef>> TableBase::uniqueKeys() const {
    QList<QList<ColumnRef>> keys;
    for (const QStringList& unique : tableInfo().uniqueKeys) {
        QList<ColumnRef> key;
        for (const QString& name : unique)
            key << column(name);
        keys << key;
    }
    return keys;
}

} // namespace qv::db
