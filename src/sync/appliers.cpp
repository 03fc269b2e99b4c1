#include "sync/appliers.h"

#include "security/codecs.h"
#include "sync/sync_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QVarLengthArray>

#include <cmath>
#include <limits>

namespace qv::sync {

UnknownEntityException::UnknownEntityException(const QString& entity)
    : std::runtime_error(QStringLiteral("no applier registered for \"%1\" \u2014 refusing to advance the cursor past a "
                                        "change this build cannot store")
                             .arg(entity)
                             .toStdString())
    , m_entity(entity) {}

UnknownColumnException::UnknownColumnException(const QString& entity, const QStringList& columns)
    : std::runtime_error(
          QStringLiteral("the server sent %1 for \"%2\", which this build has no column for. Add the column to the "
                         "table definitions in db/tables.h and regenerate the table code \u2014 storing the row "
                         "without it would lose data silently.")
              .arg(columns.join(QStringLiteral(", ")), entity)
              .toStdString())
    , m_entity(entity)
    , m_columns(columns) {}

UntimedChangeException::UntimedChangeException(const QString& entity)
    : std::runtime_error(QStringLiteral("a change to a stored \"%1\" row carries no updatedAt, so it cannot be told "
                                        "whether it is newer than the row \u2014 holding it back rather than "
                                        "overwrite newer data")
                             .arg(entity)
                             .toStdString())
    , m_entity(entity) {}

} // namespace qv::sync

namespace qv::sync::appliers {

QList<SyncedTable> tablesFor(const db::ClinicDatabase& db) {
    const QList<std::pair<const char*, const db::TableBase*>> kinds{
        {"clinic", &db.clinics()},
        {"user", &db.users()},
        {"doctor_profile", &db.doctorProfiles()},
        {"patient", &db.patients()},
        {"patient_flag", &db.patientFlags()},
        {"patient_consent", &db.patientConsents()},
        {"queue_session", &db.queueSessions()},
        {"token", &db.tokens()},
        {"visit", &db.visits()},
        {"prescription_item", &db.prescriptionItems()},
        {"visit_revision", &db.visitRevisions()},
        {"follow_up_mark", &db.followUpMarks()},
        {"bill", &db.bills()},
        {"bill_item", &db.billItems()},
        {"receipt", &db.receipts()},
        {"medicine_suggestion", &db.medicineSuggestions()},
        {"audit_log", &db.clinicalAuditLogs()},
    };
    QList<SyncedTable> tables;
    tables.reserve(kinds.size());
    for (const auto& [kind, table] : kinds)
        tables << SyncedTable{QString::fromLatin1(kind), table, table->tableInfo().primaryKey.value(0)};
    return tables;
}

std::optional<SyncedTable> tableFor(const db::ClinicDatabase& db, const QString& kind) {
    for (const SyncedTable& table : tablesFor(db)) {
        if (table.kind == kind)
            return table;
    }
    return std::nullopt;
}

QString camelCase(const QString& name) {
    const QStringList pieces = name.split(QLatin1Char('_'));
    QString out = pieces.first();
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString& piece = pieces[i];
        if (!piece.isEmpty())
            out += piece.first(1).toUpper() + piece.sliced(1);
    }
    return out;
}

namespace {

const QString kUpdatedAt = QStringLiteral("updated_at");
const QString kLastTokenNumber = QStringLiteral("last_token_number");
constexpr qsizetype kShapesKept = 256;

// A value's JSON text, as Qt writes it.
QString jsonText(const QJsonValue& value) {
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.sliced(1, wrapped.size() - 2));
}

// A number truncated towards zero, range-checked as a double first.
qint64 integerOf(const QJsonValue& value, const db::ColumnInfo& column) {
    constexpr qint64 kNoExact = std::numeric_limits<qint64>::min();
    const qint64 exact = value.toInteger(kNoExact);
    if (exact != kNoExact)
        return exact;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        throw PulledValueError(
            QStringLiteral("cannot store %1 in %2, which holds 64-bit integers").arg(jsonText(value), column.sqlName));
    return qint64(std::trunc(d));
}

// The column index of each payload key of a table, made once per table on each thread.
const QHash<QString, int>& columnsByPayloadKey(const db::TableInfo& info) {
    thread_local QHash<const db::TableInfo*, QHash<QString, int>> cache;
    auto found = cache.find(&info);
    if (found == cache.end()) {
        QHash<QString, int> byKey;
        for (int i = 0; i < info.columns.size(); ++i)
            byKey.insert(camelCase(info.columns[i].sqlName), i);
        found = cache.insert(&info, byKey);
    }
    return *found;
}

