/*
 * Opens the visit of a queue token for the doctor and stores the draft and prescription typed for
 * it. A save checks and seals its input first, then runs one database job that refuses or writes,
 * and audits once that job has returned. Visits, items and suggestions are queued for sync in the
 * transaction that stores them, so neither is kept without the other. Both save jobs begin with
 * assertDraftIn, which turns a signed visit away before anything is written. Suggestions are
 * counted up when a prescription is saved and offered back, merged, when a visit is opened.
 */
#include "services/consultation_service.h"

#include "domain/follow_up.h"
#include "domain/patient_age.h"
#include "services/audit.h"
#include "services/reception/counter_error.h"
#include "services/said.h"
#include "services/service_errors.h"
#include "sync/ids.h"
#include "sync/payload.h"

#include <QHash>

#include <algorithm>

namespace qv::services {

namespace {

const QString kVisitEntity = QStringLiteral("visit");
const QString kItemEntity = QStringLiteral("prescription_item");
const QString kSuggestionEntity = QStringLiteral("medicine_suggestion");
const QString kSigned = QStringLiteral("SIGNED");
const QString kDraft = QStringLiteral("DRAFT");
const QString kPaid = QStringLiteral("PAID");

// More rows are read than offered because spellings differing only in case fold into one entry:
// 800 rows that fold into 500 entries still fill the 400 offered.
constexpr qint64 kSuggestionsRead = 800;
constexpr qsizetype kSuggestionsOffered = 400;

// Signed overflow is undefined in C++, so a sum past either end stays at that end. One more use on
// the largest qint64 gives the same value again, and a count never wraps to a negative one.
qint64 saturatingSum(qint64 a, qint64 b) {
    qint64 sum = 0;
    // Two numbers overflow only when they have the same sign, so the sign of b alone tells which
    // end was passed.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

} // namespace

std::optional<QString> checkedVisitText(const std::optional<QString>& text, VisitText which) {
    switch (which) {
    case VisitText::complaint:
        return checkedText(text, domain::TextKind::text, QStringLiteral("complaint"));
    case VisitText::diagnosis:
        // The field names here are the words the doctor reads, not the enum's: diagnosis is
        // refused as the symptoms field and vitals as the test results field.
        return checkedText(text, domain::TextKind::text, QStringLiteral("symptoms field"));
    case VisitText::vitals:
        return checkedText(text, domain::TextKind::text, QStringLiteral("test results field"));
    case VisitText::notes:
        return checkedText(text, domain::TextKind::text, QStringLiteral("notes field"));
    }
    // Reached only when which holds none of the four enumerators. The switch has no default, so a
    // compiler can warn when an enumerator is added without its case.
    return text;
}

ConsultationPaidError::ConsultationPaidError()
    : std::runtime_error("The pharmacy has already collected payment for this consultation, so the medicines and the "
                         "amount can no longer be changed.") {}

QString ConsultationPaidError::toString() const {
    return QStringLiteral("ConsultationPaidError: ") + message();
}

ConsultationSignedError::ConsultationSignedError()
    : std::runtime_error("This consultation has been signed, so its changes are kept only when you press Save "
                         "amendment.") {}

// What open reads in its job, before anything is opened.
struct ConsultationService::OpenedRows {
    // The text columns of these rows are still sealed; open() unseals them once the job is over.
    db::Token token;
    db::Patient patient;
    db::Visit visit;
    bool created = false;
    // True only for a signed visit; a draft gives false whatever its bills say.
    bool paid = false;
    QList<db::PrescriptionItem> items;
    QList<domain::MedicineSuggestion> suggestions;
};

// The clock is copied into m_clock and then moved into m_writes, which works because m_clock is
// declared first and members are initialised in that order. The database is held by reference and
// the jobs capture this, so the database must outlive the service and the service its running
// jobs.
ConsultationService::ConsultationService(db::ClinicDatabase& db, security::TenantKeys keys, QString tenantId,
                                         sync::Enqueue enqueue, sync::Clock clock, EditWindowProvider editWindow,
                                         qint64 defaultEditWindow)
    : m_db(db)
    , m_keys(std::move(keys))
    , m_tenantId(std::move(tenantId))
    , m_clock(clock)
    , m_writes(db, std::move(enqueue), std::move(clock))
    , m_editWindow(std::move(editWindow))
    , m_defaultEditWindow(defaultEditWindow) {}

// Works from four unsealed columns, so it needs no keys and can be static.
domain::Visit ConsultationService::domainVisit(const db::Visit& row) {
    return domain::visitFromStored(row.status, row.signedAt, row.createdAt, row.editWindowMinutes);
}

// May throw security::ClinicalCryptoError. Comparing and learning lines catch it for the one item;
// open() lets it end the operation.
std::optional<QString> ConsultationService::opened(const std::optional<QByteArray>& sealed) const {
    return security::openField(m_keys, sealed);
}

// The map is taken by value, so the removals leave the caller's columns alone.
QJsonObject ConsultationService::handBuiltRow(QMap<QString, db::DbValue> columns, const QStringList& leftOut) const {
    columns.remove(QStringLiteral("deleted_at"));
    columns.remove(QStringLiteral("sync_seq"));
    for (const QString& column : leftOut)
        columns.remove(column);
    // Insert replaces an existing key, so the payload carries the service's tenant id whatever the
    // row held.
    columns.insert(QStringLiteral("tenant_id"), m_tenantId);
    return sync::columnsPayload(columns);
}

// ---- cores

std::optional<db::Visit> ConsultationService::visitIn(db::Transaction& tx, const QString& visitId) const {
    const db::VisitsTable& visits = m_db.visits();
    // Deleted visits are not filtered out, so one that is still stored is found too.
    return tx.selectOptional(visits, db::Query(visits.id.eq(visitId)));
}

bool ConsultationService::billPaidIn(db::Transaction& tx, const QString& visitId) const {
    const db::BillsTable& bills = m_db.bills();
    // One live paid bill is enough: of two live bills with one paid, the visit counts as paid. A
    // paid bill that was deleted does not.
    return tx.count(bills, bills.visitId.eq(visitId) && bills.deletedAt.isNull() && bills.status.eq(kPaid)) > 0;
}

void ConsultationService::assertUnpaidIn(db::Transaction& tx, const QString& visitId) const {
    if (billPaidIn(tx, visitId))
        throw ConsultationPaidError();
}

void ConsultationService::assertDraftIn(db::Transaction& tx, const QString& visitId) const {
    const std::optional<db::Visit> visit = visitIn(tx, visitId);
    // Any status other than "SIGNED" leaves the visit open to draft saves.
    if (!visit || visit->status != kSigned)
        return;
    // The paid test goes first, so the doctor of a paid visit is told that nothing can change
    // instead of being sent to an amendment, which would be refused as well.
    assertUnpaidIn(tx, visitId);
    // A draft store reaching a signed visit would change it round the amendment: no
    // revision, no paid test shared with the change, an amount cleared by a page that
    // shows none.
    throw ConsultationSignedError();
}

void ConsultationService::pushVisitIn(sync::SyncedTx& tx, const QString& visitId) const {
    const db::VisitsTable& visits = m_db.visits();
    // Call this after the visit's columns are written. The whole row is read back inside the
    // transaction, so the queued change also holds the columns the update left alone.
    const db::Visit visit = tx.tx().selectOne(visits, db::Query(visits.id.eq(visitId)));
    tx.enqueue(sync::OutgoingChange{kVisitEntity, visitId, handBuiltRow(visit.toColumns(), {}), std::nullopt,
                                    visit.updatedAt});
}

void ConsultationService::learnIn(sync::SyncedTx& tx, const QString& medicine, qint64 now, const QString& newId) const {
    const db::MedicineSuggestionsTable& suggestions = m_db.medicineSuggestions();
    // SQLite's lower() folds ASCII only; applied to both sides, a medicine written in any
    // script still finds its own row.
    const db::Expr sameText =
        db::Expr::fragment(suggestions.medicineText.lower().qualified() + QStringLiteral(" = lower(?)"), {medicine});
    // When several live rows match, only the most used one is counted up. Rows with 5 and 2 uses
    // become 6 and 2, and suggestionsIn offers them as one entry of 8.
    const QList<db::MedicineSuggestion> found = tx.tx().select(
        suggestions, db::Query(sameText && suggestions.deletedAt.isNull(), {suggestions.useCount.desc()}, 1));

    // This companion is both written and turned into the queued payload, so the two branches set
    // the same columns, even those an update would not need.
    db::MedicineSuggestionsCompanion row;
    row.tenantId = m_tenantId;
    row.updatedAt = now;
    row.lastUsedAt = now;
    QString id = newId;
    if (found.isEmpty()) {
        row.id = id;
        row.medicineText = medicine;
        row.useCount = qint64(1);
        tx.tx().insert(suggestions, row);
    } else {
        const db::MedicineSuggestion& stored = found.first();
        // The prepared id is dropped when a row matches. The queued change below must name the
        // stored row, which is why id is overwritten here.
        id = stored.id;
        row.id = id;
        row.medicineText = stored.medicineText; // the stored spelling stays
        row.useCount = saturatingSum(stored.useCount, 1);
        tx.tx().update(suggestions, row, suggestions.id.eq(id));
    }
    tx.enqueue(sync::OutgoingChange{kSuggestionEntity, id, sync::handBuiltPayload(row), std::nullopt, now});
}

QList<domain::MedicineSuggestion> ConsultationService::suggestionsIn(db::Transaction& tx) const {
    const db::MedicineSuggestionsTable& suggestions = m_db.medicineSuggestions();
    // The most used rows come first, so those left out by the limit are the least used.
    const QList<db::MedicineSuggestion> rows = tx.select(
        suggestions, db::Query(suggestions.deletedAt.isNull(),
                               {suggestions.useCount.desc(), suggestions.lastUsedAt.desc()}, kSuggestionsRead));
    QList<domain::MedicineSuggestion> merged;
    QHash<QString, qsizetype> byText;
    for (const db::MedicineSuggestion& row : rows) {
        // QString folds case for all of Unicode, while the SQL match in learnIn folds ASCII only.
        // Two spellings that differ in the case of an accented letter are therefore stored as two
        // rows and meet here under one key.
        const QString key = row.medicineText.toLower();
        const auto at = byText.constFind(key);
        if (at == byText.constEnd()) {
            // Holds the position the entry is about to take. Positions stay valid while the list
            // grows; pointers to its elements might not.
            byText.insert(key, merged.size());
            // Rows arrive most used first, so the spelling offered is that of the most used row.
            merged << domain::MedicineSuggestion{row.medicineText, row.useCount, row.lastUsedAt};
        } else {
            domain::MedicineSuggestion& entry = merged[*at];
            // Rows with 10 and 4 uses, last used at 100 and 200, give one entry with 14 uses, last
            // used at 200.
            entry.useCount = saturatingSum(entry.useCount, row.useCount);
            entry.lastUsedAt = std::max(entry.lastUsedAt, row.lastUsedAt);
        }
    }
    // Merging can lift an entry past earlier ones: with counts 10, 8 and 7, merging the last two
    // gives 15, which must now lead. Entries equal in both count and time keep the order they were
    // read in.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const domain::MedicineSuggestion& a, const domain::MedicineSuggestion& b) {
                         if (a.useCount != b.useCount)
                             return a.useCount > b.useCount;
                         return a.lastUsedAt > b.lastUsedAt;
                     });
    // The cut comes after the sort, so it drops the entries with the lowest merged counts. Without
    // the size test, resize would pad a short list with empty entries.
    if (merged.size() > kSuggestionsOffered)
        merged.resize(kSuggestionsOffered);
    return merged;
}

