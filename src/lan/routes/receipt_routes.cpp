/*
 * Issues receipts and reads back their text for callers who may create bills. Both handlers run
 * the guard first, then test for the receipt service, and only then use the path parameter.
 */
#include "lan/routes/receipt_routes.h"

#include "services/reception/receipt_service.h"

namespace qv::lan {

namespace {

// Returns the error instead of throwing it, so the throw stays visible in each handler.
LanError notAvailable() {
    return LanError(501, QStringLiteral("NOT_AVAILABLE"), QStringLiteral("This clinic computer cannot do that yet."));
}

} // namespace

// The lifetime and the access are held by reference and the service by plain pointer, so all must
// outlive this object.
ReceiptRoutes::ReceiptRoutes(const async::Lifetime& life, RouteAccess& access, services::ReceiptService* receipts)
    : m_life(life)
    , m_access(access)
    , m_receipts(receipts) {}

async::OwnedTask<LanResponse> ReceiptRoutes::receipt(LanRequest request) {
    co_await m_access.require(request, domain::Permission::createBills);
    if (!m_receipts)
        throw notAvailable();
    const QString id = co_await m_receipts->issue(request.pathParams.value(0));
    co_return jsonResponse(QJsonObject{{QStringLiteral("id"), id}});
}

// The receipt's text itself, for the tablet to print: not JSON.
async::OwnedTask<LanResponse> ReceiptRoutes::receiptContent(LanRequest request) {
    co_await m_access.require(request, domain::Permission::createBills);
    if (!m_receipts)
        throw notAvailable();
    const QString text = co_await m_receipts->read(request.pathParams.value(0));
    co_return textResponse(text);
}

} // namespace qv::lan
