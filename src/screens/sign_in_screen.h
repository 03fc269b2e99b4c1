#pragma once

// Where a member of staff signs in on the clinic computer. Sign-in is local; the screen warns
// when this computer has not caught up with the clinic for two days or more, because
// accounts and password changes made elsewhere reach it only through sync.

#include "domain/clock.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qv::ui {
class QvField;
class QvFlag;
class QvRevealPassword;
} // namespace qv::ui

namespace qv::screens {

// Signs in with the trimmed username and the password as typed: none when signed in, else
// the sentence to show.
using SignIn = std::function<QCoro::Task<std::optional<QString>>(QString username, QString password)>;

class SignInScreen : public QWidget {
    Q_OBJECT
public:
    SignInScreen(SignIn signIn, std::optional<QString> clinicName, std::optional<qint64> lastCaughtUpAt,
                 std::function<void(QString)> onForgotPassword, std::function<void()> onSetUpNewClinic,
                 domain::Clock clock = nullptr, QWidget* parent = nullptr);

    bool busy() const { return m_busy; }
    std::optional<QString> message() const { return m_message; }
    // A username that is not blank, a password, and no sign-in under way.
    bool ready() const;
    // "N days ago" when this computer last caught up two whole days ago or more.
    std::optional<QString> behindFor() const;
    void submit();

protected:
    void showEvent(QShowEvent* event) override;

private:
    static async::OwnedTask<void> run(ui::Shown<SignInScreen> self, SignIn signIn, QString username, QString password);
    void refresh();
    void setBusy(bool busy);

    SignIn m_signIn;
    std::optional<qint64> m_lastCaughtUpAt;
    std::function<void(QString)> m_onForgotPassword;
    std::function<void()> m_onSetUpNewClinic;
    domain::Clock m_clock;

    QLineEdit* m_username;
    QLineEdit* m_password;
    ui::QvRevealPassword* m_reveal;
    ui::QvField* m_passwordField;
    QPushButton* m_submit;
    ui::QvFlag* m_behind;

    bool m_busy = false;
    bool m_focused = false;
    std::optional<QString> m_message;
};

} // namespace qv::screens
