// The pharmacy's bills: opening one for a visit, setting its lines and its amount, the bill
// that every bill operation answers with, and the in-transaction cores CounterPayments
// shares.

#include "services/reception/counter_bills.h"
#include "services/reception/counter_rows.h"

#include "domain/follow_up.h"
#include "domain/ids.h"
#include "domain/money.h"
#include "domain/patient_age.h"
#include "domain/prescription.h"
#include "sync/ids.h"

#include <QDateTime>
#include <QSet>

namespace qv::services {

namespace {

// The bill a change is for, read in the change's own job: unknownBill when there is none,
// billNotOpen once it is no longer a draft.
const db::Bill& openBillOf(const std::optional<db::Bill>& bill) {
    if (!bill)
        throw unknownBill();
    if (bill->status != kBillDraft)
        throw billNotOpen();
    // The reference points into the caller's optional, so that optional must stay alive as long as
    // the bill is used.
    return *bill;
}

// A line about to be inserted, its description already sealed.
struct NewLine {
    QString id;
    QString billId;
    // Position within the bill, counted from 1 by both callers in the order the lines are
    // inserted.
    qint64 seq = 0;
    QByteArray description;
    qint64 quantity = 1;
    qint64 unitPricePaise = 0;
    qint64 amountPaise = 0;
    // Id of the prescription item the line stands for; without it the line is free text and its
    // mark is carried by description alone.
    std::optional<QString> link;
    std::optional<QString> dispenseStatus;
};

// The row, and its change as a hand-built row of exactly the line's own keys.
void insertLineIn(sync::SyncedTx& s, const QString& tenantId, const NewLine& line) {
    auto row = db::BillItemsCompanion::insert({.tenantId = tenantId,
                                               .updatedAt = s.now(),
                                               .id = line.id,
                                               .billId = line.billId,
                                               .seq = line.seq,
                                               .description = line.description});
    // The optional columns are set on the same companion that is inserted and then queued, so the
    // stored row and its synced change cannot differ.
    row.quantity = line.quantity;
    row.unitPricePaise = line.unitPricePaise;
    row.amountPaise = line.amountPaise;
    row.linkedPrescriptionItemId = line.link;
    row.dispenseStatus = line.dispenseStatus;
    s.tx().insert(s.database().billItems(), row);
    // Queued in the transaction that inserted the row, so the line and its outbox entry are
    // committed or rolled back together.
    queueRow(s.tx(), s.enqueueFunction(), kLineEntity, row, s.now());
}

// "DOCTOR" only while the total is the visit's suggested amount; a
// total of 0 keeps the bill's source.
QString amountSourceFor(db::Transaction& tx, const db::ClinicDatabase& d, const db::Bill& bill, qint64 total) {
    // A bill without a visit has no doctor's amount to compare with, so it counts as the
    // pharmacy's whatever its total.
    if (!bill.visitId)
        return kFromPharmacy;
    const auto& visits = d.visits();
    const std::optional<db::Visit> visit = tx.selectOptional(visits, db::Query(visits.id.eq(*bill.visitId), {}, 1));
    if (!visit || !visit->suggestedAmountPaise)
        return kFromPharmacy;
    // Keeps a freshly opened bill, whose lines are all still priced 0, from losing the doctor's
    // source before anyone has priced it.
    if (total == 0)
        return bill.amountSource;
    // With a suggested amount of 50000 paise, a total of 50000 gives the doctor's source and 49900
    // the pharmacy's.
    return total == *visit->suggestedAmountPaise ? kFromDoctor : kFromPharmacy;
}

// Subtotal from the live lines, total = subtotal less the discount, never
// below 0. A sum beyond the money range fails the job rather than wrapping.
void recalculateIn(sync::SyncedTx& s, const QString& billId) {
    db::Transaction& tx = s.tx();
    const db::ClinicDatabase& d = s.database();
    // Read afresh because the discount and current source are needed as this transaction sees
    // them; a missing bill is passed over without an error.
    const std::optional<db::Bill> bill = billIn(tx, d, billId);
    if (!bill)
        return;
    const auto& items = d.billItems();
    qint64 subtotal = 0;
    // Tombstoned lines are left out, so a caller replacing lines must have marked the old ones
    // deleted and inserted the new ones before calling this.
    for (const db::BillItem& line : tx.select(items, db::Query(items.billId.eq(billId) && items.deletedAt.isNull()))) {
        // The builtin returns true when the sum does not fit in 64 bits, which is tested before
        // the subtotal is used any further.
        if (__builtin_add_overflow(subtotal, line.amountPaise, &subtotal))
            throw domain::RangeError(QStringLiteral("paise out of safe range: the sum of the lines"));
    }
    (void)domain::Paise(subtotal);
    // A subtotal of 30000 less a discount of 5000 gives 25000; with a discount of 40000 the net is
    // -10000 and the total becomes 0.
    qint64 net = 0;
    if (__builtin_sub_overflow(subtotal, bill->discountPaise, &net))
        throw domain::RangeError(QStringLiteral("paise out of safe range: the subtotal less the discount"));
    const qint64 total = net > 0 ? net : 0;

    // The total is replaced even if it had been set by hand or from the doctor's amount, so
    // changing the lines undoes overrideTotal and useDoctorAmount. The discount is read but left
    // as it is.
    db::BillsCompanion change;
    change.subtotalPaise = subtotal;
    change.totalPaise = total;
    change.amountSource = amountSourceFor(tx, d, *bill, total);
    change.updatedAt = s.now();
    writeBillIn(s, billId, change);
}

// ---- opening

struct OpenRequest {
    QString tenantId;
    QString clinicCode;
    QString visitId;
    std::optional<QString> pharmacistUserId;
    // Made before the job runs, and used only if the visit turns out to have no live bill yet.
    QString newBillId;
    security::TenantKeys keys;
};

// Opening is idempotent per visit: the lookup of an existing bill and the insert of a new one
// share one transaction, and a second call answers with the first bill's id. Returns the id of the
// bill found or made.
QString openIn(sync::SyncedTx& s, const OpenRequest& r) {
    db::Transaction& tx = s.tx();
    const db::ClinicDatabase& d = s.database();
    const qint64 now = s.now();
    const auto& visits = d.visits();
    const std::optional<db::Visit> visit = tx.selectOptional(visits, db::Query(visits.id.eq(r.visitId), {}, 1));
    if (!visit)
        throw CounterError(404, QStringLiteral("UNKNOWN_VISIT"), QStringLiteral("That visit is not on this computer."));

    const auto& bills = d.bills();
    const std::optional<db::Bill> existing =
        tx.selectOptional(bills, db::Query(bills.visitId.eq(r.visitId) && bills.deletedAt.isNull(), {}, 1));
    // The status is not looked at, so a visit whose bill is already closed gets that closed bill
    // back rather than a second one. Its lines are not refreshed from the prescription either.
    if (existing)
        return existing->id;

    // The year of the moment in UTC, whatever the clinic's own zone: bill numbers of one
    // year are counted across every computer the same way.
    const qint64 year = QDateTime::fromMSecsSinceEpoch(now, Qt::UTC).date().year();
    // Tombstoned bills count: a number is never given twice.
    const qint64 sequence = tx.maxOf(bills, bills.sequence, bills.year.eq(year)).value_or(0) + 1;
    // The sequence is one above the year's highest: after 41 comes 42, and the first bill of a
    // year gets 1. Reading the maximum and inserting the row must stay in the same transaction, or
    // two openings could take the same number.
    const QString number = domain::formatBillNumber(r.clinicCode, year, sequence);
    auto row = db::BillsCompanion::insert({.tenantId = r.tenantId,
                                           .updatedAt = now,
                                           .id = r.newBillId,
                                           .patientId = visit->patientId,
                                           .billNumber = number,
                                           .year = year,
                                           .sequence = sequence,
                                           .amountSource = visit->suggestedAmountPaise ? kFromDoctor : kFromPharmacy,
                                           .status = kBillDraft,
                                           .createdAt = now});
    row.visitId = std::optional<QString>(r.visitId);
    row.pharmacistUserId = r.pharmacistUserId;
    // The amounts start at 0 and are written again by recalculateIn below, once the lines exist.
    row.subtotalPaise = qint64(0);
    row.discountPaise = qint64(0);
    row.totalPaise = qint64(0);
    // The bill has to be inserted before recalculateIn is called, since that reads it back by id
    // and does nothing when it is not there.
    tx.insert(bills, row);
    queueRow(tx, s.enqueueFunction(), kBillEntity, row, now);

    const auto& items = d.prescriptionItems();
    qint64 seq = 0;
    for (const db::PrescriptionItem& item :
         tx.select(items, db::Query(items.visitId.eq(r.visitId) && items.deletedAt.isNull(), {items.seq.asc()}))) {
        NewLine line;
        line.id = sync::randomId();
        line.billId = r.newBillId;
        line.seq = ++seq;
        // The medicine's text is opened and sealed anew for the line instead of copying the stored
        // bytes; an item without a medicine text is treated as having an empty one.
        line.description = *security::sealField(r.keys, security::openField(r.keys, item.medicine).value_or(QString()));
        // An item prescribed without a quantity is billed as one.
        line.quantity = item.quantity.value_or(1);
        // The prescription holds no price, so each line starts at 0 paise and is priced later
        // through setLines.
        line.amountPaise = domain::lineAmount(line.quantity, domain::Paise(0)).value();
        // This link lets billViewOf show the prescribed details beside the line, and notice when
        // the item has been taken off the prescription.
        line.link = item.id;
        insertLineIn(s, r.tenantId, line);
    }
    // Every line is worth 0 here, so the total is 0 and the source chosen at the insert is kept.
    recalculateIn(s, r.newBillId);
    return r.newBillId;
}

// Not coroutines: the job lambdas are made here and the callers await the tasks (g++ 12
// destroys the captures of a lambda passed inside a co_await expression twice).
QCoro::Task<QString> openJob(const sync::SyncedWrite& writes, OpenRequest request) {
    // The request is captured by value, because the job may run after this function has returned
    // and its parameter is gone.
    return writes.run([request](sync::SyncedTx& s) { return openIn(s, request); });
}

// ---- lines

// One entry of a new list of lines, checked and sealed before the job.
struct LineEntry {
    // The plain text is kept beside the sealed one because the job still needs it, for the text
    // check and for the key that finds a carried mark.
    QString description; // trimmed
    QByteArray sealed;
    qint64 quantity = 1;
    qint64 unitPricePaise = 0;
    qint64 amountPaise = 0;
    std::optional<QString> link;
    bool markGiven = false;           // the entry names its dispense status, even as none
    std::optional<QString> givenMark; // that status, "NONE" and none being none
};

// A negative quantity or an amount out of range throws, and the whole call fails before
// anything is written.
LineEntry entryFrom(const BillLineInput& input, const security::TenantKeys& keys) {
    // The description is trimmed first, so the text that is checked, matched and sealed is the
    // same one.
    LineEntry e;
    e.description = input.description.trimmed();
    e.quantity = input.quantity;
    e.unitPricePaise = input.unitPricePaise;
    e.link = input.linkedPrescriptionItemId;
    e.markGiven = input.dispenseStatusGiven;
    // An explicit "NONE" leaves givenMark empty while markGiven stays true, which is how a caller
    // clears a mark instead of having the old one carried over.
    if (input.dispenseStatus && *input.dispenseStatus != kNoMark)
        e.givenMark = input.dispenseStatus;
    // The amount is worked out here and not taken from the caller: 3 at 1250 paise each gives
    // 3750.
    e.amountPaise = domain::lineAmount(e.quantity, domain::Paise(e.unitPricePaise)).value();
    e.sealed = *security::sealField(keys, e.description);
    return e;
}

// The key under which a line's mark is carried to the next list: its prescription link,
// else its description without outer blanks and letter case.
QString markKey(const std::optional<QString>& link, const QString& description) {
    // The prefix belongs to the description branch only, and keeps a free-text line from matching
    // a line whose link happens to read the same. " Paracetamol " and "paracetamol" both become
    // "text:paracetamol".
    return link ? *link : QStringLiteral("text:") + description.trimmed().toLower();
}

// True when the line carries the text of a live prescription item of the bill's own visit
// that it names, as it stands: such a line is priced whatever that text holds, so a bill
// opened from any stored prescription, old rows included, can always be priced. An item taken
// off the prescription lends its text nothing: the line is checked as any other.
bool carriesPrescribedText(db::Transaction& tx, const db::ClinicDatabase& d, const security::TenantKeys& keys,
                           const LineEntry& entry, const std::optional<QString>& visitId) {
    if (!entry.link || !visitId)
        return false;
    // Asking for the visit as well as the id means a link to another visit's item does not exempt
    // a line from the text check.
    const auto& prescribed = d.prescriptionItems();
    const std::optional<db::PrescriptionItem> item =
        tx.selectOptional(prescribed, db::Query(prescribed.id.eq(*entry.link) && prescribed.visitId.eq(*visitId) &&
                                                    prescribed.deletedAt.isNull(),
                                                {}, 1));
    if (!item)
        return false;
    // A medicine that cannot be opened counts as no match, so the line goes through the ordinary
    // text check instead of failing the call here.
    const std::optional<QString> medicine = security::openFieldOr(keys, item->medicine, std::nullopt);
    // The stored text is trimmed because the entry's already is. Letter case counts here, unlike
    // in markKey: a line retyped in other case is checked as new text.
    return medicine && medicine->trimmed() == entry.description;
}

// The keys travel with the request because the job itself opens the old lines' descriptions and
// the prescription's medicines.
struct LinesRequest {
    QString tenantId;
    QString billId;
    QList<LineEntry> entries;
    security::TenantKeys keys;
};

// The bill's number once its lines and totals are written.
QString setLinesIn(sync::SyncedTx& s, const LinesRequest& r) {
    db::Transaction& tx = s.tx();
    const db::ClinicDatabase& d = s.database();
    const qint64 now = s.now();
    const std::optional<db::Bill> bill = billIn(tx, d, r.billId);
    // Checked again although setLines has already asked, because the bill may have been closed
    // between that read and this job.
    openBillOf(bill);
    // The loop over all entries runs before the first write, and needs the bill's own visit to
    // tell prescribed text from typed text.
    for (const LineEntry& entry : r.entries)
        if (!carriesPrescribedText(tx, d, r.keys, entry, bill->visitId))
            checkText(entry.description, domain::TextKind::line, QStringLiteral("line of the bill"));

    const auto& items = d.billItems();
    // For each key, the old lines' marks in line order. It is a list because two lines may share a
    // key, for instance the same medicine typed twice.
    QHash<QString, QList<std::optional<QString>>> carried;
    for (const db::BillItem& old : tx.select(items, db::Query(items.billId.eq(r.billId) && items.deletedAt.isNull(),
                                                              {items.seq.asc(), items.id.asc()}))) {
        // Only the deletion and its time are written; the row itself stays in the table as a
        // tombstone.
        db::BillItemsCompanion gone;
        gone.updatedAt = now;
        gone.deletedAt = std::optional<qint64>(now);
        tx.update(items, gone, items.id.eq(old.id));
        // The queued change for a removed line names just its id, tenant and time, and none of its
        // contents.
        db::BillItemsCompanion wire;
        wire.id = old.id;
        wire.tenantId = r.tenantId;
        wire.updatedAt = now;
        queueRow(tx, s.enqueueFunction(), kLineEntity, wire, now, now);
        // A description that cannot be opened is taken as empty text, so it does not stop the bill
        // from being edited. A linked line is unaffected, as its key is the link.
        const QString text = security::openFieldOr(r.keys, old.description, std::nullopt).value_or(QString());
        // A missing mark is appended too, so that marks stay in step with their lines. If the old
        // pair was marked, then unmarked, the first new line with that key gets the mark, the
        // second gets none, and a third finds the list empty.
        carried[markKey(old.linkedPrescriptionItemId, text)].append(old.dispenseStatus);
    }

    qint64 seq = 0;
    for (const LineEntry& entry : r.entries) {
        NewLine line;
        line.id = sync::randomId();
        line.billId = r.billId;
        line.seq = ++seq;
        line.description = entry.sealed;
        line.quantity = entry.quantity;
        line.unitPricePaise = entry.unitPricePaise;
        line.amountPaise = entry.amountPaise;
        line.link = entry.link;
        // An entry that names its mark takes it as given and consumes nothing from the carried
        // list, which stays available to a later entry with the same key.
        if (entry.markGiven) {
            line.dispenseStatus = entry.givenMark;
        } else {
            auto queue = carried.find(markKey(entry.link, entry.description));
            // Taking from the front uses each old mark at most once; a line with no old
            // counterpart starts unmarked.
            if (queue != carried.end() && !queue->isEmpty())
                line.dispenseStatus = queue->takeFirst();
        }
        insertLineIn(s, r.tenantId, line);
    }
    // Must follow both the tombstoning and the inserts, as it sums whatever lines are live at this
    // point.
    recalculateIn(s, r.billId);
    return bill->billNumber;
}

QCoro::Task<QString> setLinesJob(const sync::SyncedWrite& writes, LinesRequest request) {
    return writes.run([request](sync::SyncedTx& s) { return setLinesIn(s, request); });
}

// ---- amounts

void doctorAmountIn(sync::SyncedTx& s, const QString& billId) {
    db::Transaction& tx = s.tx();
    const db::ClinicDatabase& d = s.database();
    const std::optional<db::Bill> bill = billIn(tx, d, billId);
    openBillOf(bill);
    // With no visit, or a visit without a suggested amount, nothing is written and no error is
    // raised; the caller then gets the bill as it stood.
    if (!bill->visitId)
        return;
    const auto& visits = d.visits();
    const std::optional<db::Visit> visit = tx.selectOptional(visits, db::Query(visits.id.eq(*bill->visitId), {}, 1));
    if (!visit || !visit->suggestedAmountPaise)
        return;
    // Subtotal and discount are left alone, so after this the total need not equal the subtotal
    // less the discount until the lines are next set.
    db::BillsCompanion change;
    change.totalPaise = *visit->suggestedAmountPaise;
    change.amountSource = kFromDoctor;
    change.updatedAt = s.now();
    writeBillIn(s, billId, change);
}

QCoro::Task<void> doctorAmountJob(const sync::SyncedWrite& writes, QString billId) {
    return writes.run([billId](sync::SyncedTx& s) { doctorAmountIn(s, billId); });
}

// The change is passed as a function rather than as values, so it is applied to the bill as the
// job finds it and not to a copy read earlier.
QCoro::Task<db::Bill> changeOpenBillJob(const sync::SyncedWrite& writes, QString billId, BillChange change) {
    return writes.run([billId, change](sync::SyncedTx& s) { return changeOpenBillIn(s, billId, change); });
}

// ---- reading

// Everything one bill map is made of, read in one job.
struct BillRows {
    db::Bill bill{};
    QList<db::BillItem> lines{};
    QList<db::PrescriptionItem> prescribed{}; // the visit's live items, in seq order
    std::optional<db::Patient> patient{};
    std::optional<db::Visit> visit{};
};

// Runs as one transaction, so the bill, its lines and the prescription belong to the same moment.
// The job holds a plain pointer to the database, which must therefore outlive the task.
QCoro::Task<BillRows> readBill(db::ClinicDatabase& d, QString billId) {
    const db::ClinicDatabase* handle = &d;
    return d.run([handle, billId](db::Transaction& tx) {
        std::optional<db::Bill> bill = billIn(tx, *handle, billId);
        if (!bill)
            throw unknownBill();
        BillRows rows{.bill = std::move(*bill)};
        const auto& items = handle->billItems();
        // The id breaks ties between lines of equal seq, so repeated reads give the same order.
        rows.lines = tx.select(
            items, db::Query(items.billId.eq(billId) && items.deletedAt.isNull(), {items.seq.asc(), items.id.asc()}));
        // A bill without a visit leaves the prescription list and the visit empty, and billViewOf
        // then shows no clinical texts.
        if (rows.bill.visitId) {
            const QString visitId = *rows.bill.visitId;
            const auto& prescribed = handle->prescriptionItems();
            rows.prescribed =
                tx.select(prescribed, db::Query(prescribed.visitId.eq(visitId) && prescribed.deletedAt.isNull(),
                                                {prescribed.seq.asc(), prescribed.id.asc()}));
            const auto& visits = handle->visits();
            rows.visit = tx.selectOptional(visits, db::Query(visits.id.eq(visitId), {}, 1));
        }
        // An empty patient id means there is nobody to look up; the patient's fields in the view
        // then stay unset.
        if (!rows.bill.patientId.isEmpty()) {
            const auto& patients = handle->patients();
            rows.patient = tx.selectOptional(patients, db::Query(patients.id.eq(rows.bill.patientId), {}, 1));
        }
        return rows;
    });
}

// A live prescription item as a bill line shows it; its texts opened strictly.
PrescribedDetails detailsOf(const db::PrescriptionItem& item, const security::TenantKeys& keys) {
    PrescribedDetails details;
    // A missing medicine becomes an empty text, whereas missing instructions stay absent, so the
    // formatted detail can tell that there are none.
    details.prescribed = security::openField(keys, item.medicine).value_or(QString());
    details.timing = item.timing;
    details.mealRelation = item.mealRelation;
    details.durationDays = item.durationDays;
    details.instructions = security::openField(keys, item.instructions);
    details.detail =
        domain::formatPrescriptionDetail(item.durationDays, details.instructions, item.mealRelation, item.timing);
    return details;
}

// The bill of what one bill read gave.
BillView billViewOf(const ReceptionContext& context, const BillRows& rows, QList<PatientFlagView> flags) {
    // The prescription is walked first and indexed by item id, then each line is matched against
    // that index. Either pass can find that the prescription has changed since the bill was
    // opened.
    const db::Bill& bill = rows.bill;
    BillView view;
    bool changed = false;
    QHash<QString, PrescribedDetails> live;
    QStringList prescribedNow;
    for (const db::PrescriptionItem& item : rows.prescribed) {
        PrescribedDetails details = detailsOf(item, context.keys());
        prescribedNow.append(details.prescribed);
        // Compared with the time the bill was created, not last edited: an item edited or added
        // afterwards keeps the bill marked as changed even once its lines have been set again. An
        // equal timestamp is not a change, which covers a prescription saved in the same
        // millisecond.
        if (item.updatedAt > bill.createdAt)
            changed = true;
        live.insert(item.id, std::move(details));
    }

    for (const db::BillItem& line : rows.lines) {
        BillLineView item{.id = line.id,
                          .description = security::openField(context.keys(), line.description).value_or(QString()),
                          .quantity = line.quantity,
                          .unitPricePaise = line.unitPricePaise,
                          .amountPaise = line.amountPaise,
                          .linkedPrescriptionItemId = line.linkedPrescriptionItemId,
                          .dispenseStatus = line.dispenseStatus,
                          .prescribed = std::nullopt};
        if (line.linkedPrescriptionItemId) {
            // The index holds live items only, so a link that is not found means the item was
            // taken off the prescription. The line stays on the bill, without prescribed details.
            const auto found = live.constFind(*line.linkedPrescriptionItemId);
            if (found == live.constEnd())
                changed = true;
            else
                item.prescribed = *found;
        }
        view.items.append(std::move(item));
    }

    if (const std::optional<db::Visit>& visit = rows.visit) {
        view.complaint = context.openOrNull(visit->chiefComplaint);
        view.diagnosis = context.openOrNull(visit->diagnosis);
        view.notes = context.openOrNull(visit->notes);
        view.followUpDate = domain::parseFollowUpDate(visit->followUpDate);
    }
    if (const std::optional<db::Patient>& patient = rows.patient) {
        view.patientMobile = context.openOrNull(patient->mobile);
        // An age from the date of birth is worked out as of now and goes before the stored one;
        // the stored years and months serve when no age can be derived.
        const std::optional<domain::PatientAge> age =
            domain::ageFromDob(context.openOrNull(patient->dob), context.now());
        view.patientAgeYears = age ? std::optional<qint64>(age->years()) : patient->ageYears;
        view.patientAgeMonths = age ? std::optional<qint64>(age->months()) : patient->ageMonths;
        view.patientGender = patient->gender;
    }

    view.id = bill.id;
    view.billNumber = bill.billNumber;
    view.flags = std::move(flags);
    view.prescriptionChanged = changed;
    // The current medicines, in prescription order, are given only when something changed, so that
    // the list can be compared with the lines.
    if (changed)
        view.prescribedNow = prescribedNow;
    view.medicinesIssuedAt = bill.medicinesIssuedAt;
    view.medicinesIssuedByUserId = bill.medicinesIssuedByUserId;
    view.subtotalPaise = bill.subtotalPaise;
    view.discountPaise = bill.discountPaise;
    view.totalPaise = bill.totalPaise;
    view.amountSource = bill.amountSource;
    view.status = bill.status;
    view.paymentMode = bill.paymentMode;
    view.paidAt = bill.paidAt;
    view.pharmacistRemarks = context.openOrNull(bill.pharmacistRemarks);
    view.patientInstructions = context.openOrNull(bill.patientInstructions);
    return view;
}

} // namespace

CounterBills::CounterBills(ReceptionContext& context)
    : m_context(context) {}

CounterError unknownBill() {
    return CounterError(404, QStringLiteral("UNKNOWN_BILL"), QStringLiteral("That bill is not on this computer."));
}

CounterError billNotOpen() {
    return CounterError(409, QStringLiteral("BILL_NOT_OPEN"),
                        QStringLiteral("This bill has already been closed, so it cannot be changed."));
}

// Finds a bill by id alone, so a tombstoned one is returned as well.
std::optional<db::Bill> billIn(db::Transaction& tx, const db::ClinicDatabase& d, const QString& billId) {
    const auto& bills = d.bills();
    return tx.selectOptional(bills, db::Query(bills.id.eq(billId), {}, 1));
}

// The bill is read back so that the caller gets the complete row, not just the changed columns.
// The id must name an existing bill, since the result is dereferenced without a test.
db::Bill writeBillIn(sync::SyncedTx& tx, const QString& billId, db::BillsCompanion change) {
    change.id = billId;
    tx.put(kBillEntity, change);
    return *billIn(tx.tx(), tx.database(), billId);
}

// Reading, checking and writing share the caller's transaction, so the status cannot change
// between the check and the write. For an unknown or closed bill it throws before the change
// function is called.
db::Bill changeOpenBillIn(sync::SyncedTx& tx, const QString& billId, const BillChange& change) {
    const std::optional<db::Bill> bill = billIn(tx.tx(), tx.database(), billId);
    return writeBillIn(tx, billId, change(openBillOf(bill)));
}

async::OwnedTask<QString> CounterBills::openBill(QString visitId, std::optional<QString> pharmacistUserId) {
    OpenRequest request{.tenantId = m_context.tenantId(),
                        .clinicCode = m_context.clinicCode(),
                        .visitId = std::move(visitId),
                        .pharmacistUserId = std::move(pharmacistUserId),
                        .newBillId = sync::randomId(),
                        .keys = m_context.keys()};
    co_return co_await openJob(m_context.writes(), std::move(request));
}

// Answers only for the moment of the read; code that goes on to write has to check again inside
// its own job, as setLinesIn and changeOpenBillIn do.
async::OwnedTask<void> CounterBills::assertBillOpen(QString billId) {
    const auto& bills = m_context.database().bills();
    const db::Query byId(bills.id.eq(billId), {}, 1);
    const std::optional<db::Bill> bill = co_await m_context.database().selectOptional(bills, byId);
    openBillOf(bill);
}

async::OwnedTask<BillView> CounterBills::setLines(AuditContext context, QString billId, QList<BillLineInput> lines) {
    // assertBillOpen first, so an unknown or closed bill is told as such before the entries
    // are checked; the check is made again inside the job that writes.
    co_await assertBillOpen(billId);

    // The id is copied, not moved, because it is needed again for the read that follows the write.
    LinesRequest request{.tenantId = m_context.tenantId(), .billId = billId, .entries = {}, .keys = m_context.keys()};
    for (const BillLineInput& line : lines)
        request.entries << entryFrom(line, m_context.keys());
    // The job gives back the bill number, which the audit event uses to name the bill. From here
    // the lines are stored, and a failure in the read or the audit below does not take them back.
    const QString number = co_await setLinesJob(m_context.writes(), std::move(request));

    BillView bill = co_await getBill(std::move(billId));
    AuditEvent event;
    event.action = QStringLiteral("bill.lines_set");
    event.entity = kBillEntity;
    event.entityId = number;
    event.note = QString::number(lines.size()) + QStringLiteral(" line(s)");
    co_await m_context.audit(std::move(context), std::move(event));
    co_return bill;
}

async::OwnedTask<BillView> CounterBills::overrideTotal(AuditContext context, QString billId, qint64 totalPaise) {
    const qint64 now = m_context.now();
    // Sets the total and its source only. The subtotal stays the sum of the lines, and the next
    // setLines computes the total from them again, replacing this one.
    BillChange change = [totalPaise, now](const db::Bill&) {
        db::BillsCompanion c;
        c.totalPaise = totalPaise;
        c.amountSource = kFromPharmacy;
        c.updatedAt = now;
        return c;
    };
    // An unknown or closed bill is refused inside this job, so no separate check is made
    // beforehand.
    co_await changeOpenBillJob(m_context.writes(), billId, std::move(change));
    BillView bill = co_await getBill(std::move(billId));
    AuditEvent event;
    event.action = QStringLiteral("bill.amount_set");
    event.entity = kBillEntity;
    event.entityId = bill.billNumber;
    event.note = QStringLiteral("set at the counter");
    co_await m_context.audit(std::move(context), std::move(event));
    co_return bill;
}

async::OwnedTask<BillView> CounterBills::useDoctorAmount(QString billId) {
    // Awaited before the bill is read, so the view returned already shows the new total.
    co_await doctorAmountJob(m_context.writes(), billId);
    co_return co_await getBill(std::move(billId));
}

async::OwnedTask<void> CounterBills::assertBillClosed(QString billId) {
    const auto& bills = m_context.database().bills();
    const db::Query byId(bills.id.eq(billId), {}, 1);
    const std::optional<db::Bill> bill = co_await m_context.database().selectOptional(bills, byId);
    if (!bill)
        throw unknownBill();
    // Tests for the paid status itself instead of "not a draft", so a bill in some third status
    // gets no receipt either.
    if (bill->status != kBillPaid)
        throw CounterError(409, QStringLiteral("BILL_NOT_CLOSED"),
                           QStringLiteral("This bill has not been paid yet, so no receipt can be issued."));
}

async::OwnedTask<BillView> CounterBills::getBill(QString billId) {
    // The flags are fetched after this read has finished, in a step of their own, so they may be
    // slightly newer than the rows.
    const BillRows rows = co_await readBill(m_context.database(), std::move(billId));
    QList<PatientFlagView> flags;
    if (!rows.bill.patientId.isEmpty()) {
        QStringList ids(rows.bill.patientId);
        const QHash<QString, QList<PatientFlagView>> byPatient = co_await m_context.flagsByPatient(std::move(ids));
        flags = byPatient.value(rows.bill.patientId);
    }
    co_return billViewOf(m_context, rows, std::move(flags));
}

} // namespace qv::services
