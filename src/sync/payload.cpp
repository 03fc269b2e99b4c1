#include "sync/payload.h"

#include "sync/appliers.h"

#include <QJsonDocument>

namespace qv::sync {

QJsonValue payloadValue(const db::DbValue& value) {
    return std::visit(
        [](const auto& v) -> QJsonValue {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>)
                return QJsonValue(QJsonValue::Null);
            else if constexpr (std::is_same_v<V, QByteArray>)
                return QJsonObject{{QStringLiteral("$b64"), QString::fromLatin1(v.toBase64())}};
            else
                return QJsonValue(v); // qint64 stays an integer: a double would round beyond 2^53
        },
        value);
}

QJsonObject columnsPayload(const QMap<QString, db::DbValue>& columns) {
    QJsonObject payload;
    for (auto it = columns.begin(); it != columns.end(); ++it)
        payload.insert(appliers::camelCase(it.key()), payloadValue(it.value()));
    return payload;
}

QJsonObject rowPayload(const QString& kind, const QMap<QString, db::DbValue>& stored) {
    QMap<QString, db::DbValue> row = stored;
    // A change carries its own updatedAt and deletedAt; sync_seq is only ever set from
    // pulled changes; a user's last sign-in time stays on this computer.
    row.remove(QStringLiteral("updated_at"));
    row.remove(QStringLiteral("deleted_at"));
    row.remove(QStringLiteral("sync_seq"));
    if (kind == QLatin1String("user"))
        row.remove(QStringLiteral("last_seen_at"));
    return columnsPayload(row);
}

QJsonObject rowPayload(const QString& kind, const db::ResultRow& row) {
    return rowPayload(kind, row.toMap());
}

QString payloadText(const QJsonObject& payload) {
    return QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
}

} // namespace qv::sync
