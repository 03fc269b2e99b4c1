#pragma once

// CounterBills: the pharmacy's bills: opening one for a visit, reading it, setting its lines
// and its amount, and the guards of an open and of a closed bill.

#include "services/reception/reception_context.h"

#include <optional>

namespace qv::services {

class CounterBills {
public:
    explicit CounterBills(ReceptionContext& context);

    // The context's: an operation still waiting when the reception goes is ended without
    // resuming.
    const async::Lifetime& lifetime() const { return m_context.lifetime(); }

    // The visit's live bill's id, in any state, with nothing written; else a new "DRAFT"
    // bill numbered in the UTC year of now, with one line per live prescription item of the
    // visit and its totals worked out, all in one job (so parallel openings of one visit
    // give one bill, and openings of one year never share a sequence). 404 UNKNOWN_VISIT
    // for no visit of that id, tombstoned or not.
    async::OwnedTask<QString> openBill(QString visitId, std::optional<QString> pharmacistUserId);

    // The bill: its live lines (each with its prescription item's details when linked to a
    // live one), the visit's texts, the patient's flags, mobile and age, and whether the
    // prescription changed since the bill was opened. 404 UNKNOWN_BILL. Line descriptions
    // and prescription texts that cannot be opened fail the read.
    async::OwnedTask<BillView> getBill(QString billId);

    // 404 UNKNOWN_BILL, 409 BILL_NOT_OPEN unless the bill is "DRAFT"; writes nothing.
    async::OwnedTask<void> assertBillOpen(QString billId);

    // Replaces the lines of an open bill with new ones made from the entries, carrying the
    // old lines' dispense marks over by prescription link or description, and works the
    // totals out again, in one job that also checks the bill is "DRAFT". The bill is
    // checked (404, 409) before the entries; a negative quantity or an amount out of range
    // fails the whole call and leaves the old lines and totals. Records "bill.lines_set".
    async::OwnedTask<BillView> setLines(AuditContext context, QString billId, QList<BillLineInput> lines);

    // Sets the total of an open bill by hand ("PHARMACY"); records "bill.amount_set". The
    // next setLines works the total out again.
    async::OwnedTask<BillView> overrideTotal(AuditContext context, QString billId, qint64 totalPaise);

    // Sets the total of an open bill to the visit's suggested amount ("DOCTOR"); without
    // one nothing is written and nothing refused. Records nothing.
    async::OwnedTask<BillView> useDoctorAmount(QString billId);

    // The receipts' guard: 404 UNKNOWN_BILL, 409 BILL_NOT_CLOSED unless the bill is "PAID"
    // (an owed bill passes).
    async::OwnedTask<void> assertBillClosed(QString billId);

private:
    ReceptionContext& m_context;
};

} // namespace qv::services
