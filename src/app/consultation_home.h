#pragma once

// The Consultation tab: keeps the home dashboard fed from three live views — the signed-in
// doctor's queue for the workspace's session day, the number of signed consultations still
// waiting to be billed, and the record of the patient the doctor should see now (follow-up
// line, visit history, read-only flags under the patient card).

#include "db/tables.h"
#include "services/live_view.h"
#include "services/patient_reader.h"
#include "services/queue_reader.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace qv::screens {
class ConsultationHomeScreen;
class HistoryTable;
class PatientBrief;
} // namespace qv::screens

namespace qv::app {

class DoctorServices;

// The dashboard's callbacks, handed on under the same names.
struct ConsultationHomeActions {
    std::function<void(const services::QueueRow&)> onOpen;
    std::function<void(const services::QueueRow&)> onCall;
    std::function<void(const services::QueueRow&)> onPause;
    std::function<void(const services::QueueRow&)> onSkip;
    std::function<void()> onAwaitingBilling;
};

// Object names: "consultation-home", "below-patient", "follow-up-line", "follow-up-text",
// "follow-up-badge", "below-history", "below-flags".
class ConsultationHome : public QWidget {
    Q_OBJECT

public:
    // services: its database and keys (present whenever the workspace is shown); user: whose
    // queue is shown; sessionDate: the day (year-month-day) whose queue is watched.
    ConsultationHome(DoctorServices& services, db::User user, QString sessionDate, ConsultationHomeActions actions,
                     QWidget* parent = nullptr);
    ~ConsultationHome() override;

    // The row to show as the current patient: the one now served (first in consultation,
    // else first called), else the lowest waiting number; none without either.
    static std::optional<services::QueueRow> nextRow(const QList<services::QueueRow>& rows);

    // A new day: the old day's queue view ends and the new day's is watched.
    void setSessionDate(QString sessionDate);
    const QString& sessionDate() const { return m_sessionDate; }

    screens::ConsultationHomeScreen* dashboard() const { return m_dashboard; }
    const QList<services::QueueRow>& rows() const { return m_rows; }
    qint64 awaitingBilling() const { return m_awaiting; }
    // The current patient's id, and that patient's record once read.
    const std::optional<QString>& currentPatient() const { return m_patientId; }
    const std::optional<services::PatientRecord>& record() const { return m_record; }
    // The follow-up line's text, when one is shown.
    std::optional<QString> followUpText() const;

private:
    void watchQueue();
    void showRows(const QList<services::QueueRow>& rows);
    void showRecord(const std::optional<services::PatientRecord>& record);
    void follow(const std::optional<QString>& patientId);
    void redrawBelow();

    DoctorServices& m_services;
    db::User m_user;
    QString m_sessionDate;
    ConsultationHomeActions m_actions;

    QList<services::QueueRow> m_rows;
    qint64 m_awaiting = 0;
    std::optional<QString> m_patientId;
    std::optional<services::PatientRecord> m_record;

    std::unique_ptr<services::LiveView<QList<services::QueueRow>>> m_queue;
    std::unique_ptr<services::LiveView<qint64>> m_awaitingView;
    std::unique_ptr<services::LiveView<std::optional<services::PatientRecord>>> m_recordView;

    screens::ConsultationHomeScreen* m_dashboard;
    QWidget* m_below = nullptr; // owned by the dashboard
    QWidget* m_followUp = nullptr;
    screens::HistoryTable* m_history = nullptr;
    QWidget* m_flagsGap = nullptr;
    screens::PatientBrief* m_flags = nullptr;
};

} // namespace qv::app
