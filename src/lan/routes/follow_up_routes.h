#pragma once

// The routes of the follow-up list and its marks.

#include "lan/routes/route_access.h"
#include "services/reception/follow_up_marks.h"

namespace qv::lan {

class FollowUpRoutes {
public:
    FollowUpRoutes(const async::Lifetime& life, RouteAccess& access, services::FollowUpMarks* followUps);

    // The server's: a handler still waiting when the server goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    async::OwnedTask<LanResponse> followUps(LanRequest request);
    async::OwnedTask<LanResponse> markFollowUp(LanRequest request);

private:
    const async::Lifetime& m_life;
    RouteAccess& m_access;
    services::FollowUpMarks* m_followUps;
};

} // namespace qv::lan
