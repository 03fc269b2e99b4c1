// The next-patient dialog: the countdown left alone, every way of answering (each answers
// once and stops the countdown), a click beside it, what it shows, and its picture.

#include "async/start.h"
#include "screens/next_patient_dialog.h"

#include "screen_fixture.h"
#include "support/pictures.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

using namespace qv;
using screens::NextPatientDialog;
using services::QueueRow;

namespace {

// Runs the dialog on a test scheduler whose time is moved by tick, so a countdown of ten seconds
// passes without waiting. Shown starts askInto, a coroutine that opens the dialog and appends its
// answer to a list, and a test reads from that list both what was answered and how often. The row
// built here has markup in the name and spaces round the complaint, to show that the one is
// displayed literally and the other trimmed. Each test sees the dialog answered before its Shown
// ends, because the coroutine writes into it.
QueueRow nextRow(std::optional<QString> complaint = QStringLiteral("  Fever since Monday ")) {
    QueueRow row;
    row.tokenId = QStringLiteral("t-7");
    row.number = 7;
    row.name = QStringLiteral("Ravi <b>Kumar</b>");
    row.patientCode = QStringLiteral("SUN-0007");
    row.patientId = QStringLiteral("p-7");
    row.complaint = std::move(complaint);
    return row;
}

// The answers the dialog gave, in order.
struct Answers {
    // A list and not a single flag, so that a second answer would show as a second entry.
    QList<bool> given;
};

// The row is taken by value and lives in the coroutine while it waits. The navigator, the
// scheduler and the answers are only pointed to, so they must outlast the dialog.
QCoro::Task<void> askInto(ui::QvNavigator* nav, async::Scheduler* scheduler, QueueRow row, Answers* answers) {
    const bool next = co_await NextPatientDialog::ask(*nav, *scheduler, std::move(row));
    answers->given.append(next);
}

struct Shown {
    test::NavigatorWindow window{new QWidget};
    Answers answers;
    // The window and the answers are declared above and are therefore ready when the coroutine
    // starts. It then waits until the dialog is visible, so that keys and clicks have something to
    // reach.
    explicit Shown(QueueRow row = nextRow()) {
        async::start(askInto(window.nav, window.scheduler.get(), std::move(row), &answers));
        QTRY_VERIFY(dialog() != nullptr);
        QTRY_VERIFY(dialog()->isVisible());
    }
    // Looked up anew on each call, so it gives null once the dialog has gone.
    NextPatientDialog* dialog() const { return window.find<NextPatientDialog>(QStringLiteral("next-patient-dialog")); }
    // The scheduler counts in milliseconds: tick(8) moves it on by 8000 in one call.
    void tick(int seconds) { window.scheduler->advance(seconds * 1000); }
};

} // namespace

class TestNextPatientDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { ui::qvInstallTheme(*qApp); }

    // The count starts at 10, shows 9 after one second and 1 after nine, and the tenth second
    // answers. There is no text for zero.
    void leftAloneItOpensTheNextPatientOnTheTenthTick() {
        Shown shown;
        auto* countdown = shown.window.find<QLabel>(QStringLiteral("next-patient-countdown"));
        QCOMPARE(countdown->text(), QStringLiteral("Opening in 10… — Enter for next, Esc to go back"));
        shown.tick(1);
        QCOMPARE(countdown->text(), QStringLiteral("Opening in 9… — Enter for next, Esc to go back"));
        shown.tick(8);
        QCOMPARE(countdown->text(), QStringLiteral("Opening in 1… — Enter for next, Esc to go back"));
        QVERIFY(shown.answers.given.isEmpty());
        shown.tick(1);
        QTRY_COMPARE(shown.answers.given, QList<bool>{true});
        QTRY_VERIFY(shown.dialog() == nullptr);
        // Far past the end of a second countdown: the answer is not repeated, and the scheduler
        // has nothing left to run.
        shown.tick(30);
        QCOMPARE(shown.answers.given, QList<bool>{true});
        QCOMPARE(shown.window.scheduler->pending(), 0);
    }

    // The last two names are also the endings of the buttons' object names, as in
    // "next-patient-back". The seconds all stay below ten, so that the answer comes from the key
    // or the click and not from the countdown.
    void eachWayOfAnsweringAnswersOnce_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("after"); // seconds of countdown first
        QTest::addColumn<bool>("answer");
        QTest::newRow("Escape") << "Escape" << 3 << false;
        QTest::newRow("Enter on the first second") << "Enter" << 0 << true;
        QTest::newRow("keypad Enter") << "keypad Enter" << 5 << true;
        QTest::newRow("Back to consultation") << "back" << 9 << false;
        QTest::newRow("Next patient") << "go" << 2 << true;
    }

    void eachWayOfAnsweringAnswersOnce() {
        QFETCH(QString, how);
        QFETCH(int, after);
        QFETCH(bool, answer);
        Shown shown;
        shown.tick(after);
        // No widget has the focus if the window is not active, and the key is then sent to the
        // dialog itself.
        QWidget* focus = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : shown.dialog();
        if (how == QLatin1String("Escape"))
            QTest::keyClick(focus, Qt::Key_Escape);
        else if (how == QLatin1String("Enter"))
            QTest::keyClick(focus, Qt::Key_Return);
        else if (how == QLatin1String("keypad Enter"))
            QTest::keyClick(focus, Qt::Key_Enter, Qt::KeypadModifier);
        else
            QTest::mouseClick(shown.window.find<QPushButton>(QStringLiteral("next-patient-") + how), Qt::LeftButton);
        QTRY_COMPARE(shown.answers.given, QList<bool>{answer});
        // The countdown ended with the answer: no second one follows.
        shown.tick(20);
        // The 20 seconds would use up even a countdown that had not yet begun; this pause lets an
        // answer it gave reach the list before the check.
        QTest::qWait(10);
        QCOMPARE(shown.answers.given, QList<bool>{answer});
        QVERIFY(shown.dialog() == nullptr);
    }

    void aClickBesideItDoesNothing() {
        Shown shown;
        QWidget* barrier = shown.window.find(QStringLiteral("qv-dialog-barrier"));
        QVERIFY(barrier != nullptr);
        // A point near the barrier's corner, away from the dialog in the middle.
        test::clickAt(barrier, QPoint(5, 5));
        QTest::qWait(10);
        QVERIFY(shown.dialog() != nullptr);
        QVERIFY(shown.answers.given.isEmpty());
        // The click did not stop the countdown either: ten seconds later the dialog answers as if
        // left alone.
        shown.tick(10);
        QTRY_COMPARE(shown.answers.given, QList<bool>{true});
    }

    void whatItShows() {
        {
            Shown shown;
            QCOMPARE(shown.dialog()->title(), QStringLiteral("Next patient"));
            auto* who = shown.window.find<QLabel>(QStringLiteral("next-patient-who"));
            QCOMPARE(who->text(), QStringLiteral("Token 7 · Ravi <b>Kumar</b>"));
            // The name comes from a patient's record, so its tags must appear as typed and not be
            // rendered as bold.
            QCOMPARE(who->textFormat(), Qt::PlainText);
            QCOMPARE(shown.window.find<QLabel>(QStringLiteral("next-patient-complaint"))->text(),
                     QStringLiteral("“Fever since Monday”"));
            QCOMPARE(shown.window.find<QPushButton>(QStringLiteral("next-patient-back"))->text(),
                     QStringLiteral("Back to consultation (Esc)"));
            QCOMPARE(shown.window.find<QPushButton>(QStringLiteral("next-patient-go"))->text(),
                     QStringLiteral("Next patient (Enter)"));
            shown.window.window->resize(1000, 700);
            // Gives the new size time to be laid out before the picture is taken.
            QTest::qWait(20);
            test::savePicture(shown.window.window.get(), QStringLiteral("next-patient-dialog"), QSize(1000, 700));
            shown.tick(10); // answered, so that nothing waits on past the window
            QTRY_COMPARE(shown.answers.given.size(), 1);
        }
        // A missing complaint and a blank one are treated alike: the label is not created at all,
        // so no empty quotation marks appear.
        for (const std::optional<QString>& none :
             {std::optional<QString>(), std::optional<QString>(QStringLiteral(" "))}) {
            Shown shown(nextRow(none));
            QCOMPARE(shown.window.find<QLabel>(QStringLiteral("next-patient-complaint")), nullptr);
            // Shows that the dialog was there to be searched, so the missing label above means
            // something.
            QVERIFY(shown.window.find<QLabel>(QStringLiteral("next-patient-countdown")) != nullptr);
            shown.tick(10);
            QTRY_COMPARE(shown.answers.given.size(), 1);
        }
    }
};

// Supplies the application and runs the slots; the moc file follows because the test class is
// defined in this source.
QTEST_MAIN(TestNextPatientDialog)
#include "test_next_patient_dialog.moc"
