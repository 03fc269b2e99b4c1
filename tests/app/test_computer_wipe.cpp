// The computer wipe over the stand-in cloud on 127.0.0.1: what is left afterwards (tables,
// keys, the LAN port, the sync schedule, the next open), a pass under way when the wipe comes
// or when the services are dropped, and a wipe the database refuses.

#include "app/doctor_services.h"
#include "async/start.h"
#include "db/state_keys.h"
#include "lan/lan_server.h"
#include "support/fake_cloud.h"
#include "support/lan_client.h"

#include "app_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QtTest>

using namespace qv;
using app::ComputerWipe;
using app::DoctorServices;
using app::LanServing;
using app::SyncSchedule;
using test::CloudAnswer;
using test::CloudFault;
using test::patientChange;

namespace {

// The page ends the pull by itself: one change, head and cursor both 1, and hasMore false, so a
// pass that takes it has no second page to ask for.
QJsonObject pageOf(const QString& id) {
    return QJsonObject{{"changes", QJsonArray{patientChange(id)}}, {"head", 1}, {"cursor", 1}, {"hasMore", false}};
}

// Runs a task to its end without waiting for it, and says when it ended.
template <typename T> QCoro::Task<void> tracked(QCoro::Task<T> task, std::shared_ptr<bool> done) {
    // A failure is swallowed on purpose: the flag says that the task ended, not that it succeeded,
    // and a pass cut off by a wipe must still set it.
    try {
        co_await std::move(task);
    } catch (...) {
    }
    *done = true;
}
// An owned task is turned into a plain one first, so both kinds of task go through the same body
// above.
template <typename T> QCoro::Task<void> tracked(async::OwnedTask<T> task, std::shared_ptr<bool> done) {
    return tracked(QCoro::Task<T>(std::move(task)), std::move(done));
}

} // namespace

class ComputerWipeTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::AppFixture> f;
    std::unique_ptr<test::FakeCloud> m_cloud;
    // Made by openReady() and not by init(), so that a test can drop and reopen the services while
    // the fixture's database and clock and the cloud live on.
    std::unique_ptr<DoctorServices> m_services;

    DoctorServices& services() { return *m_services; }
    SyncSchedule& schedule() { return m_services->schedule(); }
    LanServing& serving() { return m_services->lanServing(); }
    ComputerWipe& wipe() { return m_services->computerWipe(); }
    int pulls() { return int(m_cloud->requestsTo("GET", "/sync").size()); }
    // Puts the clinic, its device token and fingerprint and the LAN port into the database before
    // the services open; the check on sync() then shows that they came up with a cloud client. The
    // port is stored as 0, so a test that needs the real one reads lanPort() once serving has
    // started.
    void openReady() {
        f->makeReady();
        f->writeState(db::stateKeys::kDeviceToken, "dt-1");
        f->writeState(db::stateKeys::kDeviceFingerprint, "fp-1");
        f->writeState(db::stateKeys::kLanPort, "0");
        m_services = f->open();
        QVERIFY(m_services->sync());
    }
    // Gives -1 for a table name the database does not have, so a misspelt name fails a comparison
    // with 0 instead of passing as an empty table.
    qint64 rowsIn(const QString& table) {
        for (db::TableBase* t : f->db.allTables()) {
            if (t->entityName() == table)
                return test::waitFor(f->db.count(*t));
        }
        return -1;
    }
    std::shared_ptr<bool> start(QCoro::Task<void> task) {
        // The flag is shared with the running coroutine: either side may end first, and the task
        // can still set it after the test has let go of it.
        auto done = std::make_shared<bool>(false);
        async::start(tracked(std::move(task), done));
        return done;
    }
    // The wipe waits on the clock for the pass under way: the schedule it stopped has no timer
    // left by then, and the wipe's own limit is the only one.
    bool wipeWaits() { return wipe().began() && f->scheduler.pending() == 1; }
    // Like start(), for a pass: syncNow() gives a result, which tracked() drops.
    std::shared_ptr<bool> startPass() {
        auto done = std::make_shared<bool>(false);
        async::start(tracked(schedule().syncNow(), done));
        return done;
    }