// The statements that write a row holding exactly a given set of payload keys, built from
// the table's descriptor.
struct RowShape {
    // Whether the row carries every column an insert needs.
    bool complete = false;
    // The key is absent: binds the row's values in order.
    QString insert;
    // The row is complete and carries its time: one statement inserts it, or updates the
    // stored row's carried columns when the pulled time is not older. Binds as insert.
    QString upsert;
    // The key is stored: sets the carried columns (none: empty), binding them in order
    // without the key, then the key, then (timed) the pulled time.
    QString update;
    QString timedUpdate;
};

// The column indices a row carries, in the order its values are bound.
using Carried = QVarLengthArray<int, 32>;

// The shape of a row: the table and the columns it carries, in order. Pulled pages repeat a
// few shapes thousands of times, so each is built once on each thread.
const RowShape& shapeOf(const db::TableInfo& info, const SyncedTable& target, const Carried& carriedColumns,
                        bool queueSession) {
    thread_local QHash<QByteArray, RowShape> cache;
    QByteArray key(reinterpret_cast<const char*>(&target.table), sizeof target.table);
    key.append(reinterpret_cast<const char*>(carriedColumns.constData()),
               qsizetype(carriedColumns.size() * sizeof(int)));
    auto found = cache.constFind(key);
    if (found != cache.constEnd())
        return *found;

    const QString table = db::quoteName(info.sqlName);
    QStringList columns;
    QStringList marks;
    QStringList upsertSets;
    QStringList updateSets;
    QSet<int> carried;
    for (const int index : carriedColumns) {
        carried.insert(index);
        const db::ColumnInfo& column = info.columns[index];
        const QString name = db::quoteName(column.sqlName);
        columns << name;
        marks << QStringLiteral("?");
        if (column.sqlName == target.keyColumn)
            continue;
        if (queueSession && column.sqlName == kLastTokenNumber) {
            upsertSets << name + QStringLiteral(" = MAX(excluded.") + name + QStringLiteral(", ") + table +
                              QLatin1Char('.') + name + QLatin1Char(')');
            updateSets << name + QStringLiteral(" = MAX(?, ") + name + QLatin1Char(')');
        } else {
            upsertSets << name + QStringLiteral(" = excluded.") + name;
            updateSets << name + QStringLiteral(" = ?");
        }
    }
    RowShape shape;
    shape.complete = true;
    for (int i = 0; i < info.columns.size(); ++i) {
        if (info.columns[i].requiredAtInsert() && !carried.contains(i))
            shape.complete = false;
    }
    shape.insert = QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") + columns.join(QStringLiteral(", ")) +
                   QStringLiteral(") VALUES (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    const QString keyName = db::quoteName(target.keyColumn);
    const QString updatedAt = db::quoteName(kUpdatedAt);
    if (!updateSets.isEmpty()) {
        shape.upsert = shape.insert + QStringLiteral(" ON CONFLICT(") + keyName + QStringLiteral(") DO UPDATE SET ") +
                       upsertSets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE excluded.") + updatedAt +
                       QStringLiteral(" >= ") + table + QLatin1Char('.') + updatedAt;
        shape.update = QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") +
                       updateSets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE ") + keyName +
                       QStringLiteral(" = ?");
        shape.timedUpdate = shape.update + QStringLiteral(" AND ") + updatedAt + QStringLiteral(" <= ?");
    }
    if (cache.size() >= kShapesKept)
        cache.clear(); // a cloud sending ever new shapes must not grow it without end
    return *cache.insert(key, shape);
}

// The text that tells whether a key is stored, per table on each thread.
const QString& storedText(const db::TableInfo& info, const SyncedTable& target) {
    thread_local QHash<const db::TableInfo*, QString> cache;
    auto found = cache.constFind(&info);
    if (found != cache.constEnd())
        return *found;
    return *cache.insert(&info, QStringLiteral("SELECT 1 FROM ") + db::quoteName(info.sqlName) +
                                    QStringLiteral(" WHERE ") + db::quoteName(target.keyColumn) +
                                    QStringLiteral(" = ?"));
}

} // namespace

