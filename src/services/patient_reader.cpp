/*
 * Builds one patient's record in two stages. First a single worker job collects the stored rows
 * into a RecordRows, keyed by visit id where a row belongs to a visit; then, with the job
 * finished, the sealed texts are opened with the tenant keys and everything is joined into a
 * PatientRecord. The newest-first order of the visits query carries through to the record, where
 * the last visit time and the next follow-up day depend on it. The live view repeats the whole
 * read.
 */
#include "services/patient_reader.h"

#include "domain/follow_up.h"
#include "services/chunked_select.h"

#include <QHash>

namespace qv::services {

namespace {

const QString kAmended = QStringLiteral("AMENDED");
const QString kPaid = QStringLiteral("PAID");

// What one record takes from the database, read in one worker job.
struct RecordRows {
    db::Patient patient;
    QList<db::PatientFlag> flags;
    QList<db::Visit> visits; // newest created first
    QHash<QString, QList<db::PrescriptionItem>> linesByVisit;
    QHash<QString, qsizetype> amendmentsByVisit;
    QHash<QString, qint64> tokenNumbers; // by token id, tombstoned tokens included
    QHash<QString, db::Bill> billByVisit;
    std::optional<db::PatientConsent> consent;
    SubstitutionsByVisit substitutions;
};

// Of two live bills of one visit, the one the record shows: a paid one first, then the
// newest by creation, then by id.
bool shownBefore(const db::Bill& a, const db::Bill& b) {
    const bool aPaid = a.status == kPaid;
    const bool bPaid = b.status == kPaid;
    // Payment outweighs age: a paid bill created at 100 is shown before an unpaid one created at
    // 300.
    if (aPaid != bPaid)
        return aPaid;
    if (a.createdAt != b.createdAt)
        return a.createdAt > b.createdAt;
    // With equal times the greater id wins, so the choice does not hang on the order in which the
    // bills are read.
    return a.id > b.id;
}

std::optional<RecordRows> readRecordRows(db::Transaction& tx, const db::ClinicDatabase& d,
                                         const security::TenantKeys& keys, const QString& patientId) {
    const auto& patients = d.patients();
    std::optional<db::Patient> patient =
        tx.selectOptional(patients, db::Query(patients.id.eq(patientId) && patients.deletedAt.isNull()));
    if (!patient)
        return std::nullopt;

    RecordRows rows;
    rows.patient = std::move(*patient);
    const auto& flags = d.patientFlags();
    rows.flags = tx.select(flags, db::Query(flags.patientId.eq(patientId) && flags.deletedAt.isNull()));

    const auto& visits = d.visits();
    // recordOf takes the first visit as the last visit and nextVisit walks from the front, so both
    // need this order; the id settles equal creation times.
    rows.visits = tx.select(visits, db::Query(visits.patientId.eq(patientId) && visits.deletedAt.isNull(),
                                              {visits.createdAt.desc(), visits.id.desc()}));
    QStringList visitIds;
    QStringList tokenIds;
    for (const db::Visit& visit : rows.visits) {
        visitIds << visit.id;
        if (visit.tokenId && !tokenIds.contains(*visit.tokenId))
            tokenIds << *visit.tokenId;
    }
    rows.substitutions = substitutionsIn(tx, d, keys, visitIds);

    const auto& items = d.prescriptionItems();
    for (db::PrescriptionItem& item :
         selectWhereIn(tx, items, items.visitId, visitIds, items.deletedAt.isNull(), {items.seq.asc()}))
        rows.linesByVisit[item.visitId] << std::move(item);

    const auto& revisions = d.visitRevisions();
    for (const db::VisitRevision& revision : selectWhereIn(
             tx, revisions, revisions.visitId, visitIds, revisions.deletedAt.isNull() && revisions.action.eq(kAmended)))
        ++rows.amendmentsByVisit[revision.visitId];

    const auto& tokens = d.tokens();
    for (const db::Token& token : selectWhereIn(tx, tokens, tokens.id, tokenIds))
        rows.tokenNumbers.insert(token.id, token.number);

    const auto& bills = d.bills();
    for (db::Bill& bill : selectWhereIn(tx, bills, bills.visitId, visitIds, bills.deletedAt.isNull())) {
        // The key is copied out before the bill is moved into the map. For one visit, an unpaid
        // bill at 300, a paid one at 100 and a paid one at 200, read in that order, replace each
        // other in turn, and the paid one at 200 stays.
        const QString visitId = bill.visitId.value_or(QString());
        const auto shown = rows.billByVisit.constFind(visitId);
        if (shown == rows.billByVisit.constEnd() || shownBefore(bill, *shown))
            rows.billByVisit.insert(visitId, std::move(bill));
    }

    const auto& consents = d.patientConsents();
    // Withdrawal is no condition here: if the newest consent has been withdrawn, it is still the
    // one returned, with its withdrawal time, and an older one does not take its place.
    rows.consent =
        tx.selectOptional(consents, db::Query(consents.patientId.eq(patientId) && consents.deletedAt.isNull(),
                                              {consents.givenAt.desc(), consents.id.desc()}, 1));
    return rows;
}

// The job is made here, outside any coroutine, so that its captures live as long as it.
QCoro::Task<std::optional<RecordRows>> recordRows(db::ClinicDatabase& db, const security::TenantKeys& keys,
                                                  const QString& patientId) {
    const db::ClinicDatabase* d = &db;
    // The keys and the id are copied into the job, but the database is only pointed to and must
    // outlive it.
    return db.run([d, keys, patientId](db::Transaction& tx) { return readRecordRows(tx, *d, keys, patientId); });
}

std::optional<QString> openOrAbsent(const security::TenantKeys& keys, const std::optional<QByteArray>& sealed) {
    return security::openFieldOr(keys, sealed, std::nullopt);
}

PrescribedLine lineOf(const db::PrescriptionItem& item, const security::TenantKeys& keys) {
    PrescribedLine line;
    // An unreadable medicine becomes the placeholder, while one that opens to nothing becomes an
    // empty string.
    line.medicine = security::openFieldOr(keys, item.medicine, kCannotBeReadHere).value_or(QString());
    line.quantity = item.quantity;
    line.timing = item.timing;
    line.durationDays = item.durationDays;
    line.instructions = openOrAbsent(keys, item.instructions);
    line.meal = item.mealRelation;
    return line;
}

VisitEntry visitEntryOf(const db::Visit& visit, const RecordRows& rows, const security::TenantKeys& keys) {
    VisitEntry entry;
    entry.id = visit.id;
    // Visits are ordered by creation, so these times need not descend: a visit created at 100 and
    // signed at 500 follows a draft created at 200.
    entry.at = visit.signedAt.value_or(visit.createdAt);
    entry.doctorUserId = visit.doctorUserId;
    entry.status = visit.status;
    entry.complaint = openOrAbsent(keys, visit.chiefComplaint);
    entry.vitals = openOrAbsent(keys, visit.vitals);
    entry.diagnosis = openOrAbsent(keys, visit.diagnosis);
    entry.notes = openOrAbsent(keys, visit.notes);
    entry.followUpDate = visit.followUpDate;
    if (visit.tokenId) {
        const auto number = rows.tokenNumbers.constFind(*visit.tokenId);
        if (number != rows.tokenNumbers.constEnd())
            entry.tokenNumber = *number;
    }
    const auto bill = rows.billByVisit.constFind(visit.id);
    if (bill != rows.billByVisit.constEnd()) {
        // The total is taken from a paid bill only, but the remarks come from the shown bill
        // whatever its status.
        if (bill->status == kPaid)
            entry.paidTotalPaise = bill->totalPaise;
        entry.pharmacistRemarks = openOrAbsent(keys, bill->pharmacistRemarks);
    }
    entry.suggestedAmountPaise = visit.suggestedAmountPaise;
    for (const db::PrescriptionItem& item : rows.linesByVisit.value(visit.id))
        entry.lines << lineOf(item, keys);
    // The list carries only a count: two amended revisions give two identical empty elements, and
    // a visit without an entry gives an empty list.
    entry.amendments = QList<VisitAmendment>(rows.amendmentsByVisit.value(visit.id));
    entry.substitutions = rows.substitutions.value(visit.id);
    return entry;
}

PatientRecord recordOf(const RecordRows& rows, const security::TenantKeys& keys) {
    PatientRecord record;
    for (const db::Visit& visit : rows.visits)
        record.visits << visitEntryOf(visit, rows, keys);
    if (rows.consent)
        record.consent = ConsentEntry{rows.consent->method, rows.consent->givenAt, rows.consent->withdrawnAt};
    QList<PatientFlagSummary> flags;
    for (const db::PatientFlag& flag : rows.flags)
        flags << flagSummaryOf(flag, keys);
    std::optional<qint64> lastVisitAt;
    // The first visit is the one created last, so this is its time and not the greatest time in
    // the list; without visits it stays absent.
    if (!record.visits.isEmpty())
        lastVisitAt = record.visits.first().at;
    record.summary = patientSummaryOf(rows.patient, std::move(flags), lastVisitAt, keys);
    return record;
}

} // namespace

std::optional<NextVisit> PatientRecord::nextVisit() const {
    for (qsizetype i = 0; i < visits.size(); ++i) {
        // Visits whose date is missing or does not parse are passed over. If the newest has none
        // and the second has one, i is 1 and the day is marked as coming from an older visit.
        if (const std::optional<QString> day = domain::parseFollowUpDate(visits[i].followUpDate))
            return NextVisit{i > 0, *day, visits[i]};
    }
    return std::nullopt;
}

QCoro::Task<std::optional<PatientRecord>> readPatientRecord(db::ClinicDatabase& db, security::TenantKeys keys,
                                                            QString patientId) {
    const std::optional<RecordRows> rows = co_await recordRows(db, keys, patientId);
    if (!rows)
        co_return std::nullopt;
    co_return recordOf(*rows, keys);
}

std::unique_ptr<LiveView<std::optional<PatientRecord>>>
watchPatientRecord(db::ClinicDatabase& db, security::TenantKeys keys, QString patientId) {
    const QSet<QString> tables{db.visits().entityName(),          db.prescriptionItems().entityName(),
                               db.visitRevisions().entityName(),  db.bills().entityName(),
                               db.billItems().entityName(),       db.patientFlags().entityName(),
                               db.patientConsents().entityName(), db.patients().entityName()};
    db::ClinicDatabase* d = &db;
    // The view runs this reader again after the function has returned, hence the captured copies
    // and a pointer to the database, which must outlive the view.
    return makeLiveView<std::optional<PatientRecord>>(
        db, tables, [d, keys, patientId] { return readPatientRecord(*d, keys, patientId); });
}

// A table that comes to feed the patient index has to be added here, or patientChanges stays
// silent on its writes.
QSet<QString> indexedTables(const db::ClinicDatabase& db) {
    // The last visit comes from the live signed visits, which the pull and a tombstone change
    // without a revision row. A draft save is noticed too, but LatestPatientIndex finds no
    // signed visit changed in it and keeps its index as it is.
    return {db.patients().entityName(), db.patientFlags().entityName(), db.visits().entityName()};
}

std::unique_ptr<db::TableWatch> patientChanges(db::ClinicDatabase& db) {
    return std::make_unique<db::TableWatch>(db, indexedTables(db));
}

} // namespace qv::services
