// Timers on the fake scheduler run in due-time order without real waiting; the async
// helpers built on them report errors, share runs and put calls off.

#include "async/debounce.h"
#include "async/scheduler.h"
#include "async/single_flight.h"
#include "async/start.h"

#include <QCoroTask>
#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace qv::async;

namespace {

// Both arguments are copied into the coroutine frame, so the scheduler must outlive the last
// resume. The throw comes after the wait: the error arises while the clock is advanced, when the
// code that started the task has already moved on.
QCoro::Task<void> failAfter(Scheduler* scheduler, qint64 ms) {
    co_await scheduler->delay(ms);
    throw std::runtime_error("The printer is not answering.");
}

// The result is ten times the counter as it stands after the wait, so it also betrays runs that
// overlapped: one run gives 10, a later second one 20, and three started together would give 30
// each.
QCoro::Task<int> countedRun(Scheduler* scheduler, int* runs, qint64 ms) {
    ++*runs;
    co_await scheduler->delay(ms);
    co_return *runs * 10;
}

// One waiting caller. It appends only when its own await resumes, so the length of the results
// list is the number of callers answered.
QCoro::Task<void> collect(SingleFlight<int>* flight, Scheduler* scheduler, int* runs, QList<int>* results) {
    const int value = co_await flight->run([scheduler, runs] { return countedRun(scheduler, runs, 100); });
    results->append(value);
}

// A run that reads the state as it stands when it starts.
QCoro::Task<int> readingRun(Scheduler* scheduler, const int* state, int* runs) {
    ++*runs;
    // Copied before the wait, so a change made during the 100 ms does not show in the result. The
    // value returned tells whether the run began before or after the change.
    const int read = *state;
    co_await scheduler->delay(100);
    co_return read;
}

QCoro::Task<void> collectState(SingleFlight<int>* flight, Scheduler* scheduler, const int* state, int* runs,
                               QList<int>* results) {
    const int value = co_await flight->run([scheduler, state, runs] { return readingRun(scheduler, state, runs); });
    results->append(value);
}

QCoro::Task<QString> namedRun(Scheduler* scheduler, int* runs) {
    ++*runs;
    co_await scheduler->delay(100);
    co_return QStringLiteral("run %1").arg(*runs);
}

QCoro::Task<void> collectText(SingleFlight<QString>* flight, Scheduler* scheduler, int* runs, QStringList* results) {
    const QString value = co_await flight->run([scheduler, runs] { return namedRun(scheduler, runs); });
    results->append(value);
}

// Records the clock at the moment of resuming, not the delay asked for, so a resume that came late
// would show.
QCoro::Task<void> waitThenMark(Scheduler* scheduler, qint64 ms, QList<qint64>* marks) {
    co_await scheduler->delay(ms);
    marks->append(scheduler->now());
}

} // namespace

class TestScheduler : public QObject {
    Q_OBJECT

private slots:
    // From a start at 1000, "c" and "d" are due at 1300, "a" at 1100 and "late" at 1301. Running
    // "a" arms "b" for 1150. The advance stops at 1300, which includes timers due at exactly that
    // time and leaves "late" as the one pending.
    void timersRunInDueTimeOrder() {
        FakeScheduler scheduler(1000);
        QStringList ran;
        QList<qint64> at;
        const auto note = [&](const QString& name) {
            ran << name;
            // Read inside the callback: the clock must stand at each timer's own due time while it
            // runs, not at the end of the advance.
            at << scheduler.now();
        };
        scheduler.singleShot(nullptr, 300, [&] { note("c"); });
        scheduler.singleShot(nullptr, 100, [&] {
            note("a");
            // Armed meanwhile and due within the same advance: it runs too, in its place.
            scheduler.singleShot(nullptr, 50, [&] { note("b"); });
        });
        scheduler.singleShot(nullptr, 300, [&] { note("d"); }); // same time: arming order
        scheduler.singleShot(nullptr, 301, [&] { note("late"); });
        scheduler.advance(300);
        QCOMPARE(ran, (QStringList{"a", "b", "c", "d"}));
        QCOMPARE(at, (QList<qint64>{1100, 1150, 1300, 1300}));
        QCOMPARE(scheduler.now(), 1300);
        QCOMPARE(scheduler.pending(), 1);
        scheduler.advance(1);
        QCOMPARE(ran.last(), QString("late"));
    }

