// The composition's operations behind the root's erase and first-run pairing, in one place.

#include "app/doctor_services.h"
#include "app/root_screen.h"

namespace qv::app {

namespace {

// The services are held by reference across the wait, so they must outlive the returned task. The
// same holds for the other coroutines here.
QCoro::Task<void> wipe(DoctorServices& services, UnsentChanges unsent) {
    co_await services.computerWipe().wipeForNewClinic(unsent);
}

QCoro::Task<QList<screens::PairedPharmacy>> pairedPharmacies(DoctorServices& services) {
    co_return co_await services.lanServing().pharmaciesPaired();
}

QList<screens::AnnouncedPharmacy> announced(DoctorServices& services) {
    return services.lanServing().announcedPharmacies();
}

QCoro::Task<screens::PairingCode> pairingCode(DoctorServices& services, bool forceNew) {
    co_return co_await services.lanServing().cloudCode(forceNew);
}

QCoro::Task<void> clearPrompt(DoctorServices& services) {
    co_await services.clearPairingPrompt();
}

} // namespace

// The functions are matched to the members by position. They keep no state, so the services are
// supplied with each call.
ClinicActions clinicActions() {
    return ClinicActions{wipe, pairedPharmacies, announced, pairingCode, clearPrompt};
}

} // namespace qv::app
