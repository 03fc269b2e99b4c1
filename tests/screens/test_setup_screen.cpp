// The new-clinic setup screen: its two steps, what each field lets through, the refusal that
// stays quiet while it is corrected, the busy pattern, a screen gone while its request is
// out, and one registration and activation through the real onboarding service against the
// stand-in cloud.

#include "db/database.h"
#include "db/device_state_store.h"
#include "domain/person_name.h"
#include "keystore/memory_clinical_keys.h"
#include "onboarding_fixture.h"
#include "screens/setup_screen.h"
#include "support/fake_cloud.h"
#include "support/in_view.h"
#include "support/keyboard.h"
#include "support/label_lines.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "sync/api_client.h"
#include "sync/setup_service.h"
#include "ui/basic_components.h"
#include "ui/email_sentence.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QtTest>

#include <stdexcept>

using qv::async::FakeScheduler;
using qv::screens::SetupScreen;
using qv::test::answerLater;
using qv::test::child;
using qv::test::kReplyMs;
using qv::test::refusal;
using qv::test::wayFailure;

namespace {

// The calls a screen made, and what the next one answers after kReplyMs on the fake clock.
struct Recorder {
    // Borrowed from the stage, and set again by init() after each reset. Answers wait on this
    // clock, so a request stays out until the test advances it, which is how the busy state can be
    // inspected.
    qv::async::FakeScheduler* scheduler = nullptr;
    // One entry per request, the callback's name first and then its arguments in order, so a
    // single comparison checks both which request was made and what it carried.
    QList<QStringList> calls;
    // No value means the request succeeds. It is read when a callback is called, so a test must
    // set it before the press it is meant for; it then stays in force for later presses until it
    // is changed or reset.
    std::optional<qv::screens::StepFailure> answer;
    bool throws = false;
    // Kept apart from calls, so that starting again does not disturb a count of registrations and
    // activations.
    int startAgainCalls = 0;

    // The lambda holds a pointer to this recorder, so the recorder must outlive the screen and
    // stay at its address. The call is noted before the answer is prepared, so calls also counts
    // requests still waiting for their reply.
    SetupScreen::Register registerClinic() {
        return [this](QString name, QString email) {
            calls.append({QStringLiteral("register"), name, email});
            return answerLater(scheduler, answer, throws);
        };
    }
    SetupScreen::Activate activate() {
        return [this](QString code, QString username, QString password) {
            calls.append({QStringLiteral("activate"), code, username, password});
            return answerLater(scheduler, answer, throws);
        };
    }
    // Finishes without suspending, unlike the other two callbacks. That is why a test can find the
    // screen idle straight after pressing Start again, with no move of the clock.
    static QCoro::Task<void> nothing() { co_return; }
    SetupScreen::StartAgain startAgain() {
        return [this] {
            ++startAgainCalls;
            return nothing();
        };
    }
};

// Relies on the edit being a direct child of its QvField. If that nesting changes, the marker text
// comes back instead of an empty string, so a check that expects no message fails too rather than
// passing by accident. The message may be a standing hint as well as a refusal.
QString fieldMessage(QWidget* screen, const char* editName) {
    auto* field = qobject_cast<qv::ui::QvField*>(child<QLineEdit>(screen, editName)->parentWidget());
    return field ? field->message() : QStringLiteral("(no field)");
}

} // namespace

// Qt Test runs the private slots. A slot whose name ends in _data supplies rows to the slot of the
// same name, and init() and cleanup() run around each row, so no row sees the screen or the
// recorded calls of another.
class TestSetupScreen : public QObject {
    Q_OBJECT

    qv::test::ScreenStage m_stage;
    // init() assigns over this object rather than replacing it, so its address holds for the whole
    // run and the pointers inside the callbacks stay valid.
    Recorder m_rec;
    bool m_backed = false;

