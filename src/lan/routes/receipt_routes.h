#pragma once

// The receipt routes: issuing a bill's receipt and reading its text for printing.

#include "lan/routes/route_access.h"

namespace qv::services {
class ReceiptService;
} // namespace qv::services

namespace qv::lan {

class ReceiptRoutes {
public:
    // Without a receipt service both routes answer 501 "NOT_AVAILABLE".
    ReceiptRoutes(const async::Lifetime& life, RouteAccess& access, services::ReceiptService* receipts);

    // The server's: a handler still waiting when the server goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    async::OwnedTask<LanResponse> receipt(LanRequest request);
    async::OwnedTask<LanResponse> receiptContent(LanRequest request);

private:
    const async::Lifetime& m_life;
    RouteAccess& m_access;
    services::ReceiptService* m_receipts;
};

} // namespace qv::lan
