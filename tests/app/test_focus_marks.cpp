// Whoever works the workspace from the keyboard sees where the focus is, and sees only that:
// Tab through every tab (with the day's lists full and empty), the awaiting-billing dialog and
// the new-patient page in the program's shown, active window goes round controls only, in
// reading order, each in sight with its
// label, and at every stop the window differs from itself without the focus only on the
// focused control and in a ring just outside it on all four sides. However the tab changes,
// the keyboard goes to the new tab's first control; a click on what is no control leaves it
// in its field; the workspace opens with the keyboard, marked, on the shown tab. Pictures of
// each walk for a person to look at.

#include "focus_checks.h"
#include "workspace_fixture.h"

#include "app/patient_actions.h"
#include "app/queue_actions.h"
#include "services/reception/counter_tokens.h"
#include "support/in_view.h"
#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/focus_mark.h"
#include "ui/key_shortcuts.h"
#include "ui/theme.h"

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QStandardPaths>
#include <QStyleHints>
#include <QtTest>

using namespace qv;
using app::Workspace;
using qv::test::WorkspaceFixture;

namespace {

using test::checkRing;
using test::nameOf;
using test::pictureOf;

const QString kAsha = QStringLiteral("p-asha");

// Who the clinic has today: Asha waiting; nobody waiting; Asha waiting and Ravi due back; Asha
// and Ravi waiting; Ravi alone waiting, on his first visit.
enum class Day { busy, nobodyWaiting, dueBack, twoWaiting, newcomerWaiting };

// A clinic with a signed visit of Asha's on today's token 1 not yet paid at the pharmacy, Asha
// waiting again on token 2 where she waits, Ravi asked back in three days where somebody is due
// back, and Ravi waiting on token 3 where two wait (on token 2 where he is the newcomer), in the
// program's window made active.
struct Desk {
    WorkspaceFixture fx;
    Workspace* ws = nullptr;

    explicit Desk(QSize size = QSize(1280, 800), Day day = Day::busy) {
        fx.seedSeenToday(kAsha);
        if (day != Day::nobodyWaiting && day != Day::newcomerWaiting)
            fx.clinic.token(QStringLiteral("t-1"), QStringLiteral("s-1"), 2, kAsha);
        if (day == Day::dueBack || day == Day::twoWaiting || day == Day::newcomerWaiting)
            fx.clinic.patient(QStringLiteral("p-ravi"), QStringLiteral("SUN-0002"),
                              {.name = QStringLiteral("Ravi Kumar"), .ageYears = 52, .gender = QStringLiteral("MALE")});
        if (day == Day::dueBack)
            fx.signedVisit(QStringLiteral("v-ravi"), QStringLiteral("p-ravi"), 100, fx.followUpDayIn(3));
        if (day == Day::twoWaiting)
            fx.clinic.token(QStringLiteral("t-3"), QStringLiteral("s-1"), 3, QStringLiteral("p-ravi"));
        if (day == Day::newcomerWaiting)
            fx.clinic.token(QStringLiteral("t-2"), QStringLiteral("s-1"), 2, QStringLiteral("p-ravi"));
        ws = fx.show(fx.addUser(), size);
        QApplication::setActiveWindow(fx.window.get());
        [this] { QVERIFY(QTest::qWaitForWindowActive(fx.window.get())); }();
        [this] { QTRY_VERIFY(ws->index().has_value()); }();
    }
    template <typename T = QWidget> T* shown(const QString& name) const { return fx.shown<T>(name); }
    // The front desk's tablet at the counter: a token issued for a patient new today (the nth
    // of the test), and a token cancelled. Each returns once it is stored.
    services::IssuedToken issueAtCounter(int n) {
        static const QStringList names{"Meena Das", "Farhan Ali", "Lakshmi Nair", "Joseph Mathew", "Priya Sen"};
        const QString patientId = QStringLiteral("p-counter-%1").arg(n);
        fx.clinic.patient(patientId, QStringLiteral("SUN-01%1").arg(n, 2, 10, QLatin1Char('0')),
                          {.name = names.at(n % names.size()), .ageYears = 30 + n, .gender = QStringLiteral("FEMALE")});
        return test::waitFor(fx.services->counterTokens()->issueToken(
            services::AuditContext{test::kDoctorId, std::nullopt}, test::kDoctorId, patientId,
            domain::sessionDateFor(fx.app.scheduler.now())));
    }
    // Asha's history on the home runs to a second page, its Older active.
    void lengthenAshasHistory() {
        for (int i = 0; i < 10; ++i)
            fx.signedVisit(QStringLiteral("v-old-%1").arg(i), kAsha, 1000 + i);
        [this] {
            QTRY_VERIFY(shown(QStringLiteral("history-older")) != nullptr &&
                        shown(QStringLiteral("history-older"))->isEnabled());
        }();
        settle();
    }
    void cancelAtCounter(const QString& tokenId) {
        test::waitFor(
            fx.services->counterTokens()->cancelToken(services::AuditContext{test::kDoctorId, std::nullopt}, tokenId));
    }
    // Waits until the sync pass the workspace began on opening has ended (the settings page
    // shows when it did) and what the pages have asked of the database is answered and shown:
    // the database works through its jobs in turn, so an answer to a later question comes
    // after theirs (twice, for a page that asks again from a first answer). The window then
    // looks the same from one picture to the next.
    void settle() {
        (void)test::waitFor(fx.services->schedule().syncNow()); // shares the pass under way
        for (int round = 0; round < 3; ++round)
            (void)test::waitFor(fx.clinic.db.select(fx.clinic.db.users()));
        test::waitUntilStill(fx.window.get());
    }
};

QString focusName() {
    QWidget* focus = QApplication::focusWidget();
    return focus != nullptr ? focus->objectName() : QStringLiteral("(nothing)");
}

// Tab, as a person would, until the control of that name has the keyboard.
void tabTo(const QString& name) {
    for (int i = 0; i < 80 && focusName() != name; ++i)
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
    QCOMPARE(focusName(), name);
}

void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(static_cast<QWidget*>(nullptr), key, modifiers);
}

