#include "sync/appliers.h"

#include "security/codecs.h"
#include "sync/sync_client.h"

#include <QJsonArray>
#include <QJsonDocument>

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

// How a pulled row is written.
enum class WriteForm : char {
    Insert = 'I',      // the key is absent
    Update = 'U',      // the key is stored; the carried columns are set
    TimedUpdate = 'T', // the same, only when the pulled time is not older
};

// The statement that writes a row holding exactly these payload keys (in the row's own
// order), built from the table's descriptor. An insert binds the row's values in order; an
// update binds the carried columns but the key, then the key, then (timed) the pulled time.
// Pulled pages repeat a few shapes thousands of times, so each text is built once per shape
// on each thread; the keys were checked against the table.
const QString& writeText(const db::TableInfo& info, const SyncedTable& target, const QJsonObject& row,
                         bool queueSession, WriteForm form) {
    thread_local QHash<QString, QString> cache;
    QString shape = info.sqlName;
    shape += QLatin1Char(char(form));
    for (auto it = row.begin(); it != row.end(); ++it) {
        shape += QLatin1Char(',');
        shape += it.key();
    }
    auto found = cache.constFind(shape);
    if (found != cache.constEnd())
        return *found;

    const QHash<QString, int>& byKey = columnsByPayloadKey(info);
    const QString table = db::quoteName(info.sqlName);
    QString sql;
    if (form == WriteForm::Insert) {
        QStringList columns;
        QStringList marks;
        for (auto it = row.begin(); it != row.end(); ++it) {
            columns << db::quoteName(info.columns[byKey.value(it.key())].sqlName);
            marks << QStringLiteral("?");
        }
        sql = QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") + columns.join(QStringLiteral(", ")) +
              QStringLiteral(") VALUES (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    } else {
        QStringList updates;
        for (auto it = row.begin(); it != row.end(); ++it) {
            const db::ColumnInfo& column = info.columns[byKey.value(it.key())];
            if (column.sqlName == target.keyColumn)
                continue;
            const QString name = db::quoteName(column.sqlName);
            if (queueSession && column.sqlName == kLastTokenNumber)
                updates << name + QStringLiteral(" = MAX(?, ") + name + QLatin1Char(')');
            else
                updates << name + QStringLiteral(" = ?");
        }
        // A row of nothing but its key changes nothing that is stored: no statement.
        if (!updates.isEmpty()) {
            sql = QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") + updates.join(QStringLiteral(", ")) +
                  QStringLiteral(" WHERE ") + db::quoteName(target.keyColumn) + QStringLiteral(" = ?");
            if (form == WriteForm::TimedUpdate)
                sql += QStringLiteral(" AND ") + db::quoteName(kUpdatedAt) + QStringLiteral(" <= ?");
        }
    }
    if (cache.size() >= kShapesKept)
        cache.clear(); // a cloud sending ever new shapes must not grow it without end
    return *cache.insert(shape, sql);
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
    if (value.isObject() && value.toObject().value(QStringLiteral("$b64")).isString())
        return security::base64Decode(value.toObject().value(QStringLiteral("$b64")).toString());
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

void applyChange(db::Transaction& tx, const db::ClinicDatabase& db, const QString& kind, const QJsonObject& change) {
    const std::optional<SyncedTable> target = tableFor(db, kind);
    if (!target)
        throw UnknownEntityException(kind);
    const db::TableInfo& info = target->table->tableInfo();

    const QJsonValue rowValue = change.value(QStringLiteral("row"));
    if (!rowValue.isUndefined() && !rowValue.isNull() && !rowValue.isObject())
        throw PulledValueError(QStringLiteral("a pulled change's row is not an object"));
    QJsonObject row = rowValue.toObject();
    const QJsonValue updatedAt = change.value(QStringLiteral("updatedAt"));
    if (!updatedAt.isNull() && !updatedAt.isUndefined())
        row.insert(QStringLiteral("updatedAt"), updatedAt);
    if (change.contains(QStringLiteral("deletedAt")))
        row.insert(QStringLiteral("deletedAt"), change.value(QStringLiteral("deletedAt")));
    const QJsonValue seq = change.value(QStringLiteral("seq"));
    if (!seq.isNull() && !seq.isUndefined())
        row.insert(QStringLiteral("syncSeq"), seq);

    const QHash<QString, int>& byKey = columnsByPayloadKey(info);
    const QString keyKey = camelCase(target->keyColumn);
    const QJsonValue id = change.value(QStringLiteral("id"));
    if (!id.isNull() && !id.isUndefined() && !row.contains(keyKey))
        row.insert(keyKey, id);

    QStringList unknown;
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (!byKey.contains(it.key()))
            unknown << it.key();
    }
    if (!unknown.isEmpty()) {
        unknown.sort();
        throw UnknownColumnException(kind, unknown);
    }

    const bool queueSession = kind == QLatin1String("queue_session");
    const bool hasTime = info.columnIndex(kUpdatedAt) >= 0;
    const bool timed = hasTime && row.contains(QStringLiteral("updatedAt"));
    db::DbValues values;
    values.reserve(row.size() + 2);
    std::optional<db::DbValue> key;
    std::optional<db::DbValue> pulledTime;
    std::optional<db::DbValue> lastToken;
    for (auto it = row.begin(); it != row.end(); ++it) {
        const db::ColumnInfo& column = info.columns[byKey.value(it.key())];
        db::DbValue value = sqlValue(column, it.value());
        if (column.sqlName == target->keyColumn)
            key = value;
        else if (column.sqlName == kUpdatedAt)
            pulledTime = value;
        if (queueSession && column.sqlName == kLastTokenNumber && !db::isNull(value))
            lastToken = value;
        values << std::move(value);
    }
    const db::TableBase* changed = target->table;

    // Is the key stored? A row without a key is an insert, which its missing key refuses.
    bool stored = false;
    if (key && !db::isNull(*key)) {
        const db::DbValues byKeyValue{*key};
        tx.rawSelectEach(storedText(info, *target), byKeyValue, [&stored](const db::RowCursor&) { stored = true; });
    }
    if (!stored) {
        // SQLite checks NOT NULL before any conflict clause: a partial row cannot be inserted
        // and is held back, as it must be when there is no row to complete.
        tx.rawWrite(writeText(info, *target, row, queueSession, WriteForm::Insert), values, {changed});
        return;
    }
    if (hasTime && !timed)
        throw UntimedChangeException(kind);

    const QString& sql =
        writeText(info, *target, row, queueSession, timed ? WriteForm::TimedUpdate : WriteForm::Update);
    if (sql.isEmpty())
        return;
    db::DbValues args;
    args.reserve(values.size() + 1);
    qsizetype at = 0;
    for (auto it = row.begin(); it != row.end(); ++it, ++at) {
        if (info.columns[byKey.value(it.key())].sqlName != target->keyColumn)
            args << values[at];
    }
    args << *key;
    if (timed)
        args << pulledTime.value_or(db::DbValue());
    const int updated = tx.rawWrite(sql, args, {changed});

    // The number rises even when the stored row is newer and the update changed nothing.
    if (queueSession && updated == 0 && lastToken) {
        const db::DbValues raise{*lastToken, *key};
        tx.rawWrite(QStringLiteral("UPDATE ") + db::quoteName(info.sqlName) + QStringLiteral(" SET ") +
                        db::quoteName(kLastTokenNumber) + QStringLiteral(" = MAX(?, ") +
                        db::quoteName(kLastTokenNumber) + QStringLiteral(") WHERE ") +
                        db::quoteName(target->keyColumn) + QStringLiteral(" = ?"),
                    raise, {changed});
    }
}

void registerAppliers(SyncClient& client, const db::ClinicDatabase& db) {
    for (const SyncedTable& table : tablesFor(db)) {
        client.registerApplier(table.kind,
                               [database = &db, kind = table.kind](db::Transaction& tx, const QJsonObject& change) {
                                   applyChange(tx, *database, kind, change);
                               });
    }
    client.assertCanApply();
}

} // namespace qv::sync::appliers
