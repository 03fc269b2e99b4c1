#pragma once

// The reception's patient routes: search, registration, edit and removal.

#include "lan/routes/route_access.h"
#include "services/reception/reception_patients.h"

#include <functional>

namespace qv::lan {

class PatientRoutes {
public:
    // `afterWrite` asks for a sync pass after a registration (may be empty).
    PatientRoutes(const async::Lifetime& life, RouteAccess& access, services::ReceptionPatients* patients,
                  std::function<void()> afterWrite);

    // The server's: a handler still waiting when the server goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    async::OwnedTask<LanResponse> findPatients(LanRequest request);
    async::OwnedTask<LanResponse> createPatient(LanRequest request);
    async::OwnedTask<LanResponse> updatePatient(LanRequest request);
    async::OwnedTask<LanResponse> removePatient(LanRequest request);

private:
    const async::Lifetime& m_life;
    RouteAccess& m_access;
    services::ReceptionPatients* m_patients;
    std::function<void()> m_afterWrite;
};

} // namespace qv::lan
