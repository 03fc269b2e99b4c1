#include "lan/lan_server.h"

namespace qv::lan {

// Always today by the counter's clock: the request's parameters are not read.
QCoro::Task<LanResponse> LanServer::dayReport(LanRequest request) {
    co_await async::guarded(m_life.token(), require(std::move(request), domain::Permission::viewFinancialReports));
    const QJsonObject report = co_await async::guarded(m_life.token(), m_inputs.counter->dayReport());
    co_return jsonResponse(report);
}

} // namespace qv::lan
