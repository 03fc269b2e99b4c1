// The workspace's actions on patient records: registering (from the Patients tab or a
// consultation's family card), editing, removing, withdrawing consent, the others on a
// mobile number, the full history page, outside links, and keeping the in-memory patient
// index current. Patient writes go through the counter service, so a patient registered
// here is registered exactly as one registered at a reception tablet.

#include "app/doctor_services.h"
#include "app/workspace.h"
#include "app/workspace_dialogs.h"
#include "async/start.h"
#include "screens/edit_patient_dialog.h"
#include "screens/history_table.h"
#include "screens/new_patient_screen.h"
#include "services/patient_reader.h"
#include "services/reception/counter.h"
#include "ui/human_error.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"

#include <QDesktopServices>

namespace qv::app {

namespace {

// The dialog's own answer says nothing the workspace needs: its save already did the work.
QCoro::Task<void> untilClosed(QCoro::Task<bool> dialog) {
    co_await std::move(dialog);
}

} // namespace

// ---- registering

void Workspace::addPatient(std::optional<QString> initialMobile) {
    if (m_services.counter())
        async::start(addPatientFlow(this, std::move(initialMobile), true));
}

void Workspace::addPatientFromConsultation(QString mobile) {
    async::start(addPatientFlow(this, std::move(mobile), false));
}

QCoro::Task<void> Workspace::addPatientFlow(QPointer<Workspace> self, std::optional<QString> initialMobile,
                                            bool escapeCloses) {
    const ui::QvStillShown shown(self);
    if (!self->m_services.counter())
        co_return;
    auto newPatientId = std::make_shared<std::optional<QString>>();
    auto* page = new screens::NewPatientScreen(
        std::move(initialMobile),
        [self](const QString& mobile) {
            return self ? self->othersOnNumber(mobile) : QList<services::PatientSummary>();
        },
        [self, newPatientId](screens::PatientDetails details) {
            return saveNewPatient(self, newPatientId, std::move(details));
        },
        self->m_services.clock());
    if (escapeCloses)
        new ui::QvEscapeCloses(page);
    const ui::PageResult result = co_await ui::QvNavigator::of(self)->push(page);
    if (!result || !shown)
        co_return;
    co_await self->rebuildIndex();
    const std::optional<QString> added = *newPatientId;
    if (added && shown && result->value<screens::NewPatientOutcome>() == screens::NewPatientOutcome::addedAndConsult) {
        // Opened at once, even behind another queue action: the patient was just registered.
        const quint64 action = self->beginQueueAction();
        QCoro::Task<void> consulting = walkInFlow(self, *added, QStringLiteral("open that patient"), false, action);
        co_await std::move(consulting);
    }
}

QCoro::Task<std::optional<QString>> Workspace::saveNewPatient(QPointer<Workspace> self,
                                                              std::shared_ptr<std::optional<QString>> newPatientId,
                                                              screens::PatientDetails details) {
    try {
        services::CounterService* counter = self ? self->m_services.counter() : nullptr;
        if (!counter)
            throw std::runtime_error("The workspace has closed.");
        services::NewPatient patient{.name = details.name,
                                     .mobile = details.mobile,
                                     .gender = details.gender,
                                     .ageYears = details.ageYears,
                                     .ageMonths = details.ageMonths,
                                     .dob = details.dob,
                                     .address = details.address};
        // Registering at the desktop records the patient's consent as taken at reception.
        QCoro::Task<services::RegisteredPatient> creating =
            counter->createPatient(self->auditContext(), std::move(patient), domain::ConsentMethod::reception);
        const services::RegisteredPatient stored = co_await std::move(creating);
        *newPatientId = stored.id;
        if (self)
            self->requestSync();
        co_return std::nullopt;
    } catch (const services::CounterError& refused) {
        co_return refused.message();
    } catch (...) {
        co_return QStringLiteral("That patient could not be added. Try again.");
    }
}

// ---- editing, removing, consent

QCoro::Task<std::optional<QString>> Workspace::editPatient(QString id, screens::PatientDetails details) {
    return editPatientFlow(this, std::move(id), std::move(details));
}

QCoro::Task<std::optional<QString>> Workspace::editPatientFlow(QPointer<Workspace> self, QString id,
                                                               screens::PatientDetails details) {
    services::CounterService* counter = self ? self->m_services.counter() : nullptr;
    if (!counter)
        co_return QStringLiteral("Editing is not available on this computer.");
    // Every value as the dialog gave it: an absent one clears the stored one.
    services::PatientEdit edit{.name = details.name,
                               .mobile = details.mobile,
                               .gender = details.gender,
                               .ageYears = details.ageYears,
                               .ageMonths = details.ageMonths,
                               .dob = details.dob,
                               .address = details.address};
    std::exception_ptr failure;
    try {
        // The stored patient comes back with the rebuilt index.
        QCoro::Task<services::RegisteredPatient> updating =
            counter->updatePatient(self->auditContext(), std::move(id), std::move(edit));
        co_await std::move(updating);
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<std::optional<QString>> changing =
        patientChangeFlow(self, std::move(failure), QStringLiteral("save the patient"));
    const std::optional<QString> refusal = co_await std::move(changing);
    co_return refusal;
}

QCoro::Task<std::optional<QString>> Workspace::patientChangeFlow(QPointer<Workspace> self, std::exception_ptr failure,
                                                                 QString doing) {
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const services::CounterError& refused) {
            co_return refused.message();
        } catch (...) {
            co_return ui::humanError(std::current_exception(), doing);
        }
    }
    try {
        if (self) {
            self->requestSync();
            co_await self->rebuildIndex();
        }
        co_return std::nullopt;
    } catch (...) {
        co_return ui::humanError(std::current_exception(), doing);
    }
}

