// The live-view helper, on a trivial read and on the live queue: one read at once, a fresh
// read after every notice with the notices that come during a read joined into one, errors
// as events, and an end at any moment.

#include "clinic_fixture.h"
#include "live_collector.h"
#include "services/live_view.h"
#include "services/queue_reader.h"

#include <QCoroFuture>
#include <QPromise>
#include <QTest>

using namespace qv;
using namespace qv::services;
using qv::test::ClinicFixture;
using qv::test::Collector;
using qv::test::settle;

namespace {

const QString kDoctor = QStringLiteral("doc-1");
const QString kToday = QStringLiteral("2026-12-15");

QCoro::Task<qint64> countPatients(db::ClinicDatabase& db) {
    return db.count(db.patients());
}

// The view keeps the lambda and calls it again after this function has returned, so the lambda
// holds the database by pointer. The database must outlive the view.
std::unique_ptr<LiveView<qint64>> watchPatientCount(db::ClinicDatabase& db) {
    db::ClinicDatabase* d = &db;
    return makeLiveView<qint64>(db, {QStringLiteral("patients")}, [d] { return countPatients(*d); });
}

// A patient count whose reads wait at a gate the test opens, so that notices can be made
// to arrive while a read is running.
struct Gate {
    // Counted on entry, before the wait, so a read still held at the gate is already included.
    int reads = 0;
    // Works once: after it is finished its future stays finished, so later reads pass the gate
    // without waiting.
    QPromise<void> promise;
};

// The count is taken after the gate opens, not when the read starts, so a held read sees the
// writes that landed while it waited. The coroutine keeps only the pointer, so the gate must
// outlive any read still running.
QCoro::Task<qint64> countPatientsAfter(db::ClinicDatabase& db, Gate* gate) {
    ++gate->reads;
    QFuture<void> open = gate->promise.future();
    co_await open;
    const qint64 count = co_await db.count(db.patients());
    co_return count;
}

std::unique_ptr<LiveView<qint64>> watchGatedCount(db::ClinicDatabase& db, Gate* gate) {
    db::ClinicDatabase* d = &db;
    return makeLiveView<qint64>(db, {QStringLiteral("patients")}, [d, gate] { return countPatientsAfter(*d, gate); });
}

} // namespace

// Each test declares its fixture before its view, so the view is destroyed first and does not
// outlive the database it reads. The QTRY macros run the event loop until their condition holds,
// which is what lets notices and read results arrive; a plain QCOMPARE straight after a write
// would check too early.
class TestLiveView : public QObject {
    Q_OBJECT

private slots:
    void oneFreshReadAtOnceAndTheLatestAfterTheLastWrite() {
        ClinicFixture f;
        auto view = watchPatientCount(f.db);
        Collector<qint64> seen;
        seen.attach(*view);
        QTRY_COMPARE(seen.values.size(), 1);
        QCOMPARE(seen.values.first(), 0);

        // Writes back to back: reads follow in order, never more than one per notice, and
        // the last one reads the state after the last write.
        for (int i = 1; i <= 5; ++i)
            f.patient(QString("p%1").arg(i), QString("QV-00000%1").arg(i));
        QTRY_COMPARE(seen.values.last(), 5);
        settle(f);
        // At most six: the first read plus one for each of the five writes. At least two, since
        // the first value was 0 and the last is 5.
        QVERIFY(seen.values.size() >= 2 && seen.values.size() <= 6);
        // Patients are only added here, so a value lower than the one before it would mean that
        // results came out of order.
        for (int i = 1; i < seen.values.size(); ++i)
            QVERIFY(seen.values[i] >= seen.values[i - 1]);
        QCOMPARE(seen.values.last(), 5);
        QVERIFY(seen.errors.isEmpty());
    }

