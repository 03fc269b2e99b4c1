// The restore choice: the counts of what the cloud holds, rising progress, the fixed
// sentences after a failure with the choices back, an empty cloud, and a screen gone while
// its work is under way.

#include "screens/restore_choice_screen.h"
#include "support/in_view.h"
#include "support/keyboard.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "ui/basic_components.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <memory>
#include <stdexcept>

using qv::async::FakeScheduler;
using qv::screens::RestoreChoiceScreen;
using qv::sync::CloudHoldings;
using qv::ui::QvNavigator;

namespace {

// The gap between one event of the faked work and the next, so that advancing the clock by one
// step lets exactly one report, or the end, through.
constexpr qint64 kStepMs = 100;

// Ends the whole run when the name is missing, so callers may use the result without a null check.
// A child that should be absent has to be looked up with findChild instead.
template <typename T> T* child(QWidget* screen, const QString& name) {
    T* found = screen->findChild<T*>(name);
    if (found == nullptr)
        qFatal("no child named %s", qPrintable(name));
    return found;
}

// The counts are the same for any total above zero and do not add up to it, so the total on the
// screen has to come from the total field. A total of 0 leaves the counts empty.
CloudHoldings holdings(qint64 total) {
    CloudHoldings held;
    held.head = 77;
    held.total = total;
    if (total > 0)
        held.counts = {{"patient", 340}, {"visit", 1200}, {"prescription_item", 2650}, {"bill", 980}};
    return held;
}

// Reports each of the reports a step apart, then ends or throws.
QCoro::Task<void> restoring(qv::async::FakeScheduler* scheduler, RestoreChoiceScreen::Progress progress,
                            QList<qint64> reports, bool fails) {
    for (qint64 done : reports) {
        co_await scheduler->delay(kStepMs);
        // The 9999 differs from the total of the holdings on purpose of the checks: the texts
        // expected read "of 1200", so the screen must keep the total it was built with.
        progress(done, 9999);
    }
    // The end takes a step of its own after the last report. With the one report {340}, the report
    // comes at 100 ms and the end or the failure at 200 ms.
    co_await scheduler->delay(kStepMs);
    if (fails)
        throw std::runtime_error("pull failed: 500");
}

QCoro::Task<void> starting(qv::async::FakeScheduler* scheduler, bool fails) {
    co_await scheduler->delay(kStepMs);
    if (fails)
        throw std::runtime_error("no");
}

} // namespace

// Every test gets a fresh fake clock and navigator from init(). The work behind both buttons waits
// on that clock, so nothing moves until a test advances it, and the state between two steps can be
// checked at leisure.
class TestRestoreChoiceScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::async::FakeScheduler> m_scheduler;
    std::unique_ptr<QvNavigator> m_nav;
    // Read when a button is pressed, not when the screen is made, because the callbacks capture
    // this. A test may therefore set the reports and the failure after make(), but must do so
    // before the click.
    QList<qint64> m_reports;
    bool m_fails = false;
    int m_restores = 0;
    int m_starts = 0;

    // Puts a new screen at the navigator's root and counts each start of its work. The tests hold
    // a plain pointer and do not delete it; it must not be used once another root has taken its
    // place.
    RestoreChoiceScreen* make(qint64 total, QSize size = QSize(1000, 900)) {
        auto* screen = new RestoreChoiceScreen(
            QStringLiteral("Asha Family Clinic"), holdings(total),
            [this](RestoreChoiceScreen::Progress progress) {
                ++m_restores;
                return restoring(m_scheduler.get(), std::move(progress), m_reports, m_fails);
            },
            [this] {
                ++m_starts;
                return starting(m_scheduler.get(), m_fails);
            });
        m_nav->setRoot(screen);
        m_nav->resize(size);
        m_nav->show();
        return screen;
    }