void Workspace::editPatientFrom(services::PatientSummary patient) {
    const QPointer<Workspace> self(this);
    async::start(untilClosed(screens::showEditPatientDialog(
        this,
        [self](QString id, screens::PatientDetails details) {
            return editPatientFlow(self, std::move(id), std::move(details));
        },
        std::move(patient), m_services.clock())));
}

QCoro::Task<std::optional<QString>> Workspace::removePatient(QString patientId) {
    return removeFlow(this, std::move(patientId));
}

QCoro::Task<std::optional<QString>> Workspace::removeFlow(QPointer<Workspace> self, QString patientId) {
    services::CounterService* counter = self ? self->m_services.counter() : nullptr;
    if (!counter)
        co_return QStringLiteral("Removing is not available on this computer.");
    std::exception_ptr failure;
    try {
        QCoro::Task<void> removing = counter->removePatient(self->auditContext(), std::move(patientId));
        co_await std::move(removing);
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<std::optional<QString>> changing =
        patientChangeFlow(self, std::move(failure), QStringLiteral("remove the patient"));
    const std::optional<QString> refusal = co_await std::move(changing);
    co_return refusal;
}

void Workspace::withdrawConsent(services::PatientSummary patient) {
    async::start(withdrawFlow(this, std::move(patient)));
}

QCoro::Task<void> Workspace::withdrawFlow(QPointer<Workspace> self, services::PatientSummary patient) {
    const ui::QvStillShown shown(self);
    services::CounterService* counter = self->m_services.counter();
    if (!counter)
        co_return;
    try {
        Question question{
            QStringLiteral("withdraw-dialog"),
            QStringLiteral("Withdraw ") + patient.name + QStringLiteral("’s consent?"),
            QStringLiteral("Their medical records stay, as the law requires the clinic to keep them. WhatsApp messages "
                           "to them stop, and the withdrawal is recorded with today’s date. If they want their details "
                           "erased as well, correct or remove them from Patients."),
            QStringLiteral("Go back"),
            QStringLiteral("Withdraw consent"),
            false};
        QCoro::Task<bool> asking = ask(*ui::QvNavigator::of(self), std::move(question));
        const bool confirmed = co_await std::move(asking);
        if (!confirmed || !shown)
            co_return;
        // Its answer (false when there was no live consent) changes nothing here.
        const services::AuditContext context = self->auditContext();
        co_await counter->withdrawConsent(context, patient.id);
        if (self)
            self->requestSync();
    } catch (...) {
        if (self)
            self->showFailure(QStringLiteral("withdraw the consent"), std::current_exception(), false);
    }
}

QList<services::PatientSummary> Workspace::othersOnNumber(const QString& mobile) const {
    if (!m_index)
        return {};
    return m_index->onNumber(mobile).toList();
}

// ---- the full history page and outside links

void Workspace::openPatientHistory(services::PatientSummary patient) {
    openHistoryOf(patient.id);
}

void Workspace::openHistoryOf(QString patientId) {
    async::start(historyFlow(this, std::move(patientId)));
}

QCoro::Task<void> Workspace::historyFlow(QPointer<Workspace> self, QString patientId) {
    const std::optional<security::TenantKeys> keys = self->m_services.keys();
    if (!keys)
        co_return;
    screens::HistoryFullScreen::PatientAction onEdit;
    screens::HistoryFullScreen::PatientAction onWithdraw;
    if (self->m_services.counter()) {
        onEdit = [self](const services::PatientSummary& patient) {
            if (self)
                self->editPatientFrom(patient);
        };
        onWithdraw = [self](const services::PatientSummary& patient) {
            if (self)
                self->withdrawConsent(patient);
        };
    }
    auto* page = new screens::HistoryFullScreen(std::nullopt, std::move(onEdit), std::move(onWithdraw));
    page->setObjectName(QStringLiteral("history-page"));
    // The page follows the record as it changes anywhere (an edit, a new visit) and stops
    // following it when it closes.
    std::unique_ptr<services::LiveView<std::optional<services::PatientRecord>>> watch =
        services::watchPatientRecord(self->m_services.db(), *keys, std::move(patientId));
    watch->setParent(page);
    QPointer<screens::HistoryFullScreen> guard(page);
    watch.release()->subscribe(
        page,
        [guard](const std::optional<services::PatientRecord>& record) {
            if (guard)
                guard->setRecord(record);
        },
        [](const QString& error) { qWarning("The patient's history could not be read: %s", qPrintable(error)); });
    co_await ui::QvNavigator::of(self)->push(page);
}

void Workspace::openExternal(QString link) {
    const QUrl url(link);
    const bool opened = m_platform.openUrl ? m_platform.openUrl(url) : QDesktopServices::openUrl(url);
    Q_UNUSED(opened); // nothing more can be done here when no handler takes it
}

// ---- the patient index

void Workspace::startIndexRebuild() {
    async::start(rebuildIndex());
}

QCoro::Task<void> Workspace::rebuildIndex() {
    return rebuildFlow(this);
}

QCoro::Task<void> Workspace::rebuildFlow(QPointer<Workspace> self) {
    const ui::QvStillShown shown(self);
    // A build that ends after a newer one was stored would put an older list back.
    const quint64 generation = ++self->m_indexStarted;
    ++self->m_indexRebuilds;
    try {
        const std::optional<security::TenantKeys> keys = self->m_services.keys();
        if (!keys)
            throw std::runtime_error("The clinic's keys are not on this computer.");
        services::PatientIndex index = co_await self->buildIndex(*keys);
        if (!shown || generation < self->m_indexStored)
            co_return;
        self->m_indexStored = generation;
        self->setIndex(std::move(index));
    } catch (...) {
        logFailure(QStringLiteral("rebuild the patient list"), std::current_exception());
    }
}

QCoro::Task<services::PatientIndex> Workspace::buildIndex(security::TenantKeys keys) {
    if (m_platform.buildIndex)
        return m_platform.buildIndex(m_services.db(), std::move(keys));
    // The index the counter's searches use too: one build serves both.
    if (services::LatestPatientIndex* shared = m_services.patientIndex())
        return shared->current();
    return services::PatientIndex::build(m_services.db(), std::move(keys));
}

} // namespace qv::app