    void noticesDuringAReadJoinOneFreshRead() {
        ClinicFixture f;
        Gate gate;
        auto view = watchGatedCount(f.db, &gate);
        Collector<qint64> seen;
        seen.attach(*view);
        // Checked without running the event loop in between, so the first read has to start inside
        // the subscription itself.
        QCOMPARE(gate.reads, 1); // the first read waits at the gate

        for (int i = 1; i <= 5; ++i)
            f.patient(QString("p%1").arg(i), QString("QV-00000%1").arg(i));
        settle(f);
        QVERIFY(seen.values.isEmpty());
        gate.promise.start();
        gate.promise.finish();

        // Five notices came while the first read ran: one more read, after it, that sees
        // all five writes.
        QTRY_COMPARE(seen.values.size(), 2);
        settle(f);
        QCOMPARE(gate.reads, 2);
        // Both values are 5 because the held read counts only once the gate opens, when the five
        // patients are already stored. The second read is still owed for the notices, and its
        // equal value is delivered, not dropped.
        QCOMPARE(seen.values, (QList<qint64>{5, 5}));

        // A notice after that still gets its read.
        f.patient("p6", "QV-000006");
        QTRY_COMPARE(seen.values.size(), 3);
        QCOMPARE(seen.values.last(), 6);
        QVERIFY(seen.errors.isEmpty());
    }

    void unwatchedTablesLeadToNoRead() {
        ClinicFixture f;
        auto view = watchPatientCount(f.db);
        Collector<qint64> seen;
        seen.attach(*view);
        QTRY_COMPARE(seen.values.size(), 1);
        // Neither table is watched. A read caused by one of these two writes would show up as an
        // additional value in the exact list compared at the end.
        f.session("s1", kDoctor, kToday);
        f.flag("f1", "p1", "Asthma");
        f.patient("p1", "QV-000001");
        QTRY_COMPARE(seen.values.size(), 2);
        settle(f);
        QCOMPARE(seen.values, (QList<qint64>{0, 1}));
    }

    void oneSubscriberPerView() {
        ClinicFixture f;
        auto view = watchPatientCount(f.db);
        Collector<qint64> first;
        Collector<qint64> second;
        first.attach(*view);
        // The refused second subscription must leave the first one working, so the first still
        // gets its value afterwards and the second gets nothing.
        QVERIFY_THROWS_EXCEPTION(std::logic_error, second.attach(*view));
        QTRY_COMPARE(first.values.size(), 1);
        settle(f);
        QVERIFY(second.values.isEmpty());
    }

