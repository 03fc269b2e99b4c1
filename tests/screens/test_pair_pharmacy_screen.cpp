// The pharmacy pairing screen: looking for a tablet on the poll, found and connected texts,
// creating the pharmacist's login and handing over its passcode, the internet code and its QR
// (read back with zbarimg), the create-pharmacist dialog, failures of every callback, the
// width at which the panels stand side by side, and a screen gone while it waits.

#include "async/start.h"
#include "domain/pairing_link.h"
#include "onboarding_fixture.h"
#include "screens/pair_pharmacy_screen.h"
#include "support/in_view.h"
#include "support/pictures.h"
#include "support/posted_turns.h"
#include "support/test_support.h"
#include "ui/basic_components.h"
#include "ui/brand.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace qv::screens;
using qv::async::FakeScheduler;
using qv::test::child;
using qv::ui::QvNavigator;

namespace {

// Has to equal the interval at which the screen looks for tablets, since the tests advance the
// fake clock by exactly this to get one more look.
constexpr qint64 kPollMs = 3000;
// The delay this file gives to a code's answer. It is shorter than a poll, so advancing by it
// delivers the first code without bringing on the next look at 3000 ms.
constexpr qint64 kCodeMs = 200;
const QString kClinic = QStringLiteral("Asha Family Clinic");

// What the callbacks answer, changed by the test between ticks.
struct Clinic {
    qv::async::FakeScheduler* scheduler = nullptr;
    // Read afresh at each look: a change made by a test shows in the screen after the next poll,
    // and one made before make() already in the first look.
    QList<PairedPharmacy> paired;
    QList<AnnouncedPharmacy> announced;
    bool hasLogin = false;
    bool lookFails = false;
    QList<PairingCode> codes; // answered in turn; the last one again when used up
    bool codeThrows = false;
    QList<bool> codeRequests; // forceNew of each
    PharmacistLogin created;
    bool createThrows = false;
    QStringList createCalls;
    int continued = 0;
    int skipped = 0;

    // Static functions with the clinic as a parameter: a coroutine keeps its parameters in its own
    // frame, whereas the captures of a lambda go with the lambda. This one does not suspend, so
    // its answer or its exception is there at the first co_await, without the clock moving.
    static QCoro::Task<QList<PairedPharmacy>> pairedNow(Clinic* clinic) {
        if (clinic->lookFails)
            throw std::runtime_error("the database is busy");
        co_return clinic->paired;
    }
    static QCoro::Task<QList<AnnouncedPharmacy>> announcedNow(Clinic* clinic) { co_return clinic->announced; }
    static QCoro::Task<bool> loginNow(Clinic* clinic) { co_return clinic->hasLogin; }
    static QCoro::Task<PairingCode> codeLater(Clinic* clinic, PairingCode answer) {
        // The answer was picked before the wait, in make(), so a test that changes codes meanwhile
        // does not alter this one. Whether it throws is decided after the wait.
        co_await clinic->scheduler->delay(kCodeMs);
        if (clinic->codeThrows)
            throw std::runtime_error("network down");
        co_return answer;
    }
    static QCoro::Task<PharmacistLogin> createNow(Clinic* clinic) {
        if (clinic->createThrows)
            throw std::runtime_error("database is locked");
        co_return clinic->created;
    }
};

} // namespace

