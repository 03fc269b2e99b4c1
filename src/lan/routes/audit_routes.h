#pragma once

// The tablets' own audit events (POST /audit/ingest): a paired tablet reports what happened
// on it, and the clinic's audit log keeps the events it knows.

#include "lan/routes/route_access.h"
#include "services/reception/reception_context.h"

#include <functional>

namespace qv::lan {

class PairingService;

class AuditRoutes {
public:
    AuditRoutes(const async::Lifetime& life, RouteAccess& access, db::ClinicDatabase* db, PairingService* pairing,
                services::ReceptionContext* reception, std::function<qint64()> now);

    // The server's: a handler still waiting when the server goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    async::OwnedTask<LanResponse> ingestAudit(LanRequest request);

private:
    // Whether a users row (tombstoned ones included) has that id.
    async::OwnedTask<bool> userExists(QString userId);

    const async::Lifetime& m_life;
    RouteAccess& m_access;
    db::ClinicDatabase* m_db;
    PairingService* m_pairing;
    services::ReceptionContext* m_reception;
    std::function<qint64()> m_now;
};

} // namespace qv::lan