QByteArray bytesValue(const QJsonValue& value) {
    if (value.isArray()) {
        QByteArray bytes;
        for (const QJsonValue& item : value.toArray()) {
            const qint64 b = item.toInteger(-1);
            if (!item.isDouble() || b < 0 || b > 255)
                throw PulledValueError(QStringLiteral("cannot read a sealed column from ") + jsonText(value));
            bytes.append(char(b));
        }
        return bytes;
    }
    if (value.isString())
        return security::base64Decode(value.toString());
    if (value.isObject()) {
        const QJsonValue text = value.toObject().value(QLatin1StringView("$b64"));
        if (text.isString())
            return security::base64Decode(text.toString());
    }
    throw PulledValueError(QStringLiteral("cannot read a sealed column from ") + jsonText(value));
}

db::DbValue sqlValue(const db::ColumnInfo& column, const QJsonValue& value) {
    if (value.isNull() || value.isUndefined())
        return {};
    switch (column.type) {
    case db::ColumnType::Blob:
        return bytesValue(value);
    case db::ColumnType::Integer:
    case db::ColumnType::Flag:
        if (value.isBool())
            return qint64(value.toBool() ? 1 : 0);
        if (value.isDouble()) {
            const qint64 n = integerOf(value, column);
            return column.type == db::ColumnType::Flag ? qint64(n != 0 ? 1 : 0) : n;
        }
        throw PulledValueError(
            QStringLiteral("cannot store %1 in %2, which holds numbers").arg(jsonText(value), column.sqlName));
    case db::ColumnType::Text:
        return value.isString() ? value.toString() : jsonText(value);
    }
    return {};
}

