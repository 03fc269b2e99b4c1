/*
 * Provides the dialogs for adding a user, editing one, setting a password and asking a yes-or-no
 * question, all built on UserDialogFrame. Each static ask() creates its dialog, hands it to the
 * navigator and waits; the buttons end the wait through finish(), which carries the result as a
 * QVariant that ask() turns back into its own type. Within a form, changes lead to redraw(), which
 * enables the main button by ready(). The result is read from the widgets at the moment of
 * confirming, so no separate model has to be kept current.
 */
#include "screens/user_dialogs.h"

#include "ui/basic_components.h"
#include "ui/flow_layout.h"
#include "ui/form_inputs.h"
#include "ui/in_view.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/plain_label.h"
#include "ui/refusal_parts.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace qv::screens {

namespace {

constexpr int kContentWidth = 420;
constexpr int kPadding = 24;

QLabel* plainLabel(const QString& text, int pixelSize, QWidget* parent) {
    return ui::qvPlainLabel(text, ui::qvSizedFont(ui::TextStyle::BodySmall, pixelSize, 400), parent, true);
}

// The key becomes the object name, from which passwordRow() also derives the name of its toggle.
QLineEdit* lineEdit(const QString& text, const QString& key, QWidget* parent) {
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(key);
    // The theme's inputs are 44 high; a dialog short of room must not squash them.
    edit->setMinimumHeight(44);
    return edit;
}

// Capitalises the first letter of every word as it is typed, keeping the caret.
void capitaliseWords(QLineEdit* edit) {
    // Listens to textEdited, which setText() does not emit, so the correction below does not call
    // itself again. "asha rao" becomes "Asha Rao"; "o'neil" becomes "O'neil", since only a space
    // starts a new word. Letters inside a word are left as typed.
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit](const QString& text) {
        QString shaped = text;
        for (int i = 0; i < shaped.size(); ++i) {
            if (shaped[i].isLetter() && (i == 0 || shaped[i - 1].isSpace()))
                shaped[i] = shaped[i].toUpper();
        }
        if (shaped != text) {
            // setText() moves the caret to the end, so its place is read before. Letters are
            // replaced one for one, so the same position is still right afterwards.
            const int caret = edit->cursorPosition();
            edit->setText(shaped);
            edit->setCursorPosition(caret);
        }
    });
}

