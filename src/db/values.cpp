/*
 * Turns the values SQLite returns into the types callers ask for, and words the database layer's
 * errors. The typed row readers all go through value(), which finds a column's position in the
 * name table and throws on an unknown name, then convert by the alternative the variant holds. A
 * stored NULL comes back as an empty optional, so it stays distinct from a missing column.
 */
#include "db/values.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>

namespace qv::db {

qint64 integerFromReal(double v) {
    // NaN compares false with both limits below, so it would otherwise reach the cast, which is
    // undefined for it.
    if (std::isnan(v))
        return 0;
    if (v <= double(std::numeric_limits<qint64>::min()))
        return std::numeric_limits<qint64>::min();
    // The largest qint64 rounds up to 2^63 as a double, one past the range, so equality must clamp
    // too.
    if (v >= double(std::numeric_limits<qint64>::max()))
        return std::numeric_limits<qint64>::max();
    return qint64(v);
}

QString describeValue(const DbValue& v) {
    struct Visitor {
        QString operator()(std::monostate) const { return QStringLiteral("null"); }
        QString operator()(qint64 i) const { return QString::number(i); }
        QString operator()(double d) const { return QString::number(d); }
        QString operator()(const QString& s) const { return s; }
        QString operator()(const QByteArray& b) const {
            QString out = QStringLiteral("[");
            for (qsizetype i = 0; i < b.size(); ++i) {
                if (i)
                    out += QStringLiteral(", ");
                // Through quint8 because char may be signed: the bytes 01 FF read "[1, 255]", not
                // "[1, -1]".
                out += QString::number(quint8(b[i]));
            }
            return out + QLatin1Char(']');
        }
    };
    return std::visit(Visitor{}, v);
}

const DbValue& ResultRow::value(const QString& column) const {
    // A default-constructed row has no name table, so every name is unknown to it.
    const int index = m_names ? m_names->value(column, -1) : -1;
    if (index < 0)
        throw RowReadError(QStringLiteral("The result has no column named %1.").arg(column));
    return m_values[index];
}

QMap<QString, DbValue> ResultRow::toMap() const {
    QMap<QString, DbValue> map;
    if (m_names) {
        for (auto it = m_names->cbegin(); it != m_names->cend(); ++it)
            map.insert(it.key(), m_values.value(it.value()));
    }
    return map;
}

std::optional<qint64> ResultRow::integer(const QString& column) const {
    const DbValue& v = value(column);
    if (const auto* i = std::get_if<qint64>(&v))
        return *i;
    if (const auto* d = std::get_if<double>(&v))
        return integerFromReal(*d);
    // Text that is not a whole number gives 0, not an empty optional: "12" gives 12, "abc" gives
    // 0. Bytes fall through to the empty result, as NULL does.
    if (const auto* s = std::get_if<QString>(&v))
        return s->toLongLong();
    return std::nullopt;
}

std::optional<QString> ResultRow::text(const QString& column) const {
    const DbValue& v = value(column);
    if (isNull(v))
        return std::nullopt;
    if (const auto* s = std::get_if<QString>(&v))
        return *s;
    if (const auto* b = std::get_if<QByteArray>(&v))
        return QString::fromUtf8(*b);
    return describeValue(v);
}

std::optional<QByteArray> ResultRow::bytes(const QString& column) const {
    const DbValue& v = value(column);
    if (isNull(v))
        return std::nullopt;
    if (const auto* b = std::get_if<QByteArray>(&v))
        return *b;
    if (const auto* s = std::get_if<QString>(&v))
        return s->toUtf8();
    // Only numbers get here; 42 becomes the two characters "42", not a binary integer.
    return describeValue(v).toUtf8();
}

bool SqliteError::isConstraint() const {
    // Tests the primary code: an extended one such as 2067 (unique constraint) would not equal
    // SQLITE_CONSTRAINT.
    return m_code == SQLITE_CONSTRAINT;
}

QString damagedFileSentence(const QString& path, int code) {
    return QStringLiteral("The clinic file ") + path + QStringLiteral(" is damaged (SQLite: ") +
           QString::fromUtf8(sqlite3_errstr(code)) +
           QStringLiteral("), so the clinic cannot open. Nothing in it was changed. Keep a copy of it, and put back "
                          "a sound copy of the clinic file, or ask for help with the damaged one.");
}

bool SqliteError::isDiskFull() const {
    return m_code == SQLITE_FULL;
}

} // namespace qv::db
