// The setup and rejoin screens over the real onboarding service, on a temporary database,
// with the stand-in cloud on 127.0.0.1 and the clinic's keys in memory. A small adapter here
// turns each step's failure into what the screens show (its sentence and its kind), as their
// host does.

#include "db/database.h"
#include "db/device_state_store.h"
#include "keystore/memory_clinical_keys.h"
#include "onboarding_fixture.h"
#include "screens/rejoin_screen.h"
#include "screens/setup_screen.h"
#include "support/fake_cloud.h"
#include "support/test_support.h"
#include "sync/api_client.h"
#include "sync/setup_service.h"
#include "ui/email_sentence.h"
#include "ui/human_error.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace qv::sync;
using qv::screens::RejoinScreen;
using qv::screens::SetupScreen;
using qv::screens::StepFailure;
using qv::test::child;

namespace {

// Milliseconds, so two minutes at the longest. QTRY_VERIFY_WITH_TIMEOUT goes on as soon as its
// condition holds, so a fast machine does not wait this out.
constexpr int kHashWait = 120000; // activation hashes a password (slow under the sanitizers)

// A step's failure for the screen.
QCoro::Task<std::optional<StepFailure>> attempt(QCoro::Task<void> step) {
    // Turns a throwing step into a value, since the screens take a StepFailure and not an
    // exception. Kind::entry marks a refusal of what was typed, Kind::way trouble on the way to
    // the answer. The std::exception handler has to stay last: handlers are tried in order, and it
    // would take the more specific errors that derive from it.
    try {
        co_await std::move(step);
    } catch (const ActivationError& error) {
        co_return StepFailure{error.message(), StepFailure::Kind::entry};
    } catch (const ApiException& error) {
        // A 503 or a 408 says nothing about the entry, so both become way; a 409 or 422, like the
        // rest below 500, becomes entry.
        co_return StepFailure{error.message(), error.status() >= 500 || error.status() == 408
                                                   ? StepFailure::Kind::way
                                                   : StepFailure::Kind::entry};
    } catch (const OfflineException& error) {
        co_return StepFailure{error.message(), StepFailure::Kind::way};
    } catch (const std::exception& error) {
        co_return StepFailure{qv::ui::humanError(error, QStringLiteral("finish setting up")), StepFailure::Kind::way};
    }
    co_return std::nullopt;
}

// The email is a parameter by value, so the coroutine keeps its own copy while it waits; the
// lambda that passed it has returned by then.
QCoro::Task<void> rejoinStep(SetupService* setup, QString email) {
    co_await setup->rejoin(email);
}

// Members are built from top to bottom and destroyed the other way, and the order carries meaning:
// api needs the cloud's address, db the folder, state and setup the ones before them. nav stands
// last, so the screens in it go before the service their callbacks point to.
struct Onboarding {
    qv::test::FakeCloud cloud;
    ApiClient api{cloud.baseUrl()};
    qv::test::TempFolder folder;
    qv::db::ClinicDatabase db{folder.file("clinic.sqlite")};
    Clock clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    qv::db::DeviceStateStore state{db, clock};
    qv::keystore::EntryClinicalKeyStore keys{std::make_shared<qv::keystore::MemoryCredentialEntries>()};
    SetupService setup{db, api, state, keys, clock};
    qv::async::FakeScheduler scheduler;
    qv::ui::QvNavigator nav{scheduler};

    SetupStage stage() { return qv::test::waitFor(setup.stage()); }
    std::optional<PendingClinic> pending() { return qv::test::waitFor(setup.pending()); }
};

} // namespace

// The screens are told where onboarding stands. A test types and clicks, the screen's callback
// runs the service step through attempt(), and the test then acts as the host: it reads the stage
// and the pending clinic and gives them to the screen with setStage. Database, cloud and keys are
// new for each test, so a restart is imitated inside one test by building a second screen on the
// same Onboarding.
class TestOnboardingScreens : public QObject {
    Q_OBJECT

    std::unique_ptr<Onboarding> m_on;
    int m_done = 0;

    // The setup screen as its host builds it after reading where onboarding stands.
    SetupScreen* setupScreen() {
        Onboarding* on = m_on.get();
        const std::optional<PendingClinic> pending = on->pending();
        const bool awaiting = on->stage() == SetupStage::awaitingCode;
        // While a code is awaited the first argument is an empty function, and the restart in the
        // first test finds Back hidden; otherwise it is a callback that does nothing. The pending
        // name and email go along so that the code step can name the address.
        auto* screen = new SetupScreen(
            awaiting ? std::function<void()>() : [] {}, awaiting,
            [on](QString name, QString email) {
                return registered(on, attempt(on->setup.registerClinic(name, email)));
            },
            [on, this](QString code, QString username, QString password) {
                // The screen gives code, username, password, and the service takes password,
                // username, code. All three are QString, so a swapped pair would still compile.
                return activated(this, attempt(on->setup.verifyAndActivate(password, username, code)));
            },
            [on] { return on->setup.abandon(); }, pending ? std::optional<QString>(pending->name) : std::nullopt,
            pending ? std::optional<QString>(pending->email) : std::nullopt);
        on->nav.setRoot(screen);
        on->nav.resize(1000, 900);
        on->nav.show();
        return screen;
    }

