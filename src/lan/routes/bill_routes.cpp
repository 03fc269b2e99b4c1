// The billing routes of the LAN API that work on one bill: opening it, reading it, its
// lines, its amount, payment, settlement, dispensing and remarks, and the closed bills.

#include "lan/routes/bill_routes.h"
#include "lan/routes/bill_json.h"

#include "domain/money.h"

#include <cmath>
#include <exception>

namespace qv::lan {

namespace {

// The path's bill id (the first <id> segment).
QString billIdOf(const LanRequest& request) {
    // value(0) gives empty text when the path has no such segment, where at(0) would be out of
    // range; the service called with it then has to judge the empty id.
    return request.pathParams.value(0);
}

} // namespace

// The references and service pointers are kept, not owned, so what they point to must outlive this
// object. The handlers use the services without a null check; only afterWrite may be empty.
BillRoutes::BillRoutes(const async::Lifetime& life, RouteAccess& access, services::ReceptionContext* reception,
                       services::CounterBills* bills, services::CounterPayments* payments,
                       std::function<void()> afterWrite)
    : m_life(life)
    , m_access(access)
    , m_reception(reception)
    , m_bills(bills)
    , m_payments(payments)
    , m_afterWrite(std::move(afterWrite)) {}

// Nothing is read until require has returned, an order the other handlers keep too. Both bounds
// stay optional, and what an absent one means is left to the payments service.
async::OwnedTask<LanResponse> BillRoutes::closedBills(LanRequest request) {
    co_await m_access.require(request, domain::Permission::createBills);
    const std::optional<qint64> from = wholeNumberText(request.queryValue(QStringLiteral("from")));
    const std::optional<qint64> to = wholeNumberText(request.queryValue(QStringLiteral("to")));
    const QList<services::ClosedBill> bills = co_await m_payments->closedBills(from, to);
    co_return jsonResponse(closedBillsJson(bills));
}

// Answers with the bill's id alone, not the bill map; a tablet reads the rest through the bill
// handler.
async::OwnedTask<LanResponse> BillRoutes::openBill(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::createBills);
    const QJsonObject body = readBody(request);
    // A missing visitId goes on as empty text, so refusing it is up to openBill of the bills
    // service.
    const QString visitId = textMember(body, QStringLiteral("visitId")).value_or(QString());
    const QString id = co_await m_bills->openBill(visitId, user.id);
    // The event is built only after the bill is open, so an openBill that throws leaves no
    // bill.opened event behind. It is filed under the visit, not under the new bill's id.
    AuditEvent event;
    event.action = QStringLiteral("bill.opened");
    event.entity = QStringLiteral("visit");
    event.entityId = visitId;
    co_await m_reception->recordEvent(RouteAccess::actingAs(request, user), std::move(event));
    co_return jsonResponse(QJsonObject{{QStringLiteral("id"), id}});
}

async::OwnedTask<LanResponse> BillRoutes::bill(LanRequest request) {
    co_await m_access.require(request, domain::Permission::createBills);
    const services::BillView bill = co_await m_bills->getBill(billIdOf(request));
    co_return jsonResponse(billJson(bill));
}

// A body without "lines" is handled like an empty list and still reaches the service.
async::OwnedTask<LanResponse> BillRoutes::setLines(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::createBills);
    const QJsonObject body = readBody(request);
    const QJsonArray lines = listMember(body, QStringLiteral("lines")).value_or(QJsonArray());
    // A line of the wrong shape fails the call before anything is written, but an unknown
    // or closed bill is told first.
    QList<services::BillLineInput> entries;
    // C++ does not allow co_await inside a catch handler, so the exception is carried out of it
    // and the bill is checked afterwards. Other exception types are not held back and leave at
    // once.
    std::exception_ptr unreadable;
    try {
        entries = billLinesFrom(lines);
    } catch (const MemberTypeError&) {
        unreadable = std::current_exception();
    }
    if (unreadable) {
        co_await m_bills->assertBillOpen(billIdOf(request));
        // Reached only when assertBillOpen did not throw. Rethrowing the held pointer keeps the
        // original type and message.
        std::rethrow_exception(unreadable);
    }
    const services::BillView bill =
        co_await m_bills->setLines(RouteAccess::actingAs(request, user), billIdOf(request), std::move(entries));
    co_return jsonResponse(billJson(bill));
}

