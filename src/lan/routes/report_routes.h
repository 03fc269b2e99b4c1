#pragma once

// The reports the tablets read: the day report of the counter's takings.

#include "lan/routes/route_access.h"
#include "services/reception/day_report.h"

namespace qv::lan {

class ReportRoutes {
public:
    ReportRoutes(const async::Lifetime& life, RouteAccess& access, services::DayReportService* reports);

    // The server's: a handler still waiting when the server goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    async::OwnedTask<LanResponse> dayReport(LanRequest request);

private:
    const async::Lifetime& m_life;
    RouteAccess& m_access;
    services::DayReportService* m_reports;
};

} // namespace qv::lan
