#include "services/reception/receipt_service.h"
#include "lan/lan_server.h"

namespace qv::lan {

QCoro::Task<LanResponse> LanServer::receipt(LanRequest request) {
    co_await async::guarded(m_life.token(), require(request, domain::Permission::createBills));
    if (!m_inputs.receipts)
        co_return co_await async::guarded(m_life.token(), notAvailable(std::move(request)));
    const QString id = co_await async::guarded(m_life.token(), m_inputs.receipts->issue(request.pathParams.value(0)));
    co_return jsonResponse(QJsonObject{{QStringLiteral("id"), id}});
}

// The receipt's text itself, for the tablet to print: not JSON.
QCoro::Task<LanResponse> LanServer::receiptContent(LanRequest request) {
    co_await async::guarded(m_life.token(), require(request, domain::Permission::createBills));
    if (!m_inputs.receipts)
        co_return co_await async::guarded(m_life.token(), notAvailable(std::move(request)));
    const QString text = co_await async::guarded(m_life.token(), m_inputs.receipts->read(request.pathParams.value(0)));
    co_return textResponse(text);
}

} // namespace qv::lan
