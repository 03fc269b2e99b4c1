// The users screen's dialogs: when each may close, what each closes with, the roles and the
// department through an edit over the real service, the password confirmation, Enter, and
// their pictures.

#include "async/start.h"
#include "support/in_view.h"
#include "support/pictures.h"
#include "ui/form_inputs.h"
#include "ui/theme.h"
#include "users_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#include <memory>

using namespace qv::screens;
using qv::domain::Role;
using qv::test::button;
using qv::test::shownDialog;
using qv::test::UsersFixture;

namespace {

using Roles = QList<Role>;

// A staff member with fixed names, so tests can expect titles with "dev" and edits with "Dev Rao".
// Only the roles and the department vary; no department means none is stored.
qv::services::StaffMember member(Roles roles, std::optional<QString> department = std::nullopt) {
    qv::services::StaffMember m;
    m.id = "u-1";
    m.name = "Dev Rao";
    m.username = "dev";
    m.roles = std::move(roles);
    m.department = std::move(department);
    return m;
}

// Finds a line edit by its object name at any depth. It gives null for an unknown name, and most
// callers use the result directly.
QLineEdit* field(QWidget* dialog, const char* key) {
    return dialog->findChild<QLineEdit*>(key);
}

// Waits for a dialog's answer in the background.
template <typename T> struct Answer {
    // Kept apart from the value, because a dialog may finish with no value; an empty value alone
    // would not tell that from still waiting.
    bool done = false;
    std::optional<T> value;
};
// The coroutine's frame shares ownership of the answer, so the answer stays valid even if the test
// function returns while the dialog is still open.
template <typename T> QCoro::Task<void> collect(QCoro::Task<std::optional<T>> task, std::shared_ptr<Answer<T>> out) {
    // The value is stored before done is set, so whoever sees done can read the value.
    out->value = co_await std::move(task);
    out->done = true;
}

// Presses both Return and the keypad's Enter, which are different keys in Qt. The focus is set
// first, as it would be for somebody typing.
void pressEnter(QWidget* widget) {
    widget->setFocus();
    QTest::keyClick(widget, Qt::Key_Return);
    QTest::keyClick(widget, Qt::Key_Enter);
}

} // namespace

class TestUserDialogs : public QObject {
    Q_OBJECT

private slots:
    // The theme is installed once, before any dialog is built.
    void initTestCase() { qv::ui::qvInstallTheme(*qApp); }

