// The composition's operations behind the root's erase and first-run pairing, in one place.

#include "app/doctor_services.h"
#include "app/root_screen.h"
#include "db/state_keys.h"
#include "lan/pairing.h"

#include <stdexcept>

namespace qv::app {

namespace {

QCoro::Task<void> wipe(DoctorServices&) {
    // The wipe belongs to the composition; until it offers one nothing is erased.
    throw std::runtime_error("This computer cannot be erased from here yet.");
    co_return;
}

QCoro::Task<QList<screens::PairedPharmacy>> pairedPharmacies(DoctorServices& services) {
    QList<screens::PairedPharmacy> paired;
    lan::PairingService* pairing = services.pairing();
    if (pairing == nullptr)
        co_return paired;
    const QList<db::PairedDevice> devices = co_await pairing->devices();
    for (const db::PairedDevice& device : devices)
        if (!device.revokedAt)
            paired.append({device.id, device.name});
    co_return paired;
}

QList<screens::AnnouncedPharmacy> announced(DoctorServices& services) {
    QList<screens::AnnouncedPharmacy> pharmacies;
    if (lan::PairingService* pairing = services.pairing())
        for (const lan::PharmacyAnnouncement& announcement : pairing->pendingPharmacies(services.clock()()))
            pharmacies.append({announcement.fingerprint, announcement.name, announcement.platform});
    return pharmacies;
}

QCoro::Task<screens::PairingCode> pairingCode(DoctorServices&, bool) {
    co_return screens::PairingCode{std::nullopt, 0,
                                   QStringLiteral("This computer is not activated with Vostrel yet, so it cannot "
                                                  "create a pairing code.")};
}

QCoro::Task<void> clearPrompt(DoctorServices& services) {
    services.clearPairingPending();
    co_await services.db().writeState(QString(db::stateKeys::kOnboardingPairingPending), QStringLiteral("no"),
                                      services.clock()());
}

} // namespace

ClinicActions clinicActions() {
    return ClinicActions{wipe, pairedPharmacies, announced, pairingCode, clearPrompt};
}

} // namespace qv::app
