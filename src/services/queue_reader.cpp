#include "services/queue_reader.h"

#include "db/values.h"
#include "domain/patient_age.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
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
        // The set holds each awaiting visit once and nothing else: its size is the count.
        return firstNumber(tx, QStringLiteral("SELECT count(*) FROM temp.") + kAwaitingSet).value_or(0);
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

namespace {

// One awaiting visit as stored: only the columns the list shows, the name still sealed.
struct AwaitingRow {
    std::optional<QString> tokenId;
    QString doctorUserId;
    std::optional<qint64> suggestedAmountPaise;
    bool patientKnown = false;
    std::optional<QByteArray> sealedName;
    QString patientCode;
    std::optional<qint64> tokenNumber;
};

// The kept visits with their patient and token rows (tombstoned ones too), oldest signing
// first, equal or missing signing times in the order of the visits' rows. The walk starts
// from the kept set and looks each visit, patient and token up by its key, so it costs the
// awaiting visits and not the clinic's history.
QList<AwaitingRow> readAwaitingRows(db::Transaction& tx, const db::ClinicDatabase& d) {
    keepAwaitingSet(tx, d);
    const auto& visits = d.visits();
    const auto& patients = d.patients();
    const auto& tokens = d.tokens();
    const auto col = [](const QString& alias, const db::ColumnRef& column) {
        return alias + QLatin1Char('.') + db::quoteName(column.name());
    };
    // CROSS JOIN keeps the kept set as the outer loop.
    const QString sql =
        QStringLiteral("SELECT %1, %2, %3, %4 IS NOT NULL, %5, %6, %7 FROM temp.%8 AS a CROSS JOIN %9 AS v "
                       "ON %10 = a.visit_id LEFT JOIN %11 AS p ON %4 = %12 LEFT JOIN %13 AS t ON %14 = %1 "
                       "ORDER BY %15 ASC, v.rowid ASC")
            .arg(col(QStringLiteral("v"), visits.tokenId), col(QStringLiteral("v"), visits.doctorUserId),
                 col(QStringLiteral("v"), visits.suggestedAmountPaise), col(QStringLiteral("p"), patients.id),
                 col(QStringLiteral("p"), patients.name), col(QStringLiteral("p"), patients.patientCode),
                 col(QStringLiteral("t"), tokens.number), kAwaitingSet, db::quoteName(visits.entityName()))
            .arg(col(QStringLiteral("v"), visits.id), db::quoteName(patients.entityName()),
                 col(QStringLiteral("v"), visits.patientId), db::quoteName(tokens.entityName()),
                 col(QStringLiteral("t"), tokens.id), col(QStringLiteral("v"), visits.signedAt));
    QList<AwaitingRow> rows;
    tx.rawSelectEach(sql, {}, [&](const db::RowCursor& cursor) {
        AwaitingRow row;
        cursor.read(0, row.tokenId);
        row.doctorUserId = cursor.required<QString>(1);
        cursor.read(2, row.suggestedAmountPaise);
        row.patientKnown = cursor.required<qint64>(3) != 0;
        if (row.patientKnown) {
            cursor.read(4, row.sealedName);
            cursor.read(5, row.patientCode);
        }
        cursor.read(6, row.tokenNumber);
        rows << std::move(row);
    });
    return rows;
}

// The entries of rows [begin, end), each name opened; run on the pool for a long list.
QList<AwaitingConsultation> awaitingEntriesOf(std::shared_ptr<const QList<AwaitingRow>> all,
                                              const security::TenantKeys& keys, qsizetype begin, qsizetype end) {
    QList<AwaitingConsultation> list;
    list.reserve(end - begin);
    for (qsizetype i = begin; i < end; ++i) {
        const AwaitingRow& row = all->at(i);
        AwaitingConsultation entry;
        entry.tokenId = row.tokenId;
        entry.doctorUserId = row.doctorUserId;
        if (row.patientKnown) {
            entry.patientName =
                security::openFieldOr(keys, row.sealedName, kPatientCannotBeRead).value_or(kPatientCannotBeRead);
            entry.patientCode = row.patientCode;
        } else {
            entry.patientName = kPatientStillArriving;
        }
        entry.tokenNumber = row.tokenNumber;
        entry.suggestedAmountPaise = row.suggestedAmountPaise;
        list << entry;
    }
    return list;
}

// Lists up to this many are opened in place: a hop to the pool costs more than they do.
// Longer ones are opened on the pool in parts of this many, side by side.
constexpr qsizetype kOpenInPlace = 128;
constexpr qsizetype kOpenPart = 1024;

} // namespace

QCoro::Task<QList<AwaitingConsultation>> readAwaitingConsultations(db::ClinicDatabase& db, security::TenantKeys keys) {
    const db::ClinicDatabase* d = &db;
    auto reading = db.run([d](db::Transaction& tx) { return readAwaitingRows(tx, *d); });
    QList<AwaitingRow> read = co_await reading;
    const auto rows = std::make_shared<const QList<AwaitingRow>>(std::move(read));
    if (rows->size() <= kOpenInPlace)
        co_return awaitingEntriesOf(rows, keys, 0, rows->size());
    // A clinic with years of unbilled visits lists thousands: their names are opened on the
    // pool, so that the UI loop goes on meanwhile.
    QList<QFuture<QList<AwaitingConsultation>>> parts;
    for (qsizetype begin = 0; begin < rows->size(); begin += kOpenPart)
        parts << QtConcurrent::run(QThreadPool::globalInstance(), &awaitingEntriesOf, rows, keys, begin,
                                   std::min(rows->size(), begin + kOpenPart));
    QList<AwaitingConsultation> list;
    list.reserve(rows->size());
    for (QFuture<QList<AwaitingConsultation>>& part : parts) {
        co_await qCoro(part).waitForFinished();
        list += part.takeResult();
    }
    co_return list;
}

} // namespace qv::services