private slots:
    // The cloud comes first because its address has to be in the fixture before openReady() opens
    // the services over it.
    void init() {
        test::useTestPaths();
        m_cloud = std::make_unique<test::FakeCloud>();
        f = std::make_unique<test::AppFixture>();
        f->cloudUrl = m_cloud->baseUrl();
    }
    // The services go first, since they were opened over the fixture's database and clock. The
    // cloud stops answering before the fixture goes, and its object is released last.
    void cleanup() {
        m_services.reset();
        m_cloud->stop();
        f.reset();
        m_cloud.reset();
    }

    // An unsent change, a LAN server that answers and a stored key are all shown to be there
    // first; without that, finding nothing afterwards would prove nothing.
    void leavesNothingOfTheClinic() {
        openReady();
        f->queueChange("p-1");
        test::waitFor(serving().serveCounter());
        // Copied now because the wipe takes the server away, and the old port is asked again
        // afterwards.
        const int port = *serving().lanPort();
        QCOMPARE(test::exchangeAsync(port, test::requestBytes("GET", "/health")).status, 200);
        QVERIFY(test::waitFor(f->keyStore->read(test::kClinic.tenantId)));

        test::waitFor(wipe().wipeForNewClinic());

        QVERIFY(wipe().began());
        for (db::TableBase* table : f->db.allTables())
            QVERIFY2(test::waitFor(f->db.count(*table)) == 0, qPrintable(table->entityName()));
        QVERIFY(!test::waitFor(f->keyStore->read(test::kClinic.tenantId)));
        QVERIFY(!serving().lan());
        // That lan() is empty shows only that the object is gone; a request to the remembered port
        // shows that nothing listens there any more.
        QVERIFY(!test::exchangeAsync(port, test::requestBytes("GET", "/health"), 2000).answered);
        QVERIFY(test::waitFor(serving().lanAddresses()).isEmpty());

        // Nothing starts again on the old object.
        const int before = pulls();
        // Each way back to work is tried on the wiped object: a pass asked for by hand, the
        // schedule, the LAN server and, with the clock moved on by two slow cadences, a timer left
        // behind.
        QVERIFY(!test::waitFor(schedule().syncNow()));
        schedule().startSyncing();
        test::waitFor(serving().serveCounter());
        QVERIFY(!serving().lan());
        f->scheduler.advance(SyncSchedule::kSlowCadenceMs * 2);
        QVERIFY(!schedule().timedPassRunning());
        QCOMPARE(f->scheduler.pending(), 0);
        // Real time, not the fixture's clock: a request already on its way would reach the cloud
        // within it and raise the count.
        QTest::qWait(50);
        QCOMPARE(pulls(), before);

        // The old services are gone before the same database is opened again, and that open has to
        // find a computer with no clinic.
        m_services.reset();
        m_services = f->open();
        QCOMPARE(services().notReady(), app::NotReady::notActivated);
    }

    // Told to keep unsent changes, the wipe empties nothing while any wait, and leaves the
    // clinic serving; told to discard them, it empties the tables and removes the receipt
    // files the clinic wrote, and nothing else in that folder.
    void unsentChangesAndReceiptFiles() {
        // One queued change is enough for the refusal, whose error has to count exactly 1 and
        // carry a text to show.
        openReady();
        f->queueChange("p-1");
        test::waitFor(serving().serveCounter());
        bool refused = false;
        try {
            test::waitFor(wipe().wipeForNewClinic(app::UnsentChanges::refuse));
        } catch (const app::UnsentChangesError& e) {
            refused = e.count() == 1 && !e.message().isEmpty();
        }
        QVERIFY(refused);
        QVERIFY(!wipe().began());
        QVERIFY(serving().lan());
        QCOMPARE(test::waitFor(f->db.count(f->db.outbox())), 1);

        const QString folder = f->environment().receiptsFolder;
        QVERIFY(QDir().mkpath(folder));
        const QString ours = QStringLiteral("rcpt-0123456789abcdef01234567.txt");
        // Both files lie in the receipts folder, but only the first is named by a receipt row as
        // it stands.
        for (const QString& name : {ours, QStringLiteral("notes.txt")}) {
            QFile file(folder + '/' + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
        // The rows below name a bill "b" that this test never adds, so the foreign keys are off
        // while they go in and on again before the wipe.
        test::waitFor(f->db.rawStatement(QStringLiteral("PRAGMA foreign_keys = OFF")));
        // The second key leads out of the folder. A wipe that cut "../notes.txt" down to its last
        // part would delete the notes.txt inside the folder, which has to survive.
        for (const QString& key : {ours, QStringLiteral("../notes.txt")})
            test::waitFor(f->db.rawStatement(
                QStringLiteral(
                    "INSERT INTO receipts(tenant_id, updated_at, id, bill_id, format, sha256, bytes, "
                    "storage_key, created_at) VALUES('tenant-1', 1, '%1', 'b', 'THERMAL_80', 'x', 1, '%1', 1)")
                    .arg(key)));
        test::waitFor(f->db.rawStatement(QStringLiteral("PRAGMA foreign_keys = ON")));

        test::waitFor(wipe().wipeForNewClinic(app::UnsentChanges::discard));
        QVERIFY(!QFile::exists(folder + '/' + ours));
        QVERIFY(QFile::exists(folder + "/notes.txt"));
        QCOMPARE(test::waitFor(f->db.count(f->db.outbox())), 0);
        QCOMPARE(test::waitFor(f->db.count(f->db.receipts())), 0);
    }

    void aPassThatFailedJustBeforeArmsNoRetry() {
        openReady();
        // The cloud answers the pull with 503, so the first timed pass fails and leaves timers
        // behind for the wipe to clear.
        m_cloud->answer("GET", "/sync", CloudAnswer::json(QJsonObject{{"message", "down"}}, 503));
        schedule().startSyncing();
        QTRY_VERIFY_WITH_TIMEOUT(!schedule().timedPassRunning(), 20000);
        QCOMPARE(schedule().failures(), 1);
        QVERIFY(f->scheduler.pending() > 0); // the retry and the periodic timer

        test::waitFor(wipe().wipeForNewClinic());
        QCOMPARE(f->scheduler.pending(), 0);
        const int before = pulls();
        // A retry that had outlived the wipe would come due as the clock moves and would show as a
        // running pass or one more pull.
        f->scheduler.advance(SyncSchedule::kSlowCadenceMs);
        QVERIFY(!schedule().timedPassRunning());
        QTest::qWait(50);
        QCOMPARE(pulls(), before);
    }

    void aPassUnderWayStoresNothingAfterTheWipe() {
        openReady();
        m_cloud->queuePullPage(pageOf("p-late"));
        m_cloud->fault("GET", "/sync", CloudFault::held());
        const std::shared_ptr<bool> passDone = startPass();
        // The pass counts as under way once its request has reached the cloud, which holds the
        // answer back; the wipe starts only then.
        QTRY_COMPARE_WITH_TIMEOUT(pulls(), 1, 10000);

        const std::shared_ptr<bool> wipeDone = start(wipe().wipeForNewClinic());
        QTRY_VERIFY_WITH_TIMEOUT(wipeWaits(), 10000);
        QVERIFY(!*wipeDone); // it gives the pass its time
        // Only the fixture's clock moves, so the wipe's limit runs out at once. The pass is still
        // held when the wipe ends, which shows that the limit ended the wait and not the pass.
        f->scheduler.advance(ComputerWipe::kWipeWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(*wipeDone, 10000);
        QVERIFY(!*passDone);

        m_cloud->releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(*passDone, 10000);
        QCOMPARE(rowsIn("patients"), 0);
        // The late page must not leave its cursor behind either: both the row and the position in
        // the sync would belong to the erased clinic.
        QVERIFY(!f->readState(db::stateKeys::kSyncCursor));
    }

    void aPassThatEndsWithinTheWaitIsWipedAfterIt() {
        openReady();
        m_cloud->queuePullPage(pageOf("p-early"));
        m_cloud->fault("GET", "/sync", CloudFault::held());
        const std::shared_ptr<bool> passDone = startPass();
        QTRY_COMPARE_WITH_TIMEOUT(pulls(), 1, 10000);
        // The clock is never moved in this test, so the wipe can finish only because the pass did.
        // If it did not notice the pass ending, the wait for wipeDone would time out.
        const std::shared_ptr<bool> wipeDone = start(wipe().wipeForNewClinic());
        QTRY_VERIFY_WITH_TIMEOUT(wipeWaits(), 10000);
        // The pass ends while the wipe waits for it, long before the wait runs out.
        m_cloud->releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(*wipeDone, 10000);
        QVERIFY(*passDone);
        // The page came before the tables were emptied, so whatever the pass stored has to be gone
        // with the rest.
        QCOMPARE(rowsIn("patients"), 0);
    }

    void theServicesMayBeDroppedMidPass() {
        openReady();
        m_cloud->queuePullPage(pageOf("p-kept"));
        m_cloud->fault("GET", "/sync", CloudFault::held());
        const std::shared_ptr<bool> passDone = startPass();
        QTRY_COMPARE_WITH_TIMEOUT(pulls(), 1, 10000);
        // The services go while the pull is held, and the pass must neither end nor be cut off by
        // that.
        m_services.reset();
        QVERIFY(!*passDone);
        m_cloud->releaseHeld();
        // The pass ends on the client it kept; without a wipe its page is stored.
        QTRY_COMPARE_WITH_TIMEOUT(rowsIn("patients"), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(*passDone, 10000);
    }

    void theServicesMayBeDroppedRightAfterTheWipe() {
        openReady();
        test::waitFor(serving().serveCounter());
        m_cloud->queuePullPage(pageOf("p-late"));
        m_cloud->fault("GET", "/sync", CloudFault::held());
        const std::shared_ptr<bool> passDone = startPass();
        QTRY_COMPARE_WITH_TIMEOUT(pulls(), 1, 10000);
        const std::shared_ptr<bool> wipeDone = start(wipe().wipeForNewClinic());
        QTRY_VERIFY_WITH_TIMEOUT(wipeWaits(), 10000);
        // The same late page as in the test above, but the wipe is finished by its limit before
        // the services are dropped. What keeps the page out must therefore outlive the services
        // the wipe was asked of.
        f->scheduler.advance(ComputerWipe::kWipeWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(*wipeDone, 10000);
        m_services.reset();
        QVERIFY(!*passDone);
        m_cloud->releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(*passDone, 10000);
        QCOMPARE(rowsIn("patients"), 0);
        m_services = f->open();
        QCOMPARE(services().notReady(), app::NotReady::notActivated);
    }
};

QTEST_MAIN(ComputerWipeTest)
#include "test_computer_wipe.moc"
