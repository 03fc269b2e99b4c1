#include "services/queue_reader.h"

#include "db/values.h"
#include "domain/patient_age.h"

#include <QDateTime>
#include <QHash>

namespace qv::services {

namespace {

const QString kSigned = QStringLiteral("SIGNED");
const QString kPaid = QStringLiteral("PAID");

// What one queue read takes from the database, read in one worker job.
struct QueueData {
    QList<db::Token> tokens;
    QHash<QString, db::Patient> patients;
    QList<db::PatientFlag> flags; // of the queue's patients only
};

QueueData readQueueData(db::Transaction& tx, const db::ClinicDatabase& d, const QString& doctorUserId,
                        const QString& sessionDate) {
    QueueData data;
    const auto& sessions = d.queueSessions();
    QStringList sessionIds;
    for (const db::QueueSession& session :
         tx.select(sessions, db::Query(sessions.doctorUserId.eq(doctorUserId) && sessions.sessionDate.eq(sessionDate) &&
                                       sessions.deletedAt.isNull())))
        sessionIds << session.id;
    if (sessionIds.isEmpty())
        return data;

    const auto& tokens = d.tokens();
    data.tokens = tx.select(
        tokens, db::Query(tokens.sessionId.in(sessionIds) && tokens.deletedAt.isNull(), {tokens.number.asc()}));
    if (data.tokens.isEmpty())
        return data;

    QStringList patientIds;
    for (const db::Token& token : data.tokens) {
        if (!patientIds.contains(token.patientId))
            patientIds << token.patientId;
    }
    const auto& patients = d.patients();
    for (db::Patient& patient : tx.select(patients, db::Query(patients.id.in(patientIds))))
        data.patients.insert(patient.id, std::move(patient));
    const auto& flags = d.patientFlags();
    data.flags = tx.select(flags, db::Query(flags.patientId.in(patientIds) && flags.deletedAt.isNull()));
    return data;
}

QueueRow queueRowOf(const db::Token& token, const db::Patient& patient, const QStringList& flagLabels,
                    const security::TenantKeys& keys, qint64 nowMs) {
    const std::optional<domain::TokenStatus> status = domain::tokenStatusFromWire(token.status);
    if (!status) {
        throw db::RowReadError(QStringLiteral("Token %1 holds the status \"%2\", which this computer does not know.")
                                   .arg(token.number)
                                   .arg(token.status));
    }
    QueueRow row;
    row.tokenId = token.id;
    row.number = token.number;
    row.status = *status;
    row.name = security::openField(keys, patient.name).value_or(QString());
    row.patientCode = patient.patientCode;
    row.patientId = patient.id;
    if (const std::optional<QString> complaint = security::openField(keys, token.complaintText)) {
        const QString trimmed = complaint->trimmed();
        if (!trimmed.isEmpty())
            row.complaint = trimmed;
    }
    row.ageYears = patient.ageYears;
    const std::optional<QString> dob = security::openField(keys, patient.dob);
    if (const std::optional<domain::PatientAge> age = domain::ageFromDob(dob, nowMs))
        row.ageText = domain::formatAge(*age);
    else
        row.ageText = domain::formatAge(domain::AgeYears(patient.ageYears), domain::AgeMonths(patient.ageMonths));
    row.gender = patient.gender;
    row.flagLabels = flagLabels;
    return row;
}

} // namespace

std::optional<QString> QueueRow::ageLabel() const {
    return domain::shortAgeLabel(ageText, ageYears);
}

db::Expr awaitsBilling(const db::VisitsTable& visits, const db::BillsTable& bills) {
    const db::Expr paidBill = bills.visitId.eq(visits.id) && bills.deletedAt.isNull() && bills.status.eq(kPaid);
    QString from = db::quoteName(bills.entityName());
    if (bills.alias())
        from += QStringLiteral(" AS ") + db::quoteName(*bills.alias());
    const db::Expr noPaidBill = db::Expr::fragment(QStringLiteral("NOT EXISTS (SELECT 1 FROM ") + from +
                                                       QStringLiteral(" WHERE ") + paidBill.sql() + QLatin1Char(')'),
                                                   paidBill.args());
    return visits.deletedAt.isNull() && visits.status.eq(kSigned) && noPaidBill;
}

QCoro::Task<QList<QueueRow>> readQueue(db::ClinicDatabase& db, security::TenantKeys keys, QString doctorUserId,
                                       QString sessionDate, std::optional<qint64> nowMs) {
    const qint64 now = nowMs ? *nowMs : QDateTime::currentMSecsSinceEpoch();
    const db::ClinicDatabase* d = &db;
    auto reading = db.run([d, doctorUserId, sessionDate](db::Transaction& tx) {
        return readQueueData(tx, *d, doctorUserId, sessionDate);
    });
    const QueueData data = co_await reading;

    QHash<QString, QStringList> labelsByPatient;
    for (const db::PatientFlag& flag : data.flags)
        labelsByPatient[flag.patientId] << security::openField(keys, flag.label).value_or(QString());

    QList<QueueRow> rows;
    rows.reserve(data.tokens.size());
    for (const db::Token& token : data.tokens) {
        const auto patient = data.patients.constFind(token.patientId);
        if (patient == data.patients.constEnd())
            continue; // the patient row has not arrived yet
        rows << queueRowOf(token, *patient, labelsByPatient.value(token.patientId), keys, now);
    }
    co_return rows;
}

std::unique_ptr<LiveView<QList<QueueRow>>> watchQueue(db::ClinicDatabase& db, security::TenantKeys keys,
                                                      QString doctorUserId, QString sessionDate) {
    const QSet<QString> tables{db.tokens().entityName(),        db.patients().entityName(),
                               db.queueSessions().entityName(), db.patientFlags().entityName(),
                               db.visits().entityName(),        db.bills().entityName(),
                               db.billItems().entityName()};
    db::ClinicDatabase* d = &db;
    return makeLiveView<QList<QueueRow>>(
        db, tables, [d, keys, doctorUserId, sessionDate] { return readQueue(*d, keys, doctorUserId, sessionDate); });
}

QCoro::Task<qint64> readAwaitingBilling(db::ClinicDatabase& db) {
    return db.count(db.visits(), awaitsBilling(db.visits(), db.bills()));
}

std::unique_ptr<LiveView<qint64>> watchAwaitingBilling(db::ClinicDatabase& db) {
    const QSet<QString> tables{db.visits().entityName(), db.bills().entityName()};
    db::ClinicDatabase* d = &db;
    return makeLiveView<qint64>(db, tables, [d] { return readAwaitingBilling(*d); });
}

QCoro::Task<QList<AwaitingConsultation>> readAwaitingConsultations(db::ClinicDatabase& db, security::TenantKeys keys) {
    const db::ClinicDatabase* d = &db;
    // The visits with their patient and token rows (tombstoned ones too), in one query.
    auto reading = db.run([d](db::Transaction& tx) {
        const auto& visits = d->visits();
        const auto& patients = d->patients();
        const auto& tokens = d->tokens();
        const QList<db::Join> joins{{db::JoinKind::Left, &patients, patients.id.eq(visits.patientId)},
                                    {db::JoinKind::Left, &tokens, tokens.id.eq(visits.tokenId)}};
        return tx.selectJoined(visits, joins, db::Query(awaitsBilling(visits, d->bills()), {visits.signedAt.asc()}));
    });
    const QList<db::ResultRow> joined = co_await reading;

    QList<AwaitingConsultation> list;
    list.reserve(joined.size());
    for (const db::ResultRow& result : joined) {
        const db::Visit visit = db.visits().readRow(result, db.visits().aliasedName());
        const std::optional<db::Patient> patient = db.patients().readRowIfPresent(result, db.patients().aliasedName());
        const std::optional<db::Token> token = db.tokens().readRowIfPresent(result, db.tokens().aliasedName());
        AwaitingConsultation entry;
        entry.tokenId = visit.tokenId;
        entry.doctorUserId = visit.doctorUserId;
        if (patient) {
            entry.patientName =
                security::openFieldOr(keys, patient->name, kPatientCannotBeRead).value_or(kPatientCannotBeRead);
            entry.patientCode = patient->patientCode;
        } else {
            entry.patientName = kPatientStillArriving;
        }
        if (token)
            entry.tokenNumber = token->number;
        entry.suggestedAmountPaise = visit.suggestedAmountPaise;
        list << entry;
    }
    co_return list;
}

} // namespace qv::services
