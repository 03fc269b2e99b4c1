// The root screen over a real composition on a temporary database set up through the
// onboarding service against the stand-in cloud: key recovery and its retry, sign-in and its
// refusals, the forced password change, the first-run pairing step, the reset authorisers,
// starting over from key recovery and where the guarded erase's dialog opens, the reopening of
// the clinic and the password help by e-mail. Pictures of each state are saved.

#include "async/start.h"
#include "focus_checks.h"
#include "root_fixture.h"

#include "app/erase_guard.h"
#include "app/onboarding_host.h"
#include "app/start_pages.h"
#include "db/device_state_store.h"
#include "db/state_keys.h"
#include "screens/change_password_screen.h"
#include "screens/pair_pharmacy_screen.h"
#include "screens/password_help_screen.h"
#include "screens/sign_in_screen.h"
#include "services/sign_in_throttle.h"
#include "support/lan_client.h"
#include "support/pictures.h"
#include "sync/setup_service.h"
#include "ui/async.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>

using namespace qv;
using app::RootScreen;
using Page = app::RootScreen::Page;
using test::CloudAnswer;
using test::kHashWait;
using test::RootFixture;

Q_DECLARE_METATYPE(qv::app::RootScreen::Page)

namespace {

const QString kReconnect = QStringLiteral(
    "This computer could not reach Vostrel. It will keep trying by itself as soon as the internet is back.");

// One sign-in over the LAN on loopback: the status and the sentence the tablet is given.
QPair<int, QString> lanSignIn(int port, const QString& username, const QString& password) {
    const QByteArray body =
        QJsonDocument(QJsonObject{{"username", username}, {"password", password}}).toJson(QJsonDocument::Compact);
    const test::RawReply reply = test::exchangeAsync(
        port, test::requestBytes("POST", "/auth/login", {"Content-Type: application/json"}, body), kHashWait);
    return {reply.status, QJsonDocument::fromJson(reply.body).object().value("message").toString()};
}

// Work on a composition that ends late: a rejoin whose answer the stand-in cloud holds back,
// after which the setup service writes through the composition's database handle.
QCoro::Task<void> rejoinLate(sync::SetupService* setup, std::shared_ptr<bool> landed) {
    try {
        co_await setup->rejoin(test::kClinicEmail);
    } catch (...) {
    }
    *landed = true;
}

// Work of the composition that ends late (clearing the pairing prompt, erasing): the
// stand-in waits on the fake clock.
struct LateWork {
    int started = 0;
    int ended = 0;
    bool fail = false; // ends with an error, which its caller shows
};

QCoro::Task<void> endLate(LateWork* work, async::Scheduler* scheduler) {
    ++work->started;
    co_await scheduler->delay(1000);
    ++work->ended;
    if (work->fail)
        throw std::runtime_error("disk I/O error");
}

} // namespace

class TestRootScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<RootFixture> f;

    // Signs in on the sign-in screen shown now and waits for the answer.
    void signIn(const QString& username, const QString& password) {
        QCOMPARE(f->page(), Page::signIn);
        QPointer<screens::SignInScreen> screen = f->find<screens::SignInScreen>(QStringLiteral("sign-in-screen"));
        QVERIFY(screen);
        f->type(QStringLiteral("sign-in-username"), username);
        f->type(QStringLiteral("sign-in-password"), password);
        screen->submit();
        QTRY_VERIFY_WITH_TIMEOUT(!screen || !screen->busy(), kHashWait);
    }
    // Shows the root past onboarding, with a signed-in page that hands its reopen request to
    // the test.
    void showKeepingReopen(std::function<void()>& reopen) {
        app::RootOptions options;
        options.signedInPage = [&reopen](app::DoctorServices& services, const db::User& user,
                                         std::function<void()> onSignOut, std::function<void()> onReopen) {
            reopen = onReopen;
            return app::signedInPlaceholder(services, user, std::move(onSignOut), std::move(onReopen));
        };
        test::waitFor(f->db.writeState(QString(db::stateKeys::kOnboardingPairingPending), QStringLiteral("no"), 1));
        f->show(options);
    }
    std::optional<QString> signInMessage() {
        auto* screen = f->find<screens::SignInScreen>(QStringLiteral("sign-in-screen"));
        return screen != nullptr ? screen->message() : std::optional<QString>(QStringLiteral("<no sign-in screen>"));
    }
