#pragma once

// DayReportService: today's takings at the counter, for the day report the tablets read.

#include "services/reception/reception_context.h"

namespace qv::services {

class DayReportService {
public:
    explicit DayReportService(ReceptionContext& context);

    // The context's: an operation still waiting when the reception goes is ended without
    // resuming.
    const async::Lifetime& lifetime() const { return m_context.lifetime(); }

    // Today's takings by the clock's local calendar day (local midnight to the next local
    // midnight, so a 23- or 25-hour day counts whole): bills made and paid, the sums
    // collected and unpaid, by mode, by pharmacist and by doctor. Live bills only,
    // cancelled ones nowhere; entries keep the order in which they were first met.
    async::OwnedTask<DayReport> dayReport();

private:
    ReceptionContext& m_context;
};

} // namespace qv::services
