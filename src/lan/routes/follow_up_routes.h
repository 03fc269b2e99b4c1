#pragma once

// The routes of the follow-up list and its marks.

#include "lan/routes/route_access.h"
#include "services/reception/counter.h"

namespace qv::lan {

class FollowUpRoutes {
public:
    FollowUpRoutes(const async::Lifetime& life, RouteAccess& access, services::CounterService* counter);

    // The server's: a handler still waiting when the server goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    async::OwnedTask<LanResponse> followUps(LanRequest request);
    async::OwnedTask<LanResponse> markFollowUp(LanRequest request);

private:
    const async::Lifetime& m_life;
    RouteAccess& m_access;
    services::CounterService* m_counter;
};

} // namespace qv::lan