private slots:
    void initTestCase() {
        test::useTestPaths();
        ui::qvInstallTheme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    }
    void init() { f = std::make_unique<RootFixture>(); }
    void cleanup() { f.reset(); }

    // ---- key recovery

    void keyRecoveryRetriesWhileOffline() {
        f->saveIdentity();
        f->cloud.fault("POST", "/activate", test::CloudFault::dropped());
        f->show();
        QCOMPARE(f->page(), Page::keyRecovery);
        auto* page = f->find<app::KeyRecoveryPage>(QStringLiteral("key-recovery-page"));
        QTRY_COMPARE_WITH_TIMEOUT(page->error(), std::optional<QString>(kReconnect), 20000);
        QCOMPARE(f->find<QLabel>(QStringLiteral("recovery-error"))->text(), kReconnect);
        QVERIFY(page->retryPending());
        f->picture(QStringLiteral("root-key-recovery-offline"));
        // The network layer may resend a dropped request by itself: count attempts from here.
        auto attempts = [this] { return f->cloud.requestsTo("POST", "/activate").size(); };
        const qsizetype first = attempts();
        QVERIFY(first >= 1);

        f->scheduler.advance(app::KeyRecoveryPage::kRetryMs - 1);
        QVERIFY(!page->busy());
        QTest::qWait(50);
        QCOMPARE(attempts(), first);
        f->scheduler.advance(1);
        QTRY_VERIFY_WITH_TIMEOUT(attempts() > first, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!page->busy() && page->retryPending(), 20000);
        const qsizetype second = attempts();

        // "Try again" during the wait tries at once and drops the pending retry.
        f->scheduler.advance(5000);
        f->click(QStringLiteral("recovery-retry"));
        QTRY_VERIFY_WITH_TIMEOUT(attempts() > second, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!page->busy(), 20000);
        const qsizetype third = attempts();
        f->scheduler.advance(app::KeyRecoveryPage::kRetryMs - 5000);
        QVERIFY(!page->busy());
        QTest::qWait(50);
        QCOMPARE(attempts(), third);
        f->scheduler.advance(5000);
        QTRY_VERIFY_WITH_TIMEOUT(attempts() > third, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!page->busy(), 20000);
    }

    void keyRecoveryShowsItsWorkAndACloudRefusalStops() {
        f->saveIdentity();
        // Held: the check is under way until the stand-in stops, however slow the machine.
        f->cloud.fault("POST", "/activate", test::CloudFault::held());
        f->show();
        auto* page = f->find<app::KeyRecoveryPage>(QStringLiteral("key-recovery-page"));
        QTRY_VERIFY(page->busy());
        auto* retry = f->find<QPushButton>(QStringLiteral("recovery-retry"));
        QCOMPARE(retry->text(), QStringLiteral("Checking with Vostrel…"));
        QVERIFY(!retry->isEnabled());
        QVERIFY(!f->find<QPushButton>(QStringLiteral("recovery-start-over"))->isEnabled());
        f->picture(QStringLiteral("root-key-recovery-checking"));
        f->cloud.stop(); // the wait ends as a failure: no network

        QTRY_VERIFY_WITH_TIMEOUT(!page->busy(), 20000);
        QCOMPARE(retry->text(), QStringLiteral("Try again"));
        QVERIFY(page->retryPending());
    }

    void keyRecoveryRefusedByTheCloudDoesNotRetry() {
        f->saveIdentity();
        f->cloud.answer("POST", "/activate", CloudAnswer::json(QJsonObject{}));
        f->show();
        auto* page = f->find<app::KeyRecoveryPage>(QStringLiteral("key-recovery-page"));
        QTRY_VERIFY_WITH_TIMEOUT(page->error().has_value() && !page->busy(), 20000);
        QVERIFY(*page->error() != kReconnect);
        QVERIFY(!page->retryPending());
        f->scheduler.advance(60'000);
        QVERIFY(!page->busy());
        QTest::qWait(50);
        QCOMPARE(f->cloud.requestsTo("POST", "/activate").size(), 1);
        f->picture(QStringLiteral("root-key-recovery-refused"));
    }

    void keyRecoveryThatSucceedsReopensAtSignIn() {
        f->saveIdentity();
        f->show();
        const QPointer<app::RootScreen> first(f->root());
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), Page::signIn, 30000);
        QVERIFY(f->root() != first);
        QVERIFY(&f->current() != f->services.get());
        QVERIFY(!f->current().notReady().has_value());
    }

    void startingOverFromKeyRecoveryIsGuardedAndForgetsTheClinic() {
        f->activate();
        // The keys go missing: recovery, whose cloud cannot be reached.
        f->keyStore = std::make_shared<keystore::MemoryClinicalKeyStore>();
        f->cloud.fault("POST", "/activate", test::CloudFault::dropped());
        f->show();
        QCOMPARE(f->page(), Page::keyRecovery);
        auto* page = f->find<app::KeyRecoveryPage>(QStringLiteral("key-recovery-page"));
        QTRY_VERIFY_WITH_TIMEOUT(page->error().has_value() && !page->busy(), 20000);
        f->click(QStringLiteral("recovery-start-over"));
        app::EraseGuardDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = f->find<app::EraseGuardDialog>(QStringLiteral("erase-dialog"))) != nullptr);
        QCOMPARE(dialog->title(), QStringLiteral("Set this computer up again?"));
        QCOMPARE(f->find<QPushButton>(QStringLiteral("erase-keep"))->text(), QStringLiteral("Keep waiting"));
        f->picture(QStringLiteral("root-start-over-dialog"));

        f->fillErase(QStringLiteral("asha"), QStringLiteral("wrong"), QStringLiteral("x"));
        dialog->confirm();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->error().has_value(), kHashWait);
        QVERIFY(test::waitFor(db::DeviceStateStore(f->db, [] { return qint64(1); }).identity()).has_value());

        const QString code = test::waitFor(db::DeviceStateStore(f->db, [] { return qint64(1); }).identity())->code;
        f->fillErase(QStringLiteral("asha"), QStringLiteral("secret1"), code);
        dialog->confirm();
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), Page::onboarding, kHashWait);
        QVERIFY(!test::waitFor(db::DeviceStateStore(f->db, [] { return qint64(1); }).identity()).has_value());
        // Onboarding starts from the welcome, not from the code step of the old registration.
        auto* host = qobject_cast<app::OnboardingHost*>(f->root()->current());
        QVERIFY(host != nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(host->page(), app::OnboardingHost::Page::welcome, 30000);
    }

    // Starting over from key recovery forgets the old clinic itself, not only its identity:
    // after another clinic is set up, nothing of the first is in the file or reaches the cloud,
    // and its accounts cannot sign in.
    void startingOverLeavesNothingOfTheOldClinic() {
        // The stand-in cloud gives both clinics' first accounts the same id, so the old clinic
        // is told apart by its administrator's username and its receipt.
        f->activate();
        // A receipt file the old clinic wrote, named by a receipts row.
        QDir().mkpath(f->folder.file(QStringLiteral("receipts")));
        const QString receiptName = QStringLiteral("rcpt-0123456789abcdef01234567.txt");
        const QString receiptPath = f->folder.file(QStringLiteral("receipts/") + receiptName);
        {
            QFile file(receiptPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("RECEIPT");
        }
        test::waitFor(f->db.rawStatement(QStringLiteral("PRAGMA foreign_keys = OFF")));
        test::waitFor(f->db.rawStatement(
            QStringLiteral("INSERT INTO receipts(tenant_id, updated_at, id, bill_id, format, sha256, bytes, "
                           "storage_key, created_at) SELECT tenant_id, 1, 'rcpt-0123456789abcdef01234567', 'bill-1', "
                           "'THERMAL_80', 'x', 7, '%1', 1 FROM clinics LIMIT 1")
                .arg(receiptName)));
        test::waitFor(f->db.rawStatement(QStringLiteral("PRAGMA foreign_keys = ON")));

        f->keyStore = std::make_shared<keystore::MemoryClinicalKeyStore>();
        f->cloud.fault("POST", "/activate", test::CloudFault::dropped());
        f->show();
        QCOMPARE(f->page(), Page::keyRecovery);
        auto* page = f->find<app::KeyRecoveryPage>(QStringLiteral("key-recovery-page"));
        QTRY_VERIFY_WITH_TIMEOUT(page->error().has_value() && !page->busy(), 20000);
        f->click(QStringLiteral("recovery-start-over"));
        app::EraseGuardDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = f->find<app::EraseGuardDialog>(QStringLiteral("erase-dialog"))) != nullptr);
        f->fillErase(QStringLiteral("asha"), QStringLiteral("secret1"), f->current().identity()->code);
        dialog->confirm();
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), Page::onboarding, kHashWait);
        QVERIFY(!QFile::exists(receiptPath));
        QCOMPARE(f->clinicRowCounts().mid(0, 4), (QList<qint64>{0, 0, 0, 0}));

        auto* host = qobject_cast<app::OnboardingHost*>(f->root()->current());
        QVERIFY(host != nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(host->page(), app::OnboardingHost::Page::welcome, 30000);

        // Clinic B, with an administrator of its own, signing in and syncing.
        f->cloud.reset("POST", "/activate");
        qv::test::settleJobs(f->db);
        QTest::qWait(20);
        f->window.reset();
        f->services.reset();
        {
            const std::unique_ptr<app::DoctorServices> b = f->open();
            test::waitFor(b->setup().registerClinic(QStringLiteral("Lakeside Clinic"), QStringLiteral("desk@lake.in")),
                          30000);
            test::waitFor(b->setup().verifyAndActivate(QStringLiteral("lake pass 1"), QStringLiteral("ravi"),
                                                       QStringLiteral("123456")),
                          kHashWait);
        }
        f->show();
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), Page::signIn, 30000);
        signIn(QStringLiteral("asha"), QStringLiteral("secret1"));
        QCOMPARE(f->page(), Page::signIn);
        QVERIFY(signInMessage().has_value());
        signIn(QStringLiteral("ravi"), QStringLiteral("lake pass 1"));
        QVERIFY(f->page() != Page::signIn);
        test::waitFor(f->current().schedule().syncNow(), 30000);

        db::ClinicDatabase& db = f->db;
        for (const db::User& user : test::waitFor(db.select(db.users())))
            QCOMPARE(user.username, QStringLiteral("ravi"));
        QCOMPARE(test::waitFor(db.count(db.clinics())), 1);
        QCOMPARE(test::waitFor(db.count(db.receipts())), 0);
        const QString atTheCloud = QString::fromUtf8(QJsonDocument(f->cloud.storedChanges()).toJson());
        QVERIFY(atTheCloud.contains(QStringLiteral("ravi")));
        QVERIFY(!f->cloud.requestsTo("POST", "/sync").isEmpty());
        for (const QByteArray& old : {QByteArray("\"asha\""), QByteArray("rcpt-0123456789abcdef01234567")}) {
            QVERIFY(!atTheCloud.toUtf8().contains(old));
            for (const test::RecordedRequest& push : f->cloud.requestsTo("POST", "/sync"))
                QVERIFY(!push.body.contains(old));
        }
    }

    // ---- signing in

    void signInRefusals_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("wrong password") << "asha"
                                        << "Username or password is incorrect.";
        QTest::newRow("disabled") << "mira"
                                  << "This account has been disabled. Ask your clinic administrator.";
        QTest::newRow("not on this device")
            << ""
            << "No account has reached this computer yet, so nobody can sign in here. Accounts come down with "
               "the clinic’s records from Vostrel; if this clinic never finished setting up, choose “Set up a new "
               "clinic” to start over.";
        QTest::newRow("pharmacy only") << "pooja"
                                       << "This account is for the pharmacy counter. Sign in on the pharmacy app, "
                                          "or ask your clinic administrator for a doctor account.";
    }
    void signInRefusals() {
        QFETCH(QString, username);
        QFETCH(QString, sentence);
        if (username.isEmpty()) {
            f->makeReady(); // a clinic whose accounts have not arrived yet
        } else {
            f->activate();
            f->show();
            f->addAccount(QStringLiteral("Mira Shah"), QStringLiteral("mira"), {domain::Role::doctor},
                          QStringLiteral("doctor1"));
            test::waitFor(f->staff().setActive(services::AuditContext{f->idOf(QStringLiteral("asha")), std::nullopt},
                                               f->idOf(QStringLiteral("mira")), false));
            f->addAccount(QStringLiteral("Pooja Rao"), QStringLiteral("pooja"), {domain::Role::pharmacist},
                          QStringLiteral("doctor1"));
        }
        f->show();
        const int auditBefore = f->auditRows().size();
        signIn(username.isEmpty() ? QStringLiteral("asha") : username,
               username == QStringLiteral("asha") ? QStringLiteral("nope1") : QStringLiteral("doctor1"));
        QCOMPARE(signInMessage(), std::optional<QString>(sentence));
        QCOMPARE(f->page(), Page::signIn);
        QVERIFY(!f->root()->user().has_value());
        qv::test::settleJobs(f->db);
        QTest::qWait(50);
        QCOMPARE(f->auditRows().size(), auditBefore);
        if (username == QStringLiteral("pooja"))
            f->picture(QStringLiteral("root-sign-in-refused"));
    }

    // The desk counts passwords as the tablets' sign-in does: the same answers at the same
    // times, on the same clock, for one name typed at this computer and over the LAN. A locked
    // name is answered the lock sentence whatever the password, so a pharmacist's right
    // password is not given away by the pharmacy-counter sentence. The desk's lock sentence
    // names the time left; the tablets' keeps its own words.
    void signInIsThrottledAsOverTheLan_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password"); // the right one
        QTest::newRow("doctor") << "asha"
                                << "secret1";
        QTest::newRow("pharmacist") << "pooja"
                                    << "pharma1";
    }
    void signInIsThrottledAsOverTheLan() {
        QFETCH(QString, username);
        QFETCH(QString, password);
        f->activate();
        f->show();
        f->addAccount(QStringLiteral("Pooja Rao"), QStringLiteral("pooja"), {domain::Role::pharmacist},
                      QStringLiteral("pharma1"));
        const int port = *f->current().lanServing().lanPort();
        using Throttle = services::SignInThrottle;
        const QString wrong = QStringLiteral("Username or password is incorrect.");
        const auto locked = [](const char* wait) {
            return QStringLiteral("Too many attempts. Try again in %1.").arg(wait);
        };
        const QString lanLocked = QStringLiteral("Too many attempts. Wait a little and try again.");
        const QString right = username == QStringLiteral("pooja")
                                  ? QStringLiteral("This account is for the pharmacy counter. Sign in on the pharmacy "
                                                   "app, or ask your clinic administrator for a doctor account.")
                                  : QString(); // signed in

        struct Step {
            qint64 waitMs; // on the shared clock, before the attempt
            bool rightPassword;
            bool turnedAway;
            QString desk;  // the desk's sentence; empty: signed in
            int lanStatus; // what the tablet gets; 0: not asked (the server's clock is the wall's)
        };
        QList<Step> steps;
        for (int i = 0; i < Throttle::kFreeRefusals; ++i)
            steps.append({0, false, false, wrong, 401});
        steps.append({0, false, true, locked("30 seconds"), 429});
        steps.append({0, true, true, locked("30 seconds"), 429});                        // right while locked
        steps.append({Throttle::kFirstWaitMs - 1, true, true, locked("1 second"), 429}); // a moment before the end
        steps.append({1, false, false, wrong, 0});            // the lock is over: checked again
        steps.append({0, true, true, locked("1 minute"), 0}); // locked anew, for longer
        steps.append({30'000, true, true, locked("30 seconds"), 0});
        steps.append({Throttle::waitAfter(Throttle::kFreeRefusals + 1) - 30'001, true, true, locked("1 second"), 0});
        steps.append({1, true, false, right, 0}); // after the lock

        // The LAN server's own use of the policy, on the shared clock, for the timed steps.
        Throttle lanPolicy;
        for (int i = 0; i < steps.size(); ++i) {
            const Step& step = steps.at(i);
            f->scheduler.advance(step.waitMs);
            const QString typed = step.rightPassword ? password : QStringLiteral("guess") + QString::number(i);
            const QString where = QStringLiteral("step %1").arg(i);
            std::optional<Throttle::Attempt> modelled =
                lanPolicy.begin(username, QStringLiteral("127.0.0.1"), f->scheduler.now());
            QVERIFY2(modelled.has_value() != step.turnedAway, qPrintable(where));
            if (modelled && step.rightPassword)
                modelled->succeeded();
            else if (modelled)
                modelled->refused(f->scheduler.now());
            if (step.lanStatus != 0) {
                const QPair<int, QString> lan = lanSignIn(port, username, typed);
                QVERIFY2(lan.first == step.lanStatus, qPrintable(where + ": " + QString::number(lan.first)));
                // Every refusal is worded alike on both sides, but for the desk's time left.
                QCOMPARE(lan.second, step.turnedAway ? lanLocked : step.desk);
            }
            signIn(username, typed);
            const QString desk = f->page() == Page::signIn ? signInMessage().value_or(QString()) : QString();
            QVERIFY2(desk == step.desk, qPrintable(where + ": " + desk));
        }
    }

    // One account's wrong passwords lock that account alone at this desk, and neither the
    // lock nor its doubling ends with the program: the composition built again as a start
    // builds it (with a throttle of its own) still turns the right password away.
    void aDeskLockIsTheAccountsAndOutlastsARestart() {
        using Throttle = services::SignInThrottle;
        f->activate();
        f->show();
        f->addAccount(QStringLiteral("Mira Shah"), QStringLiteral("mira"), {domain::Role::doctor},
                      QStringLiteral("doctor1"));
        const QString wrong = QStringLiteral("Username or password is incorrect.");
        const QString locked = QStringLiteral("Too many attempts. Try again in 30 seconds.");
        for (int i = 0; i < Throttle::kFreeRefusals; ++i) {
            signIn(QStringLiteral("asha"), QStringLiteral("guess%1").arg(i));
            QCOMPARE(signInMessage(), std::optional<QString>(wrong));
        }
        signIn(QStringLiteral("asha"), QStringLiteral("secret1"));
        QCOMPARE(signInMessage(), std::optional<QString>(locked));
        // The administrator is locked out; the next doctor at the desk is not.
        signIn(QStringLiteral("mira"), QStringLiteral("doctor1"));
        QVERIFY(f->page() != Page::signIn);
        QCOMPARE(f->root()->user()->username, QStringLiteral("mira"));

        f->show(); // a restart
        signIn(QStringLiteral("asha"), QStringLiteral("secret1"));
        QCOMPARE(signInMessage(), std::optional<QString>(locked));
        // The wait over, one more wrong password locks for twice as long, over a restart too.
        f->scheduler.advance(Throttle::kFirstWaitMs);
        signIn(QStringLiteral("asha"), QStringLiteral("guess-again"));
        QCOMPARE(signInMessage(), std::optional<QString>(wrong));
        f->show();
        f->scheduler.advance(Throttle::waitAfter(Throttle::kFreeRefusals + 1) - 1);
        signIn(QStringLiteral("asha"), QStringLiteral("secret1"));
        QCOMPARE(signInMessage(), std::optional<QString>(QStringLiteral("Too many attempts. Try again in 1 second.")));
        f->scheduler.advance(1);
        signIn(QStringLiteral("asha"), QStringLiteral("secret1"));
        QVERIFY(f->page() != Page::signIn);
        // Signed in, the run is cleared: kept as none after the next start too.
        QTRY_COMPARE(f->readState(db::stateKeys::kAuthDeskRefusals), std::optional<QString>(QStringLiteral("{}")));
    }

    // A temporary password leads to the forced change; leaving it signs out without a row.
    // A change leads on to the pairing prompt once; "Continue" past it is remembered.
    void temporaryPasswordForcedChangeAndPairingOnce() {
        f->activate();
        f->show();
        const QString temporary =
            f->addAccount(QStringLiteral("Mira Shah"), QStringLiteral("mira"), {domain::Role::doctor});
        const QString miraId = f->idOf(QStringLiteral("mira"));
        f->picture(QStringLiteral("root-sign-in"));

        signIn(QStringLiteral("mira"), temporary);
        QCOMPARE(f->page(), Page::passwordChange);
        QCOMPARE(f->root()->user()->id, miraId);
        QTRY_VERIFY(f->auditActions().contains(QStringLiteral("auth.signed_in")));
        f->picture(QStringLiteral("root-forced-change"));
        f->click(QStringLiteral("change-password-sign-out"));
        QCOMPARE(f->page(), Page::signIn);
        qv::test::settleJobs(f->db);
        QTest::qWait(50);
        QVERIFY(!f->auditActions().contains(QStringLiteral("auth.signed_out")));

        signIn(QStringLiteral("mira"), temporary);
        QCOMPARE(f->page(), Page::passwordChange);
        auto* change = f->find<screens::ChangePasswordScreen>(QStringLiteral("change-password-screen"));
        f->type(QStringLiteral("old-password"), temporary);
        f->type(QStringLiteral("new-password"), QStringLiteral("  mira pass 1 "));
        f->type(QStringLiteral("repeat-password"), QStringLiteral("  mira pass 1 "));
        change->submit();
        // A doctor who may not change the clinic's settings is not shown the pairing step: a
        // sentence says who pairs, and the prompt stays for an administrator.
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), Page::signedIn, kHashWait);
        QCOMPARE(f->window->navigator().currentSnackBar(), RootScreen::pairedByAdministratorSentence());
        QVERIFY(f->find<screens::PairPharmacyScreen>(QString()) == nullptr);
        QCOMPARE(f->readState(db::stateKeys::kOnboardingPairingPending), std::optional<QString>(QStringLiteral("yes")));
        f->picture(QStringLiteral("root-pairing-for-administrator"));
        f->click(QStringLiteral("signed-in-sign-out"));
        QCOMPARE(f->page(), Page::signIn);

        signIn(QStringLiteral("asha"), QStringLiteral("secret1"));
        QCOMPARE(f->page(), Page::pairing);
        QVERIFY(f->find<screens::PairPharmacyScreen>(QString()) != nullptr);
        f->picture(QStringLiteral("root-pairing"));
        f->click(QStringLiteral("pair-skip"));
        QTRY_COMPARE(f->page(), Page::signedIn);
        QCOMPARE(f->readState(db::stateKeys::kOnboardingPairingPending), std::optional<QString>(QStringLiteral("no")));
        f->picture(QStringLiteral("root-signed-in"));

        f->click(QStringLiteral("signed-in-sign-out"));
        QCOMPARE(f->page(), Page::signIn);
        QTRY_VERIFY(f->auditActions().contains(QStringLiteral("auth.signed_out")));
        // The new password as typed, spaces and all; the prompt is not shown again.
        signIn(QStringLiteral("mira"), QStringLiteral("  mira pass 1 "));
        QCOMPARE(f->page(), Page::signedIn);
    }

    // Whom the first-run pairing step is for: the code, the QR, a new code and skipping it
    // belong to an account that manages the clinic's settings.
    void thePairingStepIsForWhoManagesTheClinicsSettings_data() {
        QTest::addColumn<bool>("pairs");
        QTest::newRow("doctor only") << false;
        QTest::newRow("super admin") << true;
    }
    void thePairingStepIsForWhoManagesTheClinicsSettings() {
        QFETCH(bool, pairs);
        const QList<domain::Role> roles{pairs ? domain::Role::superAdmin : domain::Role::doctor};
        f->activate();
        f->show();
        f->addAccount(QStringLiteral("Mira Shah"), QStringLiteral("mira"), roles, QStringLiteral("mira pass 1"));
        const int codeRequests = f->cloud.requestsTo("POST", "/pairing/codes").size();
        signIn(QStringLiteral("mira"), QStringLiteral("mira pass 1"));
        QCOMPARE(f->page(), pairs ? Page::pairing : Page::signedIn);
        QCOMPARE(f->find<screens::PairPharmacyScreen>(QString()) != nullptr, pairs);
        QCOMPARE(f->find<QWidget>(QStringLiteral("pair-skip")) != nullptr, pairs);
        if (!pairs) {
            QCOMPARE(f->window->navigator().currentSnackBar(), RootScreen::pairedByAdministratorSentence());
            f->settleNetwork();
            QTest::qWait(50);
            // No code was fetched for this account, and the prompt waits for an administrator.
            QCOMPARE(f->cloud.requestsTo("POST", "/pairing/codes").size(), codeRequests);
            QCOMPARE(f->readState(db::stateKeys::kOnboardingPairingPending),
                     std::optional<QString>(QStringLiteral("yes")));
        }
    }

    void thePairingStepOffersThePharmacistsLoginToAnAdministrator() {
        f->activate();
        f->show();
        signIn(QStringLiteral("asha"), QStringLiteral("secret1"));
        QCOMPARE(f->page(), Page::pairing);
        auto* pairing = f->find<screens::PairPharmacyScreen>(QString());
        QVERIFY(pairing != nullptr);
        QCOMPARE(f->root()->user()->username, QStringLiteral("asha"));
    }

    // The first-run pairing step opens with the keyboard on its first control, ringed, and Tab
    // goes on in reading order: the code's own button before the footer under it.
    void thePairingStepTakesTheKeyboardInReadingOrder() {
        QGuiApplication::styleHints()->setCursorFlashTime(0);
        f->activate();
        f->show({}, QSize(1200, 800));
        QApplication::setActiveWindow(f->window.get());
        QVERIFY(QTest::qWaitForWindowActive(f->window.get()));
        signIn(QStringLiteral("asha"), QStringLiteral("secret1"));
        QCOMPARE(f->page(), Page::pairing);
        auto* pairing = f->find<screens::PairPharmacyScreen>(QString());
        QVERIFY(pairing != nullptr);
        QTRY_VERIFY2(test::inside(pairing, QApplication::focusWidget()),
                     qPrintable(test::nameOf(QApplication::focusWidget())));
        QWidget* window = f->window.get();
        // The internet code arrives: its button is enabled above the footer.
        QWidget* fetch = f->find<QWidget>(QStringLiteral("pair-fetch-code"));
        QVERIFY(fetch);
        QTRY_VERIFY_WITH_TIMEOUT(fetch->isEnabled(), 30000);
        QWidget* arrival = QApplication::focusWidget();
        QVERIFY2(test::isControl(arrival), qPrintable(test::nameOf(arrival)));
        QVERIFY(test::pictureOf(window).save(test::picturesFolder() + QStringLiteral("/pairing-on-arrival.png")));
        // The step keeps looking for tablets: its ring is checked where it lies.
        test::checkRing(window, arrival, false);
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
        QWidget* next = QApplication::focusWidget();
        QVERIFY2(test::inside(pairing, next) && test::isControl(next), qPrintable(test::nameOf(next)));
        QVERIFY(test::pictureOf(window).save(test::picturesFolder() + QStringLiteral("/pairing-after-one-tab.png")));
        test::walkStops(window, pairing, arrival, QStringLiteral("walk-pairing"), false);
    }

    // Work the root or one of its pages started goes on without them when the window closes
    // while it waits: when the wait ends, nothing of the page is touched (ASan reports a page
    // used after it was freed), and the work's own side ends as it would.
    void workWaitingWhenTheWindowClosesIsLeftAlone_data() {
        QTest::addColumn<QString>("work");
        QTest::newRow("finishing the pairing step") << "pairing";
        QTest::newRow("recovering the keys") << "key recovery";
        QTest::newRow("erasing the computer") << "erase";
    }
    void workWaitingWhenTheWindowClosesIsLeftAlone() {
        QFETCH(QString, work);
        LateWork late;
        async::Scheduler* scheduler = &f->scheduler;
        if (work == QStringLiteral("pairing") || work == QStringLiteral("erase")) {
            f->activate();
            app::RootOptions options;
            options.actions.clearPairingPrompt = [&late, scheduler](app::DoctorServices&) {
                return endLate(&late, scheduler);
            };
            options.actions.wipeForNewClinic = [&late, scheduler](app::DoctorServices&, app::UnsentChanges) {
                return endLate(&late, scheduler);
            };
            f->show(std::move(options));
            if (work == QStringLiteral("pairing")) {
                signIn(QStringLiteral("asha"), QStringLiteral("secret1"));
                QCOMPARE(f->page(), Page::pairing);
                f->click(QStringLiteral("pair-skip"));
            } else {
                late.fail = true;
                app::EraseGuardDialog* dialog = f->openEraseDialog();
                f->fillErase(QStringLiteral("asha"), QStringLiteral("secret1"), f->current().identity()->code);
                dialog->confirm();
            }
            QTRY_COMPARE_WITH_TIMEOUT(late.started, 1, kHashWait);
            f->window.reset();
            f->scheduler.advance(1000);
            QTRY_COMPARE(late.ended, 1);
        } else {
            f->saveIdentity();
            f->cloud.fault("POST", "/activate", test::CloudFault::held());
            f->show();
            QPointer<app::KeyRecoveryPage> page = f->find<app::KeyRecoveryPage>(QStringLiteral("key-recovery-page"));
            QTRY_VERIFY(page->busy());
            QTRY_VERIFY_WITH_TIMEOUT(!f->cloud.requestsTo("POST", "/activate").isEmpty(), 20000);
            f->window.reset();
            QVERIFY(page.isNull());
            f->cloud.stop(); // the wait ends as a failure: no network
            f->settleNetwork();
        }
        test::settleJobs(f->db);
        QTest::qWait(50);
    }

    void resetAuthorisersAreManagersByLastSeen() {
        f->activate();
        f->show();
        f->addAccount(QStringLiteral("Ravi Kumar"), QStringLiteral("ravi"), {domain::Role::superAdmin},
                      QStringLiteral("admin11"));
        f->addAccount(QStringLiteral("Mira Shah"), QStringLiteral("mira"), {domain::Role::doctor},
                      QStringLiteral("doctor1"));
        f->addAccount(QStringLiteral("Dev Patel"), QStringLiteral("dev"), {domain::Role::doctor},
                      QStringLiteral("doctor1"));
        f->addAccount(QStringLiteral("Kiran Iyer"), QStringLiteral("kiran"), {domain::Role::superAdmin},
                      QStringLiteral("admin11"));
        auto set = [this](const QString& username, std::optional<qint64> lastSeen, const QString& granted,
                          const QString& revoked) {
            db::UsersCompanion c;
            c.lastSeenAt = lastSeen;
            c.granted = granted;
            c.revoked = revoked;
            test::waitFor(f->db.update(f->db.users(), c, f->db.users().id.eq(f->idOf(username))));
        };
        set(QStringLiteral("asha"), 100, QStringLiteral("[]"), QStringLiteral("[]"));
        set(QStringLiteral("ravi"), 300, QStringLiteral("[]"), QStringLiteral("[]"));
        set(QStringLiteral("mira"), 200, QStringLiteral("[\"MANAGE_USERS\"]"), QStringLiteral("[]")); // a grant counts
        set(QStringLiteral("dev"), 400, QStringLiteral("[]"), QStringLiteral("[]"));
        set(QStringLiteral("kiran"), 500, QStringLiteral("[]"), QStringLiteral("[\"MANAGE_USERS\"]")); // revoked
        // A fresh root reads them once.
        f->show();
        const QList<screens::ResetAuthoriser> expected{{QStringLiteral("Ravi Kumar"), QStringLiteral("Super admin")},
                                                       {QStringLiteral("Mira Shah"), QStringLiteral("Doctor")},
                                                       {QStringLiteral("Asha"), QStringLiteral("Super admin")}};
        QTRY_COMPARE(f->root()->authorisers().size(), 3);
        QCOMPARE(f->root()->authorisers()[0], expected[0]);
        QCOMPARE(f->root()->authorisers()[1], expected[1]);
        QCOMPARE(f->root()->authorisers()[2].roleLabel, expected[2].roleLabel);
    }

    // ---- the guarded erase (its refusals and outcomes are tested beside the dialog)

    // Opened from the sign-in page in a laptop's window, the dialog shows the start of its
    // warning, though its first field takes the focus as it opens (in the lower window, below
    // the dialog's fold). The suite also runs it in a real window on an X server, where the
    // window's activation comes after the focus and once scrolled the dialog down to it.
    void theEraseDialogOpensAtTheTopOfItsText_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1366x768") << QSize(1366, 768);
        QTest::newRow("1366x460") << QSize(1366, 460);
    }
    void theEraseDialogOpensAtTheTopOfItsText() {
        QFETCH(QSize, size);
        f->activate();
        f->show({}, size);
        QTRY_VERIFY(f->find<QPushButton>(QStringLiteral("sign-in-new-clinic")) != nullptr);
        // Asked of the window system as a person's click would: under a real X server the
        // window is active only once the server says so.
        f->window->activateWindow();
        QApplication::setActiveWindow(f->window.get());
        QVERIFY(QTest::qWaitForWindowActive(f->window.get()));
        app::EraseGuardDialog* dialog = f->openEraseDialog();
        QVERIFY(dialog != nullptr);
        // Made active again if anything took that away meanwhile.
        QTest::qWait(200);
        if (!f->window->isActiveWindow()) {
            f->window->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(f->window.get()));
        }
        QTRY_COMPARE(QApplication::focusWidget(), f->find<QLineEdit>(QStringLiteral("erase-username")));
        QTest::qWait(100);
        auto* scroll = dialog->findChild<QScrollArea*>();
        QVERIFY(scroll != nullptr);
        QCOMPARE(scroll->verticalScrollBar()->value(), 0);
        QLabel* warning = nullptr;
        for (QLabel* label : scroll->widget()->findChildren<QLabel*>())
            if (label->text().startsWith(QStringLiteral("This removes ")))
                warning = label;
        QVERIFY(warning != nullptr);
        QVERIFY(warning->mapTo(scroll->viewport(), QPoint(0, 0)).y() >= 0);
        QVERIFY(!test::savePicture(f->window.get(), QStringLiteral("root-erase-dialog-%1").arg(size.height()), size)
                     .isEmpty());
    }

    // The signed-in page asks for a reopen (after the clinic was deleted elsewhere): a
    // composition that cannot be made says so and offers to try again.
    void aFailedReopenOffersToTryAgain() {
        f->activate();
        std::function<void()> reopen;
        showKeepingReopen(reopen);
        signIn(QStringLiteral("asha"), QStringLiteral("secret1"));
        QCOMPARE(f->page(), Page::signedIn);
        QVERIFY(reopen);

        test::waitFor(f->db.rawStatement(QStringLiteral("ALTER TABLE device_state RENAME TO device_state_away")));
        reopen();
        QCOMPARE(f->page(), Page::reopening);
        const QPointer<app::RootScreen> failed(f->root());
        const QPointer<app::ReopeningPage> reopening(qobject_cast<app::ReopeningPage*>(f->root()->current()));
        QVERIFY(reopening);
        QVERIFY(!f->root()->user().has_value());
        QTRY_VERIFY_WITH_TIMEOUT(reopening->failure().has_value(), 20000);
        QCOMPARE(f->find<QLabel>(QStringLiteral("failure-text"))->text(), *reopening->failure());
        f->picture(QStringLiteral("root-reopen-failed"));

        test::waitFor(f->db.rawStatement(QStringLiteral("ALTER TABLE device_state_away RENAME TO device_state")));
        f->click(QStringLiteral("failure-retry"));
        QVERIFY(!reopening->failure().has_value());
        QTRY_VERIFY_WITH_TIMEOUT(f->root() != failed, 30000);
        QCOMPARE(f->page(), Page::signIn);
    }

    // Each reopen hands the window a fresh root over a fresh composition in place of the old
    // ones: one root stays under the window however often the clinic reopens, and a replaced
    // composition goes once the work still running on it has ended, not under it.
    void reopeningReplacesTheRootAndItsComposition() {
        f->activate();
        std::function<void()> reopen;
        showKeepingReopen(reopen);
        constexpr int kLastRound = 2;
        for (int round = 0; round <= kLastRound; ++round) {
            signIn(QStringLiteral("asha"), QStringLiteral("secret1"));
            QCOMPARE(f->page(), Page::signedIn);
            const QPointer<RootScreen> before(f->root());
            const QPointer<app::DoctorServices> replaced(&f->current());
            // The first composition is the fixture's; the window owns every later one.
            const bool ownedByWindow = replaced.data() != f->services.get();
            QCOMPARE(ownedByWindow, round > 0);
            auto landed = std::make_shared<bool>(false);
            if (round == kLastRound) {
                // Held until the reopen has ended and the replaced composition waits for it.
                f->cloud.fault("POST", "/rejoin", test::CloudFault::held());
                async::start(rejoinLate(&replaced->setup(), landed));
            }

            reopen();
            QTRY_VERIFY_WITH_TIMEOUT(f->root() != before, 30000);
            QCOMPARE(f->page(), Page::signIn);
            QVERIFY(&f->current() != replaced.data());
            QTRY_VERIFY(before.isNull());
            QCOMPARE(f->window->findChildren<RootScreen*>().size(), 1);
            QCOMPARE(f->window->findChildren<app::ReopeningPage*>().size(), 0);

            if (round == kLastRound) {
                QVERIFY2(!*landed, "the cloud answered the rejoin before the reopen ended");
                QTest::qWait(4 * app::DoctorApp::kRetireCheckMs);
                QVERIFY(replaced);
                QCOMPARE(f->window->retiring(), 1);
                f->cloud.releaseHeld();
                QTRY_VERIFY_WITH_TIMEOUT(*landed, 30000);
                QVERIFY(test::waitFor(f->db.readState(QString(db::stateKeys::kSetupPendingRejoin))).has_value());
            }
            if (ownedByWindow)
                QTRY_VERIFY_WITH_TIMEOUT(replaced.isNull(), 20000);
            else
                QVERIFY(replaced);
            QTRY_COMPARE(f->window->retiring(), 0);
        }
    }

    // A clinic that serves its tablets serves them again after a reopen, on the port they
    // know: the replaced composition lets the port go before the new one listens on it, and
    // no longer listens itself.
    void aReopenedClinicServesItsTabletsOnTheSamePort() {
        f->activate();
        std::function<void()> reopen;
        showKeepingReopen(reopen);
        const std::optional<int> port = f->current().lanServing().lanPort();
        QVERIFY(port.has_value());
        signIn(QStringLiteral("asha"), QStringLiteral("secret1"));
        QCOMPARE(f->page(), Page::signedIn);
        const QPointer<RootScreen> before(f->root());
        app::DoctorServices* replaced = f->services.get();

        reopen();
        QTRY_VERIFY_WITH_TIMEOUT(f->root() != before, 30000);
        QVERIFY(&f->current() != replaced);
        QCOMPARE(f->current().lanServing().lanPort(), port);
        QVERIFY(!replaced->lanServing().lanPort());
        const test::RawReply health = test::exchangeAsync(*port, test::requestBytes("GET", "/health"));
        QCOMPARE(health.status, 200);
        QCOMPARE(QJsonDocument::fromJson(health.body).object().value("service").toString(),
                 QStringLiteral("quorvanta-doctor"));
    }

    // ---- password help

    void passwordHelpByEmailThenSignIn() {
        f->activate();
        f->show();
        f->addAccount(QStringLiteral("Mira Shah"), QStringLiteral("mira"), {domain::Role::doctor},
                      QStringLiteral("doctor1"));
        f->cloud.answer("POST", "/password/reset/claim", CloudAnswer::json(QJsonObject{{"username", "mira"}}));
        f->type(QStringLiteral("sign-in-username"), QStringLiteral("mira"));
        f->click(QStringLiteral("sign-in-forgot"));
        QCOMPARE(f->page(), Page::passwordHelp);
        auto* help = f->find<screens::PasswordHelpScreen>(QStringLiteral("password-help-screen"));
        QCOMPARE(f->find<QLineEdit>(QStringLiteral("help-username"))->text(), QStringLiteral("mira"));
        f->picture(QStringLiteral("root-help"));
        help->send();
        QTRY_COMPARE_WITH_TIMEOUT(help->step(), screens::PasswordHelpStep::code, 20000);
        QCOMPARE(f->cloud.lastRequest("POST", "/password/reset/email")->json().value("username").toString(),
                 QStringLiteral("mira"));
        f->type(QStringLiteral("help-code"), QStringLiteral("482913"));
        help->claim();
        QTRY_COMPARE_WITH_TIMEOUT(help->step(), screens::PasswordHelpStep::choosing, 20000);
        f->type(QStringLiteral("help-new-password"), QStringLiteral("fresh pass"));
        f->type(QStringLiteral("help-repeat-password"), QStringLiteral("fresh pass"));
        help->choose();
        QTRY_COMPARE_WITH_TIMEOUT(help->step(), screens::PasswordHelpStep::done, kHashWait);
        f->picture(QStringLiteral("root-help-done"));
        f->click(QStringLiteral("help-done-back"));
        QCOMPARE(f->page(), Page::signIn);
        signIn(QStringLiteral("mira"), QStringLiteral("fresh pass"));
        QVERIFY(f->root()->user().has_value());
        QCOMPARE(f->root()->user()->username, QStringLiteral("mira"));
    }

    void helpOpensWhereTheClaimStands_data() {
        QTest::addColumn<qint64>("after");
        QTest::addColumn<int>("step");
        QTest::newRow("open claim") << qint64(60'000) << int(screens::PasswordHelpStep::choosing);
        QTest::newRow("lapsed claim") << qint64(app::PasswordResets::kClaimLifetimeMs)
                                      << int(screens::PasswordHelpStep::idle);
    }
    void helpOpensWhereTheClaimStands() {
        QFETCH(qint64, after);
        QFETCH(int, step);
        f->activate();
        f->show();
        f->cloud.answer("POST", "/password/reset/claim", CloudAnswer::json(QJsonObject{{"username", "asha"}}));
        const app::ResetAnswer claimed = test::waitFor(f->current().resets().claimPasswordResetCode("482913"));
        QCOMPARE(claimed.value, std::optional<QString>(QStringLiteral("asha")));
        f->scheduler.advance(after);
        f->click(QStringLiteral("sign-in-forgot"));
        auto* help = f->find<screens::PasswordHelpScreen>(QStringLiteral("password-help-screen"));
        QTRY_COMPARE(int(help->step()), step);
        if (step == int(screens::PasswordHelpStep::choosing)) {
            // Back lets go of the claim.
            help->back();
            QCOMPARE(f->page(), Page::signIn);
            QTRY_VERIFY(!test::waitFor(f->current().resets().pendingPasswordReset()).has_value());
        }
    }
};

QTEST_MAIN(TestRootScreen)
#include "test_root_screen.moc"
