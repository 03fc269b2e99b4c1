#pragma once

// The workspace's actions on today's queue and on consultations: opening a token, putting
// it back, the no-show, walk-ins, the consultation page with every callback it needs, what
// happens to the token when that page closes, the next-patient offer after a signature and
// the signed consultations the pharmacy has not billed yet.

#include "app/workspace_context.h"
#include "async/owned_task.h"
#include "domain/queue.h"
#include "services/patient_summary.h"
#include "services/queue_reader.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace qv::domain {
struct ClinicSettings;
}

namespace qv::services {
struct AwaitingConsultation;
struct OpenConsultation;
class TokenMoves;
} // namespace qv::services

namespace qv::screens {
class ConsultationScreen;
struct ConsultationCallbacks;
struct ConsultationValues;
struct DraftValues;
struct SignValues;
} // namespace qv::screens

namespace qv::app {

class PatientActions;

class QueueActions : public QObject {
    Q_OBJECT

public:
    // context, patients, moves: outlive the controller; the consultation page's family card
    // reaches the patient actions. moves: the token's queue moves, null while the clinic is
    // not ready (every action then does nothing).
    QueueActions(WorkspaceContext& context, PatientActions& patients, services::TokenMoves* moves,
                 QObject* parent = nullptr);

    void start(services::QueueRow row);
    void returnToQueue(services::QueueRow row);
    void skip(services::QueueRow row);
    void showAwaitingBilling();
    // The next-patient offer for the row: true only when the doctor goes on to it.
    QCoro::Task<bool> confirmNext(services::QueueRow row);
    void startWalkIn(services::PatientSummary patient);
    // Issues the patient a token of today's queue and opens it at once as a walk-in (the
    // family card's "Consult").
    void consultPatient(QString patientId);
    // The same for a patient just registered: opened at once, even behind another queue
    // action, while the workspace is shown.
    async::OwnedTask<void> consultNewPatient(QString patientId);
    // A queue action (above) is running: the dashboard's queue buttons are busy.
    bool running() const { return m_running != 0; }

    // A consultation page is open; one of them holds what closing it now could lose: a text
    // that cannot be stored, or an edit not stored yet.
    bool holdsConsultation() const;
    bool holdsUnsettled() const;
    // Before the window closes or the doctor signs out: each open consultation page holding
    // a text that cannot be stored asks first ("Stay and shorten" gives false, with the
    // cursor in that text); then every page's draft is stored, and a page whose draft could
    // not be stored asks whether to go without it ("Stay" gives false). The pages stay open.
    async::OwnedTask<bool> settleOpenPages();

signals:
    // A queue action started (true) or the last one ended (false).
    void runningChanged(bool running);

private:
    struct Opening;
    struct ActionEnd;

    // Marks a queue action (calling, opening, pausing, skipping a token, a walk-in) as
    // running; 0 when one already runs, and the press does nothing.
    quint64 beginAction();
    // Ends it, unless another has taken its place meanwhile.
    void endAction(quint64 action);

    // Each flow ends the queue action it was started as.
    async::OwnedTask<void> startFlow(async::Owner shown, services::QueueRow row, quint64 action);
    async::OwnedTask<void> returnFlow(services::QueueRow row, quint64 action);
    async::OwnedTask<void> skipFlow(async::Owner shown, services::QueueRow row, quint64 action);
    async::OwnedTask<void> walkInFlow(async::Owner shown, QString patientId, QString doing, bool console,
                                      quint64 action);
    // Moves the token while the workspace lasts, shown or not, and asks for a sync when told.
    async::OwnedTask<void> moveToken(QString tokenId, domain::TokenStatus status, bool sync);

    // Shows the consultation page until it closes and settles the token; true when the
    // visit was signed or amended there. The queue action that opened it ends once the
    // page is up.
    async::OwnedTask<bool> openConsultation(async::Owner shown, services::OpenConsultation opened, QString tokenId,
                                            bool amending, bool walkIn, quint64 action = 0);
    // What follows the page's closing, while the workspace lasts, shown or not.
    async::OwnedTask<bool> settleConsultation(std::shared_ptr<Opening> opening);
    screens::ConsultationValues consultationValues(const Opening& opening,
                                                   const std::optional<domain::ClinicSettings>& settings);
    screens::ConsultationCallbacks consultationCallbacks(const std::shared_ptr<Opening>& opening);
    static QCoro::Task<void> saveDraft(std::shared_ptr<Opening> opening, screens::DraftValues values);
    static QCoro::Task<std::optional<QString>> signFlow(QPointer<QueueActions> self, std::shared_ptr<Opening> opening,
                                                        screens::SignValues values);
    // Both are owned by the page: they end with it, whatever becomes of the workspace.
    static async::OwnedTask<void> cancelNoShow(ui::Shown<screens::ConsultationScreen> page, QPointer<QueueActions> self,
                                               std::shared_ptr<Opening> opening);
    static async::OwnedTask<void> leaveFlow(ui::Shown<screens::ConsultationScreen> page, QPointer<QueueActions> self,
                                            std::shared_ptr<Opening> opening);
    static void closePage(QWidget* page);
    // The open consultation pages' openings, the newest first.
    QList<std::shared_ptr<Opening>> openPages() const;

    async::OwnedTask<void> advanceToNext(async::Owner shown);
    async::OwnedTask<void> awaitingFlow(async::Owner shown);
    async::OwnedTask<void> editSigned(async::Owner shown, services::AwaitingConsultation item);

    WorkspaceContext& m_context;
    PatientActions& m_patients;
    services::TokenMoves* m_moves;
    quint64 m_running = 0; // the queue action running, 0 for none
    quint64 m_actions = 0;
    std::vector<std::weak_ptr<Opening>> m_openings;
};

} // namespace qv::app
