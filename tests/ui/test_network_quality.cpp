// The network-quality flag over a probe the test answers by hand, on a fake clock; and the
// warning card over a window's navigator: shown while poor, hidden by the user for the rest
// of a poor spell, back after a recovery, above an open dialog.

#include "support/pictures.h"
#include "ui/navigator.h"
#include "ui/network_quality.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include <deque>
#include <memory>

using namespace qv::ui;
using Elapsed = std::optional<std::chrono::microseconds>;

namespace {

// A probe whose answers the test hands out one at a time.
struct ManualProbe {
    struct Pending {
        std::optional<Elapsed> answer;
        std::coroutine_handle<> waiter;
    };
    std::deque<std::shared_ptr<Pending>> open;
    int calls = 0;

    // Checks still out end as failures, so no measurement is left suspended.
    ~ManualProbe() {
        while (!open.empty())
            answer(std::nullopt);
    }

    struct Await {
        std::shared_ptr<Pending> pending;
        bool await_ready() const noexcept { return pending->answer.has_value(); }
        void await_suspend(std::coroutine_handle<> h) { pending->waiter = h; }
        Elapsed await_resume() const { return *pending->answer; }
    };

    static QCoro::Task<Elapsed> wait(std::shared_ptr<Pending> pending) { co_return co_await Await{pending}; }

