/*
 * Takes the doctor's queue from the dashboard through the consultation page and on to the next
 * patient. A queue action claims a number in beginAction, and ActionEnd gives it back, so clicks
 * made while one runs start nothing. Starts, walk-ins and amendments meet in openConsultation,
 * which builds the page around a shared Opening. The page's callbacks set flags there and close
 * the page; settleConsultation, waiting for that, reads the flags to decide what becomes of the
 * token. When the window or session closes, settleOpenPages asks about text that cannot be kept
 * and stores the drafts, leaving the tokens alone.
 */
#include "app/queue_actions.h"

#include "app/doctor_services.h"
#include "app/patient_actions.h"
#include "app/workspace_dialogs.h"
#include "async/start.h"
#include "screens/consultation_screen.h"
#include "screens/next_patient_dialog.h"
#include "services/consultation_service.h"
#include "services/patient_flags.h"
#include "services/patient_reader.h"
#include "services/reception/counter_tokens.h"
#include "services/settings_service.h"
#include "services/token_moves.h"
#include "ui/human_error.h"
#include "ui/navigator.h"

namespace qv::app {

namespace {

const QString kPaidMessage = QStringLiteral("The pharmacy has already collected payment for this consultation, so "
                                            "the medicines and the amount can no longer be changed.");

// A free coroutine with its arguments by value: they live in its own frame, so the edit can finish
// after the lambda that called it, and its captures, are gone. The bool answer is dropped, while
// an exception still reaches the page.
QCoro::Task<void> editFlag(services::PatientFlagsService* flags, services::AuditContext context, QString flagId,
                           QString label, domain::FlagSeverity severity) {
    QCoro::Task<bool> editing = flags->edit(std::move(context), std::move(flagId), std::move(label), severity);
    co_await std::move(editing);
}

// Takes its arguments by value for the same reason as editFlag; the text that add answers with is
// dropped.
QCoro::Task<void> addFlag(services::PatientFlagsService* flags, services::AuditContext context, QString patientId,
                          domain::PatientFlagKind kind, QString label, domain::FlagSeverity severity) {
    QCoro::Task<QString> adding =
        flags->add(std::move(context), std::move(patientId), kind, std::move(label), severity);
    co_await std::move(adding);
}

// The stored lines; a draft leaves out a line past its bounds (the page names it when
// leaving), so that everything else typed is stored.
QList<services::PrescribedLine> records(const QList<screens::PrescriptionLine>& lines, bool onlyFitting = false) {
    // The order of the lines is kept. Of three lines whose second is out of bounds, a draft stores
    // the first and third, while signFlow, which leaves onlyFitting false, sends all three and
    // lets the service judge them.
    QList<services::PrescribedLine> stored;
    stored.reserve(lines.size());
    for (const screens::PrescriptionLine& line : lines)
        if (!onlyFitting || screens::fitsItsBounds(line))
            stored << line.toRecord();
    return stored;
}

// A blank text is stored as none, so that a walk-in whose boxes were emptied again is still
// the untouched visit that leaving takes back whole.
std::optional<QString> noneWhenBlank(const std::optional<QString>& text) {
    // Trimming serves the test only: three spaces become none, but "  fever" is passed on with its
    // leading spaces.
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text;
}

const QString kDraftKept = QStringLiteral("What you have typed is saved as a draft and will be here when you come "
                                          "back.");
const QString kRestKept = QStringLiteral("Everything else you have typed is saved as a draft and will be here when "
                                         "you come back.");
const QString kBackInQueue = QStringLiteral("The patient goes back into the queue, so they can be called again — or "
                                            "seen by somebody else.");
const QString kNothingKept = QStringLiteral("Nothing is kept: this visit was started by opening their record, so "
                                            "leaving takes the token back and leaves the day as it was.");

// How a consultation page is left: by its way back (the token goes back to the queue, or a
// walk-in left untouched is taken back), or with the window or the session (the token stays
// as it is, to be resumed).
enum class Leaving { back, closing };

// The leave question: what cannot be kept, named first, then what leaving keeps. With
// nothing that cannot be kept it is a plain "Stay" or "Leave".
Question leaveQuestion(const screens::ConsultationScreen& page, bool walkIn, Leaving leaving) {
    const QStringList unkept = page.unkeptSentences();
    const bool keeps = page.keepsSomething();
    // The closing case is tested first because the token then stays as it is, so nothing may be
    // said about the queue. For a queued patient who leaves by the way back with one unkept
    // sentence and other text typed, the result is that sentence, a blank line, kRestKept and
    // kBackInQueue.
    QString then;
    if (leaving == Leaving::closing)
        then = keeps ? kRestKept : QStringLiteral("Nothing else on this visit needs saving.");
    else if (walkIn && !keeps)
        then = kNothingKept;
    else if (unkept.isEmpty())
        then = kDraftKept + u' ' + kBackInQueue;
    else
        then = keeps ? kRestKept + u' ' + kBackInQueue : kBackInQueue;
    const bool plain = unkept.isEmpty();
    return Question{QStringLiteral("leave-dialog"),
                    QStringLiteral("Leave this consultation?"),
                    plain ? then : unkept.join(u' ') + QStringLiteral("\n\n") + then,
                    plain ? QStringLiteral("Stay") : QStringLiteral("Stay and shorten"),
                    plain ? QStringLiteral("Leave") : QStringLiteral("Leave without it"),
                    false};
}

// Asked when the draft could not be stored as the window closes or the session ends.
Question unsavedDraftQuestion() {
    return Question{QStringLiteral("unsaved-draft-dialog"),
                    QStringLiteral("The draft could not be saved"),
                    QStringLiteral("This computer could not save what was typed on this consultation. If you leave "
                                   "now, what was typed since it was last saved is lost.\n\nStay to keep it on the "
                                   "screen, then try again."),
                    QStringLiteral("Stay"),
                    QStringLiteral("Leave without it"),
                    true};
}

} // namespace

// One opening of the consultation page: what the page's callbacks and its closing share.
struct QueueActions::Opening {
    // The page may store its last draft after the workspace has gone (a sign-out with the
    // page open): the service and the acting account's context are kept here for it.
    services::ConsultationService* consultation = nullptr;
    services::AuditContext context;
    // Filled last in openConsultation, after its lines were converted into the list below. The
    // patient id and visit id used by the callbacks come from here.
    services::OpenConsultation opened;
    QString tokenId;
    bool amending = false;
    bool walkIn = false;
    // The page receives this same list, not a copy. saveDraft and signFlow read it at the moment
    // they run, so they see the lines as they then stand on the page.
    std::shared_ptr<QList<screens::PrescriptionLine>> lines = std::make_shared<QList<screens::PrescriptionLine>>();
    // Does not own the page. It turns null when the page is destroyed, which is how openPages
    // tells a finished opening from one still on the screen.
    QPointer<screens::ConsultationScreen> page;
    // Set by signFlow once the service has accepted the signature or the amendment. It outranks
    // the two flags below when the page is settled.
    bool signedHere = false;
    // Set by leaveFlow after the draft was stored. Without it, and without the other two, the
    // token is not touched when the page closes.
    bool left = false;
    // Set by cancelNoShow when the doctor confirms; the token itself is changed only after the
    // page has closed.
    bool noShow = false;
    bool leaving = false; // the leave question is up
};

// Ends a queue action when the flow that runs it ends, however it ends (a flow stopped with
// the workspace included).
struct QueueActions::ActionEnd {
    // The flow's frame, and this object in it, may be destroyed after the controller, so the
    // pointer has to be one that turns null.
    QPointer<QueueActions> actions;
    quint64 action = 0;
    // May run after openConsultation has already ended the same action; endAction ignores a number
    // that is no longer running.
    ~ActionEnd() {
        if (actions)
            actions->endAction(action);
    }
};

// A null moves is accepted: the flows started from the dashboard test it before they change a
// token.
QueueActions::QueueActions(WorkspaceContext& context, PatientActions& patients, services::TokenMoves* moves,
                           QObject* parent)
    : QObject(parent)
    , m_context(context)
    , m_patients(patients)
    , m_moves(moves) {}

// Zero means refused: another action is running, and callers drop the request without a message.
// Otherwise the new number is returned and kept in m_running, where zero stands for a free queue.
quint64 QueueActions::beginAction() {
    if (m_running != 0)
        return 0;
    m_running = ++m_actions;
    emit runningChanged(true);
    return m_running;
}

// The number guards a later action against an earlier one. Say action 3 has opened its page and
// was ended there, and action 4 was begun from that page. When the flow of 3 finally finishes, its
// ActionEnd passes 3, which is not the running 4, so 4 goes on.
void QueueActions::endAction(quint64 action) {
    if (action == 0 || action != m_running)
        return;
    // Cleared before the signal, so that a listener can begin a new action at once.
    m_running = 0;
    emit runningChanged(false);
}

// ---- the dashboard's actions

void QueueActions::start(services::QueueRow row) {
    if (const quint64 action = beginAction())
        async::start(startFlow(m_context.whileShown(this), std::move(row), action));
}

// Opens the visit, shows the page and waits for it to close. The action is held only until the
// page is built, while the flow itself lasts until the doctor is done and the offer of the next
// patient has been answered.
async::OwnedTask<void> QueueActions::startFlow(async::Owner shown, services::QueueRow row, quint64 action) {
    ActionEnd ending{this, action};
    try {
        services::ConsultationService* consultation = m_context.services.consultation();
        if (!consultation || !m_moves)
            co_return;
        const services::AuditContext context = m_context.auditContext();
        QCoro::Task<services::OpenConsultation> opening = consultation->open(context, row.tokenId);
        services::OpenConsultation opened = co_await std::move(opening);
        // Comes after open, so a visit that could not be opened does not get this far. Only a
        // waiting token is moved to called; one that was called already, or is being resumed,
        // keeps its status.
        if (row.status == domain::TokenStatus::waiting)
            co_await m_moves->setTokenStatus(context, row.tokenId, domain::TokenStatus::called);
        m_context.requestSync();
        const bool signedIt = co_await openConsultation(shown, std::move(opened), row.tokenId, false, false, action);
        // The next patient is offered only after a signature; leaving the page or cancelling a
        // no-show ends the flow here.
        if (signedIt)
            co_await advanceToNext(shown);
    } catch (...) {
        m_context.showFailure(QStringLiteral("start the consultation"), std::current_exception(), true);
    }
}

void QueueActions::returnToQueue(services::QueueRow row) {
    if (const quint64 action = beginAction())
        async::start(returnFlow(std::move(row), action));
}

// Moves the token without asking first and, unlike a skip, requests no sync afterwards.
async::OwnedTask<void> QueueActions::returnFlow(services::QueueRow row, quint64 action) {
    ActionEnd ending{this, action};
    try {
        if (m_moves)
            co_await moveToken(row.tokenId, domain::TokenStatus::waiting, false);
    } catch (...) {
        m_context.showFailure(QStringLiteral("put them back in the queue"), std::current_exception(), false);
    }
}

void QueueActions::skip(services::QueueRow row) {
    if (const quint64 action = beginAction())
        async::start(skipFlow(m_context.whileShown(this), std::move(row), action));
}

// The action is held while the question is up, so no other queue action can be begun from the
// dashboard until it is answered.
async::OwnedTask<void> QueueActions::skipFlow(async::Owner shown, services::QueueRow row, quint64 action) {
    ActionEnd ending{this, action};
    try {
        if (!m_moves)
            co_return;
        Question question{QStringLiteral("skip-dialog"),
                          QStringLiteral("Skip this patient?"),
                          QStringLiteral("Token ") + QString::number(row.number) + QStringLiteral(" · ") + row.name +
                              QStringLiteral(" will be taken out of the queue as a no-show. If they arrive later, "
                                             "find them in Patients and start their consultation from there."),
                          QStringLiteral("Go back"),
                          QStringLiteral("Skip patient"),
                          true};
        QCoro::Task<bool> asking = ask(*m_context.navigator(), std::move(question));
        const bool confirmed = co_await std::move(asking);
        if (!confirmed)
            co_return;
        co_await moveToken(row.tokenId, domain::TokenStatus::skipped, true);
    } catch (...) {
        m_context.showFailure(QStringLiteral("skip this patient"), std::current_exception(), false);
    }
}

// Lets failures through on purpose: returnFlow and skipFlow each put their own action into the
// message. The sync is requested only after the move has succeeded.
async::OwnedTask<void> QueueActions::moveToken(QString tokenId, domain::TokenStatus status, bool sync) {
    if (!m_moves)
        co_return;
    const services::AuditContext context = m_context.auditContext();
    co_await m_moves->setTokenStatus(context, std::move(tokenId), status);
    if (sync)
        m_context.requestSync();
}

// ---- walk-ins and direct consultations

void QueueActions::startWalkIn(services::PatientSummary patient) {
    if (const quint64 action = beginAction())
        async::start(
            walkInFlow(m_context.whileShown(this), patient.id, QStringLiteral("start the consultation"), true, action));
}

void QueueActions::consultPatient(QString patientId) {
    if (const quint64 action = beginAction())
        async::start(walkInFlow(m_context.whileShown(this), std::move(patientId), QStringLiteral("open that patient"),
                                false, action));
}

async::OwnedTask<void> QueueActions::consultNewPatient(QString patientId) {
    // Opened at once, even behind another queue action: the patient was just registered.
    const quint64 action = beginAction();
    // The action is 0 when another one is running. The flow goes on regardless, and since
    // endAction ignores zero, its end does not free the queue under the action that holds it.
    return walkInFlow(m_context.whileShown(this), std::move(patientId), QStringLiteral("open that patient"), false,
                      action);
}

// Gets a token for the patient, marks it as being consulted and opens its visit, in that order,
// since the later steps need the token's id. doing and console only shape the report of a failure.
async::OwnedTask<void> QueueActions::walkInFlow(async::Owner shown, QString patientId, QString doing, bool console,
                                                quint64 action) {
    ActionEnd ending{this, action};
    try {
        services::ConsultationService* consultation = m_context.services.consultation();
        services::CounterTokens* tokens = m_context.services.counterTokens();
        if (!consultation || !m_moves || !tokens)
            co_return;
        const QString userId = m_context.user.id;
        // advanceToNext derives its day from the same function and clock, so a token issued here
        // belongs to the day whose queue is read there.
        const QString day = domain::sessionDateFor(m_context.services.clock()());
        const services::AuditContext context = m_context.auditContext();
        // The doctor issues the token into their own queue.
        const services::IssuedToken token = co_await tokens->issueToken(context, userId, patientId, day);
        // The patient may already hold a token today (issued at reception, or called from
        // the queue): it is opened as it stands rather than refused, and it stays the
        // queue's own. Only a token this action issued is a walk-in, taken back when left
        // untouched.
        co_await m_moves->beginConsulting(context, token.id);
        services::OpenConsultation opened = co_await consultation->open(context, token.id);
        // For a patient who already held a token, created is false, so leaving the page releases
        // that token and does not abandon the visit. The answer is not used: unlike startFlow, a
        // signed walk-in does not lead on to the next patient.
        co_await openConsultation(shown, std::move(opened), token.id, false, token.created, action);
    } catch (...) {
        m_context.showFailure(doing, std::current_exception(), console);
    }
}

// ---- the consultation page

async::OwnedTask<bool> QueueActions::openConsultation(async::Owner shown, services::OpenConsultation opened,
                                                      QString tokenId, bool amending, bool walkIn, quint64 action) {
    // The common path of queue starts, walk-ins and amendments. The settings are read before
    // anything is built, so a failed read reaches the caller's handler with no page on the screen.
    // The answer tells whether the visit was signed here.
    DoctorServices& services = m_context.services;
    std::optional<domain::ClinicSettings> settings;
    if (services::SettingsService* store = services.settings())
        settings = co_await store->read();

    auto opening = std::make_shared<Opening>();
    opening->consultation = services.consultation();
    opening->context = m_context.auditContext();
    opening->tokenId = tokenId;
    opening->amending = amending;
    opening->walkIn = walkIn;
    // Has to run before opened is moved into the opening below, since its lines can't be relied on
    // after the move.
    for (const services::PrescribedLine& line : opened.lines)
        *opening->lines << screens::PrescriptionLine::from(line);
    opening->opened = std::move(opened);

    // The values and callbacks are taken from the opening, so everything but its page pointer must
    // be filled in by now. That pointer can only be set once the page exists, and the callbacks
    // look it up when they run.
    auto* page = new screens::ConsultationScreen(consultationValues(*opening, settings), consultationCallbacks(opening),
                                                 m_context.scheduler);
    page->setObjectName(QStringLiteral("consultation-page"));
    opening->page = page;
    // The list holds weak pointers and does not keep an opening alive. Sweeping the expired ones
    // at each new opening stops it from growing through the day.
    std::erase_if(m_openings, [](const std::weak_ptr<Opening>& held) { return held.expired(); });
    m_openings.push_back(opening);
    const QPointer<QueueActions> self(this);
    // Answering true lets the page go, false keeps it. An amendment or a signed visit goes without
    // a question. The hook shares the opening, which refers back to the page only through a
    // QPointer, so the two do not keep each other alive.
    ui::QvNavigator::setBackHook(page, [self, opening]() {
        if (opening->amending || opening->signedHere)
            return true;
        // While signing, the page waits for the answer: it closes when signed, or stays.
        if (opening->page && opening->page->busy())
            return false;
        // leaveFlow runs on its own and closes the page itself once the doctor agrees, so the hook
        // answers false in the meantime. The leaving flag stops a second press from raising the
        // question again.
        if (self && !opening->leaving)
            async::start(leaveFlow(opening->page, self, opening));
        return false;
    });
    // The page is up: the queue is free again (the page's own family card may start another).
    endAction(action);
    co_return co_await settleConsultation(opening);
}

// Sleeps until the page is gone, then acts on the flags in the opening: a no-show is cancelled, a
// page that was left gives its token back, and with no flag set the token stays as it is, to be
// resumed.
async::OwnedTask<bool> QueueActions::settleConsultation(std::shared_ptr<Opening> opening) {
    co_await m_context.navigator()->push(opening->page);

    if (opening->noShow && !opening->signedHere) {
        // The page has closed; a failure here only reaches the console.
        try {
            const services::AuditContext context = m_context.auditContext();
            co_await m_moves->cancelNoShow(context, opening->tokenId);
            m_context.requestSync();
        } catch (...) {
            WorkspaceContext::logFailure(QStringLiteral("cancel that consultation"), std::current_exception());
        }
    } else if (opening->left && !opening->signedHere && !opening->amending) {
        const services::AuditContext context = m_context.auditContext();
        // A walk-in token was issued by this very action, so the token and its visit are both
        // taken back. A token from the queue is only released. A failure here is not caught and
        // goes to the flow that opened the page, which shows it.
        if (opening->walkIn)
            co_await m_moves->abandonWalkIn(context, opening->tokenId, opening->opened.visitId);
        else
            co_await m_moves->releaseConsultation(context, opening->tokenId);
        m_context.requestSync();
    }
    // Started without waiting for it, so that the offer of the next patient is not held up by the
    // build.
    if (opening->signedHere)
        m_patients.startIndexRebuild();
    co_return opening->signedHere;
}

screens::ConsultationValues QueueActions::consultationValues(const Opening& opening,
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
    // The live view can only be made with the clinic's keys; without them the page opens without a
    // record to follow.
    if (const std::optional<security::TenantKeys>& keys = m_context.services.keys())
        values.record = services::watchPatientRecord(m_context.services.db(), *keys, opened.patient.patientId);
    values.doctorNames = m_context.doctorNames;
    // When there is no settings service, the doctor may enter the amount.
    values.doctorMayEnterAmount = settings ? settings->doctorMayEnterAmount : true;
    return values;
}

// The page can outlast the controller, so no callback captures this: the controllers are held
// through QPointers and the opening is shared. Callbacks whose service is absent are left unset.
screens::ConsultationCallbacks QueueActions::consultationCallbacks(const std::shared_ptr<Opening>& opening) {
    const QPointer<QueueActions> self(this);
    const QPointer<PatientActions> patients(&m_patients);
    screens::ConsultationCallbacks callbacks;
    const QString patientId = opening->opened.patient.patientId;
    if (services::PatientFlagsService* flags = m_context.services.patientFlags()) {
        // The opening's context: the flags keep their recorder when the workspace has gone.
        const services::AuditContext context = opening->context;
        callbacks.onAddFlag = [flags, context, patientId](domain::PatientFlagKind kind, QString label,
                                                          domain::FlagSeverity severity) {
            return addFlag(flags, context, patientId, kind, std::move(label), severity);
        };
        callbacks.onEditFlag = [flags, context](QString flagId, QString label, domain::FlagSeverity severity) {
            return editFlag(flags, context, std::move(flagId), std::move(label), severity);
        };
        callbacks.onRemoveFlag = [flags, context](QString flagId) { return flags->remove(context, std::move(flagId)); };
    }
    callbacks.othersOnNumber = [patients](const QString& mobile) {
        return patients ? patients->othersOnNumber(mobile) : QList<services::PatientSummary>();
    };
    // These three lead to an edit, to another patient's consultation or to a registration, and are
    // set together only where the reception service exists.
    if (m_context.services.receptionPatients()) {
        callbacks.onEditPatient = [patients](const services::PatientSummary& patient) {
            if (patients)
                patients->editPatientFrom(patient);
        };
        callbacks.onConsultOther = [self](const services::PatientSummary& patient) {
            if (self)
                self->consultPatient(patient.id);
        };
        callbacks.onAddPatient = [patients](const QString& mobile) {
            if (patients)
                patients->addPatientFromConsultation(mobile);
        };
    }
    callbacks.onSaveDraft = [opening](screens::DraftValues values) { return saveDraft(opening, std::move(values)); };
    callbacks.onSign = [self, opening](screens::SignValues values) {
        return signFlow(self, opening, std::move(values));
    };
    // An amendment concerns a visit already signed, so the page gets neither callback that would
    // move its token.
    if (!opening->amending) {
        callbacks.onBeginConsulting = [self, opening] {
            services::TokenMoves* moves = self ? self->m_moves : nullptr;
            if (!moves)
                return;
            // Its outcome changes nothing on the page: the token only follows the doctor.
            async::start(moves->beginConsulting(self->m_context.auditContext(), opening->tokenId),
                         [](std::exception_ptr) {});
        };
        // A token issued by this action has no place in the queue to be cancelled from; leaving
        // the page is the way to take it back.
        if (!opening->walkIn)
            callbacks.onCancelNoShow = [self, opening] { return cancelNoShow(opening->page, self, opening); };
    }
    return callbacks;
}

// Needs no controller, only the service, context and lines in the opening. Holding the opening by
// shared_ptr keeps those lines and the context alive until the write ends, even if the page closes
// meanwhile.
QCoro::Task<void> QueueActions::saveDraft(std::shared_ptr<Opening> opening, screens::DraftValues values) {
    services::ConsultationDraft draft;
    draft.chiefComplaint = noneWhenBlank(values.chiefComplaint);
    draft.vitals = noneWhenBlank(values.vitals);
    draft.diagnosis = noneWhenBlank(values.diagnosis);
    draft.notes = noneWhenBlank(values.notes);
    // The amount and the date go in as the page gave them, without the blank test that the texts
    // pass through.
    draft.suggestedAmountPaise = services::DraftField<qint64>(values.suggestedAmountPaise);
    draft.followUpDate = services::DraftField<QString>(values.followUpDate);
    draft.lines = records(*opening->lines, true);
    QCoro::Task<void> saving =
        opening->consultation->saveDraft(opening->context, opening->opened.visitId, std::move(draft));
    co_await std::move(saving);
}

// Answers none when the signature is stored, otherwise the sentence for the page, which then stays
// open. The diagnosis must hold more than spaces; this is tested before the service is called.
QCoro::Task<std::optional<QString>>
QueueActions::signFlow(QPointer<QueueActions> self, std::shared_ptr<Opening> opening, screens::SignValues values) {
    // The page waits for this answer: it is given, and the page closed on a signature, even
    // when the workspace has gone meanwhile.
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
                consultation->amend(opening->context, opening->opened.visitId, values.suggestedAmountPaise,
                                    std::move(lines), std::move(texts));
            co_await std::move(amending);
        } else {
            // Carries no diagnosis, vitals or notes: for a visit not yet signed, those are written
            // by saveDraft.
            QCoro::Task<void> signing =
                consultation->sign(opening->context, opening->opened.visitId, values.suggestedAmountPaise,
                                   opening->tokenId, std::move(lines));
            co_await std::move(signing);
        }
        // Set before the page is closed, because settleConsultation reads it once the page is
        // gone. Were it still false then, a signed visit would count as unsigned, with no index
        // rebuild and no next patient.
        opening->signedHere = true;
        if (self)
            self->m_context.requestSync();
        // Done without the controller, since a signed page has to close even when the workspace
        // has gone.
        closePage(opening->page);
        co_return std::nullopt;
    } catch (const services::ConsultationPaidError&) {
        co_return kPaidMessage;
    } catch (...) {
        // A refusal (a text past its bound) gives its own sentence.
        co_return ui::humanError(std::current_exception(), QStringLiteral("sign this consultation"));
    }
}

