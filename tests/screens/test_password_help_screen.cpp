// The password help screen over recorder callbacks that the test completes by hand (or
// fails): its cards, the steps of the reset by e-mail, where each refusal leaves the keyboard,
// resuming a reset held open, Escape, and callbacks that throw.

#include "password_screens_fixture.h"
#include "ui/basic_components.h"
#include "ui/email_sentence.h"
#include "ui/human_error.h"
#include "ui/theme.h"

#include <QStandardPaths>

// Drives one screen through its whole reset by hand: a HelpHost builds the screen in a window and
// records each request it makes, and a test then answers or fails the latest request and checks
// step, message, focus and busy state. Requests stay open until answered, so the states in between
// can be checked too. Answers must follow the order in which the screen asks, because last()
// reaches only the newest request. The metatype declaration lets a PasswordHelpStep travel through
// a QTest data column and QFETCH.
Q_DECLARE_METATYPE(qv::screens::PasswordHelpStep)

using namespace qv;
using namespace qv::screens;
using namespace qv::test::password_screens;

// Each private slot is run by QTest as a test of its own, except initTestCase, which runs once
// before them, and the slots ending in _data, which supply rows to the slot of the same name.
// Every test builds a fresh HelpHost, so no request, count or typed text carries over.
class TestPasswordHelpScreen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // Test mode sends QStandardPaths to separate test locations, away from the user's own
        // files. It comes first so that lookups made later in the run already get those locations.
        QStandardPaths::setTestModeEnabled(true);
        ui::qvInstallTheme(*qApp);
    }

    void helpWithoutEmailOrAuthorisers() {
        // With false there is no reset by e-mail: its card is absent, and the screen doesn't even
        // ask whether a reset is held.
        HelpHost host(false);
        QVERIFY(host.screen->findChild<QWidget*>("help-email") == nullptr);
        QCOMPARE(host.pending.count(), 0);
        QVERIFY(child(host.screen, "help-no-authorisers")->isVisible());
        // Only the end of the sentence is checked, so the wording before the clinic ID may change
        // without breaking this test.
        QVERIFY(child<QLabel>(host.screen, "help-clinic-id")->text().endsWith(" Quote clinic ID SUN-4821."));
        host.button("help-back")->click();
        QCOMPARE(host.backs, 1);
    }

    void helpListsTheAuthorisersInOrder() {
        // The third person has no role, which must neither drop the chip nor move it.
        HelpHost host(true, {{"Meera Iyer", "Super admin"}, {"Arjun Rao", "Doctor"}, {"Zoya Khan", std::nullopt}});
        host.noneHeld();
        QVERIFY(host.screen->findChild<QWidget*>("help-no-authorisers") == nullptr);
        QStringList names;
        for (auto* chip : child(host.screen, "help-authorisers")->findChildren<ui::QvPersonChip*>())
            names.append(chip->name());
        QCOMPARE(names, (QStringList{"Meera Iyer", "Arjun Rao", "Zoya Khan"}));
    }

    // The whole reset by e-mail: a blank username asks nothing, the code step keeps its
    // address through a failed resend, an empty code is still asked about, unequal entries
    // are caught here, a refusal keeps the step while the reset is still held, and success
    // ends at done.
    void helpStepsThroughTheReset() {
        HelpHost host(true, {}, QStringLiteral("asha"));
        // Opening the screen asks once whether a reset is already held; until that is answered the
        // test does not touch the form.
        QCOMPARE(host.pending.count(), 1);
        host.noneHeld();
        QCOMPARE(host.screen->step(), PasswordHelpStep::idle);
        QCOMPARE(child<QLineEdit>(host.screen, "help-username")->text(), QStringLiteral("asha"));

        // Three spaces count as blank: the name is trimmed before the check, so no request goes
        // out.
        type(host.screen, "help-username", QStringLiteral("   "));
        host.button("help-send")->click();
        QCOMPARE(host.shownMessage(), QStringLiteral("Type the username you sign in with."));
        QCOMPARE(host.email.count(), 0);

        type(host.screen, "help-username", QStringLiteral(" asha "));
        host.button("help-send")->click();
        // The spaces around the name are gone by the time it reaches the callback: " asha " is
        // sent as "asha".
        QCOMPARE(host.email.args, (QList<QStringList>{{"asha"}}));
        QVERIFY(host.screen->busy());
        // Starting a new request clears the message the blank name left behind.
        QCOMPARE(host.shownMessage(), QString());
        QCOMPARE(host.button("help-send")->text(), QStringLiteral("Sending…"));
        QVERIFY(!child<QLineEdit>(host.screen, "help-username")->isEnabled());
        // The answer is a pair: first a refusal sentence, then the masked address the code went
        // to. Here only the refusal is filled, so the step stays at idle.
        host.email.last().answer({QStringLiteral("Vostrel did not send a code. Try again."), std::nullopt});
        QCOMPARE(host.screen->step(), PasswordHelpStep::idle);
        QCOMPARE(host.shownMessage(), QStringLiteral("Vostrel did not send a code. Try again."));

        // Nothing is retyped: the refused name stays in its field and the same click tries again.
        host.button("help-send")->click();
        host.email.last().answer({std::nullopt, QStringLiteral("a•••@sunrise.in")});
        QCOMPARE(host.screen->step(), PasswordHelpStep::code);
        QCOMPARE(child<ui::QvEmailSentence>(host.screen, "help-sent-to")->sentence(),
                 QStringLiteral("A code is on its way to a•••@sunrise.in. It expires in ten minutes."));

        host.button("help-send-again")->click();
        QCOMPARE(host.email.args.last(), QStringList{"asha"});
        // A failed resend must not lose the earlier success. The first code may still arrive, so
        // both the code step and the masked address have to survive this refusal.
        host.email.last().answer({QStringLiteral("This computer could not reach Vostrel. A reset by email needs the "
                                                 "internet, on this machine, once."),
                                  std::nullopt});
        QCOMPARE(host.screen->step(), PasswordHelpStep::code);
        QCOMPARE(host.screen->sentTo(), QStringLiteral("a•••@sunrise.in"));

        host.button("help-claim")->click();
        // Unlike a blank username, an empty code is passed on as "" and the refusal comes from the
        // callback, not from the screen.
        QCOMPARE(host.claim.args.last(), QStringList{""});
        QCOMPARE(host.button("help-claim")->text(), QStringLiteral("Checking…"));
        host.claim.last().answer({QStringLiteral("That code did not work."), std::nullopt});
        QCOMPARE(host.screen->step(), PasswordHelpStep::code);
        QCOMPARE(host.shownMessage(), QStringLiteral("That code did not work."));

        type(host.screen, "help-code", QStringLiteral(" 1234 "));
        host.button("help-claim")->click();
        // The code is trimmed like the username: " 1234 " is sent as "1234".
        QCOMPARE(host.claim.args.last(), QStringList{"1234"});
        // The claim answers with a name spelt "Asha" while "asha" was typed, which shows that the
        // sentence below takes its name from the answer and not from the username field.
        host.claim.last().answer({std::nullopt, QStringLiteral("Asha")});
        QCOMPARE(host.screen->step(), PasswordHelpStep::choosing);
        QCOMPARE(child<QLabel>(host.screen, "help-choose-for")->text(),
                 QStringLiteral("Choose a new password for Asha. Nobody at Vostrel sees it — it is set on this "
                                "computer."));

        type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
        type(host.screen, "help-repeat-password", QStringLiteral("fresh-two"));
        host.button("help-set-password")->click();
        QCOMPARE(host.shownMessage(), QStringLiteral("Those two do not match."));
        // Unequal entries are stopped before the callback, so no request to set the password has
        // been made yet.
        QCOMPARE(host.complete.count(), 0);

        // A password is never trimmed: the leading space is part of it, and " abc" must reach the
        // callback with all four characters.
        type(host.screen, "help-new-password", QStringLiteral(" abc"));
        type(host.screen, "help-repeat-password", QStringLiteral(" abc"));
        host.button("help-set-password")->click();
        QCOMPARE(host.complete.args.last(), QStringList{" abc"});
        QCOMPARE(host.button("help-set-password")->text(), QStringLiteral("Setting…"));
        // This callback answers with just an optional sentence: text is a refusal, nullopt is
        // success. After a refusal the screen stays busy, since it goes on to ask about the held
        // reset.
        host.complete.last().answer(QStringLiteral("A password needs at least five characters."));
        // The refusal asks again whether the reset is still held; it is.
        QVERIFY(host.screen->busy());
        // The name given here is "asha", yet the closing sentence below still says "Asha": the
        // re-check decides the step but does not replace the name from the claim.
        host.pending.last().answer(QStringLiteral("asha"));
        QCOMPARE(host.screen->step(), PasswordHelpStep::choosing);
        QCOMPARE(host.shownMessage(), QStringLiteral("A password needs at least five characters."));

        type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
        type(host.screen, "help-repeat-password", QStringLiteral("fresh-one"));
        host.button("help-set-password")->click();
        // Success goes straight to done with no further question about a held reset.
        host.complete.last().answer(std::nullopt);
        QCOMPARE(host.screen->step(), PasswordHelpStep::done);
        QCOMPARE(child<QLabel>(host.screen, "help-done")->text(),
                 QStringLiteral("Done. Sign in as Asha with the password you just chose."));
        // The keyboard went with the step, to the one way on.
        QTRY_COMPARE(QApplication::focusWidget(), host.button("help-done-back"));
        host.button("help-done-back")->click();
        QCOMPARE(host.backs, 1);
        // Leaving after success also calls abandon, once, just as leaving in the middle of a reset
        // does.
        QCOMPARE(host.abandons, 1);
    }

    // A claim that lapsed while the password was being chosen: the refusal comes back and,
    // with no reset held any more, the screen returns to the username step.
    void helpRefusalAfterTheClaimLapsed() {
        HelpHost host;
        host.toChoosing();
        type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
        type(host.screen, "help-repeat-password", QStringLiteral("fresh-one"));
        host.button("help-set-password")->click();
        // The refusal has to be answered before the question below: only then does the screen ask
        // again, and until then last() would still be the question from opening.
        host.complete.last().answer(QStringLiteral("This computer is not holding a reset open. Ask for a new code."));
        // With nullopt nothing is held, so a retry here could not succeed; the screen drops back
        // to idle but keeps the refusal on view, so that the user learns why.
        host.pending.last().answer(std::nullopt);
        QCOMPARE(host.screen->step(), PasswordHelpStep::idle);
        QVERIFY(!host.screen->busy());
        QVERIFY(child(host.screen, "help-username")->isVisible());
        QTRY_COMPARE(QApplication::focusWidget(), child(host.screen, "help-username"));
        QCOMPARE(host.shownMessage(), QStringLiteral("This computer is not holding a reset open. Ask for a new code."));
    }

    // Each refusal of the reset by e-mail hands the keyboard to the field its sentence is
    // about (a code or password that is typed again selected), with the sentence in view
    // beside it, after Enter with the page left at its bottom or a click on the button.
    void helpRefusalGoesToItsField_data() {
        QTest::addColumn<QString>("refused");
        QTest::addColumn<bool>("byClick");
        QTest::addColumn<QString>("focused");
        QTest::addColumn<QString>("selected"); // the text selected, when it is
        QTest::newRow("blank username, Enter") << "blank" << false << "help-username"
                                               << "";
        QTest::newRow("blank username, click") << "blank" << true << "help-username"
                                               << "";
        QTest::newRow("no code sent, Enter") << "unsent" << false << "help-username"
                                             << "";
        // The one row whose target is a button: there is nothing to retype, so the keyboard stays
        // on the way to try again.
        QTest::newRow("another code not sent, click") << "unsent again" << true << "help-send-again"
                                                      << "";
        QTest::newRow("wrong code, Enter") << "code" << false << "help-code"
                                           << "123456";
        QTest::newRow("wrong code, click") << "code" << true << "help-code"
                                           << "123456";
        QTest::newRow("the two apart, Enter") << "apart" << false << "help-repeat-password"
                                              << "fresh-two";
        QTest::newRow("the two apart, click") << "apart" << true << "help-repeat-password"
                                              << "fresh-two";
        // Both fields hold "abc", and the first of the pair gets the keyboard, because the refusal
        // is about the password itself and not about the repeat.
        QTest::newRow("new password refused, click") << "refused" << true << "help-new-password"
                                                     << "abc";
        QTest::newRow("the reset lapsed, Enter") << "lapsed" << false << "help-username"
                                                 << "";
    }
    void helpRefusalGoesToItsField() {
        QFETCH(QString, refused);
        QFETCH(bool, byClick);
        QFETCH(QString, focused);
        QFETCH(QString, selected);
        // The window is only 480 high, so that the page has to scroll and a message or field can
        // really be out of view.
        HelpHost host(true, {{"Meera Iyer", "Super admin"}}, std::nullopt, QSize(1000, 480));
        // Keyboard focus is only dependable in an active window, so wait for it before anything is
        // typed.
        QVERIFY(QTest::qWaitForWindowActive(host.window->window.get()));
        host.noneHeld();
        auto* username = child<QLineEdit>(host.screen, "help-username");
        // Typed into `name`, the keyboard there; then the act that is refused, by Enter with the
        // page left at its bottom, or by a click on `button` in view.
        const auto act = [&](const char* name, const QString& text, const char* button) {
            auto* edit = child<QLineEdit>(host.screen, name);
            edit->setFocus(Qt::MouseFocusReason);
            QTest::keyClicks(edit, text);
            scrollPage(host.screen, !byClick);
            if (byClick) {
                // A click on a button that is partly cut off could miss it, so the button must be
                // wholly in view first; on failure the message names what cuts it off.
                QVERIFY2(qv::test::wholeInView(host.button(button)),
                         qPrintable(qv::test::cutOffBy(host.button(button))));
                QTest::mouseClick(host.button(button), Qt::LeftButton);
            } else {
                QTest::keyClick(edit, Qt::Key_Return);
            }
        };
        QString sentence;
        if (refused == "blank") {
            act("help-username", QStringLiteral("  "), "help-send");
            sentence = QStringLiteral("Type the username you sign in with.");
        } else if (refused == "unsent") {
            act("help-username", QStringLiteral("asha"), "help-send");
            sentence = QStringLiteral("Vostrel did not send a code. Try again.");
            host.email.last().answer({sentence, std::nullopt});
        } else {
            // The remaining cases need the code step, so the name is set and accepted directly;
            // just the act that gets refused goes through real input.
            username->setText(QStringLiteral("asha"));
            host.button("help-send")->click();
            host.email.last().answer({std::nullopt, QStringLiteral("a•••@sunrise.in")});
            if (refused == "unsent again") {
                scrollPage(host.screen, false);
                QTest::mouseClick(host.button("help-send-again"), Qt::LeftButton);
                sentence = QStringLiteral("This computer could not reach Vostrel.");
                host.email.last().answer({sentence, std::nullopt});
            } else if (refused == "code") {
                act("help-code", QStringLiteral("123456"), "help-claim");
                sentence = QStringLiteral("That code did not work.");
                host.claim.last().answer({sentence, std::nullopt});
            } else {
                type(host.screen, "help-code", QStringLiteral("123456"));
                host.button("help-claim")->click();
                host.claim.last().answer({std::nullopt, QStringLiteral("asha")});
                const bool apart = refused == "apart";
                // The pairs typed are fresh-one and fresh-two for "apart", abc twice for
                // "refused", and fresh-one twice for "lapsed". Only the first pair is stopped by
                // the screen; the other two reach the callback.
                type(host.screen, "help-new-password", refused == "refused" ? QStringLiteral("abc") : "fresh-one");
                act("help-repeat-password",
                    apart                  ? QStringLiteral("fresh-two")
                    : refused == "refused" ? "abc"
                                           : "fresh-one",
                    "help-set-password");
                if (apart) {
                    sentence = QStringLiteral("Those two do not match.");
                    QCOMPARE(host.complete.count(), 0);
                } else {
                    sentence = refused == "refused" ? QStringLiteral("A password needs at least five characters.")
                                                    : QStringLiteral("This computer is not holding a reset open.");
                    host.complete.last().answer(sentence);
                    // The answer to the re-check separates the two refusals: "asha" is still held,
                    // so the choosing step stays and the new password is asked for again, while
                    // nullopt leads back to the username.
                    host.pending.last().answer(refused == "refused" ? std::optional<QString>("asha") : std::nullopt);
                }
            }
        }

        QCOMPARE(host.shownMessage(), sentence);
        auto* target = child(host.screen, qPrintable(focused));
        // A failed check inside a helper returns only from the helper, so the test looks at
        // currentTestFailed afterwards and stops there itself.
        checkRefusalBeside(target, child(host.screen, "help-message"), sentence);
        if (QTest::currentTestFailed())
            return;
        // An empty entry in the row means no selection is expected, and the check is skipped.
        if (!selected.isEmpty())
            checkSelectedAndReplaced(qobject_cast<QLineEdit*>(target), selected);
    }

    void helpResumesAHeldReset_data() {
        QTest::addColumn<std::optional<QString>>("held");
        QTest::addColumn<PasswordHelpStep>("step");
        // The held name wins over the name the screen was opened with: the host passes "asha", the
        // held reset is for "ravi", and "ravi" is the one granted.
        QTest::newRow("held for another user") << std::optional<QString>("ravi") << PasswordHelpStep::choosing;
        QTest::newRow("none held, or lapsed") << std::optional<QString>() << PasswordHelpStep::idle;
        // An empty name is treated like no reset at all, since there would be nobody to choose a
        // password for.
        QTest::newRow("empty name") << std::optional<QString>("") << PasswordHelpStep::idle;
    }
    void helpResumesAHeldReset() {
        QFETCH(std::optional<QString>, held);
        QFETCH(PasswordHelpStep, step);
        HelpHost host(true, {}, QStringLiteral("asha"));
        host.pending.last().answer(held);
        QCOMPARE(host.screen->step(), step);
        if (step == PasswordHelpStep::choosing)
            QCOMPARE(host.screen->grantedUsername(), held);
    }

    // Escape and "Back to sign in" leave from every step, also while a request is out, and
    // let go of the reset held open.
    void helpBackAndEscapeWhileBusy() {
        HelpHost host;
        host.toChoosing();
        type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
        type(host.screen, "help-repeat-password", QStringLiteral("fresh-one"));
        host.button("help-set-password")->click();
        QVERIFY(host.screen->busy());
        // The code field belongs to a step already passed and may not take the focus. Escape
        // therefore goes to whichever widget has it, or to the window when none does; it must work
        // from either.
        child<QLineEdit>(host.screen, "help-code")->setFocus();
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : host.window->window.get(),
                        Qt::Key_Escape);
        QCOMPARE(host.backs, 1);
        QCOMPARE(host.abandons, 1);
        // The host only counts and does not close the screen, so it can be left a second time;
        // both counts rise again, although the request to set the password is still unanswered.
        host.button("help-back")->click();
        QCOMPARE(host.backs, 2);
        QCOMPARE(host.abandons, 2);
    }

    void helpCallbacksThatThrow() {
        HelpHost host;
        // If the question at opening throws, the screen carries on as if nothing were held.
        host.pending.last().fail();
        QCOMPARE(host.screen->step(), PasswordHelpStep::idle);
        host.button("help-send")->click();
        host.email.last().fail();
        QVERIFY(!host.screen->busy());
        // The sentence is built from the exception and from what was being attempted, so it is
        // compared with the same humanError call and not with fixed text.
        QCOMPARE(host.shownMessage(),
                 ui::humanError(std::runtime_error("the disk went away"), QStringLiteral("email you a code")));
        host.button("help-send")->click();
        host.email.last().answer({std::nullopt, QStringLiteral("a•••@sunrise.in")});
        host.button("help-claim")->click();
        host.claim.last().fail();
        QVERIFY(!host.screen->busy());
        // A claim that throws keeps the code step, so the next lines can type a code and go on
        // without asking for another e-mail.
        QCOMPARE(host.screen->step(), PasswordHelpStep::code);
        QVERIFY(!host.shownMessage().isEmpty());
        type(host.screen, "help-code", QStringLiteral("123456"));
        host.button("help-claim")->click();
        host.claim.last().answer({std::nullopt, QStringLiteral("asha")});
        type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
        type(host.screen, "help-repeat-password", QStringLiteral("fresh-one"));
        host.button("help-set-password")->click();
        host.complete.last().fail();
        // Here the re-check throws too. That is not the same as nullopt: nothing says the reset is
        // gone, so the step stays at choosing, and the message kept is the one about setting the
        // password.
        host.pending.last().fail();
        QVERIFY(!host.screen->busy());
        QCOMPARE(host.screen->step(), PasswordHelpStep::choosing);
        QCOMPARE(host.shownMessage(),
                 ui::humanError(std::runtime_error("the disk went away"), QStringLiteral("set your password")));
    }
};

// QTEST_MAIN creates the QApplication that widgets need. The moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestPasswordHelpScreen)
#include "test_password_help_screen.moc"
