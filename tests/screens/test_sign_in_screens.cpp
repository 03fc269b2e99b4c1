// The sign-in and change-password screens over recorder callbacks that the test completes by
// hand (or fails): what each screen hands its callbacks, its enabling rules and texts, where a
// refusal leaves the keyboard, Escape, and what happens when a callback throws or completes
// after its screen went away (the password help screen's too). The sign-in screen also runs
// once over the real local sign-in. Saves the pictures of every state, the password help
// screen's included, at 1000 and 599 wide.

#include "password_screens_fixture.h"
#include "services/staff_fixture.h"
#include "services/staff_service.h"
#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/human_error.h"
#include "ui/theme.h"

#include <QStandardPaths>

using namespace qv;
using namespace qv::screens;
using namespace qv::test::password_screens;
using qv::test::NavigatorWindow;

// Each slot builds its own host, so the tests share only what initTestCase sets up for the whole
// run. A slot whose name ends in _data supplies the rows for the slot named before that ending.
// The hosts record what a callback was given and hold its task open until the test calls answer or
// fail, which lets a test look at the waiting state for as long as it likes, with no timing
// involved. Only signInOverLocalAuth has to wait for real work.
class TestSignInScreens : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this once, before the first test. Test mode sends QStandardPaths to separate
    // test locations, so the run stays away from the user's own settings and data. The theme goes
    // onto the application before any screen is built.
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        ui::qvInstallTheme(*qApp);
    }

    // The two fields follow different rules: the username counts by what is left after trimming,
    // the password by its raw length. So "   " as a username leaves the button disabled, while "
    // " as a password enables it.
    void signInEnabling_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("both typed") << "asha"
                                    << "secret" << true;
        QTest::newRow("username of spaces") << "   "
                                            << "secret" << false;
        QTest::newRow("empty password") << "asha"
                                        << "" << false;
        QTest::newRow("password of spaces counts") << "asha"
                                                   << "  " << true;
    }
    // Checks both ways to submit against the same rule, because the button's enabled state alone
    // does not stop the Enter key.
    void signInEnabling() {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(bool, enabled);
        SignInHost host;
        type(host.screen, "sign-in-username", username);
        type(host.screen, "sign-in-password", password);
        QCOMPARE(host.button("sign-in-submit")->isEnabled(), enabled);
        // Enter in the password field does nothing unless the button could be pressed.
        emit child<QLineEdit>(host.screen, "sign-in-password")->returnPressed();
        // Emitting returnPressed reaches the screen's handler directly, whatever state the button
        // is in. A count of 0 in the disabled rows therefore shows that the handler applies the
        // rule itself.
        QCOMPARE(host.signIn.count(), enabled ? 1 : 0);
    }

    // The username goes trimmed, the password exactly as typed; while the sign-in is out the
    // button is disabled and says so, the other two buttons stay usable, and the refusal
    // lands under the password with both fields kept.
    void signInHandsOverAndShowsTheRefusal() {
        SignInHost host;
        type(host.screen, "sign-in-username", QStringLiteral("  Asha "));
        type(host.screen, "sign-in-password", QStringLiteral(" pass word "));
        host.button("sign-in-submit")->click();
        // "  Asha " arrives as "Asha", with its capital kept, and " pass word " arrives with both
        // outer spaces. The outer list holds one entry for each call, so this also proves there
        // was exactly one.
        QCOMPARE(host.signIn.args, (QList<QStringList>{{"Asha", " pass word "}}));
        QVERIFY(host.screen->busy());
        QCOMPARE(host.button("sign-in-submit")->text(), QStringLiteral("Signing in…"));
        QVERIFY(!host.button("sign-in-submit")->isEnabled());
        QVERIFY(host.button("sign-in-forgot")->isEnabled());
        QVERIFY(host.button("sign-in-new-clinic")->isEnabled());
        // Both clicks happen while the sign-in is still unanswered. The forgotten-password
        // callback gets the trimmed username, so the help can start from the name already typed.
        host.button("sign-in-forgot")->click();
        host.button("sign-in-new-clinic")->click();
        QCOMPARE(host.forgot, QStringList{"Asha"});
        QCOMPARE(host.newClinic, 1);

        // Completing the callback by hand resumes the screen. The checks that follow do not wait,
        // so the screen has to be out of its busy state by the time answer returns.
        host.signIn.last().answer(QStringLiteral("Username or password is incorrect."));
        QVERIFY(!host.screen->busy());
        QCOMPARE(host.button("sign-in-submit")->text(), QStringLiteral("Sign in"));
        QVERIFY(host.button("sign-in-submit")->isEnabled());
        QCOMPARE(host.passwordError(), QStringLiteral("Username or password is incorrect."));
        QCOMPARE(child<QLineEdit>(host.screen, "sign-in-password")->text(), QStringLiteral(" pass word "));
        // The next try clears the message while it is out.
        host.button("sign-in-submit")->click();
        QCOMPARE(host.passwordError(), QString());
        // An answer of nullopt means that nothing was refused. The screen then has no message to
        // show, and leaving it is up to whoever supplied the callback.
        host.signIn.last().answer(std::nullopt);
        QCOMPARE(host.screen->message(), std::nullopt);
    }

    // A refused sign-in hands the keyboard to the password, selected so that the next typing
    // replaces it, whole in view with the sentence under it: after Enter or a click on the
    // button, with the page left scrolled in a window too short for it.
    void signInRefusalSelectsThePassword_data() {
        // The 320-high rows make a window too short for the page, so the password field can be out
        // of view when the refusal comes. The 1280 by 800 row tests the focus and the selection
        // without that difficulty, and with another refusal sentence.
        QTest::addColumn<bool>("byClick");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("Enter, page left at its bottom")
            << false << QSize(1000, 320) << signInRefusalSentence(services::SignInFailure::wrongCredentials);
        QTest::newRow("click, the page scrolled up to the button only")
            << true << QSize(1000, 320) << signInRefusalSentence(services::SignInFailure::wrongCredentials);
        QTest::newRow("click, a disabled account")
            << true << QSize(1280, 800) << signInRefusalSentence(services::SignInFailure::disabled);
    }
    void signInRefusalSelectsThePassword() {
        QFETCH(bool, byClick);
        QFETCH(QSize, size);
        QFETCH(QString, refusal);
        // A last catch-up 250 hours ago is past the 48-hour limit, so the warning flag takes up
        // room on the page as well.
        SignInHost host(kNow - 250 * kHour, QStringLiteral("Sunrise Clinic"), kNow, size);
        // QApplication::focusWidget is null while no window of the application is active, so the
        // focus checks below mean nothing until the window has been activated.
        QVERIFY(QTest::qWaitForWindowActive(host.window->window.get()));
        auto* username = child<QLineEdit>(host.screen, "sign-in-username");
        auto* password = child<QLineEdit>(host.screen, "sign-in-password");
        QTRY_COMPARE(QApplication::focusWidget(), username);
        QTest::keyClicks(username, "asha");
        // Enter in the username field only moves on to the password. The count of 1 checked
        // further down would be 2 if it also submitted.
        QTest::keyClick(username, Qt::Key_Return);
        QTest::keyClicks(password, "wrong one");
        scrollPage(host.screen, true);
        if (byClick) {
            // Scrolled back just far enough to see the button, as a person reaching for it.
            host.screen->findChild<QScrollArea*>()->ensureWidgetVisible(host.button("sign-in-submit"), 0, 0);
            // The mouse click lands in the middle of the button, so the button has to be in view
            // for this to be a click a person could make.
            QVERIFY2(qv::test::wholeInView(host.button("sign-in-submit")),
                     qPrintable(qv::test::cutOffBy(host.button("sign-in-submit"))));
            // In the short window the password must be cut off at this moment, or the later check
            // that it came back into view would prove nothing. The 800-high row is let through by
            // the first half of the condition.
            QVERIFY(size.height() > 400 || !qv::test::wholeInView(password));
            QTest::mouseClick(host.button("sign-in-submit"), Qt::LeftButton);
        } else {
            // The same precondition for the Enter rows: with the page at its bottom, the field
            // being typed in is itself out of view.
            QVERIFY(!qv::test::wholeInView(password));
            QTest::keyClick(password, Qt::Key_Return);
        }
        QCOMPARE(host.signIn.count(), 1);
        host.signIn.last().answer(refusal);

        QCOMPARE(host.passwordError(), refusal);
        checkRefusalBeside(password, child(host.screen, "sign-in-password-field"), refusal);
        // A failed QCOMPARE inside a helper returns from that helper only, not from this slot.
        // Without this check the test would carry on after a failure and report follow-on errors.
        if (QTest::currentTestFailed())
            return;
        if (size.height() < 400)
            qv::test::savePicture(host.window->window.get(),
                                  byClick ? "sign-in-refused-short-click" : "sign-in-refused-short-enter", size);
        // This comes after the picture, because replacing the selected text would change the
        // refused state that the picture is meant to show.
        checkSelectedAndReplaced(password, "wrong one");
        QCOMPARE(username->text(), QStringLiteral("asha"));
    }

    // The username field has the focus at the start and Enter there moves to the password;
    // the change-password screen starts in the old password.
    void focusAtTheStart() {
        SignInHost host;
        auto* username = child<QLineEdit>(host.screen, "sign-in-username");
        // The focus arrives only once the window system has activated the window, so this
        // comparison is retried. The one after the Enter key is not, because by then the window is
        // active and the focus moves at once.
        QTRY_COMPARE(QApplication::focusWidget(), username);
        type(host.screen, "sign-in-username", QStringLiteral("asha"));
        QTest::keyClick(username, Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), child<QLineEdit>(host.screen, "sign-in-password"));
        QCOMPARE(host.signIn.count(), 0);
        // The first window is dropped before the second opens, so that the focus found next cannot
        // be one left over in the sign-in screen.
        host.window.reset();
        ChangeHost change(false);
        QTRY_COMPARE(QApplication::focusWidget(), child<QLineEdit>(change.screen, "old-password"));
    }

    // The limit is 48 hours, inclusive: 47 hours shows nothing and 48 hours shows "2 days ago".
    // Days are whole and rounded down, so 252 hours, which is 10.5 days, reads "10 days ago". A
    // time in the future never warns; the 72-hour row would be caught if only the size of the
    // difference were compared, since 72 is more than 48.
    void signInWarnsWhenBehind_data() {
        QTest::addColumn<std::optional<qint64>>("lastCaughtUpAt");
        QTest::addColumn<QString>("shown");
        QTest::newRow("never caught up: no warning") << std::optional<qint64>() << "";
        QTest::newRow("47 hours") << std::optional<qint64>(kNow - 47 * kHour) << "";
        QTest::newRow("48 hours") << std::optional<qint64>(kNow - 48 * kHour) << "2 days ago";
        QTest::newRow("ten and a half days") << std::optional<qint64>(kNow - 252 * kHour) << "10 days ago";
        QTest::newRow("in the future") << std::optional<qint64>(kNow + 72 * kHour) << "";
        QTest::newRow("far in the future") << std::optional<qint64>(kNow + 4000 * kHour) << "";
    }
    void signInWarnsWhenBehind() {
        QFETCH(std::optional<qint64>, lastCaughtUpAt);
        QFETCH(QString, shown);
        SignInHost host(lastCaughtUpAt);
        auto* flag = child<ui::QvFlag>(host.screen, "sign-in-behind");
        // behindFor gives nullopt when there is nothing to warn about. That becomes an empty
        // string here, so one column of the table can stand for both the text and the flag's
        // visibility.
        QCOMPARE(host.screen->behindFor().value_or(QString()), shown);
        QCOMPARE(flag->isVisible(), !shown.isEmpty());
        if (!shown.isEmpty()) {
            // The flag holds more than one label at most times, so the sentence is taken from the
            // last one found. A change in the order of the flag's labels would break this lookup.
            const QString text = flag->findChildren<QLabel*>().last()->text();
            QCOMPARE(text, "This computer last caught up with the clinic " + shown +
                               ". Somebody added since then, or a password changed on another computer, may not "
                               "have reached it yet.");
        }
    }

    void signInWithoutClinicNameShowsNoLine() {
        SignInHost named;
        QCOMPARE(child<QLabel>(named.screen, "sign-in-clinic")->text(), QStringLiteral("Sunrise Clinic"));
        // The first argument is the catch-up time and the second the clinic name. Without a name
        // the label must not exist at all, because an empty label would still take up space in the
        // layout.
        SignInHost unnamed(std::nullopt, std::nullopt);
        QVERIFY(unnamed.screen->findChild<QLabel*>("sign-in-clinic") == nullptr);
    }

    // A callback that throws, rather than answering a sentence, still ends the wait.
    void signInThatThrowsEndsWithASentence() {
        SignInHost host;
        type(host.screen, "sign-in-username", QStringLiteral("asha"));
        type(host.screen, "sign-in-password", QStringLiteral("secret"));
        host.button("sign-in-submit")->click();
        // fail makes the callback's task end in an exception instead of an answer. The expected
        // text is built by ui::humanError from the same error and the words "sign in", so
        // rewording that function does not break this test.
        host.signIn.last().fail();
        QVERIFY(!host.screen->busy());
        QVERIFY(host.button("sign-in-submit")->isEnabled());
        QCOMPARE(host.passwordError(),
                 ui::humanError(std::runtime_error("the disk went away"), QStringLiteral("sign in")));
    }

    // Answers that arrive after each screen was replaced touch nothing (run under ASan).
    void answersAfterTheScreenWentAwayTouchNothing() {
        {
            // Each block follows one order: start a call, replace the root, let things settle,
            // then complete the call. There are no checks after the last step, because the failure
            // being looked for is a use of freed memory. Once the root is replaced, host.screen
            // must not be used; the recorder belongs to the host and stays valid.
            SignInHost host;
            type(host.screen, "sign-in-username", QStringLiteral("asha"));
            type(host.screen, "sign-in-password", QStringLiteral("secret"));
            host.button("sign-in-submit")->click();
            host.window->nav->setRoot(new QWidget);
            settle();
            host.signIn.last().answer(QStringLiteral("Username or password is incorrect."));
        }
        {
            ChangeHost host(true);
            host.fill("12345", "fresh-one", "fresh-one");
            host.save()->click();
            host.window->nav->setRoot(new QWidget);
            settle();
            // This block ends in an exception instead of an answer, so the error path is also run
            // with its screen gone.
            host.change.last().fail();
        }
        {
            HelpHost host;
            host.toChoosing();
            type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
            type(host.screen, "help-repeat-password", QStringLiteral("fresh-one"));
            host.button("help-set-password")->click();
            host.window->nav->setRoot(new QWidget);
            settle();
            host.complete.last().answer(QStringLiteral("That password could not be set. Try again."));
        }
        {
            // The help screen has a call out as soon as it opens, with no button pressed, so this
            // wait can be cut short simply by leaving.
            HelpHost host;
            host.window->nav->setRoot(new QWidget);
            settle();
            host.pending.last().answer(QStringLiteral("asha"));
        }
    }

    // The callbacks that leave a screen may replace it at once, as the root does.
    void leavingCallbacksMayDeleteTheScreen() {
        {
            HelpHost host;
            host.noneHeld();
            QPointer<QWidget> screen = host.screen;
            // The root is replaced from inside the click handler of a button on the very screen
            // that goes away. After the callback returns, the screen's code must not touch its own
            // members.
            host.onLeave = [&host] { host.window->nav->setRoot(new QWidget); };
            host.button("help-back")->click();
            // A QPointer turns null when its object is destroyed, so this shows that the screen
            // really was deleted and not just hidden. Without that, the block would not test what
            // it is for.
            QVERIFY(screen.isNull());
            QCOMPARE(host.abandons, 1);
        }
        {
            // The window is declared first and filled in later, because the cancel callback
            // captures it by reference while the screen has to exist before the window can take
            // it. The callback must not run before the window has been made.
            std::unique_ptr<NavigatorWindow> window;
            int cancels = 0;
            auto* screen = ChangePasswordScreen::chosenForm(
                [](QString, QString) -> QCoro::Task<Answer> { return answerNone(); }, std::nullopt,
                [&window, &cancels] {
                    ++cancels;
                    window->nav->setRoot(new QWidget);
                });
            window = std::make_unique<NavigatorWindow>(screen);
            QPointer<QWidget> guard = screen;
            child<QPushButton>(screen, "change-password-cancel")->click();
            QVERIFY(guard.isNull());
            QCOMPARE(cancels, 1);
        }
    }

    // Over the real local sign-in on a clinic file, as the root wires it.
    void signInOverLocalAuth() {
        test::StaffFixture clinic;
        clinic.account({.id = "u-doc", .username = "asha"});
        // This account has the right password but only the pharmacist role, so it gets through the
        // password check and fails on the permission asked for in signInVia.
        clinic.account({.id = "u-ph", .username = "ravi", .roles = "[\"PHARMACIST\"]"});
        services::LocalAuth auth(clinic.db);
        QStringList signedIn;
        // The lambda is not a coroutine itself: it passes its captures on as arguments and returns
        // the task of signInVia. A coroutine lambda would reach its captures through the closure
        // object, which may be gone when it resumes, whereas arguments are copied into the
        // coroutine's own frame.
        auto wired = [&auth, &signedIn](QString username, QString password) -> QCoro::Task<Answer> {
            return signInVia(&auth, &signedIn, std::move(username), std::move(password));
        };
        auto* screen = new SignInScreen(wired, QStringLiteral("Sunrise Clinic"), std::nullopt, nullptr, nullptr,
                                        [] { return kNow; });
        // Declared after auth and signedIn, so it is destroyed before them and the screen cannot
        // outlive what its callback points to.
        NavigatorWindow window(screen);
        auto* submit = child<QPushButton>(screen, "sign-in-submit");

        type(screen, "sign-in-username", QStringLiteral(" ravi "));
        type(screen, "sign-in-password", test::kRightPassword);
        submit->click();
        // The real password check finishes on its own time, so the test runs the event loop until
        // the screen stops being busy, or fails after the time limit.
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), test::kPasswordWaitMs);
        QCOMPARE(screen->message(), signInRefusalSentence(services::SignInFailure::notADoctor));

        type(screen, "sign-in-username", QStringLiteral("asha"));
        // One added space has to make the right password wrong, which proves that nothing between
        // the field and the service trims it.
        type(screen, "sign-in-password", test::kRightPassword + " ");
        submit->click();
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), test::kPasswordWaitMs);
        QCOMPARE(screen->message(), signInRefusalSentence(services::SignInFailure::wrongCredentials));

        type(screen, "sign-in-password", test::kRightPassword);
        submit->click();
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), test::kPasswordWaitMs);
        QCOMPARE(screen->message(), std::nullopt);
        // Just the one id, so neither of the two refused attempts was counted as a sign-in.
        QCOMPARE(signedIn, QStringList{"u-doc"});
    }

    // The met column lists the rules in the order length, different, match. The form is ready when
    // all three hold and the old password is not empty, which is why the second row has every rule
    // met and still cannot be saved.
    void changeRules_data() {
        QTest::addColumn<QString>("old");
        QTest::addColumn<QString>("fresh");
        QTest::addColumn<QString>("again");
        QTest::addColumn<QList<bool>>("met");
        QTest::addColumn<bool>("ready");
        QTest::newRow("all met") << "12345"
                                 << "fresh"
                                 << "fresh" << QList<bool>{true, true, true} << true;
        QTest::newRow("empty old password") << ""
                                            << "fresh"
                                            << "fresh" << QList<bool>{true, true, true} << false;
        // "four" has four characters and fails, while "fresh" has five and passes, so the shortest
        // length allowed is five.
        QTest::newRow("four characters") << "12345"
                                         << "four"
                                         << "four" << QList<bool>{false, true, true} << false;
        QTest::newRow("empty new, empty old") << ""
                                              << ""
                                              << "" << QList<bool>{false, false, false} << false;
        // An empty new password meets no rule, although it does differ from "12345" and does equal
        // the empty repeat. The rules stay unmet until something has been typed.
        QTest::newRow("empty new") << "12345"
                                   << ""
                                   << "" << QList<bool>{false, false, false} << false;
        QTest::newRow("same as given") << "12345"
                                       << "12345"
                                       << "12345" << QList<bool>{true, false, true} << false;
        QTest::newRow("entries differ") << "12345"
                                        << "fresh"
                                        << "fresh!" << QList<bool>{true, true, false} << false;
        // Nothing is trimmed: a trailing space makes a different, matching password.
        QTest::newRow("space makes it differ") << "12345"
                                               << "12345 "
                                               << "12345 " << QList<bool>{true, true, true} << true;
        QTest::newRow("repeat differs by a space") << "12345"
                                                   << "fresh"
                                                   << "fresh " << QList<bool>{true, true, false} << false;
    }
    // Checks each row in three places that have to agree: the rules the screen reports, the marks
    // drawn beside them, and what the button and Enter allow.
    void changeRules() {
        QFETCH(QString, old);
        QFETCH(QString, fresh);
        QFETCH(QString, again);
        QFETCH(QList<bool>, met);
        QFETCH(bool, ready);
        ChangeHost host(true);
        host.fill(old, fresh, again);
        QList<bool> shown;
        for (const PasswordRule& rule : host.screen->requirements())
            shown.append(rule.met);
        QCOMPARE(shown, met);
        // These names must stay in the order of requirements(), because met[i] is read by position
        // for both.
        const QStringList rows{"rule-length", "rule-different", "rule-match"};
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(child(host.screen, qPrintable(rows[i]))->findChild<QLabel*>()->property("met").toBool(), met[i]);
        QCOMPARE(host.save()->isEnabled(), ready);
        emit child<QLineEdit>(host.screen, "repeat-password")->returnPressed();
        // Enter is held to the same readiness as the button. When it does save, the callback gets
        // just the old and new passwords; the repeat serves for comparison and is not handed on.
        QCOMPARE(host.change.count(), ready ? 1 : 0);
        if (ready)
            QCOMPARE(host.change.args.first(), (QStringList{old, fresh}));
    }

    void changeSavesAndShowsTheRefusal() {
        ChangeHost host(true);
        QCOMPARE(child<QLabel>(host.screen, "change-password-lead")->text(),
                 QStringLiteral("The password you were given is temporary. Choose your own before seeing patients — "
                                "every prescription and bill is recorded against the person who made it."));
        host.fill(" 12345", "fresh one ", "fresh one ");
        host.save()->click();
        // The leading space of the old password and the trailing space of the new one both arrive
        // as typed. Trimming either could leave a person with a password other than the one they
        // chose.
        QCOMPARE(host.change.args, (QList<QStringList>{{" 12345", "fresh one "}}));
        QCOMPARE(host.save()->text(), QStringLiteral("Saving…"));
        QVERIFY(!host.save()->isEnabled());
        auto* signOut = child<QPushButton>(host.screen, "change-password-sign-out");
        // Signing out stays possible during a save, so a slow answer does not hold a person on the
        // forced form.
        QVERIFY(signOut->isEnabled());
        host.change.last().answer(QStringLiteral("That is not your current password."));
        QCOMPARE(host.shownMessage(), QStringLiteral("That is not your current password."));
        QCOMPARE(host.save()->text(), QStringLiteral("Set my password"));
        QVERIFY(host.save()->isEnabled());
        // Editing keeps the message until the next save starts.
        type(host.screen, "old-password", QStringLiteral("54321"));
        QCOMPARE(host.shownMessage(), QStringLiteral("That is not your current password."));
        host.save()->click();
        QCOMPARE(host.shownMessage(), QString());
        // The second save ends in an exception, which must end the wait and show a sentence just
        // as an ordinary refusal does, this time built with the words "change your password".
        host.change.last().fail();
        QVERIFY(!host.screen->busy());
        QCOMPARE(host.shownMessage(),
                 ui::humanError(std::runtime_error("the disk went away"), QStringLiteral("change your password")));
        signOut->click();
        QCOMPARE(host.signOuts, 1);
    }

    // A refused change hands the keyboard to the field its sentence is about, a password
    // selected, the sentence beside it however the page was left scrolled; a refusal no field
    // mends (a lock on the account) is held by the sentence itself.
    void changeRefusalGoesToItsField_data() {
        QTest::addColumn<bool>("byClick");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("focused");
        // The callback hands back nothing but a sentence, so the rows take theirs from the
        // service's own errors. If the service rewords one and the focus no longer goes to the
        // right field, these rows show it.
        const QString wrong = services::StaffError::wrongPassword().message();
        QTest::newRow("wrong current password, Enter, short window")
            << false << QSize(1000, 360) << wrong << "old-password";
        QTest::newRow("wrong current password, click") << true << QSize(1280, 800) << wrong << "old-password";
        QTest::newRow("new one too short for the service")
            << true << QSize(1000, 360) << services::StaffError::tooShort().message() << "new-password";
        QTest::newRow("new one the same as the one given")
            << false << QSize(1280, 800) << services::StaffError::samePassword().message() << "new-password";
        QTest::newRow("locked: the sentence holds the keyboard")
            << true << QSize(1280, 800) << "Too many attempts. Try again in 5 minutes."
            << "change-password-message";
    }
    // Fills in all three fields, submits, refuses, and then checks where the keyboard went and
    // that the sentence can be seen beside it.
    void changeRefusalGoesToItsField() {
        QFETCH(bool, byClick);
        QFETCH(QSize, size);
        QFETCH(QString, refusal);
        QFETCH(QString, focused);
        ChangeHost host(true, size);
        QVERIFY(QTest::qWaitForWindowActive(host.window->window.get()));
        const QStringList typed{"12345", "fresh-one", "fresh-one"};
        const QStringList names{"old-password", "new-password", "repeat-password"};
        QTRY_COMPARE(QApplication::focusWidget(), child(host.screen, "old-password"));
        for (int i = 0; i < names.size(); ++i) {
            auto* edit = child<QLineEdit>(host.screen, qPrintable(names[i]));
            // Each field gets the focus before its text, which leaves the focus in the repeat
            // field. In the Enter rows the key is pressed there, so the keyboard has to move to
            // reach the expected field.
            edit->setFocus(Qt::MouseFocusReason);
            QTest::keyClicks(edit, typed[i]);
        }
        scrollPage(host.screen, !byClick);
        if (byClick)
            QTest::mouseClick(host.save(), Qt::LeftButton);
        else
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(host.change.count(), 1);
        host.change.last().answer(refusal);

        QCOMPARE(host.shownMessage(), refusal);
        auto* target = child(host.screen, qPrintable(focused));
        checkRefusalBeside(target, child(host.screen, "change-password-message"), refusal);
        if (QTest::currentTestFailed())
            return;
        // For the locked account the target is the message itself, which is no line edit, so the
        // cast gives null and the typing check is skipped. Otherwise names and typed match by
        // position: "new-password" is at index 1, so the text expected to be selected is
        // "fresh-one".
        if (auto* edit = qobject_cast<QLineEdit*>(target))
            checkSelectedAndReplaced(edit, typed[names.indexOf(focused)]);
    }

    // Each use says what fits it: from the settings the page speaks of the current password
    // (not of one that was given) and sends a reset to the Users tab; after a temporary
    // password, of the one given. In the first window's size every button of the page shows
    // without scrolling, and the help is in view once Tab reaches the last of them.
    void eachUseSaysWhatFitsIt_data() {
        QTest::addColumn<bool>("forced");
        QTest::addColumn<QString>("oldLabel");
        QTest::addColumn<QString>("different");
        QTest::addColumn<QString>("way"); // the button besides "Set my password"
        QTest::newRow("from the settings") << false << "Current password"
                                           << "Different from your current password"
                                           << "change-password-cancel";
        QTest::newRow("after a temporary password") << true << "Old password"
                                                    << "Different from the one you were given"
                                                    << "change-password-sign-out";
    }
    void eachUseSaysWhatFitsIt() {
        QFETCH(bool, forced);
        QFETCH(QString, oldLabel);
        QFETCH(QString, different);
        QFETCH(QString, way);
        ChangeHost host(forced, QSize(1200, 728));
        QVERIFY(QTest::qWaitForWindowActive(host.window->window.get()));
        QVERIFY(!qv::test::savePicture(host.window->window.get(),
                                       forced ? "change-password-forced-1200x728" : "change-password-chosen-1200x728",
                                       QSize(1200, 728))
                     .isEmpty());
        QStringList labels;
        // isVisible stays true for a label that is merely scrolled out of sight, so this collects
        // the texts of the whole page and leaves out just the hidden ones.
        for (QLabel* label : host.screen->findChildren<QLabel*>())
            if (label->isVisible())
                labels << label->text();
        QVERIFY2(labels.contains(oldLabel), qPrintable(labels.join(" | ")));
        // Index 1 is the rule about being different, second in the order length, different, match.
        QCOMPARE(host.screen->requirements().at(1).label, different);
        QVERIFY2(labels.contains(different), qPrintable(labels.join(" | ")));
        const QString help = child<QLabel>(host.screen, "change-password-help")->text();
        // The page must send people to the Users tab by that name, and the word "Settings" must
        // not appear in the help at all.
        QVERIFY2(help.contains(QStringLiteral("Users tab")) && !help.contains(QStringLiteral("Settings")),
                 qPrintable(help));
        // Seen at once, without scrolling.
        for (const QString& name : {QStringLiteral("set-password"), way})
            QVERIFY2(qv::test::wholeInView(child(host.screen, qPrintable(name))),
                     qPrintable(qv::test::cutOffBy(child(host.screen, qPrintable(name)))));
        // And reached from the keyboard: Tab from the last field comes to it.
        child<QLineEdit>(host.screen, "repeat-password")->setFocus();
        // Six Tabs at most, so a button that cannot be reached by keyboard ends in a failed
        // comparison and not in an endless loop. With the fields empty the save button is
        // disabled, and Tab passes over it.
        for (int i = 0; i < 6 && QApplication::focusWidget()->objectName() != way; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), way);
    }

    // Escape cancels only the chosen form, from a focused field and while saving too; the
    // forced form has no Cancel, the chosen one no "Sign in as somebody else".
    void escapeOnlyInTheChosenForm() {
        {
            // On the forced form Escape must do nothing: it neither signs the person out nor
            // closes the screen, so a temporary password cannot be kept by pressing it.
            ChangeHost forced(true);
            QVERIFY(forced.screen->findChild<QPushButton*>("change-password-cancel") == nullptr);
            child<QLineEdit>(forced.screen, "old-password")->setFocus();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            QCOMPARE(forced.signOuts, 0);
            QCOMPARE(forced.screen->isVisible(), true);
        }
        ChangeHost chosen(false);
        QCOMPARE(child<QLabel>(chosen.screen, "change-password-lead")->text(),
                 QStringLiteral("Your current password is needed to change it."));
        QVERIFY(chosen.screen->findChild<QPushButton*>("change-password-sign-out") == nullptr);
        child<QLineEdit>(chosen.screen, "new-password")->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(chosen.cancels, 1);
        chosen.fill("12345", "fresh", "fresh");
        chosen.save()->click();
        // The Cancel button is disabled during a save, yet Escape still reaches the cancel
        // callback, so the count goes from 1 to 2.
        QVERIFY(!child<QPushButton>(chosen.screen, "change-password-cancel")->isEnabled());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(chosen.cancels, 2);
    }

    // Saves pictures for a person to look at and compares nothing itself. Each block drives a host
    // through its states by hand, so that short-lived ones such as the busy sign-in can be caught.
    void pictures() {
        for (const int width : {1000, 599}) {
            const QString w = QString::number(width);
            const QSize size(width, 900);
            {
                // 250 hours behind brings the catch-up warning into the picture, reading "10 days
                // ago".
                SignInHost host(kNow - 250 * kHour);
                type(host.screen, "sign-in-username", QStringLiteral("asha"));
                type(host.screen, "sign-in-password", QStringLiteral("wrong"));
                host.button("sign-in-submit")->click();
                // Taken between the click and the answer, the one stretch in which the button
                // reads "Signing in…".
                qv::test::savePicture(host.window->window.get(), "sign-in-busy-" + w, size);
                host.signIn.last().answer(QStringLiteral("Username or password is incorrect."));
                qv::test::savePicture(host.window->window.get(), "sign-in-refused-" + w, size);
            }
            {
                ChangeHost forced(true);
                // "fres" does not match "fresh", so the picture shows two rules met and one unmet,
                // with the save button disabled.
                forced.fill("12345", "fresh", "fres");
                qv::test::savePicture(forced.window->window.get(), "change-password-forced-" + w, size);
                ChangeHost chosen(false);
                chosen.fill("12345", "fresh", "fresh");
                chosen.save()->click();
                chosen.change.last().answer(services::StaffError::wrongPassword().message());
                qv::test::savePicture(chosen.window->window.get(), "change-password-chosen-" + w, size);
            }
            {
                HelpHost host(true, {{"Meera Iyer", "Super admin"}, {"Arjun Rao", "Doctor"}});
                host.noneHeld();
                qv::test::savePicture(host.window->window.get(), "password-help-idle-" + w, QSize(width, 1200));
                host.button("help-send")->click();
                // Answers on the help screen have two parts, a refusal and a value. With no
                // refusal, the value here is the masked address the code was sent to.
                host.email.last().answer({std::nullopt, QStringLiteral("a•••@sunrise.in")});
                type(host.screen, "help-code", QStringLiteral("4821"));
                host.button("help-claim")->click();
                // The first code is refused, so the next picture shows the message with the code
                // field still open. The second code is accepted and its answer carries the
                // username, which brings up the step for choosing a password.
                host.claim.last().answer({QStringLiteral("That code did not work."), std::nullopt});
                qv::test::savePicture(host.window->window.get(), "password-help-code-" + w, QSize(width, 1200));
                type(host.screen, "help-code", QStringLiteral("482193"));
                host.button("help-claim")->click();
                host.claim.last().answer({std::nullopt, QStringLiteral("asha")});
                qv::test::savePicture(host.window->window.get(), "password-help-choosing-" + w, QSize(width, 1200));
                type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
                type(host.screen, "help-repeat-password", QStringLiteral("fresh-one"));
                host.button("help-set-password")->click();
                host.complete.last().answer(std::nullopt);
                qv::test::savePicture(host.window->window.get(), "password-help-done-" + w, QSize(width, 1200));
            }
            {
                HelpHost host(false);
                qv::test::savePicture(host.window->window.get(), "password-help-no-email-" + w, size);
            }
        }
    }

private:
    // Turns the service's result into the answer a screen expects: a sentence on refusal, nullopt
    // on success. The strings come by value so that they live in the coroutine's frame across the
    // wait. The two pointers are only borrowed, so what they point to must outlive the task.
    static QCoro::Task<Answer> signInVia(services::LocalAuth* auth, QStringList* signedIn, QString username,
                                         QString password) {
        // Asking for the permission to view clinical records is what turns the pharmacist away
        // even with the right password.
        const services::SignInResult result =
            co_await auth->signIn(std::move(username), std::move(password), domain::Permission::viewClinicalRecords);
        if (const auto* refused = std::get_if<services::SignInRefused>(&result))
            co_return services::signInRefusalSentence(refused->failure);
        // Reached only when the result is not a refusal. std::get throws if the variant holds
        // anything but SignedIn, so a new kind of result would show up as an exception and not as
        // a quiet success.
        signedIn->append(std::get<services::SignedIn>(result).user.id);
        co_return std::nullopt;
    }
};

// Supplies main with an application object and runs the private slots. The moc include after it is
// needed because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestSignInScreens)
#include "test_sign_in_screens.moc"
