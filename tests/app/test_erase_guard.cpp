// The guarded erase of this computer, opened from the sign-in page of a real composition on a
// temporary database set up against the stand-in cloud: what each refusal leaves (the clinic
// whole, the keyboard on the field at fault), the throttle, an erase that fails or leaves the
// keys behind, a change that arrives while the dialog is open, and the erase that succeeds.
// Pictures of each state are saved.

#include "root_fixture.h"

#include "app/erase_guard.h"
#include "app/onboarding_host.h"
#include "db/device_state_store.h"
#include "support/in_view.h"
#include "support/pictures.h"
#include "support/posted_turns.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

using namespace qv;
using Page = app::RootScreen::Page;
using test::kHashWait;
using test::RootFixture;

Q_DECLARE_METATYPE(qv::app::RootScreen::Page)

namespace {

// A root whose erase runs this stand-in: it forgets the identity and the onboarding that made
// it, as the wipe (which empties every table) leaves them.
struct StandInWipe {
    int runs = 0;
    bool fail = false;
};

QCoro::Task<void> forgetClinic(StandInWipe* wipe, app::DoctorServices* services) {
    ++wipe->runs;
    if (wipe->fail)
        throw std::runtime_error("disk I/O error");
    co_await services->device().forgetIdentity();
    co_await services->setup().abandon();
}

// The clinic's keys in memory, whose removal the credential store refuses while asked to.
class KeysThatStay : public keystore::ClinicalKeyStore {
public:
    explicit KeysThatStay(std::shared_ptr<keystore::MemoryClinicalKeyStore> kept)
        : m_kept(std::move(kept)) {}
    bool refuseRemoval = true;
    int removals = 0;
    static keystore::CredentialStoreError refusal() {
        return keystore::CredentialStoreError(QStringLiteral("The credential store refused to delete an entry"), 5);
    }

    QCoro::Task<std::optional<security::TenantKeys>> read(QString tenantId) override {
        return m_kept->read(std::move(tenantId));
    }
    QCoro::Task<void> write(QString tenantId, security::TenantKeys keys) override {
        return m_kept->write(std::move(tenantId), std::move(keys));
    }
    QCoro::Task<void> forget(QString tenantId) override {
        ++removals;
        if (refuseRemoval)
            throw refusal();
        co_await m_kept->forget(std::move(tenantId));
    }
    QCoro::Task<void> probe() override { return m_kept->probe(); }

private:
    std::shared_ptr<keystore::MemoryClinicalKeyStore> m_kept;
};

app::RootOptions withWipe(StandInWipe* wipe) {
    app::RootOptions options;
    options.actions.wipeForNewClinic = [wipe](app::DoctorServices& services, app::UnsentChanges) {
        return forgetClinic(wipe, &services);
    };
    return options;
}

// Shown and active, as the window a person works in.
void activate(QWidget* window) {
    window->activateWindow();
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
}

} // namespace

class TestEraseGuard : public QObject {
    Q_OBJECT

    std::unique_ptr<RootFixture> f;

    // Clicks into the field and types, as a person does.
    void typeInto(const QString& name, const QString& text) {
        auto* edit = f->find<QLineEdit>(name);
        QVERIFY2(edit != nullptr, qPrintable(name));
        QTest::mouseClick(edit, Qt::LeftButton);
        QTest::keyClicks(edit, text);
    }

private slots:
    void initTestCase() {
        test::useTestPaths();
        ui::qvInstallTheme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    }
    void init() { f = std::make_unique<RootFixture>(); }
    void cleanup() { f.reset(); }

