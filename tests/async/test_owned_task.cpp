// Operations that stop with their owner: run under ASan, a body resumed after its owner was
// freed would read freed memory here.

#include "async/lifetime.h"
#include "async/owned_task.h"
#include "async/scheduler.h"
#include "async/start.h"

#include <QCoroTask>
#include <QtTest>

#include <functional>
#include <memory>
#include <stdexcept>

using namespace qv::async;

namespace {

// Counts how far operations got; lives outside every owner.
struct Trace {
    int resumed = 0;
    int unwound = 0;
    int cut = 0;
    int failed = 0;
    int finished = 0;
};

// Bumps unwound when its frame's locals are destroyed.
struct Unwinds {
    Trace* trace;
    ~Unwinds() { ++trace->unwound; }
};

QCoro::Task<int> later(Scheduler* scheduler, qint64 ms, int value) {
    co_await scheduler->delay(ms);
    co_return value;
}

QCoro::Task<int> failLater(Scheduler* scheduler, qint64 ms) {
    co_await scheduler->delay(ms);
    throw std::runtime_error("the disk is full");
}

// Done before it is awaited: whatever it calls meanwhile has already run.
QCoro::Task<int> answerAtOnce(std::function<void()> meanwhile, int value) {
    meanwhile();
    co_return value;
}

// An owner with a lifetime: its member coroutines are guarded by it.
class Keeper {
public:
    explicit Keeper(Scheduler& scheduler)
        : m_scheduler(scheduler) {}
    const Lifetime& lifetime() const { return m_life; }

    OwnedTask<int> add(Trace* trace, int step) {
        Unwinds unwinds{trace};
        const int first = co_await later(&m_scheduler, 10, step);
        ++trace->resumed;
        m_total += first; // a write into the owner
        const int second = co_await later(&m_scheduler, 10, step);
        ++trace->resumed;
        m_total += second;
        co_return m_total;
    }

    OwnedTask<int> addAtOnce(Trace* trace, std::function<void()> meanwhile) {
        Unwinds unwinds{trace};
        const int value = co_await answerAtOnce(std::move(meanwhile), 4);
        ++trace->resumed;
        m_total += value; // a write into the owner
        co_return m_total;
    }

    // Catches everything it awaits: a cut must not reach this catch block.
    OwnedTask<void> guessAndCatch(Trace* trace) {
        try {
            co_await later(&m_scheduler, 10, 1);
        } catch (...) {
            ++trace->failed;
        }
        ++trace->resumed;
        m_total = -1;
    }

    OwnedTask<int> failing() {
        const int value = co_await failLater(&m_scheduler, 10);
        m_total = value;
        co_return value;
    }

    int total() const { return m_total; }

private:
    Lifetime m_life;
    Scheduler& m_scheduler;
    int m_total = 0;
};

// An owner known by a QPointer parameter.
class Widgetless : public QObject {
public:
    int seen = 0;
};

OwnedTask<void> watch(QPointer<Widgetless> self, Scheduler* scheduler, Trace* trace) {
    Unwinds unwinds{trace};
    const int value = co_await later(scheduler, 10, 7);
    ++trace->resumed;
    self->seen = value;
}

// An owner by any test: alive while the flag says so.
OwnedTask<int> whileFlag(Owner owner, Scheduler* scheduler, Trace* trace) {
    Unwinds unwinds{trace};
    const int value = co_await later(scheduler, 10, 3);
    ++trace->resumed;
    co_return value;
}

// A caller that is no owned operation: learns of the cut as RequestCut.
QCoro::Task<void> awaitAdd(Keeper* keeper, Trace* trace) {
    try {
        const int total = co_await keeper->add(trace, 5);
        Q_UNUSED(total);
        ++trace->finished;
    } catch (const RequestCut&) {
        ++trace->cut;
    } catch (...) {
        ++trace->failed;
    }
}

QCoro::Task<void> awaitAddAtOnce(Keeper* keeper, std::function<void()> meanwhile, Trace* trace) {
    try {
        co_await keeper->addAtOnce(trace, std::move(meanwhile));
        ++trace->finished;
    } catch (const RequestCut&) {
        ++trace->cut;
    }
}

QCoro::Task<void> awaitWatch(QPointer<Widgetless> self, Scheduler* scheduler, Trace* trace) {
    try {
        co_await watch(self, scheduler, trace);
        ++trace->finished;
    } catch (const RequestCut&) {
        ++trace->cut;
    }
}

QCoro::Task<void> awaitFlag(std::shared_ptr<bool> flag, Scheduler* scheduler, Trace* trace) {
    try {
        co_await whileFlag(Owner([flag] { return *flag; }), scheduler, trace);
        ++trace->finished;
    } catch (const RequestCut&) {
        ++trace->cut;
    }
}

// An owned caller of an owned operation of another owner.
class Outer : public QObject {};

OwnedTask<void> outerAdds(QPointer<Outer> self, Keeper* keeper, Trace* trace) {
    try {
        co_await keeper->add(trace, 1);
        ++trace->finished;
    } catch (const RequestCut&) {
        ++trace->cut;
    }
    self->setObjectName(QStringLiteral("done"));
}

OwnedTask<void> failingVoid(Owner owner, Keeper* keeper) {
    co_await keeper->failing();
}

QCoro::Task<void> failureOf(Keeper* keeper, QString* message) {
    try {
        co_await keeper->failing();
    } catch (const std::runtime_error& error) {
        *message = QString::fromUtf8(error.what());
    }
}

} // namespace