// The keyboard lies on a control of the shown tab: where a person was working, never the rail.
void checkOnTheTab(Desk& d) {
    QWidget* focus = QApplication::focusWidget();
    QVERIFY2(test::inside(d.shown(QStringLiteral("workspace-body")), focus) && test::isControl(focus),
             qPrintable(nameOf(focus)));
}

// From the keyboard alone, from the Consultation tab with Asha next: Call patient, the symptoms
// and the amount, Shift+Enter to sign, and "Sign anyway" with no medicines.
void callAndSign(Desk& d) {
    tabTo(QStringLiteral("call-patient"));
    press(Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(focusName(), QStringLiteral("field-symptoms"), 30000);
    QTest::keyClicks(nullptr, QStringLiteral("Fever"));
    tabTo(QStringLiteral("field-amount"));
    QTest::keyClicks(nullptr, QStringLiteral("250"));
    press(Qt::Key_Return, Qt::ShiftModifier);
    QTRY_VERIFY_WITH_TIMEOUT(d.shown(QStringLiteral("confirm-no-medicines")) != nullptr, 30000);
    tabTo(QStringLiteral("confirm-no-medicines"));
    press(Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(d.shown(QStringLiteral("consultation-page")) == nullptr, 30000);
}

// Works a flow from the keyboard on the page shown, checks where the keyboard ends and saves a
// picture of it; `within` becomes where the walk then goes round (a dialog or page opened, else
// the window).
void workFlow(Desk& d, const QString& flow, QWidget*& within) {
    QWidget* window = d.fx.window.get();
    const QString picture =
        test::picturesFolder() + QLatin1Char('/') + test::walkName().mid(5) + QStringLiteral(".png");
    if (flow == QLatin1String("check now")) {
        // The cloud holds its answer while the check runs, and lets it go however the row ends.
        d.fx.cloud.fault("GET", "/sync", test::CloudFault::held());
        const auto release = qScopeGuard([&d] { d.fx.cloud.releaseHeld(); });
        tabTo(QStringLiteral("sync-check-now"));
        QWidget* check = QApplication::focusWidget();
        press(Qt::Key_Space);
        QTRY_VERIFY(!check->isEnabled());
        // At work, it keeps the keyboard: a second Space starts nothing else.
        QCOMPARE(QApplication::focusWidget(), check);
        press(Qt::Key_Space);
        QCOMPARE(d.fx.nav().depth(), 0);
        d.fx.cloud.releaseHeld();
        d.fx.cloud.reset("GET", "/sync");
        QTRY_VERIFY_WITH_TIMEOUT(check->isEnabled(), 30000);
        d.settle();
        QCOMPARE(QApplication::focusWidget(), check);
    } else if (flow == QLatin1String("done")) {
        const QString done = QStringLiteral("follow-up-done-v-ravi");
        tabTo(done);
        press(Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(!test::waitFor(d.fx.clinic.db.select(d.fx.clinic.db.followUpMarks())).isEmpty(),
                                 30000);
        QTRY_VERIFY(d.shown(done) != nullptr && d.shown(done)->isEnabled());
        d.settle();
        QCOMPARE(focusName(), done);
    } else if (flow == QLatin1String("sign")) {
        callAndSign(d);
        d.settle();
        checkOnTheTab(d);
    } else if (flow == QLatin1String("skip")) {
        tabTo(QStringLiteral("skip-patient"));
        press(Qt::Key_Space);
        QTRY_VERIFY(d.shown(QStringLiteral("skip-dialog")) != nullptr);
        tabTo(QStringLiteral("skip-dialog-confirm"));
        press(Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(d.fx.tokenStatus(QStringLiteral("t-1")), QStringLiteral("SKIPPED"), 30000);
        QTRY_VERIFY(d.shown(QStringLiteral("skip-patient")) == nullptr);
        d.settle();
        checkOnTheTab(d);
    } else if (flow == QLatin1String("older")) {
        // Older pressed onto the last page can go no further and hands the keyboard to Newer.
        d.lengthenAshasHistory();
        tabTo(QStringLiteral("history-older"));
        press(Qt::Key_Space);
        QTRY_VERIFY(!d.shown(QStringLiteral("history-older"))->isEnabled());
        d.settle();
        QCOMPARE(focusName(), QStringLiteral("history-newer"));
    } else if (flow == QLatin1String("refused")) {
        // From the keyboard alone: Call patient, the symptoms written, Shift+Enter with no amount.
        // The amount takes the keyboard, with the sentence in view, and what is typed goes there.
        tabTo(QStringLiteral("call-patient"));
        press(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(focusName(), QStringLiteral("field-symptoms"), 30000);
        QTest::keyClicks(nullptr, QStringLiteral("Fever since sunday"));
        press(Qt::Key_Return, Qt::ShiftModifier);
        const QString noAmount = QStringLiteral("Enter the consultation amount before signing.");
        QTRY_COMPARE(focusName(), QStringLiteral("field-amount"));
        d.settle();
        QVERIFY2(test::sentenceInView(QApplication::focusWidget(), d.shown(QStringLiteral("consult-error")), noAmount),
                 qPrintable(test::refusalOutOfView(QApplication::focusWidget(),
                                                   d.shown(QStringLiteral("consult-error")), noAmount)));
        QVERIFY(pictureOf(window).save(QString(picture).replace(QLatin1String(".png"), QLatin1String("-refused.png"))));
        QTest::keyClicks(nullptr, QStringLiteral("300"));
        QCOMPARE(d.shown<QLineEdit>(QStringLiteral("field-amount"))->text(), QStringLiteral("300"));
        QCOMPARE(d.shown<QPlainTextEdit>(QStringLiteral("field-symptoms"))->toPlainText(),
                 QStringLiteral("Fever since sunday"));
        // Nothing prescribed: Go back hands the keyboard to the prescription.
        press(Qt::Key_Return, Qt::ShiftModifier);
        QTRY_VERIFY(d.shown(QStringLiteral("confirm-no-medicines")) != nullptr);
        tabTo(QStringLiteral("confirm-go-back"));
        press(Qt::Key_Return);
        QTRY_VERIFY(d.shown(QStringLiteral("confirm-no-medicines")) == nullptr);
        d.settle();
        QCOMPARE(focusName(), QStringLiteral("field-prescription"));
        QVERIFY(test::wholeInView(QApplication::focusWidget()));
        QVERIFY(pictureOf(window).save(picture));
        within = d.shown(QStringLiteral("consultation-page"));
        return;
    } else if (flow == QLatin1String("counter cancels its tile")) {
        // The keyboard on Ravi's tile, another tile after it, and Ravi's token cancelled at the
        // counter: the home is drawn afresh without his tile, and the tile that followed it
        // (drawn afresh too) takes the keyboard, not a control further on.
        const QString after = QStringLiteral("queue-tile-%1").arg(d.issueAtCounter(10).number);
        QTRY_VERIFY(d.shown(after) != nullptr);
        d.settle();
        tabTo(QStringLiteral("queue-tile-3"));
        d.cancelAtCounter(QStringLiteral("t-3"));
        QTRY_VERIFY(d.shown(QStringLiteral("queue-tile-3")) == nullptr);
        d.settle();
        QCOMPARE(focusName(), after);
        QVERIFY(QApplication::focusWidget()->isVisible());
    } else if (flow.startsWith(QLatin1String("counter "))) {
        // "counter issues on X", "counter cancels on X", "counter cancels the last on X": the
        // keyboard waits on X while the front desk changes the queue three times in a row (the
        // last waiting token once), and the home is drawn afresh each time.
        // "counter cancels the current on X": Asha's token, with Ravi waiting after her.
        const QString control = flow.section(QLatin1String(" on "), 1);
        const bool issues = flow.startsWith(QLatin1String("counter issues"));
        // Asha's token (t-1) cancelled once: the last waiting, or the current with Ravi after her.
        const bool once = flow.contains(QLatin1String("the last")) || flow.contains(QLatin1String("the current"));
        QStringList cancelled;
        if (!issues && !once) {
            cancelled << QStringLiteral("t-3") << d.issueAtCounter(10).id << d.issueAtCounter(11).id;
            QTRY_VERIFY(d.shown(QStringLiteral("queue-tile-5")) != nullptr);
            d.settle();
        }
        if (control == QLatin1String("history-older"))
            d.lengthenAshasHistory();
        tabTo(control);
        for (int round = 0; round < (once ? 1 : 3); ++round) {
            if (issues) {
                const qint64 number = d.issueAtCounter(round).number;
                QTRY_VERIFY(d.shown(QStringLiteral("queue-tile-%1").arg(number)) != nullptr);
            } else if (once) {
                d.cancelAtCounter(QStringLiteral("t-1"));
                QTRY_VERIFY(d.shown(QStringLiteral("nobody-waiting")) != nullptr ||
                            d.shown<QLabel>(QStringLiteral("current-name"))->text() == QLatin1String("Ravi Kumar"));
            } else {
                d.cancelAtCounter(cancelled.at(round));
                QTRY_COMPARE(d.shown<ui::QvStat>(QStringLiteral("stat-in-queue"))->value(), QString::number(3 - round));
            }
            d.settle();
            if (once) {
                checkOnTheTab(d);
            } else {
                QWidget* focus = QApplication::focusWidget();
                QVERIFY2(focus != nullptr && focus->isVisible() && focus->objectName() == control,
                         qPrintable(QStringLiteral("after change %1: %2").arg(round + 1).arg(nameOf(focus))));
            }
        }
    } else {
        // Signing with Ravi still waiting offers him next, on the button Enter presses.
        callAndSign(d);
        QWidget* dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = d.shown(QStringLiteral("next-patient-dialog"))) != nullptr, 30000);
        QTRY_COMPARE(focusName(), QStringLiteral("next-patient-go"));
        if (flow == QLatin1String("next")) {
            d.settle();
            QVERIFY(pictureOf(window).save(picture));
            within = dialog;
            return;
        }
        if (flow == QLatin1String("back")) {
            press(Qt::Key_Tab);
            QCOMPARE(focusName(), QStringLiteral("next-patient-back"));
        }
        press(Qt::Key_Return);
        QTRY_VERIFY(d.shown(QStringLiteral("next-patient-dialog")) == nullptr);
        if (flow == QLatin1String("back")) {
            d.settle();
            // Back at the consultation home, Ravi still waiting to be called.
            QCOMPARE(d.fx.nav().depth(), 0);
            QCOMPARE(d.fx.tokenStatus(QStringLiteral("t-3")), QStringLiteral("WAITING"));
            checkOnTheTab(d);
        } else {
            QWidget* page = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((page = d.shown(QStringLiteral("consultation-page"))) != nullptr, 30000);
            QTRY_COMPARE(d.fx.tokenStatus(QStringLiteral("t-3")), QStringLiteral("CALLED"));
            d.settle();
            QVERIFY2(test::inside(page, QApplication::focusWidget()), qPrintable(nameOf(QApplication::focusWidget())));
            QVERIFY(pictureOf(window).save(picture));
            within = page;
            return;
        }
    }
    QVERIFY(pictureOf(window).save(picture));
    within = window;
}

} // namespace

class TestFocusMarks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        ui::qvInstallTheme(*qApp);
        // A blinking caret would change a field between two pictures taken a moment apart on
        // a busy machine: it stays lit.
        QGuiApplication::styleHints()->setCursorFlashTime(0);
    }

    // Every tab, with the clinic's day full and empty, the awaiting-billing dialog and the
    // new-patient page with its number empty and ready: the keyboard arrives on a control, and
    // Tab goes round controls (or bodies long enough to scroll) only, never an empty state, in
    // reading order, each with its label in sight and ringed on all four sides.
    //
    // The same after a flow worked from the keyboard (flow): the keyboard stays with what was
    // pressed through its work ("Check now", "Done" on a follow-up), comes back to the tab, never
    // the rail, when the patient signed or skipped is gone from it, and the next-patient dialog
    // opens on the button Enter presses: Enter at once calls the next patient, Enter on Back
    // after a Tab leaves them waiting. While it waits on Call patient, a queue tile or Skip
    // patient, the front desk issues or cancels a token three times in a row: the home is drawn
    // afresh each time and the keyboard stays on the control of that name, or goes to the tab
    // when the last waiting token goes; on a tile whose own token is cancelled, it goes to the
    // tile that followed. Older pressed onto the history's last page hands it to Newer. Signing
    // refused for want of an amount hands the keyboard to the amount, in view with the sentence,
    // and "Go back" on "No medicines" to the prescription.
    void everyStopIsARingedControlInReadingOrder_data() {
        QTest::addColumn<QString>("place");
        QTest::addColumn<int>("day");
        QTest::addColumn<QString>("flow");
        QTest::newRow("consultation") << "consultation" << int(Day::busy) << "";
        QTest::newRow("consultation, nobody waiting") << "consultation" << int(Day::nobodyWaiting) << "";
        QTest::newRow("patients") << "patients" << int(Day::busy) << "";
        QTest::newRow("follow ups, none due") << "follow-ups" << int(Day::busy) << "";
        QTest::newRow("follow ups, one due") << "follow-ups" << int(Day::dueBack) << "";
        QTest::newRow("users") << "users" << int(Day::busy) << "";
        QTest::newRow("settings") << "settings" << int(Day::busy) << "";
        QTest::newRow("awaiting billing") << "awaiting-billing-dialog" << int(Day::busy) << "";
        QTest::newRow("new patient, number empty") << "new-patient-empty" << int(Day::busy) << "";
        QTest::newRow("new patient, number ready") << "new-patient-ready" << int(Day::busy) << "";
        QTest::newRow("settings, after check now") << "settings" << int(Day::busy) << "check now";
        QTest::newRow("follow ups, after done") << "follow-ups" << int(Day::dueBack) << "done";
        QTest::newRow("consultation, after signing the last patient")
            << "consultation" << int(Day::newcomerWaiting) << "sign";
        QTest::newRow("consultation, after skipping the only patient") << "consultation" << int(Day::busy) << "skip";
        QTest::newRow("next patient, on opening") << "consultation" << int(Day::twoWaiting) << "next";
        QTest::newRow("next patient, Enter on Back after a Tab") << "consultation" << int(Day::twoWaiting) << "back";
        QTest::newRow("next patient, Enter at once") << "consultation" << int(Day::twoWaiting) << "call";
        QTest::newRow("token issued, on call patient")
            << "consultation" << int(Day::twoWaiting) << "counter issues on call-patient";
        QTest::newRow("token issued, on a queue tile that stays")
            << "consultation" << int(Day::twoWaiting) << "counter issues on queue-tile-3";
        QTest::newRow("token cancelled, on skip patient")
            << "consultation" << int(Day::twoWaiting) << "counter cancels on skip-patient";
        QTest::newRow("last waiting token cancelled, on skip patient")
            << "consultation" << int(Day::busy) << "counter cancels the last on skip-patient";
        QTest::newRow("current token cancelled, on the history older button")
            << "consultation" << int(Day::twoWaiting) << "counter cancels the current on history-older";
        QTest::newRow("token cancelled, on its own queue tile")
            << "consultation" << int(Day::twoWaiting) << "counter cancels its tile";
        QTest::newRow("history, older onto the last page") << "consultation" << int(Day::busy) << "older";
        QTest::newRow("consultation, refused for want of an amount") << "consultation" << int(Day::busy) << "refused";
    }
    void everyStopIsARingedControlInReadingOrder() {
        QFETCH(QString, place);
        QFETCH(int, day);
        QFETCH(QString, flow);
        Desk d(QSize(1280, 800), Day(day));
        QWidget* window = d.fx.window.get();
        QWidget* within = window;
        const QStringList tabs{"consultation", "patients", "follow-ups", "users", "settings"};
        if (const qsizetype tab = tabs.indexOf(place); tab >= 0) {
            d.ws->goToTab(int(tab));
            QWidget* body = d.shown(QStringLiteral("workspace-body"));
            QTRY_VERIFY2(test::inside(body, QApplication::focusWidget()),
                         qPrintable(nameOf(QApplication::focusWidget())));
        } else if (place == QLatin1String("awaiting-billing-dialog")) {
            QWidget* tap = nullptr;
            QTRY_VERIFY((tap = d.shown(QStringLiteral("awaiting-billing-tap"))) != nullptr);
            tap->setFocus(Qt::TabFocusReason);
            QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
            QTRY_VERIFY((within = d.shown(place)) != nullptr);
        } else {
            d.ws->patientActions().addPatient(std::nullopt);
            QTRY_VERIFY((within = d.shown(QStringLiteral("new-patient-screen"))) != nullptr);
            QTRY_COMPARE(QApplication::focusWidget(), d.shown(QStringLiteral("patient-mobile")));
            // A new number opens the rest of the form.
            if (place == QLatin1String("new-patient-ready")) {
                QTest::keyClicks(nullptr, QStringLiteral("9876543210"));
                QTRY_VERIFY(d.shown(QStringLiteral("patient-name"))->isEnabled());
            }
        }
        QTRY_VERIFY2(test::inside(within, QApplication::focusWidget()),
                     qPrintable(nameOf(QApplication::focusWidget())));
        if (place == QLatin1String("follow-ups") && Day(day) == Day::dueBack)
            QTRY_VERIFY(d.shown(QStringLiteral("follow-up-v-ravi")) != nullptr);
        d.settle();
        if (!flow.isEmpty()) {
            workFlow(d, flow, within);
            if (QTest::currentTestFailed())
                return;
        }
        // Where the keyboard is once the page has shown what it read.
        QWidget* first = QApplication::focusWidget();
        QVERIFY2(test::inside(within, first), qPrintable(nameOf(first)));
        test::walkStops(window, within, first, test::walkName());
    }

    // Each way of changing the tab (a click on its rail button, its letter, Escape back to the
    // first tab), from a control of the tab shown and from a rail button holding the keyboard:
    // the keyboard goes to the new tab's first control (the search field on Patients), never to
    // a rail button nobody pressed.
    void everyWayOfChangingTheTabTakesTheKeyboardAlong_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<int>("tab");
        QTest::addColumn<bool>("fromRail");
        const char* names[] = {"consultation", "patients", "follow ups", "users", "settings"};
        for (const char* way : {"click", "letter"})
            for (int tab = 0; tab < 5; ++tab)
                for (bool fromRail : {false, true})
                    QTest::addRow("%s %s, from %s", way, names[tab], fromRail ? "the rail" : "a control")
                        << QString::fromLatin1(way) << tab << fromRail;
        for (int tab = 2; tab < 5; ++tab)
            for (bool fromRail : {false, true})
                QTest::addRow("Escape from %s, from %s", names[tab], fromRail ? "the rail" : "a control")
                    << QStringLiteral("escape") << tab << fromRail;
    }
    void everyWayOfChangingTheTabTakesTheKeyboardAlong() {
        QFETCH(QString, way);
        QFETCH(int, tab);
        QFETCH(bool, fromRail);
        Desk d;
        QWidget* body = d.shown(QStringLiteral("workspace-body"));
        QVERIFY(body);
        // Escape goes back from the tab to the first; the other ways come to the tab from another.
        const int from =
            way == QLatin1String("escape") ? tab : (tab == Workspace::settingsTab ? 0 : Workspace::settingsTab);
        const int to = way == QLatin1String("escape") ? int(Workspace::consultationTab) : tab;
        d.ws->goToTab(from);
        QTRY_VERIFY2(test::inside(body, QApplication::focusWidget()), qPrintable(nameOf(QApplication::focusWidget())));
        if (fromRail) {
            d.shown(QStringLiteral("rail-item-%1").arg(from))->setFocus(Qt::TabFocusReason);
        } else {
            // A control of the tab, reached by Tab: no text field, where a letter is text.
            const auto onControl = [body] {
                QWidget* focus = QApplication::focusWidget();
                return test::inside(body, focus) && !ui::qvIsTyping();
            };
            for (int i = 0; i < 30 && !onControl(); ++i)
                QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
            QVERIFY2(onControl(), qPrintable(nameOf(QApplication::focusWidget())));
        }
        if (way == QLatin1String("click")) {
            QWidget* button = d.shown(QStringLiteral("rail-item-%1").arg(to));
            QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        } else if (way == QLatin1String("letter")) {
            const Qt::Key letters[] = {Qt::Key_C, Qt::Key_P, Qt::Key_F, Qt::Key_U, Qt::Key_S};
            QTest::keyClick(static_cast<QWidget*>(nullptr), letters[to]);
        } else {
            QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Escape);
        }
        QCOMPARE(d.ws->tab(), to);
        QTRY_VERIFY2(test::inside(body, QApplication::focusWidget()), qPrintable(nameOf(QApplication::focusWidget())));
        QWidget* focus = QApplication::focusWidget();
        if (to == Workspace::patientsTab)
            QCOMPARE(focus->objectName(), QStringLiteral("patient-search"));
        // The mark went with the keyboard.
        QWidget* mark = test::markOn(d.fx.window.get());
        QVERIFY(mark);
        QCOMPARE(mark->geometry(), test::inWindow(focus).adjusted(-ui::kFocusMarkReach, -ui::kFocusMarkReach,
                                                                  ui::kFocusMarkReach, ui::kFocusMarkReach));
        // The first control of the tab: nothing in the tab comes before it.
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Backtab);
        QVERIFY2(!test::inside(body, QApplication::focusWidget()),
                 qPrintable(nameOf(focus) + " is not the tab's first control: Shift+Tab goes to " +
                            nameOf(QApplication::focusWidget())));
    }

    // A click on what is no control (a field not yet open, a label, empty space) leaves the
    // keyboard in the field being typed into, and the next keys go on into it.
    void aClickOnNoControlLeavesTheKeyboardInItsField_data() {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("target");
        for (const char* target : {"disabled field", "label", "empty space"})
            QTest::addRow("new patient, %s", target) << "new-patient" << QString::fromLatin1(target);
        for (const char* target : {"label", "empty space"})
            QTest::addRow("consultation, %s", target) << "consultation" << QString::fromLatin1(target);
    }
    void aClickOnNoControlLeavesTheKeyboardInItsField() {
        QFETCH(QString, place);
        QFETCH(QString, target);
        Desk d;
        QWidget* page = nullptr;
        QWidget* field = nullptr;
        if (place == QLatin1String("new-patient")) {
            d.ws->patientActions().addPatient(std::nullopt);
            QTRY_VERIFY((page = d.shown(QStringLiteral("new-patient-screen"))) != nullptr);
            field = d.shown(QStringLiteral("patient-mobile"));
        } else {
            d.ws->queueActions().consultPatient(kAsha);
            QTRY_VERIFY((field = d.shown(QStringLiteral("field-symptoms"))) != nullptr);
            page = field->window();
            field->setFocus(Qt::TabFocusReason);
        }
        QTRY_COMPARE(QApplication::focusWidget(), field);
        QTest::keyClicks(nullptr, QStringLiteral("98"));
        QWidget* clicked = nullptr;
        if (target == QLatin1String("disabled field")) {
            clicked = d.shown(QStringLiteral("patient-name"));
            QVERIFY(clicked != nullptr && !clicked->isEnabled());
        } else if (target == QLatin1String("label")) {
            for (QLabel* label : page->findChildren<QLabel*>())
                if (label->isVisible() && label->focusPolicy() == Qt::NoFocus && !label->text().isEmpty() &&
                    !label->text().startsWith(QLatin1String("Doctor")) && label->buddy() == nullptr &&
                    label->visibleRegion() == QRegion(label->rect())) {
                    clicked = label;
                    break;
                }
        } else {
            // A spot of the page where no control, label or field lies.
            for (QScrollArea* area : page->findChildren<QScrollArea*>()) {
                QWidget* content = area->widget();
                if (content == nullptr || !content->isVisible())
                    continue;
                for (int y = 8; y < area->viewport()->height() && clicked == nullptr; y += 8)
                    for (int x = 4; x < area->viewport()->width(); x += 8) {
                        QWidget* at = area->viewport()->childAt(QPoint(x, y));
                        if (at != nullptr && at->focusPolicy() == Qt::NoFocus && qobject_cast<QLabel*>(at) == nullptr) {
                            clicked = at;
                            break;
                        }
                    }
                if (clicked != nullptr) {
                    break;
                }
            }
        }
        QVERIFY2(clicked != nullptr, qPrintable(target));
        QTest::mouseClick(clicked, Qt::LeftButton, {}, QPoint(2, clicked->height() / 2));
        QTest::qWait(20);
        QVERIFY2(QApplication::focusWidget() == field,
                 qPrintable("a click on " + nameOf(clicked) + " moved the keyboard to " +
                            nameOf(QApplication::focusWidget())));
        QTest::keyClicks(nullptr, QStringLiteral("7"));
        if (auto* line = qobject_cast<QLineEdit*>(field))
            QVERIFY2(line->text().contains(QLatin1String("987")), qPrintable(line->text()));
    }

    // Pictures for a person to look at: the Settings tab just after S, and the new-patient page
    // after Shift+Tab back to Full name (the label in sight under the page's title).
    void picturesOfWhereTheKeyboardLands() {
        Desk d(QSize(1200, 800));
        QWidget* window = d.fx.window.get();
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_S);
        QWidget* body = d.shown(QStringLiteral("workspace-body"));
        QTRY_VERIFY2(test::inside(body, QApplication::focusWidget()), qPrintable(nameOf(QApplication::focusWidget())));
        d.settle();
        QVERIFY(test::isControl(QApplication::focusWidget()));
        QVERIFY(pictureOf(window).save(test::picturesFolder() + QStringLiteral("/settings-after-s.png")));

        d.ws->patientActions().addPatient(std::nullopt);
        QTRY_VERIFY(d.shown(QStringLiteral("new-patient-screen")));
        QTRY_COMPARE(QApplication::focusWidget(), d.shown(QStringLiteral("patient-mobile")));
        QTest::keyClicks(nullptr, QStringLiteral("9876543210"));
        QWidget* name = d.shown(QStringLiteral("patient-name"));
        QTRY_VERIFY(name->isEnabled());
        // Down to the foot of the form, then back up to Full name.
        for (int i = 0; i < 40 && QApplication::focusWidget() != d.shown(QStringLiteral("add-patient")); ++i)
            QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
        for (int i = 0; i < 40 && QApplication::focusWidget() != name; ++i)
            QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), name);
        QString cut;
        QVERIFY2(QTest::qWaitFor([&] { return (cut = test::outOfSight(name)).isEmpty(); }, 5000), qPrintable(cut));
        d.settle();
        QVERIFY(pictureOf(window).save(test::picturesFolder() + QStringLiteral("/new-patient-back-to-name.png")));
    }

    // The workspace opens (after signing in) with the keyboard on the first control of the
    // shown tab, and its mark round it.
    void theWorkspaceOpensWithTheKeyboardMarked() {
        Desk d;
        QWidget* body = d.shown(QStringLiteral("workspace-body"));
        QVERIFY(body);
        QTRY_VERIFY2(test::inside(body, QApplication::focusWidget()), qPrintable(nameOf(QApplication::focusWidget())));
        d.settle();
        QWidget* focus = QApplication::focusWidget();
        QWidget* mark = test::markOn(d.fx.window.get());
        QVERIFY2(mark != nullptr, qPrintable(nameOf(focus)));
        checkRing(d.fx.window.get(), focus);
    }

    // On a real screen under a window manager (the x11 run of this program), Tab through the
    // new-patient page: at each stop the screen shows every text field's outline as the field
    // paints it afresh, so no field keeps a focused outline after the keyboard has left it.
    void theScreenShowsTheFocusedOutlineOnTheFocusedFieldOnly() {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs a real X server: the x11 run of this program");
        Desk d(QSize(1280, 800));
        d.ws->patientActions().addPatient(std::nullopt);
        QWidget* page = nullptr;
        QTRY_VERIFY((page = d.shown(QStringLiteral("new-patient-screen"))) != nullptr);
        QTRY_VERIFY(page->isAncestorOf(QApplication::focusWidget()));
        QTest::keyClicks(nullptr, QStringLiteral("9876543210"));
        QTRY_VERIFY(d.shown(QStringLiteral("patient-name"))->isEnabled());
        QList<QLineEdit*> fields;
        for (QLineEdit* field : page->findChildren<QLineEdit*>())
            if (field->isVisible())
                fields.append(field);
        QVERIFY(fields.size() >= 3);
        QScreen* screen = d.fx.window->screen();
        for (int stop = 1; stop <= 6; ++stop) {
            QWidget* focus = QApplication::focusWidget();
            QImage shown;
            QString stale;
            // The outline's straight parts (the corners show the page through them).
            const auto outlineDiffers = [](const QImage& a, const QImage& b, QPoint at) {
                const int w = b.width();
                const int h = b.height();
                for (int y = 4; y < h - 4; ++y)
                    for (int x : {0, 1, w - 2, w - 1})
                        if (a.pixel(at + QPoint(x, y)) != b.pixel(x, y))
                            return true;
                for (int x = 4; x < w - 4; ++x)
                    for (int y : {0, 1, h - 2, h - 1})
                        if (a.pixel(at + QPoint(x, y)) != b.pixel(x, y))
                            return true;
                return false;
            };
            const auto onScreenAsPainted = [&] {
                shown = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
                stale.clear();
                for (QLineEdit* field : std::as_const(fields)) {
                    // Only what is in sight: the form scrolls under the page's header.
                    if (field->visibleRegion() != QRegion(field->rect()))
                        continue;
                    const QImage fresh = field->grab().toImage().convertToFormat(QImage::Format_RGB32);
                    const QPoint at = field->mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft();
                    if (!shown.rect().contains(QRect(at, fresh.size())) || outlineDiffers(shown, fresh, at))
                        stale += field->objectName() + QLatin1Char(' ');
                }
                return stale.isEmpty();
            };
            // A person looks at the screen as it stands, also when the check fails.
            const bool asPainted = QTest::qWaitFor(onScreenAsPainted, 10000);
            QVERIFY(shown.save(test::picturesFolder() + QStringLiteral("/screen-new-patient-%1.png").arg(stop)));
            QVERIFY2(asPainted, qPrintable(QStringLiteral("with the keyboard on %1, the screen shows another outline "
                                                          "on: %2")
                                               .arg(nameOf(focus), stale)));
            QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
        }
    }

    // The rail with the focus on a tab and on an action, a chip selected and not, and a text
    // button of the Settings tab, for a person to look at.
    void pictures() {
        Desk d(QSize(1200, 800));
        QWidget* window = d.fx.window.get();
        const auto save = [&](QWidget* control, const QString& name, int room) {
            control->setFocus(Qt::TabFocusReason);
            QVERIFY(control->hasFocus());
            const QRect area = QRect(control->mapTo(window, QPoint(0, 0)), control->size())
                                   .adjusted(-room, -room, room, room)
                                   .intersected(window->rect());
            QVERIFY(pictureOf(window).copy(area).save(test::picturesFolder() + QStringLiteral("/focus-") + name +
                                                      QStringLiteral(".png")));
        };
        for (const QString& name : {QStringLiteral("rail-item-1"), QStringLiteral("rail-action-1")})
            save(d.shown(name), name, 40);
        QWidget* home = nullptr;
        QTRY_VERIFY((home = d.shown(QStringLiteral("awaiting-billing-tap"))) != nullptr);
        save(home, QStringLiteral("home"), 60);
        d.ws->goToTab(Workspace::patientsTab);
        QWidget* filters = nullptr;
        QTRY_VERIFY((filters = d.shown(QStringLiteral("patient-filters"))) != nullptr);
        const QList<QAbstractButton*> chips = filters->findChildren<QAbstractButton*>();
        QVERIFY(chips.size() >= 2);
        save(chips.at(0), QStringLiteral("chip-selected"), 30);
        save(chips.at(1), QStringLiteral("chip"), 30);
        d.ws->goToTab(Workspace::settingsTab);
        QTRY_VERIFY(d.shown(QStringLiteral("settings-screen")));
        for (QPushButton* button : window->findChildren<QPushButton*>()) {
            if (button->isVisible() && button->property("variant").toString() == QLatin1String("text")) {
                save(button, QStringLiteral("text-button"), 30);
                break;
            }
        }
    }
};

QTEST_MAIN(TestFocusMarks)
#include "test_focus_marks.moc"