private slots:
    void initTestCase() {
        qv::test::useTestPaths();
        qv::ui::qvInstallTheme(*qApp);
    }
    void init() {
        m_scheduler = std::make_unique<qv::async::FakeScheduler>();
        m_nav = std::make_unique<QvNavigator>(*m_scheduler);
        m_reports.clear();
        m_fails = false;
        m_restores = 0;
        m_starts = 0;
    }
    // The navigator goes first, as it holds a reference to the scheduler. The clock then runs ten
    // steps, more than the longest work here needs, so that a task still waiting on a delay ends
    // before its scheduler is destroyed.
    void cleanup() {
        m_nav.reset();
        m_scheduler->advance(10 * kStepMs);
        m_scheduler.reset();
    }

    void theCountsAreTheCloudsByKind() {
        RestoreChoiceScreen* screen = make(1200);
        // "user" is not among the counts handed in, so its "0" shows that a kind without a count
        // still has its place on the screen.
        const QList<QPair<QString, QString>> expected{
            {"patient", "340"}, {"visit", "1200"}, {"prescription_item", "2650"}, {"bill", "980"}, {"user", "0"}};
        for (const auto& [kind, value] : expected)
            QCOMPARE(child<qv::ui::QvStat>(screen, "restore-count-" + kind)->value(), value);
        QVERIFY(child<QPushButton>(screen, "restore-records")->isEnabled());
        QVERIFY(screen->findChild<QLabel*>(QStringLiteral("restore-empty-note")) == nullptr);
    }

    void restoringShowsRisingProgress() {
        RestoreChoiceScreen* screen = make(1200);
        m_reports = {340, 900, 1300};
        child<QPushButton>(screen, "restore-records")->click();
        QVERIFY(screen->busy());
        auto* bar = child<QProgressBar>(screen, "restore-progress");
        auto* text = child<QLabel>(screen, "restore-progress-text");
        QVERIFY(bar->isVisible());
        QVERIFY(!child<QPushButton>(screen, "restore-records")->isVisible());
        // Stands before the clock has moved, so the text must be set by the click itself and not
        // by the first report.
        QCOMPARE(text->text(), QStringLiteral("0 of 1200 records"));
        QList<int> values;
        for (const QString shown : {"340 of 1200 records", "900 of 1200 records", "1300 of 1200 records"}) {
            m_scheduler->advance(kStepMs);
            QCOMPARE(text->text(), shown);
            values << bar->value();
        }
        QVERIFY(values[0] < values[1]);
        QCOMPARE(values[2], bar->maximum()); // past the total the bar stays full
        // The fourth step ends the restore without an error.
        m_scheduler->advance(kStepMs);
        QCOMPARE(m_restores, 1);
        QVERIFY(screen->busy()); // the host replaces the screen
    }

    // Pressed from the keyboard in a laptop's window, a failure brings the choices back with the
    // flag above them in view, and the keyboard on the button pressed when both are seen
    // together, else on the flag.
    void aFailureBringsTheChoicesBackWithTheSentence_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<QString>("focused");
        QTest::newRow("restore") << "restore-records"
                                 << "Could not bring the records down. They are still in the cloud — try again, or "
                                    "start fresh and restore later."
                                 << "restore-records";
        QTest::newRow("start empty") << "start-empty"
                                     << "Could not finish setting up this computer. Try again."
                                     << "start-empty";
    }
    void aFailureBringsTheChoicesBackWithTheSentence() {
        QFETCH(QString, button);
        QFETCH(QString, sentence);
        QFETCH(QString, focused);
        RestoreChoiceScreen* screen = make(1200, QSize(1280, 680));
        // Without an active window QApplication::focusWidget() is null, and the checks of the
        // keyboard's place below would have nothing to look at.
        QApplication::setActiveWindow(m_nav.get());
        QVERIFY(QTest::qWaitForWindowActive(m_nav.get()));
        m_fails = true;
        auto* pressed = child<QPushButton>(screen, button);
        pressed->setFocus();
        QTest::keyClick(pressed, Qt::Key_Space);
        QVERIFY(screen->busy());
        // No reports are set, so the restore fails after one step just as the empty start does,
        // and one advance serves both rows.
        m_scheduler->advance(kStepMs);
        QVERIFY(!screen->busy());
        QCOMPARE(screen->message(), sentence);
        auto* flag = child<qv::ui::QvFlag>(screen, "restore-message");
        QVERIFY(flag->isVisible());
        // Polled, since the wait runs the event loop and so also meets a focus change that is made
        // later than the failure itself.
        QTRY_COMPARE(qv::test::focusedName(), focused);
        QVERIFY2(qv::test::sentenceInView(QApplication::focusWidget(), flag, sentence),
                 qPrintable(qv::test::refusalOutOfView(QApplication::focusWidget(), flag, sentence)));
        QVERIFY(!flag->severe());
        QVERIFY(child<QPushButton>(screen, "restore-records")->isVisible());
        // The next attempt clears it.
        m_fails = false;
        // Both rows go on with the empty start, whichever button failed. The flag has to go with
        // the click, before the clock moves; the work started here ends in cleanup().
        child<QPushButton>(screen, "start-empty")->click();
        QVERIFY(!flag->isVisible());
    }

    void anEmptyCloudOffersOnlyAnEmptyStart() {
        RestoreChoiceScreen* screen = make(0);
        QVERIFY(!child<QPushButton>(screen, "restore-records")->isEnabled());
        QVERIFY(child<QLabel>(screen, "restore-empty-note")->isVisible());
        // Qt ignores click() on a disabled button, so the count of restores stays at 0.
        child<QPushButton>(screen, "restore-records")->click();
        QCOMPARE(m_restores, 0);
        child<QPushButton>(screen, "start-empty")->click();
        QCOMPARE(m_starts, 1);
        QCOMPARE(child<QLabel>(screen, "restore-progress-text")->text(), QStringLiteral("Finishing up…"));
        // With minimum and maximum both 0, QProgressBar shows a busy indicator.
        QCOMPARE(child<QProgressBar>(screen, "restore-progress")->maximum(), 0); // runs without a fraction
    }

    void aScreenGoneWhileRestoringIsLeftAlone() {
        RestoreChoiceScreen* screen = make(1200);
        m_reports = {340};
        m_fails = true;
        child<QPushButton>(screen, "restore-records")->click();
        m_nav->setRoot(new QLabel(QStringLiteral("next")));
        // A deferred delete otherwise waits for the event loop, which this test does not run.
        // Sending it here makes sure the old screen is destroyed before the clock moves on.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_scheduler->advance(3 * kStepMs); // a report, then the failure, both after the screen went
        // The real check is that the late report and the exception reach no destroyed screen,
        // which would crash the run before this line.
        QCOMPARE(m_restores, 1);
    }

    void pictures() {
        RestoreChoiceScreen* screen = make(1200);
        for (int width : {1000, 599})
            qv::test::savePicture(screen, QStringLiteral("restore-choices-%1").arg(width), QSize(width, 900));
        // Set after the screen is made but before the click, which is when they are read. The
        // first step below then brings the report for the progress pictures, and the second the
        // failure.
        m_reports = {340};
        m_fails = true;
        child<QPushButton>(screen, "restore-records")->click();
        m_scheduler->advance(kStepMs);
        for (int width : {1000, 599})
            qv::test::savePicture(screen, QStringLiteral("restore-progress-%1").arg(width), QSize(width, 700));
        m_scheduler->advance(kStepMs);
        for (int width : {1000, 599})
            qv::test::savePicture(screen, QStringLiteral("restore-failed-%1").arg(width), QSize(width, 1000));
        qv::test::savePicture(screen, QStringLiteral("restore-failed-again-599"), QSize(599, 1000));
        // Takes the root from the first screen, so that pointer is not used after this.
        RestoreChoiceScreen* empty = make(0);
        qv::test::savePicture(empty, QStringLiteral("restore-empty-1000"), QSize(1000, 900));
    }
};

QTEST_MAIN(TestRestoreChoiceScreen)
#include "test_restore_choice_screen.moc"
