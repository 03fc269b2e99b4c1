// When sync passes run, against the stand-in cloud on a fake clock: retries after failed
// timed passes at both cadences, one timed pass at a time, a backlog drained by passes that
// follow each other at once, a composition dropped in the middle of a timed pass, the
// immediate pass, waiting for the clinic's accounts, restoring from the cloud, and a computer
// without a sync client.

#include "app/doctor_services.h"
#include "db/state_keys.h"
#include "support/fake_cloud.h"
#include "sync/outbox.h"

#include "app_fixture.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>

using namespace qv;
using app::DoctorServices;
using app::SyncSchedule;
using test::CloudAnswer;
using test::CloudFault;
using test::patientChange;

namespace {

const CloudAnswer kDown = CloudAnswer::json(QJsonObject{{"message", "down"}}, 503);
constexpr qint64 kDayMs = 86'400'000;

// The stand-in's push answer when it takes every change with `result`, keeping none: the
// pull then brings nothing back.
CloudAnswer everyChange(const test::RecordedRequest& request, const QString& result) {
    QJsonArray outcomes;
    for (const QJsonValue& change : request.json().value("changes").toArray()) {
        const QJsonObject c = change.toObject();
        outcomes.append(QJsonObject{{"entity", c.value("entity")}, {"id", c.value("id")}, {"result", result}});
    }
    return CloudAnswer::json(QJsonObject{{"outcomes", outcomes}});
}

} // namespace

class SyncScheduleTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::AppFixture> f;
    std::unique_ptr<test::FakeCloud> m_cloud;
    std::unique_ptr<DoctorServices> m_services;

    DoctorServices& services() { return *m_services; }
    SyncSchedule& schedule() { return m_services->schedule(); }
    int pulls() { return int(m_cloud->requestsTo("GET", "/sync").size()); }
    int heartbeats() { return int(m_cloud->requestsTo("POST", "/heartbeat").size()); }
    // Moves the fake clock on and lets any timed pass it started run to its end.
    void advance(qint64 ms) {
        f->scheduler.advance(ms);
        settle();
    }
    void settle() {
        QTest::qWait(20);
        QTRY_VERIFY_WITH_TIMEOUT(!schedule().timedPassRunning(), 20000);
    }
    void openReady() {
        f->makeReady();
        f->writeState(db::stateKeys::kDeviceToken, "dt-1");
        f->writeState(db::stateKeys::kDeviceFingerprint, "fp-1");
        m_services = f->open();
        QVERIFY(m_services->sync());
    }
    int pushes() { return int(m_cloud->requestsTo("POST", "/sync").size()); }
    qint64 outboxRows() { return test::waitFor(f->db.count(f->db.outbox())); }
    // `count` waiting audit rows in the outbox, in one transaction; the push answers for
    // audit rows add no notes, so the outbox holds exactly these.
    void queueAuditRows(int count) {
        const db::OutboxTable* outbox = &f->db.outbox();
        test::waitFor(f->db.transaction([outbox, count](db::Transaction& tx) {
            for (int i = 0; i < count; ++i) {
                sync::OutgoingChange change;
                change.entity = "audit_log";
                change.entityId = QString("a-%1").arg(i);
                change.row = QJsonObject{{"id", change.entityId}, {"action", "visit.signed"}};
                sync::insertOutboxRow(tx, *outbox, change, 5);
            }
        }));
    }
    // `count` diagnostic audit rows old enough to be pruned, in one statement.
    void addOldDiagnosticRows(int count) {
        const qint64 at = f->scheduler.now() - 40 * kDayMs;
        const QString sql =
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                           "INSERT INTO clinical_audit_logs (tenant_id, updated_at, id, action, at) "
                           "SELECT 'tenant-1', ?, 'old-' || i, 'sync.failed', ? FROM n");
        const db::DbValues args{db::DbValue(qint64(count)), db::DbValue(at), db::DbValue(at)};
        test::waitFor(f->db.rawWrite(sql, args, {&f->db.clinicalAuditLogs()}));
    }
    qint64 auditRowCount() { return test::waitFor(f->db.count(f->db.clinicalAuditLogs())); }

