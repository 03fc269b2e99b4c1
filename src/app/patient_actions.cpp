// The workspace's actions on patient records and its in-memory patient index.

#include "app/doctor_services.h"
#include "app/workspace.h"
#include "ui/navigator.h"

namespace qv::app {

void Workspace::addPatient(std::optional<QString> initialMobile) {
    Q_UNUSED(initialMobile);
}

QCoro::Task<std::optional<QString>> Workspace::editPatient(QString id, screens::PatientDetails details) {
    Q_UNUSED(id);
    Q_UNUSED(details);
    co_return QStringLiteral("Editing is not available on this computer.");
}

QCoro::Task<std::optional<QString>> Workspace::removePatient(QString patientId) {
    Q_UNUSED(patientId);
    co_return QStringLiteral("Removing is not available on this computer.");
}

void Workspace::openPatientHistory(services::PatientSummary patient) {
    openHistoryOf(patient.id);
}

void Workspace::openHistoryOf(QString patientId) {
    Q_UNUSED(patientId);
}

void Workspace::openExternal(QString link) {
    // A link the computer cannot open is simply not opened.
    try {
        m_platform.openUrl(QUrl(link));
    } catch (...) {
    }
}

QCoro::Task<void> Workspace::rebuildIndex() {
    QPointer<Workspace> self(this);
    ++m_indexRebuilds;
    try {
        const std::optional<security::TenantKeys>& keys = m_services.keys();
        if (!keys)
            throw std::runtime_error("the clinic's keys are not on this computer");
        services::PatientIndex index = co_await services::PatientIndex::build(m_services.db(), *keys);
        // Two rebuilds may overlap; each stores what it read, so the last to finish wins.
        if (!self || !self->stillShown())
            co_return;
        self->setIndex(std::move(index));
    } catch (...) {
        logFailure(QStringLiteral("rebuild the patient list"), std::current_exception());
    }
}

} // namespace qv::app