    void cancelPeriodicAndOwner() {
        FakeScheduler scheduler;
        int single = 0;
        int ticks = 0;
        int owned = 0;
        TimerHandle cancelled = scheduler.singleShot(nullptr, 10, [&] { ++single; });
        TimerHandle periodic = scheduler.periodic(nullptr, 100, [&] { ++ticks; });
        auto owner = std::make_unique<QObject>();
        TimerHandle ownedTimer = scheduler.periodic(owner.get(), 100, [&] { ++owned; });
        QVERIFY(cancelled.active());
        cancelled.cancel();
        QVERIFY(!cancelled.active());
        // Both periodic timers tick after 100 and 200 ms. The next tick, at 300, falls into the
        // second advance, by which time the owned timer has ended with its owner.
        scheduler.advance(250);
        QCOMPARE(single, 0);
        QCOMPARE(ticks, 2);
        QCOMPARE(owned, 2);
        owner.reset();
        QVERIFY(!ownedTimer.active());
        scheduler.advance(100);
        QCOMPARE(ticks, 3);
        QCOMPARE(owned, 2);
        periodic.cancel();
        scheduler.advance(1000);
        QCOMPARE(ticks, 3);
        QCOMPARE(scheduler.pending(), 0);
    }

    void aTimerMayCancelItself() {
        FakeScheduler scheduler;
        int ticks = 0;
        // Declared empty first so that the callback can capture it by reference. The assignment is
        // complete before any tick, because ticks come only from advance().
        TimerHandle handle;
        handle = scheduler.periodic(nullptr, 10, [&] {
            if (++ticks == 3)
                handle.cancel();
        });
        // Leaves room for ten ticks. Stopping at three shows that a cancel from inside the
        // callback also prevents the timer from being armed again.
        scheduler.advance(100);
        QCOMPARE(ticks, 3);
    }

    void delayResumesOnTheFakeClock() {
        FakeScheduler scheduler(0);
        QList<qint64> marks;
        // The returned task is dropped. A QCoro task starts at once and runs on without its task
        // object, up to the delay and, once the clock reaches 500, to its end.
        waitThenMark(&scheduler, 500, &marks);
        scheduler.advance(499);
        QVERIFY(marks.isEmpty());
        scheduler.advance(1);
        QCOMPARE(marks, QList<qint64>{500});
    }

    void realSchedulerFiresAndCancels() {
        RealScheduler scheduler;
        int fired = 0;
        int cancelledFired = 0;
        int laterFired = 0;
        scheduler.singleShot(nullptr, 1, [&] { ++fired; });
        TimerHandle cancelled = scheduler.singleShot(nullptr, 1, [&] { ++cancelledFired; });
        cancelled.cancel();
        // Armed after the cancelled one and due later: once it has run, the cancelled one
        // would have too.
        scheduler.singleShot(nullptr, 5, [&] { ++laterFired; });
        // QTRY_COMPARE serves the event loop while it waits, which the real timers need in order
        // to fire.
        QTRY_COMPARE(fired, 1);
        QTRY_COMPARE(laterFired, 1);
        QCOMPARE(cancelledFired, 0);
        QVERIFY(qAbs(scheduler.now() - QDateTime::currentMSecsSinceEpoch()) < 1000);
    }