    // Notes the pending clinic the service stored, for the test to compare.
    static QCoro::Task<std::optional<StepFailure>> registered(Onboarding* on,
                                                              QCoro::Task<std::optional<StepFailure>> step) {
        // attempt() has turned exceptions into a reason by now, so an empty reason means success.
        // Only then is the stored email put on nav as a property, and before the screen gets its
        // answer, so a test that has seen busy() end finds it there.
        std::optional<StepFailure> reason = co_await std::move(step);
        if (!reason) {
            const std::optional<PendingClinic> pending = co_await on->setup.pending();
            on->nav.setProperty("pendingEmail", pending ? pending->email : QString());
        }
        co_return reason;
    }
    static QCoro::Task<std::optional<StepFailure>> activated(TestOnboardingScreens* test,
                                                             QCoro::Task<std::optional<StepFailure>> step) {
        std::optional<StepFailure> reason = co_await std::move(step);
        if (!reason)
            ++test->m_done;
        co_return reason;
    }
    // The host's re-read after a registration: the code step with the pending clinic.
    void resumeSetup(SetupScreen* screen) {
        const std::optional<PendingClinic> pending = m_on->pending();
        QVERIFY(pending.has_value());
        screen->setStage(nullptr, m_on->stage() == SetupStage::awaitingCode, pending->name, pending->email);
    }

private slots:
    void initTestCase() {
        qv::test::useTestPaths();
        qv::ui::qvInstallTheme(*qApp);
    }
    void init() {
        m_on = std::make_unique<Onboarding>();
        m_done = 0;
    }
    void cleanup() { m_on.reset(); }

    void aNewClinicRegistersAndActivates() {
        SetupScreen* screen = setupScreen();
        QVERIFY(!screen->codeSent());
        QTest::keyClicks(child<QLineEdit>(screen, "setup-clinic-name"), "Asha Family Clinic");
        QTest::keyClicks(child<QLineEdit>(screen, "setup-email"), "desk@ashaclinic.in");
        child<QPushButton>(screen, "setup-send-code")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 30000);
        QCOMPARE(screen->message(), std::nullopt);
        QCOMPARE(m_on->nav.property("pendingEmail").toString(), QStringLiteral("desk@ashaclinic.in"));
        resumeSetup(screen);
        QVERIFY(screen->codeSent());
        QCOMPARE(child<qv::ui::QvEmailSentence>(screen, "setup-code-intro")->sentence(),
                 QStringLiteral("We emailed a six-digit code to desk@ashaclinic.in."));

        // A restart: a new screen on the same database lands on the code step, without Back.
        SetupScreen* again = setupScreen();
        QVERIFY(again->codeSent());
        QCOMPARE(child<qv::ui::QvEmailSentence>(again, "setup-code-intro")->sentence(),
                 QStringLiteral("We emailed a six-digit code to desk@ashaclinic.in."));
        QVERIFY(!child<QPushButton>(again, "setup-back")->isVisibleTo(again));