bool ConsultationService::replaceLinesIn(sync::SyncedTx& tx, const QString& visitId, const QList<SavedLine>& lines,
                                         bool learn) const {
    const qint64 now = tx.now();
    const db::PrescriptionItemsTable& items = m_db.prescriptionItems();
    // Read in line order because the comparison below goes by position.
    const QList<db::PrescriptionItem> stored =
        tx.tx().select(items, db::Query(items.visitId.eq(visitId) && items.deletedAt.isNull(), {items.seq.asc()}));

    // The same medicines in another order count as a change. Lists of different length skip the
    // loop altogether.
    bool unchanged = stored.size() == lines.size();
    for (qsizetype i = 0; unchanged && i < stored.size(); ++i) {
        const db::PrescriptionItem& item = stored[i];
        const SavedLine& line = lines[i];
        try {
            // The opened texts are compared, not the sealed bytes. Missing instructions equal
            // empty ones, because a line without a note is stored with none; a medicine that opens
            // to nothing equals no line.
            unchanged = opened(item.medicine) == line.medicine && item.timing == line.line.timing &&
                        item.mealRelation == line.line.meal && item.durationDays == line.line.durationDays &&
                        item.quantity == line.line.quantity &&
                        opened(item.instructions).value_or(QString()) == line.instructions;
        } catch (const security::ClinicalCryptoError&) {
            unchanged = false; // an item that cannot be read is replaced by what the doctor saves
        }
    }
    // Returning here also skips the learning, so saving the same prescription twice in a row
    // counts its medicines once.
    if (unchanged)
        return false;

    // Every live item goes, even one equal to a new line, because the new lines come with ids of
    // their own. Changing one quantity in a list of three gives three tombstones and three new
    // items.
    for (const db::PrescriptionItem& item : stored)
        tx.tombstone(kItemEntity, item.id, now);
    qint64 seq = 0;
    for (const SavedLine& line : lines) {
        db::PrescriptionItem row;
        row.tenantId = m_tenantId;
        row.updatedAt = now;
        row.id = line.itemId;
        row.visitId = visitId;
        // Numbering starts at 1 and follows the list, which is the order the items are read back
        // in.
        row.seq = ++seq;
        row.medicine = line.sealedMedicine;
        row.quantity = line.line.quantity;
        row.timing = line.line.timing;
        row.mealRelation = line.line.meal;
        row.durationDays = line.line.durationDays;
        row.instructions = line.sealedInstructions;
        tx.put(kItemEntity, row);
        // A medicine on two lines is counted twice: the second call finds the row the first one
        // wrote.
        if (learn)
            learnIn(tx, line.medicine, now, line.suggestionId);
    }
    // Also true when the list is empty and stored items were removed, so a cleared prescription
    // counts as a change.
    return true;
}

