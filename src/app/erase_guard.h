#pragma once

// The confirmation before this computer forgets its clinic. Anyone standing at the sign-in
// screen could otherwise empty it, so the dialog asks for the username and password of an
// account that manages users (throttled like the tablets' sign-in), and, while changes made
// here have not reached Vostrel, for the clinic code typed out as well. The dialog runs the
// erase itself, so that what the erase finds (changes that arrived meanwhile, a failure) is
// answered where the person stands.

#include "domain/clock.h"
#include "domain/permissions.h"
#include "screens/user_dialogs.h"
#include "services/audit_context.h"
#include "services/local_auth.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qv::services {
class SignInThrottle;
class StaffService;
} // namespace qv::services
namespace qv::ui {
class QvSentenceLine;
} // namespace qv::ui
namespace qv::app {

class DoctorServices;
enum class UnsentChanges;

// What this computer answers while the throttle turns the username's password checks away:
// "Too many attempts. Try again in 30 seconds.", with the time left of its lock.
QString deskLockSentence(const services::SignInThrottle& throttle, qint64 now, const QString& username);

// One password typed at this computer, counted by the throttle under the typed username
// alone before the password is looked at: none when the throttle turns it away (whatever
// the password), else the sign-in's answer. A refusal counts against that account only, so
// one person's wrong passwords lock nobody else out of this computer; a success clears it.
QCoro::Task<std::optional<services::SignInResult>> checkAtThisComputer(services::LocalAuth& auth,
                                                                       services::SignInThrottle& throttle,
                                                                       domain::Clock clock, QString username,
                                                                       QString password, domain::Permission requiring);

// The own password change of the context's actor at this computer, the current password
// counted under the account's username as a sign-in is (a wrong one is a refusal; a new
// password refused for itself counts nothing): the sentence to show (the lock's while the throttle
// turns it away, else the staff service's refusal), or nothing once changed.
QCoro::Task<std::optional<QString>>
changeOwnPasswordAtThisComputer(services::StaffService& staff, services::SignInThrottle& throttle, domain::Clock clock,
                                services::AuditContext context, QString username, QString current, QString replacement);

// The erase the dialog runs once the account is verified; it tells the erase whether the
// clinic code was typed (unsent changes may go) or not.
using EraseAction = std::function<QCoro::Task<void>(UnsentChanges)>;

// The dialog's own words.
struct EraseQuestion {
    QString title;
    QString text;
    QString keepLabel;
    QString eraseLabel;
    bool warning = false; // the erase button in warning red
};

// "1 change made on this computer has not reached Vostrel yet and will be lost." and the
// plural for more.
QString unsentChangesSentence(qint64 count);

// Object names: "erase-dialog", "erase-pending", "erase-username", "erase-password",
// "erase-code", "erase-error", "erase-keep", "erase-confirm". The dialog closes with true
// once the erase succeeded; a failed erase shows its sentence and the confirm button reads
// "Try again" (the account stays verified).
class EraseGuardDialog : public screens::UserDialogFrame {
    Q_OBJECT

public:
    // With unsent changes, the clinic code must be typed too. Without any account on this
    // computer (needsAccount false) there is nobody to sign in: no username or password is
    // asked for.
    EraseGuardDialog(EraseQuestion question, services::LocalAuth& auth, services::SignInThrottle& throttle,
                     domain::Clock clock, qint64 unsentChanges, QString clinicCode, EraseAction erase,
                     bool needsAccount = true, QWidget* parent = nullptr);

    bool busy() const { return m_busy; }
    std::optional<QString> error() const { return m_error; }
    bool asksForCode() const { return m_needsCode; }
    void confirm();

private:
    static async::OwnedTask<void> verifyAndErase(ui::Shown<EraseGuardDialog> self, QString username, QString password);
    static async::OwnedTask<void> erase(ui::Shown<EraseGuardDialog> self);
    void askForCode(qint64 unsentChanges);
    void setBusy(bool busy, const QString& busyLabel = QString());
    void setError(std::optional<QString> error);

    services::LocalAuth& m_auth;
    services::SignInThrottle& m_throttle;
    domain::Clock m_clock;
    EraseAction m_eraseAction;
    QString m_eraseLabel;
    bool m_needsCode;
    QString m_clinicCode;
    bool m_needsAccount;
    // Without an account to sign in, there is nothing to verify: the dialog starts verified.
    bool m_verified = false;
    bool m_failed = false;
    // The records are erased but the keys stayed: the only way on is to try the erase again.
    bool m_recordsGone = false;

    QLabel* m_pending;
    QLineEdit* m_username = nullptr; // none without an account
    QLineEdit* m_password = nullptr; // none without an account
    QLineEdit* m_code;
    QWidget* m_codeField;
    ui::QvSentenceLine* m_errorLine;
    QPushButton* m_keep;
    QPushButton* m_erase;
    bool m_busy = false;
    std::optional<QString> m_error;
};

// Reads how many changes are unsent, shows the dialog over `from`'s navigator and answers
// true only when the erase succeeded after a verified account confirmed it, or, on a computer
// that holds no account that could sign in, after the clinic code was typed where changes are
// unsent (or no confirmation at all where none are). Dismissing it answers false; so does a
// count that failed, after showing its sentence. clinicCode stands in for the identity's code
// on a computer that has none yet. The question is `from`'s: once `from` has left its window,
// it goes on no further and its awaiting caller is cut.
async::OwnedTask<bool> askToErase(ui::Shown<QWidget> from, EraseQuestion question, DoctorServices* services,
                                  services::SignInThrottle* throttle, EraseAction erase,
                                  std::optional<QString> clinicCode = std::nullopt);

} // namespace qv::app
