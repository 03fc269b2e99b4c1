// The users screen over the real staff service: the count, table or cards by width and text
// scale, the menus, the account actions with their refusals and failures, the temporary
// password's one showing, and the pictures of the screen and its dialogs.

#include "support/in_view.h"
#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/human_error.h"
#include "ui/theme.h"
#include "users_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include <cmath>

using namespace qv::screens;
using qv::test::AccountShape;
using qv::test::button;
using qv::test::kPasswordWaitMs;
using qv::test::shownDialog;
using qv::test::UsersFixture;

namespace {

// An absent notice reads as an empty string, so a test can poll the text with QTRY_COMPARE before
// the notice has arrived and compare it directly with the expected sentence.
QString noticeText(UsersScreen* screen) {
    return screen->notice().value_or(QString());
}

// A clinic with the accounts the pictures and the layout cases show: the acting
// administrator, a disabled doctor who must also change the password, a doctor with a
// department, and an accountant who must set a password.
void addStaff(UsersFixture& f) {
    // Because this account is inactive, its menu offers "Enable" where the others offer "Disable".
    // It is also the one whose card shows both the disabled state and the password still to be
    // set.
    f.account({.id = "u-doc",
               .username = "drmehta",
               .roles = "[\"DOCTOR\"]",
               .active = false,
               .mustChangePassword = true,
               .name = "Ravi Mehta"});
    f.account({.id = "u-ent", .username = "drkapoor", .roles = "[\"DOCTOR\"]", .name = "Nisha Kapoor"});
    // The department is not part of the user row. It sits in a doctor profile tied to the account
    // by userId, and the card for u-ent later shows it as "drkapoor · ENT".
    qv::db::DoctorProfile profile;
    profile.userId = "u-ent";
    profile.tenantId = qv::test::kTenant;
    profile.department = "ENT";
    profile.updatedAt = 1;
    // The insert is waited for, so the profile is stored before a test calls show() and the
    // screen's first read can find it.
    qv::test::waitFor(f.db.insert(f.db.doctorProfiles(), profile));
    f.account({.id = "u-acc",
               .username = "kiran",
               .roles = "[\"PHARMACIST\",\"ACCOUNTANT\"]",
               .mustChangePassword = true,
               .name = "Kiran Das"});
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// test of the same name. Tests build their own UsersFixture, so accounts, open dialogs and the
// changed counter do not carry over from one to the next. That counter rises to 1 after a
// successful change and stays at 0 after a refusal or a failed write.
class TestUsersScreen : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, so the theme is on the application before any
    // screen is built.
    void initTestCase() { qv::ui::qvInstallTheme(*qApp); }

    // The number counts accounts beyond the administrator the fixture starts with, so 0 others
    // means one account and 1 other means two. The value -1 marks the row in which even the
    // administrator is removed.
    void countsTheAccounts_data() {
        QTest::addColumn<int>("others");
        QTest::addColumn<QString>("shown");
        QTest::newRow("none") << -1 << "0 accounts";
        QTest::newRow("one") << 0 << "One account";
        QTest::newRow("two") << 1 << "2 accounts";
    }
    void countsTheAccounts() {
        QFETCH(int, others);
        QFETCH(QString, shown);
        UsersFixture f;
        // The fixture already holds one account, so an empty list can only be had by deleting it.
        // With -1 the loop below does not run either, and the table stays empty.
        if (others < 0)
            qv::test::waitFor(f.db.rawStatement("DELETE FROM users"));
        for (int i = 0; i < others; ++i)
            f.account({.id = QString("u-%1").arg(i), .username = QString("user%1").arg(i)});
        f.show();
        // Compared straight after show() without polling, since a wait here could let the load
        // finish. Until the accounts are read, the label says "0 accounts" whatever the table
        // holds.
        QCOMPARE(f.screen->findChild<QLabel*>("users-count")->text(), QString("0 accounts"));
        QTRY_VERIFY(!f.screen->loading());
        QCOMPARE(f.screen->findChild<QLabel*>("users-count")->text(), shown);
    }

    void tableOrCardsByWidthAndTextScale() {
        UsersFixture f;
        addStaff(f);
        f.show();
        QTRY_VERIFY(!f.screen->loading());
        // The narrowest whole-pixel window that gets the table. If tableNeeds() were 900.5, it
        // would round up to 901 and edge would be 941: cards at 940, the table at 941. Rounding
        // down instead could put the edge a pixel short.
        const int edge = static_cast<int>(std::ceil(f.screen->tableNeeds())) + 40;
        f.navigator.resize(edge - 1, 800);
        // showsTable() is checked at once after the resize, but the table head is polled, because
        // the widgets may be replaced only after queued events have run.
        QVERIFY(!f.screen->showsTable());
        QTRY_VERIFY(f.screen->findChild<QWidget*>("users-table-head") == nullptr);
        f.navigator.resize(edge, 800);
        QVERIFY(f.screen->showsTable());
        QTRY_VERIFY(f.screen->findChild<QWidget*>("users-table-head") != nullptr);

        // In the table the row holds Edit and Reset password; the menu only the other two.
        QVERIFY(f.screen->findChild<QPushButton*>("edit-u-ent") != nullptr);
        // The lists are compared whole, so the order of the entries matters as well. The last
        // entry follows the account's state: u-ent is active and gets "Disable", u-doc is inactive
        // and gets "Enable".
        QCOMPARE(f.menuEntries("u-ent"), QStringList({"Set a password", "Disable"}));
        QCOMPARE(f.menuEntries("u-doc"), QStringList({"Set a password", "Enable"}));

        // A larger text scale needs a wider window for the table.
        const double before = f.screen->tableNeeds();
        // The window stays at the edge width from here on, so only the larger text can push the
        // layout back to cards.
        QFont larger = f.screen->font();
        larger.setPixelSize(20);
        f.screen->setFont(larger);
        QVERIFY(f.screen->textScale() > 1.2);
        QVERIFY(f.screen->tableNeeds() > before);
        QVERIFY(!f.screen->showsTable());
        QTRY_VERIFY(f.screen->findChild<QWidget*>("users-table-head") == nullptr);
        // A card has no buttons of its own for Edit and Reset password, so its menu carries all
        // four entries, those two first.
        QCOMPARE(f.menuEntries("u-ent"), QStringList({"Edit", "Reset password", "Set a password", "Disable"}));
    }

    void disabledAndMustChangeTexts() {
        UsersFixture f;
        addStaff(f);
        f.show(QSize(1200, 800));
        QTRY_VERIFY(!f.screen->loading());
        // The table names only the disabled state; the card both.
        QWidget* row = f.screen->findChild<QWidget*>("user-u-doc");
        QVERIFY(row != nullptr);
        auto* state = row->findChild<qv::ui::QvElidedLabel*>("user-state");
        QCOMPARE(state->text(), QString("Disabled · records retained"));
        // The badge is looked up inside one account's row rather than in the whole screen, so a
        // badge on the wrong row would be noticed.
        QVERIFY(f.screen->findChild<QWidget*>("user-u-admin")->findChild<QWidget*>("you-badge") != nullptr);
        QVERIFY(f.screen->findChild<QWidget*>("user-u-ent")->findChild<QWidget*>("you-badge") == nullptr);

        f.navigator.resize(700, 800);
        // Table rows and cards share object names such as "user-u-doc". Waiting for the head to go
        // keeps the lookup below from finding a row of the old table, which would have no
        // "user-detail" label to read.
        QTRY_VERIFY(f.screen->findChild<QWidget*>("users-table-head") == nullptr);
        auto* detail = f.screen->findChild<QWidget*>("user-u-doc")->findChild<QLabel*>("user-detail");
        QCOMPARE(detail->text(),
                 QString("Username — drmehta · Disabled · records retained · Has not set their own password yet"));
        // This account is active and has no password to set, so both of those parts drop out and
        // the department follows the username directly.
        QCOMPARE(f.screen->findChild<QWidget*>("user-u-ent")->findChild<QLabel*>("user-detail")->text(),
                 QString("Username — drkapoor · ENT"));
    }

    void disableActsAtOnceAndResetAsksFirst() {
        UsersFixture f;
        addStaff(f);
        f.show();
        QTRY_VERIFY(!f.screen->loading());

        QVERIFY(f.choose("u-ent", "Disable"));
        QTRY_COMPARE(f.changed, 1);
        // No dialog is open once the change is reported, which shows that disabling went through
        // without a question.
        QCOMPARE(f.navigator.depth(), 0);
        QVERIFY(!f.storedUser("u-ent")->active);
        // Polled because the menu can offer "Enable" only after the screen has taken in the
        // account's new state.
        QTRY_COMPARE(f.menuEntries("u-ent"), QStringList({"Set a password", "Enable"}));

        // Reset asks first; "Go back" leaves the password as it was.
        const QString hashBefore = f.storedUser("u-acc")->passwordHash;
        button(f.screen, "reset-u-acc")->click();
        QTRY_VERIFY(f.navigator.depth() == 1);
        auto* confirm = f.navigator.findChild<UserDialogFrame*>("reset-dialog");
        QCOMPARE(confirm->title(), QString("Reset Kiran Das’s password?"));
        button(confirm, "dialog-go-back")->click();
        QTRY_COMPARE(f.navigator.depth(), 0);
        // A reset wrongly started by "Go back" would be stored a little later. The pause gives it
        // time to land before the hash is compared. The counter must still be 1, from the
        // disabling above.
        QTest::qWait(50);
        QCOMPARE(f.storedUser("u-acc")->passwordHash, hashBefore);
        QCOMPARE(f.changed, 1);
    }

    void refusedAddReopensWithTheEntries() {
        UsersFixture f;
        f.account({.id = "u-mina", .username = "mina", .name = "Mina Rao"});
        f.show();
        // The focus check further down needs an active window, since QApplication::focusWidget()
        // reports nothing while the application has no focus.
        QApplication::setActiveWindow(&f.navigator);
        QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
        QTRY_VERIFY(!f.screen->loading());
        button(f.screen, "add-user")->click();
        AddUserDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = shownDialog<AddUserDialog>(&f.navigator)) != nullptr);
        dialog->findChild<QLineEdit*>("user-name")->setText("Mina Rao");
        // The spaces and the capital are deliberate. The name must still collide with the stored
        // "mina", and the refusal quotes it in that form, while the reopened dialog must hand back
        // " Mina " exactly as typed.
        dialog->findChild<QLineEdit*>("user-username")->setText(" Mina ");
        button(dialog, "role-doctor")->click();
        button(dialog, "dialog-create")->click();