void ConsultationService::learnLiveItemsIn(sync::SyncedTx& tx, const QString& visitId, qint64 now) const {
    const db::PrescriptionItemsTable& items = m_db.prescriptionItems();
    const QList<db::PrescriptionItem> live =
        tx.tx().select(items, db::Query(items.visitId.eq(visitId) && items.deletedAt.isNull(), {items.seq.asc()}));
    for (const db::PrescriptionItem& item : live) {
        std::optional<QString> medicine;
        try {
            medicine = opened(item.medicine);
        } catch (const security::ClinicalCryptoError&) {
            continue; // a medicine this computer cannot read teaches nothing
        }
        // An item that opens to nothing or to blanks is skipped, so no empty suggestion is stored.
        const QString text = medicine.value_or(QString()).trimmed();
        if (!text.isEmpty())
            learnIn(tx, text, now, sync::randomId());
    }
}

QList<ConsultationService::SavedLine> ConsultationService::prepareLines(const QList<PrescribedLine>& lines) const {
    QList<SavedLine> kept;
    for (const PrescribedLine& given : lines) {
        // Blank lines are dropped before the checks, so a note that is too long on a line without
        // a medicine does not refuse the save.
        if (given.medicine.trimmed().isEmpty())
            continue;
        PrescribedLine line = given;
        // The bounds must be checked on the plain text, before sealing. A refusal is thrown here,
        // before any job starts, so nothing has been stored.
        line.medicine = checkedText(given.medicine, domain::TextKind::line, QStringLiteral("medicine"));
        line.timing = checkedText(given.timing, domain::TextKind::line, QStringLiteral("timing"));
        line.meal = checkedText(given.meal, domain::TextKind::line, QStringLiteral("meal timing"));
        line.instructions =
            checkedText(given.instructions, domain::TextKind::text, QStringLiteral("instructions note"));
        const QString medicine = line.medicine;
        const QString instructions = line.instructions.value_or(QString());
        // Plain and sealed texts are kept side by side: replaceLinesIn compares and learns the
        // plain ones and stores the sealed ones. The dereference relies on sealField giving a
        // value for a text that is present.
        kept << SavedLine{
            .line = line,
            .medicine = medicine,
            .instructions = instructions,
            .sealedMedicine = *security::sealField(m_keys, medicine),
            .sealedInstructions = instructions.isEmpty() ? std::nullopt : security::sealField(m_keys, instructions),
            .itemId = sync::randomId(),
            .suggestionId = sync::randomId(),
        };
    }
    return kept;
}