    NetworkQuality::Probe probe() {
        return [this] {
            ++calls;
            auto pending = std::make_shared<Pending>();
            open.push_back(pending);
            return wait(pending);
        };
    }
    void answer(Elapsed elapsed) {
        if (open.empty())
            QFAIL("no check is out");
        std::shared_ptr<Pending> pending = open.front();
        open.pop_front();
        pending->answer = elapsed;
        if (pending->waiter)
            pending->waiter.resume();
    }
};

const Elapsed kGood = std::chrono::microseconds(200'000);
const Elapsed kSlow = std::chrono::microseconds(2'500'001);

} // namespace

class TestNetworkQuality : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qvInstallTheme(*qApp); }

    void record_data() {
        QTest::addColumn<QList<bool>>("samples");
        QTest::addColumn<QList<bool>>("values");
        QTest::addColumn<int>("changes");
        QTest::newRow("one slow is not poor") << QList<bool>{true} << QList<bool>{false} << 0;
        QTest::newRow("two slow of two") << QList<bool>{true, true} << QList<bool>{false, true} << 1;
        QTest::newRow("bad good bad") << QList<bool>{true, false, true} << QList<bool>{false, false, true} << 1;
        QTest::newRow("bad good good") << QList<bool>{true, false, false} << QList<bool>{false, false, false} << 0;
        QTest::newRow("three bad then good, good")
            << QList<bool>{true, true, true, false, false} << QList<bool>{false, true, true, true, false} << 2;
        QTest::newRow("steady poor tells once")
            << QList<bool>{true, true, true, true} << QList<bool>{false, true, true, true} << 1;
    }

    void record() {
        QFETCH(QList<bool>, samples);
        QFETCH(QList<bool>, values);
        QFETCH(int, changes);
        qv::async::FakeScheduler scheduler;
        ManualProbe probe;
        NetworkQuality quality(scheduler, probe.probe());
        QSignalSpy spy(&quality, &NetworkQuality::changed);
        for (int i = 0; i < samples.size(); ++i) {
            quality.record(samples[i]);
            QCOMPARE(quality.poor(), values[i]);
        }
        QCOMPARE(spy.size(), changes);
    }

    void theSlowLimitIsExclusive() {
        qv::async::FakeScheduler scheduler;
        ManualProbe probe;
        NetworkQuality quality(scheduler, probe.probe());
        quality.start();
        probe.answer(std::chrono::microseconds(2'500'000)); // exactly 2.5 s: good
        scheduler.advance(NetworkQuality::kIntervalMs);
        probe.answer(std::chrono::microseconds(2'500'000));
        QVERIFY(!quality.poor());
        scheduler.advance(NetworkQuality::kIntervalMs);
        probe.answer(std::nullopt);
        scheduler.advance(NetworkQuality::kIntervalMs);
        probe.answer(kSlow);
        QVERIFY(quality.poor());
    }

    void aTickWhileMeasuringIsSkippedAndStartTwiceKeepsOneTimer() {
        qv::async::FakeScheduler scheduler;
        ManualProbe probe;
        NetworkQuality quality(scheduler, probe.probe());
        quality.start();
        QCOMPARE(probe.calls, 1);
        scheduler.advance(NetworkQuality::kIntervalMs); // the first is still out
        QCOMPARE(probe.calls, 1);
        probe.answer(kGood);
        scheduler.advance(NetworkQuality::kIntervalMs);
        QCOMPARE(probe.calls, 2);
        probe.answer(kGood);
        quality.start(); // one more check at once, no second timer
        QCOMPARE(probe.calls, 3);
        probe.answer(kGood);
        QCOMPARE(scheduler.pending(), 1);
        scheduler.advance(NetworkQuality::kIntervalMs);
        QCOMPARE(probe.calls, 4);
    }

    // The shell may drop the flag while a check is out: the late answer must touch nothing
    // (under the address sanitizer, a write into the freed flag stops the test).
    void anAnswerAfterTheFlagIsGoneTouchesNothing() {
        qv::async::FakeScheduler scheduler;
        ManualProbe probe;
        auto quality = std::make_unique<NetworkQuality>(scheduler, probe.probe());
        QSignalSpy spy(quality.get(), &NetworkQuality::changed);
        quality->record(true);
        quality->start();
        QVERIFY(quality->measuring());
        quality.reset();
        probe.answer(kSlow);
        QCOMPARE(spy.size(), 0);
        scheduler.advance(NetworkQuality::kIntervalMs);
        QCOMPARE(probe.calls, 1);
    }

    void theCardFollowsTheFlagAndTheUsersHide() {
        qv::async::FakeScheduler scheduler;
        ManualProbe probe;
        NetworkQuality quality(scheduler, probe.probe());
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* nav = new QvNavigator(scheduler, &window);
        layout->addWidget(nav);
        auto* root = new QLabel("Today's queue");
        root->setAlignment(Qt::AlignCenter);
        nav->setRoot(root);
        auto* overlay = new QvNetworkWarningOverlay(quality, *nav);
        window.resize(900, 600);
        window.show();
        QVERIFY(!overlay->cardShown());

        quality.record(true);
        quality.record(true);
        QVERIFY(overlay->cardShown());
        // Bottom-left, 12 from the edges, at most 380 wide.
        const QRect card = overlay->card()->geometry().translated(overlay->pos());
        QCOMPARE(card.left(), 12);
        QCOMPARE(card.bottom() + 1, nav->height() - 12);
        QCOMPARE(card.width(), 380);
        QCOMPARE(overlay->card()->findChild<QToolButton*>("network-warning-hide")->accessibleName(), QString("Hide"));
        qv::test::savePicture(&window, "network-warning-900", QSize(900, 600));

        // A dialog opens: the card stays above its barrier.
        qvStartDialog(nav);
        QVERIFY(overlay->cardShown());
        QWidget* top = nav->childAt(overlay->geometry().center());
        QVERIFY(top == overlay || overlay->isAncestorOf(top));
        qv::test::savePicture(&window, "network-warning-over-dialog", QSize(900, 600));

        // Hidden by the user: stays away through further poor samples.
        QTest::mouseClick(overlay->card()->findChild<QToolButton*>("network-warning-hide"), Qt::LeftButton);
        QVERIFY(!overlay->cardShown());
        quality.record(true);
        QVERIFY(!overlay->cardShown());
        // Recovery, then a new poor spell brings it back.
        quality.record(false);
        quality.record(false);
        QVERIFY(!quality.poor());
        quality.record(true);
        quality.record(true);
        QVERIFY(overlay->cardShown());

        // A narrow window: the card fills the width less the margins and keeps its place.
        window.resize(360, 640);
        QCoreApplication::processEvents();
        const QRect narrow = overlay->card()->geometry().translated(overlay->pos());
        QCOMPARE(narrow.width(), 360 - 24);
        QCOMPARE(narrow.bottom() + 1, nav->height() - 12);
        qv::test::savePicture(&window, "network-warning-360", QSize(360, 640));
    }

private:
    static void qvStartDialog(QvNavigator* nav) {
        auto* panel = new QLabel("Remove this patient?");
        panel->setMinimumSize(300, 200);
        panel->setAutoFillBackground(true);
        nav->showDialog(panel, false); // the task is dropped; the dialog stays open
        QCoreApplication::processEvents();
    }
};

QTEST_MAIN(TestNetworkQuality)
#include "test_network_quality.moc"