    // Builds a screen on the step chosen by codeSent and shows it on the stage. Without withBack
    // the screen gets an empty function, which is how a host says there is nowhere to go back to.
    // The default size is roomy; tests about scrolling or line breaks pass their own.
    SetupScreen* make(bool codeSent, std::optional<QString> name = std::nullopt,
                      std::optional<QString> email = std::nullopt, bool withBack = true,
                      QSize size = QSize(1000, 900)) {
        // The callbacks are handed over once, here, but they look up answer and throws through the
        // recorder at each call, so a test may change either after the screen exists.
        auto* screen =
            new SetupScreen(withBack ? std::function<void()>([this] { m_backed = true; }) : nullptr, codeSent,
                            m_rec.registerClinic(), m_rec.activate(), m_rec.startAgain(), name, email);
        return m_stage.show(screen, size);
    }
    // Leaves the code step in a state that passes every check: six digits, a username over three
    // characters, a password over five and a matching confirmation. Key clicks add to what a field
    // already holds, so call it on empty fields, and spoil a field afterwards if the test needs a
    // bad one.
    void fillCodeStep(SetupScreen* screen) {
        QTest::keyClicks(child<QLineEdit>(screen, "setup-code"), "123456");
        QTest::keyClicks(child<QLineEdit>(screen, "setup-username"), "drasha");
        QTest::keyClicks(child<QLineEdit>(screen, "setup-password"), "secret1");
        QTest::keyClicks(child<QLineEdit>(screen, "setup-confirm"), "secret1");
    }

private slots:
    // Runs once, before the first screen is built, so that every widget is made under the test
    // paths and the application's theme.
    void initTestCase() {
        qv::test::useTestPaths();
        qv::ui::qvInstallTheme(*qApp);
    }
    // The order matters: the stage starts first so that its scheduler can be read, and the
    // recorder is reset before the pointer is stored, because the reset sets that pointer back to
    // null.
    void init() {
        m_stage.start();
        m_rec = Recorder{};
        m_rec.scheduler = m_stage.scheduler.get();
        m_backed = false;
    }
    void cleanup() { m_stage.finish(); }