    void endingWhileAReadIsInFlight_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("subscriber destroyed") << "subscriber";
        QTest::newRow("view destroyed") << "view";
        QTest::newRow("end() called") << "end";
    }

    void endingWhileAReadIsInFlight() {
        QFETCH(QString, how);
        ClinicFixture f;
        auto view = watchQueue(f.db, f.keys, kDoctor, kToday);
        auto subscriber = std::make_unique<Collector<QList<QueueRow>>>();
        subscriber->attach(*view);
        int delivered = 0;
        // The first read has been posted to the worker and has not come back.
        if (how == "subscriber")
            subscriber.reset();
        else if (how == "view")
            view.reset();
        else
            view->end();
        // A write after the end gives a view that was still listening a reason to read and
        // deliver.
        f.patient("p1", "QV-000001");
        settle(f);
        // With the subscriber destroyed there is nothing left to count and delivered stays 0; that
        // case rests on the run surviving and on the view being inactive below.
        if (subscriber)
            delivered = int(subscriber->values.size() + subscriber->errors.size());
        QCOMPARE(delivered, 0);
        if (view)
            QVERIFY(!view->isActive());
    }

    void aCallbackMayDestroyItsView_data() {
        QTest::addColumn<bool>("waits");
        QTest::newRow("the read waits for the database") << true;
        QTest::newRow("the read answers without waiting") << false;
    }

    void aCallbackMayDestroyItsView() {
        QFETCH(bool, waits);
        ClinicFixture f;
        // The second read never suspends, so its result can be ready while subscribe is still
        // running; the first has to come back from the database.
        auto view = waits ? watchPatientCount(f.db)
                          : makeLiveView<qint64>(f.db, {QStringLiteral("patients")},
                                                 []() -> QCoro::Task<qint64> { co_return 0; });
        QObject subscriber;
        int calls = 0;
        // The value callback destroys the view that is calling it, so the view must not touch its
        // own members once the callback returns. The later write then checks that no second call
        // follows.
        view->subscribe(
            &subscriber,
            [&](qint64) {
                ++calls;
                view.reset();
            },
            [](const QString&) {});
        QTRY_VERIFY(!view);
        f.patient("p1", "QV-000001");
        settle(f);
        QCOMPARE(calls, 1);
    }

    // ---- the live queue

    void watchQueueFollowsEachWrite() {
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        f.patient("p2", "QV-000002");
        f.session("s1", kDoctor, kToday);
        auto view = watchQueue(f.db, f.keys, kDoctor, kToday);
        Collector<QList<QueueRow>> seen;
        seen.attach(*view);
        QTRY_COMPARE(seen.values.size(), 1);
        QVERIFY(seen.values.first().isEmpty());

        f.token("t1", "s1", 1, "p1");
        f.token("t2", "s1", 2, "p2");
        f.flag("f1", "p2", "Asthma");
        const QList<QueueRow> fresh = qv::test::waitFor(readQueue(f.db, f.keys, kDoctor, kToday));
        QTRY_COMPARE(seen.values.last(), fresh);
        settle(f);
        // At most four: the first read plus one for each of the three writes. The flag adds no
        // row, so sizes may repeat but must not shrink.
        QVERIFY(seen.values.size() >= 2 && seen.values.size() <= 4);
        for (int i = 1; i < seen.values.size(); ++i)
            QVERIFY(seen.values[i].size() >= seen.values[i - 1].size());
        QCOMPARE(seen.values.last(), fresh);
        // Comparing the view with a direct read would pass if both missed the flag, so the label
        // is checked by itself on the row of p2, the last token.
        QCOMPARE(fresh.last().flagLabels, QStringList{"Asthma"});
        QVERIFY(seen.errors.isEmpty());
    }

    void aFailedReadIsAnErrorEventAndTheViewGoesOn() {
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        f.session("s1", kDoctor, kToday);
        f.token("t1", "s1", 1, "p1");
        auto view = watchQueue(f.db, f.keys, kDoctor, kToday);
        Collector<QList<QueueRow>> seen;
        seen.attach(*view);
        QTRY_COMPARE(seen.values.size(), 1);

        db::TokensCompanion status;
        status.status = QStringLiteral("LATER");
        qv::test::waitFor(f.db.update(f.db.tokens(), status, f.db.tokens().id.eq("t1")));
        // The read fails on the unknown status and the message names it. The subscription
        // survives, so correcting the same row brings a normal value and no second error.
        QTRY_COMPARE(seen.errors.size(), 1);
        QVERIFY2(seen.errors.first().contains("LATER"), qPrintable(seen.errors.first()));

        status.status = QStringLiteral("CALLED");
        qv::test::waitFor(f.db.update(f.db.tokens(), status, f.db.tokens().id.eq("t1")));
        QTRY_COMPARE(seen.values.size(), 2);
        QCOMPARE(seen.values.last().first().status, domain::TokenStatus::called);
        QCOMPARE(seen.errors.size(), 1);
    }

    void watchAwaitingBillingCountsAgainOnVisitsAndBills() {
        ClinicFixture f;
        auto view = watchAwaitingBilling(f.db);
        Collector<qint64> seen;
        seen.attach(*view);
        QTRY_COMPARE(seen.values.size(), 1);
        // Waiting for each value before the next write keeps the notices from joining into one
        // read, so the exact list 0, 1, 0 can be expected: the signed visit adds one and its paid
        // bill takes it away.
        f.visit("v1", "p1", "SIGNED", 100);
        QTRY_COMPARE(seen.values.size(), 2);
        f.bill("b1", "v1", "PAID");
        QTRY_COMPARE(seen.values.size(), 3);
        f.patient("p1", "QV-000001"); // not watched
        settle(f);
        QCOMPARE(seen.values, (QList<qint64>{0, 1, 0}));
    }
};

QTEST_GUILESS_MAIN(TestLiveView)
#include "test_live_view.moc"