// The screen runs on a FakeScheduler and on a Clinic that plays the service behind it. A test sets
// the Clinic, builds the screen with make(), moves time with advance() and reads widgets by object
// name. Polls and code answers come by the fake clock; the QTRY checks turn the real event loop,
// which a change of focus may need.
class TestPairPharmacyScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::async::FakeScheduler> m_scheduler;
    std::unique_ptr<QvNavigator> m_nav;
    std::unique_ptr<Clinic> m_clinic;

    // Builds the screen and puts it in a shown window. The first look and the first request for a
    // code start here, so Clinic fields meant for these have to be set before the call.
    PairPharmacyScreen* make(bool canCreate = true, int width = 1000) {
        Clinic* clinic = m_clinic.get();
        // Left empty when canCreate is false; that is how the screen learns that this person may
        // not create logins, and it then shows a hint in place of the button.
        PairPharmacyScreen::CreatePharmacist create;
        if (canCreate)
            create = [clinic](QString name, QString username) {
                clinic->createCalls << name + QLatin1Char('|') + username;
                return Clinic::createNow(clinic);
            };
        auto* screen = new PairPharmacyScreen(
            *m_scheduler, kClinic, [clinic] { return Clinic::pairedNow(clinic); },
            [clinic] { return Clinic::announcedNow(clinic); }, [clinic] { return Clinic::loginNow(clinic); }, create,
            [clinic](bool forceNew) {
                clinic->codeRequests << forceNew;
                // Takes answers from the front until one is left, and then repeats that one. With
                // 482913, 775120 and a refusal in the list, the first two requests get the codes,
                // the third and later ones the refusal. An empty list gives a default PairingCode.
                const PairingCode answer =
                    clinic->codes.size() > 1 ? clinic->codes.takeFirst() : clinic->codes.value(0, PairingCode{});
                return Clinic::codeLater(clinic, answer);
            },
            [clinic] { ++clinic->continued; }, [clinic] { ++clinic->skipped; });
        m_nav->setRoot(screen);
        m_nav->resize(width, 900);
        m_nav->show();
        return screen;
    }
    // A dialog the screen opened, filled and submitted.
    void createThroughDialog(const QString& name) {
        // The dialog is found below the navigator, so the button that opens it has to be clicked
        // first. The username is not typed; it comes from the name, such as meenarao from Meena
        // Rao.
        auto* dialog = m_nav->findChild<CreatePharmacistDialog*>();
        QVERIFY(dialog != nullptr);
        QTest::keyClicks(child<QLineEdit>(dialog, "pharmacist-name"), name);
        child<QPushButton>(dialog, "pharmacist-create")->click();
    }
    static QString status(QWidget* screen) { return child<QLabel>(screen, "pair-status")->text(); }

