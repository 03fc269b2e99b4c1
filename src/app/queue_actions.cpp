// The workspace's actions on today's queue and on consultations: opening a token, putting
// it back, the no-show, walk-ins, the consultation page with every callback it needs, what
// happens to the token when that page closes, the next-patient offer after a signature and
// the signed consultations the pharmacy has not billed yet.

#include "app/consultation_home.h"
#include "app/doctor_services.h"
#include "app/workspace.h"
#include "app/workspace_dialogs.h"
#include "async/start.h"
#include "domain/queue.h"
#include "screens/consultation_screen.h"
#include "screens/home_dashboard.h"
#include "screens/next_patient_dialog.h"
#include "services/consultation_service.h"
#include "services/patient_flags.h"
#include "services/patient_reader.h"
#include "services/reception/counter.h"
#include "services/settings_service.h"
#include "ui/human_error.h"
#include "ui/navigator.h"

namespace qv::app {

namespace {

const QString kPaidMessage = QStringLiteral("The pharmacy has already collected payment for this consultation, so "
                                            "the medicines and the amount can no longer be changed.");

QCoro::Task<void> editFlag(services::PatientFlagsService* flags, services::AuditContext context, QString flagId,
                           QString label, domain::FlagSeverity severity) {
    QCoro::Task<bool> editing = flags->edit(std::move(context), std::move(flagId), std::move(label), severity);
    co_await std::move(editing);
}

QCoro::Task<void> addFlag(services::PatientFlagsService* flags, services::AuditContext context, QString patientId,
                          domain::PatientFlagKind kind, QString label, domain::FlagSeverity severity, QString userId) {
    QCoro::Task<QString> adding =
        flags->add(std::move(context), std::move(patientId), kind, std::move(label), severity, userId);
    co_await std::move(adding);
}

QList<services::PrescribedLine> records(const QList<screens::PrescriptionLine>& lines) {
    QList<services::PrescribedLine> stored;
    stored.reserve(lines.size());
    for (const screens::PrescriptionLine& line : lines)
        stored << line.toRecord();
    return stored;
}

} // namespace

// One opening of the consultation page: what the page's callbacks and its closing share.
struct Workspace::Opening {
    // The page may store its last draft after the workspace has gone (a sign-out with the
    // page open): the service and the acting account are kept here for it.
    services::ConsultationService* consultation = nullptr;
    services::AuditContext context;
    QString userId;
    services::OpenConsultation opened;
    QString tokenId;
    bool amending = false;
    bool walkIn = false;
    std::shared_ptr<QList<screens::PrescriptionLine>> lines = std::make_shared<QList<screens::PrescriptionLine>>();
    QPointer<screens::ConsultationScreen> page;
    bool signedHere = false;
    bool left = false;
    bool noShow = false;
    bool leaving = false; // the leave question is up
};

// Ends a queue action when the flow that runs it ends, however it ends.
struct Workspace::QueueActionEnd {
    QPointer<Workspace> workspace;
    quint64 action = 0;
    ~QueueActionEnd() {
        if (workspace)
            workspace->endQueueAction(action);
    }
};

quint64 Workspace::beginQueueAction() {
    if (m_queueAction != 0)
        return 0;
    m_queueAction = ++m_queueActions;
    if (ConsultationHome* home = consultationHome())
        home->dashboard()->setBusy(true);
    return m_queueAction;
}

void Workspace::endQueueAction(quint64 action) {
    if (action == 0 || action != m_queueAction)
        return;
    m_queueAction = 0;
    if (ConsultationHome* home = consultationHome())
        home->dashboard()->setBusy(false);
}

void Workspace::showFailure(const QString& doing, const std::exception_ptr& error, bool console) {
    if (console)
        logFailure(doing, error);
    if (stillShown())
        ui::QvNavigator::of(this)->showSnackBar(ui::humanError(error, doing));
}

// ---- the dashboard's actions

void Workspace::start(services::QueueRow row) {
    if (const quint64 action = beginQueueAction())
        async::start(startFlow(this, std::move(row), action));
}

QCoro::Task<void> Workspace::startFlow(QPointer<Workspace> self, services::QueueRow row, quint64 action) {
    const ui::QvStillShown shown(self);
    QueueActionEnd ending{self, action};
    try {
        services::ConsultationService* consultation = self->m_services.consultation();
        if (!consultation)
            co_return;
        const QString userId = self->m_user.id;
        const services::AuditContext context = self->auditContext();
        QCoro::Task<services::OpenConsultation> opening = consultation->open(context, userId, row.tokenId);
        services::OpenConsultation opened = co_await std::move(opening);
        if (!shown)
            co_return;
        if (row.status == domain::TokenStatus::waiting) {
            co_await consultation->setTokenStatus(context, row.tokenId, domain::TokenStatus::called);
            if (!shown)
                co_return;
        }
        self->requestSync();
        QCoro::Task<bool> showing = openConsultation(self, std::move(opened), row.tokenId, false, false, action);
        const bool signedIt = co_await std::move(showing);
        if (signedIt && shown)
            co_await advanceToNext(self);
    } catch (...) {
        if (self)
            self->showFailure(QStringLiteral("start the consultation"), std::current_exception(), true);
    }
}

void Workspace::returnToQueue(services::QueueRow row) {
    if (const quint64 action = beginQueueAction())
        async::start(returnFlow(this, std::move(row), action));
}

QCoro::Task<void> Workspace::returnFlow(QPointer<Workspace> self, services::QueueRow row, quint64 action) {
    QueueActionEnd ending{self, action};
    try {
        if (services::ConsultationService* consultation = self->m_services.consultation()) {
            const services::AuditContext context = self->auditContext();
            co_await consultation->setTokenStatus(context, row.tokenId, domain::TokenStatus::waiting);
        }
    } catch (...) {
        if (self)
            self->showFailure(QStringLiteral("put them back in the queue"), std::current_exception(), false);
    }
}

void Workspace::skip(services::QueueRow row) {
    if (const quint64 action = beginQueueAction())
        async::start(skipFlow(this, std::move(row), action));
}

QCoro::Task<void> Workspace::skipFlow(QPointer<Workspace> self, services::QueueRow row, quint64 action) {
    const ui::QvStillShown shown(self);
    QueueActionEnd ending{self, action};
    try {
        services::ConsultationService* consultation = self->m_services.consultation();
        if (!consultation)
            co_return;
        Question question{QStringLiteral("skip-dialog"),
                          QStringLiteral("Skip this patient?"),
                          QStringLiteral("Token ") + QString::number(row.number) + QStringLiteral(" · ") + row.name +
                              QStringLiteral(" will be taken out of the queue as a no-show. If they arrive later, "
                                             "find them in Patients and start their consultation from there."),
                          QStringLiteral("Go back"),
                          QStringLiteral("Skip patient"),
                          true};
        QCoro::Task<bool> asking = ask(*ui::QvNavigator::of(self), std::move(question));
        const bool confirmed = co_await std::move(asking);
        if (!confirmed || !shown)
            co_return;
        const services::AuditContext context = self->auditContext();
        co_await consultation->setTokenStatus(context, row.tokenId, domain::TokenStatus::skipped);
        if (self)
            self->requestSync();
    } catch (...) {
        if (self)
            self->showFailure(QStringLiteral("skip this patient"), std::current_exception(), false);
    }
}

// ---- walk-ins and direct consultations

void Workspace::startWalkIn(services::PatientSummary patient) {
    if (const quint64 action = beginQueueAction())
        async::start(walkInFlow(this, patient.id, QStringLiteral("start the consultation"), true, action));
}

void Workspace::consultPatient(QString patientId) {
    if (const quint64 action = beginQueueAction())
        async::start(walkInFlow(this, std::move(patientId), QStringLiteral("open that patient"), false, action));
}

QCoro::Task<void> Workspace::walkInFlow(QPointer<Workspace> self, QString patientId, QString doing, bool console,
                                        quint64 action) {
    const ui::QvStillShown shown(self);
    QueueActionEnd ending{self, action};
    try {
        services::ConsultationService* consultation = self->m_services.consultation();
        services::CounterService* counter = self->m_services.counter();
        if (!consultation || !counter)
            co_return;
        const QString userId = self->m_user.id;
        const QString day = domain::sessionDateFor(self->m_services.clock()());
        const services::AuditContext context = self->auditContext();
        // The doctor issues the token into their own queue.
        const services::IssuedToken token = co_await counter->issueToken(context, userId, patientId, day);
        if (!shown)
            co_return;
        // The patient may already hold a token today (issued at reception, or called from
        // the queue): it is opened as it stands rather than refused, and it stays the
        // queue's own. Only a token this action issued is a walk-in, taken back when left
        // untouched.
        co_await consultation->beginConsulting(context, token.id);
        if (!shown)
            co_return;
        services::OpenConsultation opened = co_await consultation->open(context, userId, token.id);
        if (!shown)
            co_return;
        QCoro::Task<bool> showing = openConsultation(self, std::move(opened), token.id, false, token.created, action);
        co_await std::move(showing);
    } catch (...) {
        if (self)
            self->showFailure(doing, std::current_exception(), console);
    }
}

// ---- the consultation page

QCoro::Task<bool> Workspace::openConsultation(QPointer<Workspace> self, services::OpenConsultation opened,
                                              QString tokenId, bool amending, bool walkIn, quint64 action) {
    const ui::QvStillShown shown(self);
    DoctorServices& services = self->m_services;
    std::optional<domain::ClinicSettings> settings;
    if (services::SettingsService* store = services.settings())
        settings = co_await store->read();
    if (!shown)
        co_return false;

    auto opening = std::make_shared<Opening>();
    opening->consultation = services.consultation();
    opening->context = self->auditContext();
    opening->userId = self->m_user.id;
    opening->tokenId = tokenId;
    opening->amending = amending;
    opening->walkIn = walkIn;
    for (const services::PrescribedLine& line : opened.lines)
        *opening->lines << screens::PrescriptionLine::from(line);
    opening->opened = std::move(opened);

    auto* page = new screens::ConsultationScreen(self->consultationValues(*opening, settings),
                                                 self->consultationCallbacks(opening), self->m_scheduler);
    page->setObjectName(QStringLiteral("consultation-page"));
    opening->page = page;
    ui::QvNavigator::setBackHook(page, [self, opening]() {
        if (opening->amending || opening->signedHere)
            return true;
        // While signing, the page waits for the answer: it closes when signed, or stays.
        if (opening->page && opening->page->busy())
            return false;
        if (self && !opening->leaving)
            async::start(leaveFlow(self, opening));
        return false;
    });
    ui::QvNavigator* navigator = ui::QvNavigator::of(self);
    // The page is up: the queue is free again (the page's own family card may start another).
    self->endQueueAction(action);
    co_await navigator->push(page);
    if (!self)
        co_return opening->signedHere;

    services::ConsultationService* consultation = services.consultation();
    if (opening->noShow && !opening->signedHere) {
        // The page has closed; a failure here only reaches the console.
        try {
            const services::AuditContext context = self->auditContext();
            co_await consultation->setTokenStatus(context, tokenId, domain::TokenStatus::waiting);
            co_await consultation->setTokenStatus(context, tokenId, domain::TokenStatus::cancelled);
            if (self)
                self->requestSync();
        } catch (...) {
            logFailure(QStringLiteral("cancel that consultation"), std::current_exception());
        }
    } else if (opening->left && !opening->signedHere && !amending) {
        const services::AuditContext context = self->auditContext();
        if (walkIn)
            co_await consultation->abandonWalkIn(context, tokenId, opening->opened.visitId);
        else
            co_await consultation->releaseConsultation(context, tokenId);
        if (self)
            self->requestSync();
    }
    if (opening->signedHere && self)
        self->startIndexRebuild();
    co_return opening->signedHere;
}

screens::ConsultationValues Workspace::consultationValues(const Opening& opening,
                                                          const std::optional<domain::ClinicSettings>& settings) {
    const services::OpenConsultation& opened = opening.opened;
    screens::ConsultationValues values;
    values.paid = opened.paid;
    values.patient = opened.patient;
    values.visit = opened.visit;
    values.lines = opening.lines;
    values.diagnosis = opened.diagnosis;
    values.vitals = opened.vitals;
    values.notes = opened.notes;
    values.suggestedAmountPaise = opened.suggestedAmountPaise;
    values.followUpDate = opened.followUpDate;
    if (const std::optional<security::TenantKeys>& keys = m_services.keys())
        values.record = services::watchPatientRecord(m_services.db(), *keys, opened.patient.patientId);
    values.doctorNames = m_doctorNames;
    values.doctorMayEnterAmount = settings ? settings->doctorMayEnterAmount : true;
    return values;
}

screens::ConsultationCallbacks Workspace::consultationCallbacks(const std::shared_ptr<Opening>& opening) {
    const QPointer<Workspace> self(this);
    screens::ConsultationCallbacks callbacks;
    const QString patientId = opening->opened.patient.patientId;
    if (services::PatientFlagsService* flags = m_services.patientFlags()) {
        callbacks.onAddFlag = [self, flags, patientId](domain::PatientFlagKind kind, QString label,
                                                       domain::FlagSeverity severity) {
            const QString userId = self ? self->m_user.id : QString();
            const services::AuditContext context = self ? self->auditContext() : services::AuditContext{};
            return addFlag(flags, context, patientId, kind, std::move(label), severity, userId);
        };
        callbacks.onEditFlag = [self, flags](QString flagId, QString label, domain::FlagSeverity severity) {
            const services::AuditContext context = self ? self->auditContext() : services::AuditContext{};
            return editFlag(flags, context, std::move(flagId), std::move(label), severity);
        };
        callbacks.onRemoveFlag = [self, flags](QString flagId) {
            const services::AuditContext context = self ? self->auditContext() : services::AuditContext{};
            return flags->remove(context, std::move(flagId));
        };
    }
    callbacks.othersOnNumber = [self](const QString& mobile) {
        return self ? self->othersOnNumber(mobile) : QList<services::PatientSummary>();
    };
    if (m_services.counter()) {
        callbacks.onEditPatient = [self](const services::PatientSummary& patient) {
            if (self)
                self->editPatientFrom(patient);
        };
        callbacks.onConsultOther = [self](const services::PatientSummary& patient) {
            if (self)
                self->consultPatient(patient.id);
        };
        callbacks.onAddPatient = [self](const QString& mobile) {
            if (self)
                self->addPatientFromConsultation(mobile);
        };
    }
    callbacks.onSaveDraft = [opening](screens::DraftValues values) { return saveDraft(opening, std::move(values)); };
    callbacks.onSign = [self, opening](screens::SignValues values) {
        return signFlow(self, opening, std::move(values));
    };
    if (!opening->amending) {
        callbacks.onBeginConsulting = [self, opening] {
            services::ConsultationService* consultation = self ? self->m_services.consultation() : nullptr;
            if (!consultation)
                return;
            // Its outcome changes nothing on the page: the token only follows the doctor.
            async::start(consultation->beginConsulting(self->auditContext(), opening->tokenId),
                         [](std::exception_ptr) {});
        };
        if (!opening->walkIn)
            callbacks.onCancelNoShow = [self, opening] { return cancelNoShow(self, opening); };
    }
    return callbacks;
}

QCoro::Task<void> Workspace::saveDraft(std::shared_ptr<Opening> opening, screens::DraftValues values) {
    services::ConsultationDraft draft;
    draft.chiefComplaint = values.chiefComplaint;
    draft.vitals = values.vitals;
    draft.diagnosis = values.diagnosis;
    draft.notes = values.notes;
    draft.suggestedAmountPaise = services::DraftField<qint64>(values.suggestedAmountPaise);
    draft.followUpDate = services::DraftField<QString>(values.followUpDate);
    draft.lines = records(*opening->lines);
    QCoro::Task<void> saving =
        opening->consultation->saveDraft(opening->context, opening->opened.visitId, std::move(draft));
    co_await std::move(saving);
}

QCoro::Task<std::optional<QString>> Workspace::signFlow(QPointer<Workspace> self, std::shared_ptr<Opening> opening,
                                                        screens::SignValues values) {
    if (values.diagnosis.trimmed().isEmpty())
        co_return QStringLiteral("Write the symptoms before signing.");
    try {
        services::ConsultationService* consultation = opening->consultation;
        // One call: the lines, the paid test and the signature share a transaction.
        QList<services::PrescribedLine> lines = records(*opening->lines);
        if (opening->amending) {
            // The texts travel with the amendment too: nothing of a signed visit is stored
            // but through it, after its paid test.
            services::AmendedTexts texts;
            texts.diagnosis = values.diagnosis;
            texts.vitals = values.vitals;
            texts.notes = values.notes;
            texts.followUpDate = services::DraftField<QString>(values.followUpDate);
            QCoro::Task<void> amending =
                consultation->amend(opening->context, opening->opened.visitId, opening->userId,
                                    values.suggestedAmountPaise, std::move(lines), std::move(texts));
            co_await std::move(amending);
        } else {
            QCoro::Task<void> signing =
                consultation->sign(opening->context, opening->opened.visitId, opening->userId,
                                   values.suggestedAmountPaise, opening->tokenId, std::move(lines));
            co_await std::move(signing);
        }
        opening->signedHere = true;
        if (self)
            self->requestSync();
        closePage(opening->page);
        co_return std::nullopt;
    } catch (const services::ConsultationPaidError&) {
        co_return kPaidMessage;
    } catch (...) {
        co_return ui::humanError(std::current_exception(), QStringLiteral("sign this consultation"));
    }
}

QCoro::Task<void> Workspace::cancelNoShow(QPointer<Workspace> self, std::shared_ptr<Opening> opening) {
    if (!self || !opening->page)
        co_return;
    Question question{QStringLiteral("no-show-dialog"),
                      QStringLiteral("Cancel this consultation?"),
                      QStringLiteral("The patient did not turn up. They will be taken out of the queue and this "
                                     "consultation will not be sent to the pharmacy."),
                      QStringLiteral("Go back"),
                      QStringLiteral("Cancel consultation"),
                      true};
    QCoro::Task<bool> asking = ask(*ui::QvNavigator::of(opening->page), std::move(question));
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !ui::QvStillShown(opening->page))
        co_return;
    opening->noShow = true;
    closePage(opening->page);
}

