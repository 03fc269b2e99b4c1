// The Settings tab's wiring: the sync status the page is handed, the panel following a pass
// run elsewhere or from its own button, the deletion bundle on a computer that is not
// activated, a refused WhatsApp test shown on its page, and the voluntary password change
// over a real staff service.

#include "app/erase_guard.h"
#include "app/settings_tab.h"
#include "app_fixture.h"
#include "async/start.h"
#include "db/state_keys.h"
#include "screens/change_password_screen.h"
#include "screens/delete_clinic_dialog.h"
#include "screens/settings_screen.h"
#include "screens/whatsapp_settings.h"
#include "services/sign_in_throttle.h"
#include "services/staff_fixture.h"
#include "services/staff_service.h"
#include "support/in_view.h"
#include "support/keyboard.h"
#include "support/pictures.h"
#include "sync/sync_client.h"
#include "ui/basic_components.h"
#include "ui/navigator.h"
#include "ui/theme.h"
#include "workspace_fixture.h"

#include "screens/screen_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

using namespace qv;
using screens::SyncStatus;

Q_DECLARE_METATYPE(std::optional<sync::SyncReport>)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

using qv::test::focusedName;

// The program's window showing the workspace of the account; onReopen counts and notes how
// many pages were still open.
struct SettingsWorkspace : qv::test::WorkspaceFixture {
    int reopens = 0;
    int depthAtReopen = -1;
    static QCoro::Task<void> discard(QCoro::Task<ui::PageResult> page) { co_await std::move(page); }

    app::Workspace* open(const db::User& account) {
        window = std::make_unique<app::DoctorApp>(*services);
        workspace = new app::Workspace(
            *services, account, [] {},
            [this] {
                ++reopens;
                depthAtReopen = nav().depth();
            },
            app.scheduler, platform());
        window->navigator().setRoot(workspace);
        window->resize(1280, 900);
        window->show();
        QApplication::setActiveWindow(window.get());
        (void)QTest::qWaitForWindowExposed(window.get());
        workspace->goToTab(app::Workspace::settingsTab);
        return workspace;
    }
    screens::SettingsScreen* page() const { return window->findChild<screens::SettingsScreen*>(); }
};

QCoro::Task<void> syncThrough(app::DoctorServices* services) {
    co_await services->schedule().syncNow();
}

QCoro::Task<std::shared_ptr<services::ClinicDeletion>> noDeletion() {
    co_return std::shared_ptr<services::ClinicDeletion>();
}

} // namespace

class SettingsTabTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        qv::test::useTestPaths();
        ui::qvInstallTheme(*qApp);
    }

    void theStatusComesFromTheRootsValues_data() {
        QTest::addColumn<std::optional<sync::SyncReport>>("report");
        QTest::addColumn<std::optional<qint64>>("lastSyncAt");
        QTest::addColumn<SyncStatus>("status");
        QTest::newRow("before the first pass: the last stored pull, the outbox count")
            << std::optional<sync::SyncReport>() << std::optional<qint64>()
            << SyncStatus{.at = 500, .cursor = 0, .error = std::nullopt, .head = 0, .held = 2, .pending = 7};
        QTest::newRow("after a failed pass: its report")
            << std::optional<sync::SyncReport>(sync::SyncReport{
                   .applied = 1, .cursor = 40, .head = 44, .error = "timed out", .pending = 3, .unsent = 4})
            << std::optional<qint64>(900)
            << SyncStatus{
                   .at = 900, .cursor = 40, .error = "timed out", .head = 44, .held = 2, .pending = 3, .unsent = 4};
    }
    void theStatusComesFromTheRootsValues() {
        QFETCH(std::optional<sync::SyncReport>, report);
        QFETCH(std::optional<qint64>, lastSyncAt);
        QFETCH(SyncStatus, status);
        const SyncStatus made = app::syncStatusOf(report, 500, lastSyncAt, 7, 2);
        QCOMPARE(made.at, status.at);
        QCOMPARE(made.cursor, status.cursor);
        QCOMPARE(made.error, status.error);
        QCOMPARE(made.head, status.head);
        QCOMPARE(made.held, status.held);
        QCOMPARE(made.pending, status.pending);
        QCOMPARE(made.unsent, status.unsent);
    }

    // A pass run from another tab reaches the panel without the page being built again.
    void aPassRunElsewhereReachesThePanel() {
        qv::test::AppFixture f;
        f.makeReady();
        std::unique_ptr<app::DoctorServices> services = f.open();
        QVERIFY(services && services->settings());
        screens::SettingsScreen::Inputs inputs;
        inputs.settings = services->settings();
        inputs.syncNow = []() -> QCoro::Task<void> { co_return; };
        auto* tab = new app::SettingsTab(*services, inputs);
        qv::test::NavigatorWindow window(tab);
        QTRY_VERIFY(tab->findChild<QWidget*>("settings-page"));
        auto* error = tab->findChild<ui::QvFlag*>("sync-error");
        QVERIFY(!error->isVisibleTo(tab));
        QWidget* page = tab->findChild<QWidget*>("settings-page");

        qv::test::waitFor(services->schedule().syncNow(), 30000); // nothing answers at the cloud's address
        QVERIFY(services->schedule().lastReport() && services->schedule().lastReport()->error);
        QVERIFY(error->isVisibleTo(tab));
        QCOMPARE(tab->findChild<QWidget*>("settings-page"), page);
        QVERIFY(!tab->findChild<QLabel*>("sync-last")->text().isEmpty());
    }

    // "Check now" pressed with the keys on a page the person then scrolls to its foot: the
    // pass over the composition ends with the cloud out of reach, and its error shows by the
    // button, which keeps the keyboard.
    void checkNowShowsThePassesErrorByTheButton() {
        qv::test::AppFixture f;
        f.makeReady();
        std::unique_ptr<app::DoctorServices> services = f.open();
        QVERIFY(services && services->settings());
        screens::SettingsScreen::Inputs inputs;
        inputs.settings = services->settings();
        inputs.onChangeMyPassword = [] {};
        inputs.syncNow = [s = services.get()] { return syncThrough(s); };
        auto* tab = new app::SettingsTab(*services, inputs);
        qv::test::NavigatorWindow window(tab, QSize(1000, 360));
        QVERIFY(QTest::qWaitForWindowActive(window.window.get()));
        QTRY_VERIFY(tab->findChild<QWidget*>("settings-page") &&
                    tab->findChild<QWidget*>("settings-page")->isVisible());
        auto* check = tab->findChild<QPushButton*>("sync-check-now");
        // From the control above it, as a person goes down the page.
        auto* change = tab->findChild<QPushButton*>("change-my-password");
        change->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(change, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), check);
        QTest::keyClick(check, Qt::Key_Space);
        QCOMPARE(check->text(), QString("Checking…"));
        QScrollBar* bar = tab->findChild<QScrollArea*>("settings-scroll")->verticalScrollBar();
        bar->setValue(bar->maximum());

        QTRY_VERIFY_WITH_TIMEOUT(check->isEnabled(), 30000);
        auto* error = tab->findChild<ui::QvFlag*>("sync-error");
        QVERIFY(error->isVisible());
        QTRY_COMPARE(focusedName(), QString("sync-check-now"));
        QTRY_VERIFY2(qv::test::wholeInView(check), qPrintable(qv::test::cutOffBy(check)));
        QVERIFY2(qv::test::wholeInView(error), qPrintable(qv::test::cutOffBy(error)));
        f.settleNetwork();
    }

    void withoutAnActivatedComputerTheDeletionSaysSo() {
        const screens::DeleteClinicActions actions = app::deleteClinicActions(noDeletion, "u1", [] {});
        const services::DeletionCodeResult code = qv::test::waitFor(actions.sendCode());
        QCOMPARE(code.reason, std::optional<QString>("This computer is not activated with Vostrel, so there is no "
                                                     "clinic there to delete."));
        QVERIFY(!code.sentTo);
        const services::DeletionResult deleted = qv::test::waitFor(actions.deleteClinic("123456", "SUN", true));
        QVERIFY(!deleted.deleted);
        QCOMPARE(deleted.reason, std::optional<QString>("This computer is not activated."));
        QVERIFY(!deleted.savedTo);
        QVERIFY(!qv::test::waitFor(actions.backupOffered()));
    }

    void theWorkspaceHandsTheCardsToASuperAdministratorOnly_data() {
        QTest::addColumn<QString>("roles");
        QTest::addColumn<bool>("cards");
        QTest::newRow("doctor") << qv::test::kDoctorRoles << false;
        QTest::newRow("super admin") << qv::test::kAdminRoles << true;
        QTest::newRow("corrupt roles") << "SUPER_ADMIN" << false;
    }
    void theWorkspaceHandsTheCardsToASuperAdministratorOnly() {
        QFETCH(QString, roles);
        QFETCH(bool, cards);
        SettingsWorkspace f;
        f.open(f.user(qv::test::kDoctorId, roles));
        QVERIFY(f.page());
        QTRY_VERIFY(f.find("settings-page"));
        QCOMPARE(f.find("whatsapp-card") != nullptr, cards);
        QCOMPARE(f.find("delete-clinic-card") != nullptr, cards);
        QCOMPARE(f.find<QLabel>("settings-clinic-code")->text(), qv::test::kClinic.code);
    }

    // "Send test" from the tab's WhatsApp page reaches the cloud through the composition; the
    // cloud's refusal comes back as the page's problem, never as the notice that WhatsApp
    // accepted the message.
    void aRefusedWhatsAppTestIsThePagesProblem() {
        SettingsWorkspace f;
        // The token of an activated computer, which the cloud calls carry.
        qv::test::waitFor(f.clinic.db.writeState(QString(db::stateKeys::kDeviceToken), QStringLiteral("dt-1"), 1));
        f.open(f.user(qv::test::kDoctorId, qv::test::kAdminRoles));
        QTRY_VERIFY(f.find("open-whatsapp"));
        f.find<QPushButton>("open-whatsapp")->click();
        screens::WhatsAppSettingsScreen* page = nullptr;
        QTRY_VERIFY((page = f.find<screens::WhatsAppSettingsScreen>(QString())) != nullptr && !page->loading());
        QCOMPARE(page->problem(), std::nullopt);
        f.find<QLineEdit>("wa-test-mobile")->setText("9847012345");
        f.find<QPushButton>("wa-test")->click();
        const QString sentence("No test message was sent: WhatsApp messages are switched off for this clinic.");
        QTRY_COMPARE(page->problem(), std::optional<QString>(sentence));
        QCOMPARE(page->notice(), std::nullopt);
        QCOMPARE(f.cloud.requestsTo("POST", "/clinic/whatsapp/test").size(), 1);
        // The switch that puts it right lies far above the sentence: the sentence holds the keyboard.
        QTRY_COMPARE(focusedName(), QString("wa-problem"));
        QTRY_VERIFY(qv::test::wholeInView(f.find<QLabel>("wa-problem")));
    }

    // The clinic deleted from the Settings tab: the computer is wiped, and "OK" closes every
    // page above the workspace before the clinic is opened again.
    void aDeletedClinicClosesEveryPageBeforeStartingOver() {
        SettingsWorkspace f;
        f.cloud.answer("POST", "/clinic/delete/options",
                       qv::test::CloudAnswer::json(QJsonObject{{"backupOffered", false}}));
        // The fixture's clinic is not the stand-in's own, whose code the deletion must name.
        f.cloud.answer("POST", "/clinic/delete", qv::test::CloudAnswer::json(QJsonObject{}));
        qv::test::waitFor(f.clinic.db.writeState(QString(db::stateKeys::kDeviceToken), "dt-1", 1));
        f.open(f.addUser());
        QTRY_VERIFY(f.find("delete-clinic"));
        f.find<QPushButton>("delete-clinic")->click();
        auto* dialog = f.find<screens::DeleteClinicDialog>("delete-clinic-dialog");
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->backupOffered().has_value());
        f.find<QPushButton>("delete-clinic-email")->click();
        QTRY_COMPARE(dialog->step(), screens::DeleteClinicDialog::Step::typeCode);
        QTest::keyClicks(f.find<QLineEdit>("delete-clinic-code"), "123456");
        QTest::keyClicks(f.find<QLineEdit>("delete-clinic-confirm"), qv::test::kClinic.code.toLower());
        f.find<QPushButton>("delete-clinic-go")->click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->step(), screens::DeleteClinicDialog::Step::done, 20000);
        QVERIFY(f.services->computerWipe().began());
        // A page left open above the workspace, under the dialog.
        async::start(SettingsWorkspace::discard(f.nav().push(new QWidget)));
        QVERIFY(f.nav().depth() >= 2);

        dialog->findChild<QPushButton*>("delete-clinic-done")->click();
        QTRY_COMPARE(f.reopens, 1);
        QCOMPARE(f.depthAtReopen, 0);
    }

    void changingOnesOwnPassword() {
        qv::test::StaffFixture f;
        f.account({.id = "u1", .username = "asha"});
        services::StaffService staff{f.db, f.keys, qv::test::kTenant, f.clock, f.writes};
        services::SignInThrottle throttle;
        qv::test::NavigatorWindow window(new QWidget);
        app::openChangeMyPassword(window.nav, app::DeskAccount{&staff, &throttle, f.clock, "u1", "asha"},
                                  QStringLiteral("Sunrise Family Clinic"));
        QCOMPARE(window.nav->depth(), 1);
        auto* screen = qobject_cast<screens::ChangePasswordScreen*>(window.nav->topPage());
        QVERIFY(screen);

        const auto submit = [screen](const QString& current) {
            screen->findChild<QLineEdit*>("old-password")->setText(current);
            screen->findChild<QLineEdit*>("new-password")->setText("brand-new-pass");
            screen->findChild<QLineEdit*>("repeat-password")->setText("brand-new-pass");
            screen->submit();
        };
        submit("not-the-password");
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), qv::test::kPasswordWaitMs);
        QCOMPARE(screen->message(), std::optional<QString>("That current password is not right."));
        QCOMPARE(window.nav->depth(), 1);

        submit(qv::test::kRightPassword);
        QTRY_COMPARE_WITH_TIMEOUT(window.nav->depth(), 0, qv::test::kPasswordWaitMs);
        QCOMPARE(window.nav->currentSnackBar(), QString("Your password is changed."));
        // Recorded as the signed-in user's own act.
        std::optional<db::ClinicalAuditLog> changed;
        QTRY_VERIFY([&] {
            for (const db::ClinicalAuditLog& row : qv::test::waitFor(f.db.select(f.db.clinicalAuditLogs())))
                if (row.action == "auth.password_changed")
                    changed = row;
            return changed.has_value();
        }());
        QCOMPARE(changed->actorUserId, std::optional<QString>("u1"));
        QCOMPARE(changed->entityId, std::optional<QString>("u1"));
    }

    // Whoever finds the desk signed in cannot try the account's passwords on this page faster
    // than at the sign-in: wrong current passwords count in the desk's throttle, and past its
    // limit even the right one is answered the lock's sentence, with the time left, until the
    // wait is over: 30 seconds at first, then doubling to 15 minutes. Another account is not
    // locked.
    void aWrongCurrentPasswordCountsAsAWrongSignIn() {
        using Throttle = services::SignInThrottle;
        qv::test::StaffFixture f;
        f.account({.id = "u1", .username = "asha"});
        services::StaffService staff{f.db, f.keys, qv::test::kTenant, f.clock, f.writes};
        Throttle throttle;
        qv::test::NavigatorWindow window(new QWidget);
        app::openChangeMyPassword(window.nav, app::DeskAccount{&staff, &throttle, f.clock, "u1", "asha"}, std::nullopt);
        auto* screen = qobject_cast<screens::ChangePasswordScreen*>(window.nav->topPage());
        QVERIFY(screen);
        // The page goes once the password is changed.
        const QPointer<screens::ChangePasswordScreen> page(screen);
        const auto submit = [page](const QString& current, const QString& replacement) {
            page->findChild<QLineEdit*>("old-password")->setText(current);
            page->findChild<QLineEdit*>("new-password")->setText(replacement);
            page->findChild<QLineEdit*>("repeat-password")->setText(replacement);
            page->submit();
            if (!QTest::qWaitFor([page] { return !page || !page->busy(); }, qv::test::kPasswordWaitMs))
                return QStringLiteral("(still busy)");
            return page ? page->message().value_or(QString()) : QString();
        };
        const QString wrong = QStringLiteral("That current password is not right.");
        const auto locked = [](const char* wait) {
            return QStringLiteral("Too many attempts. Try again in %1.").arg(wait);
        };
        for (int i = 0; i < Throttle::kFreeRefusals; ++i)
            QCOMPARE(submit(QStringLiteral("guess%1").arg(i), "brand-new-pass"), wrong);
        QCOMPARE(submit(QStringLiteral("guess-more"), "brand-new-pass"), locked("30 seconds"));
        QCOMPARE(submit(qv::test::kRightPassword, "brand-new-pass"), locked("30 seconds"));
        QCOMPARE(window.nav->depth(), 1);
        QVERIFY(!qv::test::savePicture(window.window.get(), "change-my-password-locked", QSize(1000, 800)).isEmpty());
        // Counted under the account alone: another one at this desk is not locked.
        QVERIFY(throttle.lockedOut(QStringLiteral("asha"), std::nullopt, f.now));
        QVERIFY(!throttle.lockedOut(QStringLiteral("mira"), std::nullopt, f.now));

        // One more wrong password as each wait ends: 1, 2, 4, 8 and then 15 minutes.
        for (int refusals = Throttle::kFreeRefusals; refusals < 7; ++refusals) {
            f.now += Throttle::waitAfter(refusals);
            QCOMPARE(submit(QStringLiteral("again%1").arg(refusals), "brand-new-pass"), wrong);
        }
        f.now += 30'000; // 90 s of the 2-minute wait left: whole minutes from a minute on
        QCOMPARE(submit(qv::test::kRightPassword, "brand-new-pass"), locked("2 minutes"));
        f.now += 90'000;
        for (int refusals = 8; refusals <= 10; ++refusals) {
            QCOMPARE(submit(QStringLiteral("again%1").arg(refusals), "brand-new-pass"), wrong);
            if (refusals < 10)
                f.now += Throttle::waitAfter(refusals);
        }
        QCOMPARE(submit(qv::test::kRightPassword, "brand-new-pass"), locked("15 minutes"));

        f.now += Throttle::kLongestWaitMs;
        submit(qv::test::kRightPassword, "brand-new-pass");
        QTRY_COMPARE_WITH_TIMEOUT(window.nav->depth(), 0, qv::test::kPasswordWaitMs);
        QVERIFY(!throttle.lockedOut(QStringLiteral("asha"), std::nullopt, f.now));
    }

    // In the first window's size the page shows its Cancel without scrolling.
    void cancelClosesThePasswordPage() {
        qv::test::StaffFixture f;
        services::StaffService staff{f.db, f.keys, qv::test::kTenant, f.clock, f.writes};
        services::SignInThrottle throttle;
        qv::test::NavigatorWindow window(new QWidget, QSize(1200, 728));
        app::openChangeMyPassword(window.nav, app::DeskAccount{&staff, &throttle, f.clock, "u1", "asha"},
                                  QStringLiteral("Sunrise Clinic"));
        QCOMPARE(window.nav->depth(), 1);
        QVERIFY(!qv::test::savePicture(window.window.get(), "change-my-password-1200x728", QSize(1200, 728)).isEmpty());
        auto* cancel = window.nav->topPage()->findChild<QPushButton*>("change-password-cancel");
        QVERIFY2(qv::test::wholeInView(cancel), qPrintable(qv::test::cutOffBy(cancel)));
        cancel->click();
        QCOMPARE(window.nav->depth(), 0);
    }
};

QTEST_MAIN(SettingsTabTest)
#include "test_settings_tab.moc"