class OwnedTaskTest : public QObject {
    Q_OBJECT

private slots:
    void anOwnerAliveSeesTheWholeOperation() {
        FakeScheduler scheduler;
        Trace trace;
        Keeper keeper(scheduler);
        QCoro::Task<void> running = awaitAdd(&keeper, &trace);
        scheduler.advance(10);
        scheduler.advance(10);
        QCOMPARE(trace.resumed, 2);
        QCOMPARE(trace.finished, 1);
        QCOMPARE(trace.cut, 0);
        QCOMPARE(trace.unwound, 1);
        QCOMPARE(keeper.total(), 10);
    }

    // The owner goes at each wait in turn: nothing after that wait runs, the frame's locals
    // are destroyed, and the caller learns of the cut.
    void anOwnerGoneResumesNothing_data() {
        QTest::addColumn<int>("waitsBefore");
        QTest::addColumn<int>("resumed");
        QTest::newRow("gone at the first wait") << 0 << 0;
        QTest::newRow("gone at the second wait") << 1 << 1;
    }
    void anOwnerGoneResumesNothing() {
        QFETCH(int, waitsBefore);
        QFETCH(int, resumed);
        FakeScheduler scheduler;
        Trace trace;
        auto keeper = std::make_unique<Keeper>(scheduler);
        QCoro::Task<void> running = awaitAdd(keeper.get(), &trace);
        for (int wait = 0; wait < waitsBefore; ++wait)
            scheduler.advance(10);
        keeper.reset();
        scheduler.advance(100);
        QCOMPARE(trace.resumed, resumed);
        QCOMPARE(trace.cut, 1);
        QCOMPARE(trace.finished, 0);
        QCOMPARE(trace.failed, 0);
        QCOMPARE(trace.unwound, 1);
    }

    // What the body awaited ended without pausing, and freed the owner on its way.
    void aWaitThatEndsAtOnceIsCheckedToo_data() {
        QTest::addColumn<bool>("ownerGoes");
        QTest::newRow("owner stays") << false;
        QTest::newRow("owner freed meanwhile") << true;
    }
    void aWaitThatEndsAtOnceIsCheckedToo() {
        QFETCH(bool, ownerGoes);
        FakeScheduler scheduler;
        Trace trace;
        auto keeper = std::make_unique<Keeper>(scheduler);
        std::unique_ptr<Keeper>* held = &keeper;
        QCoro::Task<void> running = awaitAddAtOnce(
            keeper.get(),
            [held, ownerGoes] {
                if (ownerGoes)
                    held->reset();
            },
            &trace);
        QVERIFY(running.isReady());
        QCOMPARE(trace.resumed, ownerGoes ? 0 : 1);
        QCOMPARE(trace.finished, ownerGoes ? 0 : 1);
        QCOMPARE(trace.cut, ownerGoes ? 1 : 0);
        QCOMPARE(trace.unwound, 1);
        if (!ownerGoes)
            QCOMPARE(keeper->total(), 4);
    }

