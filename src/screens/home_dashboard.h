#pragma once

// The body of the Consultation tab: the doctor's queue for today and the one patient being
// seen or next, with the controls to call, resume, pause or skip that patient, and two
// figures (in the queue, awaiting billing). It holds no service and waits for nothing: the
// host hands it new values in place and receives every action through a callback.

#include "services/queue_reader.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace qv::ui {
class QvStat;
}

namespace qv::screens {

using QueueAction = std::function<void(const services::QueueRow& row)>;

// The row to show as the current patient: the first in consultation, else the first called
// (in list order), else the lowest waiting number; none when nobody is in any of them.
std::optional<services::QueueRow> currentQueueRow(const QList<services::QueueRow>& rows);
// Rows waiting, other than the current one, in list order.
QList<services::QueueRow> waitingQueueRows(const QList<services::QueueRow>& rows);
// Rows waiting, called or in consultation.
int inQueueCount(const QList<services::QueueRow>& rows);
// The current patient's details line: code, age label and gender ("Male"), joined by " · ".
QString queueRowDetails(const services::QueueRow& row);

// Object names: "stat-in-queue", "stat-awaiting-billing", "queue-tile-<number>",
// "current-patient", "call-patient", "pause-consultation", "skip-patient", "nobody-waiting",
// "queue-empty".
class ConsultationHomeScreen : public QWidget {
    Q_OBJECT

public:
    // From this width of its own the queue and the patient sit side by side.
    static constexpr int kTwoColumnsFrom = 760;

    // belowPatient: shown under the patient card while there is a current patient; the
    // screen takes it.
    ConsultationHomeScreen(QList<services::QueueRow> rows, QueueAction onPause, QueueAction onOpen, QueueAction onCall,
                           QueueAction onSkip, QWidget* belowPatient, qint64 awaitingBillingCount,
                           std::function<void()> onAwaitingBilling, QWidget* parent = nullptr);
    ~ConsultationHomeScreen() override;

    // New values, drawn in place.
    void setRows(QList<services::QueueRow> rows);
    void setAwaitingBillingCount(qint64 count);
    // Replaces the view under the patient card (none for nothing); the old one is deleted.
    void setBelowPatient(QWidget* belowPatient);
    // While a queue action runs its buttons and tiles are disabled, and a press does nothing.
    void setBusy(bool busy);
    bool busy() const { return m_busy; }

    const QList<services::QueueRow>& rows() const { return m_rows; }
    std::optional<services::QueueRow> current() const { return currentQueueRow(m_rows); }
    bool twoColumns() const { return m_twoColumns; }
    QWidget* belowPatient() const { return m_below; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void redrawQueue();
    void redrawPatient();
    void applyLayout();
    void applyBusy();
    // The action unless a queue action already runs.
    void run(const QueueAction& action, const services::QueueRow& row) const;

    QList<services::QueueRow> m_rows;
    QueueAction m_onPause;
    QueueAction m_onOpen;
    QueueAction m_onCall;
    QueueAction m_onSkip;
    std::function<void()> m_onAwaitingBilling;
    qint64 m_awaiting;
    QPointer<QWidget> m_below;
    bool m_twoColumns = false;
    bool m_laidOut = false;
    bool m_busy = false;

    QWidget* m_queueColumn;
    QWidget* m_patientColumn;
    ui::QvStat* m_inQueue;
    ui::QvStat* m_awaitingStat;
    QVBoxLayout* m_tiles;
    QVBoxLayout* m_card; // the patient card's content under its heading
    QWidget* m_cardBody = nullptr;
    QVBoxLayout* m_patientLayout;
    QScrollArea* m_left;
    QScrollArea* m_right;
    QScrollArea* m_single;
    QWidget* m_singleColumn;
    QVBoxLayout* m_singleLayout;
};

} // namespace qv::screens
