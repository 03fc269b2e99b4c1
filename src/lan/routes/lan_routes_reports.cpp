#include "lan/lan_server.h"
#include "lan/routes/day_report_json.h"

namespace qv::lan {

// Always today by the counter's clock: the request's parameters are not read.
async::OwnedTask<LanResponse> LanServer::dayReport(LanRequest request) {
    co_await require(std::move(request), domain::Permission::viewFinancialReports);
    const services::DayReport report = co_await m_inputs.counter->dayReport();
    co_return jsonResponse(dayReportJson(report));
}

} // namespace qv::lan
