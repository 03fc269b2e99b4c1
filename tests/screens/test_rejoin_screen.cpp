// The rejoin screen: the at-sign rule of the e-mail step, the six-character rule of the code
// step with what each passes on, the busy pattern, a refusal shown with its field, steps that
// follow the host, and a screen gone while its request is out.

#include "onboarding_fixture.h"
#include "screens/rejoin_screen.h"
#include "support/in_view.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "sync/api_client.h"
#include "ui/email_sentence.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include <stdexcept>

using qv::screens::RejoinScreen;
using qv::test::answerLater;
using qv::test::child;
using qv::test::kReplyMs;
using qv::test::refusal;
using qv::test::wayFailure;

// Drives the screen through two callbacks that stand in for the requests. Each notes what it was
// given and hands back a reply that comes when the stage's scheduler is advanced by kReplyMs, so a
// test can look at the screen while the request is out and again after it.
class TestRejoinScreen : public QObject {
    Q_OBJECT

    qv::test::ScreenStage m_stage;
    // What the screen passed on, in order, as "find:" with the e-mail or "join:" with the code. An
    // entry is made when the request starts, whatever its end.
    QStringList m_calls;
    // The failure a request ends with. The callbacks read this and m_throws when they are called,
    // so a test may set them after make() but has to do so before it presses the button.
    std::optional<qv::screens::StepFailure> m_answer;
    bool m_throws = false;
    bool m_backed = false;

    // Without withBack the screen gets an empty function, which is how a host says there is no way
    // back. The lambda is wrapped in std::function by name because a lambda and nullptr have no
    // common type for the conditional.
    RejoinScreen* make(bool codeSent, std::optional<QString> name = std::nullopt,
                       std::optional<QString> email = std::nullopt, bool withBack = true) {
        auto* screen = new RejoinScreen(
            codeSent, name, email, withBack ? std::function<void()>([this] { m_backed = true; }) : nullptr,
            [this](QString email) {
                // Noted before the reply is prepared, so that a refused or failing request still
                // counts as one that was sent.
                m_calls << QStringLiteral("find:") + email;
                return answerLater(m_stage.scheduler.get(), m_answer, m_throws);
            },
            [this](QString code) {
                m_calls << QStringLiteral("join:") + code;
                return answerLater(m_stage.scheduler.get(), m_answer, m_throws);
            });
        return m_stage.show(screen, QSize(1000, 800));
    }

private slots:
    // Runs once, ahead of the tests, so the screens are built with the theme already installed.
    void initTestCase() {
        qv::test::useTestPaths();
        qv::ui::qvInstallTheme(*qApp);
    }
    // Runs before each test and before each row of a data table. The object is shared by them all,
    // so calls, answers and flags left from the previous row would otherwise leak into the next.
    void init() {
        m_stage.start();
        m_calls.clear();
        m_answer.reset();
        m_throws = false;
        m_backed = false;
    }
    void cleanup() { m_stage.finish(); }

