// This computer's own key/value store: reading, writing, clearing and dating keys, alone
// and inside a transaction, and the registry of keys.

#include "db/database.h"
#include "db/state_keys.h"
#include "support/test_support.h"

#include <QSignalSpy>
#include <QTest>

using namespace qv::db;

namespace {

// An error of the caller's own, thrown inside a transaction.
class AbandonedError : public std::runtime_error {
public:
    // A type of its own lets QVERIFY_THROWS_EXCEPTION tell the caller's error from one raised by
    // the database.
    AbandonedError()
        : std::runtime_error("abandoned") {}
};

// Joins the table sets of all recorded signals into one, reading the first argument of each
// emission. How many signals there were is lost, and an empty spy gives an empty set, so tests
// that care about the number compare spy.size() as well.
QSet<QString> reportedTables(const QSignalSpy& spy) {
    QSet<QString> tables;
    for (const QList<QVariant>& signal : spy)
        tables += signal.first().value<QSet<QString>>();
    return tables;
}

} // namespace

// Each test opens a database in a temporary folder of its own, so no rows pass from one test to
// another. The folder is declared before the database because locals are destroyed in reverse
// order: the database goes first, while its folder still exists. Write times are passed in as
// plain numbers, so expected dates can be compared exactly.
class DeviceStateTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function, and again before each data row of one.
    void init() { qv::test::useTestPaths(); }

    void aWrittenValueReadsBackAsItWasWritten_data() {
        QTest::addColumn<QString>("value");
        QTest::newRow("port") << "8443";
        QTest::newRow("empty text") << "";
        QTest::newRow("blank") << "  ";
        // The last sign lies outside the basic plane: two UTF-16 units in the QString, four bytes
        // in UTF-8. Cutting or counting by characters anywhere on the way would show here.
        QTest::newRow("non-ASCII") << QString::fromUtf8("डॉ. क्लिनिक 🏥");
        // A single quote would end an SQL string literal if the value were pasted into the
        // statement, so this row needs the value to be bound or escaped.
        QTest::newRow("JSON with quotes") << "[{\"id\":\"a'b\",\"n\":1}]";
        // Built from three parts because QString made from a C string stops at the first NUL:
        // "a\0b" would become just "a". The comparison then needs all three characters back.
        QTest::newRow("embedded NUL") << QString("a") + QChar(0) + "b";
        QTest::newRow("long") << QString(100000, 'x');
    }
    void aWrittenValueReadsBackAsItWasWritten() {
        QFETCH(QString, value);
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        qv::test::waitFor(db.writeState(stateKeys::kLanPort, value, 1000));
        const std::optional<QString> read = qv::test::waitFor(db.readState(stateKeys::kLanPort));
        QVERIFY(read.has_value()); // the empty text is a stored value, not nothing
        QCOMPARE(*read, value);
    }

    void aKeyNeverWrittenReadsAsNothing() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        QCOMPARE(qv::test::waitFor(db.readState(stateKeys::kDeviceToken)), std::optional<QString>());
        QCOMPARE(qv::test::waitFor(db.readStateAt()), std::optional<qint64>());
        // A key is matched exactly, not by case or prefix.
        qv::test::waitFor(db.writeState(stateKeys::kSyncQuarantine, "[]", 1));
        // The row written above is stored as "sync.quarantine". A lookup by LIKE would find it
        // under this spelling too, since SQLite's LIKE ignores ASCII case by default.
        QCOMPARE(qv::test::waitFor(db.readState("SYNC.QUARANTINE")), std::optional<QString>());
        QCOMPARE(qv::test::waitFor(db.readState("sync")), std::optional<QString>());
        // The table now holds a row, yet there is still no date, because only the sync cursor's
        // row counts.
        QCOMPARE(qv::test::waitFor(db.readStateAt()), std::optional<qint64>());
    }

    void aSecondWriteReplacesValueAndTime() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        qv::test::waitFor(db.writeState(stateKeys::kDeviceToken, "first", 1000));
        qv::test::waitFor(db.writeState(stateKeys::kDeviceToken, "second", 2000));
        qv::test::waitFor(db.writeState(stateKeys::kLanPort, "9000", 3000));

        // Selects the rows themselves, since readState() hands back a single value and could not
        // show a duplicate row for the key.
        const QList<DeviceStateData> rows =
            qv::test::waitFor(db.select(db.deviceState(), {db.deviceState().key.eq(QString(stateKeys::kDeviceToken))}));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().value, QString("second"));
        QCOMPARE(rows.first().updatedAt, 2000);
        // Three writes over two keys leave two rows: the second token write reused the first one's
        // row.
        QCOMPARE(qv::test::waitFor(db.select(db.deviceState())).size(), 2);
    }

    // Follows one date through the steps: nothing, 1000, still 1000 after another key is written
    // at 5000, 7000 with the new cursor, then nothing again.
    void readStateAtDatesTheSyncCursorOnly() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        QCOMPARE(qv::test::waitFor(db.readStateAt()), std::optional<qint64>());

        qv::test::waitFor(db.writeState(stateKeys::kSyncCursor, "0", 1000));
        QCOMPARE(qv::test::waitFor(db.readStateAt()), std::optional<qint64>(1000));
        // Other keys written later do not move it; a new cursor does, whatever its value.
        qv::test::waitFor(db.writeState(stateKeys::kSyncQuarantine, "[]", 5000));
        QCOMPARE(qv::test::waitFor(db.readStateAt()), std::optional<qint64>(1000));
        qv::test::waitFor(db.writeState(stateKeys::kSyncCursor, "not a number", 7000));
        QCOMPARE(qv::test::waitFor(db.readStateAt()), std::optional<qint64>(7000));

        qv::test::waitFor(db.clearState(stateKeys::kSyncCursor));
        // The date lives in the cursor's own row and goes with it. The answer falls back to
        // nothing, not to zero and not to the 5000 of the quarantine row that is still there.
        QCOMPARE(qv::test::waitFor(db.readStateAt()), std::optional<qint64>());
    }

    void clearingRemovesOnlyItsKeyAndAMissingKeyIsNoError() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        qv::test::waitFor(db.writeState(stateKeys::kClinicCode, "ABC", 1));
        qv::test::waitFor(db.writeState(stateKeys::kClinicName, "Clinic", 1));

        // Attached after the two writes above, so their notices are not counted and the spy starts
        // at zero.
        QSignalSpy spy(&db, &ClinicDatabase::tablesChanged);
        qv::test::waitFor(db.clearState(stateKeys::kClinicTenantId)); // never written
        QCOMPARE(spy.size(), 0);                                      // nothing changed, nothing reported
        qv::test::waitFor(db.clearState(stateKeys::kClinicCode));
        QCOMPARE(reportedTables(spy), QSet<QString>{"device_state"});
        qv::test::waitFor(db.clearState(stateKeys::kClinicCode)); // again: already gone
        // Still the one notice from the clear that removed a row; the repeated clear added none.
        QCOMPARE(spy.size(), 1);

        QCOMPARE(qv::test::waitFor(db.readState(stateKeys::kClinicCode)), std::optional<QString>());
        QCOMPARE(qv::test::waitFor(db.readState(stateKeys::kClinicName)), std::optional<QString>("Clinic"));
    }

    void everyWriteReportsTheTable() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        TableWatch watch(db, {"device_state"});
        QSignalSpy spy(&watch, &TableWatch::changed);
        qv::test::waitFor(db.writeState(stateKeys::kLanPort, "8443", 1));
        QCOMPARE(spy.size(), 1);
        // Writing the same value again still reports: the row was written.
        qv::test::waitFor(db.writeState(stateKeys::kLanPort, "8443", 1));
        QCOMPARE(spy.size(), 2);
        qv::test::waitFor(db.readState(stateKeys::kLanPort));
        qv::test::waitFor(db.readStateAt());
        // The two reads leave the count at 2. If reads were reported, a view that reloads on every
        // change would set itself off without end.
        QCOMPARE(spy.size(), 2);
    }

    void insideATransactionTheOperationsJoinIt() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        qv::test::waitFor(db.writeState(stateKeys::kSyncCursor, "10", 1000));
        // The free functions used inside a transaction take the table as an argument. The lambdas
        // carry this pointer, which stays good because db outlives both awaited transactions.
        const DeviceStateTable* state = &db.deviceState();

        // A page that fails takes its cursor with it; inside, its own writes were visible.
        struct Seen {
            std::optional<QString> value;
            std::optional<qint64> at;
            std::optional<QString> afterClear;
        };
        // The first transaction ends by throwing and so can return nothing. What it read is kept
        // in this object, shared between the lambda and the test, and outlives the rollback.
        auto seen = std::make_shared<Seen>();
        // Inside, the cursor goes from 10 to 20, is cleared, and is set to 30 before the throw.
        // Each read must see the step just before it, and the exception must reach the waiting
        // caller with its own type.
        QVERIFY_THROWS_EXCEPTION(AbandonedError, qv::test::waitFor(db.transaction([state, seen](Transaction& tx) {
                                     writeState(tx, *state, stateKeys::kSyncCursor, "20", 2000);
                                     seen->value = readState(tx, *state, stateKeys::kSyncCursor);
                                     seen->at = readStateAt(tx, *state);
                                     clearState(tx, *state, stateKeys::kSyncCursor);
                                     seen->afterClear = readState(tx, *state, stateKeys::kSyncCursor);
                                     writeState(tx, *state, stateKeys::kSyncCursor, "30", 3000);
                                     throw AbandonedError();
                                 })));
        QCOMPARE(seen->value, std::optional<QString>("20"));
        QCOMPARE(seen->at, std::optional<qint64>(2000));
        QCOMPARE(seen->afterClear, std::optional<QString>());
        // Value and time are both back at the state before the transaction, 10 at 1000: neither 20
        // nor 30 was kept, nor the clear between them.
        QCOMPARE(qv::test::waitFor(db.readState(stateKeys::kSyncCursor)), std::optional<QString>("10"));
        QCOMPARE(qv::test::waitFor(db.readStateAt()), std::optional<qint64>(1000));

        // One that commits keeps it, and its caller gets what it read inside.
        const std::optional<QString> committed = qv::test::waitFor(db.transaction([state](Transaction& tx) {
            writeState(tx, *state, stateKeys::kSyncCursor, "40", 4000);
            return readState(tx, *state, stateKeys::kSyncCursor);
        }));
        QCOMPARE(committed, std::optional<QString>("40"));
        QCOMPARE(qv::test::waitFor(db.readStateAt()), std::optional<qint64>(4000));
    }

    void abandoningOnboardingRemovesTheSetupKeysOnly() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        for (const QLatin1StringView key : stateKeys::kAll)
            qv::test::waitFor(db.writeState(key, "v", 1));
        for (const QLatin1StringView key : stateKeys::kPendingSetup)
            qv::test::waitFor(db.clearState(key));

        for (const QLatin1StringView key : stateKeys::kAll) {
            // Judged by the name's prefix and not by membership in kPendingSetup, so a "setup."
            // key left out of that list is found here as a survivor. "onboarding.pairingPending"
            // lacks the prefix and has to stay.
            const bool setup = key.startsWith(QLatin1StringView("setup."));
            QCOMPARE(qv::test::waitFor(db.readState(key)).has_value(), !setup);
        }
    }

    void eachKeyIsStoredUnderItsOwnName_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored");
        // The names are spelled out as literals, so a changed constant disagrees with its row
        // instead of changing both sides at once.
        const QList<std::pair<QLatin1StringView, const char*>> keys{
            {stateKeys::kClinicTenantId, "clinic.tenantId"},
            {stateKeys::kClinicCode, "clinic.code"},
            {stateKeys::kClinicName, "clinic.name"},
            {stateKeys::kLanPort, "lan.port"},
            {stateKeys::kDeviceSecret, "device.secret"},
            {stateKeys::kSessionSecret, "session.secret"},
            {stateKeys::kDeviceToken, "device.token"},
            {stateKeys::kDeviceFingerprint, "device.fingerprint"},
            {stateKeys::kDeviceRootSecret, "device.rootSecret"},
            {stateKeys::kSetupPendingTenantId, "setup.pendingTenantId"},
            {stateKeys::kSetupPendingClinicName, "setup.pendingClinicName"},
            {stateKeys::kSetupPendingClinicCode, "setup.pendingClinicCode"},
            {stateKeys::kSetupPendingEmail, "setup.pendingEmail"},
            {stateKeys::kSetupPendingRejoin, "setup.pendingRejoin"},
            {stateKeys::kSetupCodeAccepted, "setup.codeAccepted"},
            {stateKeys::kOnboardingPairingPending, "onboarding.pairingPending"},
            {stateKeys::kAuthResetGranted, "auth.resetGranted"},
            {stateKeys::kAuthResetGrantedAt, "auth.resetGrantedAt"},
            {stateKeys::kAuthCollectedResets, "auth.collectedResets"},
            {stateKeys::kAuthDeskRefusals, "auth.deskRefusals"},
            {stateKeys::kSyncCursor, "sync.cursor"},
            {stateKeys::kSyncQuarantine, "sync.quarantine"},
            {stateKeys::kSyncQuarantineLost, "sync.quarantine.lost"},
            {stateKeys::kSyncQuarantineReason, "sync.quarantine.reason"},
            {stateKeys::kOutboxRetriedRefusedFor, "outbox.retriedRefusedFor"},
            {stateKeys::kRepairDispenseMarksV1, "repair.dispenseMarks.v1"},
            {stateKeys::kAuditDiagnosticsPrunedAt, "audit.diagnostics.prunedAt"},
        };
        // A key added to kAll but not to this list makes the sizes differ. With the membership
        // check made for each row, the list and the registry cannot drift apart.
        QCOMPARE(qsizetype(keys.size()), qsizetype(stateKeys::kAll.size()));
        // The stored name doubles as the row's tag, so a failure names the key concerned.
        for (const auto& [key, stored] : keys)
            QTest::newRow(stored) << QString(key) << QString::fromLatin1(stored);
    }
    void eachKeyIsStoredUnderItsOwnName() {
        QFETCH(QString, key);
        QFETCH(QString, stored);
        // Other builds and other subsystems read these rows by these exact names.
        QCOMPARE(key, stored);
        // The bytes from toLatin1() live until the end of the full expression, long enough for the
        // search. A view of them kept in a variable would dangle.
        QVERIFY(std::find(stateKeys::kAll.begin(), stateKeys::kAll.end(), QLatin1StringView(key.toLatin1())) !=
                stateKeys::kAll.end());
    }

    void theRegistryNamesEachKeyOnce() {
        QSet<QString> seen;
        int setupKeys = 0;
        for (const QLatin1StringView key : stateKeys::kAll) {
            QVERIFY2(!seen.contains(key), key.data());
            seen << key;
            // Requires a dot inside the name: "clinic.code" passes, while "clinic", ".code" and
            // "clinic." fail.
            QVERIFY2(key.contains('.') && !key.startsWith('.') && !key.endsWith('.'), key.data());
            setupKeys += key.startsWith(QLatin1StringView("setup.")) ? 1 : 0;
        }
        // A "setup." key added to kAll but not to kPendingSetup makes these counts differ; such a
        // key would outlive an abandoned onboarding.
        QCOMPARE(setupKeys, int(stateKeys::kPendingSetup.size()));
        for (const QLatin1StringView key : stateKeys::kPendingSetup)
            QVERIFY(seen.contains(key));
        QCOMPARE(QString(stateKeys::kSyncCursor), QString("sync.cursor"));
        QCOMPARE(QString(stateKeys::kRepairDispenseMarksV1), QString("repair.dispenseMarks.v1"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include below it is
// required because a Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(DeviceStateTest)
#include "test_device_state.moc"
