#pragma once

// What somebody who has forgotten their password can do: reset it by e-mail on this computer
// (a code e-mailed to the clinic's registered address grants a reset for one username, whose
// new password is chosen here), ask a colleague who manages users, or have Vostrel authorise
// a reset when nobody here can.

#include "ui/async.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qv::ui {
class QvEmailSentence;
class QvSentenceLine;
} // namespace qv::ui

namespace qv::screens {

// Somebody here who manages users: the name and the label of their first role.
struct ResetAuthoriser {
    QString name;
    std::optional<QString> roleLabel;
    bool operator==(const ResetAuthoriser&) const = default;
};

// In each answer exactly one side is set: a sentence for the user, or what the cloud gave.
struct ResetCodeSent {
    std::optional<QString> reason;
    std::optional<QString> sentTo; // where the code went
};
struct ResetCodeClaim {
    std::optional<QString> reason;
    std::optional<QString> username; // whose reset the code granted
};

// The reset operations behind the e-mail route; none of them throws by contract.
using EmailResetCode = std::function<QCoro::Task<ResetCodeSent>(QString username)>;
using ClaimResetCode = std::function<QCoro::Task<ResetCodeClaim>(QString code)>;
// Sets the password of the reset held open: none on success, else the sentence.
using CompleteReset = std::function<QCoro::Task<std::optional<QString>>(QString password)>;
// The username of the reset held open on this computer (a lapsed claim is none).
using PendingReset = std::function<QCoro::Task<std::optional<QString>>()>;
// Lets go of the reset held open.
using AbandonReset = std::function<QCoro::Task<void>()>;

// The progress of the reset by e-mail; the username entry belongs to idle and sending.
enum class PasswordHelpStep { idle, sending, code, choosing, done };

class PasswordHelpScreen : public QWidget {
    Q_OBJECT
public:
    // Without emailResetCode (a computer holding no clinic) the e-mail route is not offered.
    PasswordHelpScreen(std::optional<QString> initialUsername, EmailResetCode emailResetCode,
                       ClaimResetCode claimResetCode, CompleteReset completeReset, PendingReset pendingReset,
                       AbandonReset abandonReset, QString clinicName, QString clinicCode,
                       QList<ResetAuthoriser> authorisers, std::function<void()> onBack, QWidget* parent = nullptr);

    PasswordHelpStep step() const { return m_step; }
    bool busy() const { return m_busy; }
    std::optional<QString> message() const { return m_message; }
    std::optional<QString> grantedUsername() const { return m_granted; }
    std::optional<QString> sentTo() const { return m_sentTo; }

    void send();
    void claim();
    void choose();
    // "Back to sign in" and Escape: a reset held open is let go of, then back to sign-in.
    void back();

private:
    static async::OwnedTask<void> resume(ui::Shown<PasswordHelpScreen> self, PendingReset pendingReset);
    static async::OwnedTask<void> runSend(ui::Shown<PasswordHelpScreen> self, EmailResetCode emailResetCode,
                                          QString username);
    static async::OwnedTask<void> runClaim(ui::Shown<PasswordHelpScreen> self, ClaimResetCode claimResetCode,
                                           QString code);
    static async::OwnedTask<void> runChoose(ui::Shown<PasswordHelpScreen> self, CompleteReset completeReset,
                                            PendingReset pendingReset, QString password);
    static QCoro::Task<void> runAbandon(AbandonReset abandonReset);
    QWidget* buildEmailCard();
    void setStep(PasswordHelpStep step);
    void setMessage(std::optional<QString> message);
    void refresh();

    EmailResetCode m_emailResetCode;
    ClaimResetCode m_claimResetCode;
    CompleteReset m_completeReset;
    PendingReset m_pendingReset;
    AbandonReset m_abandonReset;
    std::function<void()> m_onBack;

    QList<QWidget*> m_pages; // entry, code, choosing, done
    QLineEdit* m_username = nullptr;
    QPushButton* m_send = nullptr;
    ui::QvEmailSentence* m_sentLine = nullptr;
    QLineEdit* m_code = nullptr;
    QPushButton* m_continue = nullptr;
    QPushButton* m_sendAgain = nullptr;
    QLabel* m_chooseLine = nullptr;
    QLineEdit* m_new = nullptr;
    QLineEdit* m_again = nullptr;
    QPushButton* m_set = nullptr;
    QPushButton* m_doneBack = nullptr;
    QLabel* m_doneLine = nullptr;
    ui::QvSentenceLine* m_messageLine = nullptr;

    PasswordHelpStep m_step = PasswordHelpStep::idle;
    bool m_busy = false;
    std::optional<QString> m_message;
    std::optional<QString> m_sentTo;
    std::optional<QString> m_granted;
};

} // namespace qv::screens
