// The onboarding host inside the root screen, over the real onboarding service on a temporary
// database and the stand-in cloud on 127.0.0.1: a new clinic from the welcome to the first
// sign-in, restarts on the code steps, each step's failure judged by its type and shown where
// it is mended (a known e-mail, a wrong code, no network, a server error), the join with its
// restore choice on a composition made with the new identity, the host or the
// window closed while that restore waits on the cloud, and the first-run pairing with a tablet
// announcing itself to the LAN server.

#include "root_fixture.h"

#include "app/erase_guard.h"
#include "app/onboarding_host.h"
#include "keystore/clinical_keys.h"
#include "screens/onboarding_fixture.h"
#include "screens/pair_pharmacy_screen.h"
#include "screens/rejoin_screen.h"
#include "screens/restore_choice_screen.h"
#include "screens/setup_screen.h"
#include "screens/sign_in_screen.h"
#include "support/in_view.h"
#include "support/keyboard.h"
#include "support/lan_client.h"
#include "support/pictures.h"
#include "sync/api_client.h"
#include "sync/setup_service.h"
#include "ui/basic_components.h"
#include "ui/email_sentence.h"
#include "ui/human_error.h"
#include "ui/theme.h"

#include <QApplication>
#include <QJsonDocument>
#include <QLabel>

#include <QScrollArea>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

// Lets an exception_ptr travel through a test data column, which keeps its values as QVariant. The
// macro has to stand outside every namespace and before the first use of the column.
Q_DECLARE_METATYPE(std::exception_ptr)

using namespace qv;
using app::OnboardingHost;
using test::patientChange;
using HostPage = app::OnboardingHost::Page;
using RootPage = app::RootScreen::Page;
using test::CloudAnswer;
using test::kHashWait;
using test::RootFixture;
using StepKind = screens::StepFailure::Kind;

namespace {

// Holds every pull page back until released, so that a restore stays suspended inside its
// pass. The replies must be let go before the stand-in stops: its threads wait on them.
class HeldPulls {
public:
    explicit HeldPulls(test::FakeCloud& cloud)
        : m_state(std::make_shared<State>()) {
        // The handler keeps its own share of the state and not a pointer to this object, because
        // it stays registered with the cloud after the HeldPulls of a test has gone out of scope.
        const std::shared_ptr<State> state = m_state;
        cloud.handle("GET", "/sync", [state](const test::RecordedRequest&) {
            std::unique_lock lock(state->mutex);
            // Counted before the wait, so the test can see that a pull has arrived while its reply
            // is still held.
            ++state->arrived;
            // The condition is tested before sleeping as well as after waking, so a pull that
            // comes after the release is answered at once instead of waiting for a notice already
            // given.
            state->released.wait(lock, [&] { return state->open; });
            return CloudAnswer::json(QJsonObject{{"changes", QJsonArray{patientChange("p1"), patientChange("p2")}},
                                                 {"head", 2},
                                                 {"cursor", 2},
                                                 {"hasMore", false}});
        });
    }
    // Also covers a test that ends early on a failed check: without it the cloud's thread would
    // still be waiting when the fixture is torn down.
    ~HeldPulls() { release(); }
    HeldPulls(const HeldPulls&) = delete;
    HeldPulls& operator=(const HeldPulls&) = delete;

    int arrived() const {
        const std::lock_guard lock(m_state->mutex);
        return m_state->arrived;
    }
    void release() {
        {
            // The flag changes under the mutex, so a handler between its test of the flag and its
            // sleep cannot miss the notice. Calling this twice does no harm, as the destructor
            // does after a test's own release.
            const std::lock_guard lock(m_state->mutex);
            m_state->open = true;
        }
        m_state->released.notify_all();
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable released;
        // Goes from false to true once and never back, so one release lets through the waiting
        // pull and all later ones.
        bool open = false;
        int arrived = 0;
    };
    // Shared with the handler; the mutex and the condition live until the last of the two lets go.
    std::shared_ptr<State> m_state;
};

} // namespace

// The tests drive the window through widgets found by object name and then check the page, the
// database and the cloud's recorded requests. A failed QVERIFY or QCOMPARE inside a helper returns
// from that helper only, so the test calling it goes on to its next line.
class TestOnboardingHost : public QObject {
    Q_OBJECT

    std::unique_ptr<RootFixture> f;

