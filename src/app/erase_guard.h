#pragma once

// The confirmation before this computer forgets its clinic. Anyone standing at the sign-in
// screen could otherwise empty it, so the dialog asks for the username and password of an
// account that manages users (throttled like the tablets' sign-in), and, while changes made
// here have not reached Vostrel, for the clinic code typed out as well.

#include "domain/clock.h"
#include "screens/user_dialogs.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qv::lan {
class SignInThrottle;
}
namespace qv::services {
class LocalAuth;
}

namespace qv::app {

class DoctorServices;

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
// "erase-code", "erase-error", "erase-keep", "erase-confirm".
class EraseGuardDialog : public screens::UserDialogFrame {
    Q_OBJECT

public:
    // With unsent changes, the clinic code must be typed too. Without any account on this
    // computer (needsAccount false) there is nobody to sign in: no username or password is
    // asked for.
    EraseGuardDialog(EraseQuestion question, services::LocalAuth& auth, lan::SignInThrottle& throttle,
                     domain::Clock clock, qint64 unsentChanges, QString clinicCode, QWidget* parent = nullptr,
                     bool needsAccount = true);

    bool busy() const { return m_busy; }
    std::optional<QString> error() const { return m_error; }
    void confirm();

private:
    static QCoro::Task<void> verify(QPointer<EraseGuardDialog> self, QString username, QString password);
    void setBusy(bool busy);
    void setError(std::optional<QString> error);

    services::LocalAuth& m_auth;
    lan::SignInThrottle& m_throttle;
    domain::Clock m_clock;
    QString m_eraseLabel;
    bool m_needsCode;
    QString m_clinicCode;
    bool m_needsAccount;

    QLineEdit* m_username = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_code = nullptr;
    QLabel* m_errorLine;
    QPushButton* m_keep;
    QPushButton* m_erase;
    bool m_busy = false;
    std::optional<QString> m_error;
};

// Reads how many changes are unsent, shows the dialog over `from`'s navigator and answers
// true only when it was confirmed by a verified account, or, on a computer that holds no
// account at all, by the clinic code where changes are unsent. Dismissing it answers false.
// clinicCode stands in for the identity's code on a computer that has none yet.
QCoro::Task<bool> askToErase(QPointer<QWidget> from, EraseQuestion question, DoctorServices* services,
                             lan::SignInThrottle* throttle, std::optional<QString> clinicCode = std::nullopt);

} // namespace qv::app
