#pragma once

// The reception's queue routes: the doctors, one doctor's queue of a day, issuing and
// cancelling tokens.

#include "lan/routes/route_access.h"
#include "services/reception/counter_tokens.h"

#include <functional>

namespace qv::lan {

class QueueRoutes {
public:
    // `now` is the server's clock (today's session when a request names no day);
    // `afterWrite` asks for a sync pass after a token is issued (may be empty).
    QueueRoutes(const async::Lifetime& life, RouteAccess& access, services::CounterTokens* tokens,
                std::function<qint64()> now, std::function<void()> afterWrite);

    // The server's: a handler still waiting when the server goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    async::OwnedTask<LanResponse> doctors(LanRequest request);
    async::OwnedTask<LanResponse> queue(LanRequest request);
    async::OwnedTask<LanResponse> issueToken(LanRequest request);
    async::OwnedTask<LanResponse> cancelToken(LanRequest request);

private:
    const async::Lifetime& m_life;
    RouteAccess& m_access;
    services::CounterTokens* m_tokens;
    std::function<qint64()> m_now;
    std::function<void()> m_afterWrite;
};

} // namespace qv::lan