    // The rule looks for an at sign and nothing more, so "@" alone passes. Outer spaces are cut
    // off before the address is sent. An empty third column means that no request may start.
    void theEmailNeedsAnAtSign_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("sent");
        QTest::newRow("no at sign") << "desk.asha.in" << false << "";
        QTest::newRow("an at sign") << "desk@asha.in" << true << "find:desk@asha.in";
        QTest::newRow("spaces around") << "  desk@asha.in " << true << "find:desk@asha.in";
        QTest::newRow("only an at sign") << "@" << true << "find:@";
    }
    void theEmailNeedsAnAtSign() {
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
        QFETCH(QString, sent);
        RejoinScreen* screen = make(false);
        auto* email = child<QLineEdit>(screen, "rejoin-email");
        QTest::keyClicks(email, typed);
        QCOMPARE(child<QPushButton>(screen, "rejoin-send-code")->isEnabled(), enabled);
        // Return is pressed in each row, also where the button is disabled, because the key must
        // not get past the rule that holds the button.
        QTest::keyClick(email, Qt::Key_Return);
        QCOMPARE(m_calls, sent.isEmpty() ? QStringList() : QStringList{sent});
    }

    // The length is taken after trimming: "  123456 " is six characters, while "123 456" is still
    // seven because the inner space stays. Letters are accepted too. The seven-digit row also
    // rules out a field that silently cuts its input to six, as that would enable the button.
    void theCodeIsSixCharactersTrimmed_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("sent");
        QTest::newRow("five digits") << "12345" << false << "";
        QTest::newRow("six digits with a space inside") << "123 456" << false << "";
        QTest::newRow("seven digits") << "1234567" << false << "";
        QTest::newRow("six digits with spaces around") << "  123456 " << true << "join:123456";
        QTest::newRow("any six characters") << "abc123" << true << "join:abc123";
    }
    void theCodeIsSixCharactersTrimmed() {
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
        QFETCH(QString, sent);
        RejoinScreen* screen = make(true, QStringLiteral("Asha Clinic"), QStringLiteral("desk@asha.in"));
        auto* code = child<QLineEdit>(screen, "rejoin-code");
        QTest::keyClicks(code, typed);
        QCOMPARE(child<QPushButton>(screen, "rejoin-add")->isEnabled(), enabled);
        // As on the e-mail step, Return has to obey the same rule as the button. A code that fits
        // goes out trimmed, as "join:123456".
        QTest::keyClick(code, Qt::Key_Return);
        QCOMPARE(m_calls, sent.isEmpty() ? QStringList() : QStringList{sent});
    }

    void busyThenTheSentenceInRed() {
        RejoinScreen* screen = make(true);
        // Set before the click, since the answer is read when the request starts.
        m_answer = refusal(QStringLiteral("That code is not right."));
        QTest::keyClicks(child<QLineEdit>(screen, "rejoin-code"), "123456");
        auto* add = child<QPushButton>(screen, "rejoin-add");
        add->click();
        QVERIFY(screen->busy());
        QCOMPARE(add->text(), QStringLiteral("Adding this computer…"));
        QVERIFY(!add->isEnabled());
        // The code is still valid, so the busy state alone keeps this Return from sending a second
        // request. The count of one call below shows that it does.
        QTest::keyClick(child<QLineEdit>(screen, "rejoin-code"), Qt::Key_Return);
        QCOMPARE(m_calls.size(), 1);
        // Lets the pending reply arrive. Until here the screen has been busy.
        m_stage.scheduler->advance(kReplyMs);
        QVERIFY(!screen->busy());
        auto* message = child<QLabel>(screen, "rejoin-message");
        QVERIFY(message->isVisible());
        QCOMPARE(message->text(), QStringLiteral("That code is not right."));
        // rgba() packs the colour as alpha, red, green, blue, so this is opaque with red C0, green
        // 27 and blue 18.
        QCOMPARE(message->palette().color(QPalette::WindowText).rgba(), 0xFFC02718u);
        // It stays while the code is edited and goes when the next request starts.
        QTest::keyClick(child<QLineEdit>(screen, "rejoin-code"), Qt::Key_Backspace);
        QVERIFY(message->isVisible());
        // The backspace left "12345", too short to send. Adding "7" makes "123457", six characters
        // again, so the button is enabled and the click really starts a new request.
        QTest::keyClicks(child<QLineEdit>(screen, "rejoin-code"), "7");
        add->click();
        QVERIFY(!message->isVisible());
    }

    // The red sentence under the card comes into view with the step's field holding the
    // keyboard (its own line saying the sentence where the two are far apart); with no field
    // to put right, the sentence holds it. A failure of the way marks no field: the step's
    // button keeps the keyboard, the sentence beside it. Acted with keys and with the pointer,
    // the page left scrolled to its top while the request was out.
    void aRefusalComesIntoViewWithItsField_data() {
        // The step, the kind of failure and whether the code was already accepted decide where the
        // keyboard must end up: a refusal goes to the field, or to the sentence when the code was
        // accepted, and a failure of the way goes to the button.
        QTest::addColumn<bool>("codeStep");
        QTest::addColumn<bool>("codeAccepted");
        QTest::addColumn<QString>("how"); // "enter" in the field, "space" on the button, "click"
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("way"); // the callback's failure is one of the way, not of what was typed
        QTest::addColumn<QString>("focused");
        // 460 pixels in height is meant to be too little to show the page whole, so that coming
        // into view has to be earned by scrolling. The row with a height of 900 covers a tall
        // window.
        const QSize short_(1000, 460);
        const QSize laptop(1280, 680);
        QTest::newRow("e-mail refused, Enter") << false << false << "enter" << short_ << false << "rejoin-email";
        QTest::newRow("e-mail refused, clicked") << false << false << "click" << short_ << false << "rejoin-email";
        QTest::newRow("code refused, Space on the button")
            << true << false << "space" << short_ << false << "rejoin-code";
        QTest::newRow("code refused, clicked, a tall window")
            << true << false << "click" << QSize(1000, 900) << false << "rejoin-code";
        // The code was accepted earlier, so there is nothing to retype, and the sentence itself
        // takes the keyboard.
        QTest::newRow("an accepted code refused, clicked")
            << true << true << "click" << short_ << false << "rejoin-message";
        QTest::newRow("the cloud unreachable on the e-mail step, Enter")
            << false << false << "enter" << laptop << true << "rejoin-send-code";
        QTest::newRow("the cloud unreachable on the e-mail step, clicked")
            << false << false << "click" << laptop << true << "rejoin-send-code";
        QTest::newRow("the cloud unreachable on the code step, Space on the button")
            << true << false << "space" << laptop << true << "rejoin-add";
        QTest::newRow("the cloud unreachable with a code already accepted")
            << true << true << "click" << laptop << true << "rejoin-add";
    }
    void aRefusalComesIntoViewWithItsField() {
        QFETCH(bool, codeStep);
        QFETCH(bool, codeAccepted);
        QFETCH(QString, how);
        QFETCH(QSize, size);
        QFETCH(bool, way);
        QFETCH(QString, focused);
        RejoinScreen* screen =
            make(codeStep, QStringLiteral("Asha Family Clinic"), QStringLiteral("desk@ashaclinic.in"));
        m_stage.nav->resize(size);
        // A widget holds the application's focus only in an active window, so the focus checks
        // further down would find nothing without this.
        QApplication::setActiveWindow(m_stage.nav.get());
        QVERIFY(QTest::qWaitForWindowActive(m_stage.nav.get()));
        screen->setCodeAccepted(codeAccepted);
        // For a failure of the way the sentence is the one the API client's own offline exception
        // carries. The other two are plain refusals, one for each step.
        const QString sentence = way        ? qv::sync::OfflineException().message()
                                 : codeStep ? QStringLiteral("That code has expired. Ask for a new one.")
                                            : QStringLiteral("No clinic is registered with that address.");
        // The two helpers give the same sentence a different kind, and the kind is what decides
        // whether a field is blamed.
        m_answer = way ? wayFailure(sentence) : refusal(sentence);
        auto* field = child<QLineEdit>(screen, codeStep ? "rejoin-code" : "rejoin-email");
        auto* button = child<QPushButton>(screen, codeStep ? "rejoin-add" : "rejoin-send-code");
        // With an accepted code there is nothing to type, and the button is pressed as it stands.
        // Those rows use the click, as the other two ways start from the field.
        if (!codeAccepted) {
            field->setFocus();
            // The screen was made with an address, so the field is emptied first to keep the typed
            // text from being added to something already there.
            field->clear();
            QTest::keyClicks(field, codeStep ? "123456" : "desk@ashaclinic.in");
        }
        auto* scroll = screen->findChild<QScrollArea*>();
        if (how == "enter") {
            QTest::keyClick(field, Qt::Key_Return);
        } else if (how == "space") {
            // Tab from the field has to land on the button, which the next check confirms. Space
            // then presses it from the keyboard, with the focus away from the field.
            QTest::keyClick(field, Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), button);
            QTest::keyClick(button, Qt::Key_Space);
        } else {
            // Brings the button into view first, because a pointer can press only what is visible.
            scroll->ensureWidgetVisible(button);
            QTest::mouseClick(button, Qt::LeftButton);
        }
        QVERIFY(screen->busy());
        // Lets scrolling and layout that are still queued from the press finish first, so they
        // cannot undo the jump to the top. From there the reply has to bring the right place into
        // view by itself.
        QCoreApplication::processEvents();
        scroll->verticalScrollBar()->setValue(0);
        m_stage.scheduler->advance(kReplyMs);
        QVERIFY(!screen->busy());

        // Retried, because focus and scrolling may settle a few turns of the event loop after the
        // reply. With no focus widget the name is empty, which fails as a comparison and not as a
        // null pointer.
        QTRY_COMPARE(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString(), focused);
        QWidget* focus = QApplication::focusWidget();
        QTRY_VERIFY2(qv::test::wholeInView(focus), qPrintable(qv::test::cutOffBy(focus)));
        auto* message = child<QLabel>(screen, "rejoin-message");
        if (way) {
            // Nothing typed is at fault: no field is marked, and the sentence is said once, beside
            // the button.
            QCOMPARE(qv::test::markedFields(m_stage.nav.get()), QStringList());
            QCOMPARE(qv::test::timesShown(m_stage.nav.get(), sentence), 1);
            QVERIFY2(qv::test::wholeInView(message), qPrintable(qv::test::cutOffBy(message)));
        } else if (!codeAccepted) {
            // The line edit sits directly inside its QvField, which also holds the message line
            // under it. The whole of that field has to be in view, not just the box for typing.
            auto* own = qobject_cast<qv::ui::QvField*>(field->parentWidget());
            QVERIFY2(qv::test::wholeInView(own), qPrintable(qv::test::cutOffBy(own)));
            // Beside the field, or said under it where the two cannot be seen together.
            QVERIFY2(qv::test::wholeInView(message) || own->message() == sentence, qPrintable(own->message()));
        }
        QVERIFY(message->isVisible());
        // Compared through QLatin1String because currentDataTag() is a plain char pointer, and ==
        // on two of those would compare addresses. The text has to match the row's name exactly:
        // after a renaming the picture is no longer saved, and no check fails.
        if (QTest::currentDataTag() == QLatin1String("code refused, Space on the button"))
            qv::test::savePicture(m_stage.nav.get(), QStringLiteral("rejoin-code-refused-1000x460"), size);
        if (QTest::currentDataTag() == QLatin1String("the cloud unreachable on the e-mail step, Enter"))
            qv::test::savePicture(m_stage.nav.get(), QStringLiteral("rejoin-email-offline-1280x680"), size);
    }

    void aThrowingCallbackEndsWithASentence() {
        RejoinScreen* screen = make(false);
        // The callback now ends in an exception instead of an answer. The screen has to leave its
        // busy state all the same and show the sentence humanError makes from that error and "find
        // your clinic".
        m_throws = true;
        QTest::keyClicks(child<QLineEdit>(screen, "rejoin-email"), "desk@asha.in");
        child<QPushButton>(screen, "rejoin-send-code")->click();
        m_stage.scheduler->advance(kReplyMs);
        QVERIFY(!screen->busy());
        QCOMPARE(screen->message(),
                 qv::ui::humanError(std::runtime_error("the request went wrong"), QStringLiteral("find your clinic")));
    }

    void aScreenGoneWhileItsRequestIsOutIsLeftAlone() {
        RejoinScreen* screen = make(false);
        QTest::keyClicks(child<QLineEdit>(screen, "rejoin-email"), "desk@asha.in");
        child<QPushButton>(screen, "rejoin-send-code")->click();
        // Replaces the screen while its reply is still pending. The pointer must not be used after
        // this.
        m_stage.nav->setRoot(new QLabel(QStringLiteral("next")));
        // A deferred delete waits for the event loop, so it is carried out here by hand. Otherwise
        // the screen could still exist when the reply comes and the test would prove nothing.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The reply now arrives for a screen that is gone. The real check is that this line is
        // survived; the count after it shows that the request had been sent.
        m_stage.scheduler->advance(kReplyMs);
        QCOMPARE(m_calls.size(), 1);
    }

    void stepsFollowTheHost() {
        // Made without a way back, so the button has to be hidden until setStage hands over a
        // function.
        RejoinScreen* screen = make(false, std::nullopt, std::nullopt, false);
        QVERIFY(!child<QPushButton>(screen, "rejoin-back")->isVisible());
        screen->setStage(false, std::nullopt, std::nullopt, [this] { m_backed = true; });
        child<QPushButton>(screen, "rejoin-back")->click();
        QVERIFY(m_backed);
        // Moves to the code step with neither name nor address. Both texts fall back to "your
        // clinic", and the null function takes the way back away again.
        screen->setStage(true, std::nullopt, std::nullopt, nullptr);
        QCOMPARE(child<qv::ui::QvEmailSentence>(screen, "rejoin-code-intro")->sentence(),
                 QStringLiteral("We emailed a six-digit code to your clinic."));
        QVERIFY(screen->findChildren<QLabel*>().count() > 0);
        // The label is looked for by its text among the screen's labels, so this check does not
        // depend on where it sits.
        bool bandNamesTheClinic = false;
        for (QLabel* label : screen->findChildren<QLabel*>())
            bandNamesTheClinic = bandNamesTheClinic || label->text() == QLatin1String("to your clinic");
        QVERIFY(bandNamesTheClinic);
        screen->setStage(true, QStringLiteral("Asha Clinic"), QStringLiteral("desk@asha.in"), nullptr);
        QCOMPARE(child<qv::ui::QvEmailSentence>(screen, "rejoin-code-intro")->sentence(),
                 QStringLiteral("We emailed a six-digit code to desk@asha.in."));
        // Has to be cleared before the second search, or the earlier find would make it pass
        // without the clinic's name being shown.
        bandNamesTheClinic = false;
        for (QLabel* label : screen->findChildren<QLabel*>())
            bandNamesTheClinic = bandNamesTheClinic || label->text() == QLatin1String("to Asha Clinic");
        QVERIFY(bandNamesTheClinic);
        QVERIFY(!child<QPushButton>(screen, "rejoin-back")->isVisible());
        // Started again: the code typed for that clinic is not kept for the next one.
        QTest::keyClicks(child<QLineEdit>(screen, "rejoin-code"), "654321");
        // Going back to the e-mail step is what drops the code. The second call then opens the
        // code step for another clinic, and its field has to be empty.
        screen->setStage(false, std::nullopt, std::nullopt, nullptr);
        screen->setStage(true, QStringLiteral("Hill Clinic"), QStringLiteral("desk@hill.in"), nullptr);
        QCOMPARE(child<QLineEdit>(screen, "rejoin-code")->text(), QString());
    }

    // Saves pictures at two widths for looking at and checks nothing about how they look.
    void pictures() {
        RejoinScreen* email = make(false);
        QTest::keyClicks(child<QLineEdit>(email, "rejoin-email"), "desk@ashaclinic.in");
        for (int width : {1000, 599})
            qv::test::savePicture(email, QStringLiteral("rejoin-email-%1").arg(width), QSize(width, 700));
        // The scheduler is not advanced before the next picture, so it catches the e-mail step
        // while its request is still out.
        child<QPushButton>(email, "rejoin-send-code")->click();
        qv::test::savePicture(email, QStringLiteral("rejoin-email-busy-599"), QSize(599, 700));
        RejoinScreen* code = make(true, QStringLiteral("Asha Family Clinic"), QStringLiteral("desk@ashaclinic.in"));
        m_answer = refusal(QStringLiteral("That code has expired. Ask for a new one."));
        QTest::keyClicks(child<QLineEdit>(code, "rejoin-code"), "123456");
        child<QPushButton>(code, "rejoin-add")->click();
        // Here the reply has to arrive first, since these pictures are to show the refusal under
        // the code step.
        m_stage.scheduler->advance(kReplyMs);
        for (int width : {1000, 599})
            qv::test::savePicture(code, QStringLiteral("rejoin-code-message-%1").arg(width), QSize(width, 700));
    }
};

// The class is declared in this source file, so the output of moc has to be included after it for
// the slots to be found.
QTEST_MAIN(TestRejoinScreen)
#include "test_rejoin_screen.moc"
