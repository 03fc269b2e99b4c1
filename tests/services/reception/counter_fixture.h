/*
 * Runs the counter's services over the clinic database of its base fixture and wraps them in
 * blocking helpers. A test stores users, profiles and other rows straight into the tables, calls
 * an operation on `counter`, then reads back the tokens, sessions, audit entries and queued
 * changes it left. The counter and its enqueue both take their time from `now`, so a test moves
 * time by assigning that member. A refusal thrown inside a task comes back as a value, and JSON
 * objects are reduced to key sets for comparing payloads.
 */
#pragma once

// A clinic file with a counter over it: test keys, a clock the test sets, and reads of what
// the counter stored and queued.

#include "services/clinic_fixture.h"
#include "services/reception/counter.h"

#include <QJsonDocument>
#include <QSet>

namespace qv::test {

// The refusal a task ends with; nothing when it ends otherwise.
template <typename T> std::optional<services::CounterError> refusalOf(QCoro::Task<T> task) {
    // Nothing but a CounterError is caught. Another exception passes on to the test, so a failure
    // is not mistaken for a task that went through.
    try {
        qv::test::waitFor(std::move(task));
    } catch (const services::CounterError& error) {
        return error;
    }
    return std::nullopt;
}

// The task is moved into a QCoro::Task, which selects the overload above. The argument is used up
// by the call.
template <typename T> std::optional<services::CounterError> refusalOf(async::OwnedTask<T> task) {
    return refusalOf(QCoro::Task<T>(std::move(task)));
}

inline QSet<QString> keysOf(const QJsonObject& object) {
    const QStringList keys = object.keys();
    return QSet<QString>(keys.begin(), keys.end());
}

// Latin-1 is enough for the field names given here; a set makes the comparison with `keysOf`
// independent of order.
inline QSet<QString> keySet(std::initializer_list<const char*> names) {
    QSet<QString> out;
    for (const char* name : names)
        out.insert(QString::fromLatin1(name));
    return out;
}

// The ids of patients (the counter's values or the index's rows), in order.
template <typename Patients> QStringList idsOf(const Patients& patients) {
    QStringList ids;
    for (const auto& patient : patients)
        ids << patient.id;
    return ids;
}

// Members are built in the order they are declared: `clock` reads `now`, `enqueue` needs `clock`,
// and `counter` needs both, so the order must stay. The clock captures `this`, so a copied or
// moved fixture would go on reading the `now` of the old one.
struct CounterFixture : ClinicFixture {
    // Milliseconds since 1970, which is 08:53:20 UTC on 9 October 2025. Tests that leave it alone
    // therefore expect bill numbers of the year 2025.
    qint64 now = 1'760'000'000'000;
    sync::Clock clock = [this] { return now; };
    sync::Enqueue enqueue{db, clock};
    services::ReceptionServices counter{services::ReceptionInputs{.db = &db,
                                                                  .keys = clinicKeys(),
                                                                  .tenantId = kTenant,
                                                                  .clinicCode = QStringLiteral("SUN"),
                                                                  .clinicName = QStringLiteral("Sunrise Clinic"),
                                                                  .enqueue = enqueue,
                                                                  .clock = clock}};

    // The queued changes but the audit rows' own, in queue order.
    QList<db::OutboxData> outboxRows() {
        const auto& outbox = db.outbox();
        return qv::test::waitFor(db.select(
            outbox, db::Query(outbox.entity.ne(QStringLiteral("audit_log")), QList<db::OrderTerm>{outbox.id.asc()})));
    }
    static QJsonObject payloadOf(const db::OutboxData& row) {
        return QJsonDocument::fromJson(row.payload.toUtf8()).object();
    }
    QList<db::ClinicalAuditLog> auditRows() {
        const auto& logs = db.clinicalAuditLogs();
        return qv::test::waitFor(db.select(logs, db::Query({}, QList<db::OrderTerm>{logs.at.asc()})));
    }
    QList<db::Token> tokenRows() {
        const auto& tokens = db.tokens();
        return qv::test::waitFor(db.select(tokens, db::Query({}, QList<db::OrderTerm>{tokens.number.asc()})));
    }
    db::Token tokenRow(const QString& id) {
        const auto& tokens = db.tokens();
        return qv::test::waitFor(db.selectOne(tokens, db::Query(tokens.id.eq(id))));
    }
    QList<db::QueueSession> sessionRows() { return qv::test::waitFor(db.select(db.queueSessions())); }

    // The name is stored sealed, under the fixture's keys unless `under` gives others. The roles
    // are stored as the text passed in, and the username is the id.
    void user(const QString& id, const QString& name, const QString& roles, bool active = true,
              std::optional<qint64> deletedAt = std::nullopt,
              std::optional<security::TenantKeys> under = std::nullopt) {
        auto row = syncedRow<db::User>(id, deletedAt);
        row.name = seal(name, under ? *under : keys);
        row.username = id;
        row.passwordHash = QStringLiteral("x");
        row.roles = roles;
        row.granted = QStringLiteral("[]");
        row.revoked = QStringLiteral("[]");
        row.active = active;
        row.createdAt = 1;
        qv::test::waitFor(db.insert(db.users(), row));
    }
    void profile(const QString& userId, std::optional<QString> department, std::optional<qint64> deletedAt = {}) {
        db::DoctorProfile row;
        row.userId = userId;
        row.tenantId = kTenant;
        row.department = department;
        row.updatedAt = 1;
        row.deletedAt = deletedAt;
        qv::test::waitFor(db.insert(db.doctorProfiles(), row));
    }
};

} // namespace qv::test
