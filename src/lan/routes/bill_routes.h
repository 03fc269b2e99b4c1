#pragma once

// The billing routes that work on one bill: opening it, reading it, its lines, its amount,
// payment, settlement, dispensing and remarks, and the closed bills.

#include "lan/routes/route_access.h"
#include "services/reception/counter_payments.h"

#include <functional>

namespace qv::lan {

class BillRoutes {
public:
    // `afterWrite` asks for a sync pass after a payment is taken (may be empty).
    BillRoutes(const async::Lifetime& life, RouteAccess& access, services::ReceptionContext* reception,
               services::CounterBills* bills, services::CounterPayments* payments, std::function<void()> afterWrite);

    // The server's: a handler still waiting when the server goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    async::OwnedTask<LanResponse> closedBills(LanRequest request);
    async::OwnedTask<LanResponse> openBill(LanRequest request);
    async::OwnedTask<LanResponse> bill(LanRequest request);
    async::OwnedTask<LanResponse> setLines(LanRequest request);
    async::OwnedTask<LanResponse> setAmount(LanRequest request);
    async::OwnedTask<LanResponse> takePayment(LanRequest request);
    async::OwnedTask<LanResponse> settlePayment(LanRequest request);
    async::OwnedTask<LanResponse> markIssued(LanRequest request);
    async::OwnedTask<LanResponse> setDispenseStatus(LanRequest request);
    async::OwnedTask<LanResponse> appendRemark(LanRequest request);

private:
    const async::Lifetime& m_life;
    RouteAccess& m_access;
    services::ReceptionContext* m_reception;
    services::CounterBills* m_bills;
    services::CounterPayments* m_payments;
    std::function<void()> m_afterWrite;
};

} // namespace qv::lan
