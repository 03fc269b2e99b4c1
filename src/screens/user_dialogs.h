#pragma once

// The users screen's three in-window dialogs: a new account, changes to an account, and a
// password chosen for somebody. They only gather what was typed and close with a plain
// result (none when cancelled); the users screen calls the staff service and reports its
// refusals.

#include "domain/permissions.h"
#include "services/staff_service.h"

#include <QCoroTask>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qv::ui {
class QvNavigator;
class QvField;
class QvNavigator;
class QvRevealPassword;
class QvSentenceLine;
} // namespace qv::ui

namespace qv::screens {

// A new account as typed: name and username untouched (the service trims them), the roles in
// the order they were chosen, the department trimmed (none when blank).
struct NewUser {
    QString name;
    QString username;
    QList<domain::Role> roles;
    std::optional<QString> department;
    bool operator==(const NewUser&) const = default;
};

// An account's new name, roles and department. The department is trimmed; blank gives none,
// except for an account that had one, which gets "" so that the service clears it.
struct UserEdits {
    QString name;
    QList<domain::Role> roles;
    std::optional<QString> department;
    bool operator==(const UserEdits&) const = default;
};

// The frame every dialog of the users screen shares: a title, the content (scrolling when
// asked), and the buttons at the bottom right. The content is as wide as the window allows,
// at most 420 pixels.
class UserDialogFrame : public QWidget {
    Q_OBJECT
public:
    UserDialogFrame(const QString& title, bool scrolls, QWidget* parent = nullptr);
    QVBoxLayout* content() const { return m_content; }
    // A button at the end of the row; filled for the dialog's main action, text otherwise.
    QPushButton* addButton(const QString& text, const QString& key, bool main, std::function<void()> onClick);
    QString title() const;
    QSize sizeHint() const override;
    // Closes this dialog in its navigator with the value.
    void finish(std::optional<QVariant> result);

private:
    QLabel* m_title;
    QVBoxLayout* m_content;
    QWidget* m_buttons;
};

// A yes/no question in a UserDialogFrame: its text, the way back and the answer that goes
// ahead. The dialog is named `key`.
struct Question {
    QString key;
    QString title;
    QString text;
    QString back;        // "Go back", "Stay"
    QString confirm;     // the answer that goes ahead
    bool danger = false; // the answer is drawn filled in red
};

// The object names of a question's buttons; a blank one is `key` + "-back" or `key` + "-confirm".
struct QuestionKeys {
    QString back;
    QString confirm;
};

// True only when the going-ahead answer was pressed; the way back, Escape or a click
// beside the dialog give false.
QCoro::Task<bool> ask(ui::QvNavigator& navigator, Question question, QuestionKeys keys = {});

// The role chips (super admin, doctor, pharmacist) over an insertion-ordered set that may
// also hold roles without a chip.
class RoleChips : public QWidget {
    Q_OBJECT
public:
    RoleChips(QList<domain::Role> roles, std::function<void()> onChange, QWidget* parent = nullptr);
    const QList<domain::Role>& roles() const { return m_roles; }

private:
    QList<domain::Role> m_roles;
};

class AddUserDialog : public UserDialogFrame {
    Q_OBJECT
public:
    AddUserDialog(std::optional<NewUser> previous, std::optional<QString> refusal, QWidget* parent = nullptr);
    bool ready() const;
    NewUser result() const;
    std::optional<QString> refusal() const { return m_refusal; }

    // Shows the dialog in the navigator; none when it closed without "Create".
    static QCoro::Task<std::optional<NewUser>> ask(ui::QvNavigator& navigator, std::optional<NewUser> previous,
                                                   std::optional<QString> refusal);

private:
    void redraw();

    QLineEdit* m_name;
    QLineEdit* m_username;
    QLineEdit* m_department;
    ui::QvField* m_usernameField;
    QWidget* m_departmentField;
    RoleChips* m_roles;
    QPushButton* m_create;
    std::optional<QString> m_refusal;
};

class EditUserDialog : public UserDialogFrame {
    Q_OBJECT
public:
    explicit EditUserDialog(const services::StaffMember& member, QWidget* parent = nullptr);
    bool ready() const;
    UserEdits result() const;

    static QCoro::Task<std::optional<UserEdits>> ask(ui::QvNavigator& navigator, services::StaffMember member);

private:
    void redraw();

    bool m_hadDepartment;
    QLineEdit* m_name;
    QLineEdit* m_department;
    QWidget* m_departmentField;
    RoleChips* m_roles;
    QPushButton* m_save;
};

class SetPasswordDialog : public UserDialogFrame {
    Q_OBJECT
public:
    explicit SetPasswordDialog(const services::StaffMember& member, QWidget* parent = nullptr);
    bool ready() const;
    std::optional<QString> error() const { return m_error; }

    // The password exactly as typed; none when cancelled.
    static QCoro::Task<std::optional<QString>> ask(ui::QvNavigator& navigator, services::StaffMember member);

private:
    void redraw();
    void save();

    QLineEdit* m_password;
    QLineEdit* m_again;
    ui::QvSentenceLine* m_errorLabel;
    QPushButton* m_set;
    std::optional<QString> m_error;
};

} // namespace qv::screens

Q_DECLARE_METATYPE(qv::screens::NewUser)
Q_DECLARE_METATYPE(qv::screens::UserEdits)