// Only asks, sets the flag and closes the page. The token is changed afterwards by
// settleConsultation, which sees the flag when its wait for the page ends.
async::OwnedTask<void> QueueActions::cancelNoShow(ui::Shown<screens::ConsultationScreen> page,
                                                  QPointer<QueueActions> self, std::shared_ptr<Opening> opening) {
    if (!self || !page)
        co_return;
    Question question{QStringLiteral("no-show-dialog"),
                      QStringLiteral("Cancel this consultation?"),
                      QStringLiteral("The patient did not turn up. They will be taken out of the queue and this "
                                     "consultation will not be sent to the pharmacy."),
                      QStringLiteral("Go back"),
                      QStringLiteral("Cancel consultation"),
                      true};
    QCoro::Task<bool> asking = ask(*ui::QvNavigator::of(page), std::move(question));
    const bool confirmed = co_await std::move(asking);
    if (!confirmed)
        co_return;
    // Comes before closePage for the same reason as the flag in signFlow: it is read as soon as
    // the page has gone.
    opening->noShow = true;
    closePage(page);
}

// Runs in a fixed order: ask, store the draft, set left, close the page. When flushDraft throws,
// left stays false and the page stays open, so the token is not given back.
async::OwnedTask<void> QueueActions::leaveFlow(ui::Shown<screens::ConsultationScreen> page, QPointer<QueueActions> self,
                                               std::shared_ptr<Opening> opening) {
    opening->leaving = true;
    bool confirmed = false;
    bool unkept = false;
    try {
        if (page) {
            // Noted before the question, so that an answer of "Stay and shorten" can lead the
            // doctor to the text that is too long.
            unkept = !page->unkeptSentences().isEmpty();
            QCoro::Task<bool> asking =
                ask(*ui::QvNavigator::of(page), leaveQuestion(*page, opening->walkIn, Leaving::back));
            confirmed = co_await std::move(asking);
        }
        if (confirmed) {
            // What can be kept is stored before the token is given back; what cannot was
            // named in the question.
            co_await page->flushDraft();
            opening->left = true;
            closePage(page);
        } else if (unkept) {
            page->showUnkept();
        }
    } catch (...) {
        // The draft could not be stored: the page stays, with what was typed, so that
        // nothing is lost by leaving. The workspace may have gone while the page stayed.
        if (self)
            self->m_context.showFailure(QStringLiteral("save the draft"), std::current_exception(), false);
    }
    // Reached after a refusal or a failed save too, since the handler above does not rethrow. If
    // the flag stayed set, the way back would do nothing from then on.
    opening->leaving = false;
}