    void aThrowingBackgroundTaskReachesItsHandler() {
        FakeScheduler scheduler;
        QStringList errors;
        // The task runs up to its delay inside this call, so nothing has failed yet when start()
        // returns. The handler gets an exception_ptr and has to rethrow it to reach the message.
        start(failAfter(&scheduler, 10), [&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                errors << QString::fromUtf8(e.what());
            }
        });
        QVERIFY(errors.isEmpty());
        scheduler.advance(10);
        QCOMPARE(errors, QStringList{"The printer is not answering."});
    }

    void singleFlightSharesOneRun() {
        FakeScheduler scheduler;
        SingleFlight<int> flight;
        int runs = 0;
        QList<int> results;
        // All three calls come before any time passes. Had each started a run of its own, the
        // counter would stand at 3 and every result would be 30.
        collect(&flight, &scheduler, &runs, &results);
        collect(&flight, &scheduler, &runs, &results);
        collect(&flight, &scheduler, &runs, &results);
        QVERIFY(flight.running());
        scheduler.advance(100);
        QCOMPARE(runs, 1);
        QCOMPARE(results, (QList<int>{10, 10, 10}));
        QVERIFY(!flight.running());
        // A call after the run ended starts another.
        collect(&flight, &scheduler, &runs, &results);
        scheduler.advance(100);
        QCOMPARE(runs, 2);
        QCOMPARE(results.last(), 20);
    }

    // A caller asking after a change was noted never takes a run that started before it: it
    // waits for that run, then shares one run with everyone else who asked after the change.
    // Callers asking between the same two changes share a run.
    void aCallerAfterAChangeTakesNoRunStartedBeforeIt() {
        FakeScheduler scheduler;
        SingleFlight<int> flight;
        int state = 1;
        int runs = 0;
        QList<int> before;
        QList<int> after;
        // The first run starts at 0 ms and reads 1. The change at 50 ms leaves it alone; it ends
        // at 100 ms, where the second run starts, reads 2 and ends at 200 ms.
        collectState(&flight, &scheduler, &state, &runs, &before);
        scheduler.advance(50);
        collectState(&flight, &scheduler, &state, &runs, &before); // joins the run under way
        state = 2;
        flight.changed();
        QCOMPARE(flight.generation(), quint64(1));
        collectState(&flight, &scheduler, &state, &runs, &after);
        collectState(&flight, &scheduler, &state, &runs, &after);
        scheduler.advance(50);
        QCOMPARE(before, (QList<int>{1, 1}));
        QVERIFY(after.isEmpty());
        QCOMPARE(runs, 2); // the second began as the first ended
        QVERIFY(flight.running());
        // One more caller before another change joins the second run too.
        collectState(&flight, &scheduler, &state, &runs, &after);
        scheduler.advance(100);
        QCOMPARE(after, (QList<int>{2, 2, 2}));
        QCOMPARE(runs, 2);
        QVERIFY(!flight.running());

        // The same once more, from a run started by a single caller.
        QList<int> late;
        collectState(&flight, &scheduler, &state, &runs, &late);
        state = 3;
        flight.changed();
        collectState(&flight, &scheduler, &state, &runs, &late);
        // Long enough for two runs end to end: the one started before the change returns 2 after
        // 100 ms, the one that waited behind it returns 3 after another 100.
        scheduler.advance(200);
        QCOMPARE(late, (QList<int>{2, 3}));
        QCOMPARE(runs, 4);
    }

    // A result moved out to the first caller would leave the others with an empty text, which a
    // plain number would never show.
    void everyCallerOfOneRunGetsTheWholeResult() {
        // A result that is not a plain number must reach every waiting caller whole.
        FakeScheduler scheduler;
        SingleFlight<QString> flight;
        int runs = 0;
        QStringList results;
        for (int i = 0; i < 3; ++i)
            collectText(&flight, &scheduler, &runs, &results);
        scheduler.advance(100);
        QCOMPARE(runs, 1);
        QCOMPARE(results, (QStringList{"run 1", "run 1", "run 1"}));
    }

    void tenDebouncedCallsFireOnce() {
        FakeScheduler scheduler;
        QObject owner;
        Debounce debounce(scheduler, 300, &owner);
        QList<int> fired;
        // The calls come at 0, 100, ... 900 ms, each restarting the 300 ms wait, so none fires
        // inside the loop. The last is due at 1200; the loop ends at 1000, and 200 more reaches it
        // exactly.
        for (int i = 0; i < 10; ++i) {
            debounce.call([&fired, i] { fired << i; });
            scheduler.advance(100);
        }
        QVERIFY(fired.isEmpty());
        scheduler.advance(200);
        QCOMPARE(fired, QList<int>{9});
        QVERIFY(!debounce.pending());
    }

    void aDebounceEndsWithItsOwner() {
        FakeScheduler scheduler;
        auto owner = std::make_unique<QObject>();
        Debounce debounce(scheduler, 300, owner.get());
        int fired = 0;
        debounce.call([&] { ++fired; });
        owner.reset();
        scheduler.advance(1000);
        QCOMPARE(fired, 0);
        // The debounce object outlives its owner here. A call made after the owner is gone must be
        // dropped just like the one that was pending.
        debounce.call([&] { ++fired; });
        scheduler.advance(1000);
        QCOMPARE(fired, 0);
    }
};

// Runs under a QCoreApplication: the real timers need an event loop but no display. The moc file
// is included below because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestScheduler)

#include "test_scheduler.moc"
