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

// The kept awaiting visits live in the connection's temporary schema: one entry per visit
// with what the awaiting list and the pharmacy's billing queue show of it (sealed values
// still sealed), and the data version of the file when the entries were last known whole.
const QString kAwaitingSet = QStringLiteral("qv_awaiting_billing");
const QString kAwaitingSetState = QStringLiteral("qv_awaiting_billing_state");

// The entry's columns, in the order both the fill and readKeptAwaiting use.
const QString kEntryColumns = QStringLiteral(
    "visit_id, visit_row, signed_at, created_at, patient_id, token_id, doctor_user_id, suggested_amount_paise, "
    "diagnosis, notes, follow_up_date, medicine_count, patient_known, patient_name, patient_code, token_number");

// The statement that inserts the entries of the visits that await billing, among those
// `within` selects when given (an SQL condition on the visits as "v"). Written out with
// literals, since a trigger binds no values; awaitsBilling is the same rule.
QString insertEntriesSql(const db::ClinicDatabase& d, const QString& within) {
    const auto& visits = d.visits();
    const auto& bills = d.bills();
    const auto& patients = d.patients();
    const auto& tokens = d.tokens();
    const auto& items = d.prescriptionItems();
    const auto col = [](const char* alias, const db::ColumnRef& column) {
        return QLatin1String(alias) + QLatin1Char('.') + db::quoteName(column.name());
    };
    const QString values = QStringList{col("v", visits.id),
                                       QStringLiteral("v.rowid"),
                                       col("v", visits.signedAt),
                                       col("v", visits.createdAt),
                                       col("v", visits.patientId),
                                       col("v", visits.tokenId),
                                       col("v", visits.doctorUserId),
                                       col("v", visits.suggestedAmountPaise),
                                       col("v", visits.diagnosis),
                                       col("v", visits.notes),
                                       col("v", visits.followUpDate),
                                       QStringLiteral("(SELECT count(*) FROM %1 AS i WHERE %2 = %3 AND %4 IS NULL)")
                                           .arg(db::quoteName(items.entityName()), col("i", items.visitId),
                                                col("v", visits.id), col("i", items.deletedAt)),
                                       col("p", patients.id) + QStringLiteral(" IS NOT NULL"),
                                       col("p", patients.name),
                                       col("p", patients.patientCode),
                                       col("t", tokens.number)}
                               .join(QStringLiteral(", "));
    const QString from = QStringLiteral("%1 AS v LEFT JOIN %2 AS p ON %3 = %4 LEFT JOIN %5 AS t ON %6 = %7")
                             .arg(db::quoteName(visits.entityName()), db::quoteName(patients.entityName()),
                                  col("p", patients.id), col("v", visits.patientId), db::quoteName(tokens.entityName()),
                                  col("t", tokens.id), col("v", visits.tokenId));
    const QString awaits =
        QStringLiteral("%1 IS NULL AND %2 = '%3' AND NOT EXISTS (SELECT 1 FROM %4 AS b WHERE %5 = %6 AND %7 IS NULL "
                       "AND %8 = '%9')")
            .arg(col("v", visits.deletedAt), col("v", visits.status), kSigned, db::quoteName(bills.entityName()),
                 col("b", bills.visitId), col("v", visits.id), col("b", bills.deletedAt), col("b", bills.status),
                 kPaid);
    return QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %4 WHERE ")
               .arg(kAwaitingSet, kEntryColumns, values, from) +
           (within.isEmpty() ? QString() : within + QStringLiteral(" AND ")) + awaits;
}

