// The workspace's actions on today's queue and on consultations.

#include "app/doctor_services.h"
#include "app/workspace.h"
#include "screens/next_patient_dialog.h"
#include "services/consultation_service.h"
#include "ui/async.h"
#include "ui/human_error.h"
#include "ui/navigator.h"

namespace qv::app {

namespace {

QCoro::Task<void> moveBack(QPointer<Workspace> self, services::ConsultationService* consultation,
                           services::AuditContext context, QString tokenId) {
    try {
        co_await consultation->setTokenStatus(context, tokenId, domain::TokenStatus::waiting);
    } catch (...) {
        if (self && ui::QvStillShown(self))
            ui::QvNavigator::of(self)->showSnackBar(
                ui::humanError(std::current_exception(), QStringLiteral("put them back in the queue")));
    }
}

} // namespace

void Workspace::start(services::QueueRow row) {
    // Opening the consultation page comes with the consultation screen.
    Q_UNUSED(row);
}

void Workspace::returnToQueue(services::QueueRow row) {
    if (services::ConsultationService* consultation = m_services.consultation())
        ui::qvStart(moveBack(this, consultation, auditContext(), row.tokenId));
}

void Workspace::skip(services::QueueRow row) {
    Q_UNUSED(row);
}

void Workspace::showAwaitingBilling() {}

QCoro::Task<bool> Workspace::confirmNext(services::QueueRow row) {
    ui::QvNavigator* nav = ui::QvNavigator::of(this);
    if (nav == nullptr)
        co_return false;
    const bool next = co_await screens::NextPatientDialog::ask(*nav, m_scheduler, std::move(row));
    co_return next;
}

void Workspace::startWalkIn(services::PatientSummary patient) {
    Q_UNUSED(patient);
}

} // namespace qv::app
