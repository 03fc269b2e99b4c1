#pragma once

// The workspace's actions on patient records: registering (from the Patients tab or a
// consultation's family card), editing, removing, withdrawing consent, the others on a
// mobile number, the full history page, outside links, and keeping the workspace's patient
// index current. Patient writes go through the counter service, so a patient registered
// here is registered exactly as one registered at a reception tablet.

#include "app/workspace_context.h"
#include "async/owned_task.h"
#include "screens/patient_details.h"
#include "services/patient_summary.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qv::app {

class PatientActions : public QObject {
    Q_OBJECT

public:
    // Opens a patient just registered at once as a walk-in: what "add and consult" ends with.
    using ConsultNow = std::function<QCoro::Task<void>(QString patientId)>;

    // context: outlives the controller.
    PatientActions(WorkspaceContext& context, ConsultNow consultNow, QObject* parent = nullptr);

    void addPatient(std::optional<QString> initialMobile);
    // The new-patient page from a consultation's family card: Escape does not close it there.
    void addPatientFromConsultation(QString mobile);
    void editPatientFrom(services::PatientSummary patient);
    void withdrawConsent(services::PatientSummary patient);
    // The patients whose mobile number is the typed one, however it is written; none before
    // the index exists or for fewer than ten digits.
    QList<services::PatientSummary> othersOnNumber(const QString& mobile) const;
    // The counter's refusal, or a sentence for another failure; none when saved.
    QCoro::Task<std::optional<QString>> editPatient(QString id, screens::PatientDetails details);
    QCoro::Task<std::optional<QString>> removePatient(QString patientId);
    void openPatientHistory(services::PatientSummary patient);
    void openHistoryOf(QString patientId);
    void openExternal(QString link);

    // Builds a new index and, if the workspace is still shown, puts it in the context; a
    // failure keeps the old one and writes the console line.
    async::OwnedTask<void> rebuildIndex();
    // The same, not awaited.
    void startIndexRebuild();
    // Index rebuilds started so far.
    int indexRebuilds() const { return m_indexRebuilds; }

signals:
    // A new index is in the context.
    void indexReplaced();

private:
    async::OwnedTask<void> addPatientFlow(async::Owner shown, std::optional<QString> initialMobile, bool escapeCloses);
    static QCoro::Task<std::optional<QString>> saveNewPatient(QPointer<PatientActions> self,
                                                              std::shared_ptr<std::optional<QString>> newPatientId,
                                                              screens::PatientDetails details);
    static QCoro::Task<std::optional<QString>> editPatientFlow(QPointer<PatientActions> self, QString id,
                                                               screens::PatientDetails details);
    static QCoro::Task<std::optional<QString>> removeFlow(QPointer<PatientActions> self, QString patientId);
    // What a patient write through the counter ends with: the counter's refusal, or the
    // sentence for another failure while doing what `doing` names; without a failure, a sync
    // and a fresh index.
    static QCoro::Task<std::optional<QString>> patientChangeFlow(QPointer<PatientActions> self,
                                                                 std::exception_ptr failure, QString doing);
    async::OwnedTask<void> withdrawFlow(async::Owner shown, services::PatientSummary patient);
    async::OwnedTask<void> withdraw(QString patientId);
    async::OwnedTask<void> historyFlow(QString patientId);
    async::OwnedTask<void> rebuildFlow(async::Owner shown);
    QCoro::Task<services::PatientIndex> buildIndex(security::TenantKeys keys);

    WorkspaceContext& m_context;
    ConsultNow m_consultNow;
    int m_indexRebuilds = 0;
    // Index builds are numbered as they start; one that ends after a newer one was stored
    // would put an older list back, and is dropped.
    quint64 m_indexStarted = 0;
    quint64 m_indexStored = 0;
};

} // namespace qv::app