// ---- jobs

QCoro::Task<ConsultationService::OpenedRows> ConsultationService::openJob(QString actingUserId, QString tokenId,
                                                                          QString newVisitId, qint64 now) const {
    // This is a plain function whose parameters are gone once it returns, so the job holds copies.
    // A capture by reference would dangle.
    return m_db.transaction([this, actingUserId, tokenId, newVisitId, now](db::Transaction& tx) {
        const db::TokensTable& tokens = m_db.tokens();
        const db::PatientsTable& patients = m_db.patients();
        const db::VisitsTable& visits = m_db.visits();
        const db::PrescriptionItemsTable& items = m_db.prescriptionItems();

        OpenedRows rows;
        // Token and patient are both looked up before the visit, so a missing one throws before a
        // draft is inserted.
        const std::optional<db::Token> token = tx.selectOptional(tokens, db::Query(tokens.id.eq(tokenId)));
        if (!token)
            throw db::RowReadError(QStringLiteral("There is no token %1 on this computer.").arg(tokenId));
        rows.token = *token;
        const std::optional<db::Patient> patient =
            tx.selectOptional(patients, db::Query(patients.id.eq(token->patientId)));
        if (!patient)
            throw db::RowReadError(
                QStringLiteral("The patient of token %1 is not on this computer.").arg(token->number));
        rows.patient = *patient;

        // The earliest visit, with ties settled by id, makes every reopening land on the same one.
        // A token whose visits are all deleted gets a new draft.
        const QList<db::Visit> live =
            tx.select(visits, db::Query(visits.tokenId.eq(tokenId) && visits.deletedAt.isNull(),
                                        {visits.createdAt.asc(), visits.id.asc()}, 1));
        if (live.isEmpty()) {
            db::VisitsCompanion row = db::VisitsCompanion::insert({.tenantId = m_tenantId,
                                                                   .updatedAt = now,
                                                                   .id = newVisitId,
                                                                   .patientId = token->patientId,
                                                                   .doctorUserId = actingUserId,
                                                                   .status = kDraft,
                                                                   .createdAt = now});
            row.tokenId = std::optional<QString>(tokenId);
            row.chiefComplaint = token->complaintText; // the counter's sealed bytes, unchanged
            tx.insert(visits, row);
            sync::SyncedTx synced = m_writes.over(tx, now);
            pushVisitIn(synced, newVisitId);
            // The row is read back instead of being built from the companion, so columns the
            // insert did not set hold what the database stored.
            rows.visit = tx.selectOne(visits, db::Query(visits.id.eq(newVisitId)));
            rows.created = true;
        } else {
            rows.visit = live.first();
        }

        rows.items =
            tx.select(items, db::Query(items.visitId.eq(rows.visit.id) && items.deletedAt.isNull(), {items.seq.asc()}));
        rows.suggestions = suggestionsIn(tx);
        // The status is tested first, so a draft costs no bill query.
        rows.paid = rows.visit.status == kSigned && billPaidIn(tx, rows.visit.id);
        return rows;
    });
}