    // One table for all three dialogs: the first and second texts are name and username (add),
    // name (edit) or password and confirmation (set); chips are toggled before reading.
    void readiness_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QStringList>("chips");
        QTest::addColumn<bool>("ready");
        // The same chip list has opposite effects: it gives the add dialog its first role, but
        // takes away the only role of the member being edited.
        const QStringList doctor{"role-doctor"};
        QTest::newRow("add: two-letter username") << "add"
                                                  << "Mina Rao"
                                                  << "ab" << doctor << false;
        // The username is measured without its outer spaces, and three letters are enough.
        QTest::newRow("add: three letters inside spaces") << "add"
                                                          << "Mina Rao"
                                                          << " abc " << doctor << true;
        // Six characters as typed but two once trimmed, so this is still too short.
        QTest::newRow("add: two letters inside spaces") << "add"
                                                        << "Mina Rao"
                                                        << "  ab  " << doctor << false;
        // A name of spaces counts as no name.
        QTest::newRow("add: blank name") << "add"
                                         << "   "
                                         << "mina" << doctor << false;
        QTest::newRow("add: no role") << "add"
                                      << "Mina Rao"
                                      << "mina" << QStringList() << false;
        // Two clicks on the same chip leave no role chosen.
        QTest::newRow("add: role chosen and taken back")
            << "add"
            << "Mina Rao"
            << "mina" << QStringList{"role-doctor", "role-doctor"} << false;
        // The edit dialog takes only the first text; the second column stays empty for it.
        QTest::newRow("edit: blank name") << "edit"
                                          << " "
                                          << "" << QStringList() << false;
        // The member starts with Doctor alone, so one click leaves no role.
        QTest::newRow("edit: last role taken away") << "edit"
                                                    << "Dev"
                                                    << "" << doctor << false;
        QTest::newRow("edit: a name and a role") << "edit"
                                                 << "Dev"
                                                 << "" << QStringList() << true;
        // Passwords need five characters, and a matching confirmation does not make up for a
        // missing one.
        QTest::newRow("set: four characters") << "set"
                                              << "abcd"
                                              << "abcd" << QStringList() << false;
        QTest::newRow("set: five, no confirmation") << "set"
                                                    << "abcde"
                                                    << "" << QStringList() << false;
        // Spaces count in a password, unlike in a username, so this is five characters. The
        // confirmation only has to be filled in: a mismatch does not disable the button but is
        // reported when it is pressed.
        QTest::newRow("set: four spaces and a letter") << "set"
                                                       << "    a"
                                                       << "x" << QStringList() << true;
    }
    void readiness() {
        QFETCH(QString, dialog);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QStringList, chips);
        QFETCH(bool, ready);
        // Held by the common base class, so one check at the end serves all three dialogs.
        std::unique_ptr<UserDialogFrame> shown;
        QString main;
        if (dialog == "add") {
            // No earlier entries and no refusal, as when the dialog is first opened.
            shown = std::make_unique<AddUserDialog>(std::nullopt, std::nullopt);
            field(shown.get(), "user-name")->setText(first);
            field(shown.get(), "user-username")->setText(second);
            main = "dialog-create";
        } else if (dialog == "edit") {
            shown = std::make_unique<EditUserDialog>(member({Role::doctor}));
            field(shown.get(), "user-name")->setText(first);
            main = "dialog-save";
        } else {
            shown = std::make_unique<SetPasswordDialog>(member({Role::doctor}));
            field(shown.get(), "password-new")->setText(first);
            field(shown.get(), "password-again")->setText(second);
            main = "dialog-set";
        }
        // Each click toggles, so a chip listed twice ends where it began.
        for (const QString& chip : chips)
            button(shown.get(), chip)->click();
        // The dialog is never shown here; the enabled state does not depend on that.
        QCOMPARE(button(shown.get(), main)->isEnabled(), ready);
    }

    void addGathersTheEntries() {
        AddUserDialog dialog(std::nullopt, std::nullopt);
        field(&dialog, "user-name")->setText(" mina rao ");
        field(&dialog, "user-username")->setText(" Mina ");
        // Doctor is chosen between the other two and taken back later, so the result also shows
        // that the remaining roles keep the order of the clicks.
        button(&dialog, "role-pharmacist")->click();
        button(&dialog, "role-doctor")->click();
        button(&dialog, "role-super-admin")->click();
        field(&dialog, "user-department")->setText("  ENT  ");
        // Deselecting Doctor hides the department but keeps what was typed.
        button(&dialog, "role-doctor")->click();
        // The dialog is not on screen, so isVisible would be false anyway. isVisibleTo asks
        // whether the field would show if the dialog did, which also covers a hidden parent around
        // the field.
        QVERIFY(field(&dialog, "user-department")->isHidden() ||
                !field(&dialog, "user-department")->isVisibleTo(&dialog));
        // The name and username come out exactly as entered, spaces included, while the department
        // is trimmed from "  ENT  " to "ENT". It is still returned although its field is hidden.
        QCOMPARE(dialog.result(),
                 (NewUser{" mina rao ", " Mina ", {Role::pharmacist, Role::superAdmin}, QString("ENT")}));
        field(&dialog, "user-department")->setText("   ");
        // A department of blanks becomes no department, not an empty text.
        QCOMPARE(dialog.result().department, std::optional<QString>());

        // Reopened after a refusal: the entries and the refusal come back; typing a username
        // takes the refusal away.
        AddUserDialog again(dialog.result(), QString("Taken."));
        // A round trip: what one dialog returned, given to the next, is returned again unchanged.
        QCOMPARE(again.result(), dialog.result());
        QVERIFY(button(&again, "role-pharmacist")->isChecked());
        QVERIFY(!button(&again, "role-doctor")->isChecked());
        // The line edit sits directly inside the QvField that carries the error, so the parent is
        // asked for it.
        auto* usernameField = qobject_cast<qv::ui::QvField*>(field(&again, "user-username")->parentWidget());
        QCOMPARE(usernameField->error(), std::optional<QString>("Taken."));
        field(&again, "user-username")->setFocus();
        // Real key presses, so the refusal goes away through the same path as for a user.
        QTest::keyClicks(field(&again, "user-username"), "x");
        QCOMPARE(usernameField->error(), std::optional<QString>());
        // The dialog forgets the refusal too, not just the field that displayed it.
        QCOMPARE(again.refusal(), std::optional<QString>());
    }

    // The three columns are the department before, the text typed and what the edit carries. An
    // empty text and no value are different answers here.
    void editDepartment_data() {
        QTest::addColumn<std::optional<QString>>("had");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<std::optional<QString>>("sent");
        // Blanking a department that existed sends an empty text, which asks for it to be cleared.
        QTest::newRow("cleared") << std::optional<QString>("ENT") << "  " << std::optional<QString>(QString(""));
        // With nothing there before, blanks send no value at all.
        QTest::newRow("blank, had none") << std::optional<QString>() << " " << std::optional<QString>();
        // A new department is trimmed: " Skin " is sent as "Skin".
        QTest::newRow("changed") << std::optional<QString>("ENT") << " Skin " << std::optional<QString>("Skin");
    }
    void editDepartment() {
        QFETCH(std::optional<QString>, had);
        QFETCH(QString, typed);
        QFETCH(std::optional<QString>, sent);
        EditUserDialog dialog(member({Role::doctor}, had));
        // The title names the account by its username, not by the person's name.
        QCOMPARE(dialog.title(), QString("Edit dev"));
        // The username is shown but cannot be changed in an edit.
        QVERIFY(!field(&dialog, "user-username")->isEnabled());
        field(&dialog, "user-department")->setText(typed);
        QCOMPARE(dialog.result().department, sent);
    }

    void passwordsMustMatchExactly() {
        SetPasswordDialog dialog(member({Role::doctor}));
        QCOMPARE(dialog.title(), QString("Set a password for dev"));
        // A trailing space is the only difference, so the two would match if either were trimmed.
        // Both have at least five characters, so the button is enabled and the press reaches the
        // comparison.
        field(&dialog, "password-new")->setText("abcde ");
        field(&dialog, "password-again")->setText("abcde");
        button(&dialog, "dialog-set")->click();
        QCOMPARE(dialog.error(), std::optional<QString>("Those two do not match."));
        // The label must show the same sentence as the dialog reports.
        QCOMPARE(dialog.findChild<QLabel*>("password-error")->text(), QString("Those two do not match."));
        // Changing either text ends the error, as it described the texts before the change.
        field(&dialog, "password-new")->setText("abcde");
        QCOMPARE(dialog.error(), std::optional<QString>());
        // The reveal toggle shows the characters of its own field only.
        QCOMPARE(field(&dialog, "password-new")->echoMode(), QLineEdit::Password);
        dialog.findChild<QAbstractButton*>("password-new-reveal")->click();
        QCOMPARE(field(&dialog, "password-new")->echoMode(), QLineEdit::Normal);
        // The other field stays masked while the first one is revealed.
        QCOMPARE(field(&dialog, "password-again")->echoMode(), QLineEdit::Password);
    }

    // Two passwords apart keep the dialog with both as typed; the keyboard goes to "And again",
    // its text selected so the next typing replaces it, with the sentence in view under it;
    // typed alike, Enter sets it. After Enter or a click on "Set it".
    void setPasswordRefusalKeepsTheDialog_data() {
        QTest::addColumn<bool>("byClick");
        QTest::newRow("Enter in And again") << false;
        QTest::newRow("click on Set it") << true;
    }
    void setPasswordRefusalKeepsTheDialog() {
        QFETCH(bool, byClick);
        UsersFixture f;
        // The account has to be stored before the screen is shown, so that the first load finds
        // it.
        f.account({.id = "u-kd", .username = "kiran", .roles = "[\"PHARMACIST\"]", .name = "Kiran Das"});
        f.show(QSize(900, 700));
        // Qt gives the keyboard focus only within an active window, so without this the
        // focusWidget checks below could not hold.
        QApplication::setActiveWindow(&f.navigator);
        QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
        QTRY_VERIFY(!f.screen->loading());
        QVERIFY(f.choose("u-kd", "Set a password"));
        SetPasswordDialog* dialog = nullptr;
        // The dialog may open some turns of the event loop later. The assignment stands inside the
        // macro so that each retry looks it up again.
        QTRY_VERIFY((dialog = shownDialog<SetPasswordDialog>(&f.navigator)) != nullptr);
        QLineEdit* first = field(dialog, "password-new");
        QLineEdit* again = field(dialog, "password-again");
        QTRY_COMPARE(QApplication::focusWidget(), first);
        QTest::keyClicks(first, "abcde ");
        // Other controls may stand between the two fields in the tab order, so Tab is pressed
        // until the second one is reached. The limit of four keeps a broken order from looping
        // forever.
        for (int i = 0; i < 4 && QApplication::focusWidget() != again; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), again);
        QTest::keyClicks(again, "abcde");
        // Both ways of submitting must lead to the same refusal.
        if (byClick)
            QTest::mouseClick(button(dialog, "dialog-set"), Qt::LeftButton);
        else
            QTest::keyClick(again, Qt::Key_Return);

        // The very same dialog object is still shown; it was not closed and opened again.
        QCOMPARE(shownDialog<SetPasswordDialog>(&f.navigator), dialog);
        QCOMPARE(first->text(), QString("abcde "));
        QCOMPARE(again->text(), QString("abcde"));
        // After a click the keyboard has to come back from the button, so this waits for it.
        QTRY_COMPARE(QApplication::focusWidget(), again);
        // The whole text is selected, which lets the typing below replace it.
        QCOMPARE(again->selectedText(), QString("abcde"));
        auto* error = dialog->findChild<QLabel*>("password-error");
        QCOMPARE(error->text(), QString("Those two do not match."));
        // On failure the message names what cuts the widget off.
        QVERIFY2(qv::test::wholeInView(again), qPrintable(qv::test::cutOffBy(again)));
        QVERIFY2(qv::test::wholeInView(error), qPrintable(qv::test::cutOffBy(error)));
        // One picture is enough, so only the click row saves it.
        if (byClick)
            qv::test::savePicture(&f.navigator, "dialog-set-password-refused", QSize(900, 700));

        // Typed over the selection. If the old text were not selected, the field would hold
        // "abcdeabcde ".
        QTest::keyClicks(again, "abcde ");
        QCOMPARE(again->text(), QString("abcde "));
        QCOMPARE(dialog->error(), std::optional<QString>());
        QTest::keyClick(again, Qt::Key_Return);
        // Setting a password hashes it, so this wait has its own, separate time limit.
        QTRY_COMPARE_WITH_TIMEOUT(f.changed, 1, qv::test::kPasswordWaitMs);
        // The stored hash matches the password with its trailing space, so nothing trimmed it on
        // the way to the database.
        QVERIFY(qv::security::verifyPassword("abcde ", f.storedUser("u-kd")->passwordHash));
    }

    // Enter in a field of the add and edit dialogs presses their main button, once it is
    // enabled; in "And again" it saves, but only once "Set it" is enabled. Typed at once
    // after the dialog opens, every character lands in the name, Tab moves to the username.
    void enterKey() {
        UsersFixture f;
        f.show(QSize(900, 700));
        QApplication::setActiveWindow(&f.navigator);
        QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
        QTRY_VERIFY(!f.screen->loading());

        auto added = std::make_shared<Answer<NewUser>>();
        // The coroutine runs until the dialog waits for its answer, so the dialog can be looked up
        // on the next line without waiting.
        qv::async::start(collect(AddUserDialog::ask(f.navigator, std::nullopt, {}), added));
        AddUserDialog* add = shownDialog<AddUserDialog>(&f.navigator);
        QVERIFY(add != nullptr);
        // With no widget given, Qt Test sends the keys to whatever has the focus. This checks that
        // the dialog itself puts the keyboard in the name field.
        QTest::keyClicks(nullptr, "ravi kumar");
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
        QTest::keyClicks(nullptr, "ravik");
        // Typing gives each word of the name a capital; the username stays in small letters.
        QCOMPARE(field(add, "user-name")->text(), QString("Ravi Kumar"));
        QCOMPARE(field(add, "user-username")->text(), QString("ravik"));
        // No role yet: "Create" is disabled and Enter does nothing.
        pressEnter(field(add, "user-username"));
        // Gives an answer that was wrongly queued the chance to arrive before the check.
        QCoreApplication::processEvents();
        QVERIFY(!added->done);
        // Choosing Doctor both completes the form and brings up the department field, where Enter
        // is pressed next.
        button(add, "role-doctor")->click();
        pressEnter(field(add, "user-department"));
        QTRY_VERIFY(added->done);
        QVERIFY(added->value.has_value());
        QCOMPARE(added->value->name, QString("Ravi Kumar"));
        QCOMPARE(added->value->username, QString("ravik"));

        auto edited = std::make_shared<Answer<UserEdits>>();
        qv::async::start(collect(EditUserDialog::ask(f.navigator, member({Role::doctor})), edited));
        EditUserDialog* edit = shownDialog<EditUserDialog>(&f.navigator);
        // Ready from the start, as the member already has a name and a role.
        QVERIFY(edit != nullptr && edit->ready());
        pressEnter(field(edit, "user-name"));
        QTRY_VERIFY(edited->done);
        // Nothing was changed, and since there was no department before, the edit carries none.
        QCOMPARE(edited->value, std::optional<UserEdits>(UserEdits{"Dev Rao", {Role::doctor}, std::nullopt}));

        auto set = std::make_shared<Answer<QString>>();
        qv::async::start(collect(SetPasswordDialog::ask(f.navigator, member({Role::doctor})), set));
        SetPasswordDialog* password = shownDialog<SetPasswordDialog>(&f.navigator);
        QVERIFY(password != nullptr);
        // Alike but one character short, so "Set it" is disabled and Enter in the field must not
        // get round it.
        field(password, "password-new")->setText("abcd");
        field(password, "password-again")->setText("abcd");
        pressEnter(field(password, "password-again"));
        QCoreApplication::processEvents();
        QVERIFY(!set->done);
        // An ignored Enter must not bring up the mismatch sentence either.
        QCOMPARE(password->error(), std::optional<QString>());
        // The added space makes five characters, which is enough.
        field(password, "password-new")->setText("abcd ");
        field(password, "password-again")->setText("abcd ");
        pressEnter(field(password, "password-again"));
        QTRY_VERIFY(set->done);
        // The dialog's answer keeps the trailing space.
        QCOMPARE(set->value, std::optional<QString>("abcd "));
    }

    // Through the screen and the real service: roles without a chip survive an edit, and a
    // department cleared in the dialog is stored and listed as none.
    void editKeepsRolesAndClearsTheDepartment() {
        UsersFixture f;
        // Accountant and Reception have no chip in the dialog, so the edit must carry them along
        // unseen.
        f.account({.id = "u-kd",
                   .username = "kiran",
                   .roles = "[\"PHARMACIST\",\"ACCOUNTANT\",\"RECEPTION\"]",
                   .name = "Kiran Das"});
        f.account({.id = "u-ent", .username = "drkapoor", .roles = "[\"DOCTOR\"]", .name = "Nisha Kapoor"});
        // A department is stored in the doctor's profile and not in the user row, so it is
        // inserted separately, before the screen first loads.
        qv::db::DoctorProfile profile;
        profile.userId = "u-ent";
        profile.tenantId = qv::test::kTenant;
        profile.department = "ENT";
        profile.updatedAt = 1;
        qv::test::waitFor(f.db.insert(f.db.doctorProfiles(), profile));
        f.show();
        QTRY_VERIFY(!f.screen->loading());

        button(f.screen, "edit-u-kd")->click();
        EditUserDialog* edit = nullptr;
        QTRY_VERIFY((edit = shownDialog<EditUserDialog>(&f.navigator)) != nullptr);
        // Takes Pharmacist away and the next line adds Doctor, so one save tests both a removal
        // and an addition.
        button(edit, "role-pharmacist")->click();
        button(edit, "role-doctor")->click();
        button(edit, "dialog-save")->click();
        QTRY_COMPARE(f.changed, 1);
        // The roles without a chip keep their place and order, Pharmacist is gone, and the newly
        // chosen Doctor comes last.
        QCOMPARE(f.storedUser("u-kd")->roles, QString("[\"ACCOUNTANT\",\"RECEPTION\",\"DOCTOR\"]"));

        button(f.screen, "edit-u-ent")->click();
        QTRY_VERIFY((edit = shownDialog<EditUserDialog>(&f.navigator)) != nullptr);
        // An emptied field is sent as an empty text, which the service must turn into no
        // department.
        field(edit, "user-department")->clear();
        button(edit, "dialog-save")->click();
        // The counter runs on from the first edit, so the second one brings it to 2.
        QTRY_COMPARE(f.changed, 2);
        const auto& accounts = f.screen->accounts();
        const auto ent = std::find_if(accounts.begin(), accounts.end(), [](const auto& m) { return m.id == "u-ent"; });
        // Guards the use of the iterator below in case the account is no longer listed.
        QVERIFY(ent != accounts.end());
        // None at all, not an empty text.
        QCOMPARE(ent->department, std::optional<QString>());
    }

    void pictures() {
        UsersFixture f;
        f.account(
            {.id = "u-ent", .username = "drkapoor", .roles = "[\"DOCTOR\",\"ACCOUNTANT\"]", .name = "Nisha Kapoor"});
        f.show(QSize(1200, 800));
        QTRY_VERIFY(!f.screen->loading());

        // Opened directly with entries and a refusal, as after a refused attempt. Nobody reads the
        // answer, so the coroutine alone keeps it alive.
        qv::async::start(collect(
            AddUserDialog::ask(f.navigator, NewUser{"Mina Rao", "mina", {Role::doctor, Role::pharmacist}, "ENT"},
                               QString("Somebody already signs in with “mina”. Choose another.")),
            std::make_shared<Answer<NewUser>>()));
        qv::test::savePicture(&f.navigator, "dialog-add-user", QSize(1200, 800));
        // Takes the dialog away, so that the next picture shows only its own.
        f.navigator.popToRoot();

        button(f.screen, "edit-u-ent")->click();
        QTRY_VERIFY(shownDialog<EditUserDialog>(&f.navigator) != nullptr);
        qv::test::savePicture(&f.navigator, "dialog-edit-user", QSize(1200, 800));
        f.navigator.popToRoot();

        QVERIFY(f.choose("u-ent", "Set a password"));
        SetPasswordDialog* password = nullptr;
        QTRY_VERIFY((password = shownDialog<SetPasswordDialog>(&f.navigator)) != nullptr);
        // Texts that differ by a space, so the picture includes the mismatch sentence.
        field(password, "password-new")->setText("abcde ");
        field(password, "password-again")->setText("abcde");
        button(password, "dialog-set")->click();
        qv::test::savePicture(&f.navigator, "dialog-set-password", QSize(1200, 800));
        f.navigator.popToRoot();

        button(f.screen, "reset-u-ent")->click();
        // This dialog is awaited by the navigator's depth: back at the root before, one level up
        // once it is open.
        QTRY_VERIFY(f.navigator.depth() == 1);
        qv::test::savePicture(&f.navigator, "dialog-reset-password", QSize(1200, 800));
        f.navigator.popToRoot();

        // Made narrow before the dialog opens, so the dialog is laid out for this width from the
        // start.
        f.navigator.resize(420, 700);
        qv::async::start(
            collect(AddUserDialog::ask(f.navigator, std::nullopt, std::nullopt), std::make_shared<Answer<NewUser>>()));
        qv::test::savePicture(&f.navigator, "dialog-add-user-narrow", QSize(420, 700));
    }
};

// Supplies main with an application object for the widgets. The moc output is included after it
// because the class with Q_OBJECT is declared in this source file.
QTEST_MAIN(TestUserDialogs)
#include "test_user_dialogs.moc"
