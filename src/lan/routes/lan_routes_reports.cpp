#include "lan/lan_server.h"
#include "lan/routes/day_report_json.h"

namespace qv::lan {

// Always today by the counter's clock: the request's parameters are not read.
QCoro::Task<LanResponse> LanServer::dayReport(LanRequest request) {
    co_await async::guarded(m_life.token(), require(std::move(request), domain::Permission::viewFinancialReports));
    const services::DayReport report = co_await async::guarded(m_life.token(), m_inputs.counter->dayReport());
    co_return jsonResponse(dayReportJson(report));
}

} // namespace qv::lan
