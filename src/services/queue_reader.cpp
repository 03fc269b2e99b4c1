#include "services/queue_reader.h"

#include "db/values.h"
#include "domain/patient_age.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QHash>
#include <QPointer>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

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

namespace {

// The kept awaiting set lives in the connection's temporary schema: the visit ids, and
// the data version of the file when the set was last known to be whole.
const QString kAwaitingSet = QStringLiteral("qv_awaiting_billing");
const QString kAwaitingSetState = QStringLiteral("qv_awaiting_billing_state");

// The SQL that makes the set right again for the visits whose ids `ids` lists (an SQL
// list over the trigger's OLD and NEW rows), as the statements of a trigger body. Written
// out with literals, since a trigger binds no values; awaitsBilling is the same rule.
QString refreshVisitsSql(const db::ClinicDatabase& d, const QString& ids) {
    const auto& visits = d.visits();
    const auto& bills = d.bills();
    const QString v = db::quoteName(visits.entityName());
    const QString b = db::quoteName(bills.entityName());
    const auto col = [](const QString& table, const db::ColumnRef& column) {
        return table + QLatin1Char('.') + db::quoteName(column.name());
    };
    return QStringLiteral("DELETE FROM %1 WHERE visit_id IN (%2); "
                          "INSERT INTO %1 (visit_id) SELECT %3 FROM %4 WHERE %3 IN (%2) AND %5 IS NULL AND %6 = '%7' "
                          "AND NOT EXISTS (SELECT 1 FROM %8 WHERE %9 = %3 AND %10 IS NULL AND %11 = '%12'); ")
        .arg(kAwaitingSet, ids, col(v, visits.id), v, col(v, visits.deletedAt), col(v, visits.status), kSigned, b,
             col(b, bills.visitId))
        .arg(col(b, bills.deletedAt), col(b, bills.status), kPaid);
}

// The first column of the first row, or nothing when there is no row.
std::optional<qint64> firstNumber(db::Transaction& tx, const QString& sql, const db::DbValues& args = {}) {
    std::optional<qint64> number;
    tx.rawSelectEach(sql, args, [&](const db::RowCursor& row) {
        if (!number)
            row.read(0, number);
    });
    return number;
}

// Fills the set with one walk and notes the data version it is whole at.
void fillAwaitingSet(db::Transaction& tx, const db::ClinicDatabase& d, qint64 version) {
    const auto& visits = d.visits();
    const db::Expr awaits = awaitsBilling(visits, d.bills());
    tx.rawStatement(QStringLiteral("DELETE FROM temp.") + kAwaitingSet);
    tx.rawStatement(QStringLiteral("INSERT INTO temp.%1 (visit_id) SELECT %2 FROM %3 WHERE ")
                            .arg(kAwaitingSet, visits.id.qualified(), db::quoteName(visits.entityName())) +
                        awaits.sql(),
                    awaits.args());
    tx.rawStatement(QStringLiteral("DELETE FROM temp.") + kAwaitingSetState);
    tx.rawStatement(QStringLiteral("INSERT INTO temp.%1 (data_version) VALUES (?)").arg(kAwaitingSetState), {version});
}

// The set, its state and the six triggers that keep it, made in one transaction.
void buildAwaitingSet(db::Transaction& tx, const db::ClinicDatabase& d, qint64 version) {
    const QString v = db::quoteName(d.visits().entityName());
    const QString b = db::quoteName(d.bills().entityName());
    const QString visitWatched = QStringLiteral("%1, %2, %3")
                                     .arg(db::quoteName(d.visits().id.name()), db::quoteName(d.visits().status.name()),
                                          db::quoteName(d.visits().deletedAt.name()));
    const QString billWatched =
        QStringLiteral("%1, %2, %3")
            .arg(db::quoteName(d.bills().visitId.name()), db::quoteName(d.bills().status.name()),
                 db::quoteName(d.bills().deletedAt.name()));
    const QString visitId = db::quoteName(d.visits().id.name());
    const QString billVisitId = db::quoteName(d.bills().visitId.name());
    struct Trigger {
        QString name, event, table, ids;
    };
    const QList<Trigger> triggers{
        {QStringLiteral("visits_insert"), QStringLiteral("INSERT"), v, QStringLiteral("NEW.") + visitId},
        {QStringLiteral("visits_update"), QStringLiteral("UPDATE OF ") + visitWatched, v,
         QStringLiteral("OLD.%1, NEW.%1").arg(visitId)},
        {QStringLiteral("visits_delete"), QStringLiteral("DELETE"), v, QStringLiteral("OLD.") + visitId},
        {QStringLiteral("bills_insert"), QStringLiteral("INSERT"), b, QStringLiteral("NEW.") + billVisitId},
        {QStringLiteral("bills_update"), QStringLiteral("UPDATE OF ") + billWatched, b,
         QStringLiteral("OLD.%1, NEW.%1").arg(billVisitId)},
        {QStringLiteral("bills_delete"), QStringLiteral("DELETE"), b, QStringLiteral("OLD.") + billVisitId},
    };
    // A row replaced on a clash of its key (INSERT OR REPLACE) is deleted without firing
    // the delete triggers unless this is on; the bill it held may have named another visit.
    tx.rawStatement(QStringLiteral("PRAGMA recursive_triggers = ON"));
    tx.transaction([&](db::Transaction& inner) {
        inner.rawStatement(QStringLiteral("CREATE TEMP TABLE %1 (visit_id TEXT)").arg(kAwaitingSet));
        inner.rawStatement(QStringLiteral("CREATE INDEX temp.%1_visit_id ON %1 (visit_id)").arg(kAwaitingSet));
        inner.rawStatement(QStringLiteral("CREATE TEMP TABLE %1 (data_version INTEGER)").arg(kAwaitingSetState));
        for (const Trigger& t : triggers)
            inner.rawStatement(QStringLiteral("CREATE TEMP TRIGGER %1_%2 AFTER %3 ON main.%4 BEGIN %5END")
                                   .arg(kAwaitingSet, t.name, t.event, t.table, refreshVisitsSql(d, t.ids)));
        fillAwaitingSet(inner, d, version);
    });
}

} // namespace