// Takes one of two ways, the doctor's figure or an amount typed in, and needs overrideAmounts
// where the other handlers here need createBills.
async::OwnedTask<LanResponse> BillRoutes::setAmount(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::overrideAmounts);
    const QJsonObject body = readBody(request);
    const QString billId = billIdOf(request);
    // Only the JSON literal true: the text "true" is an amount request without an amount.
    if (body.value(QStringLiteral("useDoctorAmount")) == QJsonValue(true)) {
        // useDoctorAmount is given no audit context, so the event is recorded here, after the
        // change succeeded. overrideTotal below receives the context itself.
        const services::BillView bill = co_await m_bills->useDoctorAmount(billId);
        AuditEvent event;
        event.action = QStringLiteral("bill.amount_set");
        event.entity = QStringLiteral("bill");
        // The bill's number, not the id from the path.
        event.entityId = bill.billNumber;
        event.note = QStringLiteral("doctor's figure");
        co_await m_reception->recordEvent(RouteAccess::actingAs(request, user), std::move(event));
        co_return jsonResponse(billJson(bill));
    }
    // Checked as a double before it becomes an integer: a negative amount, one beyond the
    // money range or one that is not finite is no amount at all.
    const std::optional<double> given = numberMember(body, QStringLiteral("totalPaise"));
    // Fractions of a paisa are cut off, not rounded: 1500.9 becomes 1500. A missing amount becomes
    // -1.
    const double cut = given ? std::trunc(*given) : -1.0;
    if (!given || !std::isfinite(cut) || cut < 0 || cut > double(domain::kMaxSafePaise))
        throw LanError(400, QStringLiteral("AMOUNT_REQUIRED"), QStringLiteral("Enter an amount for this bill."));
    // The cast comes after the range check because converting a double that does not fit into
    // qint64 is undefined behaviour. Zero passes the check and is a valid total.
    const services::BillView bill =
        co_await m_bills->overrideTotal(RouteAccess::actingAs(request, user), billId, static_cast<qint64>(cut));
    co_return jsonResponse(billJson(bill));
}

async::OwnedTask<LanResponse> BillRoutes::takePayment(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::createBills);
    const QJsonObject body = readBody(request);
    const QString mode = textMember(body, QStringLiteral("mode")).value_or(QStringLiteral("CASH"));
    std::optional<QString> remarks = textMember(body, QStringLiteral("remarks"));
    std::optional<QString> instructions = textMember(body, QStringLiteral("instructions"));
    // Instructions come before remarks in this call. Both have the same type, so swapping them
    // would still compile.
    const services::BillView bill = co_await m_payments->takePayment(
        RouteAccess::actingAs(request, user), billIdOf(request), mode, std::move(instructions), std::move(remarks));
    // Runs only once takePayment has returned, so a refused payment asks for no sync. Calling an
    // empty std::function would throw, hence the test.
    if (m_afterWrite)
        m_afterWrite();
    co_return jsonResponse(billJson(bill));
}

// Unlike takePayment, this reads no instructions and does not call m_afterWrite.
async::OwnedTask<LanResponse> BillRoutes::settlePayment(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::createBills);
    const QJsonObject body = readBody(request);
    const QString mode = textMember(body, QStringLiteral("mode")).value_or(QStringLiteral("CASH"));
    std::optional<QString> remarks = textMember(body, QStringLiteral("remarks"));
    const services::BillView bill = co_await m_payments->settlePayment(RouteAccess::actingAs(request, user),
                                                                       billIdOf(request), mode, std::move(remarks));
    co_return jsonResponse(billJson(bill));
}

async::OwnedTask<LanResponse> BillRoutes::markIssued(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::createBills);
    const services::BillView bill =
        co_await m_payments->markMedicinesIssued(RouteAccess::actingAs(request, user), billIdOf(request));
    co_return jsonResponse(billJson(bill));
}

async::OwnedTask<LanResponse> BillRoutes::setDispenseStatus(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::createBills);
    const QJsonObject body = readBody(request);
    std::optional<QString> status = textMember(body, QStringLiteral("status"));
    // "NONE" clears the status, just as leaving the member out does. The comparison is exact, so
    // "none" is passed on as it stands.
    if (status == QStringLiteral("NONE"))
        status.reset();
    const services::BillView bill = co_await m_payments->setDispenseStatus(
        RouteAccess::actingAs(request, user), billIdOf(request), request.pathParams.value(1), std::move(status));
    co_return jsonResponse(billJson(bill));
}

async::OwnedTask<LanResponse> BillRoutes::appendRemark(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::createBills);
    const QJsonObject body = readBody(request);
    // Trimmed before the test, so a remark of blanks alone is refused, and "  Paid half  " is
    // passed on as "Paid half". The test comes before the bill is looked at: blank text for an
    // unknown bill is answered with EMPTY_REMARK.
    const QString text = textMember(body, QStringLiteral("text")).value_or(QString()).trimmed();
    if (text.isEmpty())
        throw LanError(400, QStringLiteral("EMPTY_REMARK"), QStringLiteral("Write something to add."));
    const services::BillView bill =
        co_await m_payments->appendRemark(RouteAccess::actingAs(request, user), billIdOf(request), text);
    co_return jsonResponse(billJson(bill));
}

} // namespace qv::lan
