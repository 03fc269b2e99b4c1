#pragma once

// Registers a new clinic with Vostrel and makes this computer its first: the clinic step
// (name and e-mail; Vostrel e-mails a code) and the code step (that code and the clinic's
// first account). The host decides which step shows and runs the requests behind the
// callbacks; every callback answers the step's failure (its sentence, and whether what was typed
// or the way failed), or nothing on success.

#include "screens/form_correction.h"
#include "screens/onboarding_page.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qv::ui {
class QvEmailSentence;
class QvField;
class QvNotice;
class QvRevealPassword;
class QvBrandHeader;
} // namespace qv::ui

namespace qv::screens {

// Shown inside a QvNavigator: an answer that arrives is applied only while the navigator
// still holds the screen.
// Object names: "setup-clinic-name", "setup-email", "setup-send-code", "setup-back" (clinic
// step); "setup-code-intro", "setup-code", "setup-username", "setup-password",
// "setup-confirm", "setup-finish", "setup-start-again" (code step); "setup-message" (the
// notice under the card).
class SetupScreen : public QWidget {
    Q_OBJECT
public:
    using Register = std::function<QCoro::Task<std::optional<StepFailure>>(QString clinicName, QString email)>;
    using Activate =
        std::function<QCoro::Task<std::optional<StepFailure>>(QString code, QString username, QString password)>;
    using StartAgain = std::function<QCoro::Task<void>()>;

    // onBack may be empty (no Back button). The pending name and e-mail fill the clinic
    // step's fields once, here.
    SetupScreen(std::function<void()> onBack, bool codeSent, Register registerClinic, Activate activate,
                StartAgain onStartAgain, std::optional<QString> pendingClinicName, std::optional<QString> pendingEmail,
                QWidget* parent = nullptr);
    ~SetupScreen() override;

    // The host's values after it read the onboarding stage again. What was typed stays.
    void setStage(std::function<void()> onBack, bool codeSent, std::optional<QString> pendingClinicName,
                  std::optional<QString> pendingEmail);

    // The cloud already accepted this clinic's code: the code step finishes without one
    // ("setup-code" hidden), asking only for the first account.
    void setCodeAccepted(bool accepted);

    bool codeSent() const { return m_codeSent; }
    bool codeAccepted() const { return m_codeAccepted; }
    bool busy() const { return m_busy; }
    std::optional<QString> message() const { return m_message; }

private:
    struct Field;
    using Action = std::function<QCoro::Task<std::optional<StepFailure>>()>;

    QWidget* buildClinicStep();
    QWidget* buildCodeStep();
    Field& addField(QWidget* form, const QString& key, const QString& label, QLineEdit* edit, const QString& help,
                    std::function<std::optional<QString>(const QString&)> check);
    // Checks every field of a step, shows each message; true when none failed.
    bool validate(const std::vector<Field*>& fields);
    // The first failing field down the page takes the focus, its message in view.
    void showFirstRefusal(const std::vector<Field*>& fields);
    void recheck(Field& field);
    void registerClinic();
    void activate();
    void startAgain();
    // Owned by the screen while it is shown. `pressed` is the step's button, which the act
    // stands for however it was made (a click, Enter in a field).
    async::OwnedTask<void> run(ui::Shown<SetupScreen> owner, Action action, QString doing, QPushButton* pressed);
    async::OwnedTask<void> runStartAgain(ui::Shown<SetupScreen> owner);
    void refresh();

    ClearsRefusalOnCorrection m_refusals;
    std::function<void()> m_onBack;
    bool m_codeSent;
    bool m_codeAccepted = false;
    Register m_register;
    Activate m_activate;
    StartAgain m_onStartAgain;
    std::optional<QString> m_pendingEmail;
    std::optional<QString> m_message;
    bool m_busy = false;

    std::vector<std::unique_ptr<Field>> m_fields;
    std::vector<Field*> m_clinicFields;
    std::vector<Field*> m_codeFields;
    ui::QvBrandHeader* m_band = nullptr;
    QWidget* m_clinicStep = nullptr;
    QWidget* m_codeStep = nullptr;
    QLineEdit* m_clinicName = nullptr;
    QLineEdit* m_email = nullptr;
    QLineEdit* m_code = nullptr;
    QLineEdit* m_username = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_confirm = nullptr;
    ui::QvRevealPassword* m_revealPassword = nullptr;
    ui::QvRevealPassword* m_revealConfirm = nullptr;
    QPushButton* m_sendCode = nullptr;
    QPushButton* m_back = nullptr;
    ui::QvEmailSentence* m_codeIntro = nullptr;
    QPushButton* m_finish = nullptr;
    QPushButton* m_startAgain = nullptr;
    ui::QvNotice* m_notice = nullptr;
};

// The code field's mask: ASCII digits only, at most six; an edit that would make a seventh
// leaves the field as it was, a longer paste keeps its first six digits.
QString setupCodeMask(const QString& previous, const QString& next);

} // namespace qv::screens