    // Each refusal leaves the clinic whole, and hands the keyboard to the field it is about,
    // in view with its sentence, wherever the dialog was scrolled when the person pressed.
    void eraseRefusalsLeaveEverything_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("code"); // "" the right one
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<QString>("mends");    // the field that takes the keyboard
        QTest::addColumn<bool>("byTheButton"); // else Enter in the last field typed
        QTest::newRow("wrong password, Enter") << "asha"
                                               << "secret2"
                                               << ""
                                               << "Username or password is incorrect."
                                               << "erase-password" << false;
        QTest::newRow("doctor only, Enter") << "mira"
                                            << "doctor1"
                                            << ""
                                            << "Only an account that manages users can do this."
                                            << "erase-username" << false;
        QTest::newRow("wrong code, Enter") << "asha"
                                           << "secret1"
                                           << "WRONG1"
                                           << "Type the clinic code exactly as shown (%1) to confirm."
                                           << "erase-code" << false;
        QTest::newRow("wrong code, the button") << "asha"
                                                << "secret1"
                                                << "WRONG1"
                                                << "Type the clinic code exactly as shown (%1) to confirm."
                                                << "erase-code" << true;
        QTest::newRow("dismissed") << "asha"
                                   << "secret1"
                                   << ""
                                   << ""
                                   << "" << false;
    }
    void eraseRefusalsLeaveEverything() {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, code);
        QFETCH(QString, sentence);
        QFETCH(QString, mends);
        QFETCH(bool, byTheButton);
        StandInWipe wipe;
        f->activate();
        // Short enough that the dialog scrolls.
        f->show(withWipe(&wipe), QSize(1000, 460));
        activate(f->window.get());
        f->addAccount(QStringLiteral("Mira Shah"), QStringLiteral("mira"), {domain::Role::doctor},
                      QStringLiteral("doctor1"));
        const QString clinicCode = f->current().identity()->code;
        const QList<qint64> before = f->clinicRowCounts();
        QVERIFY(before[1] > 0); // the activation's changes have not been sent

        app::EraseGuardDialog* dialog = f->openEraseDialog();
        QVERIFY(dialog != nullptr);
        QCOMPARE(f->find<QLabel>(QStringLiteral("erase-pending"))->text(), app::unsentChangesSentence(before[1]));
        // Opening the dialog leaves the clinic's window the active one.
        QCOMPARE(QApplication::activeWindow(), f->window.get());
        if (sentence.isEmpty()) {
            f->fillErase(username, password, QStringLiteral("  ") + clinicCode.toLower());
            QVERIFY(f->window->navigator().requestBack());
        } else {
            // Typed field by field, as a person does; the page then left at its top.
            typeInto(QStringLiteral("erase-username"), username);
            typeInto(QStringLiteral("erase-password"), password);
            typeInto(QStringLiteral("erase-code"), code.isEmpty() ? QStringLiteral("  ") + clinicCode.toLower() : code);
            auto* scroll = dialog->findChild<QScrollArea*>();
            QVERIFY(qv::test::runPostedTurns(2));
            QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
            scroll->verticalScrollBar()->setValue(0);
            if (byTheButton)
                QTest::mouseClick(f->find<QPushButton>(QStringLiteral("erase-confirm")), Qt::LeftButton);
            else {
                QVERIFY2(QApplication::focusWidget() == f->find<QLineEdit>(QStringLiteral("erase-code")),
                         QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName())
                                                     : "nothing focused");
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            }
            QTRY_VERIFY_WITH_TIMEOUT(dialog->error().has_value() && !dialog->busy(), kHashWait);
            if (sentence.contains(QStringLiteral("%1")))
                sentence = sentence.arg(clinicCode);
            QCOMPARE(*dialog->error(), sentence);
            QTRY_VERIFY(QApplication::focusWidget() != nullptr);
            QCOMPARE(QApplication::focusWidget()->objectName(), mends);
            auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
            QVERIFY(edit != nullptr);
            // A refused password is selected, so that the next typing replaces it.
            QCOMPARE(edit->selectedText(), mends == QStringLiteral("erase-password") ? password : QString());
            QTRY_VERIFY2(
                qv::test::sentenceInView(edit, f->find<QLabel>(QStringLiteral("erase-error")), sentence),
                qPrintable(qv::test::refusalOutOfView(edit, f->find<QLabel>(QStringLiteral("erase-error")), sentence)));
            if (username == QStringLiteral("mira"))
                f->picture(QStringLiteral("root-erase-dialog-refused"));
            else if (byTheButton)
                QVERIFY(!qv::test::savePicture(f->window.get(), QStringLiteral("root-erase-dialog-wrong-code-460"),
                                               QSize(1000, 460))
                             .isEmpty());
        }
        qv::test::settleJobs(f->db);
        QTest::qWait(50);
        QCOMPARE(wipe.runs, 0);
        QCOMPARE(f->clinicRowCounts(), before);
        QCOMPARE(f->page(), Page::signIn);
    }

    void theSixthRefusedEraseIsTurnedAwayUnchecked() {
        StandInWipe wipe;
        f->activate();
        f->show(withWipe(&wipe));
        app::EraseGuardDialog* dialog = f->openEraseDialog();
        const QString code = f->current().identity()->code;
        for (int attempt = 1; attempt <= 5; ++attempt) {
            f->fillErase(QStringLiteral("asha"), QStringLiteral("guess") + QString::number(attempt), code);
            dialog->confirm();
            QTRY_VERIFY_WITH_TIMEOUT(dialog->error().has_value() && !dialog->busy(), kHashWait);
            QCOMPARE(*dialog->error(), QStringLiteral("Username or password is incorrect."));
        }
        // Even the right account is not checked now: the answer comes at once.
        f->fillErase(QStringLiteral("asha"), QStringLiteral("secret1"), code);
        dialog->confirm();
        QVERIFY(!dialog->busy());
        QCOMPARE(dialog->error(),
                 std::optional<QString>(QStringLiteral("Too many attempts. Try again in 30 seconds.")));
        QTest::qWait(50);
        QCOMPARE(wipe.runs, 0);
        f->picture(QStringLiteral("root-erase-dialog-throttled"));
    }

    // With the composition's own wipe: every table is emptied and onboarding starts afresh.
    void theRightAdministratorAndCodeEraseAndShowTheWelcome() {
        f->activate();
        f->show();
        app::EraseGuardDialog* dialog = f->openEraseDialog();
        QCOMPARE(dialog->title(), QStringLiteral("Set up a new clinic?"));
        f->picture(QStringLiteral("root-erase-dialog"));
        f->fillErase(QStringLiteral(" ASHA "), QStringLiteral("secret1"),
                     QStringLiteral(" ") + f->current().identity()->code.toLower() + QStringLiteral(" "));
        dialog->confirm();
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), Page::onboarding, kHashWait);
        auto* host = qobject_cast<app::OnboardingHost*>(f->root()->current());
        QVERIFY(host != nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(host->page(), app::OnboardingHost::Page::welcome, 30000);
        QVERIFY(f->find<QWidget>(QStringLiteral("welcome-new-clinic")) != nullptr);
        const QList<qint64> counts = f->clinicRowCounts();
        QCOMPARE(counts[0], 0); // users
        QCOMPARE(counts[1], 0); // outbox
        QCOMPARE(counts[3], 0); // clinics
        f->picture(QStringLiteral("root-after-erase"));
    }

    // A joined computer that no account ever reached has nobody to sign in: "Set up a new
    // clinic" asks for no login there, only for the clinic code while changes are unsent.
    void aComputerWithoutAccountsStartsOverWithoutSignIn_data() {
        QTest::addColumn<bool>("unsent");
        QTest::newRow("nothing unsent") << false;
        QTest::newRow("changes unsent") << true;
    }
    void aComputerWithoutAccountsStartsOverWithoutSignIn() {
        QFETCH(bool, unsent);
        f->makeReady();
        if (unsent)
            f->queueChange(QStringLiteral("p1"));
        f->show();
        app::EraseGuardDialog* dialog = f->openEraseDialog();
        QCOMPARE(f->find<QLineEdit>(QStringLiteral("erase-username")), nullptr);
        QCOMPARE(f->find<QLineEdit>(QStringLiteral("erase-password")), nullptr);
        QCOMPARE(f->find<QLineEdit>(QStringLiteral("erase-code"))->isVisibleTo(dialog), unsent);
        QCOMPARE(dialog->asksForCode(), unsent);
        if (unsent) {
            f->picture(QStringLiteral("root-erase-without-accounts"));
            dialog->confirm();
            QVERIFY(dialog->error().has_value()); // the code is still to be typed
            QCOMPARE(f->page(), Page::signIn);
            f->type(QStringLiteral("erase-code"), f->current().identity()->code);
        }
        dialog->confirm();
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), Page::onboarding, kHashWait);
        QCOMPARE(f->clinicRowCounts()[1], 0); // outbox
        QVERIFY(!test::waitFor(db::DeviceStateStore(f->db, [] { return qint64(1); }).identity()).has_value());
    }

    // A failed wipe says why in the dialog and offers to try again; trying again after the
    // fault is gone erases without asking for the account a second time.
    void aFailedWipeSaysSoAndOffersToTryAgain() {
        StandInWipe wipe;
        wipe.fail = true;
        f->activate();
        f->show(withWipe(&wipe));
        app::EraseGuardDialog* dialog = f->openEraseDialog();
        f->fillErase(QStringLiteral("asha"), QStringLiteral("secret1"), f->current().identity()->code);
        dialog->confirm();
        QTRY_COMPARE_WITH_TIMEOUT(wipe.runs, 1, kHashWait);
        QTRY_VERIFY(dialog->error().has_value() && !dialog->busy());
        QVERIFY(!dialog->error()->isEmpty());
        QCOMPARE(f->find<QPushButton>(QStringLiteral("erase-confirm"))->text(), QStringLiteral("Try again"));
        QCOMPARE(f->page(), Page::signIn);
        f->picture(QStringLiteral("root-erase-failed"));

        wipe.fail = false;
        f->fillErase(QString(), QString(), f->current().identity()->code);
        f->click(QStringLiteral("erase-confirm"));
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), Page::onboarding, 30000);
        QCOMPARE(wipe.runs, 2);
    }

    // The composition's own wipe, whose removal of the clinic's keys from the credential store
    // fails: the dialog says so and offers to try again, and the keys are not taken for gone;
    // trying again once the store works removes them and starts over.
    void aWipeWhoseKeysStaySaysSoAndOffersToTryAgain() {
        auto keys = std::make_shared<KeysThatStay>(f->keyStore);
        f->keyStoreInUse = keys;
        f->activate();
        f->show();
        const QString tenantId = f->current().identity()->tenantId;
        app::EraseGuardDialog* dialog = f->openEraseDialog();
        f->fillErase(QStringLiteral("asha"), QStringLiteral("secret1"), f->current().identity()->code);
        dialog->confirm();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->error().has_value() && !dialog->busy(), kHashWait);
        QCOMPARE(keys->removals, 1);
        QCOMPARE(*dialog->error(), app::KeysRemainError().message());
        QCOMPARE(f->find<QPushButton>(QStringLiteral("erase-confirm"))->text(), QStringLiteral("Try again"));
        QVERIFY(test::waitFor(f->keyStore->read(tenantId)).has_value());
        QVERIFY(f->find<app::EraseGuardDialog>(QStringLiteral("erase-dialog")) != nullptr);
        // The records are gone: keeping the clinic is no longer offered, and going back does
        // not leave the dialog, whose erase alone still knows which keys to remove.
        QVERIFY(!f->find<QPushButton>(QStringLiteral("erase-keep"))->isVisible());
        f->window->navigator().requestBack();
        QTest::qWait(50);
        QVERIFY(f->find<app::EraseGuardDialog>(QStringLiteral("erase-dialog")) != nullptr);
        f->picture(QStringLiteral("root-erase-keys-stay"));

        keys->refuseRemoval = false;
        f->fillErase(QString(), QString(), f->current().identity()->code);
        f->click(QStringLiteral("erase-confirm"));
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), Page::onboarding, 30000);
        QCOMPARE(keys->removals, 2);
        QVERIFY(!test::waitFor(f->keyStore->read(tenantId)).has_value());
    }

    // The changes are counted again by the wipe itself: one that arrives while the dialog is
    // open (here a new account) keeps the clinic until the clinic code is typed.
    // The erase counts again inside its own job: a change that arrived meanwhile asks for the
    // code after all, whether an account confirmed or none exists to confirm.
    void aChangeArrivingWhileTheDialogIsOpenAsksForTheCode_data() {
        QTest::addColumn<bool>("withAccount");
        QTest::newRow("verified account") << true;
        QTest::newRow("no account") << false;
    }
    void aChangeArrivingWhileTheDialogIsOpenAsksForTheCode() {
        QFETCH(bool, withAccount);
        if (withAccount)
            f->activate();
        else
            f->makeReady();
        f->show();
        test::waitFor(f->db.rawStatement(QStringLiteral("DELETE FROM outbox")));
        app::EraseGuardDialog* dialog = f->openEraseDialog();
        QVERIFY(!dialog->asksForCode());
        QVERIFY(!f->find<QWidget>(QStringLiteral("erase-code"))->isVisibleTo(dialog));
        QCOMPARE(f->find<QLineEdit>(QStringLiteral("erase-username")) != nullptr, withAccount);

        if (withAccount)
            f->addAccount(QStringLiteral("Mira Shah"), QStringLiteral("mira"), {domain::Role::doctor},
                          QStringLiteral("doctor1"));
        else
            f->queueChange(QStringLiteral("p1"));
        const QList<qint64> before = f->clinicRowCounts();
        QVERIFY(before[1] > 0);
        if (withAccount)
            f->fillErase(QStringLiteral("asha"), QStringLiteral("secret1"), QString());
        dialog->confirm();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->asksForCode() && !dialog->busy(), kHashWait);
        const QString code = f->current().identity()->code;
        QCOMPARE(dialog->error(), std::optional<QString>(app::unsentChangesSentence(before[1]) +
                                                         QStringLiteral(" Type %1 to confirm.").arg(code)));
        QVERIFY(f->find<QWidget>(QStringLiteral("erase-code"))->isVisibleTo(dialog));
        QCOMPARE(f->find<QLabel>(QStringLiteral("erase-pending"))->text(), app::unsentChangesSentence(before[1]));
        QCOMPARE(f->clinicRowCounts(), before);
        QCOMPARE(f->page(), Page::signIn);
        f->picture(withAccount ? QStringLiteral("root-erase-asks-for-code")
                               : QStringLiteral("root-erase-asks-for-code-no-account"));

        f->type(QStringLiteral("erase-code"), code);
        dialog->confirm();
        QTRY_COMPARE_WITH_TIMEOUT(f->page(), Page::onboarding, 30000);
        QCOMPARE(f->clinicRowCounts().mid(0, 4), (QList<qint64>{0, 0, 0, 0}));
    }

    // A count that cannot be made says so instead of doing nothing.
    void aFailedCountShowsItsSentence() {
        f->activate();
        f->show();
        test::waitFor(f->db.rawStatement(QStringLiteral("ALTER TABLE outbox RENAME TO outbox_away")));
        f->click(QStringLiteral("sign-in-new-clinic"));
        QTRY_VERIFY(!f->window->navigator().currentSnackBar().isEmpty());
        QVERIFY(f->find<app::EraseGuardDialog>(QStringLiteral("erase-dialog")) == nullptr);
        test::waitFor(f->db.rawStatement(QStringLiteral("ALTER TABLE outbox_away RENAME TO outbox")));
    }

    void theUnsentChangesSentence_data() {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("one") << qint64(1)
                             << "1 change made on this computer has not reached Vostrel yet and will be lost.";
        QTest::newRow("many") << qint64(12)
                              << "12 changes made on this computer have not reached Vostrel yet and will be lost.";
    }
    void theUnsentChangesSentence() {
        QFETCH(qint64, count);
        QFETCH(QString, sentence);
        QCOMPARE(app::unsentChangesSentence(count), sentence);
    }
};

QTEST_MAIN(TestEraseGuard)
#include "test_erase_guard.moc"