// The SQL that makes the entries right again for the visits whose ids `ids` gives (an SQL
// list over the trigger's OLD and NEW rows, or a query of visit ids), as the statements of a
// trigger body: delete them, then insert those that await billing, each once.
QString refreshVisitsSql(const db::ClinicDatabase& d, const QString& ids) {
    return QStringLiteral("DELETE FROM %1 WHERE visit_id IN (%2); ").arg(kAwaitingSet, ids) +
           insertEntriesSql(d, QStringLiteral("v.%1 IN (%2)").arg(db::quoteName(d.visits().id.name()), ids)) +
           QStringLiteral("; ");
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

// Fills the entries with one walk and notes the data version they are whole at.
void fillAwaitingSet(db::Transaction& tx, const db::ClinicDatabase& d, qint64 version) {
    // The entries' table is the temporary schema's own: no table of the file has its name.
    tx.rawStatement(QStringLiteral("DELETE FROM temp.") + kAwaitingSet);
    tx.rawStatement(insertEntriesSql(d, QString()));
    tx.rawStatement(QStringLiteral("DELETE FROM temp.") + kAwaitingSetState);
    tx.rawStatement(QStringLiteral("INSERT INTO temp.%1 (data_version) VALUES (?)").arg(kAwaitingSetState), {version});
}

// The entries, their state and the triggers that keep them, made in one transaction. An
// entry shows its visit, the visit's patient and token rows, its live prescription items and
// its bills: a write of any of them refreshes the entries of the visits it touches.
void buildAwaitingSet(db::Transaction& tx, const db::ClinicDatabase& d, qint64 version) {
    const auto name = [](const db::TableBase& table) { return db::quoteName(table.entityName()); };
    const auto watched = [](std::initializer_list<const db::ColumnRef*> columns) {
        QStringList names;
        for (const db::ColumnRef* column : columns)
            names << db::quoteName(column->name());
        return QStringLiteral("UPDATE OF ") + names.join(QStringLiteral(", "));
    };
    const auto& visits = d.visits();
    const auto& bills = d.bills();
    const auto& patients = d.patients();
    const auto& tokens = d.tokens();
    const auto& items = d.prescriptionItems();
    const QString visitId = db::quoteName(visits.id.name());
    const QString billVisitId = db::quoteName(bills.visitId.name());
    const QString itemVisitId = db::quoteName(items.visitId.name());
    // The visits of a patient or a token, found through the visits' reading indexes.
    const auto visitsOf = [&](const db::ColumnRef& column, const QString& rows) {
        return QStringLiteral("SELECT %1 FROM %2 WHERE %3 IN (%4)")
            .arg(visitId, name(visits), db::quoteName(column.name()), rows);
    };
    const QString patientId = db::quoteName(patients.id.name());
    const QString tokenId = db::quoteName(tokens.id.name());
    struct Trigger {
        QString name, event, table, ids;
    };
    const QList<Trigger> triggers{
        {QStringLiteral("visits_insert"), QStringLiteral("INSERT"), name(visits), QStringLiteral("NEW.") + visitId},
        {QStringLiteral("visits_update"), QStringLiteral("UPDATE"), name(visits),
         QStringLiteral("OLD.%1, NEW.%1").arg(visitId)},
        {QStringLiteral("visits_delete"), QStringLiteral("DELETE"), name(visits), QStringLiteral("OLD.") + visitId},
        {QStringLiteral("bills_insert"), QStringLiteral("INSERT"), name(bills), QStringLiteral("NEW.") + billVisitId},
        {QStringLiteral("bills_update"), watched({&bills.visitId, &bills.status, &bills.deletedAt}), name(bills),
         QStringLiteral("OLD.%1, NEW.%1").arg(billVisitId)},
        {QStringLiteral("bills_delete"), QStringLiteral("DELETE"), name(bills), QStringLiteral("OLD.") + billVisitId},
        {QStringLiteral("items_insert"), QStringLiteral("INSERT"), name(items), QStringLiteral("NEW.") + itemVisitId},
        {QStringLiteral("items_update"), watched({&items.visitId, &items.deletedAt}), name(items),
         QStringLiteral("OLD.%1, NEW.%1").arg(itemVisitId)},
        {QStringLiteral("items_delete"), QStringLiteral("DELETE"), name(items), QStringLiteral("OLD.") + itemVisitId},
        {QStringLiteral("patients_insert"), QStringLiteral("INSERT"), name(patients),
         visitsOf(visits.patientId, QStringLiteral("NEW.") + patientId)},
        {QStringLiteral("patients_update"), watched({&patients.id, &patients.name, &patients.patientCode}),
         name(patients), visitsOf(visits.patientId, QStringLiteral("OLD.%1, NEW.%1").arg(patientId))},
        {QStringLiteral("patients_delete"), QStringLiteral("DELETE"), name(patients),
         visitsOf(visits.patientId, QStringLiteral("OLD.") + patientId)},
        {QStringLiteral("tokens_insert"), QStringLiteral("INSERT"), name(tokens),
         visitsOf(visits.tokenId, QStringLiteral("NEW.") + tokenId)},
        {QStringLiteral("tokens_update"), watched({&tokens.id, &tokens.number}), name(tokens),
         visitsOf(visits.tokenId, QStringLiteral("OLD.%1, NEW.%1").arg(tokenId))},
        {QStringLiteral("tokens_delete"), QStringLiteral("DELETE"), name(tokens),
         visitsOf(visits.tokenId, QStringLiteral("OLD.") + tokenId)},
    };
    // A row replaced on a clash of its key (INSERT OR REPLACE) is deleted without firing
    // the delete triggers unless this is on; the bill it held may have named another visit.
    tx.rawStatement(QStringLiteral("PRAGMA recursive_triggers = ON"));
    tx.transaction([&](db::Transaction& inner) {
        inner.rawStatement(QStringLiteral("CREATE TEMP TABLE %1 (%2)").arg(kAwaitingSet, kEntryColumns));
        inner.rawStatement(QStringLiteral("CREATE INDEX temp.%1_visit_id ON %1 (visit_id)").arg(kAwaitingSet));
        // The two orders readKeptAwaiting reads in, so that thousands of entries are walked
        // in order rather than sorted at each read.
        inner.rawStatement(
            QStringLiteral("CREATE INDEX temp.%1_list_order ON %1 (signed_at, visit_row)").arg(kAwaitingSet));
        inner.rawStatement(QStringLiteral("CREATE INDEX temp.%1_queue_order ON %1 (signed_at, created_at, visit_id)")
                               .arg(kAwaitingSet));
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

QList<KeptAwaitingVisit> readKeptAwaiting(db::Transaction& tx, const db::ClinicDatabase& d, AwaitingUse use) {
    keepAwaitingSet(tx, d);
    const bool list = use == AwaitingUse::awaitingList;
    const QString orderBy =
        list ? QStringLiteral("signed_at, visit_row") : QStringLiteral("signed_at, created_at, visit_id");
    // The list sorts only what it shows: the sealed diagnosis and notes stay in the table.
    const QString columns = list ? QString(kEntryColumns)
                                       .replace(QStringLiteral("diagnosis, notes, follow_up_date, medicine_count"),
                                                QStringLiteral("NULL, NULL, NULL, 0"))
                                 : kEntryColumns;
    QList<KeptAwaitingVisit> kept;
    tx.rawSelectEach(QStringLiteral("SELECT %1 FROM temp.%2 ORDER BY %3").arg(columns, kAwaitingSet, orderBy), {},
                     [&kept](const db::RowCursor& row) {
                         KeptAwaitingVisit entry;
                         entry.visitId = row.required<QString>(0);
                         row.read(2, entry.signedAt);
                         entry.patientId = row.required<QString>(4);
                         row.read(5, entry.tokenId);
                         entry.doctorUserId = row.required<QString>(6);
                         row.read(7, entry.suggestedAmountPaise);
                         row.read(8, entry.diagnosis);
                         row.read(9, entry.notes);
                         row.read(10, entry.followUpDate);
                         entry.medicineCount = row.required<qint64>(11);
                         entry.patientKnown = row.required<qint64>(12) != 0;
                         if (entry.patientKnown) {
                             row.read(13, entry.patientName);
                             entry.patientCode = row.required<QString>(14);
                         }
                         row.read(15, entry.tokenNumber);
                         kept << std::move(entry);
                     });
    return kept;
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

// The entries of rows [begin, end), each name opened; run on the pool for a long list.
QList<AwaitingConsultation> awaitingEntriesOf(std::shared_ptr<const QList<KeptAwaitingVisit>> all,
                                              const security::TenantKeys& keys, qsizetype begin, qsizetype end) {
    QList<AwaitingConsultation> list;
    list.reserve(end - begin);
    for (qsizetype i = begin; i < end; ++i) {
        const KeptAwaitingVisit& row = all->at(i);
        AwaitingConsultation entry;
        entry.tokenId = row.tokenId;
        entry.doctorUserId = row.doctorUserId;
        if (row.patientKnown) {
            entry.patientName =
                security::openFieldOr(keys, row.patientName, kPatientCannotBeRead).value_or(kPatientCannotBeRead);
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
    auto reading = db.run([d](db::Transaction& tx) { return readKeptAwaiting(tx, *d, AwaitingUse::awaitingList); });
    QList<KeptAwaitingVisit> read = co_await reading;
    const auto rows = std::make_shared<const QList<KeptAwaitingVisit>>(std::move(read));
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
