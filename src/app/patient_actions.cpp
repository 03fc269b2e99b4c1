/*
 * Runs the workspace's actions on patient records as coroutines: a public method starts a flow,
 * and the flow calls the reception service or opens a page. Adding, editing and removing end with
 * a sync request and a rebuilt index, while a withdrawal of consent only asks for the sync. Flows
 * that a page or dialog waits on are static and hold the controller through a QPointer, so they
 * can answer after it is destroyed. They answer with an empty optional for success and a sentence
 * for a refusal. Index builds may overlap, and rebuildFlow numbers them so that the newest one
 * wins.
 */
#include "app/patient_actions.h"

#include "app/workspace_context.h"

#include "app/doctor_services.h"
#include "app/workspace_dialogs.h"
#include "async/start.h"
#include "screens/edit_patient_dialog.h"
#include "screens/history_table.h"
#include "screens/new_patient_screen.h"
#include "services/patient_reader.h"
#include "services/reception/reception_patients.h"
#include "ui/human_error.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"

#include <QDesktopServices>

namespace qv::app {

namespace {

// The dialog's own answer says nothing the workspace needs: its save already did the work.
QCoro::Task<void> untilClosed(QCoro::Task<bool> dialog) {
    // Only the bool is dropped; an exception from the dialog still passes through to whoever
    // started the task.
    co_await std::move(dialog);
}

} // namespace

// An empty consultNow is accepted: addPatientFlow tests it before the call, and the flow then ends
// after the index rebuild.
PatientActions::PatientActions(WorkspaceContext& context, ConsultNow consultNow, QObject* parent)
    : QObject(parent)
    , m_context(context)
    , m_consultNow(std::move(consultNow)) {}

// ---- registering

void PatientActions::addPatient(std::optional<QString> initialMobile) {
    // Without a reception service there is nowhere to store a patient, so no page opens.
    // addPatientFromConsultation has no such test and relies on the one at the top of the flow.
    if (m_context.services.receptionPatients())
        async::start(addPatientFlow(m_context.whileShown(this), std::move(initialMobile), true));
}

void PatientActions::addPatientFromConsultation(QString mobile) {
    async::start(addPatientFlow(m_context.whileShown(this), std::move(mobile), false));
}

// Shows the new-patient page and waits until it closes. Saving happens meanwhile, when the page
// calls saveNewPatient; the two meet in newPatientId, which the save fills in and this flow reads
// after the push returns.
async::OwnedTask<void> PatientActions::addPatientFlow(async::Owner shown, std::optional<QString> initialMobile,
                                                      bool escapeCloses) {
    if (!m_context.services.receptionPatients())
        co_return;
    // The page's callbacks may run after the controller is destroyed, so they capture a QPointer
    // instead of this. It turns null then, and each callback has an answer for that case.
    const QPointer<PatientActions> self(this);
    // Shared because the save and this flow end independently: a save that finishes after the flow
    // was stopped must still have a place to write the id.
    auto newPatientId = std::make_shared<std::optional<QString>>();
    auto* page = new screens::NewPatientScreen(
        std::move(initialMobile),
        [self](const QString& mobile) {
            return self ? self->othersOnNumber(mobile) : QList<services::PatientSummary>();
        },
        [self, newPatientId](screens::PatientDetails details) {
            return saveNewPatient(self, newPatientId, std::move(details));
        },
        m_context.services.clock());
    if (escapeCloses)
        new ui::QvEscapeCloses(page);
    const ui::PageResult result = co_await m_context.navigator()->push(page);
    // An empty result means the page closed without an outcome, so there is neither a rebuild nor
    // a consultation.
    if (!result)
        co_return;
    // Awaited first so that the list can already hold the new patient when the consultation opens.
    // rebuildFlow catches its own failures, so an index that cannot be built does not stop the
    // consultation.
    co_await rebuildIndex();
    const std::optional<QString> added = *newPatientId;
    if (added && result->value<screens::NewPatientOutcome>() == screens::NewPatientOutcome::addedAndConsult &&
        m_consultNow)
        co_await m_consultNow(*added);
}

// Answers none once the patient is stored, otherwise the sentence for the page; the handlers turn
// a failed save into text. As a static coroutine it keeps its own copies of the arguments and does
// not depend on the controller staying alive.
QCoro::Task<std::optional<QString>> PatientActions::saveNewPatient(QPointer<PatientActions> self,
                                                                   std::shared_ptr<std::optional<QString>> newPatientId,
                                                                   screens::PatientDetails details) {
    // The page waits for this answer: it is given even when the workspace has gone meanwhile.
    try {
        services::ReceptionPatients* reception = self ? self->m_context.services.receptionPatients() : nullptr;
        // Thrown so that it ends in the general handler below: the page gets that handler's
        // sentence, and this text is not shown.
        if (!reception)
            throw std::runtime_error("The workspace has closed.");
        services::NewPatient patient{.name = details.name,
                                     .mobile = details.mobile,
                                     .gender = details.gender,
                                     .ageYears = details.ageYears,
                                     .ageMonths = details.ageMonths,
                                     .dob = details.dob,
                                     .address = details.address};
        // Registering at the desktop records the patient's consent as taken at reception.
        QCoro::Task<services::RegisteredPatient> creating = reception->createPatient(
            self->m_context.auditContext(), std::move(patient), domain::ConsentMethod::reception);
        const services::RegisteredPatient stored = co_await std::move(creating);
        *newPatientId = stored.id;
        // The controller may have been destroyed during the await. The patient is stored all the
        // same, so only the sync is left out and the answer is still success.
        if (self)
            self->m_context.requestSync();
        co_return std::nullopt;
    } catch (const services::CounterError& refused) {
        // A refusal by the counter brings its own wording, which the page gets unchanged; other
        // failures get the general sentence.
        co_return refused.message();
    } catch (...) {
        co_return QStringLiteral("That patient could not be added. Try again.");
    }
}

// ---- editing, removing, consent
//
// An edit or a removal answers the dialog or screen that asked, even when the workspace has
// gone meanwhile: the write is done by then, and the asker must learn how it went.

QCoro::Task<std::optional<QString>> PatientActions::editPatient(QString id, screens::PatientDetails details) {
    // Passing this as a QPointer lets the flow go on, and answer its caller, after the controller
    // is destroyed.
    return editPatientFlow(this, std::move(id), std::move(details));
}

// Sends the edit, then leaves the wording of a failure, or the sync and the rebuild, to
// patientChangeFlow, which removeFlow shares.
QCoro::Task<std::optional<QString>> PatientActions::editPatientFlow(QPointer<PatientActions> self, QString id,
                                                                    screens::PatientDetails details) {
    services::ReceptionPatients* reception = self ? self->m_context.services.receptionPatients() : nullptr;
    // A null pointer covers two cases with one answer: the controller has gone, or this workspace
    // has no reception service.
    if (!reception)
        co_return QStringLiteral("Editing is not available on this computer.");
    // Every value as the dialog gave it: an absent one clears the stored one.
    services::PatientEdit edit{.name = details.name,
                               .mobile = details.mobile,
                               .gender = details.gender,
                               .ageYears = details.ageYears,
                               .ageMonths = details.ageMonths,
                               .dob = details.dob,
                               .address = details.address};
    // Stays null when the write succeeds. The exception is carried out of the handler because C++
    // does not allow co_await inside a catch block, and patientChangeFlow has to be awaited.
    std::exception_ptr failure;
    try {
        // The stored patient comes back with the rebuilt index.
        QCoro::Task<services::RegisteredPatient> updating =
            reception->updatePatient(self->m_context.auditContext(), std::move(id), std::move(edit));
        co_await std::move(updating);
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<std::optional<QString>> changing =
        patientChangeFlow(self, std::move(failure), QStringLiteral("save the patient"));
    const std::optional<QString> refusal = co_await std::move(changing);
    co_return refusal;
}

QCoro::Task<std::optional<QString>> PatientActions::patientChangeFlow(QPointer<PatientActions> self,
                                                                      std::exception_ptr failure, QString doing) {
    // This branch does not touch self, so a failed write is explained even after the controller
    // has gone.
    if (failure) {
        try {
            // Rethrown so that its type picks the wording: a CounterError speaks for itself,
            // anything else gets a sentence built around doing, such as "save the patient".
            std::rethrow_exception(failure);
        } catch (const services::CounterError& refused) {
            co_return refused.message();
        } catch (...) {
            co_return ui::humanError(std::current_exception(), doing);
        }
    }
    try {
        // Both steps need the controller. Without it they are skipped and the answer is still
        // none, because the write was stored before this flow began.
        if (self) {
            self->m_context.requestSync();
            co_await self->rebuildIndex();
        }
        co_return std::nullopt;
    } catch (const async::RequestCut&) {
        // The workspace closed while the index was built: the change itself is stored.
        co_return std::nullopt;
    } catch (...) {
        co_return ui::humanError(std::current_exception(), doing);
    }
}

// The dialog saves through editPatientFlow with a QPointer, so a dialog that outlasts the
// controller gets a refusal in words instead of reaching a destroyed object.
void PatientActions::editPatientFrom(services::PatientSummary patient) {
    const QPointer<PatientActions> self(this);
    async::start(untilClosed(screens::showEditPatientDialog(
        m_context.view,
        [self](QString id, screens::PatientDetails details) {
            return editPatientFlow(self, std::move(id), std::move(details));
        },
        std::move(patient), m_context.services.clock())));
}

QCoro::Task<std::optional<QString>> PatientActions::removePatient(QString patientId) {
    return removeFlow(this, std::move(patientId));
}

// Takes the same steps as editPatientFlow: catch the failure, leave the handler, then await
// patientChangeFlow for the answer.
QCoro::Task<std::optional<QString>> PatientActions::removeFlow(QPointer<PatientActions> self, QString patientId) {
    services::ReceptionPatients* reception = self ? self->m_context.services.receptionPatients() : nullptr;
    if (!reception)
        co_return QStringLiteral("Removing is not available on this computer.");
    std::exception_ptr failure;
    try {
        QCoro::Task<void> removing = reception->removePatient(self->m_context.auditContext(), std::move(patientId));
        co_await std::move(removing);
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<std::optional<QString>> changing =
        patientChangeFlow(self, std::move(failure), QStringLiteral("remove the patient"));
    const std::optional<QString> refusal = co_await std::move(changing);
    co_return refusal;
}

void PatientActions::withdrawConsent(services::PatientSummary patient) {
    async::start(withdrawFlow(m_context.whileShown(this), std::move(patient)));
}

// Asks first and sends nothing unless the answer is yes. An exception from the question or from
// the withdrawal itself ends in the one handler below, which shows it.
async::OwnedTask<void> PatientActions::withdrawFlow(async::Owner shown, services::PatientSummary patient) {
    if (!m_context.services.receptionPatients())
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
        QCoro::Task<bool> asking = ask(*m_context.navigator(), std::move(question));
        const bool confirmed = co_await std::move(asking);
        if (!confirmed)
            co_return;
        co_await withdraw(patient.id);
    } catch (...) {
        m_context.showFailure(QStringLiteral("withdraw the consent"), std::current_exception(), false);
    }
}

async::OwnedTask<void> PatientActions::withdraw(QString patientId) {
    // Once confirmed, the withdrawal is sent and synced while the workspace lasts, shown or not.
    // Its answer (false when there was no live consent) changes nothing here.
    services::ReceptionPatients* reception = m_context.services.receptionPatients();
    // The question may have been up for a while, so the service is looked up afresh here and not
    // carried over from withdrawFlow.
    if (!reception)
        co_return;
    const services::AuditContext context = m_context.auditContext();
    co_await reception->withdrawConsent(context, std::move(patientId));
    // Reached only when the service accepted the call; an exception skips the sync and goes to the
    // handler in withdrawFlow.
    m_context.requestSync();
}

// Reads the index as it stands, so a patient stored a moment ago is missing from the answer until
// the rebuild that follows has ended.
QList<services::PatientSummary> PatientActions::othersOnNumber(const QString& mobile) const {
    if (!m_context.index)
        return {};
    return m_context.index->onNumber(mobile).toList();
}

// ---- the full history page and outside links

void PatientActions::openPatientHistory(services::PatientSummary patient) {
    openHistoryOf(patient.id);
}

void PatientActions::openHistoryOf(QString patientId) {
    async::start(historyFlow(std::move(patientId)));
}

// Opens the page empty and lets a live view of the record fill it. The keys are needed to read
// that record, so without them no page opens.
async::OwnedTask<void> PatientActions::historyFlow(QString patientId) {
    const std::optional<security::TenantKeys> keys = m_context.services.keys();
    if (!keys)
        co_return;
    const QPointer<PatientActions> self(this);
    // Both stay empty without a reception service, since neither an edit nor a withdrawal could be
    // stored.
    screens::HistoryFullScreen::PatientAction onEdit;
    screens::HistoryFullScreen::PatientAction onWithdraw;
    if (m_context.services.receptionPatients()) {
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
        services::watchPatientRecord(m_context.services.db(), *keys, std::move(patientId));
    // The page becomes the parent before release() gives up the unique_ptr's ownership, so the
    // view has an owner at each step and is destroyed with the page.
    watch->setParent(page);
    QPointer<screens::HistoryFullScreen> guard(page);
    watch.release()->subscribe(
        page,
        [guard](const std::optional<services::PatientRecord>& record) {
            if (guard)
                guard->setRecord(record);
        },
        [](const QString& error) {
            // A failed read is only logged; the page keeps the last record it was given.
            qCWarning(lcWorkspace, "The patient's history could not be read: %s", qPrintable(error));
        });
    co_await m_context.navigator()->push(page);
}

void PatientActions::openExternal(QString link) {
    const QUrl url(link);
    // A handler set on the platform comes first; the desktop's own is used only when none is set.
    const bool opened = m_context.platform.openUrl ? m_context.platform.openUrl(url) : QDesktopServices::openUrl(url);
    Q_UNUSED(opened); // nothing more can be done here when no handler takes it
}

// ---- the patient index

void PatientActions::startIndexRebuild() {
    async::start(rebuildIndex());
}

async::OwnedTask<void> PatientActions::rebuildIndex() {
    return rebuildFlow(m_context.whileShown(this));
}

async::OwnedTask<void> PatientActions::rebuildFlow(async::Owner shown) {
    // A build that ends after a newer one was stored would put an older list back.
    const quint64 generation = ++m_indexStarted;
    // Counted before anything can fail, so a rebuild that stops for want of keys is included.
    ++m_indexRebuilds;
    try {
        const std::optional<security::TenantKeys> keys = m_context.services.keys();
        if (!keys)
            throw std::runtime_error("The clinic's keys are not on this computer.");
        services::PatientIndex index = co_await buildIndex(*keys);
        // Suppose builds 4 and 5 overlap. If 5 ends first, m_indexStored becomes 5, and 4 is
        // dropped here because 4 < 5. If 4 ends first it is stored, and 5 replaces it later.
        if (generation < m_indexStored)
            co_return;
        // Set before the comparison below, so that a build which found nothing new still outranks
        // older builds that end after it.
        m_indexStored = generation;
        // A draft saved, or a visit of nobody's last one written: the list has nothing new.
        if (m_context.index && m_context.index->sameAs(index))
            co_return;
        m_context.index = std::move(index);
        // Emitted after the assignment, so that listeners find the new index in the context. A
        // build equal to the present index emits nothing.
        emit indexReplaced();
    } catch (...) {
        WorkspaceContext::logFailure(QStringLiteral("rebuild the patient list"), std::current_exception());
    }
}

// Picks the source in order: the platform's own builder if set, then the shared index, then a
// separate build. It is no coroutine itself and hands back the task of the source it chose.
QCoro::Task<services::PatientIndex> PatientActions::buildIndex(security::TenantKeys keys) {
    if (m_context.platform.buildIndex)
        return m_context.platform.buildIndex(m_context.services.db(), std::move(keys));
    // The index the counter's searches use too: one build serves both.
    if (services::LatestPatientIndex* shared = m_context.services.patientIndex())
        return shared->current();
    return services::PatientIndex::build(m_context.services.db(), std::move(keys));
}

} // namespace qv::app