private slots:
    void init() {
        test::useTestPaths();
        m_cloud = std::make_unique<test::FakeCloud>();
        f = std::make_unique<test::AppFixture>();
        f->cloudUrl = m_cloud->baseUrl();
    }
    void cleanup() {
        // A pass still out would outlive the sync client it runs on.
        if (m_services)
            QTRY_VERIFY_WITH_TIMEOUT(!schedule().timedPassRunning(), 20000);
        m_services.reset();
        m_cloud->stop();
        f.reset();
        m_cloud.reset();
    }

    void retriesAfterFailedTimedPasses_data() {
        QTest::addColumn<bool>("fast");
        QTest::addColumn<QList<qint64>>("delays"); // the retries armed after each failure; 0: none
        // The slow list stops before the periodic tick at 120 s would come between.
        QTest::newRow("slow") << false << QList<qint64>{5000, 15000, 30000, 60000};
        QTest::newRow("fast") << true << QList<qint64>{5000, 0, 0};
    }

    void retriesAfterFailedTimedPasses() {
        QFETCH(bool, fast);
        QFETCH(QList<qint64>, delays);
        openReady();
        m_cloud->answer("GET", "/sync", kDown);
        schedule().startSyncing();
        schedule().syncCadence(fast);
        settle();
        QCOMPARE(pulls(), 1);
        const qint64 period = fast ? SyncSchedule::kFastCadenceMs : SyncSchedule::kSlowCadenceMs;
        qint64 sinceTick = 0; // fake time since the periodic timer last fired or was armed
        for (int i = 0; i < delays.size(); ++i) {
            QCOMPARE(schedule().failures(), std::min(i + 1, 3));
            const int before = pulls();
            const qint64 delay = delays[i] > 0 ? delays[i] : period - sinceTick;
            advance(delay - 1);
            QCOMPARE(pulls(), before);
            advance(1);
            QCOMPARE(pulls(), before + 1);
            sinceTick = delays[i] > 0 ? (sinceTick + delay) % period : 0;
        }
        QVERIFY(schedule().lastReport() && schedule().lastReport()->error);

        // One success starts over: the next failure retries after 5 s again.
        m_cloud->reset("GET", "/sync");
        QCOMPARE(schedule().failures(), 3);
        schedule().syncCadence(!fast);
        schedule().syncCadence(fast); // re-armed: a full period from now
        advance(period);
        QCOMPARE(schedule().failures(), 0);
        m_cloud->answer("GET", "/sync", kDown);
        advance(period);
        QCOMPARE(schedule().failures(), 1);
        const int before = pulls();
        advance(5000);
        QCOMPARE(pulls(), before + 1);
    }

    void theCadenceReArmsOnlyOnAChange() {
        openReady();
        schedule().startSyncing();
        settle();
        const int first = pulls();
        advance(SyncSchedule::kSlowCadenceMs - 20'000);
        schedule().syncCadence(true);
        schedule().syncCadence(true); // the same: the period is not restarted again
        advance(SyncSchedule::kFastCadenceMs - 1);
        QCOMPARE(pulls(), first);
        advance(1);
        QCOMPARE(pulls(), first + 1);
        advance(SyncSchedule::kFastCadenceMs);
        QCOMPARE(pulls(), first + 2); // the periodic timer keeps its rhythm
    }

    void oneTimedPassAtATime() {
        openReady();
        m_cloud->fault("POST", "/heartbeat", CloudFault::held());
        schedule().syncCadence(true);
        schedule().startSyncing(); // back to the slow cadence, one pass started
        schedule().syncCadence(true);
        QTRY_COMPARE(heartbeats(), 1);
        for (int i = 0; i < 3; ++i)
            f->scheduler.advance(SyncSchedule::kFastCadenceMs); // ticks while the heartbeat is held
        QTest::qWait(100);
        QCOMPARE(heartbeats(), 1);
        m_cloud->releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(pulls(), 1, 5000);
        settle();
        QCOMPARE(heartbeats(), 1);
        advance(SyncSchedule::kFastCadenceMs);
        QCOMPARE(heartbeats(), 2);
    }

    // 1,800 waiting rows at the slow cadence: pages of 500 follow each other at once, a failed
    // pass in between arms its one retry, and the retry's pass drains the rest; the pending
    // count falls with every pass, and no periodic tick is needed.
    void aBacklogDrainsInPassesThatFollowAtOnce() {
        f->makeReady();
        f->writeState(db::stateKeys::kDeviceToken, "dt-1");
        f->writeState(db::stateKeys::kDeviceFingerprint, "fp-1");
        queueAuditRows(1800);
        m_services = f->open();
        QCOMPARE(schedule().pendingCount(), 1800);
        auto seen = std::make_shared<std::atomic<int>>(0);
        m_cloud->handle("POST", "/sync", [seen](const test::RecordedRequest& request) {
            return ++*seen == 2 ? kDown : everyChange(request, "APPLIED");
        });
        QList<qint64> pending;
        QObject scope; // the connection ends with this test
        connect(&schedule(), &SyncSchedule::pendingCountChanged, &scope, [&] { pending << schedule().pendingCount(); });

        schedule().startSyncing();
        settle();
        // The first page went; the pass after it failed and stopped the run.
        // The failure and, later, the recovery each queue their audit note as one more row.
        QCOMPARE(pushes(), 2);
        QCOMPARE(outboxRows(), 1301);
        QCOMPARE(schedule().failures(), 1);
        QVERIFY(schedule().lastReport()->error);
        QCOMPARE(f->scheduler.pending(), 2); // the periodic timer and one retry

        advance(4999);
        QCOMPARE(pushes(), 2);
        advance(1); // the retry: one timed pass drains the rest in three passes
        QCOMPARE(pushes(), 5);
        QCOMPARE(outboxRows(), 0);
        QCOMPARE(schedule().pendingCount(), 0);
        QCOMPARE(schedule().failures(), 0);
        QCOMPARE(pending, (QList<qint64>{1300, 1301, 802, 302, 0}));
        QCOMPARE(heartbeats(), 2);           // one per timed pass, none for the passes that followed
        QCOMPARE(f->scheduler.pending(), 1); // no retry left, only the periodic timer
        QVERIFY(!schedule().lastReport()->error);
    }

    // A full page that leaves the queue as it was (the cloud asks for every change again)
    // is not sent again at once: the next tick does.
    void aPageTheCloudDefersWaitsForTheNextTick() {
        f->makeReady();
        queueAuditRows(600);
        m_services = f->open();
        m_cloud->handle("POST", "/sync",
                        [](const test::RecordedRequest& request) { return everyChange(request, "RETRY"); });
        schedule().startSyncing();
        settle();
        QCOMPARE(pushes(), 1);
        QCOMPARE(schedule().pendingCount(), 600);
        QCOMPARE(schedule().failures(), 0);
        QCOMPARE(f->scheduler.pending(), 1);
        advance(SyncSchedule::kSlowCadenceMs);
        QCOMPARE(pushes(), 2);
    }

    // The composition dropped while a timed pass waits on the database or the cloud: the pass
    // ends without touching what went, writes nothing more and starts no sync pass. Enough
    // old diagnostic rows wait for several pruning batches.
    void droppedInTheMiddleOfATimedPass_data() {
        QTest::addColumn<QString>("when");
        QTest::addColumn<qint64>("auditRowsLeft");
        QTest::newRow("reading the heartbeat's state") << "at once" << qint64(9000);
        QTest::newRow("waiting for the heartbeat's answer") << "heartbeat" << qint64(9000);
        QTest::newRow("between pruning batches") << "pruning" << qint64(7000);
    }

    void droppedInTheMiddleOfATimedPass() {
        QFETCH(QString, when);
        QFETCH(qint64, auditRowsLeft);
        openReady();
        addOldDiagnosticRows(9000);
        // A heartbeat answered after the drop would rotate the token and apply a reset.
        if (when != "pruning")
            m_cloud->answer("POST", "/heartbeat",
                            CloudAnswer::json(QJsonObject{
                                {"deviceToken", "dt-2"},
                                {"passwordResets", QJsonArray{QJsonObject{{"id", "r1"}, {"username", "asha"}}}}}));
        if (when == "heartbeat")
            m_cloud->fault("POST", "/heartbeat", CloudFault::held());
        QTest::qWait(50); // the seeding's change notice has gone by

        bool dropped = false;
        int noticesAfterDrop = 0;
        QObject scope; // the connection ends with this test
        connect(&f->db, &db::ClinicDatabase::tablesChanged, &scope, [&](const QSet<QString>& tables) {
            if (dropped) {
                ++noticesAfterDrop;
            } else if (when == "pruning" && tables.contains("clinical_audit_logs")) {
                m_services.reset(); // after the first batch of 2000
                dropped = true;
            }
        });
        schedule().startSyncing();
        if (when == "at once") {
            m_services.reset();
            dropped = true;
        } else if (when == "heartbeat") {
            QTRY_COMPARE(heartbeats(), 1);
            m_services.reset();
            dropped = true;
            m_cloud->releaseHeld(); // answered only now, after the drop
        }
        QTRY_VERIFY(dropped);
        f->settleNetwork();
        test::settleJobs(f->db);
        QTest::qWait(300);
        QCOMPARE(auditRowCount(), auditRowsLeft); // a fresh read, behind every job posted
        QCOMPARE(noticesAfterDrop, 0);
        QCOMPARE(pulls(), 0);
        QCOMPARE(pushes(), 0);
        QCOMPARE(f->readState(db::stateKeys::kAuditDiagnosticsPrunedAt), std::nullopt);
        QCOMPARE(f->readState(db::stateKeys::kDeviceToken), QString("dt-1"));
        QCOMPARE(f->readState(db::stateKeys::kAuthCollectedResets), std::nullopt);
        QCOMPARE(outboxRows(), 0);
    }

    void syncNowIsOnlyAPass() {
        openReady();
        f->queueChange("p1");
        QSignalSpy pending(&schedule(), &SyncSchedule::pendingCountChanged);
        QSignalSpy report(&schedule(), &SyncSchedule::lastReportChanged);
        const std::optional<sync::SyncReport> got = test::waitFor(schedule().syncNow());
        QVERIFY(got && !got->error);
        QCOMPARE(heartbeats(), 0);
        QCOMPARE(f->readState(db::stateKeys::kAuditDiagnosticsPrunedAt), std::nullopt);
        QCOMPARE(pending.size(), 0);
        QCOMPARE(report.size(), 1);
        QCOMPARE(schedule().lastSyncAt(), f->scheduler.now());
        QCOMPARE(f->scheduler.pending(), 0); // no retry armed, no timer at all

        m_cloud->answer("GET", "/sync", kDown);
        QVERIFY(test::waitFor(schedule().syncNow())->error);
        QCOMPARE(schedule().failures(), 0);
        QCOMPARE(f->scheduler.pending(), 0);
    }

    void theTimedPassSetsEveryStatusValue() {
        openReady();
        f->queueChange("p1");
        schedule().startSyncing();
        QTRY_VERIFY(schedule().lastReport().has_value());
        QCOMPARE(heartbeats(), 1);
        QVERIFY(f->readState(db::stateKeys::kAuditDiagnosticsPrunedAt));
        QCOMPARE(schedule().pendingCount(), schedule().lastReport()->pending);
        QCOMPARE(schedule().lastSyncAt(), f->scheduler.now());
    }

    void waitForAccounts() {
        openReady();
        // No account yet and the cloud holding the pass until it stops: back after 25 fake seconds.
        m_cloud->fault("GET", "/sync", CloudFault::held());
        bool back = false;
        auto waiting = [](SyncSchedule* s, bool* done) -> QCoro::Task<void> {
            co_await s->waitForAccounts();
            *done = true;
        };
        auto task = waiting(&schedule(), &back);
        QTRY_COMPARE(pulls(), 1);
        f->scheduler.advance(SyncSchedule::kAccountsWaitMs - 1);
        QTest::qWait(20);
        QVERIFY(!back);
        f->scheduler.advance(1);
        QTRY_VERIFY(back);
        m_cloud->stop(); // ends the held pass
        // A pass of our own queues behind it, so the held one has ended when it returns.
        test::waitFor(schedule().syncNow(), 20000);

        // With an account, no request at all.
        m_cloud = std::make_unique<test::FakeCloud>();
        const auto row = db::UsersCompanion::insert({.tenantId = "tenant-1",
                                                     .updatedAt = 1,
                                                     .id = "u1",
                                                     .name = QByteArray("x"),
                                                     .username = "asha",
                                                     .passwordHash = "h",
                                                     .createdAt = 1});
        test::waitFor(f->db.insert(f->db.users(), row));
        const int before = pulls();
        test::waitFor(schedule().waitForAccounts());
        QCOMPARE(pulls(), before);
    }

    void restoreFromCloud() {
        openReady();
        m_cloud->queuePullPage({{"changes", QJsonArray{patientChange("p1"), patientChange("p2")}},
                                {"head", 5},
                                {"cursor", 2},
                                {"hasMore", false}});
        m_cloud->queuePullPage(
            {{"changes", QJsonArray{patientChange("p3")}}, {"head", 5}, {"cursor", 3}, {"hasMore", false}});
        m_cloud->queuePullPage({{"changes", QJsonArray{patientChange("p4"), patientChange("p5")}},
                                {"head", 5},
                                {"cursor", 5},
                                {"hasMore", false}});
        QList<qint64> totals;
        test::waitFor(schedule().restoreFromCloud([&](qint64 done, qint64) { totals << done; }));
        QCOMPARE(totals, (QList<qint64>{2, 3, 5}));
        QCOMPARE(test::waitFor(f->db.count(f->db.patients())), 5);

        totals.clear();
        m_cloud->answer("GET", "/sync", kDown);
        test::waitFor(schedule().restoreFromCloud([&](qint64 done, qint64) { totals << done; }));
        QCOMPARE(totals, QList<qint64>(10, 0));
    }

    void withoutASyncClientNothingRuns() {
        m_services = f->open(); // not activated
        QVERIFY(!services().sync());
        schedule().startSyncing();
        QCOMPARE(f->scheduler.pending(), 0);
        QCOMPARE(test::waitFor(schedule().syncNow()), std::nullopt);
        QCOMPARE(schedule().heldRows(), 0);
        QCOMPARE(test::waitFor(schedule().cloudHoldings()), std::nullopt);
        test::waitFor(schedule().waitForAccounts());
        test::waitFor(schedule().heartbeat());
        QVERIFY(m_cloud->requests().isEmpty());
    }
};

QTEST_MAIN(SyncScheduleTest)
#include "test_sync_schedule.moc"
