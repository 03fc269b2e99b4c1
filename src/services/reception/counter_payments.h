#pragma once

// CounterPayments: the closing of bills: payment, settlement of an owed bill, handing the
// medicines over, dispense marks, remarks, and the list of closed bills. Each change is
// written with its audit row in one transaction (ReceptionContext::auditIn) and answers the
// bill as CounterBills reads it.

#include "services/reception/counter_bills.h"

#include <optional>

namespace qv::services {

class CounterPayments {
public:
    CounterPayments(ReceptionContext& context, CounterBills& bills);

    // The context's: an operation still waiting when the reception goes is ended without
    // resuming.
    const async::Lifetime& lifetime() const { return m_context.lifetime(); }

    // Closes an open bill: "PAID" in "CASH", "CARD" or "UPI" at now, or owed with
    // "PAY_LATER" (no payment time). The remarks given replace the stored ones (none given
    // clears them); the instructions are trimmed, blank being none. 400
    // UNKNOWN_PAYMENT_MODE before anything is read; 404 UNKNOWN_BILL; 409 BILL_NOT_OPEN,
    // checked in the job that writes, so of parallel payments one wins. Records "bill.paid".
    async::OwnedTask<BillView> takePayment(AuditContext context, QString billId, QString mode,
                                           std::optional<QString> instructions = std::nullopt,
                                           std::optional<QString> remarks = std::nullopt);

    // Settles an owed bill in "CASH", "CARD" or "UPI" at now; remarks given replace the
    // stored ones, none keeps them. 400 UNKNOWN_PAYMENT_MODE ("PAY_LATER" too), 404
    // UNKNOWN_BILL, 409 BILL_NOT_OWED. Records "bill.settled".
    async::OwnedTask<BillView> settlePayment(AuditContext context, QString billId, QString mode,
                                             std::optional<QString> remarks = std::nullopt);

    // Marks the bill's medicines handed over by the context's actor, the first time only
    // (recording "bill.medicines_issued"); later calls change nothing. 404 BILL_NOT_FOUND,
    // 409 BILL_CANCELLED.
    async::OwnedTask<BillView> markMedicinesIssued(AuditContext context, QString billId);

    // Sets (null: removes) the dispense mark of the bill's line itemId, live or tombstoned;
    // an id that is no line of the bill changes nothing. Records "bill.dispense_marked"
    // either way. 404 BILL_NOT_FOUND, 409 BILL_CANCELLED.
    async::OwnedTask<BillView> setDispenseStatus(AuditContext context, QString billId, QString itemId,
                                                 std::optional<QString> status);

    // Adds the text to the bill's remarks on a new line (unreadable or blank remarks are
    // replaced); the row's time always moves forward, by 1 ms when the clock has not.
    // Records "bill.remark_added". 404 BILL_NOT_FOUND, 409 BILL_CANCELLED.
    async::OwnedTask<BillView> appendRemark(AuditContext context, QString billId, QString text);

    // The live "PAID" bills, owed ones included and dated by their creation, others by
    // their payment, within [from, to) when given, latest first; each with its patient,
    // doctor, token, pharmacist, medicines and remarks. Unreadable values never fail it.
    async::OwnedTask<QList<ClosedBill>> closedBills(std::optional<qint64> from = std::nullopt,
                                                    std::optional<qint64> to = std::nullopt);

private:
    ReceptionContext& m_context;
    CounterBills& m_bills;
};

} // namespace qv::services