QCoro::Task<void> Workspace::leaveFlow(QPointer<Workspace> self, std::shared_ptr<Opening> opening) {
    opening->leaving = true;
    const QString text =
        opening->walkIn
            ? QStringLiteral("Nothing is kept: this visit was started by opening their record, so leaving takes the "
                             "token back and leaves the day as it was.")
            : QStringLiteral("What you have typed is saved as a draft and will be here when you come back. The "
                             "patient goes back into the queue, so they can be called again — or seen by somebody "
                             "else.");
    bool confirmed = false;
    try {
        if (opening->page) {
            Question question{QStringLiteral("leave-dialog"),
                              QStringLiteral("Leave this consultation?"),
                              text,
                              QStringLiteral("Stay"),
                              QStringLiteral("Leave"),
                              false};
            QCoro::Task<bool> asking = ask(*ui::QvNavigator::of(opening->page), std::move(question));
            confirmed = co_await std::move(asking);
        }
        if (confirmed && ui::QvStillShown(opening->page)) {
            // What was typed is stored before the token is given back.
            co_await opening->page->flushDraft();
            opening->left = true;
            closePage(opening->page);
        }
    } catch (...) {
        // The draft could not be stored: the page stays, with what was typed, so that
        // nothing is lost by leaving.
        if (self)
            self->showFailure(QStringLiteral("save the draft"), std::current_exception(), false);
    }
    opening->leaving = false;
}

