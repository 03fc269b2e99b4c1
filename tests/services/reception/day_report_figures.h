#pragma once

// Reading a day report as the tablets receive it: the headline figures, a made figure to
// compare them with, and the pharmacist or doctor entries by user, for the route's tests.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariantMap>

namespace qv::test {

// The entries of a list by their userId.
inline QHash<QString, QJsonObject> byUser(const QJsonValue& list) {
    QHash<QString, QJsonObject> out;
    for (const QJsonValue& entry : list.toArray())
        out.insert(entry.toObject().value(QStringLiteral("userId")).toString(), entry.toObject());
    return out;
}

// The headline figures a report should show.
inline QJsonObject figures(qint64 bills, qint64 paid, qint64 collected, qint64 unpaid, const QVariantMap& modes) {
    return QJsonObject{{QStringLiteral("bills"), bills},
                       {QStringLiteral("paidBills"), paid},
                       {QStringLiteral("collectedPaise"), collected},
                       {QStringLiteral("unpaidPaise"), unpaid},
                       {QStringLiteral("byMode"), QJsonObject::fromVariantMap(modes)}};
}

// The headline figures of a report, without its entries.
inline QJsonObject headline(const QJsonObject& report) {
    QJsonObject out;
    for (const char* key : {"bills", "paidBills", "collectedPaise", "unpaidPaise", "byMode"})
        out.insert(QLatin1String(key), report.value(QLatin1String(key)));
    return out;
}

} // namespace qv::test
