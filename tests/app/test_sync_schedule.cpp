// When sync passes run, against the stand-in cloud on a fake clock: retries after failed
// timed passes at both cadences, one timed pass at a time, the immediate pass, waiting for the
// clinic's accounts, restoring from the cloud, and a computer without a sync client.

#include "app/doctor_services.h"
#include "db/state_keys.h"
#include "support/fake_cloud.h"

#include "app_fixture.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

using namespace qv;
using app::DoctorServices;
using test::CloudAnswer;
using test::CloudFault;
using test::patientChange;

namespace {

const CloudAnswer kDown = CloudAnswer::json(QJsonObject{{"message", "down"}}, 503);

} // namespace

class SyncScheduleTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::AppFixture> f;
    std::unique_ptr<test::FakeCloud> m_cloud;
    std::unique_ptr<DoctorServices> m_services;

    DoctorServices& services() { return *m_services; }
    int pulls() { return int(m_cloud->requestsTo("GET", "/sync").size()); }
    int heartbeats() { return int(m_cloud->requestsTo("POST", "/heartbeat").size()); }
    // Moves the fake clock on and lets any timed pass it started run to its end.
    void advance(qint64 ms) {
        f->scheduler.advance(ms);
        settle();
    }
    void settle() {
        QTest::qWait(20);
        QTRY_VERIFY_WITH_TIMEOUT(!m_services->timedPassRunning(), 20000);
    }
    void openReady() {
        f->makeReady();
        f->writeState(db::stateKeys::kDeviceToken, "dt-1");
        f->writeState(db::stateKeys::kDeviceFingerprint, "fp-1");
        m_services = f->open();
        QVERIFY(m_services->sync());
    }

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
            QTRY_VERIFY_WITH_TIMEOUT(!m_services->timedPassRunning(), 20000);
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
        services().startSyncing();
        services().syncCadence(fast);
        settle();
        QCOMPARE(pulls(), 1);
        const qint64 period = fast ? DoctorServices::kFastCadenceMs : DoctorServices::kSlowCadenceMs;
        qint64 sinceTick = 0; // fake time since the periodic timer last fired or was armed
        for (int i = 0; i < delays.size(); ++i) {
            QCOMPARE(services().failures(), std::min(i + 1, 3));
            const int before = pulls();
            const qint64 delay = delays[i] > 0 ? delays[i] : period - sinceTick;
            advance(delay - 1);
            QCOMPARE(pulls(), before);
            advance(1);
            QCOMPARE(pulls(), before + 1);
            sinceTick = delays[i] > 0 ? (sinceTick + delay) % period : 0;
        }
        QVERIFY(services().lastReport() && services().lastReport()->error);

        // One success starts over: the next failure retries after 5 s again.
        m_cloud->reset("GET", "/sync");
        QCOMPARE(services().failures(), 3);
        services().syncCadence(!fast);
        services().syncCadence(fast); // re-armed: a full period from now
        advance(period);
        QCOMPARE(services().failures(), 0);
        m_cloud->answer("GET", "/sync", kDown);
        advance(period);
        QCOMPARE(services().failures(), 1);
        const int before = pulls();
        advance(5000);
        QCOMPARE(pulls(), before + 1);
    }

    void theCadenceReArmsOnlyOnAChange() {
        openReady();
        services().startSyncing();
        settle();
        const int first = pulls();
        advance(DoctorServices::kSlowCadenceMs - 20'000);
        services().syncCadence(true);
        services().syncCadence(true); // the same: the period is not restarted again
        advance(DoctorServices::kFastCadenceMs - 1);
        QCOMPARE(pulls(), first);
        advance(1);
        QCOMPARE(pulls(), first + 1);
        advance(DoctorServices::kFastCadenceMs);
        QCOMPARE(pulls(), first + 2); // the periodic timer keeps its rhythm
    }

    void oneTimedPassAtATime() {
        openReady();
        m_cloud->fault("POST", "/heartbeat", CloudFault::delayed(std::chrono::milliseconds(1500)));
        services().syncCadence(true);
        services().startSyncing(); // back to the slow cadence, one pass started
        services().syncCadence(true);
        QTRY_COMPARE(heartbeats(), 1);
        for (int i = 0; i < 3; ++i)
            f->scheduler.advance(DoctorServices::kFastCadenceMs); // ticks while the heartbeat is held
        QTest::qWait(100);
        QCOMPARE(heartbeats(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(pulls(), 1, 5000);
        settle();
        QCOMPARE(heartbeats(), 1);
        advance(DoctorServices::kFastCadenceMs);
        QCOMPARE(heartbeats(), 2);
    }

    void syncNowIsOnlyAPass() {
        openReady();
        f->queueChange("p1");
        QSignalSpy pending(&services(), &DoctorServices::pendingCountChanged);
        QSignalSpy report(&services(), &DoctorServices::lastReportChanged);
        const std::optional<sync::SyncReport> got = test::waitFor(services().syncNow());
        QVERIFY(got && !got->error);
        QCOMPARE(heartbeats(), 0);
        QCOMPARE(f->readState(db::stateKeys::kAuditDiagnosticsPrunedAt), std::nullopt);
        QCOMPARE(pending.size(), 0);
        QCOMPARE(report.size(), 1);
        QCOMPARE(services().lastSyncAt(), f->scheduler.now());
        QCOMPARE(f->scheduler.pending(), 0); // no retry armed, no timer at all

        m_cloud->answer("GET", "/sync", kDown);
        QVERIFY(test::waitFor(services().syncNow())->error);
        QCOMPARE(services().failures(), 0);
        QCOMPARE(f->scheduler.pending(), 0);
    }

    void theTimedPassSetsEveryStatusValue() {
        openReady();
        f->queueChange("p1");
        services().startSyncing();
        QTRY_VERIFY(services().lastReport().has_value());
        QCOMPARE(heartbeats(), 1);
        QVERIFY(f->readState(db::stateKeys::kAuditDiagnosticsPrunedAt));
        QCOMPARE(services().pendingCount(), services().lastReport()->pending);
        QCOMPARE(services().lastSyncAt(), f->scheduler.now());
    }

    void waitForAccounts() {
        openReady();
        // No account yet and the cloud holding the pass: back after 25 fake seconds.
        m_cloud->fault("GET", "/sync", CloudFault::delayed(std::chrono::seconds(30)));
        bool back = false;
        auto waiting = [](DoctorServices* s, bool* done) -> QCoro::Task<void> {
            co_await s->waitForAccounts();
            *done = true;
        };
        auto task = waiting(&services(), &back);
        QTRY_COMPARE(pulls(), 1);
        f->scheduler.advance(DoctorServices::kAccountsWaitMs - 1);
        QTest::qWait(20);
        QVERIFY(!back);
        f->scheduler.advance(1);
        QTRY_VERIFY(back);
        m_cloud->stop(); // ends the held pass
        // A pass of our own queues behind it, so the held one has ended when it returns.
        test::waitFor(services().syncNow(), 20000);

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
        test::waitFor(services().waitForAccounts());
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
        test::waitFor(services().restoreFromCloud([&](qint64 done, qint64) { totals << done; }));
        QCOMPARE(totals, (QList<qint64>{2, 3, 5}));
        QCOMPARE(test::waitFor(f->db.count(f->db.patients())), 5);

        totals.clear();
        m_cloud->answer("GET", "/sync", kDown);
        test::waitFor(services().restoreFromCloud([&](qint64 done, qint64) { totals << done; }));
        QCOMPARE(totals, QList<qint64>(10, 0));
    }

    void withoutASyncClientNothingRuns() {
        m_services = f->open(); // not activated
        QVERIFY(!services().sync());
        services().startSyncing();
        QCOMPARE(f->scheduler.pending(), 0);
        QCOMPARE(test::waitFor(services().syncNow()), std::nullopt);
        QCOMPARE(services().heldRows(), 0);
        QCOMPARE(test::waitFor(services().cloudHoldings()), std::nullopt);
        test::waitFor(services().waitForAccounts());
        test::waitFor(services().heartbeat());
        QVERIFY(m_cloud->requests().isEmpty());
    }
};

QTEST_MAIN(SyncScheduleTest)
#include "test_sync_schedule.moc"