private slots:
    void initTestCase() {
        qv::test::useTestPaths();
        qv::ui::qvInstallTheme(*qApp);
    }
    void init() {
        m_scheduler = std::make_unique<qv::async::FakeScheduler>();
        m_nav = std::make_unique<QvNavigator>(*m_scheduler);
        m_clinic = std::make_unique<Clinic>();
        m_clinic->scheduler = m_scheduler.get();
        PairingCode code;
        code.code = QStringLiteral("482913");
        // 600000 ms are ten minutes on the fake clock, far more than a test here advances, so the
        // code does not reach its expiry.
        code.expiresAt = m_scheduler->now() + 600000;
        m_clinic->codes = {code};
    }
    void cleanup() {
        // The order matters. The screens go first, with the navigator. Then time moves on by
        // kCodeMs, so that a codeLater still waiting finishes while the clinic it reads is alive.
        // After that the scheduler and the clinic can go.
        m_nav.reset();
        m_scheduler->advance(kCodeMs);
        m_scheduler.reset();
        m_clinic.reset();
    }

    void nothingFoundKeepsContinueDisabled() {
        PairPharmacyScreen* screen = make();
        QVERIFY(!child<QPushButton>(screen, "pair-continue")->isEnabled());
        QCOMPARE(child<QLabel>(screen, "pair-wifi-status")->text(),
                 QStringLiteral("Looking for a pharmacy on this network…"));
        QVERIFY(child<QLabel>(screen, "pair-waiting")->isVisible());
        QCOMPARE(child<QLabel>(screen, "pair-waiting")->text(),
                 QStringLiteral("You can continue once a pharmacy has connected."));
        m_scheduler->advance(3 * kPollMs);
        QVERIFY(screen->polling());
        // click() on a disabled button does nothing, so continued stays at 0. Skip remains open as
        // the way on without a pharmacy.
        child<QPushButton>(screen, "pair-continue")->click();
        QCOMPARE(m_clinic->continued, 0);
        child<QPushButton>(screen, "pair-skip")->click();
        QCOMPARE(m_clinic->skipped, 1);
    }

    // A tablet that only announced itself is found, never connected; a paired one is connected.
    void aFoundTabletAsksForALogin_data() {
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QString>("wifi");
        QTest::addColumn<QString>("prompt");
        QTest::newRow("announced") << false << "A pharmacy was found on this network."
                                   << "Counter One was found and needs a login.";
        QTest::newRow("paired") << true << "A pharmacy is connected."
                                << "Counter One is connected and needs a login.";
    }
    void aFoundTabletAsksForALogin() {
        QFETCH(bool, paired);
        QFETCH(QString, wifi);
        QFETCH(QString, prompt);
        PairPharmacyScreen* screen = make();
        if (paired)
            m_clinic->paired = {{QStringLiteral("dev-1"), QStringLiteral("Counter One")}};
        else
            m_clinic->announced = {{QStringLiteral("fp-1"), QStringLiteral("Counter One"), QStringLiteral("android")}};
        m_scheduler->advance(kPollMs);
        QCOMPARE(child<QLabel>(screen, "pair-wifi-status")->text(), wifi);
        QCOMPARE(status(screen), prompt);
        QVERIFY(child<QPushButton>(screen, "pair-create-login")->isVisible());
        // Found or connected is not enough for Continue: it waits for a login, and so the poll
        // goes on as well.
        QVERIFY(!child<QPushButton>(screen, "pair-continue")->isEnabled());
        QVERIFY(screen->polling());
        // A name found before a login exists goes again when both lists come back empty.
        m_clinic->paired.clear();
        m_clinic->announced.clear();
        m_scheduler->advance(kPollMs);
        QCOMPARE(screen->pharmacyName(), std::nullopt);
        QVERIFY(child<QLabel>(screen, "pair-waiting")->isVisible());
    }

    // Asked for from the keyboard: the passcode is handed over, and the keyboard goes from the
    // button that made the login, gone now, to Continue.
    void creatingTheLoginHandsOverThePasscode() {
        PairPharmacyScreen* screen = make();
        // Keyboard focus belongs to the active window, and the focus check at the end needs it; a
        // shown window is not active at once.
        QApplication::setActiveWindow(m_nav.get());
        QVERIFY(QTest::qWaitForWindowActive(m_nav.get()));
        m_clinic->announced = {{QStringLiteral("fp-1"), QStringLiteral("Counter One"), std::nullopt}};
        m_clinic->created.passcode = QStringLiteral("48213");
        m_scheduler->advance(kPollMs);
        auto* create = child<QPushButton>(screen, "pair-create-login");
        create->setFocus(Qt::TabFocusReason);
        // Space on the focused button opens the dialog, so the keyboard is on a button that
        // disappears once the login exists. The screen then has to place it somewhere itself.
        QTest::keyClick(create, Qt::Key_Space);
        createThroughDialog(QStringLiteral("Meena Rao"));
        QCOMPARE(m_clinic->createCalls, QStringList{"Meena Rao|meenarao"});
        QCOMPARE(status(screen), QStringLiteral("Login ready for Meena Rao."));
        QCOMPARE(child<QLabel>(screen, "pair-passcode")->text(), QStringLiteral("48213"));
        QVERIFY(!screen->polling());
        QVERIFY(screen->connected());
        auto* next = child<QPushButton>(screen, "pair-continue");
        QVERIFY(next->isEnabled());
        // The focus may move in a later turn of the event loop, so the check is repeated until it
        // holds.
        QTRY_COMPARE(QApplication::focusWidget(), next);
        next->click();
        QCOMPARE(m_clinic->continued, 1);
    }

    void anExistingPharmacistConnectsAtOnce() {
        // Both are set before make(), and time is not advanced: the first look alone has to
        // connect the screen and end the poll.
        m_clinic->paired = {{QStringLiteral("dev-1"), QStringLiteral("Front Desk Tab")}};
        m_clinic->hasLogin = true;
        PairPharmacyScreen* screen = make();
        QCOMPARE(status(screen), QStringLiteral("Front Desk Tab connected."));
        QVERIFY(!child<QPushButton>(screen, "pair-create-login")->isVisible());
        QVERIFY(child<QPushButton>(screen, "pair-continue")->isEnabled());
        QVERIFY(!screen->polling());
    }

    void anAnnouncedTabletWithALoginReadsFound() {
        m_clinic->announced = {{QStringLiteral("fp-1"), QStringLiteral("Counter One"), std::nullopt}};
        m_clinic->hasLogin = true;
        PairPharmacyScreen* screen = make();
        QCOMPARE(status(screen), QStringLiteral("Counter One found on this network."));
        QVERIFY(child<QPushButton>(screen, "pair-continue")->isEnabled());
    }

    void withoutCreatingLoginsThereIsNoPrompt() {
        m_clinic->paired = {{QStringLiteral("dev-1"), QStringLiteral("Counter One")}};
        // The screen gets an empty create callback. The status sentence stays the same as with
        // one, but the button is gone and Continue stays shut, as this person cannot make the
        // missing login.
        PairPharmacyScreen* screen = make(false);
        QCOMPARE(status(screen), QStringLiteral("Counter One is connected and needs a login."));
        QVERIFY(!child<QPushButton>(screen, "pair-create-login")->isVisible());
        QCOMPARE(child<QLabel>(screen, "pair-status-text")->text(),
                 QStringLiteral("Ask someone who manages users to create the pharmacist’s login."));
        QVERIFY(!child<QPushButton>(screen, "pair-continue")->isEnabled());
    }

    void aRefusedOrFailedCreationShowsASnackBar_data() {
        QTest::addColumn<bool>("throws");
        QTest::addColumn<QString>("snack");
        QTest::newRow("refused") << false << "That username is taken.";
        // The expected text comes from humanError with the same error that createNow throws, so a
        // change in its general wording does not break the row.
        QTest::newRow("thrown") << true
                                << qv::ui::humanError(std::runtime_error("database is locked"),
                                                      QStringLiteral("create the pharmacist’s login"));
    }
    void aRefusedOrFailedCreationShowsASnackBar() {
        QFETCH(bool, throws);
        QFETCH(QString, snack);
        m_clinic->paired = {{QStringLiteral("dev-1"), QStringLiteral("Counter One")}};
        // Set in both rows. In the thrown row createNow throws first and this refusal is not
        // reached.
        m_clinic->created.error = QStringLiteral("That username is taken.");
        m_clinic->createThrows = throws;
        PairPharmacyScreen* screen = make();
        child<QPushButton>(screen, "pair-create-login")->click();
        createThroughDialog(QStringLiteral("Counter One"));
        QCOMPARE(m_nav->currentSnackBar(), snack);
        auto* create = child<QPushButton>(screen, "pair-create-login");
        QVERIFY(create->isVisible());
        QVERIFY(create->isEnabled());
        QCOMPARE(create->text(), QStringLiteral("Create the pharmacist’s login"));
        QVERIFY(!screen->connected());
    }

    void theQrReadsAsThePairingLink() {
        const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
        if (zbarimg.isEmpty())
            QSKIP("zbarimg (zbar-tools) is not installed");
        PairPharmacyScreen* screen = make();
        m_scheduler->advance(kCodeMs);
        QCOMPARE(child<QLabel>(screen, "pair-code")->text(), QStringLiteral("482913"));
        auto* qr = child<qv::ui::QvQr>(screen, "pair-qr");
        QVERIFY(qr->isVisible());
        QCOMPARE(qr->accessibleDescription(), QStringLiteral("Pairing code 482913 as a QR"));
        const QString file = qv::test::picturesFolder() + QStringLiteral("/pairing-qr.png");
        QVERIFY(qr->grab().save(file));
        QProcess reader;
        // --raw leaves out the symbol type before the data, so the output is the bare link plus a
        // line end, which trimmed() takes off.
        reader.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
        QVERIFY(reader.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(reader.readAllStandardOutput()).trimmed(),
                 qv::domain::PairingLink(QStringLiteral("482913"), kClinic).encode());
    }

    void aNewCodeReplacesTheOldOnlyWhenItArrives() {
        PairingCode second;
        second.code = QStringLiteral("775120");
        PairingCode refused;
        refused.reason = QStringLiteral("Vostrel did not send a code. Try again in a moment.");
        // init() put 482913 in the list, so it now holds three answers: that code for the request
        // made when the screen opens, 775120 for the first click and the refusal for the second.
        m_clinic->codes << second << refused;
        PairPharmacyScreen* screen = make();
        auto* fetch = child<QPushButton>(screen, "pair-fetch-code");
        QCOMPARE(fetch->text(), QStringLiteral("Asking Vostrel…"));
        QVERIFY(!fetch->isEnabled());
        m_scheduler->advance(kCodeMs);
        QCOMPARE(fetch->text(), QStringLiteral("Show a new code"));
        auto* qr = child<qv::ui::QvQr>(screen, "pair-qr");
        // While the new code is awaited, the QR must go on showing the old one, so its data is
        // kept here for comparison.
        const QString first = qr->data();
        fetch->click();
        QCOMPARE(fetch->text(), QStringLiteral("Asking Vostrel…"));
        QVERIFY(qr->isVisible());
        QCOMPARE(qr->data(), first);
        m_scheduler->advance(kCodeMs);
        QCOMPARE(qr->data(), qv::domain::PairingLink(QStringLiteral("775120"), kClinic).encode());
        QCOMPARE(m_clinic->codeRequests, (QList<bool>{false, true}));
        // An answer with a reason replaces the QR with the notice.
        fetch->click();
        m_scheduler->advance(kCodeMs);
        QVERIFY(!qr->isVisible());
        auto* notice = child<qv::ui::QvNotice>(screen, "pair-reason");
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->message(), refused.reason.value());
        QCOMPARE(fetch->text(), QStringLiteral("Show a code"));
    }

    void aThrowingCodeFetchGivesItsReason() {
        m_clinic->codeThrows = true;
        PairPharmacyScreen* screen = make();
        m_scheduler->advance(kCodeMs);
        QCOMPARE(child<qv::ui::QvNotice>(screen, "pair-reason")->message(),
                 qv::ui::humanError(std::runtime_error("network down"), QStringLiteral("get a pairing code")));
        QVERIFY(child<QPushButton>(screen, "pair-fetch-code")->isEnabled());
    }

    // "Show a new code" that brings no code says why beside the button, in a laptop's shown,
    // active window: the button keeps the keyboard while the person waits on it, and a person who
    // has moved the keyboard on meanwhile keeps it where they put it.
    void aNewCodeThatFailsLeavesTheKeyboardWhereThePersonIs_data() {
        QTest::addColumn<bool>("movedOn");
        QTest::newRow("waited on the button") << false;
        QTest::newRow("moved on by Tab meanwhile") << true;
    }
    void aNewCodeThatFailsLeavesTheKeyboardWhereThePersonIs() {
        QFETCH(bool, movedOn);
        PairPharmacyScreen* screen = make(true, 1280);
        m_nav->resize(1280, 680);
        QApplication::setActiveWindow(m_nav.get());
        QVERIFY(QTest::qWaitForWindowActive(m_nav.get()));
        m_scheduler->advance(kCodeMs);
        auto* fetch = child<QPushButton>(screen, "pair-fetch-code");
        QTRY_VERIFY(fetch->isEnabled());
        m_clinic->codeThrows = true;
        QTest::mouseClick(fetch, Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), fetch);
        // placed is where the keyboard has to be at the end: the button itself, or in the second
        // row the widget that Tab led to while the answer was still awaited.
        QWidget* placed = fetch;
        if (movedOn) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            placed = QApplication::focusWidget();
            QVERIFY(placed != nullptr && placed != fetch);
        }
        m_scheduler->advance(kCodeMs);
        auto* notice = child<qv::ui::QvNotice>(screen, "pair-reason");
        QTRY_VERIFY(notice->isVisible());
        // Lets posted events run, so that a focus change queued by the failure would have happened
        // before the comparison.
        QVERIFY(qv::test::runPostedTurns(2));
        QCOMPARE(QApplication::focusWidget(), placed);
        QVERIFY2(qv::test::wholeInView(notice), qPrintable(qv::test::cutOffBy(notice)));
    }

    void aFailingLookEndsOnlyThatTick() {
        // The tablet is in the list from the start, but the first look throws and finds no name.
        // The second look must still come: an exception may end one tick and not the poll.
        m_clinic->lookFails = true;
        m_clinic->paired = {{QStringLiteral("dev-1"), QStringLiteral("Counter One")}};
        PairPharmacyScreen* screen = make();
        QCOMPARE(screen->pharmacyName(), std::nullopt);
        m_clinic->lookFails = false;
        m_scheduler->advance(kPollMs);
        QCOMPARE(screen->pharmacyName(), QStringLiteral("Counter One"));
    }

    void slugs_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("slug");
        QTest::newRow("two words") << "Counter One"
                                   << "counterone";
        QTest::newRow("marks and digits") << "  Dr. Meena-Rao 2 "
                                          << "drmeenarao2";
        QTest::newRow("another script") << QString::fromUtf8("अनिल कुमार") << "";
        // Accented letters are dropped and not turned into plain ones: of Élan Rosé remain lan and
        // ros.
        QTest::newRow("accented letters go") << QString::fromUtf8("Élan Rosé") << "lanros";
    }
    void slugs() {
        QFETCH(QString, name);
        QFETCH(QString, slug);
        QCOMPARE(CreatePharmacistDialog::slug(name), slug);
    }

    void theDialogFillsAndChecksTheUsername() {
        auto* panel = new CreatePharmacistDialog;
        // A bare page for the dialog to lie over; the pairing screen is not needed, so no callback
        // of the clinic runs.
        m_nav->setRoot(new QLabel);
        m_nav->resize(800, 600);
        m_nav->show();
        qvStartDialog(panel);
        auto* name = child<QLineEdit>(panel, "pharmacist-name");
        auto* username = child<QLineEdit>(panel, "pharmacist-username");
        auto* create = child<QPushButton>(panel, "pharmacist-create");
        create->click();
        QCOMPARE(panel->error(), QStringLiteral("Enter the pharmacist’s name."));
        // Typing the name clears the error and fills the username.
        QTest::keyClicks(name, "Counter One");
        QCOMPARE(panel->error(), std::nullopt);
        QCOMPARE(username->text(), QStringLiteral("counterone"));
        // A name in another script leaves the username empty, and too short.
        name->clear();
        // keyClicks is meant for Latin characters, so the Devanagari letter goes in as a key event
        // carrying its text. It has no place in a slug, and the username is left empty.
        QTest::sendKeyEvent(QTest::Click, name, Qt::Key_unknown, QString::fromUtf8("अ"), Qt::NoModifier);
        QCOMPARE(username->text(), QString());
        create->click();
        QCOMPARE(panel->error(), QStringLiteral("The username needs at least three characters."));
        // Enter in a field submits as "Create login" does: refused here, the dialog stays.
        QTest::keyClicks(username, "me");
        QTest::keyClick(username, Qt::Key_Return);
        QCOMPARE(panel->error(), QStringLiteral("The username needs at least three characters."));
        QTest::keyClick(name, Qt::Key_Return);
        QVERIFY(m_nav->findChild<CreatePharmacistDialog*>() != nullptr);
        QCOMPARE(m_dialogResult, std::nullopt);
        QTest::keyClicks(username, "ena");
        // Edited by hand: the name no longer changes it, not even emptied.
        QTest::keyClicks(name, "x");
        QCOMPARE(username->text(), QStringLiteral("meena"));
        username->selectAll();
        QTest::keyClick(username, Qt::Key_Backspace);
        QTest::keyClicks(name, "y");
        QCOMPARE(username->text(), QString());
        // An empty username falls back to the name's slug at submitting.
        name->clear();
        QTest::keyClicks(name, " Meena Rao ");
        create->click();
        // The result arrives through keep() when the dialog closes. The name comes without its
        // outer spaces, and the username from its slug.
        QVERIFY(m_dialogResult.has_value());
        const auto details = m_dialogResult->value<PharmacistDetails>();
        QCOMPARE(details.name, QStringLiteral("Meena Rao"));
        QCOMPARE(details.username, QStringLiteral("meenarao"));
    }

    // A refused login hands the keyboard to the field at fault, the first down the dialog, with
    // the sentence beside it; the dialog stays with what was typed. Acted as a person does:
    // typing, then Enter where they stopped or a click on "Create login".
    void aRefusedLoginGoesToTheFieldAtFault_data() {
        // name and username are what is typed, mends is the object name of the field that must get
        // the focus, and sentence what must stand beside it. When both fields are wrong, as in the
        // second row, the name is the one complained about, since it stands higher in the dialog.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("username"); // typed by hand; empty leaves the name's
        QTest::addColumn<bool>("byTheButton");
        QTest::addColumn<QString>("mends");
        QTest::addColumn<QString>("sentence"); // empty: the bound's count under the field
        QTest::newRow("blank name, Enter in the username") << ""
                                                           << "meena" << false << "pharmacist-name"
                                                           << "Enter the pharmacist’s name.";
        QTest::newRow("blank name, Create login") << ""
                                                  << "" << true << "pharmacist-name"
                                                  << "Enter the pharmacist’s name.";
        QTest::newRow("short username, Enter") << "Meena Rao"
                                               << "me" << false << "pharmacist-username"
                                               << "The username needs at least three characters.";
        // Dr gives the slug dr, two characters and one short of three, so the username is at fault
        // though nothing was typed in it.
        QTest::newRow("short username from the name, Create login") << "Dr"
                                                                    << "" << true << "pharmacist-username"
                                                                    << "The username needs at least three characters.";
        // One character over kMostNameChars. This refusal stands under the field itself and not in
        // the dialog's own error line, which the empty sentence tells the test.
        QTest::newRow("name past its bound, Enter")
            << QString(qv::domain::kMostNameChars + 1, QLatin1Char('a')) << "" << false << "pharmacist-name"
            << "";
    }
    void aRefusedLoginGoesToTheFieldAtFault() {
        QFETCH(QString, name);
        QFETCH(QString, username);
        QFETCH(bool, byTheButton);
        QFETCH(QString, mends);
        QFETCH(QString, sentence);
        auto* panel = new CreatePharmacistDialog;
        m_nav->setRoot(new QLabel);
        m_nav->resize(800, 600);
        m_nav->show();
        QApplication::setActiveWindow(m_nav.get());
        QVERIFY(QTest::qWaitForWindowActive(m_nav.get()));
        qvStartDialog(panel);
        auto* nameEdit = child<QLineEdit>(panel, "pharmacist-name");
        auto* usernameEdit = child<QLineEdit>(panel, "pharmacist-username");
        QTRY_COMPARE(QApplication::focusWidget(), nameEdit);
        QTest::keyClicks(nameEdit, name);
        if (!username.isEmpty()) {
            // What the name filled in is replaced.
            QTest::mouseClick(usernameEdit, Qt::LeftButton);
            QTest::keyClick(usernameEdit, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(usernameEdit, username);
        }
        // Read from the field, as it may hold the slug and not a typed username; a refusal must
        // leave it as it is.
        const QString typedUsername = usernameEdit->text();
        // Without the button, Return goes to whichever field was typed in last, the name or the
        // username, so both are tried as places to submit from.
        if (byTheButton)
            QTest::mouseClick(child<QPushButton>(panel, "pharmacist-create"), Qt::LeftButton);
        else
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);

        QVERIFY(m_nav->findChild<CreatePharmacistDialog*>() != nullptr);
        QCOMPARE(m_dialogResult, std::nullopt);
        QCOMPARE(nameEdit->text(), name);
        QCOMPARE(usernameEdit->text(), typedUsername);
        QTRY_VERIFY(QApplication::focusWidget() != nullptr);
        QCOMPARE(QApplication::focusWidget()->objectName(), mends);
        auto* focused = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QWidget* notice = child<QLabel>(panel, "pharmacist-error");
        if (sentence.isEmpty()) {
            // Past its bound, the field says by how much under itself.
            auto* field = qobject_cast<qv::ui::QvField*>(focused->parentWidget());
            // The line edit sits directly in its QvField, whose error gives the sentence to look
            // for. The view check then uses the field in place of the dialog's error label.
            QVERIFY(field != nullptr && field->error().has_value());
            sentence = *field->error();
            notice = field;
        } else {
            QCOMPARE(panel->error(), sentence);
        }
        QVERIFY2(qv::test::sentenceInView(focused, notice, sentence),
                 qPrintable(qv::test::refusalOutOfView(focused, notice, sentence)));
        // One row is enough for a picture; the comparison on the tag keeps the other rows from
        // writing to the same name.
        if (QString(QTest::currentDataTag()) == QStringLiteral("short username, Enter"))
            qv::test::savePicture(m_nav.get(), QStringLiteral("pair-dialog-short-username"), QSize(800, 600));
    }

    void thePanelsStandSideBySideFrom720_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("sideBySide");
        QTest::newRow("719") << 719 << false;
        QTest::newRow("720") << 720 << true;
    }
    void thePanelsStandSideBySideFrom720() {
        QFETCH(int, width);
        QFETCH(bool, sideBySide);
        // make() opens at 1000 wide; the size passed to savePicture brings the window to the width
        // under test, so the picture has to be taken before the checks.
        PairPharmacyScreen* screen = make();
        m_scheduler->advance(kCodeMs);
        qv::test::savePicture(m_nav.get(), QStringLiteral("pair-looking-%1").arg(width), QSize(width, 1000));
        QCOMPARE(screen->sideBySide(), sideBySide);
        auto* wifi = child<QWidget>(screen, "pair-wifi");
        auto* internet = child<QWidget>(screen, "pair-internet");
        if (sideBySide) {
            // Side by side means the same top and height, and widths that differ by one pixel at
            // most, as an odd space cannot be halved evenly. The gap is 16, to the right here and
            // below in the stacked case.
            QCOMPARE(wifi->y(), internet->y());
            QCOMPARE(wifi->height(), internet->height());
            QVERIFY(qAbs(wifi->width() - internet->width()) <= 1);
            QCOMPARE(internet->x() - (wifi->x() + wifi->width()), 16);
        } else {
            QCOMPARE(wifi->x(), internet->x());
            QCOMPARE(internet->y() - (wifi->y() + wifi->height()), 16);
        }
    }

    void aScreenGoneWhileItWaitsIsLeftAlone() {
        PairPharmacyScreen* screen = make();
        QVERIFY(screen->polling());
        // The poll and the first code request, still inside its 200 ms, are among what waits on
        // the scheduler at this point.
        const int timers = m_scheduler->pending();
        m_nav->setRoot(new QLabel(QStringLiteral("next")));
        // Deletion by deleteLater waits for the event loop, which does not run here; this delivers
        // it, so the old screen is really gone before the timers are counted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(m_scheduler->pending() < timers); // the poll ended with the screen
        m_scheduler->advance(kPollMs + kCodeMs);  // the code answer arrives for nobody
        QCOMPARE(m_clinic->codeRequests.size(), 1);
    }

    // Calls init() and cleanup() itself, so that the scenes start from a new screen and clinic.
    // The last scene has no cleanup() of its own, as QtTest runs it after the test.
    void pictures() {
        PairingCode refused;
        refused.reason = QStringLiteral("Could not reach Vostrel to create a code. Check this computer’s internet "
                                        "connection.");
        // 599 lies below the 720 at which the panels go side by side, so the scenes are saved in
        // both arrangements.
        for (int width : {1000, 599}) {
            init();
            make(true, width);
            m_scheduler->advance(kCodeMs);
            qv::test::savePicture(m_nav.get(), QStringLiteral("pair-looking-%1").arg(width), QSize(width, 1000));
            m_clinic->announced = {{QStringLiteral("fp-1"), QStringLiteral("Counter One"), std::nullopt}};
            m_scheduler->advance(kPollMs);
            qv::test::savePicture(m_nav.get(), QStringLiteral("pair-found-%1").arg(width), QSize(width, 1000));
            auto* screen = m_nav->findChild<PairPharmacyScreen*>();
            child<QPushButton>(screen, "pair-create-login")->click();
            auto* dialog = m_nav->findChild<CreatePharmacistDialog*>();
            QTest::keyClicks(child<QLineEdit>(dialog, "pharmacist-name"), "Meena Rao");
            qv::test::savePicture(m_nav.get(), QStringLiteral("pair-dialog-%1").arg(width), QSize(width, 1000));
            m_clinic->created.passcode = QStringLiteral("48213");
            child<QPushButton>(dialog, "pharmacist-create")->click();
            qv::test::savePicture(m_nav.get(), QStringLiteral("pair-passcode-%1").arg(width), QSize(width, 1000));
            cleanup();

            init();
            m_clinic->paired = {{QStringLiteral("dev-1"), QStringLiteral("Front Desk Tab")}};
            m_clinic->hasLogin = true;
            // Replaces the code from init(), so the refusal is the first answer and its notice is
            // in the picture.
            m_clinic->codes = {refused};
            make(false, width);
            m_scheduler->advance(kCodeMs);
            qv::test::savePicture(m_nav.get(), QStringLiteral("pair-connected-%1").arg(width), QSize(width, 1000));
            cleanup();
        }
        init();
        m_clinic->paired = {{QStringLiteral("dev-1"), QStringLiteral("Counter One")}};
        make(false, 1000);
        m_scheduler->advance(kCodeMs);
        qv::test::savePicture(m_nav.get(), QStringLiteral("pair-no-manage-users-1000"), QSize(1000, 1000));
    }

private:
    // Empty until a dialog's page result has come, so a comparison with nullopt shows that a
    // refused dialog is still open.
    std::optional<QVariant> m_dialogResult;
    // A static coroutine holding the test as a parameter. It waits until the dialog closes and
    // leaves the result where the test reads it.
    static QCoro::Task<void> keep(QCoro::Task<qv::ui::PageResult> shown, TestPairPharmacyScreen* test) {
        test->m_dialogResult = co_await std::move(shown);
    }
    void qvStartDialog(QWidget* panel) {
        // Clears the result of a dialog shown before. start() then lets keep() run on by itself,
        // so this returns with the dialog open and the test can type in it.
        m_dialogResult.reset();
        qv::async::start(keep(m_nav->showDialog(panel), this));
    }
};

QTEST_MAIN(TestPairPharmacyScreen)
#include "test_pair_pharmacy_screen.moc"
