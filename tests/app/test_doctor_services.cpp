// The composition root: its three outcomes and what each holds, damaged or unreachable
// keys, the once-per-version retry of refused changes, the device label, sync notes as
// audit rows, the launch event and the status values.

#include "app_fixture.h"
#include "support/silent_entries.h"

#include "db/state_keys.h"
#include "services/audit_context.h"
#include "services/reception/counter.h"
#include "services/staff_service.h"
#include "support/fake_cloud.h"
#include "sync/setup_service.h"

#include <QElapsedTimer>
#include <QPromise>
#include <QSignalSpy>
#include <QtTest>
#include <qcorofuture.h>

using namespace qv;
using namespace qv::app;
using qv::test::AppFixture;
namespace stateKeys = qv::db::stateKeys;

namespace {

// Composes the doctor's services over a temporary database and checks what the composition holds
// for the state it found there. The tests prepare the database, the keys and the host or cloud
// settings on an AppFixture first, because open() reads them while it composes. They then compare
// the not-ready reason with the services present, and read the database back to see what the start
// wrote. State lasts in the fixture's database between two opens, which is how the
// once-per-version rule is tested. kVersion has to equal the version the fixture composes with,
// since it is compared with the marker that open() stores.
const QString kVersion = QStringLiteral("2.1.72");

// A credential store that cannot be reached.
class UnreachableEntries : public keystore::CredentialEntries {
public:
    // Only reading fails here. Writing and deleting finish quietly, so a failed outcome with these
    // entries can come only from a read.
    QCoro::Task<std::optional<QString>> readEntry(QString) override {
        throw keystore::CredentialStoreError(QStringLiteral("The credential store could not read: no answer"), 1);
        // Never reached, but a co_return in the body is what makes this function a coroutine. The
        // exception is then kept in the task and thrown where the task is awaited, as a real
        // store's failure would be, instead of at the call.
        co_return std::nullopt;
    }
    QCoro::Task<void> writeEntry(QString, QString) override { co_return; }
    QCoro::Task<void> deleteEntry(QString) override { co_return; }
};

using qv::test::SilentEntries;

// A failed QVERIFY returns from this helper only, not from the test that called it. The failure is
// still recorded, but the calling test runs on, so nothing after the call may rely on these checks
// having passed.
void verifyNoClinicServices(const DoctorServices& services) {
    QVERIFY(!services.keys());
    QVERIFY(!services.sync());
    QVERIFY(!services.writes());
    QVERIFY(!services.reception());
    QVERIFY(!services.settings());
    QVERIFY(!services.pairing());
    QVERIFY(!services.receipts());
    QVERIFY(!services.staff());
    QVERIFY(!services.consultation());
    QVERIFY(!services.patientFlags());
    // The schedule exists even without a clinic, so it is read without a null check. It must then
    // hold its resting values: nothing pending and no pull time.
    QCOMPARE(services.schedule().pendingCount(), 0);
    QCOMPARE(services.schedule().lastPulledAt(), std::nullopt);
    QVERIFY(!services.pairingPending());
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and calls a slot once for each
// row of the function with the same name ending in _data. The class has no fields: each test
// builds its own fixture, so no test depends on the rows another one left.
class DoctorServicesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qv::test::useTestPaths(); }

    void aFreshDatabaseIsNotActivated() {
        AppFixture f;
        const auto services = f.open();
        QCOMPARE(services->notReady(), NotReady::notActivated);
        // The dereference is sound because the comparison above returns from the test when there
        // is no reason to read.
        QCOMPARE(notReadyText(*services->notReady()), QStringLiteral("NotReady.notActivated"));
        QCOMPARE(services->identity(), std::nullopt);
        QCOMPARE(services->keyProblem(), std::nullopt);
        verifyNoClinicServices(*services);
        // The composition works on the caller's database and key store themselves, not on copies,
        // hence the compared addresses. The fixture must therefore outlive the services; declaring
        // it first ensures that, as locals are destroyed in reverse order.
        QCOMPARE(&services->db(), &f.db);
        QCOMPARE(&services->keyStore(), f.keyStore.get());
        QCOMPARE(qv::test::waitFor(services->setup().stage()), sync::SetupStage::fresh);
        // Only the version marker is written; no secret is made for a clinic that is not there.
        QCOMPARE(f.readState(stateKeys::kOutboxRetriedRefusedFor), kVersion);
        QCOMPARE(f.readState(stateKeys::kDeviceSecret), std::nullopt);
        QCOMPARE(f.readState(stateKeys::kRepairDispenseMarksV1), std::nullopt);
    }

