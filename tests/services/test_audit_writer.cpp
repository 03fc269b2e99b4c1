// The audit writer: how a row is built from the caller's values and the audit context, that
// it is stored and queued as an "audit_log" change in its own transaction, and that a
// failing write leaves nothing behind.

#include "audit_fixture.h"
#include "services/audit.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace qv::db;
using namespace qv::services;

namespace {

// Checks the three ways to record an audit event: recordAudit in a transaction of its own,
// recordAuditQuietly, which swallows a failure, and recordAuditIn inside a caller's transaction.
// Each test makes a new AuditFixture, writes through it and reads back the audit rows and the
// outbox rows. The actor comes from the context passed in. The device is the given value, else the
// context's, else the default that initTestCase sets for the whole run.
const QString kThisComputer = "Doctor · windows · test-host · 9.9.9";
const QString kTablet = "Pharmacy · Counter 1 · via LAN";

using qv::test::AuditFixture;
using Text = std::optional<QString>;

// One request: awaits a database write of its own, then records its event under its own
// context.
QCoro::Task<void> request(AuditFixture* f, AuditContext context, QString action) {
    // This await lets the other request run before this one records its event. The key contains
    // the action, so two requests with different actions write different state.
    co_await f->db.writeState("test." + action, action, f->now);
    // The context is a by-value parameter, so the coroutine frame keeps its own copy across the
    // await above.
    co_await recordAudit(f->writes, context, action, f->now, QString("token"), "t1");
}

} // namespace

// Needed to put a context into a test data column and fetch it again.
Q_DECLARE_METATYPE(AuditContext)

class AuditWriterTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the tests. The rows that expect this computer's label depend on it, since
    // they pass no device of their own.
    void initTestCase() { AuditContext::setDefaultDevice(kThisComputer); }
    void init() { qv::test::useTestPaths(); }

    void rowFromValuesAndContext_data() {
        QTest::addColumn<AuditContext>("context");
        QTest::addColumn<Text>("device");
        QTest::addColumn<Text>("note");
        QTest::addColumn<Text>("storedActor");
        QTest::addColumn<Text>("storedDevice");
        QTest::addColumn<Text>("storedNote");
        const AuditContext tablet{QString("u-ctx"), kTablet};
        const AuditContext unpaired{QString("u-ctx"), std::nullopt};
        const QString long250 = QString(250, 'n');
        // 199 letters and an emoji of two UTF-16 units make 201 units before the tail, so a plain
        // cut at 200 would keep half of the emoji.
        const QString pairAt200 = QString(199, 'a') + QString::fromUtf8("😀") + "tail";
        QTest::newRow("no context: no actor, this computer")
            << AuditContext{} << Text() << Text() << Text() << Text(kThisComputer) << Text();
        QTest::newRow("context names actor and device")
            << tablet << Text() << Text() << Text("u-ctx") << Text(kTablet) << Text();
        // The given device beats the context's, and it is trimmed before it is stored.
        QTest::newRow("given device wins")
            << tablet << Text(" Desk 2 ") << Text() << Text("u-ctx") << Text("Desk 2") << Text();
        // A device of nothing but white space counts as not given, so the next choice is used
        // instead of storing an empty text.
        QTest::newRow("blank device: the context's")
            << tablet << Text(" \t ") << Text() << Text("u-ctx") << Text(kTablet) << Text();
        QTest::newRow("context without device: this computer")
            << unpaired << Text() << Text() << Text("u-ctx") << Text(kThisComputer) << Text();
        QTest::newRow("note of spaces: null")
            << AuditContext{} << Text() << Text("    ") << Text() << Text(kThisComputer) << Text();
        QTest::newRow("note trimmed") << AuditContext{} << Text() << Text("  edited \n") << Text()
                                      << Text(kThisComputer) << Text("edited");
        // Trimming has to come before the cut. Cutting the three spaces and 250 letters at 200
        // first would leave only 197 letters.
        QTest::newRow("note of 250: 200 after trimming") << AuditContext{} << Text() << Text("   " + long250 + "   ")
                                                         << Text() << Text(kThisComputer) << Text(QString(200, 'n'));
        // With its spaces the note has 202 characters and without them 200, so the limit is
        // inclusive and is measured after trimming.
        QTest::newRow("note of 200 after trimming kept")
            << AuditContext{} << Text() << Text(" " + QString(200, 'k') + " ") << Text() << Text(kThisComputer)
            << Text(QString(200, 'k'));
        // The cut falls back to 199 units, so the emoji is dropped whole.
        QTest::newRow("cut never splits a pair")
            << AuditContext{} << Text() << Text(pairAt200) << Text() << Text(kThisComputer) << Text(QString(199, 'a'));
        QTest::newRow("long device clipped")
            << AuditContext{} << Text(long250) << Text() << Text() << Text(QString(200, 'n')) << Text();
    }
    void rowFromValuesAndContext() {
        QFETCH(AuditContext, context);
        QFETCH(Text, device);
        QFETCH(Text, note);
        QFETCH(Text, storedActor);
        QFETCH(Text, storedDevice);
        QFETCH(Text, storedNote);
        AuditFixture f;
        qv::test::waitFor(recordAudit(f.writes, context, "patient.flag_added", 1234, QString("patient"), "t1", device,
                                      QString("ABC-000001"), note));
        const QList<ClinicalAuditLog> rows = f.auditRows();
        QCOMPARE(rows.size(), 1);
        const ClinicalAuditLog& row = rows.first();
        QCOMPARE(row.actorUserId, storedActor);
        QCOMPARE(row.device, storedDevice);
        QCOMPARE(row.note, storedNote);
        QCOMPARE(row.action, QString("patient.flag_added"));
        QCOMPARE(row.entity, Text("patient"));
        QCOMPARE(row.entityId, Text("ABC-000001"));
        QCOMPARE(row.tenantId, QString("t1"));
        QCOMPARE(row.at, 1234);
        // One time, 1234, is passed in and serves as both the time of the event and the time of
        // the row's last change.
        QCOMPARE(row.updatedAt, 1234);
        QCOMPARE(row.deletedAt, std::optional<qint64>());
        QCOMPARE(row.detail, std::optional<QByteArray>());
        QCOMPARE(row.syncSeq, 0);
    }

    void rowIsQueuedAsAnAuditChange() {
        AuditFixture f;
        qv::test::waitFor(recordAudit(f.writes, AuditContext{QString("u1"), kTablet}, "token.issued", 5000,
                                      QString("token"), "t1", std::nullopt, QString("#7"),
                                      QString("ALLERGY · CRITICAL")));
        // If no row was stored, value(0) gives a default row, so the comparisons below fail
        // instead of reading past the end of the list.
        const ClinicalAuditLog row = f.auditRows().value(0);
        const QList<OutboxData> outbox = f.outboxRows();
        QCOMPARE(outbox.size(), 1);
        // The outbox entity names the kind of change, audit_log, while the entity inside the
        // payload names what the event was about, here token.
        QCOMPARE(outbox[0].entity, QString("audit_log"));
        QCOMPARE(outbox[0].entityId, row.id);
        QCOMPARE(outbox[0].deletedAt, std::optional<qint64>());
        const QJsonObject payload = QJsonDocument::fromJson(outbox[0].payload.toUtf8()).object();
        QCOMPARE(payload.value("id").toString(), row.id);
        QCOMPARE(payload.value("tenantId").toString(), QString("t1"));
        QCOMPARE(payload.value("actorUserId").toString(), QString("u1"));
        QCOMPARE(payload.value("action").toString(), QString("token.issued"));
        QCOMPARE(payload.value("entity").toString(), QString("token"));
        QCOMPARE(payload.value("entityId").toString(), QString("#7"));
        QCOMPARE(payload.value("at").toInteger(), 5000);
        QCOMPARE(payload.value("device").toString(), kTablet);
        QCOMPARE(payload.value("note").toString(), QString("ALLERGY · CRITICAL"));
        // A detail that was not given is sent as an explicit null rather than left out of the
        // payload.
        QVERIFY(payload.contains("detail") && payload.value("detail").isNull());
        QVERIFY(!payload.contains("updatedAt"));
    }

    void rowsInOneMillisecondGetTheirOwnIds() {
        AuditFixture f;
        // Action, tenant and time are the same three times, so nothing but the id can tell the
        // rows apart.
        for (int i = 0; i < 3; ++i)
            qv::test::waitFor(recordAudit(f.writes, {}, "app.launched", 42, std::nullopt, "t1"));
        const QList<ClinicalAuditLog> rows = f.auditRows();
        QCOMPARE(rows.size(), 3);
        QSet<QString> ids;
        for (const ClinicalAuditLog& row : rows)
            ids << row.id;
        QCOMPARE(ids.size(), 3);
        // The form of a version 4 UUID in lower case without braces: the third group starts with 4
        // and the fourth with 8, 9, a or b.
        QVERIFY(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                    .match(rows[0].id)
                    .hasMatch());
    }

    // Two requests in progress at once, whose awaits interleave on the UI loop.
    void interleavedRequestsKeepTheirOwnContext() {
        AuditFixture f;
        // A QCoro task starts running when it is called, not when it is awaited, so both requests
        // are under way before the first wait below.
        QCoro::Task<void> first = request(&f, AuditContext{QString("u-asha"), kTablet}, "bill.paid");
        QCoro::Task<void> second = request(&f, AuditContext{QString("u-ravi"), std::nullopt}, "token.issued");
        // Both tasks hold a pointer to f, so both have to finish before the test ends and f is
        // destroyed.
        qv::test::waitFor(std::move(first));
        qv::test::waitFor(std::move(second));
        const QList<ClinicalAuditLog> rows = f.auditRows(); // ordered by action
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].action, QString("bill.paid"));
        QCOMPARE(rows[0].actorUserId, Text("u-asha"));
        QCOMPARE(rows[0].device, Text(kTablet));
        QCOMPARE(rows[1].action, QString("token.issued"));
        QCOMPARE(rows[1].actorUserId, Text("u-ravi"));
        // This request's context has no device, so the default is expected. The tablet's label
        // here would mean that the first request's context had leaked into it.
        QCOMPARE(rows[1].device, Text(kThisComputer));
    }

    void aFailingWriteLeavesNothingAndTheGuardDropsIt() {
        AuditFixture f;
        f.refuseAuditRows();
        QVERIFY_THROWS_EXCEPTION(SqliteError,
                                 qv::test::waitFor(recordAudit(f.writes, {}, "app.launched", 1, std::nullopt, "t1")));
        // Has to be set before the call that logs the warning. Qt Test fails the test if the
        // message never comes, so this also checks that the quiet variant reports the failure it
        // swallows.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("app.launched.*audit refused"));
        qv::test::waitFor(recordAuditQuietly(f.writes, {}, "app.launched", 1, std::nullopt, "t1"));
        QVERIFY(f.auditRows().isEmpty());
        // The outbox must be empty too, as a queued change without its audit row would send
        // something that this computer does not hold.
        QVERIFY(f.outboxRows().isEmpty());
    }

    // Inside a caller's transaction the row shares its fate.
    void rowInsideATransactionRollsBackWithIt() {
        AuditFixture f;
        const AuditContext tablet{QString("u1"), kTablet};
        // This run commits. Its audit row and its outbox row are the single ones expected at the
        // end.
        qv::test::waitFor(f.writes.run([tablet](qv::sync::SyncedTx& tx) {
            recordAuditIn(tx, tablet, "visit.signed", 10, QString("visit"), "t1");
        }));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, qv::test::waitFor(f.writes.run([](qv::sync::SyncedTx& tx) {
                                     recordAuditIn(tx, {}, "token.status_changed", 20, QString("token"), "t1");
                                     // Thrown after the row was added, so its absence below shows
                                     // a rollback and not a write that never started.
                                     throw std::runtime_error("signing failed");
                                 })));
        const QList<ClinicalAuditLog> rows = f.auditRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].action, QString("visit.signed"));
        QCOMPARE(rows[0].actorUserId, Text("u1"));
        QCOMPARE(rows[0].device, Text(kTablet));
        QCOMPARE(f.outboxRows().size(), 1);
    }
};

QTEST_GUILESS_MAIN(AuditWriterTest)
#include "test_audit_writer.moc"