// Goes from the newest opening to the oldest and skips those whose page is gone. The returned
// shared pointers keep the openings alive while settleOpenPages waits for answers, but not their
// pages.
QList<std::shared_ptr<QueueActions::Opening>> QueueActions::openPages() const {
    QList<std::shared_ptr<Opening>> open;
    for (auto it = m_openings.crbegin(); it != m_openings.crend(); ++it)
        if (std::shared_ptr<Opening> opening = it->lock(); opening && opening->page)
            open << opening;
    return open;
}

// An amendment counts as well, because openConsultation records each page it builds.
bool QueueActions::holdsConsultation() const {
    return !openPages().isEmpty();
}

// True when a draft is still to be stored or some text cannot be kept. The pages can be used
// without a further test, as openPages has just found them alive and nothing is awaited in
// between.
bool QueueActions::holdsUnsettled() const {
    const QList<std::shared_ptr<Opening>> open = openPages();
    return std::any_of(open.cbegin(), open.cend(), [](const std::shared_ptr<Opening>& opening) {
        return opening->page->draftPending() || !opening->page->unkeptSentences().isEmpty();
    });
}

// True means that the window or session may close. The first loop settles the texts that can't be
// kept on all pages before the second stores any draft, so a doctor who chooses to stay there has
// set nothing in motion. No page is closed here and left is not set, so the tokens stay as they
// are.
async::OwnedTask<bool> QueueActions::settleOpenPages() {
    const QList<std::shared_ptr<Opening>> open = openPages();
    for (const std::shared_ptr<Opening>& opening : open) {
        // The page is tested again on each round because it may have closed while an earlier
        // question was being awaited.
        if (!opening->page || opening->page->unkeptSentences().isEmpty())
            continue;
        QCoro::Task<bool> asking =
            ask(*m_context.navigator(), leaveQuestion(*opening->page, opening->walkIn, Leaving::closing));
        const bool confirmed = co_await std::move(asking);
        if (!confirmed) {
            if (opening->page)
                opening->page->showUnkept();
            co_return false;
        }
    }
    for (const std::shared_ptr<Opening>& opening : open) {
        if (!opening->page)
            continue;
        // Carries the outcome out of the handler, since the question that follows a failure must
        // be awaited and co_await is not allowed inside a catch block.
        bool stored = true;
        try {
            QCoro::Task<void> storing = opening->page->flushDraft();
            co_await std::move(storing);
        } catch (...) {
            // The page's status line gives the cause.
            WorkspaceContext::logFailure(QStringLiteral("save the draft"), std::current_exception());
            stored = false;
        }
        // A page that closed while its draft was being stored has nothing left on the screen to
        // ask about.
        if (stored || !opening->page)
            continue;
        // What was typed since the last save lives only on the screen now: it goes only when
        // the doctor says so.
        QCoro::Task<bool> asking = ask(*m_context.navigator(), unsavedDraftQuestion());
        const bool confirmed = co_await std::move(asking);
        // One "Stay" stops the whole closing. Drafts stored for earlier pages in the list remain
        // stored.
        if (!confirmed)
            co_return false;
    }
    co_return true;
}