    // Asked anew each time and not kept, since a restart or a reopened clinic puts another host
    // there. Null while the root shows any other page.
    OnboardingHost* host() { return qobject_cast<OnboardingHost*>(f->root()->current()); }
    // Shows the window (a start of the program) and waits for the host's first read.
    void start() {
        // Calling this again within a test plays a restart: the database stays, so what the host
        // shows next comes from what was stored.
        f->show();
        QCOMPARE(f->page(), RootPage::onboarding);
        QVERIFY(host() != nullptr);
        // The host opens on its loading page until the stored state is read; a button looked for
        // before that would not be there yet.
        QTRY_VERIFY_WITH_TIMEOUT(host()->page() != HostPage::loading, 20000);
    }
    // Null when the host is on a different step. The tests use the result unchecked, so they first
    // establish the page they are on.
    template <typename T> T* screen() { return qobject_cast<T*>(host()->current()); }
    void tap(const QString& name) {
        // Looked up as QAbstractButton, so it finds any kind of button. click() needs neither the
        // pointer nor the button in sight, but does nothing on a disabled one.
        auto* button = f->find<QAbstractButton>(name);
        QVERIFY2(button != nullptr, qPrintable(name));
        button->click();
    }
    void picture(const QString& name) {
        // Taken once wide and once at 599 pixels; the window is then put back to 1000 by 800, so
        // the steps that follow do not run in the narrow layout.
        QVERIFY(!test::savePicture(f->window.get(), name, QSize(1000, 800)).isEmpty());
        QVERIFY(!test::savePicture(f->window.get(), name + QStringLiteral("-599"), QSize(599, 800)).isEmpty());
        f->window->resize(1000, 800);
    }
    // Clicks the button with the pointer, scrolled into sight first as a person would.
    void press(const QString& name) {
        auto* button = f->find<QPushButton>(name);
        QVERIFY2(button != nullptr && button->isEnabled(), qPrintable(name));
        // Climbs from the button to the nearest scroll area around it and scrolls that one only; a
        // button outside any scroll area is clicked where it stands.
        for (QWidget* up = button->parentWidget(); up != nullptr; up = up->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(up)) {
                area->ensureWidgetVisible(button);
                break;
            }
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // The cloud knows the clinic of kClinicEmail as tenant-1, so a join finds it.
    void knownClinic() {
        f->cloud.answer("POST", "/rejoin",
                        CloudAnswer::json(QJsonObject{
                            {"tenantId", "tenant-1"}, {"clinicName", test::kClinicName}, {"clinicCode", "SUN"}}));
    }
    // From the welcome to the join screen's code step.
    void findClinic() {
        QCOMPARE(host()->page(), HostPage::welcome);
        tap(QStringLiteral("welcome-already-registered"));
        QCOMPARE(host()->page(), HostPage::rejoin);
        f->type(QStringLiteral("rejoin-email"), test::kClinicEmail);
        f->click(QStringLiteral("rejoin-send-code"));
        // The send runs in the background; the code field is of use only once the screen says the
        // code went out.
        QTRY_VERIFY_WITH_TIMEOUT(screen<screens::RejoinScreen>()->codeSent(), 20000);
    }

private slots:
    void initTestCase() {
        test::useTestPaths();
        // Once for the whole run, as the theme belongs to the application and not to a window.
        ui::qvInstallTheme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    }
    // A new fixture for each test and each data row, so the database, the cloud's answers and its
    // recorded requests start out empty.
    void init() { f = std::make_unique<RootFixture>(); }
    void cleanup() { f.reset(); }

    void aNewClinicFromWelcomeToSignIn() {
        start();
        QCOMPARE(host()->page(), HostPage::welcome);
        picture(QStringLiteral("host-welcome"));
        tap(QStringLiteral("welcome-new-clinic"));
        QCOMPARE(host()->page(), HostPage::newClinic);
        f->type(QStringLiteral("setup-clinic-name"), test::kClinicName);
        f->type(QStringLiteral("setup-email"), test::kClinicEmail);
        f->click(QStringLiteral("setup-send-code"));
        QTRY_VERIFY_WITH_TIMEOUT(screen<screens::SetupScreen>()->codeSent(), 20000);
        // The code step has to name the address the code went to, or a mistyped e-mail would go
        // unnoticed.
        QVERIFY(
            f->find<ui::QvEmailSentence>(QStringLiteral("setup-code-intro"))->sentence().contains(test::kClinicEmail));
        picture(QStringLiteral("host-code-step"));

        // A restart comes back to the code step, with no way back to the welcome.
        start();
        QCOMPARE(host()->page(), HostPage::newClinic);
        QVERIFY(screen<screens::SetupScreen>()->codeSent());
        auto* back = f->find<QPushButton>(QStringLiteral("setup-back"));
        // The button may be missing or merely hidden; either way nobody can leave a set-up whose
        // code is already out except by starting again.
        QVERIFY(back == nullptr || !back->isVisible());

        // Starting again goes back to the details, keeping what they say.
        f->click(QStringLiteral("setup-start-again"));
        QTRY_VERIFY_WITH_TIMEOUT(!screen<screens::SetupScreen>()->codeSent(), 20000);
        QCOMPARE(f->find<QLineEdit>(QStringLiteral("setup-clinic-name"))->text(), test::kClinicName);
        QCOMPARE(f->find<QLineEdit>(QStringLiteral("setup-email"))->text(), test::kClinicEmail);
        // The stored set-up must be gone too, not just the screen's step; otherwise the next start
        // would come back to the code step.
        QVERIFY(!test::waitFor(f->services->setup().pending()).has_value());

        // The stand-in remembers the first registration's e-mail as a clinic of its own.
        f->type(QStringLiteral("setup-email"), QStringLiteral("front@sunrise.in"));
        f->click(QStringLiteral("setup-send-code"));
        QTRY_VERIFY_WITH_TIMEOUT(screen<screens::SetupScreen>()->codeSent(), 20000);
        // A different e-mail from here on, but the clinic name typed at the start is still in its
        // field and is checked as the identity after the finish.
        f->type(QStringLiteral("setup-code"), QStringLiteral("123456"));
        f->type(QStringLiteral("setup-username"), QStringLiteral("asha"));
        f->type(QStringLiteral("setup-password"), QStringLiteral("secret1"));
        f->type(QStringLiteral("setup-confirm"), QStringLiteral("secret1"));
        f->click(QStringLiteral("setup-finish"));
        // Done: the clinic reopens with its new identity at the sign-in.
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), RootPage::signIn, kHashWait);
        // Read through current(), because finishing replaced the composition the window was
        // started with.
        QCOMPARE(f->current().identity()->name, test::kClinicName);
        auto* signIn = f->find<screens::SignInScreen>(QStringLiteral("sign-in-screen"));
        f->type(QStringLiteral("sign-in-username"), QStringLiteral("asha"));
        f->type(QStringLiteral("sign-in-password"), QStringLiteral("secret1"));
        signIn->submit();
        // The first sign-in of a new clinic leads to the pairing and not straight to the signed-in
        // page, as no pharmacy device has a login yet.
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), RootPage::pairing, kHashWait);
    }

    // A set-up that stopped after the cloud took its code (here after the first login was
    // written, before the identity) comes back at the next start to a code step without the
    // code: finishing needs only the login. Starting over instead goes through the guarded
    // erase, which asks for that login and the pending clinic's code for its unsent rows.
    void anInterruptedSetUpIsFinishedOrStartedOver_data() {
        QTest::addColumn<bool>("finish");
        QTest::newRow("finished") << true;
        QTest::newRow("started over") << false;
    }
    void anInterruptedSetUpIsFinishedOrStartedOver() {
        QFETCH(bool, finish);
        start();
        tap(QStringLiteral("welcome-new-clinic"));
        f->type(QStringLiteral("setup-clinic-name"), test::kClinicName);
        f->type(QStringLiteral("setup-email"), test::kClinicEmail);
        f->click(QStringLiteral("setup-send-code"));
        QTRY_VERIFY_WITH_TIMEOUT(screen<screens::SetupScreen>()->codeSent(), 20000);
        // Fails only the insert of the clinic's tenant id. The writes before it go through, which
        // leaves a login without an identity, the state a crash at that point would leave.
        test::waitFor(f->db.rawStatement(QStringLiteral("CREATE TRIGGER stop_here BEFORE INSERT ON device_state "
                                                        "WHEN NEW.key = 'clinic.tenantId' "
                                                        "BEGIN SELECT RAISE(ABORT, 'stopped'); END")));
        // Used for the first try and again after the restart, where the same login is typed a
        // second time to finish.
        auto fillLogin = [this] {
            f->type(QStringLiteral("setup-username"), QStringLiteral("asha"));
            f->type(QStringLiteral("setup-password"), QStringLiteral("secret1"));
            f->type(QStringLiteral("setup-confirm"), QStringLiteral("secret1"));
        };
        f->type(QStringLiteral("setup-code"), QStringLiteral("123456"));
        fillLogin();
        f->click(QStringLiteral("setup-finish"));
        // Waits for the message and for the end of the work together, since either alone could
        // hold while the step is still closing down.
        QTRY_VERIFY_WITH_TIMEOUT(screen<screens::SetupScreen>()->message().has_value() &&
                                     !screen<screens::SetupScreen>()->busy(),
                                 kHashWait);
        // The trigger has to go before the restart, or finishing would fail at the same insert
        // again.
        test::waitFor(f->db.rawStatement(QStringLiteral("DROP TRIGGER stop_here")));
        // Read now because starting over erases it, and the erase dialog asks for this very code.
        // The optional is used unchecked: the interrupted set-up must still be pending here.
        const QString pendingCode = test::waitFor(f->services->setup().pending())->code;

        start(); // the next start
        QCOMPARE(host()->page(), HostPage::newClinic);
        QVERIFY(screen<screens::SetupScreen>()->codeSent());
        // This is what sets the restart apart from an ordinary one on the code step: the cloud has
        // taken the code, so the code field is hidden and only the login is asked for.
        QVERIFY(screen<screens::SetupScreen>()->codeAccepted());
        QVERIFY(!f->find<QLineEdit>(QStringLiteral("setup-code"))->isVisible());
        QVERIFY(f->find<ui::QvEmailSentence>(QStringLiteral("setup-code-intro"))
                    ->sentence()
                    .contains(QStringLiteral("no new code")));
        if (finish) {
            picture(QStringLiteral("host-finish-without-code"));
            fillLogin();
            f->click(QStringLiteral("setup-finish"));
            QTRY_COMPARE_WITH_TIMEOUT(f->page(), RootPage::signIn, kHashWait);
            // Still the one request from the first try: the second finish must not send the code
            // again, as the cloud has already taken it.
            QCOMPARE(f->cloud.requestsTo("POST", "/verify").size(), 1);
            // The login written before the stop is reused or replaced, not joined by a second one.
            QCOMPARE(test::waitFor(f->db.count(f->db.users())), 1);
            return;
        }
        f->click(QStringLiteral("setup-start-again"));
        app::EraseGuardDialog* dialog = nullptr;
        // The assignment sits inside the condition so that each retry looks again; the dialog
        // opens only after some work, and `dialog` is set once it does.
        QTRY_VERIFY((dialog = f->find<app::EraseGuardDialog>(QStringLiteral("erase-dialog"))) != nullptr);
        QVERIFY(f->find<QLineEdit>(QStringLiteral("erase-username")) != nullptr);
        // The login from the interrupted try; it exists in the database although the clinic has no
        // identity yet, so it can stand guard over the erase.
        f->type(QStringLiteral("erase-username"), QStringLiteral("asha"));
        f->type(QStringLiteral("erase-password"), QStringLiteral("secret1"));
        f->type(QStringLiteral("erase-code"), pendingCode);
        picture(QStringLiteral("host-start-over-dialog"));
        dialog->confirm();
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), RootPage::onboarding, kHashWait);
        // While the clinic reopens there may be no host for a moment, so the pointer is tested
        // before its page; the page passes through loading before it reaches the welcome.
        QTRY_VERIFY_WITH_TIMEOUT(host() != nullptr && host()->page() == HostPage::welcome, 30000);
        // Both tables held rows from the interrupted set-up, the login and its unsent changes; a
        // welcome page over leftover rows would not be a fresh start.
        QCOMPARE(test::waitFor(f->db.count(f->db.users())), 0);
        QCOMPARE(test::waitFor(f->db.count(f->db.outbox())), 0);
        QVERIFY(!test::waitFor(f->current().setup().pending()).has_value());
    }

    // The whole set-up from the keyboard in the shown, active window, typing at once after
    // each step opens: the welcome opens on its first choice, Tab and Shift+Tab move between
    // the two and Enter takes one; Enter in a field sends the code and finishes; the sign-in
    // takes its name, Enter, its password.
    void theSetUpIsWorkedFromTheKeyboard() {
        start();
        QApplication::setActiveWindow(f->window.get());
        // Keyboard focus is given only in an active window; without this wait the first
        // focusWidget() could be null.
        QVERIFY(QTest::qWaitForWindowActive(f->window.get()));
        // With no widget named, Qt Test sends the keys to whatever holds the focus, as a real
        // keyboard does. A step that opens with the focus elsewhere therefore shows up as text in
        // the wrong field.
        const auto typed = [](const QString& text) { QTest::keyClicks(nullptr, text); };
        // The cast picks the overload for widgets; a bare nullptr would fit the one for windows as
        // well.
        const auto key = [](Qt::Key k) { QTest::keyClick(static_cast<QWidget*>(nullptr), k); };
        QCOMPARE(host()->page(), HostPage::welcome);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("welcome-new-clinic"));
        key(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("welcome-already-registered"));
        key(Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("welcome-new-clinic"));
        key(Qt::Key_Return);
        QCOMPARE(host()->page(), HostPage::newClinic);

        // No field is clicked first: the details step itself must have put the focus in the clinic
        // name.
        typed(test::kClinicName);
        key(Qt::Key_Tab);
        typed(test::kClinicEmail);
        QCOMPARE(f->find<QLineEdit>(QStringLiteral("setup-clinic-name"))->text(), test::kClinicName);
        QCOMPARE(f->find<QLineEdit>(QStringLiteral("setup-email"))->text(), test::kClinicEmail);
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(screen<screens::SetupScreen>()->codeSent(), 20000);

        // Typed as soon as the code step shows, so the code field must already have the focus by
        // then.
        typed(QStringLiteral("123456"));
        key(Qt::Key_Tab);
        typed(QStringLiteral("asha"));
        key(Qt::Key_Tab);
        typed(QStringLiteral("secret1"));
        key(Qt::Key_Tab);
        typed(QStringLiteral("secret1"));
        // Checked before Enter, while the fields can still be read; one Tab stop too many or too
        // few would shift each later text into a neighbouring field.
        QCOMPARE(f->find<QLineEdit>(QStringLiteral("setup-code"))->text(), QStringLiteral("123456"));
        QCOMPARE(f->find<QLineEdit>(QStringLiteral("setup-username"))->text(), QStringLiteral("asha"));
        QCOMPARE(f->find<QLineEdit>(QStringLiteral("setup-password"))->text(), QStringLiteral("secret1"));
        QCOMPARE(f->find<QLineEdit>(QStringLiteral("setup-confirm"))->text(), QStringLiteral("secret1"));
        key(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), RootPage::signIn, kHashWait);

        typed(QStringLiteral("asha"));
        // In the name field Enter moves on to the password and does not submit, so the next text
        // lands there.
        key(Qt::Key_Return);
        typed(QStringLiteral("secret1"));
        key(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), RootPage::pairing, kHashWait);
    }

    void aFailedFirstReadOffersToTryAgain() {
        // Done by hand instead of through start(), because the table has to vanish after the
        // services are opened and before the window makes its first read.
        f->services = f->open();
        // Renaming makes each query on the table fail while its rows stay whole, so the same
        // database can be mended later in the test.
        test::waitFor(f->db.rawStatement(QStringLiteral("ALTER TABLE device_state RENAME TO device_state_away")));
        f->window = std::make_unique<app::DoctorApp>(*f->services);
        f->window->resize(1000, 800);
        f->window->show();
        QVERIFY(host() != nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(host()->page(), HostPage::failed, 20000);
        // Only that some text is there; its wording is not fixed here.
        QVERIFY(!f->find<QLabel>(QStringLiteral("failure-text"))->text().isEmpty());

        // The table comes back before the retry, which must read again in the same window without
        // a restart.
        test::waitFor(f->db.rawStatement(QStringLiteral("ALTER TABLE device_state_away RENAME TO device_state")));
        f->click(QStringLiteral("failure-retry"));
        QTRY_COMPARE_WITH_TIMEOUT(host()->page(), HostPage::welcome, 20000);
    }

    // A step's failure is judged by its type, never by its words: what the onboarding service or
    // the cloud refused of what was typed goes to that entry in their own words; a failure of the
    // way names none, and a lost connection says so in the cloud link's own sentence.
    void aStepFailureIsJudgedByItsType_data() {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<StepKind>("kind");
        // Each row pairs an exception with the sentence to be shown and its kind: `entry` for
        // something typed that must be changed, `way` for trouble that typing differently would
        // not mend.
        QTest::newRow("no connection") << std::make_exception_ptr(sync::OfflineException())
                                       << "Could not reach Vostrel. Check this computer’s internet connection."
                                       << StepKind::way;
        QTest::newRow("the code refused by the service")
            << std::make_exception_ptr(
                   sync::ActivationError(QStringLiteral("Enter the six-digit code from the email.")))
            << "Enter the six-digit code from the email." << StepKind::entry;
        // A status of 400 is the cloud's verdict on the request, so its message goes to the entry;
        // the 503 below it comes from the same exception type but is nobody's typing.
        QTest::newRow("the cloud refusing the request")
            << std::make_exception_ptr(sync::ApiException(400, QStringLiteral("That code is not right.")))
            << "That code is not right." << StepKind::entry;
        QTest::newRow("a server error") << std::make_exception_ptr(sync::ApiException(
                                               503, QStringLiteral("Vostrel is down for a few minutes.")))
                                        << "Vostrel is down for a few minutes." << StepKind::way;
        // 408 lies among the 4xx statuses yet says nothing about what was typed, so a rule of "4xx
        // means entry" would fail this row.
        QTest::newRow("the request timed out at the cloud")
            << std::make_exception_ptr(sync::ApiException(408, QStringLiteral("The request took too long.")))
            << "The request took too long." << StepKind::way;
        // Kept in a variable because the expected sentence is made from the same error that is
        // thrown.
        const keystore::CredentialStoreError keyring(QStringLiteral("The credential store could not write"), 5);
        QTest::newRow("the keyring") << std::make_exception_ptr(keyring)
                                     << ui::humanError(keyring, QStringLiteral("finish setting up")) << StepKind::way;
        const QString locked = QStringLiteral("Unlock this session’s keyring, then try again.");
        // The service's own words are kept, as with ActivationError, but this type marks a failure
        // of the way: the code was not what was refused.
        QTest::newRow("the keyring refused while the code is checked")
            << std::make_exception_ptr(sync::ActivationWayError(locked)) << locked << StepKind::way;
        // An unknown exception's own text is not shown as it stands; it goes through humanError
        // with the action that failed, and counts as the way.
        QTest::newRow("anything else") << std::make_exception_ptr(std::runtime_error("boom"))
                                       << ui::humanError(std::runtime_error("boom"),
                                                         QStringLiteral("finish setting up"))
                                       << StepKind::way;
    }
    void aStepFailureIsJudgedByItsType() {
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, sentence);
        QFETCH(StepKind, kind);
        const screens::StepFailure failure = app::onboardingFailure(error);
        QCOMPARE(failure.sentence, sentence);
        QCOMPARE(failure.kind, kind);
    }

    // In a laptop's shown, active window, each step's failure through the real service: a
    // refusal of what was typed leaves the keyboard in that entry; with the cloud out of reach or
    // failing, the step's button keeps it, the sentence beside it, and no field is marked.
    void aFailedStepIsShownWhereItIsMended_data() {
        QTest::addColumn<bool>("rejoin");
        // True when the first step is to succeed and the failure is to come from the second, where
        // the code is checked.
        QTest::addColumn<bool>("codeStep");
        QTest::addColumn<QString>("cloud"); // "known e-mail", "closed port", "dropped", or a status of /verify
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<QString>("focused");
        // True when nothing typed is at fault; then no field may be marked and the button is to
        // hold the focus.
        QTest::addColumn<bool>("way");
        const QString offline = QStringLiteral("Could not reach Vostrel. Check this computer’s internet connection.");
        // The failure belongs to the first step here: the cloud's answer on /rejoin says the
        // e-mail has a clinic, so the set-up must stop before a code is sent.
        QTest::newRow("known e-mail") << false << false << "known e-mail"
                                      << "A clinic is already set up with this email. Go back and choose “Add this "
                                         "computer to my clinic” to add this computer to it instead."
                                      << "setup-email" << false;
        QTest::newRow("no network") << false << false << "closed port" << offline << "setup-send-code" << true;
        QTest::newRow("no network on the code step") << false << true << "dropped" << offline << "setup-finish" << true;
        QTest::newRow("a server error on the code step") << false << true << "500"
                                                         << "Vostrel is having trouble. Try again in a few minutes."
                                                         << "setup-finish" << true;
        QTest::newRow("a wrong code") << false << true << "400"
                                      << "That code is not right."
                                      << "setup-code" << false;
        QTest::newRow("no network, adding a computer")
            << true << false << "closed port" << offline << "rejoin-send-code" << true;
        // The same broken connection as in the set-up's row, on the other screen; both have to
        // lead to their own button.
        QTest::newRow("no network on the join's code step")
            << true << true << "dropped" << offline << "rejoin-add" << true;
    }
    void aFailedStepIsShownWhereItIsMended() {
        QFETCH(bool, rejoin);
        QFETCH(bool, codeStep);
        QFETCH(QString, cloud);
        QFETCH(QString, sentence);
        QFETCH(QString, focused);
        QFETCH(bool, way);
        // Set before the window is shown, because the services take the address when they are
        // opened. A closed port needs no prepared answer, since no request arrives.
        if (cloud == "closed port")
            f->cloudUrl = QStringLiteral("http://127.0.0.1:9"); // nothing listens there
        else if (cloud == "known e-mail" || rejoin)
            knownClinic();
        // A low window on purpose: at 680 pixels a message can fall out of sight, which the check
        // of the view further down would then catch.
        f->show({}, QSize(1280, 680));
        QApplication::setActiveWindow(f->window.get());
        QVERIFY(QTest::qWaitForWindowActive(f->window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(host()->page() != HostPage::loading, 20000);
        const QString prefix = rejoin ? QStringLiteral("rejoin-") : QStringLiteral("setup-");
        // Both screens offer the same questions but are looked up by their type, so these two
        // helpers choose the one the row is about.
        const auto busy = [this, rejoin] {
            return rejoin ? screen<screens::RejoinScreen>()->busy() : screen<screens::SetupScreen>()->busy();
        };
        const auto codeSent = [this, rejoin] {
            return rejoin ? screen<screens::RejoinScreen>()->codeSent() : screen<screens::SetupScreen>()->codeSent();
        };
        tap(rejoin ? QStringLiteral("welcome-already-registered") : QStringLiteral("welcome-new-clinic"));
        if (!rejoin)
            f->type(QStringLiteral("setup-clinic-name"), test::kClinicName);
        f->type(prefix + QStringLiteral("email"), test::kClinicEmail);
        press(prefix + QStringLiteral("send-code"));
        if (codeStep) {
            QTRY_VERIFY_WITH_TIMEOUT(codeSent(), 20000);
            // Arranged only once the code is out. Dropped means the connection breaks without a
            // reply; otherwise the text is the status itself, so "400" becomes a reply with status
            // 400 carrying the expected sentence as its message.
            if (cloud == "dropped")
                f->cloud.fault("POST", "/verify", test::CloudFault::dropped());
            else
                f->cloud.answer(
                    "POST", "/verify",
                    CloudAnswer::json(QJsonObject{{"error", "REFUSED"}, {"message", sentence}}, cloud.toInt()));
            f->type(prefix + QStringLiteral("code"), QStringLiteral("123456"));
            // The join has no login to fill in. For the set-up it must be complete, or the step
            // would stop at an empty field and never ask the cloud.
            if (!rejoin) {
                f->type(QStringLiteral("setup-username"), QStringLiteral("asha"));
                f->type(QStringLiteral("setup-password"), QStringLiteral("secret1"));
                f->type(QStringLiteral("setup-confirm"), QStringLiteral("secret1"));
            }
            press(rejoin ? QStringLiteral("rejoin-add") : QStringLiteral("setup-finish"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!busy(), 30000);
        // A failure keeps the step it happened on: a failed send stays on the details, a failed
        // check of the code stays on the code step.
        QCOMPARE(codeSent(), codeStep);
        QCOMPARE(host()->page(), rejoin ? HostPage::rejoin : HostPage::newClinic);
        auto* notice = f->find<QWidget>(prefix + QStringLiteral("message"));
        QCOMPARE(rejoin ? screen<screens::RejoinScreen>()->message() : screen<screens::SetupScreen>()->message(),
                 std::optional<QString>(sentence));
        // Retried, since the focus may move shortly after the work has ended; a disabled control
        // cannot hold it while the step is busy.
        QTRY_COMPARE(test::focusedName(), focused);
        // The focused control and the sentence must be in view together, so that whoever is typing
        // sees the reason without scrolling. On failure the second text says what was out of view.
        QTRY_VERIFY2(test::sentenceInView(QApplication::focusWidget(), notice, sentence),
                     qPrintable(test::refusalOutOfView(QApplication::focusWidget(), notice, sentence)));
        if (way) {
            // Marking a field would send the user to correct something that was right; shown once
            // means the sentence stands beside the button and is not repeated at an entry.
            QCOMPARE(test::markedFields(f->window.get()), QStringList());
            QCOMPARE(test::timesShown(f->window.get(), sentence), 1);
        }
        // Pictures come last because taking them resizes the window, which would spoil the check
        // of what is in view.
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        if (tag == "known e-mail")
            picture(QStringLiteral("host-known-email"));
        if (tag == "no network on the code step")
            QVERIFY(!test::savePicture(f->window.get(), QStringLiteral("host-setup-code-offline-1280x680"),
                                       QSize(1280, 680))
                         .isEmpty());
    }

    void aPendingJoinRestartsOnItsCodeStep() {
        // Needed for the first start only: after the restart the screen must know the pending join
        // from the database.
        knownClinic();
        start();
        findClinic();
        start();
        QCOMPARE(host()->page(), HostPage::rejoin);
        // As with the set-up, the code already sent is not asked for again, and there is no way
        // back to the welcome.
        QVERIFY(screen<screens::RejoinScreen>()->codeSent());
        auto* back = f->find<QPushButton>(QStringLiteral("rejoin-back"));
        QVERIFY(back == nullptr || !back->isVisible());
    }

    // The join is followed by a composition with the new identity: the summary it asks for
    // carries the device token just issued, and the choice shows what the cloud holds.
    void aJoinOffersTheRestoreAndBringsTheRecordsDown() {
        knownClinic();
        // The summary gives the counts for the choice without bringing a single record down.
        f->cloud.answer(
            "GET", "/sync/summary",
            CloudAnswer::json(QJsonObject{{"head", 5}, {"total", 5}, {"counts", QJsonObject{{"patient", 5}}}}));
        // Three pages for five patients, with the cursor at 2, 3 and 5 against a head of 5. All of
        // them say hasMore is false, and still all five patients are expected, so the restore must
        // not end at the first page on that flag alone.
        f->cloud.queuePullPage({{"changes", QJsonArray{patientChange("p1"), patientChange("p2")}},
                                {"head", 5},
                                {"cursor", 2},
                                {"hasMore", false}});
        f->cloud.queuePullPage(
            {{"changes", QJsonArray{patientChange("p3")}}, {"head", 5}, {"cursor", 3}, {"hasMore", false}});
        f->cloud.queuePullPage({{"changes", QJsonArray{patientChange("p4"), patientChange("p5")}},
                                {"head", 5},
                                {"cursor", 5},
                                {"hasMore", false}});
        start();
        findClinic();
        // The spaces around the code are deliberate, as pasting often brings them along; the join
        // has to succeed in spite of them.
        f->type(QStringLiteral("rejoin-code"), QStringLiteral(" 123456 "));
        f->click(QStringLiteral("rejoin-add"));
        QTRY_COMPARE_WITH_TIMEOUT(host()->page(), HostPage::restoreChoice, 30000);

        const std::optional<test::RecordedRequest> summary = f->cloud.lastRequest("GET", "/sync/summary");
        QVERIFY(summary.has_value());
        // The token exists only since the join, so this header shows that the summary was asked
        // for by the new composition and not by the one without an identity.
        QCOMPARE(QString::fromUtf8(summary->header("authorization")),
                 QStringLiteral("Bearer ") + f->cloud.issuedDeviceToken());
        QCOMPARE(summary->header("x-tenant-id"), QByteArray("tenant-1"));
        QVERIFY(host()->joined() != nullptr);
        auto* patients = f->find<ui::QvStat>(QStringLiteral("restore-count-patient"));
        QVERIFY(patients != nullptr);
        // The figure is the cloud's: the restore has not been started, so no patient has come down
        // yet.
        QCOMPARE(patients->value(), QStringLiteral("5"));
        picture(QStringLiteral("host-restore-choice"));

        f->click(QStringLiteral("restore-records"));
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), RootPage::signIn, 60000);
        // 2 + 1 + 2 from the three pages, each patient landed once.
        QCOMPARE(test::waitFor(f->db.count(f->db.patients())), 5);
    }

    // The restore runs on the composition the host made after the join; closing the host or
    // the whole window while its pass waits on the cloud drops that composition under the
    // pass, which must then end without touching what is gone (ASan reports otherwise).
    void closingDuringTheRestoreLeavesThePassSafe_data() {
        QTest::addColumn<bool>("wholeWindow");
        QTest::newRow("the host") << false;
        QTest::newRow("the window") << true;
    }
    void closingDuringTheRestoreLeavesThePassSafe() {
        QFETCH(bool, wholeWindow);
        knownClinic();
        f->cloud.answer(
            "GET", "/sync/summary",
            CloudAnswer::json(QJsonObject{{"head", 2}, {"total", 2}, {"counts", QJsonObject{{"patient", 2}}}}));
        // Takes over the pulls before the restore can begin. As a local it is destroyed, and
        // thereby releases its replies, before cleanup() stops the cloud.
        HeldPulls held(f->cloud);
        start();
        findClinic();
        f->type(QStringLiteral("rejoin-code"), QStringLiteral("123456"));
        f->click(QStringLiteral("rejoin-add"));
        QTRY_COMPARE_WITH_TIMEOUT(host()->page(), HostPage::restoreChoice, 30000);
        // A QPointer turns null when its object is destroyed, so it can be asked later whether the
        // composition has really gone; a plain pointer would only dangle.
        QPointer<app::DoctorServices> joined(host()->joined());
        QVERIFY(joined != nullptr);
        f->click(QStringLiteral("restore-records"));
        // Only when the pull has reached the cloud is the pass surely suspended in mid-request;
        // closing earlier would test a restore that had not begun.
        QTRY_VERIFY_WITH_TIMEOUT(held.arrived() > 0, 30000);

        if (wholeWindow) {
            f->window.reset();
        } else {
            // Deleted outright while the window lives on, and the short wait then runs the event
            // loop, so that anything still queued for the host would come to light before the
            // window goes too.
            delete host();
            QVERIFY(joined.isNull());
            QTest::qWait(20);
            f->window.reset();
        }
        QVERIFY(joined.isNull());
        // Let go only now, so the reply comes back to a pass whose composition no longer exists.
        held.release();
        // The pass lands its page and ends; the joined composition is gone, so nothing opens.
        QTRY_COMPARE_WITH_TIMEOUT(test::waitFor(f->db.count(f->db.patients())), 2, 30000);
        // Requests, database jobs and late callbacks are run to their end inside the test, so that
        // a touch on something already gone is reported here and not in the next test.
        f->settleNetwork();
        test::settleJobs(f->db);
        QTest::qWait(50);
    }

    void startingEmptyKeepsTheHeadAsTheCursor() {
        knownClinic();
        // The head and the total differ on purpose: a cursor of 7 would mean the count of records
        // had been stored instead of the position in the change log.
        f->cloud.answer(
            "GET", "/sync/summary",
            CloudAnswer::json(QJsonObject{{"head", 42}, {"total", 7}, {"counts", QJsonObject{{"patient", 7}}}}));
        start();
        findClinic();
        f->type(QStringLiteral("rejoin-code"), QStringLiteral("123456"));
        f->click(QStringLiteral("rejoin-add"));
        QTRY_COMPARE_WITH_TIMEOUT(host()->page(), HostPage::restoreChoice, 30000);
        f->click(QStringLiteral("start-empty"));
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), RootPage::signIn, 60000);
        QCOMPARE(test::waitFor(f->db.count(f->db.patients())), 0);
        QVERIFY(f->readState(db::stateKeys::kSyncCursor).has_value());
        // At least 42, since the cursor may have moved on by then but must not lie before the
        // head, or the next sync would bring down the old records after all.
        QVERIFY(f->readState(db::stateKeys::kSyncCursor)->toLongLong() >= 42);
    }

    void aJoinWithNothingInTheCloudOpensTheClinic() {
        knownClinic();
        // With a total of 0 there is nothing to choose, so the host goes past the restore choice
        // straight to the sign-in.
        f->cloud.answer("GET", "/sync/summary",
                        CloudAnswer::json(QJsonObject{{"head", 0}, {"total", 0}, {"counts", QJsonObject{}}}));
        start();
        findClinic();
        f->type(QStringLiteral("rejoin-code"), QStringLiteral("123456"));
        f->click(QStringLiteral("rejoin-add"));
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), RootPage::signIn, 60000);
    }

    // ---- the first-run pairing, on a ready clinic serving on loopback

    void aTabletAnnouncingItselfIsFoundAndGetsItsLogin() {
        // Makes the clinic ready beforehand, so the window opens at the sign-in and the onboarding
        // is left out.
        f->activate();
        f->show();
        auto* signIn = f->find<screens::SignInScreen>(QStringLiteral("sign-in-screen"));
        f->type(QStringLiteral("sign-in-username"), QStringLiteral("asha"));
        f->type(QStringLiteral("sign-in-password"), QStringLiteral("secret1"));
        signIn->submit();
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), RootPage::pairing, kHashWait);
        auto* pairing = f->find<screens::PairPharmacyScreen>(QString());
        // The page looks for tablets by itself as soon as it opens; the announcement below would
        // otherwise go unseen.
        QTRY_VERIFY(pairing->polling());
        // Continuing stays closed until a pharmacy login has been made.
        QVERIFY(!f->find<QPushButton>(QStringLiteral("pair-continue"))->isEnabled());

        // The port is read from the stored state and not fixed here; 0 means nobody is listening,
        // and then there is no server to announce to.
        const int port = f->readState(db::stateKeys::kLanPort)->toInt();
        if (port == 0)
            QSKIP("this composition does not serve the LAN yet");
        const QByteArray body =
            QJsonDocument(QJsonObject{{"fingerprint", "fp-7"}, {"name", "Counter tablet"}, {"platform", "android"}})
                .toJson(QJsonDocument::Compact);
        // A raw HTTP request to the LAN server, as a tablet on the network would send it; it
        // passes through none of the window's own code.
        const test::RawReply reply = test::exchangeAsync(
            port, test::requestBytes("POST", "/pharmacy/announce", {"Content-Type: application/json"}, body));
        QCOMPARE(reply.status, 200);
        // The fixture's scheduler is moved on by one polling interval, so the next look for
        // tablets falls due without waiting for it in real time.
        f->scheduler.advance(screens::PairPharmacyScreen::kPollEveryMs);
        QTRY_COMPARE_WITH_TIMEOUT(f->find<QLabel>(QStringLiteral("pair-status"))->text(),
                                  QStringLiteral("Counter tablet was found and needs a login."), 20000);
        auto* create = f->find<QPushButton>(QStringLiteral("pair-create-login"));
        QVERIFY(create != nullptr && create->isVisible());
        picture(QStringLiteral("host-pairing-found"));

        create->click();
        QTRY_VERIFY(f->find<QLineEdit>(QStringLiteral("pharmacist-name")) != nullptr);
        f->type(QStringLiteral("pharmacist-name"), QStringLiteral("Pooja Rao"));
        f->click(QStringLiteral("pharmacist-create"));
        // The label is looked up on each try and may exist before it is shown, so both are asked.
        // The longer limit leaves room for hashing the new login's passcode.
        QTRY_VERIFY_WITH_TIMEOUT(f->find<QLabel>(QStringLiteral("pair-passcode")) != nullptr &&
                                     f->find<QLabel>(QStringLiteral("pair-passcode"))->isVisible(),
                                 kHashWait);
        // With the login made there is nothing left to look for, so the polling must end and the
        // way on must open.
        QTRY_VERIFY(!pairing->polling());
        QVERIFY(f->find<QPushButton>(QStringLiteral("pair-continue"))->isEnabled());
        // Made by the signed-in administrator, in whose name it is audited.
        const QString pooja = f->idOf(QStringLiteral("poojarao"));
        // The username was never typed: "Pooja Rao" has to become "poojarao", lower case and
        // without the space, for this lookup to find an id.
        QVERIFY(!pooja.isEmpty());
        // One matching row is enough, wherever it stands among the others. Action and actor must
        // agree in the same row, so a creation in someone else's name does not count.
        bool audited = false;
        for (const db::ClinicalAuditLog& row : f->auditRows())
            audited = audited || (row.action == QStringLiteral("user.created") &&
                                  row.actorUserId == std::optional<QString>(f->idOf(QStringLiteral("asha"))));
        QVERIFY(audited);
        picture(QStringLiteral("host-pairing-login-made"));

        f->click(QStringLiteral("pair-continue"));
        // The pairing sits between the first sign-in and the clinic's own pages; continuing keeps
        // the administrator signed in instead of asking for the password again.
        QTRY_COMPARE(f->page(), RootPage::signedIn);
    }
};

QTEST_MAIN(TestOnboardingHost)
#include "test_onboarding_host.moc"