QCoro::Task<bool> ConsultationService::saveDraftJob(QString visitId, db::VisitsCompanion update, bool followUpGiven,
                                                    std::optional<QString> followUpDate, qint64 now,
                                                    std::optional<QList<SavedLine>> lines) const {
    return m_db.transaction([this, visitId, update, followUpGiven, followUpDate, now, lines](db::Transaction& tx) {
        // This stays ahead of the update, so a refused save leaves the visit and its items as they
        // were.
        assertDraftIn(tx, visitId);
        std::optional<QString> storedDay;
        if (followUpGiven) {
            const db::VisitsTable& visits = m_db.visits();
            // The old day has to be read before the update overwrites it; it serves only to tell
            // whether the day changed.
            storedDay = tx.selectOne(visits, db::Query(visits.id.eq(visitId))).followUpDate;
        }
        tx.update(m_db.visits(), update, m_db.visits().id.eq(visitId));
        sync::SyncedTx synced = m_writes.over(tx, now);
        // Runs after the update so that the queued row holds the new columns, and on every save,
        // whether or not a text differs from the stored one.
        pushVisitIn(synced, visitId);
        // No list leaves the stored items alone, while an empty list removes them.
        if (lines)
            replaceLinesIn(synced, visitId, *lines, false);
        // Clearing a stored day or setting another one gives true; giving the day already stored,
        // or no day, gives false.
        return followUpGiven && storedDay != followUpDate;
    });
}