// The department: trimmed, none when blank.
std::optional<QString> trimmedOrNone(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

const QString kRolesText = QStringLiteral("Roles are presets over a set of permissions, not exclusive categories — a "
                                          "pharmacist is commonly also the accountant and needs one login.");

// A password field with its own reveal toggle at its end.
QWidget* passwordRow(QLineEdit* edit, QWidget* parent) {
    // The edit must already have its object name: "password-new" gives the toggle the name
    // "password-new-reveal". The layout moves the edit into the row, so the row owns it from then
    // on.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    edit->setEchoMode(QLineEdit::Password);
    layout->addWidget(edit, 1);
    auto* reveal = new ui::QvRevealPassword(false, nullptr, row);
    reveal->setObjectName(edit->objectName() + QStringLiteral("-reveal"));
    // The toggle was given no callback, so this connection does the work: it flips the shown state
    // and sets the echo mode to match.
    QObject::connect(reveal, &QToolButton::clicked, edit, [edit, reveal] {
        const bool shown = !reveal->revealed();
        reveal->setRevealed(shown);
        edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    layout->addWidget(reveal);
    return row;
}

} // namespace

// ---- UserDialogFrame

UserDialogFrame::UserDialogFrame(const QString& title, bool scrolls, QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(kPadding, kPadding, kPadding, 16);
    outer->setSpacing(16);
    m_title = new QLabel(title, this);
    m_title->setObjectName(QStringLiteral("dialog-title"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(true);
    m_title->setFont(ui::qvFont(ui::TextStyle::HeadlineSmall));
    outer->addWidget(m_title);

    // Made without a parent, because its owner depends on the branch below: the scroll area, or
    // the frame itself. The dialogs reach it as content()->parentWidget() and use it as the parent
    // of their fields.
    auto* body = new QWidget;
    m_content = new QVBoxLayout(body);
    m_content->setContentsMargins(0, 0, 0, 0);
    m_content->setSpacing(12);
    if (scrolls) {
        auto* scroll = new QScrollArea(this);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidget(body);
        // After setWidget(), which turns the body's background filling on. Set earlier, the body's
        // setting would be undone and it would paint its own background over the dialog's.
        scroll->viewport()->setAutoFillBackground(false);
        body->setAutoFillBackground(false);
        outer->addWidget(scroll, 1);
    } else {
        body->setParent(this);
        outer->addWidget(body, 1);
    }

    m_buttons = new QWidget(this);
    auto* row = new QHBoxLayout(m_buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // The stretch comes first, so buttons added later gather at the right in the order they are
    // added.
    row->addStretch(1);
    outer->addWidget(m_buttons);
}

// onClick is called without a check, so it must not be empty. Buttons other than the main one get
// the text variant. A frame should have one main button, as each call with main set names the
// default button anew.
QPushButton* UserDialogFrame::addButton(const QString& text, const QString& key, bool main,
                                        std::function<void()> onClick) {
    auto* button = new QPushButton(text, m_buttons);
    button->setObjectName(key);
    if (!main)
        button->setProperty("variant", QStringLiteral("text"));
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [onClick = std::move(onClick)] { onClick(); });
    m_buttons->layout()->addWidget(button);
    // Enter in a field presses the main button.
    if (main)
        ui::qvSetDefaultButton(this, button);
    return button;
}

QString UserDialogFrame::title() const {
    return m_title->text();
}

// Wrapped labels and the role chips need more height when they are narrower, so the height is
// worked out for the width the content will really get and not taken from the layout alone.
QSize UserDialogFrame::sizeHint() const {
    QSize hint = QWidget::sizeHint();
    // The content as wide as it will be drawn: the window less the navigator's 24 each side
    // and the padding, at most 420.
    int contentWidth = kContentWidth;
    // A window 400 wide gives 400 - 48 - 48 = 304; one 1000 wide gives 904, cut to 420; one 200
    // wide gives 104, raised to 120. Before the frame is placed in a window it is its own window,
    // whose width tells nothing about the room, so 420 is kept.
    if (const QWidget* top = window(); top != this && top->width() > 0)
        contentWidth = std::clamp(top->width() - 2 * 24 - 2 * kPadding, 120, kContentWidth);
    // The content's own height: a scroll area would otherwise ask for little.
    int height = layout()->contentsMargins().top() + layout()->contentsMargins().bottom();
    // The 16 here and the 16 below are the outer layout's spacing above and under the body. They
    // must follow setSpacing() in the constructor.
    height += m_title->heightForWidth(contentWidth) + 16;
    if (QWidget* body = m_content->parentWidget())
        height += body->layout()->hasHeightForWidth() ? body->layout()->heightForWidth(contentWidth)
                                                      : body->sizeHint().height();
    height += 16 + m_buttons->sizeHint().height() + 4;
    // The width asked for stays 420 + 48 = 468 even in a narrow window; only the height follows
    // the narrower content.
    hint.setWidth(kContentWidth + 2 * kPadding);
    hint.setHeight(std::max(hint.height(), height));
    return hint;
}

// An empty result means cancelled, and ask() then returns none. Outside a navigator the call does
// nothing.
void UserDialogFrame::finish(std::optional<QVariant> result) {
    if (ui::QvNavigator* navigator = ui::QvNavigator::of(this))
        navigator->closeDialog(this, std::move(result));
}

// ---- RoleChips

RoleChips::RoleChips(QList<domain::Role> roles, std::function<void()> onChange, QWidget* parent)
    : QWidget(parent)
    , m_roles(std::move(roles)) {
    // A flow layout, so that chips which do not fit on one line move to the next.
    auto* flow = new ui::QvFlowLayout(8, 8, this);
    flow->setContentsMargins(0, 0, 0, 0);
    // Only these three roles get a chip. Any other role in the list passed in has no chip, but it
    // stays in m_roles and is returned unchanged.
    const QList<std::pair<domain::Role, QString>> chips{{domain::Role::superAdmin, QStringLiteral("Super admin")},
                                                        {domain::Role::doctor, QStringLiteral("Doctor")},
                                                        {domain::Role::pharmacist, QStringLiteral("Pharmacist")}};
    for (const auto& [role, label] : chips) {
        auto* chip = new QPushButton(label, this);
        // Lower case with dashes: a wire word written SUPER_ADMIN would give "role-super-admin".
        chip->setObjectName(QStringLiteral("role-") + domain::wireWord(role).toLower().replace(u'_', u'-'));
        chip->setCheckable(true);
        // Checked before toggled is connected, so the starting roles do not call onChange. The
        // dialogs rely on this: their redraw() uses widgets that are created after the chips.
        chip->setChecked(m_roles.contains(role));
        chip->setAutoDefault(false);
        chip->setStyleSheet(QStringLiteral("QPushButton { background-color: #FFFFFF; color: %1; border: 1px solid %2;"
                                           " border-radius: 8px; padding: 6px 14px; min-height: 20px; }"
                                           "QPushButton:checked { background-color: %3; color: %4;"
                                           " border: 1px solid %4; }")
                                .arg(ui::qvCssColour(ui::Colour::Ink), ui::qvCssColour(ui::Colour::Outline),
                                     ui::qvCssColour(ui::Colour::PaleBlue), ui::qvCssColour(ui::Colour::Primary)));
        // Removing first keeps a role from being listed twice. A role switched off and on again
        // moves to the end: doctor, pharmacist becomes pharmacist, doctor, so the order carries no
        // meaning.
        connect(chip, &QPushButton::toggled, this, [this, role, onChange](bool on) {
            m_roles.removeAll(role);
            if (on)
                m_roles.append(role);
            if (onChange)
                onChange();
        });
        flow->addWidget(chip);
    }
}

// ---- AddUserDialog

AddUserDialog::AddUserDialog(std::optional<NewUser> previous, std::optional<QString> refusal, QWidget* parent)
    : UserDialogFrame(QStringLiteral("Add user"), true, parent)
    , m_refusal(std::move(refusal)) {
    setObjectName(QStringLiteral("add-user-dialog"));
    // After a refusal the form can be opened again with what was entered before. Without previous
    // values it starts from an empty NewUser.
    const NewUser given = previous.value_or(NewUser{});
    auto* body = content()->parentWidget();

    m_name = lineEdit(given.name, QStringLiteral("user-name"), body);
    capitaliseWords(m_name);
    auto* nameField = new ui::QvField(QStringLiteral("Full name"), m_name, QString(), QString(), body);
    new ui::QvTextBound(m_name, domain::TextKind::name, nameField);
    content()->addWidget(nameField);

    m_username = lineEdit(given.username, QStringLiteral("user-username"), body);
    m_username->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    m_usernameField = new ui::QvField(
        QStringLiteral("Username"), m_username, QString(),
        QStringLiteral("What they type to sign in. At least three characters, and it cannot be changed later."), body);
    // A refusal passed in is shown under the username from the start; with none, the field has no
    // error.
    m_usernameField->setError(m_refusal);
    new ui::QvTextBound(m_username, domain::TextKind::line, m_usernameField);
    content()->addWidget(m_usernameField);

    content()->addWidget(new ui::QvSectionHead(QStringLiteral("Roles"), nullptr, body));
    content()->addWidget(plainLabel(kRolesText, 12, body));
    // The roles decide both whether Create is enabled and whether the department is shown, so
    // every change goes to redraw().
    m_roles = new RoleChips(
        given.roles, [this] { redraw(); }, body);
    content()->addWidget(m_roles);

    m_department = lineEdit(given.department.value_or(QString()), QStringLiteral("user-department"), body);
    auto* departmentField = new ui::QvField(QStringLiteral("Department"), m_department,
                                            QStringLiteral("General Medicine"), QString(), body);
    new ui::QvTextBound(m_department, domain::TextKind::line, departmentField);
    m_departmentField = departmentField;
    content()->addWidget(m_departmentField);
    content()->addStretch(1);

    addButton(QStringLiteral("Cancel"), QStringLiteral("dialog-cancel"), false, [this] { finish(std::nullopt); });
    m_create = addButton(QStringLiteral("Create"), QStringLiteral("dialog-create"), true, [this] {
        // Checked again at the moment of the click, so the result cannot leave without a name, a
        // username and a role.
        if (ready())
            finish(QVariant::fromValue(result()));
    });

    connect(m_name, &QLineEdit::textChanged, this, [this] { redraw(); });
    // textEdited, so that only the user's own typing withdraws the refusal. The refusal takes no
    // part in ready(): Create stays enabled beside it.
    connect(m_username, &QLineEdit::textEdited, this, [this] {
        m_refusal.reset();
        m_usernameField->setError(std::nullopt);
    });
    connect(m_username, &QLineEdit::textChanged, this, [this] { redraw(); });
    setFocusProxy(m_name);
    // Last, once the button, the fields and the chips exist: it sets the button and the
    // department's visibility for the starting values.
    redraw();
}

// Lengths are judged without outer spaces: " ab " counts as two characters and is too short, "abc"
// is enough.
bool AddUserDialog::ready() const {
    return !m_name->text().trimmed().isEmpty() && m_username->text().trimmed().size() >= 3 &&
           !m_roles->roles().isEmpty();
}

// The name and username are passed on as typed, outer spaces included, although ready() judges
// them trimmed. Only the department is trimmed here.
NewUser AddUserDialog::result() const {
    return NewUser{.name = m_name->text(),
                   .username = m_username->text(),
                   .roles = m_roles->roles(),
                   .department = trimmedOrNone(m_department->text())};
}

// Hiding the department keeps its text, so switching Doctor off and on loses nothing. result()
// reads the text even while the field is hidden.
void AddUserDialog::redraw() {
    m_create->setEnabled(ready());
    m_departmentField->setVisible(m_roles->roles().contains(domain::Role::doctor));
}

QCoro::Task<std::optional<NewUser>> AddUserDialog::ask(ui::QvNavigator& navigator, std::optional<NewUser> previous,
                                                       std::optional<QString> refusal) {
    auto* dialog = new AddUserDialog(std::move(previous), std::move(refusal));
    const ui::PageResult closed = co_await navigator.showDialog(dialog);
    // Closing without a result and a result of another type both count as cancelled.
    if (!closed || !closed->canConvert<NewUser>())
        co_return std::nullopt;
    co_return closed->value<NewUser>();
}

// ---- EditUserDialog

EditUserDialog::EditUserDialog(const services::StaffMember& member, QWidget* parent)
    : UserDialogFrame(QStringLiteral("Edit ") + member.username, true, parent)
    , m_hadDepartment(member.department.has_value()) {
    // Laid out as in AddUserDialog, but filled from the member. m_hadDepartment remembers whether
    // there was a department at the start, which result() needs.
    setObjectName(QStringLiteral("edit-user-dialog"));
    auto* body = content()->parentWidget();

    m_name = lineEdit(member.name, QStringLiteral("user-name"), body);
    capitaliseWords(m_name);
    auto* nameField = new ui::QvField(QStringLiteral("Full name"), m_name, QString(), QString(), body);
    new ui::QvTextBound(m_name, domain::TextKind::name, nameField);
    content()->addWidget(nameField);

    // Shown for reference only: it is disabled, no member keeps it, and UserEdits is filled
    // without a username.
    auto* username = lineEdit(member.username, QStringLiteral("user-username"), body);
    username->setEnabled(false);
    content()->addWidget(new ui::QvField(
        QStringLiteral("Username"), username, QString(),
        QStringLiteral("What they type to sign in. It cannot be changed — a counter holds its session against it."),
        body));

    content()->addWidget(new ui::QvSectionHead(QStringLiteral("Roles"), nullptr, body));
    content()->addWidget(plainLabel(kRolesText, 12, body));
    m_roles = new RoleChips(
        member.roles, [this] { redraw(); }, body);
    content()->addWidget(m_roles);

    m_department = lineEdit(member.department.value_or(QString()), QStringLiteral("user-department"), body);
    auto* departmentField = new ui::QvField(QStringLiteral("Department"), m_department,
                                            QStringLiteral("General Medicine"), QString(), body);
    new ui::QvTextBound(m_department, domain::TextKind::line, departmentField);
    m_departmentField = departmentField;
    content()->addWidget(m_departmentField);
    content()->addStretch(1);

    addButton(QStringLiteral("Cancel"), QStringLiteral("dialog-cancel"), false, [this] { finish(std::nullopt); });
    m_save = addButton(QStringLiteral("Save"), QStringLiteral("dialog-save"), true, [this] {
        if (ready())
            finish(QVariant::fromValue(result()));
    });
    connect(m_name, &QLineEdit::textChanged, this, [this] { redraw(); });
    setFocusProxy(m_name);
    redraw();
}

// The username cannot change here, so only the name and the roles are judged. Clearing the last
// role disables Save.
bool EditUserDialog::ready() const {
    return !m_name->text().trimmed().isEmpty() && !m_roles->roles().isEmpty();
}

// A member who had "Surgery" and whose field is cleared gets a department that is present but
// blank; one who never had a department gets none. The two must stay distinct for the service.
UserEdits EditUserDialog::result() const {
    std::optional<QString> department = trimmedOrNone(m_department->text());
    // A department taken away must reach the service as a blank, or it would keep the old one.
    if (!department && m_hadDepartment)
        department = QString();
    return UserEdits{.name = m_name->text(), .roles = m_roles->roles(), .department = department};
}

void EditUserDialog::redraw() {
    m_save->setEnabled(ready());
    m_departmentField->setVisible(m_roles->roles().contains(domain::Role::doctor));
}

// The member is taken by value, so the coroutine holds its own copy and does not depend on the
// caller's.
QCoro::Task<std::optional<UserEdits>> EditUserDialog::ask(ui::QvNavigator& navigator, services::StaffMember member) {
    auto* dialog = new EditUserDialog(member);
    const ui::PageResult closed = co_await navigator.showDialog(dialog);
    if (!closed || !closed->canConvert<UserEdits>())
        co_return std::nullopt;
    co_return closed->value<UserEdits>();
}

// ---- SetPasswordDialog

SetPasswordDialog::SetPasswordDialog(const services::StaffMember& member, QWidget* parent)
    : UserDialogFrame(QStringLiteral("Set a password for ") + member.username, false, parent) {
    setObjectName(QStringLiteral("set-password-dialog"));
    auto* body = content()->parentWidget();
    content()->addWidget(plainLabel(QStringLiteral("This becomes their password. They can sign in with it straight "
                                                   "away and will not be asked to change it."),
                                    12, body));
    content()->addWidget(plainLabel(QStringLiteral("Use Reset password instead to hand somebody a temporary one they "
                                                   "replace with their own — you will know this password, and every "
                                                   "prescription and bill is attributed by user."),
                                    12, body));

    // The name is set by lineEdit() before passwordRow() runs, which builds the toggle's name from
    // it.
    m_password = lineEdit(QString(), QStringLiteral("password-new"), body);
    content()->addWidget(new ui::QvField(QStringLiteral("Password"), passwordRow(m_password, body), QString(),
                                         QStringLiteral("At least five characters."), body));
    m_again = lineEdit(QString(), QStringLiteral("password-again"), body);
    content()->addWidget(
        new ui::QvField(QStringLiteral("And again"), passwordRow(m_again, body), QString(), QString(), body));

    m_errorLabel = new ui::QvSentenceLine(body);
    m_errorLabel->setObjectName(QStringLiteral("password-error"));
    m_errorLabel->setFont(ui::qvSizedFont(ui::TextStyle::BodySmall, 13, 400));
    m_errorLabel->setStyleSheet(QStringLiteral("color: #C02718;"));
    // Its line is kept free while there is no error, so the dialog's size never changes when
    // the error comes and goes.
    m_errorLabel->setMinimumHeight(QFontMetrics(m_errorLabel->font()).lineSpacing());
    content()->addWidget(m_errorLabel);

    addButton(QStringLiteral("Cancel"), QStringLiteral("dialog-cancel"), false, [this] { finish(std::nullopt); });
    m_set = addButton(QStringLiteral("Set it"), QStringLiteral("dialog-set"), true, [this] { save(); });

    // Typing in either field withdraws the mismatch sentence, since it spoke of the earlier pair.
    for (QLineEdit* edit : {m_password, m_again}) {
        connect(edit, &QLineEdit::textChanged, this, [this] {
            m_error.reset();
            redraw();
        });
    }
    // Enter in the repetition saves directly, under the same condition as the button.
    connect(m_again, &QLineEdit::returnPressed, this, [this] {
        if (ready())
            save();
    });
    ui::qvOwnEnter(m_again);
    setFocusProxy(m_password);
    redraw();
}

// A mismatch does not disable the button; save() reports it instead. "ab12" is too short, while
// "ab123" is enough as soon as the repetition holds anything.
bool SetPasswordDialog::ready() const {
    return m_password->text().size() >= 5 && !m_again->text().isEmpty();
}

void SetPasswordDialog::save() {
    if (!ready())
        return;
    // Compared exactly as typed: a space at the end of one of them makes a mismatch.
    if (m_password->text() != m_again->text()) {
        m_error = QStringLiteral("Those two do not match.");
        // Before the selection below, so the sentence is already in the label when the refusal is
        // shown. Selecting text does not emit textChanged, so it does not clear the error.
        redraw();
        // The repetition is typed again: selected, with the sentence under it.
        ui::qvShowRefusal(m_errorLabel, m_again);
        return;
    }
    finish(QVariant(m_password->text()));
}

// With no error the line gets an empty sentence and is not hidden, which keeps its reserved height
// in the layout.
void SetPasswordDialog::redraw() {
    m_set->setEnabled(ready());
    m_errorLabel->setSentence(m_error.value_or(QString()));
}

QCoro::Task<std::optional<QString>> SetPasswordDialog::ask(ui::QvNavigator& navigator, services::StaffMember member) {
    auto* dialog = new SetPasswordDialog(member);
    const ui::PageResult closed = co_await navigator.showDialog(dialog);
    // The exact type is asked for, because a QVariant holding a number or a bool would also
    // convert to a string and could pass for a password.
    if (!closed || closed->typeId() != QMetaType::QString)
        co_return std::nullopt;
    co_return closed->toString();
}

// Uses the plain frame without scrolling, as there is only one text and two buttons. The question
// and keys are taken by value and stay in the coroutine while it waits.
QCoro::Task<bool> ask(ui::QvNavigator& navigator, Question question, QuestionKeys keys) {
    auto* dialog = new UserDialogFrame(question.title, false);
    dialog->setObjectName(question.key);
    // The label has no parent yet; adding it to the content layout gives it the body as its
    // parent.
    dialog->content()->addWidget(ui::qvPlainLabel(question.text, ui::qvFont(ui::TextStyle::BodyMedium), nullptr, true));
    // A key left empty is derived from the question's: "remove-user" gives "remove-user-back" and
    // "remove-user-confirm".
    const QString backKey = keys.back.isEmpty() ? question.key + QStringLiteral("-back") : keys.back;
    const QString confirmKey = keys.confirm.isEmpty() ? question.key + QStringLiteral("-confirm") : keys.confirm;
    dialog->addButton(question.back, backKey, false, [dialog] { dialog->finish(QVariant(false)); });
    QPushButton* confirm =
        dialog->addButton(question.confirm, confirmKey, true, [dialog] { dialog->finish(QVariant(true)); });
    if (question.danger)
        confirm->setProperty("variant", QStringLiteral("danger"));
    const ui::PageResult answer = co_await navigator.showDialog(dialog);
    // Only the confirm button gives true. Going back gives false, and so does a dialog closed with
    // no answer, so a caller acts only on a clear yes.
    co_return answer && answer->toBool();
}

} // namespace qv::screens