    // The expected refusals are taken from the domain rule itself, so a change of wording there
    // does not break these rows. The dereference depends on the rule refusing both names. An empty
    // nameMessage stands for the field keeping its usual hint.
    void clinicStepSendsTheFieldsAsTyped_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("nameMessage");
        QTest::newRow("one-character name")
            << "A"
            << "desk@asha.in" << false << *qv::domain::personNameProblem(QStringLiteral("A"), "clinic name");
        QTest::newRow("empty name") << ""
                                    << "desk@asha.in" << false
                                    << *qv::domain::personNameProblem(QString(), "clinic name");
        QTest::newRow("one character each side of the at sign") << "Asha Clinic"
                                                                << "a@b" << true << "";
        // The screen must not trim: the recorded call is compared with the typed text, outer
        // spaces included.
        QTest::newRow("spaces kept as typed") << " Asha Clinic "
                                              << " desk@asha.in " << true << "";
    }
    void clinicStepSendsTheFieldsAsTyped() {
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(bool, sent);
        QFETCH(QString, nameMessage);
        SetupScreen* screen = make(false);
        QTest::keyClicks(child<QLineEdit>(screen, "setup-clinic-name"), name);
        QTest::keyClicks(child<QLineEdit>(screen, "setup-email"), email);
        child<QPushButton>(screen, "setup-send-code")->click();
        // A name field that was not refused shows its hint on the same line a refusal would use,
        // so the accepted rows compare with the hint and not with an empty string.
        QCOMPARE(fieldMessage(screen, "setup-clinic-name"),
                 nameMessage.isEmpty()
                     ? QStringLiteral("Your clinic’s short code — the prefix on every patient number and bill — is "
                                      "created from this.")
                     : nameMessage);
        // QCOMPARE leaves the function when it fails, so the index below is not reached on an
        // empty list.
        QCOMPARE(m_rec.calls.size(), sent ? 1 : 0);
        if (sent)
            QCOMPARE(m_rec.calls[0], (QStringList{"register", name, email}));
        // The clock has not moved, so a request that was sent is still out and the screen must be
        // busy; a refused press must leave it idle.
        QCOMPARE(screen->busy(), sent);
    }

    void codeFieldTakesSixDigitsOnly_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letters stay out") << "12ab3"
                                          << ""
                                          << "123";
        QTest::newRow("a seventh digit stays out") << "1234567"
                                                   << ""
                                                   << "123456";
        // These two characters count as decimal digits in Unicode, so a filter built on
        // QChar::isDigit() alone would let them in. The code must hold 0 to 9 and nothing else, so
        // the field stays at "12".
        QTest::newRow("non-ASCII digits stay out") << "12" << QString::fromUtf8("٣٤") << "12";
        // Filtering has to come before cutting to length. Cutting the pasted text to six
        // characters first would leave " 123-4", and so just "1234" once the space and hyphen were
        // dropped.
        QTest::newRow("a paste keeps its digits") << ""
                                                  << " 123-456 "
                                                  << "123456";
        QTest::newRow("a long paste keeps its first six") << ""
                                                          << "12345678"
                                                          << "123456";
        // After typing, the cursor stands at the end of a full field, so the pasted 7 must neither
        // be added nor push out an earlier digit.
        QTest::newRow("a paste into a full field changes nothing") << "123456"
                                                                   << "7"
                                                                   << "123456";
    }
    // Typing comes first and the paste lands at the cursor after it, so a row with both columns
    // tests the paste against text already there. The paste goes through the application's
    // clipboard, whose earlier content is overwritten.
    void codeFieldTakesSixDigitsOnly() {
        QFETCH(QString, typed);
        QFETCH(QString, pasted);
        QFETCH(QString, shown);
        SetupScreen* screen = make(true);
        auto* code = child<QLineEdit>(screen, "setup-code");
        QTest::keyClicks(code, typed);
        if (!pasted.isEmpty()) {
            QApplication::clipboard()->setText(pasted);
            code->paste();
        }
        QCOMPARE(code->text(), shown);
    }

    // A refusal is tied to the text that was refused. It hides as soon as the text differs, comes
    // back if the same text is restored, and is worked out afresh at the next press.
    void aRefusalStaysQuietWhileCorrected() {
        SetupScreen* screen = make(true);
        auto* finish = child<QPushButton>(screen, "setup-finish");
        // One press on the empty step marks every failing field at once, not just the first one.
        finish->click();
        QCOMPARE(fieldMessage(screen, "setup-code"), QStringLiteral("Enter the six-digit code from the email."));
        QCOMPARE(fieldMessage(screen, "setup-username"), QStringLiteral("Enter the username."));
        QCOMPARE(fieldMessage(screen, "setup-password"), QStringLiteral("Choose a password."));
        // Still wrong, but changed: quiet until the next press.
        QTest::keyClicks(child<QLineEdit>(screen, "setup-code"), "12");
        // "12" is still too short to be a code, but it is no longer the refused empty text, so the
        // line is blank.
        QCOMPARE(fieldMessage(screen, "setup-code"), QString());
        QTest::keyClicks(child<QLineEdit>(screen, "setup-password"), "ab");
        // For the password, going quiet means falling back to its standing hint, so the line is
        // not blank as it is for the code.
        QCOMPARE(fieldMessage(screen, "setup-password"), QStringLiteral("At least five characters."));
        // Typed back to the refused text: the message returns.
        QTest::keyClick(child<QLineEdit>(screen, "setup-code"), Qt::Key_Backspace);
        QTest::keyClick(child<QLineEdit>(screen, "setup-code"), Qt::Key_Backspace);
        // Two backspaces take "12" back to the empty text that was refused, and the refusal
        // returns without another press.
        QCOMPARE(fieldMessage(screen, "setup-code"), QStringLiteral("Enter the six-digit code from the email."));
        finish->click();
        // The second press judges the present text, so the complaint about an empty password
        // becomes one that counts the two characters of "ab".
        QCOMPARE(fieldMessage(screen, "setup-password"), QStringLiteral("Use at least 5 characters. That has 2."));
        QCOMPARE(fieldMessage(screen, "setup-username"), QStringLiteral("Enter the username."));
        QVERIFY(m_rec.calls.isEmpty());
    }

    // Disabling the button does not by itself stop a key press handled in a field, so the screen
    // has to turn away a second submission on its own. This test presses from the field to prove
    // that it does.
    void enterInPasswordAgainWhileBusySendsOneRequest() {
        SetupScreen* screen = make(true, QStringLiteral("Asha Clinic"), QStringLiteral("desk@asha.in"));
        fillCodeStep(screen);
        auto* confirm = child<QLineEdit>(screen, "setup-confirm");
        auto* finish = child<QPushButton>(screen, "setup-finish");
        QTest::keyClick(confirm, Qt::Key_Return);
        QVERIFY(screen->busy());
        QCOMPARE(finish->text(), QStringLiteral("Setting up…"));
        QVERIFY(!finish->isEnabled());
        QVERIFY(!child<QPushButton>(screen, "setup-start-again")->isEnabled());
        // Qt gives the main Return key and the keypad Enter key different codes, and either one
        // submits, so both are tried while the first request is out.
        QTest::keyClick(confirm, Qt::Key_Return);
        QTest::keyClick(confirm, Qt::Key_Enter);
        QCOMPARE(m_rec.calls.size(), 1);
        // Passed exactly as typed; the confirmation is not passed on.
        QCOMPARE(m_rec.calls[0], (QStringList{"activate", "123456", "drasha", "secret1"}));
        // The recorder's answer is empty here, so this is a success. The button goes back to its
        // resting text and can be pressed again; moving to another step is left to the host.
        m_stage.scheduler->advance(kReplyMs);
        QVERIFY(!screen->busy());
        QCOMPARE(finish->text(), QStringLiteral("Finish setup"));
        QVERIFY(finish->isEnabled());
    }

    void aReturnedSentenceIsShownWithTheFieldsKept() {
        SetupScreen* screen = make(false);
        m_rec.answer = refusal(QStringLiteral("This e-mail already has a clinic."));
        QTest::keyClicks(child<QLineEdit>(screen, "setup-clinic-name"), "Asha Clinic");
        QTest::keyClicks(child<QLineEdit>(screen, "setup-email"), "desk@asha.in");
        auto* send = child<QPushButton>(screen, "setup-send-code");
        send->click();
        QCOMPARE(send->text(), QStringLiteral("Contacting Vostrel…"));
        QVERIFY(!send->isEnabled());
        QVERIFY(!child<QPushButton>(screen, "setup-back")->isEnabled());
        m_stage.scheduler->advance(kReplyMs);
        auto* notice = child<qv::ui::QvNotice>(screen, "setup-message");
        // The reply fills the notice under the form, and the checks that follow make sure that a
        // refusal neither clears the fields nor moves the screen to the code step.
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->message(), QStringLiteral("This e-mail already has a clinic."));
        QCOMPARE(child<QLineEdit>(screen, "setup-clinic-name")->text(), QStringLiteral("Asha Clinic"));
        QCOMPARE(child<QLineEdit>(screen, "setup-email")->text(), QStringLiteral("desk@asha.in"));
        QVERIFY(!screen->codeSent());
        // The sentence goes when the next request starts.
        m_rec.answer.reset();
        // The clock is not advanced after this press, so the notice can have gone only because a
        // request started, not because one succeeded.
        send->click();
        QVERIFY(!notice->isVisible());
    }

    // In a laptop's window, Enter in the last field of a step (or a click on its button) brings
    // what was refused into view with the focus: the first field that failed down the page,
    // refused before any request; for a refusal that came back, the step's own field (the
    // code, the email), or the sentence itself once the code was accepted; for a failure of the
    // way, the step's button, with no field marked.
    void aRefusalComesIntoViewWithTheFocus_data() {
        QTest::addColumn<bool>("codeStep");
        QTest::addColumn<bool>("click");
        QTest::addColumn<QString>("left");     // the field left as it is refused, or "" for none
        QTest::addColumn<QString>("typed");    // what that field holds
        QTest::addColumn<QString>("sentence"); // what the callback answers, or the field's refusal
        QTest::addColumn<QString>("focused");
        QTest::addColumn<bool>("way"); // the callback's failure is one of the way, not of what was typed
        // Taken from the exception itself, so these rows follow its wording.
        const QString offline = qv::sync::OfflineException().message();
        QTest::newRow("a spent code") << true << false << ""
                                      << ""
                                      << "That code has already been used."
                                      << "setup-code" << false;
        QTest::newRow("a wrong code, clicked") << true << true << ""
                                               << ""
                                               << "That code is not right. Check the email and try again."
                                               << "setup-code" << false;
        // The row names are part of the test: one containing "already accepted" makes the body
        // call setCodeAccepted(true), and three others are matched to save pictures. Renaming a
        // row can change what it tests without any failure to show it.
        QTest::newRow("a code already accepted, refused") << true << false << ""
                                                          << ""
                                                          << "Vostrel could not finish setting up."
                                                          << "setup-message" << false;
        QTest::newRow("no username") << true << false << "setup-username"
                                     << ""
                                     << "Enter the username."
                                     << "setup-username" << false;
        QTest::newRow("a two-character username") << true << false << "setup-username"
                                                  << "dr"
                                                  << "Choose a username of at least three characters."
                                                  << "setup-username" << false;
        // The text is four characters long as typed but one once trimmed, so this row fails if the
        // three-character minimum is applied to the untrimmed text.
        QTest::newRow("one character between spaces, clicked") << true << true << "setup-username"
                                                               << "  d "
                                                               << "Choose a username of at least three characters."
                                                               << "setup-username" << false;
        QTest::newRow("a short code") << true << false << "setup-code"
                                      << "123"
                                      << "Enter the six-digit code from the email."
                                      << "setup-code" << false;
        QTest::newRow("a registration refused") << false << false << ""
                                                << ""
                                                << "This e-mail already has a clinic."
                                                << "setup-email" << false;
        QTest::newRow("a registration refused, clicked") << false << true << ""
                                                         << ""
                                                         << "This e-mail already has a clinic."
                                                         << "setup-email" << false;
        QTest::newRow("no e-mail") << false << false << "setup-email"
                                   << ""
                                   << "Enter the clinic email address."
                                   << "setup-email" << false;
        // A failure of the way: the button stands for the act, however it was made.
        QTest::newRow("the cloud unreachable on the code step, clicked") << true << true << ""
                                                                         << "" << offline << "setup-finish" << true;
        QTest::newRow("the cloud unreachable on the code step, Enter") << true << false << ""
                                                                       << "" << offline << "setup-finish" << true;
        // Here both conditions hold: the code was accepted and the failure is one of the way. The
        // second decides, so the focus goes to the button and not to the sentence as in the
        // accepted row above.
        QTest::newRow("a server error with a code already accepted")
            << true << false << ""
            << ""
            << "Vostrel is having trouble. Try again in a few minutes."
            << "setup-finish" << true;
        QTest::newRow("the cloud unreachable on the first step") << false << false << ""
                                                                 << "" << offline << "setup-send-code" << true;
        QTest::newRow("the cloud unreachable on the first step, clicked") << false << true << ""
                                                                          << "" << offline << "setup-send-code" << true;
    }

    // Each row spoils at most one field or sets one failing answer, submits by click or by Enter,
    // then checks three things in turn: where the sentence is, where the focus is, and that both
    // can be seen in the scrolled page.
    void aRefusalComesIntoViewWithTheFocus() {
        QFETCH(bool, codeStep);
        QFETCH(bool, click);
        QFETCH(QString, left);
        QFETCH(QString, typed);
        QFETCH(QString, sentence);
        QFETCH(QString, focused);
        QFETCH(bool, way);
        SetupScreen* screen = make(codeStep, QStringLiteral("Asha Family Clinic"), QStringLiteral("desk@ashaclinic.in"),
                                   true, QSize(1280, 680));
        QApplication::setActiveWindow(m_stage.nav.get());
        // QApplication::focusWidget() is null while no window of the application is active, so
        // without this wait the focus checks below would fail whatever the screen did.
        QVERIFY(QTest::qWaitForWindowActive(m_stage.nav.get()));
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        if (tag.contains(QLatin1String("already accepted")))
            screen->setCodeAccepted(true);
        // A row that leaves a field wrong needs no answer, because its press must be refused
        // before any callback is called; its sentence is then the field's own refusal.
        m_rec.answer = !left.isEmpty() ? std::nullopt
                       : way           ? std::optional(wayFailure(sentence))
                                       : std::optional(qv::test::refusal(sentence));
        QLineEdit* last = child<QLineEdit>(screen, codeStep ? "setup-confirm" : "setup-email");
        if (codeStep)
            fillCodeStep(screen);
        // The field is cleared after the whole step has been filled, so it is the one thing wrong.
        // Without clear(), typing "dr" after "drasha" would give "drashadr", which is long enough
        // to pass.
        if (!left.isEmpty()) {
            child<QLineEdit>(screen, qPrintable(left))->clear();
            QTest::keyClicks(child<QLineEdit>(screen, qPrintable(left)), typed);
        }
        if (click) {
            auto* button = child<QPushButton>(screen, codeStep ? "setup-finish" : "setup-send-code");
            // Brings the button into view before the click, as a person would have to. The page
            // may then be scrolled away from the field at fault, which the screen has to bring
            // back.
            screen->findChild<QScrollArea*>()->ensureWidgetVisible(button);
            QTest::mouseClick(button, Qt::LeftButton);
        } else {
            // Enter is pressed with the focus in the last field, so the focus has to move for the
            // rows that expect it elsewhere.
            last->setFocus();
            QTest::keyClick(last, Qt::Key_Return);
        }
        // A request must have gone out exactly when no field was left wrong.
        QCOMPARE(m_rec.calls.isEmpty(), !left.isEmpty());
        m_stage.scheduler->advance(kReplyMs);
        QTRY_VERIFY(!screen->busy());
        // The widget expected to show the sentence: the notice when the refusal came back from a
        // callback, or the whole field, with its message line, when the screen refused it by
        // itself.
        QWidget* refusal = nullptr;
        if (left.isEmpty()) {
            QCOMPARE(screen->message(), sentence);
            refusal = child<QWidget>(screen, "setup-message");
        } else {
            refusal = child<QLineEdit>(screen, qPrintable(left))->parentWidget();
            QCOMPARE(fieldMessage(screen, qPrintable(left)), sentence);
        }
        // Focus and scrolling may settle after the reply has been handled, so these checks keep
        // trying while events are processed.
        QTRY_COMPARE(qv::test::focusedName(), focused);
        // The sentence is seen with the field: under the card, or on the field's own line.
        QTRY_VERIFY2(qv::test::sentenceInView(QApplication::focusWidget(), refusal, sentence),
                     qPrintable(qv::test::refusalOutOfView(QApplication::focusWidget(), refusal, sentence)));
        if (way) {
            // Nothing typed is at fault: no field is marked, and the sentence is said once.
            QCOMPARE(qv::test::markedFields(m_stage.nav.get()), QStringList());
            // A failure of the way is told in the notice alone; repeating it beside a field would
            // count as a second showing.
            QCOMPARE(qv::test::timesShown(m_stage.nav.get(), sentence), 1);
        }
        if (tag == "the cloud unreachable on the code step, clicked") {
            qv::test::savePicture(m_stage.nav.get(), QStringLiteral("setup-code-offline-1280x680"), QSize(1280, 680));
            // The same page scrolled back to its code, for a look at the field left unmarked.
            screen->findChild<QScrollArea*>()->ensureWidgetVisible(child<QLineEdit>(screen, "setup-code"));
            qv::test::savePicture(m_stage.nav.get(), QStringLiteral("setup-code-offline-top-1280x680"),
                                  QSize(1280, 680));
        }
        if (tag == "a wrong code, clicked")
            qv::test::savePicture(m_stage.nav.get(), QStringLiteral("setup-code-wrong-1280x680"), QSize(1280, 680));
        if (tag == "a two-character username")
            qv::test::savePicture(m_stage.nav.get(), QStringLiteral("setup-username-short-1280x680"), QSize(1280, 680));
    }

    // The busy state has to end when the callback throws, too, or the step could not be tried
    // again. The exception's text is not compared directly but through humanError(), with the act
    // this step names in its sentence.
    void aThrowingCallbackEndsWithASentence() {
        SetupScreen* screen = make(true);
        m_rec.throws = true;
        fillCodeStep(screen);
        child<QPushButton>(screen, "setup-finish")->click();
        m_stage.scheduler->advance(kReplyMs);
        QVERIFY(!screen->busy());
        QCOMPARE(screen->message(),
                 qv::ui::humanError(std::runtime_error("the request went wrong"), QStringLiteral("finish setting up")));
    }

    // The reply has to arrive after the screen has been destroyed, so the steps are press,
    // replace, delete, then advance the clock. A coroutine that resumed and touched its screen
    // would be using freed memory.
    void aScreenGoneWhileItsRequestIsOutIsLeftAlone() {
        SetupScreen* screen = make(false);
        QTest::keyClicks(child<QLineEdit>(screen, "setup-clinic-name"), "Asha Clinic");
        QTest::keyClicks(child<QLineEdit>(screen, "setup-email"), "desk@asha.in");
        child<QPushButton>(screen, "setup-send-code")->click();
        m_stage.nav->setRoot(new QLabel(QStringLiteral("next")));
        // Deferred deletions normally wait for the event loop. Sending them here makes sure the
        // screen is gone before the reply comes, without which the test would prove nothing.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_stage.scheduler->advance(kReplyMs); // under ASan a touch of the deleted screen fails here
        QCOMPARE(m_rec.calls.size(), 1);
    }

    // A sentence belongs to the step that showed it: going back to the details after the code
    // was refused shows no stale refusal there, nor the details' refusal on the code step.
    void aMessageDoesNotOutliveItsStep() {
        SetupScreen* screen = make(true);
        m_rec.answer = refusal(QStringLiteral("That code has already been used."));
        fillCodeStep(screen);
        child<QPushButton>(screen, "setup-finish")->click();
        m_stage.scheduler->advance(kReplyMs);
        QCOMPARE(screen->message(), m_rec.answer->sentence);
        // The host moves the screen back to the details. The message has to go from both the
        // screen's state and the visible notice, so both are checked.
        screen->setStage(nullptr, false, std::nullopt, std::nullopt);
        QCOMPARE(screen->message(), std::nullopt);
        QVERIFY(!child<qv::ui::QvNotice>(screen, "setup-message")->isVisible());
        m_rec.answer = refusal(QStringLiteral("This e-mail already has a clinic."));
        QTest::keyClicks(child<QLineEdit>(screen, "setup-clinic-name"), "Asha Clinic");
        QTest::keyClicks(child<QLineEdit>(screen, "setup-email"), "desk@asha.in");
        // Enter in a field sends the code as the button does.
        child<QLineEdit>(screen, "setup-clinic-name")->setFocus();
        // This is the step's first field, so Enter must submit from there as well as from the last
        // one. The prefilled values are absent in this test, which is why both fields were typed
        // first.
        QTest::keyClick(child<QLineEdit>(screen, "setup-clinic-name"), Qt::Key_Return);
        // The earlier activation is still in the list, so the newest entry is the one to look at.
        QCOMPARE(m_rec.calls.last().first(), QStringLiteral("register"));
        m_stage.scheduler->advance(kReplyMs);
        QCOMPARE(screen->message(), m_rec.answer->sentence);
        screen->setStage(nullptr, true, std::nullopt, std::nullopt);
        QCOMPARE(screen->message(), std::nullopt);
    }

    // The screen does not choose its step: the host does, through setStage(). This walks clinic,
    // code, clinic and code again, checking what is kept and what is dropped at each change.
    void stepsFollowTheHost() {
        SetupScreen* screen = make(false, QStringLiteral("Asha Clinic"), std::nullopt, false);
        QVERIFY(!child<QPushButton>(screen, "setup-back")->isVisible());
        QCOMPARE(child<QLineEdit>(screen, "setup-clinic-name")->text(), QStringLiteral("Asha Clinic"));
        QTest::keyClicks(child<QLineEdit>(screen, "setup-email"), "desk@asha.in");
        // Registered: the code step names the address; the code step has no Back button.
        screen->setStage(nullptr, true, QStringLiteral("Asha Clinic"), QStringLiteral("desk@asha.in"));
        QVERIFY(child<QLineEdit>(screen, "setup-code")->isVisible());
        QVERIFY(!child<QLineEdit>(screen, "setup-clinic-name")->isVisible());
        QCOMPARE(child<qv::ui::QvEmailSentence>(screen, "setup-code-intro")->sentence(),
                 QStringLiteral("We emailed a six-digit code to desk@asha.in."));
        // Asks the screen for its own focus child, which is known even when the window is not
        // active, so no wait for activation is needed here.
        QCOMPARE(screen->focusWidget(), child<QLineEdit>(screen, "setup-code"));
        QTest::keyClicks(child<QLineEdit>(screen, "setup-code"), "123456");
        // Starting again returns to the clinic step with what was typed there; the code was
        // the other clinic's, spent or not, and is not kept for the next one.
        child<QPushButton>(screen, "setup-start-again")->click();
        QCOMPARE(m_rec.startAgainCalls, 1);
        // The start-again task has already finished, so the screen must be idle although the clock
        // has not moved. It stays on the code step until the host answers with setStage() below.
        QVERIFY(!screen->busy());
        // Passing no name and no address leaves the typed ones in place, and passing a function
        // this time makes the Back button appear.
        screen->setStage([this] { m_backed = true; }, false, std::nullopt, std::nullopt);
        QCOMPARE(child<QLineEdit>(screen, "setup-clinic-name")->text(), QStringLiteral("Asha Clinic"));
        QCOMPARE(child<QLineEdit>(screen, "setup-email")->text(), QStringLiteral("desk@asha.in"));
        QCOMPARE(child<QLineEdit>(screen, "setup-code")->text(), QString());
        auto* back = child<QPushButton>(screen, "setup-back");
        QVERIFY(back->isVisible());
        back->click();
        QVERIFY(m_backed);
        // Without a pending address the code step asks for the code it sent.
        screen->setStage(nullptr, true, std::nullopt, std::nullopt);
        QCOMPARE(child<qv::ui::QvEmailSentence>(screen, "setup-code-intro")->sentence(),
                 QStringLiteral("Enter the six-digit code we emailed you."));
    }

    // The code step names the address it sent to: never broken at a dot or a hyphen, whole on
    // one line where it fits on one, and broken only after its "@" where it is wider than a
    // line, in the wide window and the narrow one.
    void theAddressBreaksOnlyAfterItsAt_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("email");
        const QString usual = QStringLiteral("reception.desk@sunrise-family-clinic.in");
        const QString long_ = QStringLiteral("front-desk.reception.appointments@sunrise-family-and-children-clinic.in");
        // Two widths by two addresses give four rows. The addresses are 39 and 71 characters long,
        // one on each side of the 50 that the test uses to tell them apart.
        for (int width : {1200, 560}) {
            QTest::addRow("%d, usual", width) << width << usual;
            QTest::addRow("%d, wider than a line", width) << width << long_;
        }
    }
    void theAddressBreaksOnlyAfterItsAt() {
        QFETCH(int, width);
        QFETCH(QString, email);
        SetupScreen* screen = make(true, QStringLiteral("Asha Family Clinic"), email, false, QSize(width, 728));
        const QString name = QStringLiteral("setup-code-email-%1-%2").arg(width).arg(email.size());
        QVERIFY(!qv::test::savePicture(screen, name, QSize(width, 728)).isEmpty());
        auto* intro = child<qv::ui::QvEmailSentence>(screen, "setup-code-intro");
        const QString sentence = QStringLiteral("We emailed a six-digit code to ") + email + QStringLiteral(".");
        QCOMPARE(intro->sentence(), sentence);
        const QStringList lines = qv::test::shownLines(intro);
        // Joining the lines must give the sentence back exactly, so breaking it may not drop, add
        // or repeat a character, such as the space at a line's end or a hyphen.
        QCOMPARE(lines.join(QString()), sentence);
        // Lines begin inside the address (and its full stop) nowhere when it fits on a line,
        // else just after its "@" and nowhere else.
        const QList<qsizetype> breaks = qv::test::breaksInside(lines, sentence, email);
        // The full stop is measured with the address because the two must stay together; an
        // address that fits only without it counts as too wide.
        const bool fits =
            intro->fontMetrics().horizontalAdvance(email + QStringLiteral(".")) <= intro->contentsRect().width();
        // Positions count from the start of the address. In the long one the "@" is at 33, so the
        // one permitted break is at 34, and the domain starts the new line.
        const QList<qsizetype> expected =
            fits ? QList<qsizetype>{} : QList<qsizetype>{email.indexOf(QLatin1Char('@')) + 1};
        QVERIFY2(breaks == expected, qPrintable(lines.join(QLatin1Char('|'))));
        // Guards the test itself. If a font or margin changed so that both addresses fitted, or
        // neither did, the check above would still pass while covering one case only.
        QCOMPARE(fits, email.size() < 50); // both cases are met
        // Every line fits in the label.
        for (const QString& line : lines)
            QVERIFY2(intro->fontMetrics().horizontalAdvance(line.trimmed()) <= intro->contentsRect().width(),
                     qPrintable(line));
    }

    // Saves pictures for a person to look at; apart from the first pair, nothing is asserted. The
    // order of the presses makes each state, so a step moved here changes the pictures after it.
    void pictures() {
        SetupScreen* clinic = make(false, QStringLiteral("Asha Family Clinic"), QStringLiteral("desk@ashaclinic.in"));
        for (int width : {1000, 599})
            QVERIFY(!qv::test::savePicture(clinic, QStringLiteral("setup-clinic-%1").arg(width), QSize(width, 900))
                         .isEmpty());
        // A one-character name is refused on the screen itself, so the first press sends nothing
        // and the offline answer set below waits for the second. setText() replaces the text,
        // where key clicks would add to it.
        child<QLineEdit>(clinic, "setup-clinic-name")->setText(QStringLiteral("A"));
        m_rec.answer = wayFailure(qv::sync::OfflineException().message());
        child<QPushButton>(clinic, "setup-send-code")->click();
        qv::test::savePicture(clinic, QStringLiteral("setup-clinic-refused-599"), QSize(599, 900));
        child<QLineEdit>(clinic, "setup-clinic-name")->setText(QStringLiteral("Asha Family Clinic"));
        child<QPushButton>(clinic, "setup-send-code")->click();
        qv::test::savePicture(clinic, QStringLiteral("setup-clinic-busy-1000"), QSize(1000, 900));
        // Lets the second press's reply arrive, turning the busy picture's screen into the one
        // with the offline sentence. It also leaves no request out when the next screen is made.
        m_stage.scheduler->advance(kReplyMs);
        qv::test::savePicture(clinic, QStringLiteral("setup-clinic-message-1000"), QSize(1000, 900));

        SetupScreen* code = make(true, QStringLiteral("Asha Family Clinic"), QStringLiteral("desk@ashaclinic.in"));
        for (int width : {1000, 599})
            qv::test::savePicture(code, QStringLiteral("setup-code-%1").arg(width), QSize(width, 1100));
        // The fields for the code, username and password are empty, so this press is refused on
        // the screen and the offline answer still held by the recorder is not used.
        child<QPushButton>(code, "setup-finish")->click();
        qv::test::savePicture(code, QStringLiteral("setup-code-refused-599"), QSize(599, 1200));
    }
};

// Supplies main() with an application object for the widgets. The generated moc file is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestSetupScreen)
#include "test_setup_screen.moc"