        QTest::keyClicks(child<QLineEdit>(again, "setup-code"), "123456");
        QTest::keyClicks(child<QLineEdit>(again, "setup-username"), "drasha");
        QTest::keyClicks(child<QLineEdit>(again, "setup-password"), "secret1");
        QTest::keyClicks(child<QLineEdit>(again, "setup-confirm"), "secret1");
        QTest::keyClick(child<QLineEdit>(again, "setup-confirm"), Qt::Key_Return);
        // Return in the last field submits, and the step starts at once and suspends, so busy() is
        // already true here. Without this check the wait below could pass before anything had been
        // sent.
        QVERIFY(again->busy());
        QTRY_VERIFY_WITH_TIMEOUT(!again->busy(), kHashWait);
        QCOMPARE(again->message(), std::nullopt);
        QCOMPARE(m_done, 1);
        QCOMPARE(m_on->stage(), SetupStage::done);
        QCOMPARE(m_on->cloud.requestsTo("POST", "/verify").size(), 1);
        QCOMPARE(m_on->cloud.lastRequest("POST", "/verify")->json().value("code").toString(), QStringLiteral("123456"));
    }

    void startingAgainKeepsWhatWasTyped() {
        SetupScreen* screen = setupScreen();
        QTest::keyClicks(child<QLineEdit>(screen, "setup-clinic-name"), "Asha Family Clinic");
        QTest::keyClicks(child<QLineEdit>(screen, "setup-email"), "desk@ashaclinic.in");
        child<QPushButton>(screen, "setup-send-code")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 30000);
        resumeSetup(screen);
        child<QPushButton>(screen, "setup-start-again")->click();
        // The test watches the service's stage here: the button runs abandon(), which brings it
        // from awaitingCode back to fresh.
        QTRY_COMPARE_WITH_TIMEOUT(m_on->stage(), SetupStage::fresh, 10000);
        // No pending name or email is passed, so the text found in the two fields afterwards is
        // what the screen kept from the typing, not what the host handed over.
        screen->setStage([] {}, false, std::nullopt, std::nullopt);
        QVERIFY(!screen->codeSent());
        QCOMPARE(child<QLineEdit>(screen, "setup-clinic-name")->text(), QStringLiteral("Asha Family Clinic"));
        QCOMPARE(child<QLineEdit>(screen, "setup-email")->text(), QStringLiteral("desk@ashaclinic.in"));
    }

    void refusalsStayOnTheDetailsStep() {
        // An e-mail the cloud already knows.
        qv::test::waitFor(m_on->setup.registerClinic(QStringLiteral("Other Clinic"), QStringLiteral("desk@known.in")));
        // abandon() puts this computer back to the start, so setupScreen() builds the details
        // step; with the registration still pending it would open on the code step.
        qv::test::waitFor(m_on->setup.abandon());
        SetupScreen* screen = setupScreen();
        QTest::keyClicks(child<QLineEdit>(screen, "setup-clinic-name"), "Asha Family Clinic");
        QTest::keyClicks(child<QLineEdit>(screen, "setup-email"), "desk@known.in");
        child<QPushButton>(screen, "setup-send-code")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 30000);
        QVERIFY(screen->message().has_value());
        QVERIFY2(screen->message()->startsWith(QStringLiteral("A clinic is already set up with this email.")),
                 qPrintable(*screen->message()));
        QCOMPARE(m_on->stage(), SetupStage::fresh);
        QVERIFY(!screen->codeSent());

        // Offline: the cloud link's own sentence for not reaching Vostrel.
        m_on->cloud.stop();
        child<QLineEdit>(screen, "setup-email")->setText(QStringLiteral("desk@ashaclinic.in"));
        child<QPushButton>(screen, "setup-send-code")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 60000);
        QVERIFY(screen->message().has_value());
        QCOMPARE(*screen->message(),
                 QStringLiteral("Could not reach Vostrel. Check this computer’s internet connection."));
        // Being offline is a failure of kind way, so no field is marked as being at fault.
        QCOMPARE(qv::test::markedFields(&m_on->nav), QStringList());
    }

    void aComputerRejoinsItsClinic() {
        // This registers the clinic with the cloud; abandon() then takes this computer back to the
        // start, so the same database can play a computer that has yet to join.
        qv::test::waitFor(
            m_on->setup.registerClinic(QStringLiteral("Asha Family Clinic"), QStringLiteral("desk@ashaclinic.in")));
        qv::test::waitFor(m_on->setup.abandon());
        Onboarding* on = m_on.get();
        auto* screen = new RejoinScreen(
            false, std::nullopt, std::nullopt, [] {},
            [on](QString email) { return attempt(rejoinStep(&on->setup, email)); },
            [on](QString code) { return attempt(on->setup.completeRejoin(code)); });
        on->nav.setRoot(screen);
        on->nav.resize(1000, 800);
        on->nav.show();
        // The address is typed with spaces around it, and the request must carry it without them;
        // the code further down, also typed between spaces, is held to the same rule.
        QTest::keyClicks(child<QLineEdit>(screen, "rejoin-email"), "  desk@ashaclinic.in ");
        QTest::keyClick(child<QLineEdit>(screen, "rejoin-email"), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 30000);
        QCOMPARE(screen->message(), std::nullopt);
        QCOMPARE(on->cloud.lastRequest("POST", "/rejoin")->json().value("superAdminEmail").toString(),
                 QStringLiteral("desk@ashaclinic.in"));
        const std::optional<PendingClinic> pending = on->pending();
        QVERIFY(pending.has_value());
        // A pending rejoin and a pending registration both give a PendingClinic; isRejoin() tells
        // them apart.
        QVERIFY(qv::test::waitFor(on->setup.isRejoin()));
        screen->setStage(true, pending->name, pending->email, nullptr);
        QCOMPARE(child<qv::ui::QvEmailSentence>(screen, "rejoin-code-intro")->sentence(),
                 QStringLiteral("We emailed a six-digit code to desk@ashaclinic.in."));
        QTest::keyClicks(child<QLineEdit>(screen, "rejoin-code"), " 654321 ");
        child<QPushButton>(screen, "rejoin-add")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 30000);
        QCOMPARE(screen->message(), std::nullopt);
        QCOMPARE(on->stage(), SetupStage::done);
        QCOMPARE(on->cloud.lastRequest("POST", "/verify")->json().value("code").toString(), QStringLiteral("654321"));
    }
};

QTEST_MAIN(TestOnboardingScreens)
#include "test_onboarding_screens.moc"
