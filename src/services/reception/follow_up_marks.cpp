// The reception's follow-up marks and its follow-up list.

#include "services/reception/follow_up_marks.h"

#include "services/follow_ups.h"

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

} // namespace

FollowUpMarks::FollowUpMarks(ReceptionContext& context)
    : m_context(context) {}

async::OwnedTask<void> FollowUpMarks::markFollowUp(AuditContext context, QString visitId, domain::FollowUpMark mark) {
    MarkRequest request{m_context.tenantId(), visitId, mark.wire(), context.actorUserId};
    const std::optional<QString> patientCode = co_await markJob(m_context.writes(), std::move(request));
    AuditEvent event;
    event.action = QStringLiteral("visit.follow_up_marked");
    event.entity = QStringLiteral("patient");
    event.entityId = patientCode;
    event.note = mark.label();
    co_await m_context.audit(std::move(context), std::move(event));
}

async::OwnedTask<QList<CounterFollowUp>> FollowUpMarks::followUps(std::optional<QString> from,
                                                                  std::optional<QString> to) {
    const QHash<QString, QString> names = co_await m_context.userNames();
    const qint64 now = m_context.now();
    const QList<services::UpcomingVisit> upcoming =
        co_await services::readUpcoming(m_context.database(), m_context.keys(), std::move(from), std::move(to));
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

} // namespace qv::services