void Workspace::closePage(QWidget* shown) {
    const QPointer<QWidget> page(shown);
    ui::QvNavigator* navigator = page ? ui::QvNavigator::of(page) : nullptr;
    if (!navigator)
        return;
    // Anything drawn over the page (a question still up) closes with it.
    while (page && navigator->contains(page))
        navigator->pop();
}

// ---- after a signature

QCoro::Task<void> Workspace::advanceToNext(QPointer<Workspace> self) {
    const ui::QvStillShown shown(self);
    if (!shown || !self->m_services.consultation() || !self->m_services.keys())
        co_return;
    const QString day = domain::sessionDateFor(self->m_services.clock()());
    QCoro::Task<QList<services::QueueRow>> reading =
        services::readQueue(self->m_services.db(), *self->m_services.keys(), self->m_user.id, day);
    const QList<services::QueueRow> rows = co_await std::move(reading);
    if (!shown)
        co_return;
    QList<domain::QueueEntry> entries;
    for (const services::QueueRow& row : rows)
        entries << domain::QueueEntry{row.number, row.status};
    const std::optional<qint64> next = domain::nextToCall(entries);
    if (!next)
        co_return;
    for (const services::QueueRow& row : rows) {
        if (row.number != *next)
            continue;
        QCoro::Task<bool> asking = self->confirmNext(row);
        const bool goOn = co_await std::move(asking);
        if (goOn && shown)
            self->start(row);
        co_return;
    }
}