QCoro::Task<bool> ConsultationService::savePrescriptionJob(QString visitId, QList<SavedLine> lines, qint64 now) const {
    // The visit row is neither changed nor queued here; only items and suggestions are written.
    return m_db.transaction([this, visitId, lines, now](db::Transaction& tx) {
        assertDraftIn(tx, visitId);
        sync::SyncedTx synced = m_writes.over(tx, now);
        return replaceLinesIn(synced, visitId, lines, true);
    });
}

// ---- operations

QCoro::Task<OpenConsultation> ConsultationService::open(AuditContext context, QString tokenId) {
    // A new draft names its doctor: the context's actor, who must be there.
    const std::optional<QString> doctor = context.currentActor();
    if (!doctor)
        throw InvalidArgumentError(QStringLiteral("context"), QString(),
                                   QStringLiteral("A consultation is opened by a signed-in doctor."));
    const qint64 now = m_clock();
    const QString newVisitId = sync::randomId();
    // When this returns, a new draft is already committed; what fails below does not take it back.
    const OpenedRows rows = co_await openJob(*doctor, tokenId, newVisitId, now);

    const QString how =
        rows.created ? QStringLiteral("new") : QStringLiteral("reopened ") + rows.visit.status.toLower();
    // The last two values go in through one arg call, so a "%3" inside the patient code is not
    // taken for a place to fill. Token 12 of patient code A7 with a stored draft gives "#12 · A7 ·
    // reopened draft".
    const QString note = QStringLiteral("#%1 · %2 · %3").arg(rows.token.number).arg(rows.patient.patientCode, how);
    // Audited before the sealed values are opened, so an opening that then fails on an unreadable
    // value has still been passed to the audit.
    QCoro::Task<void> auditing = audit(context, QStringLiteral("visit.opened"), kVisitEntity, rows.visit.id, note);
    co_await std::move(auditing);

    QList<PrescribedLine> lines;
    for (const db::PrescriptionItem& item : rows.items) {
        // A medicine or name that opens to nothing becomes an empty text, while missing
        // instructions stay missing.
        lines << PrescribedLine{.medicine = opened(item.medicine).value_or(QString()),
                                .quantity = item.quantity,
                                .timing = item.timing,
                                .durationDays = item.durationDays,
                                .instructions = opened(item.instructions),
                                .meal = item.mealRelation};
    }
    const db::Patient& patient = rows.patient;
    // The age is worked out at the clock's time here, not at the time taken before the job.
    ConsultationPatient consultationPatient{
        .patientId = patient.id,
        .name = opened(patient.name).value_or(QString()),
        .patientCode = patient.patientCode,
        .mobile = opened(patient.mobile).value_or(QString()),
        .ageYears = patient.ageYears,
        .ageText = domain::displayAge(opened(patient.dob), domain::AgeYears(patient.ageYears),
                                      domain::AgeMonths(patient.ageMonths), m_clock()),
        .gender = patient.gender,
        .said = saidOrNull(opened(rows.token.complaintText)),
    };
    OpenConsultation result{
        .visitId = rows.visit.id,
        .visit = domainVisit(rows.visit),
        .patient = std::move(consultationPatient),
        .paid = rows.paid,
        .diagnosis = opened(rows.visit.diagnosis),
        .vitals = opened(rows.visit.vitals),
        .notes = opened(rows.visit.notes),
        .suggestedAmountPaise = rows.visit.suggestedAmountPaise,
        .followUpDate = domain::parseFollowUpDate(rows.visit.followUpDate),
        .lines = std::move(lines),
        .suggestions = rows.suggestions,
    };
    co_return result;
}

