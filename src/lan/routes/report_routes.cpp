#include "lan/routes/report_routes.h"

#include "lan/routes/day_report_json.h"

namespace qv::lan {

ReportRoutes::ReportRoutes(const async::Lifetime& life, RouteAccess& access, services::DayReportService* reports)
    : m_life(life)
    , m_access(access)
    , m_reports(reports) {}

// Always today by the counter's clock: the request's parameters are not read.
async::OwnedTask<LanResponse> ReportRoutes::dayReport(LanRequest request) {
    co_await m_access.require(std::move(request), domain::Permission::viewFinancialReports);
    const services::DayReport report = co_await m_reports->dayReport();
    co_return jsonResponse(dayReportJson(report));
}

} // namespace qv::lan