// Pops until the page is off the navigator's stack. With a question above the consultation it
// takes two pops, and whatever lies beneath stays.
void QueueActions::closePage(QWidget* shown) {
    // A pop may destroy the page, so the loop asks a guarded pointer each time round and not the
    // raw argument.
    const QPointer<QWidget> page(shown);
    ui::QvNavigator* navigator = page ? ui::QvNavigator::of(page) : nullptr;
    if (!navigator)
        return;
    // Anything drawn over the page (a question still up) closes with it.
    while (page && navigator->contains(page))
        navigator->pop();
}

// ---- after a signature

async::OwnedTask<void> QueueActions::advanceToNext(async::Owner shown) {
    // Reads today's queue afresh, since it may have changed during the consultation. nextToCall
    // sees only numbers and statuses, so its answer has to be matched back to a row: if it gives
    // 7, the row numbered 7 goes to the dialog.
    DoctorServices& services = m_context.services;
    if (!m_context.shown() || !services.consultation() || !services.keys())
        co_return;
    const QString day = domain::sessionDateFor(services.clock()());
    QCoro::Task<QList<services::QueueRow>> reading =
        services::readQueue(services.db(), *services.keys(), m_context.user.id, day);
    const QList<services::QueueRow> rows = co_await std::move(reading);
    QList<domain::QueueEntry> entries;
    for (const services::QueueRow& row : rows)
        entries << domain::QueueEntry{row.number, row.status};
    const std::optional<qint64> next = domain::nextToCall(entries);
    // With nobody left to call, the flow ends without a dialog.
    if (!next)
        co_return;
    for (const services::QueueRow& row : rows) {
        if (row.number != *next)
            continue;
        QCoro::Task<bool> asking = confirmNext(row);
        const bool goOn = co_await std::move(asking);
        // Begins a separate action instead of awaiting one, so consultations in a row do not nest
        // inside each other's flows. openConsultation has already freed the queue; if something
        // else has claimed it since, this start is dropped.
        if (goOn)
            start(row);
        co_return;
    }
}