void keepAwaitingSet(db::Transaction& tx, const db::ClinicDatabase& d) {
    // Changes committed by another connection to the file raise its data version.
    const qint64 version = firstNumber(tx, QStringLiteral("PRAGMA main.data_version")).value_or(0);
    const bool built =
        firstNumber(tx, QStringLiteral("SELECT count(*) FROM sqlite_temp_master WHERE name = ?"), {kAwaitingSetState})
            .value_or(0) > 0;
    if (!built) {
        buildAwaitingSet(tx, d, version);
        return;
    }
    if (firstNumber(tx, QStringLiteral("SELECT data_version FROM temp.") + kAwaitingSetState) != version)
        tx.transaction([&](db::Transaction& inner) { fillAwaitingSet(inner, d, version); });
}

db::Expr inAwaitingSet(const db::VisitsTable& visits) {
    return db::Expr::fragment(visits.id.qualified() + QStringLiteral(" IN (SELECT visit_id FROM temp.") + kAwaitingSet +
                              QLatin1Char(')'));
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
    const db::ClinicDatabase* d = &db;
    return db.run([d](db::Transaction& tx) {
        keepAwaitingSet(tx, *d);
        return tx.count(d->visits(), inAwaitingSet(d->visits()));
    });
}

namespace {

// readAwaitingBilling, asked of the worker one turn of the UI loop later.
QCoro::Task<qint64> readAwaitingBillingNextTurn(QPointer<db::ClinicDatabase> db) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!db)
        throw std::runtime_error("The clinic's file has closed.");
    co_return co_await readAwaitingBilling(*db);
}

} // namespace

std::unique_ptr<LiveView<qint64>> watchAwaitingBilling(db::ClinicDatabase& db) {
    const QSet<QString> tables{db.visits().entityName(), db.bills().entityName()};
    db::ClinicDatabase* d = &db;
    // The first count waits one turn of the loop before it is queued: on a fresh connection
    // it builds the awaiting set, a walk of every visit, and the worker runs one job at a
    // time. What the screen's owner starts reading in the same turn (the workspace's patient
    // index, when it is first shown) is queued ahead of that walk instead of behind it.
    auto first = std::make_shared<bool>(true);
    return makeLiveView<qint64>(db, tables, [d, first] {
        if (std::exchange(*first, false))
            return readAwaitingBillingNextTurn(QPointer<db::ClinicDatabase>(d));
        return readAwaitingBilling(*d);
    });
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
        keepAwaitingSet(tx, *d);
        // Equal or missing signing times in the order of the visits' rows, as a walk of the
        // visits by signing time gives them.
        const db::OrderTerm rowOrder{db::quoteName(visits.aliasedName()) + QStringLiteral(".rowid"), false};
        return tx.selectJoined(visits, joins, db::Query(inAwaitingSet(visits), {visits.signedAt.asc(), rowOrder}));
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
