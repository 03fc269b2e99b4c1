#pragma once

// Where the signed-in member of staff replaces their own password: forced after a sign-in
// with a temporary password (the only other way out is to sign in as somebody else), or
// chosen from the settings (with Cancel and Escape). A live checklist shows the rules the new
// password meets; nothing typed here is trimmed.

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
class QvKeyShortcuts;
class QvSentenceLine;
} // namespace qv::ui

namespace qv::screens {

// Changes the password: none when changed, else the refusal to show.
using ChangePassword = std::function<QCoro::Task<std::optional<QString>>(QString current, QString replacement)>;

struct PasswordRule {
    QString label;
    bool met = false;
};

class ChangePasswordScreen : public QWidget {
    Q_OBJECT
public:
    ChangePasswordScreen(ChangePassword change, bool forced, std::optional<QString> clinicName,
                         std::function<void()> onSignOut, std::function<void()> onCancel, QWidget* parent = nullptr);
    // Right after a sign-in with a temporary password.
    static ChangePasswordScreen* forcedForm(ChangePassword change, std::optional<QString> clinicName,
                                            std::function<void()> onSignOut);
    // From the settings, with Cancel and Escape.
    static ChangePasswordScreen* chosenForm(ChangePassword change, std::optional<QString> clinicName,
                                            std::function<void()> onCancel);

    // The checklist, in its order, for the texts typed now.
    QList<PasswordRule> requirements() const;
    bool ready() const;
    bool busy() const { return m_busy; }
    std::optional<QString> message() const { return m_message; }
    void submit();

protected:
    void showEvent(QShowEvent* event) override;

private:
    static async::OwnedTask<void> run(ui::Shown<ChangePasswordScreen> self, ChangePassword change, QString current,
                                      QString replacement);
    void refresh();
    void setBusy(bool busy);
    // The field a refusal of the change is about: the current password when it was wrong, the
    // new one when the service refused it; none for the rest (a lock, a failure), whose
    // sentence then holds the keyboard itself.
    QLineEdit* fieldRefused(const QString& refusal) const;

    ChangePassword m_change;
    bool m_forced;
    std::function<void()> m_onSignOut;
    std::function<void()> m_onCancel;

    QLineEdit* m_old;
    QLineEdit* m_new;
    QLineEdit* m_again;
    QList<QLabel*> m_ruleIcons;
    ui::QvSentenceLine* m_messageLine;
    QPushButton* m_save;
    QPushButton* m_cancel = nullptr;

    bool m_busy = false;
    bool m_focused = false;
    std::optional<QString> m_message;
};

} // namespace qv::screens