        const QString refusal = "Somebody already signs in with “mina”. Choose another.";
        QTRY_COMPARE(noticeText(f.screen), refusal);
        AddUserDialog* again = nullptr;
        // The first dialog may still be found while it closes, so the wait also asks for a
        // different pointer. Without that, the checks below could read the old dialog.
        QTRY_VERIFY((again = shownDialog<AddUserDialog>(&f.navigator)) != nullptr && again != dialog);
        QCOMPARE(again->refusal(), std::optional<QString>(refusal));
        QCOMPARE(again->result(), (NewUser{"Mina Rao", " Mina ", {qv::domain::Role::doctor}, std::nullopt}));
        QCOMPARE(f.changed, 0);
        // It opens on Full name as every time, the refusal in view under the username.
        QTRY_COMPARE(QApplication::focusWidget(), again->findChild<QLineEdit*>("user-name"));
        auto* usernameField = again->findChild<QLineEdit*>("user-username")->parentWidget();
        // Its layout settles once the events queued by the reopening have run.
        QTRY_VERIFY2(qv::test::wholeInView(usernameField), qPrintable(qv::test::cutOffBy(usernameField)));

        button(again, "dialog-cancel")->click();
        QTRY_COMPARE(f.navigator.depth(), 0);
        // Cancelling the reopened dialog does not clear the notice. The two accounts counted next
        // are the administrator and u-mina, so nothing was added.
        QCOMPARE(noticeText(f.screen), refusal);
        QCOMPARE(f.userCount(), 2);
    }

    void addShowsTheTemporaryPasswordOnce() {
        UsersFixture f;
        f.show();
        QTRY_VERIFY(!f.screen->loading());
        button(f.screen, "add-user")->click();
        AddUserDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = shownDialog<AddUserDialog>(&f.navigator)) != nullptr);
        dialog->findChild<QLineEdit*>("user-name")->setText("Kiran Das");
        dialog->findChild<QLineEdit*>("user-username")->setText("kiran");
        button(dialog, "role-pharmacist")->click();
        button(dialog, "dialog-create")->click();

        UserDialogFrame* shown = nullptr;
        // Changes that store a password are given kPasswordWaitMs instead of the default timeout
        // of the QTRY macros.
        QTRY_VERIFY_WITH_TIMEOUT(
            (shown = f.navigator.findChild<UserDialogFrame*>("temporary-password-dialog")) != nullptr, kPasswordWaitMs);
        QCOMPARE(shown->title(), QString("Temporary password for Kiran Das"));
        const QString password = shown->findChild<QLabel*>("temporary-password")->text();
        // Exactly five digits, read from the label as text so that leading zeros count: "04217"
        // passes, "4217" does not.
        QVERIFY(QRegularExpression("^[0-9]{5}$").match(password).hasMatch());
        QCOMPARE(f.changed, 1);
        // Not polled: by the time the password is shown, the list must already hold the
        // administrator and the new account.
        QCOMPARE(f.screen->accounts().size(), 2);
        // A click beside it does not close it.
        QVERIFY(!f.navigator.requestBack());
        QCOMPARE(f.navigator.depth(), 1);
        qv::test::savePicture(&f.navigator, "users-temporary-password", QSize(1200, 800));
    }

    void copiedPasswordLeavesTheClipboardWithTheDialog_data() {
        QTest::addColumn<bool>("copiedSince");
        QTest::newRow("still the password") << false;
        QTest::newRow("something copied since") << true;
    }
    void copiedPasswordLeavesTheClipboardWithTheDialog() {
        QFETCH(bool, copiedSince);
        UsersFixture f;
        addStaff(f);
        f.show();
        QTRY_VERIFY(!f.screen->loading());
        // A known text goes in first. Finding the password there later then proves that the button
        // copied it, and an empty clipboard at the end proves that it was cleared, not put back to
        // "before".
        QApplication::clipboard()->setText("before");
        button(f.screen, "reset-u-acc")->click();
        QTRY_VERIFY(f.navigator.findChild<UserDialogFrame*>("reset-dialog") != nullptr);
        button(f.navigator.findChild<UserDialogFrame*>("reset-dialog"), "dialog-reset")->click();
        UserDialogFrame* shown = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (shown = f.navigator.findChild<UserDialogFrame*>("temporary-password-dialog")) != nullptr, kPasswordWaitMs);
        const QString password = shown->findChild<QLabel*>("temporary-password")->text();
        QVERIFY(f.storedUser("u-acc")->mustChangePassword);

        button(shown, "password-copy")->click();
        QCOMPARE(QApplication::clipboard()->text(), password);
        QCOMPARE(f.navigator.currentSnackBar(), QString("Password copied"));
        QVERIFY(shown->isVisible());
        // Stands for the user copying something else while the dialog is still open. Closing the
        // dialog must leave that text alone.
        if (copiedSince)
            QApplication::clipboard()->setText("a patient code");
        button(shown, "password-done")->click();
        QTRY_COMPARE(f.navigator.depth(), 0);
        // Done empties the clipboard only if it still holds the password. In the other row, "a
        // patient code" must survive.
        QCOMPARE(QApplication::clipboard()->text(), copiedSince ? QString("a patient code") : QString());
    }

    // Each change made on the screen is checked against, and recorded as, the account the
    // screen was opened for: the one context the screen hands the service.
    void everyChangeIsRecordedAsTheSignedInAccount_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("action");
        QTest::newRow("add a user") << "add"
                                    << "user.created";
        QTest::newRow("disable") << "disable"
                                 << "user.disabled";
        QTest::newRow("enable") << "enable"
                                << "user.enabled";
        QTest::newRow("reset the password") << "reset"
                                            << "user.password_reset";
        QTest::newRow("set a password") << "set"
                                        << "user.password_set";
    }
    void everyChangeIsRecordedAsTheSignedInAccount() {
        QFETCH(QString, change);
        QFETCH(QString, action);
        UsersFixture f;
        addStaff(f);
        f.show();
        QTRY_VERIFY(!f.screen->loading());
        if (change == "add") {
            button(f.screen, "add-user")->click();
            AddUserDialog* dialog = nullptr;
            QTRY_VERIFY((dialog = shownDialog<AddUserDialog>(&f.navigator)) != nullptr);
            dialog->findChild<QLineEdit*>("user-name")->setText("Meena Iyer");
            dialog->findChild<QLineEdit*>("user-username")->setText("meena");
            button(dialog, "role-pharmacist")->click();
            button(dialog, "dialog-create")->click();
        } else if (change == "disable") {
            QVERIFY(f.choose("u-ent", "Disable"));
        } else if (change == "enable") {
            // This needs an account that starts out disabled, which among the staff is u-doc only.
            QVERIFY(f.choose("u-doc", "Enable"));
        } else if (change == "reset") {
            button(f.screen, "reset-u-acc")->click();
            QTRY_VERIFY(f.navigator.findChild<UserDialogFrame*>("reset-dialog"));
            qv::test::savePicture(&f.navigator, "users-reset-question", QSize(1200, 800));
            button(f.navigator.findChild<UserDialogFrame*>("reset-dialog"), "dialog-reset")->click();
        } else {
            QVERIFY(f.choose("u-acc", "Set a password"));
            SetPasswordDialog* dialog = nullptr;
            QTRY_VERIFY((dialog = shownDialog<SetPasswordDialog>(&f.navigator)) != nullptr);
            dialog->findChild<QLineEdit*>("password-new")->setText("chosen1");
            dialog->findChild<QLineEdit*>("password-again")->setText("chosen1");
            button(dialog, "dialog-set")->click();
        }
        // Setting up the staff leaves no audit rows, so the one row awaited here must come from
        // the change just made, and first() can be read without a further check.
        QTRY_COMPARE_WITH_TIMEOUT(f.auditRows().size(), 1, kPasswordWaitMs);
        const qv::db::ClinicalAuditLog row = f.auditRows().first();
        QCOMPARE(row.action, action);
        QCOMPARE(row.actorUserId, std::optional<QString>("u-admin"));
    }

    void setPasswordFromTheMenu() {
        UsersFixture f;
        addStaff(f);
        f.show();
        QTRY_VERIFY(!f.screen->loading());
        QVERIFY(f.choose("u-acc", "Set a password"));
        SetPasswordDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = shownDialog<SetPasswordDialog>(&f.navigator)) != nullptr);
        dialog->findChild<QLineEdit*>("password-new")->setText("chosen1");
        dialog->findChild<QLineEdit*>("password-again")->setText("chosen1");
        button(dialog, "dialog-set")->click();
        QTRY_COMPARE_WITH_TIMEOUT(f.changed, 1, kPasswordWaitMs);
        QCOMPARE(f.navigator.currentSnackBar(), QString("Kiran Das can sign in with it now."));
        // The account was created with this flag set, so finding it cleared shows that a password
        // set from the menu does not have to be changed at the next sign-in.
        QVERIFY(!f.storedUser("u-acc")->mustChangePassword);
        // Only a hash is stored, so the chosen password is checked against it with verifyPassword
        // instead of being compared as text.
        QVERIFY(qv::security::verifyPassword("chosen1", f.storedUser("u-acc")->passwordHash));
    }

    // The only administrator disabling or demoting their own account: the service's sentence in
    // the notice above the list, nothing changed, and the control that started it (reached by
    // the keyboard, the list first scrolled to its bottom) keeps the keyboard, both whole in
    // view.
    void refusalsShowTheServiceSentence_data() {
        QTest::addColumn<QString>("act");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("control");
        // Each row names the widget that must hold the keyboard before and after. At 1200 wide
        // Edit is a button in the row; at 560 the cards put it in the account menu. The low
        // heights of 300 and 360 leave little room, which makes the in-view checks harder to meet.
        QTest::newRow("disable, from the menu") << "Disable" << QSize(1200, 800) << "account-menu-u-admin";
        QTest::newRow("edit, from the row's button") << "Edit" << QSize(1200, 300) << "edit-u-admin";
        QTest::newRow("edit, from the card's menu") << "Edit" << QSize(560, 360) << "account-menu-u-admin";
    }
    void refusalsShowTheServiceSentence() {
        QFETCH(QString, act);
        QFETCH(QSize, size);
        QFETCH(QString, control);
        UsersFixture f;
        addStaff(f);
        f.show(size);
        QApplication::setActiveWindow(&f.navigator);
        QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
        QTRY_VERIFY(!f.screen->loading());
        auto* list = f.screen->findChild<QScrollArea*>("users-list");
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        auto* from = f.screen->findChild<QWidget*>(control);
        QVERIFY(from != nullptr);
        from->setFocus(Qt::TabFocusReason);
        if (act == "Disable") {
            QVERIFY(f.choose("u-admin", act));
        } else {
            // A push button is pressed with the space bar, as a keyboard user would do it. The
            // card's menu control is not a QPushButton, so its entry goes through choose()
            // instead.
            if (qobject_cast<QPushButton*>(from) != nullptr)
                QTest::keyClick(from, Qt::Key_Space);
            else
                QVERIFY(f.choose("u-admin", act));
            EditUserDialog* dialog = nullptr;
            QTRY_VERIFY((dialog = shownDialog<EditUserDialog>(&f.navigator)) != nullptr);
            // Doctor is added before super admin is taken away, so a role is chosen at every
            // moment. What is saved is a valid set without the administrator role, and the refusal
            // has to come from the service.
            button(dialog, "role-doctor")->click();
            button(dialog, "role-super-admin")->click();
            QTest::mouseClick(button(dialog, "dialog-save"), Qt::LeftButton);
        }
        // The expected text is taken from the service's own error, so a change of wording there
        // does not break this test.
        QTRY_COMPARE(noticeText(f.screen), qv::services::StaffError::lastAdministrator().message());
        QVERIFY(f.storedUser("u-admin")->active);
        QCOMPARE(f.storedUser("u-admin")->roles, QString("[\"SUPER_ADMIN\"]"));
        QCOMPARE(f.changed, 0);
        // Compared with the pointer taken before the action: the very same widget must get the
        // focus back, not a rebuilt one with the same name. It is polled because focus returns
        // only after the dialog has closed.
        QTRY_COMPARE(QApplication::focusWidget(), from);
        auto* notice = f.screen->findChild<QWidget*>("users-notice");
        QVERIFY2(qv::test::wholeInView(from), qPrintable(qv::test::cutOffBy(from)));
        QVERIFY2(qv::test::wholeInView(notice), qPrintable(qv::test::cutOffBy(notice)));
        if (size.width() < 600)
            qv::test::savePicture(&f.navigator, "users-refused-narrow", size);
    }

    void revokedActingAccountIsRefused() {
        UsersFixture f;
        addStaff(f);
        f.show();
        QTRY_VERIFY(!f.screen->loading());
        // The right is taken away after the list has loaded, so the screen still offers the entry.
        // The refusal therefore depends on the stored account being checked when the change is
        // made.
        qv::test::waitFor(f.db.rawStatement("UPDATE users SET revoked = '[\"MANAGE_USERS\"]' WHERE id = 'u-admin'"));
        QVERIFY(f.choose("u-ent", "Disable"));
        QTRY_COMPARE(noticeText(f.screen), qv::services::StaffError::notAllowed().message());
        QVERIFY(f.storedUser("u-ent")->active);
        QCOMPARE(f.changed, 0);
    }

    void failuresShowASentence() {
        const QString saveFailed = qv::ui::humanError(QStringLiteral("sqlite"));
        {
            // A failed write: the sentence, no reread, no onChanged.
            UsersFixture f;
            addStaff(f);
            f.show();
            QTRY_VERIFY(!f.screen->loading());
            // The trigger aborts each update of users but leaves reads alone. It is created after
            // the list has loaded, so disabling is the first write to meet it.
            qv::test::waitFor(f.db.rawStatement(
                "CREATE TRIGGER refuse_users BEFORE UPDATE ON users BEGIN SELECT RAISE(ABORT, 'refused'); END"));
            QVERIFY(f.choose("u-ent", "Disable"));
            QTRY_COMPARE(noticeText(f.screen), saveFailed);
            QCOMPARE(f.changed, 0);
            QVERIFY(f.storedUser("u-ent")->active);
        }
        {
            // A failed list read ends loading with the sentence.
            UsersFixture f;
            // The administrator's row is still in users, yet accounts() must stay empty: a list
            // whose doctor profiles cannot be read is not shown in part.
            qv::test::waitFor(f.db.rawStatement("DROP TABLE doctor_profiles"));
            f.show();
            QTRY_VERIFY(!f.screen->loading());
            QCOMPARE(noticeText(f.screen), saveFailed);
            QVERIFY(f.screen->accounts().isEmpty());
        }
    }

    void pictures() {
        for (const int width : {1200, 700}) {
            UsersFixture f;
            addStaff(f);
            f.show(QSize(width, 800));
            QTRY_VERIFY(!f.screen->loading());
            // Confirms the layout before the picture is saved, so "users-1200" shows the table and
            // "users-700" the cards.
            QCOMPARE(f.screen->showsTable(), width == 1200);
            qv::test::savePicture(&f.navigator, QString("users-%1").arg(width), QSize(width, 800));
        }
        UsersFixture f;
        addStaff(f);
        f.show(QSize(500, 900));
        QTRY_VERIFY(!f.screen->loading());
        qv::test::savePicture(&f.navigator, "users-500", QSize(500, 900));
    }
};

// QTEST_MAIN supplies main() with the application object that widgets need. The .moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestUsersScreen)
#include "test_users_screen.moc"
