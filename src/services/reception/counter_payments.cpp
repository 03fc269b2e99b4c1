// The closing of bills: payment, settlement of an owed bill, handing the medicines over,
// dispense marks, remarks and the list of closed bills.

#include "services/reception/counter_payments.h"
#include "services/reception/counter_rows.h"

#include "sync/ids.h"

#include <QSet>

#include <algorithm>

namespace qv::services {

namespace {

// Each change to a bill runs as one write job that reads the bill, checks its state, writes the
// changed columns and adds the audit row, so a refusal thrown inside the job comes before its
// writes. The methods check and trim typed text before their job starts, and afterwards read the
// bill again through CounterBills::getBill for the view they return. Payment makes a bill "PAID"
// even when the money is still owed: "PAY_LATER" with no paidAt marks that state, and settlement
// later replaces both. The list of closed bills writes nothing: one job collects the rows, and
// their sealed texts are opened after it.
const QString kPayLater = QStringLiteral("PAY_LATER");

// The modes that mean money was taken. "PAY_LATER" is left out on purpose: takePayment allows it
// beside these, while settlePayment must refuse it, or an owed bill could be settled into being
// owed again.
bool isPaidMode(const QString& mode) {
    return mode == QLatin1String("CASH") || mode == QLatin1String("CARD") || mode == QLatin1String("UPI");
}

// Thrown by uncancelledBillIn, so by handing over, dispense marks and remarks. Settlement throws
// unknownBill() for a missing bill instead; keep the two apart when a caller matches on the code.
CounterError billNotFound() {
    return CounterError(404, QStringLiteral("BILL_NOT_FOUND"), QStringLiteral("That bill does not exist."));
}

// The bill of a dispensing, handing-over or remark: found and not cancelled.
db::Bill uncancelledBillIn(sync::SyncedTx& s, const QString& billId, const QString& cancelledMessage) {
    std::optional<db::Bill> bill = billIn(s.tx(), s.database(), billId);
    if (!bill)
        throw billNotFound();
    if (bill->status == kBillCancelled)
        throw CounterError(409, QStringLiteral("BILL_CANCELLED"), cancelledMessage);
    // The move is needed to avoid a copy: the bill sits inside the optional, so returning it
    // plainly would copy the whole row.
    return std::move(*bill);
}

// The event names the bill by its printed number, not its row id, so callers must pass billNumber.
AuditEvent billEvent(const QString& action, const QString& billNumber, std::optional<QString> note = std::nullopt) {
    AuditEvent event;
    event.action = action;
    event.entity = kBillEntity;
    event.entityId = billNumber;
    event.note = std::move(note);
    return event;
}

// ---- jobs (plain functions: g++ 12 destroys the captures of a lambda passed inside a
// co_await expression twice)

// Who acts, for the audit row each job writes with its change.
struct Acting {
    // Copied into each job; its actorUserId also becomes the user recorded as having handed the
    // medicines over.
    AuditContext context;
    QString tenantId;
};

struct Settlement {
    QString billId;
    QString mode;
    std::optional<QByteArray> sealedRemarks; // none: the stored remarks stay
};

// Checks no state itself: the change goes through changeOpenBillIn, and the audit row follows only
// when that returns, with the payment mode as its note.
QCoro::Task<db::Bill> payJob(const sync::SyncedWrite& writes, Acting acting, QString billId, QString mode,
                             BillChange change) {
    // Captured by value, as in the other jobs here: the task is handed back to the caller, so
    // references to these parameters could outlive them.
    return writes.run([acting, billId, mode, change](sync::SyncedTx& s) {
        const db::Bill paid = changeOpenBillIn(s, billId, change);
        ReceptionContext::auditIn(s, acting.context, acting.tenantId,
                                  billEvent(QStringLiteral("bill.paid"), paid.billNumber, mode));
        return paid;
    });
}

QCoro::Task<db::Bill> settleJob(const sync::SyncedWrite& writes, Acting acting, Settlement r) {
    return writes.run([acting, r](sync::SyncedTx& s) {
        const std::optional<db::Bill> bill = billIn(s.tx(), s.database(), r.billId);
        if (!bill)
            throw unknownBill();
        // Both halves are needed, since an owed bill is already "PAID" and only its mode tells it
        // apart. Settling also ends that state: once a bill is settled with "CASH", a second
        // settlement finds "CASH" instead of "PAY_LATER" and gets the 409, so the money is not
        // recorded twice.
        if (bill->status != kBillPaid || bill->paymentMode != kPayLater)
            throw CounterError(409, QStringLiteral("BILL_NOT_OWED"),
                               QStringLiteral("This bill is not waiting to be paid."));
        db::BillsCompanion change;
        change.paymentMode = std::optional<QString>(r.mode);
        // takePayment left this empty for an owed bill. Filling it also moves the bill in the
        // closed list, from the day it was created to the day it was settled.
        change.paidAt = std::optional<qint64>(s.now());
        change.updatedAt = s.now();
        if (r.sealedRemarks)
            change.pharmacistRemarks = r.sealedRemarks;
        const db::Bill settled = writeBillIn(s, r.billId, change);
        ReceptionContext::auditIn(s, acting.context, acting.tenantId,
                                  billEvent(QStringLiteral("bill.settled"), settled.billNumber, r.mode));
        return settled;
    });
}

// The bill's number when this call marked the medicines handed over; nothing when they
// already were.
QCoro::Task<std::optional<QString>> issueJob(const sync::SyncedWrite& writes, Acting acting, QString billId) {
    return writes.run([acting, billId](sync::SyncedTx& s) -> std::optional<QString> {
        const db::Bill bill = uncancelledBillIn(
            s, billId, QStringLiteral("That bill was cancelled. Raise a new one for anything dispensed."));
        // A repeated call writes nothing and adds no audit row, so the time and user of the first
        // handing over stand.
        if (bill.medicinesIssuedAt)
            return std::nullopt;
        db::BillsCompanion change;
        change.medicinesIssuedAt = std::optional<qint64>(s.now());
        change.medicinesIssuedByUserId = acting.context.actorUserId;
        change.updatedAt = s.now();
        writeBillIn(s, billId, change);
        ReceptionContext::auditIn(s, acting.context, acting.tenantId,
                                  billEvent(QStringLiteral("bill.medicines_issued"), bill.billNumber));
        return bill.billNumber;
    });
}

// The bill's number.
QCoro::Task<QString> dispenseJob(const sync::SyncedWrite& writes, Acting acting, QString billId, QString itemId,
                                 std::optional<QString> status) {
    return writes.run([acting, billId, itemId, status](sync::SyncedTx& s) {
        const db::Bill bill = uncancelledBillIn(s, billId, QStringLiteral("That bill was cancelled."));
        const auto& items = s.database().billItems();
        // Only a line of this bill: the same id on another bill is never touched.
        if (s.tx().count(items, items.id.eq(itemId) && items.billId.eq(billId)) != 0) {
            db::BillItemsCompanion change;
            change.id = itemId;
            // No status is written as null, which clears an earlier mark; the audit note then
            // reads kNoMark.
            change.dispenseStatus = status;
            change.updatedAt = s.now();
            s.put(kLineEntity, change);
        }
        ReceptionContext::auditIn(
            s, acting.context, acting.tenantId,
            billEvent(QStringLiteral("bill.dispense_marked"), bill.billNumber, status.value_or(kNoMark)));
        return bill.billNumber;
    });
}

// The refusal of a remark that does not fit beside the bill's earlier ones, saying how much
// room is left.
CounterError remarksFull(qsizetype left) {
    // Reached when the earlier remarks and their line break already fill the bound. With a bound
    // of 100, 99 stored characters plus the break leave 0, and 100 stored leave -1.
    if (left <= 0)
        return CounterError(400, QStringLiteral("TOO_LONG"), QStringLiteral("This bill has no room for more remarks."));
    return CounterError(
        400, QStringLiteral("TOO_LONG"),
        QStringLiteral("This bill has room for %1 more characters of remarks: shorten this one.").arg(left));
}

// Takes the keys into the job, unlike payment and settlement, which seal beforehand: the new text
// has to be joined to the stored one, and that is known only inside the job.
QCoro::Task<void> remarkJob(const sync::SyncedWrite& writes, Acting acting, security::TenantKeys keys, QString billId,
                            QString text) {
    return writes.run([acting, keys, billId, text](sync::SyncedTx& s) {
        const db::Bill bill = uncancelledBillIn(s, billId, QStringLiteral("That bill was cancelled."));
        // Read and written in one job, so two remarks at once both keep their text.
        const std::optional<QString> stored = security::openFieldOr(keys, bill.pharmacistRemarks, std::nullopt);
        // The line break belongs to the kept part, so it counts against the bound; blank stored
        // remarks are dropped rather than leaving an empty first line.
        const QString kept = stored && !stored->trimmed().isEmpty() ? *stored + QLatin1Char('\n') : QString();
        const QString remarks = kept + text;
        // The bound applies to the joined text. With a bound of 100 and 60 stored characters, the
        // kept part is 61 and 39 are left: a remark of 40 makes 101 and is refused, naming 39.
        if (domain::charCount(remarks) > domain::kMostBillRemarksChars)
            throw remarksFull(domain::kMostBillRemarksChars - domain::charCount(kept));
        db::BillsCompanion change;
        change.pharmacistRemarks = security::sealField(keys, remarks);
        // Always later than the stored time, even when two remarks share a millisecond or the
        // clock is behind. With 1000 stored and a clock at 1000 it writes 1001; with 1005 stored
        // it writes 1006.
        change.updatedAt = s.now() > bill.updatedAt ? s.now() : bill.updatedAt + 1;
        writeBillIn(s, billId, change);
        ReceptionContext::auditIn(s, acting.context, acting.tenantId,
                                  billEvent(QStringLiteral("bill.remark_added"), bill.billNumber));
    });
}

// Everything the list of closed bills is made of, read in one job.
struct ClosedRows {
    // Newest first by datedAt; closedBills keeps this order in its result.
    QList<db::Bill> bills;
    QHash<QString, db::Patient> patients;
    QList<db::BillItem> lines; // live, in seq order
    QHash<QString, db::Visit> visits;
    QHash<QString, qint64> tokenNumbers; // by token id
};

// The date a bill is filtered and sorted by: an owed bill has no paidAt, so it stands at its
// creation until it is settled.
qint64 datedAt(const db::Bill& bill) {
    return bill.paidAt ? *bill.paidAt : bill.createdAt;
}

QCoro::Task<ClosedRows> readClosed(db::ClinicDatabase& d, std::optional<qint64> from, std::optional<qint64> to) {
    const db::ClinicDatabase* handle = &d;
    return d.run([handle, from, to](db::Transaction& tx) {
        ClosedRows rows;
        const auto& bills = handle->bills();
        // The query narrows by state only, because the date comes from one of two columns, chosen
        // for each bill by datedAt. Owed bills are "PAID" too and so are included.
        for (db::Bill& bill : tx.select(bills, db::Query(bills.status.eq(kBillPaid) && bills.deletedAt.isNull()))) {
            const qint64 at = datedAt(bill);
            // The start is included and the end is not, so adjoining ranges never share a bill:
            // with 100 to 200, a bill dated 200 belongs to the range that starts at 200. A missing
            // bound leaves that side open.
            if ((from && at < *from) || (to && at >= *to))
                continue;
            rows.bills.append(std::move(bill));
        }
        // Leaves before the lookups below, which would otherwise be asked for empty lists of ids.
        if (rows.bills.isEmpty())
            return rows;
        std::stable_sort(rows.bills.begin(), rows.bills.end(),
                         [](const db::Bill& a, const db::Bill& b) { return datedAt(a) > datedAt(b); });

        QStringList billIds;
        QStringList patientIds;
        QStringList visitIds;
        for (const db::Bill& bill : rows.bills) {
            billIds << bill.id;
            patientIds << bill.patientId;
            if (bill.visitId)
                visitIds << *bill.visitId;
        }
        rows.patients = ReceptionContext::patientsByIdIn(tx, *handle, patientIds);
        const auto& items = handle->billItems();
        // Lines of different bills come mixed, but those of one bill stay in seq order, with the
        // id settling ties; closedBills relies on this when it groups them.
        rows.lines = tx.select(
            items, db::Query(items.billId.in(billIds) && items.deletedAt.isNull(), {items.seq.asc(), items.id.asc()}));
        if (!visitIds.isEmpty()) {
            const auto& visits = handle->visits();
            QStringList tokenIds;
            // Tombstoned visits are read as well, so a closed bill still shows its doctor and
            // token after its visit was deleted.
            for (db::Visit& visit : tx.select(visits, db::Query(visits.id.in(visitIds)))) {
                if (visit.tokenId)
                    tokenIds << *visit.tokenId;
                rows.visits.insert(visit.id, std::move(visit));
            }
            if (!tokenIds.isEmpty()) {
                const auto& tokens = handle->tokens();
                for (const db::Token& token : tx.select(tokens, db::Query(tokens.id.in(tokenIds))))
                    rows.tokenNumbers.insert(token.id, token.number);
            }
        }
        return rows;
    });
}

// A line the closed-bills list leaves out of the medicines: an unlinked consultation charge.
bool isConsultationCharge(const db::BillItem& line, const QString& text) {
    // A line linked to a prescription item counts as a medicine whatever its text says.
    if (line.linkedPrescriptionItemId)
        return false;
    // Apart from surrounding spaces the match is exact, case included: " Consultation fee " is
    // left out, "consultation fee" is listed as a medicine. Changing the wording where such lines
    // are made means changing it here.
    const QString trimmed = text.trimmed();
    return trimmed == QLatin1String("Consultation amount") || trimmed == QLatin1String("Consultation fee");
}

} // namespace

CounterPayments::CounterPayments(ReceptionContext& context, CounterBills& bills)
    : m_context(context)
    , m_bills(bills) {}

async::OwnedTask<BillView> CounterPayments::takePayment(AuditContext context, QString billId, QString mode,
                                                        std::optional<QString> instructions,
                                                        std::optional<QString> remarks) {
    if (!isPaidMode(mode) && mode != kPayLater)
        throw CounterError(400, QStringLiteral("UNKNOWN_PAYMENT_MODE"),
                           QStringLiteral("That is not a payment method this counter takes."));
    // Read once, so that paidAt and updatedAt carry the same moment.
    const qint64 now = m_context.now();
    const std::optional<QByteArray> sealedRemarks =
        security::sealField(m_context.keys(), checkedText(remarks, domain::TextKind::text, QStringLiteral("remark")));
    std::optional<QString> trimmed =
        checkedText(instructions, domain::TextKind::text, QStringLiteral("instructions note"));
    // A note of spaces only is trimmed to an empty text and then stored as no note at all.
    if (trimmed && trimmed->isEmpty())
        trimmed.reset();
    const std::optional<QByteArray> sealedInstructions = security::sealField(m_context.keys(), trimmed);
    BillChange change = [mode, now, sealedRemarks, sealedInstructions](const db::Bill&) {
        db::BillsCompanion c;
        c.status = kBillPaid;
        c.paymentMode = std::optional<QString>(mode);
        // The empty value is written on purpose for "PAY_LATER": settleJob fills it in when the
        // money comes.
        c.paidAt = mode == kPayLater ? std::optional<qint64>() : std::optional<qint64>(now);
        c.pharmacistRemarks = sealedRemarks;
        c.patientInstructions = sealedInstructions;
        c.updatedAt = now;
        return c;
    };
    Acting acting{std::move(context), m_context.tenantId()};
    // The id is copied here, not moved, because the read below still needs it.
    co_await payJob(m_context.writes(), std::move(acting), billId, mode, std::move(change));
    // A separate read after the job has finished: if it fails, for example on a line description
    // that cannot be opened, the payment is still recorded.
    co_return co_await m_bills.getBill(std::move(billId));
}

async::OwnedTask<BillView> CounterPayments::settlePayment(AuditContext context, QString billId, QString mode,
                                                          std::optional<QString> remarks) {
    if (!isPaidMode(mode))
        throw CounterError(400, QStringLiteral("UNKNOWN_PAYMENT_MODE"), QStringLiteral("Say how the money was taken."));
    remarks = checkedText(remarks, domain::TextKind::text, QStringLiteral("remark"));
    Settlement settlement{
        .billId = billId, .mode = mode, .sealedRemarks = security::sealField(m_context.keys(), remarks)};
    Acting acting{std::move(context), m_context.tenantId()};
    co_await settleJob(m_context.writes(), std::move(acting), std::move(settlement));
    co_return co_await m_bills.getBill(std::move(billId));
}

async::OwnedTask<BillView> CounterPayments::markMedicinesIssued(AuditContext context, QString billId) {
    Acting acting{std::move(context), m_context.tenantId()};
    // The result is ignored, so handing over a second time is no error and simply answers with the
    // bill as it stands.
    co_await issueJob(m_context.writes(), std::move(acting), billId);
    co_return co_await m_bills.getBill(std::move(billId));
}

async::OwnedTask<BillView> CounterPayments::setDispenseStatus(AuditContext context, QString billId, QString itemId,
                                                              std::optional<QString> status) {
    Acting acting{std::move(context), m_context.tenantId()};
    co_await dispenseJob(m_context.writes(), std::move(acting), billId, std::move(itemId), status);
    co_return co_await m_bills.getBill(std::move(billId));
}

async::OwnedTask<BillView> CounterPayments::appendRemark(AuditContext context, QString billId, QString text) {
    // Bounds the new remark alone; the room left beside the earlier ones is checked in remarkJob.
    text = checkedText(text, domain::TextKind::text, QStringLiteral("remark"));
    Acting acting{std::move(context), m_context.tenantId()};
    co_await remarkJob(m_context.writes(), std::move(acting), m_context.keys(), billId, std::move(text));
    co_return co_await m_bills.getBill(std::move(billId));
}

async::OwnedTask<QList<ClosedBill>> CounterPayments::closedBills(std::optional<qint64> from, std::optional<qint64> to) {
    const ClosedRows rows = co_await readClosed(m_context.database(), from, to);
    QList<ClosedBill> out;
    if (rows.bills.isEmpty())
        co_return out;
    const QHash<QString, QString> names = co_await m_context.userNames();

    QHash<QString, QStringList> medicines;
    // Runs in step with the medicines: both lists are appended to once per listed line, after the
    // same skip, so entry i of one describes entry i of the other.
    QHash<QString, QList<std::optional<QString>>> statuses;
    for (const db::BillItem& line : rows.lines) {
        // A description that cannot be opened becomes an empty text and the line stays listed, so
        // one bad line does not fail the whole list, as it would in getBill.
        const QString text = m_context.openOrNull(line.description).value_or(QString());
        if (isConsultationCharge(line, text))
            continue;
        medicines[line.billId].append(text);
        // A stored kNoMark and a missing status mean the same here, and both are given as none.
        const bool marked = line.dispenseStatus && *line.dispenseStatus != kNoMark;
        statuses[line.billId].append(marked ? line.dispenseStatus : std::nullopt);
    }

    for (const db::Bill& bill : rows.bills) {
        ClosedBill closed;
        const auto patient = rows.patients.constFind(bill.patientId);
        if (patient != rows.patients.constEnd()) {
            closed.patientName = m_context.openOrNull(patient->name).value_or(QString());
            closed.patientCode = patient->patientCode;
        }
        if (bill.visitId) {
            const auto visit = rows.visits.constFind(*bill.visitId);
            if (visit != rows.visits.constEnd()) {
                closed.doctorName = names.value(visit->doctorUserId);
                // A visit without a token gets the end iterator, so the one check below covers
                // both no token and a token row that was not found.
                const auto number =
                    visit->tokenId ? rows.tokenNumbers.constFind(*visit->tokenId) : rows.tokenNumbers.constEnd();
                if (number != rows.tokenNumbers.constEnd())
                    closed.tokenNumber = *number;
            }
        }
        closed.id = bill.id;
        closed.billNumber = bill.billNumber;
        closed.patientId = bill.patientId;
        closed.totalPaise = bill.totalPaise;
        closed.paymentMode = bill.paymentMode;
        closed.paidAt = bill.paidAt;
        closed.createdAt = bill.createdAt;
        // Empty when the bill names no pharmacist or the user is not among the names read.
        closed.pharmacistName = bill.pharmacistUserId ? names.value(*bill.pharmacistUserId) : QString();
        closed.medicines = medicines.value(bill.id);
        closed.medicineStatuses = statuses.value(bill.id);
        closed.pharmacistRemarks = m_context.openOrNull(bill.pharmacistRemarks);
        out.append(std::move(closed));
    }
    co_return out;
}

} // namespace qv::services