    // A catch-all in the body is no way back into a dead owner.
    void aCatchBlockDoesNotSeeTheCut() {
        FakeScheduler scheduler;
        Trace trace;
        auto keeper = std::make_unique<Keeper>(scheduler);
        start(keeper->guessAndCatch(&trace));
        keeper.reset();
        scheduler.advance(10);
        QCOMPARE(trace.failed, 0);
        QCOMPARE(trace.resumed, 0);
    }

    void aPointerOrATestNamesTheOwner() {
        FakeScheduler scheduler;
        {
            Trace trace;
            auto owner = std::make_unique<Widgetless>();
            QCoro::Task<void> running = awaitWatch(owner.get(), &scheduler, &trace);
            owner.reset();
            scheduler.advance(10);
            QCOMPARE(trace.resumed, 0);
            QCOMPARE(trace.cut, 1);
            QCOMPARE(trace.unwound, 1);
        }
        {
            Trace trace;
            auto owner = std::make_unique<Widgetless>();
            QCoro::Task<void> running = awaitWatch(owner.get(), &scheduler, &trace);
            scheduler.advance(10);
            QCOMPARE(owner->seen, 7);
            QCOMPARE(trace.finished, 1);
        }
        {
            Trace trace;
            auto flag = std::make_shared<bool>(true);
            QCoro::Task<void> running = awaitFlag(flag, &scheduler, &trace);
            *flag = false;
            scheduler.advance(10);
            QCOMPARE(trace.resumed, 0);
            QCOMPARE(trace.cut, 1);
        }
    }

    // An owned caller of another owner's operation: the callee's cut reaches a caller that
    // lives as RequestCut; a caller whose own owner went is not resumed either.
    void aCutCrossesOwnedCallers() {
        FakeScheduler scheduler;
        {
            Trace trace;
            auto keeper = std::make_unique<Keeper>(scheduler);
            Outer outer;
            start(outerAdds(&outer, keeper.get(), &trace));
            keeper.reset();
            scheduler.advance(100);
            QCOMPARE(trace.cut, 1);
            QCOMPARE(outer.objectName(), QStringLiteral("done"));
        }
        {
            Trace trace;
            Keeper keeper(scheduler);
            auto outer = std::make_unique<Outer>();
            start(outerAdds(outer.get(), &keeper, &trace));
            outer.reset();
            scheduler.advance(100);
            QCOMPARE(trace.resumed, 2); // the callee's owner lives: it runs to its end
            QCOMPARE(trace.cut, 0);
            QCOMPARE(trace.finished, 0);
        }
    }

    void errorsStillReachTheCaller() {
        FakeScheduler scheduler;
        Keeper keeper(scheduler);
        QString message;
        QCoro::Task<void> running = failureOf(&keeper, &message);
        scheduler.advance(10);
        QCOMPARE(message, QStringLiteral("the disk is full"));
        QCOMPARE(keeper.total(), 0);
    }

    // start() tells a failure to its handler and keeps a cut to itself.
    void startReportsFailuresButNotCuts() {
        FakeScheduler scheduler;
        QStringList reported;
        const ErrorHandler onError = [&reported](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                reported << QString::fromUtf8(failure.what());
            } catch (...) {
                reported << QStringLiteral("other");
            }
        };
        Trace trace;
        auto owner = std::make_unique<Widgetless>();
        start(watch(owner.get(), &scheduler, &trace), onError);
        owner.reset();
        Keeper keeper(scheduler);
        start(failingVoid(Owner(keeper.lifetime()), &keeper), onError);
        scheduler.advance(10);
        QCOMPARE(reported, QStringList{QStringLiteral("the disk is full")});
        QCOMPARE(trace.unwound, 1);
    }

    // An operation nobody awaits runs to its end and frees its frame (the leak check sees it).
    void anOperationLeftToItselfEnds() {
        FakeScheduler scheduler;
        Trace trace;
        Keeper keeper(scheduler);
        { [[maybe_unused]] OwnedTask<int> dropped = keeper.add(&trace, 2); }
        scheduler.advance(10);
        scheduler.advance(10);
        QCOMPARE(trace.resumed, 2);
        QCOMPARE(trace.unwound, 1);
        QCOMPARE(keeper.total(), 4);
    }
};

QTEST_GUILESS_MAIN(OwnedTaskTest)
#include "test_owned_task.moc"
