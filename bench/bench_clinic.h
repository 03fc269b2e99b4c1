// The clinic file of the benchmark programs that need a large clinic: its identity and
// staff, and patients as a clinic has them, sealed with a fixed test key: varied names in
// several scripts, Indian mobile numbers written the ways staff type them, half with a date
// of birth and address, half with an age.
#pragma once

#include "db/database.h"
#include "db/device_state_store.h"
#include "db/tables.h"
#include "security/field_crypto.h"

#include <QCoroTask>
#include <QList>
#include <QRandomGenerator>
#include <QStringList>
#include <QVariantMap>

namespace qv::bench {

inline security::TenantKeys testKeys() {
    return security::parseIssuedKeys(
        QVariantMap{{QStringLiteral("data"), QString::fromLatin1(QByteArray(32, 'd').toBase64())},
                    {QStringLiteral("index"), QString::fromLatin1(QByteArray(32, 'i').toBase64())}});
}

inline QString nameFor(QRandomGenerator& random) {
    static const QStringList words = {"Asha",
                                      "Ravi",
                                      "Kumar",
                                      "Sharma",
                                      "Priya",
                                      "Meera",
                                      "Rao",
                                      "Iyer",
                                      "Das",
                                      "Nair",
                                      "Singh",
                                      "Patel",
                                      "Gupta",
                                      "Reddy",
                                      "Joshi",
                                      "Khan",
                                      "Fatima",
                                      "Anil",
                                      "Sunita",
                                      "Vijay",
                                      "Lakshmi",
                                      "Devi",
                                      "Arjun",
                                      "Kavya",
                                      "Rohan",
                                      "Sneha",
                                      "Zoë",
                                      "Ångström",
                                      QString::fromUtf8("रवि"),
                                      QString::fromUtf8("प्रिया"),
                                      QString::fromUtf8("குமார்"),
                                      "Mohan"};
    const int count = 1 + int(random.bounded(4));
    QStringList parts;
    for (int i = 0; i < count; ++i)
        parts << words[int(random.bounded(words.size()))];
    return parts.join(u' ');
}

inline QString mobileFor(QRandomGenerator& random) {
    const QString digits = QString::number(6 + random.bounded(4)) +
                           QStringLiteral("%1").arg(random.bounded(1000000000), 9, 10, QChar(u'0'));
    if (random.bounded(3) == 0)
        return QStringLiteral("+91 ") + digits.left(5) + u' ' + digits.mid(5);
    return digits;
}

// Patient number i (from 0) of the clinic, its sealed columns sealed with keys.
inline db::Patient sealedPatient(QRandomGenerator& random, const security::TenantKeys& keys, const QString& tenant,
                                 int i) {
    db::Patient p;
    p.tenantId = tenant;
    p.updatedAt = 1;
    p.id = QStringLiteral("patient-%1").arg(i);
    p.sequence = i + 1;
    p.patientCode = QStringLiteral("QV-%1").arg(i + 1, 6, 10, QChar(u'0'));
    const QString mobile = mobileFor(random);
    p.mobile = *security::sealField(keys, mobile);
    p.mobileBi = *security::blindIndex(keys, mobile);
    p.name = *security::sealField(keys, nameFor(random));
    if (random.bounded(2) == 0) {
        p.dob = security::sealField(keys, QStringLiteral("%1-%2-%3")
                                              .arg(1940 + random.bounded(80))
                                              .arg(1 + random.bounded(12), 2, 10, QChar(u'0'))
                                              .arg(1 + random.bounded(28), 2, 10, QChar(u'0')));
        p.address = security::sealField(keys, QStringLiteral("%1, MG Road, Bengaluru").arg(random.bounded(500)));
    } else {
        p.ageYears = random.bounded(90);
    }
    p.source = QStringLiteral("DESKTOP");
    p.createdAt = 1;
    return p;
}

// A staff account of the clinic: its name sealed with keys, active, with the roles given
// (a JSON array of role words) and no grants or revocations.
inline db::User staffAccount(const security::TenantKeys& keys, const QString& tenant, const QString& id,
                             const QString& name, const QString& roles) {
    db::User u;
    u.tenantId = tenant;
    u.updatedAt = 1;
    u.id = id;
    u.name = *security::sealField(keys, name);
    u.username = id;
    u.passwordHash = QStringLiteral("x");
    u.roles = roles;
    u.active = true;
    u.granted = QStringLiteral("[]");
    u.revoked = QStringLiteral("[]");
    u.createdAt = 1;
    return u;
}

// Begins a clinic's file: the clinic's identity, saved at nowMs, and its staff accounts.
inline QCoro::Task<void> startClinic(db::ClinicDatabase& database, db::ClinicIdentity identity, QList<db::User> staff,
                                     qint64 nowMs) {
    db::DeviceStateStore state(database, [nowMs] { return nowMs; });
    co_await state.saveIdentity(std::move(identity));
    for (const db::User& account : staff)
        co_await database.insert(database.users(), account);
}

} // namespace qv::bench