QCoro::Task<bool> Workspace::confirmNext(services::QueueRow row) {
    return screens::NextPatientDialog::ask(*ui::QvNavigator::of(this), m_scheduler, std::move(row));
}

// ---- awaiting billing

void Workspace::showAwaitingBilling() {
    async::start(awaitingFlow(this));
}

QCoro::Task<void> Workspace::awaitingFlow(QPointer<Workspace> self) {
    const ui::QvStillShown shown(self);
    if (!self->m_services.keys() || !self->m_services.consultation())
        co_return;
    QList<services::AwaitingConsultation> items;
    try {
        items = co_await services::readAwaitingConsultations(self->m_services.db(), *self->m_services.keys());
    } catch (...) {
        co_return; // the list simply does not open
    }
    if (!shown)
        co_return;
    QCoro::Task<std::optional<services::AwaitingConsultation>> choosing =
        qv::app::showAwaitingBilling(*ui::QvNavigator::of(self), items, self->m_user.id, self->m_doctorNames);
    const std::optional<services::AwaitingConsultation> chosen = co_await std::move(choosing);
    if (chosen && shown)
        co_await editSigned(self, *chosen);
}

QCoro::Task<void> Workspace::editSigned(QPointer<Workspace> self, services::AwaitingConsultation item) {
    const ui::QvStillShown shown(self);
    try {
        services::ConsultationService* consultation = self->m_services.consultation();
        if (!consultation || !item.tokenId)
            co_return;
        const services::AuditContext context = self->auditContext();
        QCoro::Task<services::OpenConsultation> opening = consultation->open(context, self->m_user.id, *item.tokenId);
        services::OpenConsultation opened = co_await std::move(opening);
        if (!shown)
            co_return;
        QCoro::Task<bool> showing = openConsultation(self, std::move(opened), *item.tokenId, true, false);
        co_await std::move(showing);
    } catch (...) {
        if (self)
            self->showFailure(QStringLiteral("open the consultation"), std::current_exception(), true);
    }
}

} // namespace qv::app
