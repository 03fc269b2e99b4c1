#pragma once

// The short countdown offered after a consultation from the queue was signed: it names the
// next patient and, unless the doctor stops it, answers "go on" by itself after ten seconds.
// It only answers; the host opens the next consultation.

#include "async/scheduler.h"
#include "screens/user_dialogs.h"
#include "services/queue_reader.h"

#include <QCoroTask>

class QLabel;

namespace qv::ui {
class QvNavigator;
class QvKeyShortcuts;
} // namespace qv::ui

namespace qv::screens {

// Object names: "next-patient-dialog", "next-patient-who", "next-patient-complaint",
// "next-patient-countdown", "next-patient-back", "next-patient-go".
class NextPatientDialog : public UserDialogFrame {
    Q_OBJECT

public:
    static constexpr int kSeconds = 10;

    // Counts down on the scheduler from when it is shown.
    NextPatientDialog(services::QueueRow row, async::Scheduler& scheduler, QWidget* parent = nullptr);
    ~NextPatientDialog() override;

    // Shows the dialog over the navigator so that a click beside it does not close it, and
    // answers true only when the doctor goes on to the patient (or the countdown ran out).
    static QCoro::Task<bool> ask(ui::QvNavigator& navigator, async::Scheduler& scheduler, services::QueueRow row);

    int secondsLeft() const { return m_left; }
    QString countdownText() const;
    // The one answer: the first call closes the dialog, later ones do nothing.
    void answer(bool next);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void tick();

    async::Scheduler& m_scheduler;
    int m_left = kSeconds;
    bool m_answered = false;
    async::TimerHandle m_timer;
    QLabel* m_countdown;
    ui::QvKeyShortcuts* m_keys;
};

} // namespace qv::screens
