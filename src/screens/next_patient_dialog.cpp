/*
 * Shows a queue row with a countdown and turns the first of several events into one yes or no.
 * ask() builds the dialog and waits until it closes; showing it starts a repeating timer, whose
 * ticks lower m_left and rewrite the label until zero counts as yes. Buttons, shortcut keys and
 * timer all go through answer(), where m_answered lets just the first one through, so a key press
 * and the last tick can't close the dialog twice.
 */
#include "screens/next_patient_dialog.h"

#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv::screens {

NextPatientDialog::NextPatientDialog(services::QueueRow row, async::Scheduler& scheduler, QWidget* parent)
    : UserDialogFrame(QStringLiteral("Next patient"), false, parent)
    , m_scheduler(scheduler) {
    setObjectName(QStringLiteral("next-patient-dialog"));
    // The name is a stored text: plain, never markup.
    auto* who = new QLabel(QStringLiteral("Token ") + QString::number(row.number) + QStringLiteral(" · ") + row.name);
    who->setObjectName(QStringLiteral("next-patient-who"));
    who->setTextFormat(Qt::PlainText);
    who->setWordWrap(true);
    who->setFont(ui::qvFont(ui::TextStyle::TitleMedium));
    content()->addWidget(who);
    // A missing or blank complaint gets no label, so the dialog doesn't show an empty pair of
    // quotes.
    if (row.complaint && !row.complaint->trimmed().isEmpty()) {
        auto* complaint = new QLabel(QStringLiteral("“") + row.complaint->trimmed() + QStringLiteral("”"));
        complaint->setObjectName(QStringLiteral("next-patient-complaint"));
        complaint->setTextFormat(Qt::PlainText);
        complaint->setWordWrap(true);
        complaint->setFont(ui::qvFont(ui::TextStyle::BodyMedium));
        content()->addWidget(complaint);
    }
    m_countdown = new QLabel(countdownText());
    m_countdown->setObjectName(QStringLiteral("next-patient-countdown"));
    m_countdown->setTextFormat(Qt::PlainText);
    m_countdown->setWordWrap(true);
    m_countdown->setFont(ui::qvFont(ui::TextStyle::BodySmall));
    m_countdown->setStyleSheet(QStringLiteral("color: %1;").arg(ui::qvCssColour(ui::Colour::Grey)));
    content()->addWidget(m_countdown);

    addButton(QStringLiteral("Back to consultation (Esc)"), QStringLiteral("next-patient-back"), false,
              [this] { answer(false); });
    QPushButton* next = addButton(QStringLiteral("Next patient (Enter)"), QStringLiteral("next-patient-go"), true,
                                  [this] { answer(true); });
    // It opens on the button that Enter answers. Enter on a button presses that button, so once
    // the doctor has moved to "Back to consultation", Enter there goes back; on the dialog
    // itself it still answers next.
    next->setFocus(Qt::OtherFocusReason);

    m_keys = new ui::QvKeyShortcuts({{QKeyCombination(Qt::Key_Return), [this] { answer(true); }},
                                     {QKeyCombination(Qt::Key_Enter), [this] { answer(true); }},
                                     {QKeyCombination(Qt::Key_Escape), [this] { answer(false); }}},
                                    this);
}

// The timer's callback holds this, so it is cancelled here for a dialog destroyed before anyone
// answered.
NextPatientDialog::~NextPatientDialog() {
    m_timer.cancel();
}

QString NextPatientDialog::countdownText() const {
    return QStringLiteral("Opening in ") + QString::number(m_left) +
           QStringLiteral("… — Enter for next, Esc to go back");
}

void NextPatientDialog::showEvent(QShowEvent* event) {
    UserDialogFrame::showEvent(event);
    // Being shown again starts no second timer while one runs, which would count down at double
    // speed, and none after an answer.
    if (!m_timer.active() && !m_answered)
        m_timer = m_scheduler.periodic(this, 1000, [this] { tick(); });
}

// From 10, nine ticks bring the label to 1; the tenth writes 0 and answers yes. A tick that finds
// the dialog answered or no longer shown leaves the count alone.
void NextPatientDialog::tick() {
    if (m_answered || !ui::QvStillShown(this))
        return;
    --m_left;
    m_countdown->setText(countdownText());
    if (m_left <= 0)
        answer(true);
}

void NextPatientDialog::answer(bool next) {
    if (m_answered)
        return;
    // Set before finish(), so that a call coming back here while the dialog closes is turned away.
    m_answered = true;
    m_timer.cancel();
    finish(QVariant(next));
}

QCoro::Task<bool> NextPatientDialog::ask(ui::QvNavigator& navigator, async::Scheduler& scheduler,
                                         services::QueueRow row) {
    auto* dialog = new NextPatientDialog(std::move(row), scheduler);
    const ui::PageResult result = co_await navigator.showDialog(dialog, false);
    // A dialog closed without a result counts as no.
    co_return result && result->toBool();
}

} // namespace qv::screens
