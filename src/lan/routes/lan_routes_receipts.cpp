/*
 * Issues a receipt and answers with its id, or reads a receipt's text, through a receipt service
 * the server may lack; the permission is checked before that is looked at.
 */
#include "lan/lan_server.h"
#include "services/reception/receipt_service.h"

namespace qv::lan {

async::OwnedTask<LanResponse> LanServer::receipt(LanRequest request) {
    co_await require(request, domain::Permission::createBills);
    // The request is moved away only on this branch, which returns, so its path parameters are
    // intact below.
    if (!m_inputs.receipts)
        co_return co_await notAvailable(std::move(request));
    const QString id = co_await m_inputs.receipts->issue(request.pathParams.value(0));
    co_return jsonResponse(QJsonObject{{QStringLiteral("id"), id}});
}

// The receipt's text itself, for the tablet to print: not JSON.
async::OwnedTask<LanResponse> LanServer::receiptContent(LanRequest request) {
    co_await require(request, domain::Permission::createBills);
    if (!m_inputs.receipts)
        co_return co_await notAvailable(std::move(request));
    const QString text = co_await m_inputs.receipts->read(request.pathParams.value(0));
    co_return textResponse(text);
}

} // namespace qv::lan