QCoro::Task<bool> QueueActions::confirmNext(services::QueueRow row) {
    return screens::NextPatientDialog::ask(*m_context.navigator(), m_context.scheduler, std::move(row));
}

// ---- awaiting billing

void QueueActions::showAwaitingBilling() {
    async::start(awaitingFlow(m_context.whileShown(this)));
}

// Claims no queue action, so the list can be opened while one is running. A choice from it goes on
// to editSigned; closing it without one ends the flow.
async::OwnedTask<void> QueueActions::awaitingFlow(async::Owner shown) {
    DoctorServices& services = m_context.services;
    if (!services.keys() || !services.consultation() || !services.awaitingList())
        co_return;
    QList<services::AwaitingConsultation> items;
    try {
        QCoro::Task<QList<services::AwaitingConsultation>> reading = services.awaitingList()->read();
        items = co_await std::move(reading);
    } catch (...) {
        // The list simply does not open; the figure on the dashboard stays.
        WorkspaceContext::logFailure(QStringLiteral("open the list awaiting billing"), std::current_exception());
        co_return;
    }
    // The full qualification is needed because the method of the same name would otherwise hide
    // the free function.
    QCoro::Task<std::optional<services::AwaitingConsultation>> choosing = qv::app::showAwaitingBilling(
        *m_context.navigator(), std::move(items), m_context.user.id, m_context.doctorNames);
    const std::optional<services::AwaitingConsultation> chosen = co_await std::move(choosing);
    if (chosen)
        co_await editSigned(shown, *chosen);
}

// Reopens a signed visit as an amendment, so going back asks nothing and the token is not touched
// when the page closes. An item without a token is passed over, because open finds the visit by
// its token.
async::OwnedTask<void> QueueActions::editSigned(async::Owner shown, services::AwaitingConsultation item) {
    try {
        services::ConsultationService* consultation = m_context.services.consultation();
        if (!consultation || !item.tokenId)
            co_return;
        const services::AuditContext context = m_context.auditContext();
        QCoro::Task<services::OpenConsultation> opening = consultation->open(context, *item.tokenId);
        services::OpenConsultation opened = co_await std::move(opening);
        co_await openConsultation(shown, std::move(opened), *item.tokenId, true, false);
    } catch (...) {
        m_context.showFailure(QStringLiteral("open the consultation"), std::current_exception(), true);
    }
}

} // namespace qv::app
