#pragma once

// Adds this computer to a clinic already registered with Vostrel: the e-mail step (Vostrel
// finds the clinic and e-mails a code) and the code step. No account is made here; the
// clinic's records arrive from its cloud copy. The host decides which step shows and runs the
// requests behind the callbacks, which answer the step's failure (its sentence, and whether
// what was typed or the way failed) or nothing on success.

#include "screens/onboarding_page.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qv::ui {
class QvBrandHeader;
class QvEmailSentence;
class QvSentenceLine;
} // namespace qv::ui

namespace qv::screens {

// Shown inside a QvNavigator: an answer that arrives is applied only while the navigator
// still holds the screen.
// Object names: "rejoin-email", "rejoin-send-code", "rejoin-back" (e-mail step);
// "rejoin-code-intro", "rejoin-code", "rejoin-add" (code step); "rejoin-message".
class RejoinScreen : public QWidget {
    Q_OBJECT
public:
    using Find = std::function<QCoro::Task<std::optional<StepFailure>>(QString email)>;
    using Join = std::function<QCoro::Task<std::optional<StepFailure>>(QString code)>;

    // onBack may be empty (no Back button). The pending e-mail fills the e-mail field once.
    RejoinScreen(bool codeSent, std::optional<QString> pendingClinicName, std::optional<QString> pendingEmail,
                 std::function<void()> onBack, Find find, Join join, QWidget* parent = nullptr);

    // The host's values after it read the onboarding stage again. What was typed stays.
    void setStage(bool codeSent, std::optional<QString> pendingClinicName, std::optional<QString> pendingEmail,
                  std::function<void()> onBack);

    // The cloud already accepted this clinic's code for this computer: joining is finished
    // without one ("rejoin-code" hidden).
    void setCodeAccepted(bool accepted);
    // Gives the code step a "Start again" button ("rejoin-start-again") that leaves this join.
    void setOnStartAgain(std::function<void()> onStartAgain);

    bool codeSent() const { return m_codeSent; }
    bool codeAccepted() const { return m_codeAccepted; }
    bool busy() const { return m_busy; }
    std::optional<QString> message() const { return m_message; }

private:
    QWidget* buildEmailStep();
    QWidget* buildCodeStep();
    void find();
    void join();
    // Owned by the screen while it is shown. `pressed` is the step's button, which the act
    // stands for however it was made (a click, Enter in the field).
    async::OwnedTask<void> run(ui::Shown<RejoinScreen> owner, OnboardingRequest action, QString doing,
                               QPushButton* pressed);
    void refresh();

    bool m_codeSent;
    bool m_codeAccepted = false;
    std::function<void()> m_onStartAgain;
    QWidget* m_codeField = nullptr;
    QPushButton* m_startAgain = nullptr;
    std::optional<QString> m_pendingClinicName;
    std::optional<QString> m_pendingEmail;
    std::function<void()> m_onBack;
    Find m_find;
    Join m_join;
    bool m_busy = false;
    std::optional<QString> m_message;

    ui::QvBrandHeader* m_band = nullptr;
    QWidget* m_emailStep = nullptr;
    QWidget* m_codeStep = nullptr;
    QLineEdit* m_email = nullptr;
    QPushButton* m_sendCode = nullptr;
    QPushButton* m_back = nullptr;
    ui::QvEmailSentence* m_codeIntro = nullptr;
    QLineEdit* m_code = nullptr;
    QPushButton* m_add = nullptr;
    ui::QvSentenceLine* m_messageLabel = nullptr;
};

} // namespace qv::screens