QCoro::Task<void> ConsultationService::saveDraft(AuditContext context, QString visitId, ConsultationDraft draft) {
    const qint64 now = m_clock();
    // Only the columns set on this companion are written. The four texts are set each time; the
    // next visit and the amount only when the draft gives them.
    db::VisitsCompanion update;
    update.updatedAt = now;
    update.chiefComplaint = security::sealField(m_keys, checkedVisitText(draft.chiefComplaint, VisitText::complaint));
    update.diagnosis = security::sealField(m_keys, checkedVisitText(draft.diagnosis, VisitText::diagnosis));
    update.notes = security::sealField(m_keys, checkedVisitText(draft.notes, VisitText::notes));
    update.vitals = security::sealField(m_keys, checkedVisitText(draft.vitals, VisitText::vitals));
    std::optional<QString> day;
    if (draft.followUpDate.given()) {
        // day is nothing both for a cleared field and for a text that is no real day, and either
        // one clears the column. Whether the field was given at all is passed to the job
        // separately.
        day = domain::parseFollowUpDate(draft.followUpDate.value());
        update.followUpDate = day;
    }
    if (draft.suggestedAmountPaise.given())
        update.suggestedAmountPaise = draft.suggestedAmountPaise.value();

    std::optional<QList<SavedLine>> lines;
    if (draft.lines)
        lines = prepareLines(*draft.lines);
    const bool dayChanged = co_await saveDraftJob(visitId, update, draft.followUpDate.given(), day, now, lines);
    // Reached only after the job has succeeded; a refused save throws above and records nothing.
    if (dayChanged) {
        const QString note = day ? QStringLiteral("next visit ") + *day : QStringLiteral("next visit cleared");
        QCoro::Task<void> auditing = audit(context, QStringLiteral("visit.follow_up_set"), kVisitEntity, visitId, note);
        co_await std::move(auditing);
    }
}

QCoro::Task<void> ConsultationService::savePrescription(AuditContext context, QString visitId,
                                                        QList<PrescribedLine> lines) {
    const qint64 now = m_clock();
    QList<SavedLine> kept = prepareLines(lines);
    // Counted before the list is moved into the job. Blank lines are already gone, so two
    // medicines and one blank line count as 2.
    const qsizetype count = kept.size();
    QCoro::Task<bool> saving = savePrescriptionJob(visitId, std::move(kept), now);
    const bool changed = co_await std::move(saving);
    if (changed) {
        QCoro::Task<void> auditing = auditLinesSaved(std::move(context), visitId, count);
        co_await std::move(auditing);
    }
}

// A prescription that was cleared is recorded as "0 medicine(s)".
QCoro::Task<void> ConsultationService::auditLinesSaved(AuditContext context, QString visitId, qsizetype count) const {
    QCoro::Task<void> auditing = audit(std::move(context), QStringLiteral("visit.prescription_saved"), kVisitEntity,
                                       visitId, QString::number(count) + QStringLiteral(" medicine(s)"));
    co_await std::move(auditing);
}

QCoro::Task<bool> ConsultationService::isBillPaid(QString visitId) {
    // Looks at the bills alone, so unlike the paid flag from open() it can be true for a visit
    // that is not signed. It writes nothing and goes through run, not transaction.
    return m_db.run([this, visitId](db::Transaction& tx) { return billPaidIn(tx, visitId); });
}

QCoro::Task<void> ConsultationService::audit(AuditContext context, QString action, QString entity, QString entityId,
                                             std::optional<QString> note, std::optional<qint64> at) const {
    // Without a given time the clock is read here, after the change, so an audit row can be later
    // than the row it tells of.
    QCoro::Task<void> auditing =
        recordAuditQuietly(m_writes, std::move(context), std::move(action), at ? *at : m_clock(), std::move(entity),
                           m_tenantId, std::nullopt, std::move(entityId), std::move(note));
    co_await std::move(auditing);
}

} // namespace qv::services