namespace {

// A queue session's last token number rises even when the stored row is newer and its
// update changed nothing.
void raiseLastToken(db::Transaction& tx, const db::TableInfo& info, const SyncedTable& target,
                    const db::DbValue& lastToken, const db::DbValue& key) {
    const db::DbValues raise{lastToken, key};
    tx.rawWrite(QStringLiteral("UPDATE ") + db::quoteName(info.sqlName) + QStringLiteral(" SET ") +
                    db::quoteName(kLastTokenNumber) + QStringLiteral(" = MAX(?, ") + db::quoteName(kLastTokenNumber) +
                    QStringLiteral(") WHERE ") + db::quoteName(target.keyColumn) + QStringLiteral(" = ?"),
                raise, {target.table});
}

// The indices of the columns a table's pulled rows are checked by, per table on each thread.
struct MarkedColumns {
    int key = -1;
    int updatedAt = -1;
    int deletedAt = -1;
    int syncSeq = -1;
    int lastToken = -1; // queue sessions only
};

const MarkedColumns& markedColumns(const db::TableInfo& info, const SyncedTable& target, bool queueSession) {
    thread_local QHash<const db::TableInfo*, MarkedColumns> cache;
    auto found = cache.constFind(&info);
    if (found != cache.constEnd())
        return *found;
    MarkedColumns marked;
    marked.key = info.columnIndex(target.keyColumn);
    marked.updatedAt = info.columnIndex(kUpdatedAt);
    marked.deletedAt = info.columnIndex(QStringLiteral("deleted_at"));
    marked.syncSeq = info.columnIndex(QStringLiteral("sync_seq"));
    if (queueSession)
        marked.lastToken = info.columnIndex(kLastTokenNumber);
    return *cache.insert(&info, marked);
}

void applyTo(db::Transaction& tx, const SyncedTable& target, const QJsonObject& change) {
    const QString& kind = target.kind;
    const db::TableInfo& info = target.table->tableInfo();
    const bool queueSession = kind == QLatin1String("queue_session");
    const MarkedColumns& marked = markedColumns(info, target, queueSession);
    const QHash<QString, int>& byKey = columnsByPayloadKey(info);

    const QJsonValue rowValue = change.value(QLatin1StringView("row"));
    if (!rowValue.isUndefined() && !rowValue.isNull() && !rowValue.isObject())
        throw PulledValueError(QStringLiteral("a pulled change's row is not an object"));
    const QJsonObject row = rowValue.toObject();

    // The change's own updatedAt, deletedAt (even null) and seq stand over the row's; its
    // id gives the key when the row has none. The row is read in place, never copied.
    const QJsonValue updatedAt = change.value(QLatin1StringView("updatedAt"));
    const bool changeTime = !updatedAt.isNull() && !updatedAt.isUndefined();
    const auto deletion = change.constFind(QLatin1StringView("deletedAt"));
    const bool changeDeletion = deletion != change.constEnd();
    const QJsonValue seq = change.value(QLatin1StringView("seq"));
    const bool changeSeq = !seq.isNull() && !seq.isUndefined();

    Carried carried;
    QVarLengthArray<QJsonValue, 32> pulled;
    QStringList unknown;
    bool rowHasKey = false;
    for (auto it = row.begin(); it != row.end(); ++it) {
        const auto found = byKey.constFind(it.key());
        if (found == byKey.constEnd()) {
            unknown << it.key();
            continue;
        }
        const int index = *found;
        if ((changeTime && index == marked.updatedAt) || (changeDeletion && index == marked.deletedAt) ||
            (changeSeq && index == marked.syncSeq))
            continue;
        rowHasKey = rowHasKey || index == marked.key;
        carried << index;
        pulled << it.value();
    }
    const auto carry = [&](int index, const QLatin1StringView name, const QJsonValue& value) {
        if (index < 0) {
            unknown << QString(name);
            return;
        }
        carried << index;
        pulled << value;
    };
    if (changeTime)
        carry(marked.updatedAt, QLatin1StringView("updatedAt"), updatedAt);
    if (changeDeletion)
        carry(marked.deletedAt, QLatin1StringView("deletedAt"), *deletion);
    if (changeSeq)
        carry(marked.syncSeq, QLatin1StringView("syncSeq"), seq);
    if (!rowHasKey) {
        const QJsonValue id = change.value(QLatin1StringView("id"));
        if (!id.isNull() && !id.isUndefined() && marked.key >= 0) {
            carried << marked.key;
            pulled << id;
        }
    }
    if (!unknown.isEmpty()) {
        unknown.sort();
        throw UnknownColumnException(kind, unknown);
    }

    const bool hasTime = marked.updatedAt >= 0;
    bool timed = false;
    db::DbValues values;
    values.reserve(carried.size());
    std::optional<db::DbValue> key;
    std::optional<db::DbValue> pulledTime;
    std::optional<db::DbValue> lastToken;
    for (qsizetype i = 0; i < carried.size(); ++i) {
        const int index = carried[i];
        db::DbValue value = sqlValue(info.columns[index], pulled[i]);
        if (index == marked.key) {
            key = value;
        } else if (index == marked.updatedAt) {
            timed = true;
            pulledTime = value;
        } else if (index == marked.lastToken && !db::isNull(value)) {
            lastToken = value;
        }
        values << std::move(value);
    }
    const db::TableBase* changed = target.table;
    const RowShape& shape = shapeOf(info, target, carried, queueSession);
    int updated = 0;
    if (timed && shape.complete && !shape.upsert.isEmpty()) {
        // A whole row with its time: one statement, whether the key is stored or not.
        updated = tx.rawWrite(shape.upsert, values, {changed});
        if (queueSession && updated == 0 && lastToken)
            raiseLastToken(tx, info, target, *lastToken, *key);
        return;
    }

    // Is the key stored? A row without a key is an insert, which its missing key refuses.
    bool stored = false;
    if (key && !db::isNull(*key)) {
        const db::DbValues byKeyValue{*key};
        tx.rawSelectEach(storedText(info, target), byKeyValue, [&stored](const db::RowCursor&) { stored = true; });
    }
    if (!stored) {
        // SQLite checks NOT NULL before any conflict clause: a partial row cannot be inserted
        // and is held back, as it must be when there is no row to complete.
        tx.rawWrite(shape.insert, values, {changed});
        return;
    }
    if (hasTime && !timed)
        throw UntimedChangeException(kind);

    const QString& sql = timed ? shape.timedUpdate : shape.update;
    if (sql.isEmpty())
        return;
    db::DbValues args;
    args.reserve(values.size() + 1);
    for (qsizetype i = 0; i < carried.size(); ++i) {
        if (carried[i] != marked.key)
            args << values[i];
    }
    args << *key;
    if (timed)
        args << pulledTime.value_or(db::DbValue());
    updated = tx.rawWrite(sql, args, {changed});
    if (queueSession && updated == 0 && lastToken)
        raiseLastToken(tx, info, target, *lastToken, *key);
}

} // namespace

void applyChange(db::Transaction& tx, const db::ClinicDatabase& db, const QString& kind, const QJsonObject& change) {
    const std::optional<SyncedTable> target = tableFor(db, kind);
    if (!target)
        throw UnknownEntityException(kind);
    applyTo(tx, *target, change);
}

void registerAppliers(SyncClient& client, const db::ClinicDatabase& db) {
    for (const SyncedTable& table : tablesFor(db)) {
        client.registerApplier(table.kind,
                               [table](db::Transaction& tx, const QJsonObject& change) { applyTo(tx, table, change); });
    }
    client.assertCanApply();
}

} // namespace qv::sync::appliers
