// The counter's follow-up marks, its follow-up list and the pharmacy's billing queue.

#include "services/reception/counter.h"

#include "services/chunked_select.h"
#include "services/follow_ups.h"
#include "services/queue_reader.h"

namespace qv::services {

namespace {

const QString kMarkEntity = QStringLiteral("follow_up_mark");

CounterError notOnTheList() {
    return CounterError(404, QStringLiteral("NOT_FOUND"),
                        QStringLiteral("That patient is no longer on the follow-up list."));
}

// Everything a mark needs, prepared on the UI loop before its job.
struct MarkRequest {
    QString tenantId;
    QString visitId;
    QString status; // the mark's wire word
    std::optional<QString> actorUserId;
};

// The read-check-write of one mark, inside its transaction; gives the patient's code, or
// nothing when the patient row is not here.
std::optional<QString> markIn(sync::SyncedTx& synced, const MarkRequest& r) {
    db::Transaction& tx = synced.tx();
    const db::ClinicDatabase& d = synced.database();
    const auto& visits = d.visits();
    const std::optional<db::Visit> visit =
        tx.selectOptional(visits, db::Query(visits.id.eq(r.visitId) && visits.deletedAt.isNull()));
    if (!visit || !domain::parseFollowUpDate(visit->followUpDate))
        throw notOnTheList();

    const auto& marks = d.followUpMarks();
    const std::optional<db::FollowUpMarkRow> existing = tx.selectOptional(marks, db::Query(marks.id.eq(visit->id)));
    const qint64 now = synced.now();
    db::FollowUpMarksCompanion row;
    row.tenantId = r.tenantId;
    row.updatedAt = now;
    // A mark set again over a tombstoned one is live: otherwise the mark would be stored
    // and queued, and still never show.
    row.deletedAt = std::optional<qint64>();
    row.id = visit->id;
    row.visitId = visit->id;
    row.patientId = visit->patientId;
    row.status = r.status;
    row.markedAt = now;
    row.markedByUserId = r.actorUserId;
    row.createdAt = existing ? existing->createdAt : now;
    synced.put(kMarkEntity, row);

    const auto& patients = d.patients();
    const std::optional<db::Patient> patient = tx.selectOptional(patients, db::Query(patients.id.eq(visit->patientId)));
    if (!patient)
        return std::nullopt;
    return patient->patientCode;
}

// Not a coroutine: the job lambda is made here and the caller awaits the task (g++ 12
// destroys the captures of a lambda passed inside a co_await expression twice).
QCoro::Task<std::optional<QString>> markJob(const sync::SyncedWrite& writes, MarkRequest request) {
    return writes.run([request](sync::SyncedTx& synced) { return markIn(synced, request); });
}

// What the billing queue reads besides the shared lookups, in one worker job.
struct BillingRows {
    QList<db::Visit> visits; // oldest signed first
    QHash<QString, qint64> medicineCounts;
    QHash<QString, qint64> tokenNumbers; // by token id, tombstoned tokens included
};

BillingRows readBillingRows(db::Transaction& tx, const db::ClinicDatabase& d) {
    BillingRows rows;
    const auto& visits = d.visits();
    services::keepAwaitingSet(tx, d);
    rows.visits = tx.select(visits, db::Query(services::inAwaitingSet(visits),
                                              {visits.signedAt.asc(), visits.createdAt.asc(), visits.id.asc()}));
    QStringList visitIds;
    QStringList tokenIds;
    for (const db::Visit& visit : rows.visits) {
        visitIds << visit.id;
        if (visit.tokenId)
            tokenIds << *visit.tokenId;
    }
    const auto& items = d.prescriptionItems();
    for (const db::PrescriptionItem& item :
         services::selectWhereIn(tx, items, items.visitId, visitIds, items.deletedAt.isNull()))
        ++rows.medicineCounts[item.visitId];
    const auto& tokens = d.tokens();
    for (const db::Token& token : services::selectWhereIn(tx, tokens, tokens.id, tokenIds))
        rows.tokenNumbers.insert(token.id, token.number);
    return rows;
}

QCoro::Task<BillingRows> billingRows(db::ClinicDatabase& d) {
    const db::ClinicDatabase* handle = &d;
    return d.run([handle](db::Transaction& tx) { return readBillingRows(tx, *handle); });
}

} // namespace

async::OwnedTask<void> CounterService::markFollowUp(AuditContext context, QString visitId, domain::FollowUpMark mark) {
    MarkRequest request{m_inputs.tenantId, visitId, mark.wire(), context.actorUserId};
    const std::optional<QString> patientCode = co_await markJob(writes(), std::move(request));
    AuditEvent event;
    event.action = QStringLiteral("visit.follow_up_marked");
    event.entity = QStringLiteral("patient");
    event.entityId = patientCode;
    event.note = mark.label();
    co_await audit(std::move(context), std::move(event));
}

async::OwnedTask<QList<CounterFollowUp>> CounterService::followUps(std::optional<QString> from,
                                                                   std::optional<QString> to) {
    const QHash<QString, QString> names = co_await userNames();
    const qint64 now = m_inputs.clock();
    const QList<services::UpcomingVisit> upcoming =
        co_await services::readUpcoming(*m_inputs.db, m_inputs.keys, std::move(from), std::move(to));
    QList<CounterFollowUp> list;
    for (const services::UpcomingVisit& entry : upcoming) {
        CounterFollowUp due;
        due.visitId = entry.visitId;
        due.patientId = entry.patientId;
        due.patientCode = entry.patientCode;
        due.patientName = entry.patientName;
        due.patientMobile = entry.patientMobile;
        due.patientAge = entry.age(now);
        due.doctorUserId = entry.doctorUserId;
        if (const auto name = names.constFind(entry.doctorUserId); name != names.constEnd())
            due.doctorName = *name;
        due.followUpDate = entry.followUpDate;
        due.mark = entry.mark;
        due.markedAt = entry.markedAt;
        list.append(std::move(due));
    }
    co_return list;
}

async::OwnedTask<QList<AwaitingBill>> CounterService::awaitingBilling() {
    const BillingRows rows = co_await billingRows(*m_inputs.db);
    if (rows.visits.isEmpty())
        co_return QList<AwaitingBill>();
    QStringList patientIds;
    for (const db::Visit& visit : rows.visits)
        patientIds << visit.patientId;
    const QHash<QString, db::Patient> patients = co_await patientsById(patientIds);
    const QHash<QString, QString> names = co_await userNames();
    const QHash<QString, QList<PatientFlagView>> flags = co_await flagsByPatient(patientIds);

    QList<AwaitingBill> list;
    for (const db::Visit& visit : rows.visits) {
        const auto patient = patients.constFind(visit.patientId);
        const bool known = patient != patients.constEnd();
        QString patientName = services::kPatientStillArriving;
        if (known)
            patientName = openOrNull(patient->name).value_or(services::kPatientCannotBeRead);
        AwaitingBill entry;
        entry.visitId = visit.id;
        entry.patientId = visit.patientId;
        entry.patientName = patientName;
        entry.patientCode = known ? patient->patientCode : QString();
        entry.patientKnown = known;
        if (visit.tokenId && rows.tokenNumbers.contains(*visit.tokenId))
            entry.tokenNumber = rows.tokenNumbers.value(*visit.tokenId);
        entry.doctorUserId = visit.doctorUserId;
        entry.flags = flags.value(visit.patientId);
        entry.doctorName = names.value(visit.doctorUserId);
        entry.diagnosis = openOrNull(visit.diagnosis);
        entry.notes = openOrNull(visit.notes);
        entry.followUpDate = domain::parseFollowUpDate(visit.followUpDate);
        entry.suggestedAmountPaise = visit.suggestedAmountPaise;
        entry.signedAt = visit.signedAt;
        entry.medicineCount = rows.medicineCounts.value(visit.id);
        list.append(std::move(entry));
    }
    co_return list;
}

} // namespace qv::services