    void anIdentityWithoutKeysHasNoClinicalKeys() {
        AppFixture f;
        f.saveIdentity();
        const auto services = f.open();
        QCOMPARE(services->notReady(), NotReady::noClinicalKeys);
        QCOMPARE(services->identity(), qv::test::kClinic);
        // Keys that were simply never stored are not a problem to report. The reason is the same
        // as for damaged keys, and only keyProblem() tells the two cases apart.
        QCOMPARE(services->keyProblem(), std::nullopt);
        verifyNoClinicServices(*services);
    }

    void damagedOrUnreachableKeysHaveNoClinicalKeys_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("unreachable");
        QTest::newRow("data entry not base64") << "data"
                                               << "not a key at all" << false;
        // Sixteen bytes encode to 24 valid base64 characters, so unlike the row above, this value
        // decodes and can be refused only for its length.
        QTest::newRow("data entry too short") << "data" << QString::fromLatin1(QByteArray(16, 'x').toBase64()) << false;
        QTest::newRow("index entry empty") << "index" << QString() << false;
        // The label and value are not used in this row: the flag replaces the whole store instead
        // of overwriting one entry.
        QTest::newRow("credential store does not answer") << QString() << QString() << true;
    }
    void damagedOrUnreachableKeysHaveNoClinicalKeys() {
        QFETCH(QString, label);
        QFETCH(QString, value);
        QFETCH(bool, unreachable);
        AppFixture f;
        // The clinic is made complete first, so that the one entry overwritten below, or the
        // replaced store, is the only possible cause of the outcome.
        f.makeReady();
        if (!unreachable)
            f.keyStore->memory().values()[keystore::clinicalEntryName(qv::test::kClinic.tenantId, label)] = value;
        DoctorEnvironment environment = f.environment();
        if (unreachable)
            environment.keyStore =
                std::make_shared<keystore::EntryClinicalKeyStore>(std::make_shared<UnreachableEntries>());

        // Declared outside the try block because the checks after it still need the composition.
        std::unique_ptr<DoctorServices> services;
        try {
            // Bad keys must not make open() throw. They come back as a composition that is not
            // ready, and an exception here is turned into a failure that shows its message.
            services = qv::test::waitFor(DoctorServices::open(f.db, environment));
        } catch (const std::exception& e) {
            QFAIL(qPrintable(QStringLiteral("open failed: ") + QString::fromUtf8(e.what())));
        }
        QCOMPARE(services->notReady(), NotReady::noClinicalKeys);
        QCOMPARE(services->identity(), qv::test::kClinic);
        QVERIFY(services->keyProblem());
        QVERIFY(!services->keyProblem()->isEmpty());
        verifyNoClinicServices(*services);
    }

    // A store that never answers holds the start up only for its time limit: the clinic waits
    // for its keys, and the key-recovery page is given the sentence saying why.
    void aSilentCredentialStoreIsNoClinicalKeysWithItsSentence() {
        AppFixture f;
        f.makeReady();
        auto entries = std::make_shared<SilentEntries>();
        DoctorEnvironment environment = f.environment();
        // The limit is cut to 100 ms so that the test need not sit through a longer wait.
        environment.keyStore =
            std::make_shared<keystore::EntryClinicalKeyStore>(entries, std::chrono::milliseconds(100));
        QElapsedTimer clock;
        clock.start();
        const auto services = qv::test::waitFor(DoctorServices::open(f.db, environment));
        // The bound is far above the 100 ms limit, so a slow machine does not fail the test while
        // a start that hangs on the store still does. The measured time is printed on failure.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(services->notReady(), NotReady::noClinicalKeys);
        // The first comparison ties the sentence to the error type, and the next one pins its
        // opening words, so a changed wording is noticed even though both sides of this one would
        // change together.
        QCOMPARE(services->keyProblem(), std::optional(keystore::CredentialStoreSilentError().message()));
        QVERIFY(services->keyProblem()->startsWith(QStringLiteral("No credential store answered on this computer")));
        verifyNoClinicServices(*services);
        // The reads that were given up on are still suspended. They are let go and waited for, and
        // the event loop gets another 20 ms, so that they end before the objects of this test are
        // destroyed.
        entries->release();
        QTRY_COMPARE(entries->ended, entries->calls);
        QTest::qWait(20);
    }

    void aReadyClinicHoldsEveryService() {
        AppFixture f;
        f.makeReady();
        // Marked as retried already, so the refused row stays refused.
        f.writeState(stateKeys::kOutboxRetriedRefusedFor, kVersion);
        f.queueChange(QStringLiteral("p1"));
        // A refused change does not count as pending: of the three queued here, p1 and p3 make the
        // count of 2 checked below.
        f.queueChange(QStringLiteral("p2"), QStringLiteral("refused: NAME_REQUIRED"), 2);
        f.queueChange(QStringLiteral("p3"));
        // The last argument is the time of the stored row. lastPulledAt() must return that time,
        // 1'699'000'000'000, and not the cursor value 41.
        f.writeState(stateKeys::kSyncCursor, QStringLiteral("41"), 1'699'000'000'000);

        const auto services = f.open();
        QCOMPARE(services->notReady(), std::nullopt);
        QCOMPARE(services->identity(), qv::test::kClinic);
        QVERIFY(services->keys());
        QCOMPARE(services->keys()->dataKey(), qv::test::clinicKeys().dataKey());
        QVERIFY(services->sync());
        QVERIFY(services->writes());
        QVERIFY(services->reception());
        QCOMPARE(services->reception()->clinicName(), qv::test::kClinic.name);
        QCOMPARE(services->reception()->clinicCode(), qv::test::kClinic.code);
        QVERIFY(services->settings());
        QVERIFY(services->pairing());
        QVERIFY(services->receipts());
        QVERIFY(services->staff());
        QVERIFY(services->consultation());
        QVERIFY(services->patientFlags());
        QCOMPARE(services->schedule().pendingCount(), 2);
        QCOMPARE(services->schedule().lastPulledAt(), std::optional<qint64>(1'699'000'000'000));
        // The pull time is recovered from the database, but the report and the time of the last
        // sync are not: they stay empty after a start, even with a stored cursor.
        QCOMPARE(services->schedule().lastReport(), std::nullopt);
        QCOMPARE(services->schedule().lastSyncAt(), std::nullopt);
        QCOMPARE(services->schedule().heldRows(), 0);
        // The pairing service's key was made and kept; the one-off repair is left to the
        // upkeep, which runs once it is started and only once per composition.
        QVERIFY(f.readState(stateKeys::kDeviceSecret));
        QCOMPARE(f.readState(stateKeys::kRepairDispenseMarksV1), std::nullopt);
        QVERIFY(!services->upkeepRunning());
        services->startUpkeep();
        // Checked before the event loop runs again, so the upkeep must still be under way when
        // startUpkeep() returns. The wait on the next line then lets it finish.
        QVERIFY(services->upkeepRunning());
        QTRY_VERIFY(!services->upkeepRunning());
        QCOMPARE(f.readState(stateKeys::kRepairDispenseMarksV1), std::optional(QStringLiteral("done")));
        services->startUpkeep();
        // Directly after the first call the same check was true, so false here shows that the
        // second call started nothing.
        QVERIFY(!services->upkeepRunning());
        // The staff service reads the clinic's (empty) accounts through its own keys.
        QVERIFY(qv::test::waitFor(services->staff()->list()).isEmpty());
    }

    void pairingPendingOnlyForExactlyYes_data() {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<bool>("pending");
        QTest::newRow("yes") << std::optional<QString>(QStringLiteral("yes")) << true;
        QTest::newRow("YES") << std::optional<QString>(QStringLiteral("YES")) << false;
        QTest::newRow("no") << std::optional<QString>(QStringLiteral("no")) << false;
        // The stored text is compared as it stands, without trimming and, as the YES row shows,
        // without ignoring case.
        QTest::newRow("yes with a blank") << std::optional<QString>(QStringLiteral("yes ")) << false;
        QTest::newRow("empty") << std::optional<QString>(QString()) << false;
        // No row is written at all here, unlike the case above, where a row exists with an empty
        // value.
        QTest::newRow("absent") << std::optional<QString>() << false;
    }
    void pairingPendingOnlyForExactlyYes() {
        QFETCH(std::optional<QString>, stored);
        QFETCH(bool, pending);
        AppFixture f;
        f.makeReady();
        if (stored)
            f.writeState(stateKeys::kOnboardingPairingPending, *stored);
        const auto services = f.open();
        QCOMPARE(services->pairingPending(), pending);
        // Never stored: no cursor time.
        QCOMPARE(services->schedule().lastPulledAt(), std::nullopt);
    }

    void refusedChangesAreRetriedOncePerVersion_data() {
        QTest::addColumn<std::optional<QString>>("marker");
        QTest::addColumn<bool>("cleared");
        QTest::newRow("never retried") << std::optional<QString>() << true;
        // The marker holds a version, not a yes or no: 2.1.71 differs from the running 2.1.72, so
        // the refused change gets another chance.
        QTest::newRow("retried for an older version") << std::optional<QString>(QStringLiteral("2.1.71")) << true;
        QTest::newRow("retried for this version") << std::optional<QString>(kVersion) << false;
    }
    void refusedChangesAreRetriedOncePerVersion() {
        QFETCH(std::optional<QString>, marker);
        QFETCH(bool, cleared);
        AppFixture f;
        if (marker)
            f.writeState(stateKeys::kOutboxRetriedRefusedFor, *marker);
        f.queueChange(QStringLiteral("p1"), QStringLiteral("refused: TOO_OLD"), 3);
        f.queueChange(QStringLiteral("p2"));
        // The composition is dropped at once, so the refusals must have been cleared and the
        // marker written by the time open() has finished.
        f.open();
        QList<db::OutboxData> rows = f.outbox();
        QCOMPARE(rows.size(), 2);
        // Clearing a refusal removes only the error. The 3 attempts are kept in every case, and
        // p2, which was never refused, is left as it was.
        QCOMPARE(rows[0].lastError.has_value(), !cleared);
        QCOMPARE(rows[0].attempts, 3);
        QCOMPARE(rows[1].lastError, std::nullopt);
        QCOMPARE(rows[1].attempts, 0);
        QCOMPARE(f.readState(stateKeys::kOutboxRetriedRefusedFor), kVersion);

        // A refusal after this start waits for the next version: the second open keeps it.
        f.queueChange(QStringLiteral("p3"), QStringLiteral("refused: STILL_TOO_OLD"), 1);
        f.open();
        rows = f.outbox();
        QCOMPARE(rows[2].lastError, std::optional<QString>(QStringLiteral("refused: STILL_TOO_OLD")));
        QCOMPARE(rows[2].attempts, 1);
        // The second open finds the marker equal to its own version, so p1 stays as the first open
        // left it: cleared in the first two cases, still refused in the third.
        QCOMPARE(rows[0].lastError.has_value(), !cleared);
    }

    void theDeviceLabelNamesTheHost_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("label");
        QTest::newRow("host name") << "Reception PC"
                                   << "Doctor \u00b7 windows \u00b7 Reception PC \u00b7 2.1.72";
        // Without a host name its separator goes too, leaving three parts and no doubled dot.
        QTest::newRow("no host name") << ""
                                      << "Doctor \u00b7 windows \u00b7 2.1.72";
    }
    void theDeviceLabelNamesTheHost() {
        QFETCH(QString, host);
        QFETCH(QString, label);
        AppFixture f;
        f.hostName = host;
        // The clinic was never made ready, so the label does not depend on an activation.
        const auto services = f.open();
        QCOMPARE(services->deviceLabel(), label);
        // Composing also sets the default device of the audit context. It is read without an
        // object, so it is shared by the whole process and not held by one composition.
        QCOMPARE(services::AuditContext::defaultDevice(), label);
    }

    // The sync client's notes become audit rows without an actor, and its requests carry
    // the label as the device name.
    void syncNotesBecomeAuditRows() {
        // Declared before the fixture and the services, so the server is still there while they
        // are being destroyed.
        qv::test::FakeCloud cloud;
        cloud.answer("GET", "/sync", {500, R"({"message":"down for maintenance"})"});
        AppFixture f;
        f.cloudUrl = cloud.baseUrl();
        // The curved apostrophe, like the middle dots in the label, lies outside ASCII, so this
        // name tests the encoding of the header as well as its content.
        f.hostName = QStringLiteral("Dr Mehta’s desk");
        f.makeReady();
        const auto services = f.open();
        const QString label = QStringLiteral("Doctor \u00b7 windows \u00b7 Dr Mehta’s desk \u00b7 2.1.72");

        const sync::SyncReport report = qv::test::waitFor(services->sync()->syncOnce());
        // A failed sync is returned as a report with its error set. It does not throw, so a caller
        // has to look at the report.
        QVERIFY(report.error);

        const auto pull = cloud.lastRequest("GET", "/sync");
        QVERIFY(pull);
        // Sent URI-encoded; the stand-in's HTTP server decodes header values as it reads them.
        QCOMPARE(pull->header("x-device-name"), label.toUtf8());
        QCOMPARE(pull->header("x-tenant-id"), QByteArray("tenant-1"));

        const QList<db::ClinicalAuditLog> rows = f.auditRows();
        QCOMPARE(rows.size(), 1);
        const db::ClinicalAuditLog& row = rows.first();
        QCOMPARE(row.action, QStringLiteral("sync.failed"));
        QCOMPARE(row.entity, std::nullopt);
        QCOMPARE(row.entityId, std::nullopt);
        QCOMPARE(row.actorUserId, std::nullopt);
        QCOMPARE(row.device, std::optional<QString>(label));
        QCOMPARE(row.tenantId, qv::test::kClinic.tenantId);
        // The time comes from the fixture's scheduler, not from the system clock, which is why an
        // exact comparison holds.
        QCOMPARE(row.at, f.scheduler.now());
        QVERIFY(row.note && row.note->contains(QStringLiteral("500")));
        // The row travels to the cloud like any other.
        QCOMPARE(f.outbox().last().entity, QStringLiteral("audit_log"));
    }

    void theLaunchIsRecordedOnlyForAReadyClinic() {
        AppFixture f;
        const auto notActivated = f.open();
        // Calling this without a clinic is allowed and must write nothing.
        notActivated->recordLaunch();
        qv::test::settleJobs(f.db);
        // A row that should not appear cannot be waited for, so the queued jobs are settled and a
        // late write gets 50 ms to show itself before the log is checked.
        QTest::qWait(50);
        QVERIFY(f.auditRows().isEmpty());

        f.makeReady();
        // Becoming ready takes a new composition: the keys and identity saved just above are
        // picked up by this second open() on the same database.
        const auto ready = f.open();
        ready->recordLaunch();
        QTRY_COMPARE(f.auditRows().size(), 1);
        const db::ClinicalAuditLog row = f.auditRows().first();
        QCOMPARE(row.action, QStringLiteral("app.launched"));
        QCOMPARE(row.entity, std::nullopt);
        QCOMPARE(row.actorUserId, std::nullopt);
        QCOMPARE(row.device, std::optional<QString>(ready->deviceLabel()));
    }

    void aFailingRepairDoesNotStopTheStart() {
        AppFixture f;
        f.makeReady();
        // The trigger aborts only the insert of the repair's own marker. Other keys can still be
        // written to device_state, so open() itself succeeds and just the upkeep fails.
        qv::test::waitFor(f.db.rawStatement(
            QStringLiteral("CREATE TRIGGER refuse_marker BEFORE INSERT ON device_state WHEN NEW.key = "
                           "'repair.dispenseMarks.v1' BEGIN SELECT RAISE(ABORT, 'marker refused'); END")));
        const auto services = f.open();
        QCOMPARE(services->notReady(), std::nullopt);
        QVERIFY(services->patientFlags());
        services->startUpkeep();
        // A failed upkeep must still end its running state, or this wait would time out. The
        // missing marker below shows that the repair was not recorded as done.
        QTRY_VERIFY(!services->upkeepRunning());
        QCOMPARE(f.readState(stateKeys::kRepairDispenseMarksV1), std::nullopt);
        // The services go on working after it.
        QVERIFY(qv::test::waitFor(services->staff()->list()).isEmpty());
    }

    // A clinic that is not ready has nothing to repair: the upkeep never starts.
    void theUpkeepNeedsAReadyClinic() {
        AppFixture f;
        f.saveIdentity();
        const auto services = f.open();
        services->startUpkeep();
        QVERIFY(!services->upkeepRunning());
        QCOMPARE(f.readState(stateKeys::kRepairDispenseMarksV1), std::nullopt);
    }

    void aDatabaseThatCannotOpenFailsTheComposition() {
        qv::test::TempFolder folder;
        // A folder where the file should be: SQLite cannot open it.
        QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("clinic.sqlite")));
        db::ClinicDatabase database(folder.file(QStringLiteral("clinic.sqlite")));
        AppFixture f;
        // A database that cannot be opened is thrown to the caller, unlike missing or damaged
        // keys, which give a composition with a not-ready reason. The environment comes from a
        // sound fixture, so the database alone is at fault.
        QVERIFY_THROWS_EXCEPTION(std::exception, qv::test::waitFor(DoctorServices::open(database, f.environment())));
    }

    void statusValuesNotifyOnlyOnChange() {
        AppFixture f;
        const auto services = f.open();
        // The spies are attached before the first setter is called, so they count every signal
        // from the starting values onwards.
        QSignalSpy report(&services->schedule(), &SyncSchedule::lastReportChanged);
        QSignalSpy pulled(&services->schedule(), &SyncSchedule::lastPulledAtChanged);
        QSignalSpy pending(&services->schedule(), &SyncSchedule::pendingCountChanged);
        QSignalSpy synced(&services->schedule(), &SyncSchedule::lastSyncAtChanged);
        QSignalSpy held(&services->schedule(), &SyncSchedule::heldRowsChanged);

        sync::SyncReport first{.applied = 2, .cursor = 10, .head = 12, .error = std::nullopt, .pending = 1};
        services->schedule().setLastReport(first);
        services->schedule().setLastReport(first);
        sync::SyncReport failed = first;
        failed.error = QStringLiteral("pull failed: 500");
        services->schedule().setLastReport(failed);
        // Three calls give two signals: the repeated report is equal and stays silent, while the
        // last differs only in its error, so the error must be part of the comparison.
        QCOMPARE(report.size(), 2);
        QCOMPARE(services->schedule().lastReport(), std::optional<sync::SyncReport>(failed));

        // Already empty, so this is silent. The first 5 notifies and the second does not, which
        // gives 1.
        services->schedule().setLastPulledAt(std::nullopt);
        services->schedule().setLastPulledAt(5);
        services->schedule().setLastPulledAt(5);
        QCOMPARE(pulled.size(), 1);
        // The count starts at 0, so of 0, 3, 3, 0 only the first 3 and the final 0 are changes,
        // which gives 2.
        services->schedule().setPendingCount(0);
        services->schedule().setPendingCount(3);
        services->schedule().setPendingCount(3);
        services->schedule().setPendingCount(0);
        QCOMPARE(pending.size(), 2);
        services->schedule().setLastSyncAt(7);
        services->schedule().setLastSyncAt(7);
        QCOMPARE(synced.size(), 1);
        services->schedule().setHeldRows(0);
        services->schedule().setHeldRows(4);
        QCOMPARE(held.size(), 1);
        QCOMPARE(services->schedule().heldRows(), 4);
    }
};

// Starts the tests with a core application and no GUI. The waits above still need its event loop.
QTEST_GUILESS_MAIN(DoctorServicesTest)
#include "test_doctor_services.moc"
