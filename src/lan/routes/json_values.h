#pragma once

// The JSON forms every converter of the reception's values shares.

#include <QJsonValue>
#include <QString>

#include <optional>

namespace qv::lan {

// The value, or JSON null when it is absent.
inline QJsonValue orNull(const std::optional<QString>& text) {
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}
inline QJsonValue orNull(const std::optional<qint64>& number) {
    return number ? QJsonValue(*number) : QJsonValue(QJsonValue::Null);
}

} // namespace qv::lan
