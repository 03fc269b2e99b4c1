// The pull against the stand-in cloud on loopback: pages and their cursor, the conflict
// rule of the appliers, held changes and the quarantine.

#include "db/database.h"
#include "db/state_keys.h"
#include "support/fake_cloud.h"
#include "support/test_support.h"
#include "sync/appliers.h"
#include "sync/sync_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <memory>

using namespace qv::db;
using namespace qv::sync;

namespace {

constexpr qint64 kStart = 1765700000000LL;

// Gives a change whose row has the columns a patient needs to be stored, but no id or updatedAt in
// the row itself: those sit on the change. Sealed columns appear in both forms a payload may use,
// $b64 text (AAE= is the bytes 00 01) and a list of byte values.
QJsonObject patientChange(const QString& id, qint64 updatedAt, QJsonObject extra = {}) {
    QJsonObject row{{"tenantId", "tenant-1"}, {"sequence", 1},
                    {"patientCode", "QV-1"},  {"mobile", QJsonObject{{"$b64", "AAE="}}},
                    {"mobileBi", "bi"},       {"name", QJsonArray{1, 2}},
                    {"source", "CLOUD"},      {"createdAt", 1}};
    // insert replaces a key that is already there, so an extra can spoil a good value, such as
    // sequence, as well as add a column.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        row.insert(it.key(), it.value());
    return QJsonObject{{"entity", "patient"}, {"id", id}, {"updatedAt", updatedAt}, {"row", row}};
}

// The head is put 10 past the cursor, so a test can tell the two apart; a pass ends on hasMore
// being false, not on the cursor reaching the head.
QJsonObject page(const QJsonArray& changes, qint64 cursor, bool hasMore = false) {
    return QJsonObject{{"changes", changes}, {"head", cursor + 10}, {"cursor", cursor}, {"hasMore", hasMore}};
}

// The note callback has to return a task. The note is taken by value, so the coroutine has its own
// copy for as long as it runs.
QCoro::Task<void> record(QList<SyncNote>* notes, SyncNote note) {
    notes->append(note);
    co_return;
}

} // namespace

class PullTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<qv::test::TempFolder> m_folder;
    std::unique_ptr<ClinicDatabase> m_db;
    std::unique_ptr<qv::test::FakeCloud> m_cloud;
    std::unique_ptr<SyncClient> m_client;
    QList<SyncNote> m_notes;
    // Read through a lambda, so a test can move the time after the client was built.
    qint64 m_now = kStart;

    ClinicDatabase& db() { return *m_db; }
    SyncClient& client() { return *m_client; }
    SyncReport pass() { return qv::test::waitFor(client().syncOnce()); }
    QList<ResultRow> rows(const QString& sql) { return qv::test::waitFor(db().rawSelect(sql)); }
    void sql(const QString& text) { qv::test::waitFor(db().rawStatement(text)); }
    // A missing key reads as <absent>, which keeps it apart from a key stored with empty text.
    QString state(QLatin1StringView key) {
        return qv::test::waitFor(db().readState(QString(key))).value_or("<absent>");
    }

private slots:
    void init() {
        qv::test::useTestPaths();
        m_folder = std::make_unique<qv::test::TempFolder>();
        m_db = std::make_unique<ClinicDatabase>(m_folder->file("clinic.sqlite"));
        m_cloud = std::make_unique<qv::test::FakeCloud>();
        m_notes.clear();
        m_now = kStart;
        SyncCredentials credentials{"pc", m_cloud->baseUrl(), "tenant-1", ""};
        m_client = std::make_unique<SyncClient>(credentials, db(), [this] { return m_now; });
        appliers::registerAppliers(*m_client, db());
        m_client->setNoteCallback([this](SyncNote note) { return record(&m_notes, std::move(note)); });
    }
    // The client goes before the database it uses, and the database before the folder that holds
    // its file.
    void cleanup() {
        m_cloud->stop();
        m_client.reset();
        m_db.reset();
        m_cloud.reset();
        m_folder.reset();
    }

    void aHistoryOfThreePagesLands() {
        m_cloud->queuePullPage(page({patientChange("p1", 10), patientChange("p2", 10)}, 2, true));
        m_cloud->queuePullPage(page({patientChange("p4", 10), patientChange("p3", 10)}, 4, true));
        // The clinic row names no tenant; its key column takes the id of the change. The config
        // object is stored as compact JSON text.
        m_cloud->queuePullPage(
            page({QJsonObject{{"entity", "clinic"},
                              {"id", "tenant-1"},
                              {"updatedAt", 5},
                              {"row", QJsonObject{{"createdAt", 1}, {"config", QJsonObject{{"a", 1}}}}}}},
                 5));
        // Moved away from kStart so that the time stored with the state can be told from the
        // starting time.
        m_now = kStart + 42;
        const SyncReport report = pass();
        QVERIFY2(!report.error, qPrintable(report.error.value_or("")));
        QCOMPARE(report.cursor, 5);
        QCOMPARE(report.head, 15);
        QCOMPARE(state(stateKeys::kSyncCursor), QString("5"));
        QCOMPARE(qv::test::waitFor(db().readStateAt()), kStart + 42);
        QCOMPARE(rows("SELECT id FROM patients").size(), 4);
        QCOMPARE(rows("SELECT config FROM clinics").first().text("config"), QString(R"({"a":1})"));
        QCOMPARE(m_notes.last().action, QString("sync.downloaded"));
        // The note sums up the whole pass: two patients on each of two pages and one clinic on the
        // third.
        QCOMPARE(*m_notes.last().text, QString::fromUtf8("patient 4 \u00b7 clinic 1"));
    }

    void theConflictRule_data() {
        QTest::addColumn<qint64>("pulledAt");
        QTest::addColumn<QString>("expectedGender");
        QTest::newRow("equal time replaces") << qint64(100) << "M";
        QTest::newRow("1 ms older leaves it") << qint64(99) << "F";
        QTest::newRow("newer replaces") << qint64(101) << "M";
    }
    void theConflictRule() {
        QFETCH(qint64, pulledAt);
        QFETCH(QString, expectedGender);
        m_cloud->queuePullPage(page({patientChange("p1", 100, {{"gender", "F"}})}, 1));
        m_cloud->queuePullPage(page({patientChange("p1", pulledAt, {{"gender", "M"}})}, 2));
        m_cloud->queuePullPage(page({}, 2));
        // Each page says that no more follows, so a pass takes one page: the first stores F at
        // time 100, the second brings M at the tested time.
        pass();
        pass();
        QCOMPARE(rows("SELECT gender FROM patients").first().text("gender"), expectedGender);
    }

    // What a pulled value becomes in its column, and where a row's key comes from.
    void aPulledValueIsStoredByItsColumnType_data() {
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<QString>("select");
        QTest::addColumn<QString>("expected");
        QTest::newRow("number into text") << QJsonObject{{"gender", 12}} << "SELECT gender AS v FROM patients"
                                          << "12";
        QTest::newRow("true into text") << QJsonObject{{"gender", true}} << "SELECT gender AS v FROM patients"
                                        << "true";
        // Empty sealed data must arrive as a blob of length 0, not as NULL or text; typeof tells
        // these apart.
        QTest::newRow("empty $b64 into sealed") << QJsonObject{{"dob", QJsonObject{{"$b64", ""}}}}
                                                << "SELECT typeof(dob) || ':' || length(dob) AS v FROM patients"
                                                << "blob:0";
        QTest::newRow("byte list into sealed")
            << QJsonObject{{"dob", QJsonArray{0, 255}}} << "SELECT hex(dob) AS v FROM patients"
            << "00FF";
        // Cut towards zero: -3.9 becomes -3, where rounding down or to the nearest would give -4.
        QTest::newRow("fraction into integer truncates")
            << QJsonObject{{"ageYears", -3.9}} << "SELECT age_years AS v FROM patients"
            << "-3";
        QTest::newRow("key from the change's id") << QJsonObject{} << "SELECT id AS v FROM patients"
                                                  << "from-change";
        QTest::newRow("key from the row over the change's id")
            << QJsonObject{{"id", "from-row"}} << "SELECT id AS v FROM patients"
            << "from-row";
    }
    void aPulledValueIsStoredByItsColumnType() {
        QFETCH(QJsonObject, extra);
        QFETCH(QString, select);
        QFETCH(QString, expected);
        m_cloud->queuePullPage(page({patientChange("from-change", 1, extra)}, 1));
        const SyncReport report = pass();
        QVERIFY2(!report.error, qPrintable(report.error.value_or("")));
        // A refused value would be held without making the pass fail, so the quarantine is checked
        // before the column.
        QCOMPARE(qv::test::waitFor(client().quarantinedChanges()).size(), 0);
        const QList<ResultRow> stored = rows(select);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().text("v"), expected);
    }

    void theDownloadedNoteCountsKindsMostFirstWithoutTheAuditLog() {
        const auto audit = [](const char* id) {
            return QJsonObject{{"entity", "audit_log"},
                               {"id", id},
                               {"updatedAt", 1},
                               {"row", QJsonObject{{"tenantId", "tenant-1"}, {"action", "patient.viewed"}, {"at", 1}}}};
        };
        QJsonObject clinic{
            {"entity", "clinic"}, {"id", "tenant-1"}, {"updatedAt", 5}, {"row", QJsonObject{{"createdAt", 1}}}};
        // The clinic comes first in the page and the audit log has the most rows, so the expected
        // text shows both the sorting by count and the omission: 3 audit rows, 2 patients, 1
        // clinic.
        m_cloud->queuePullPage(
            page({clinic, audit("a1"), patientChange("p1", 1), audit("a2"), patientChange("p2", 1), audit("a3")}, 6));
        const SyncReport report = pass();
        QVERIFY2(!report.error, qPrintable(report.error.value_or("")));
        // The audit rows are left out of the note only; they are stored and counted in applied
        // like the rest.
        QCOMPARE(report.applied, 6);
        QCOMPARE(rows("SELECT id FROM clinical_audit_logs").size(), 3);
        QCOMPARE(m_notes.last().action, QString("sync.downloaded"));
        QCOMPARE(*m_notes.last().text, QString::fromUtf8("patient 2 \u00b7 clinic 1"));
    }

    void aPassStopsAtOneHundredPagesAndTheNextGoesOnFromTheStoredCursor() {
        // One change per page, always more to come until position 150.
        m_cloud->handle("GET", "/sync", [](const qv::test::RecordedRequest& request) {
            // The answer depends only on since and carries the change at since + 1, so a pass that
            // resumed at the wrong place would show in the counts below.
            const qint64 since = request.queryValue("since").toLongLong();
            const qint64 next = since + 1;
            return qv::test::CloudAnswer::json(
                page({patientChange(QStringLiteral("p%1").arg(next), next)}, next, next < 150));
        });
        // The pass stops at its limit without an error, although the last page said that more
        // follows; the rest waits for the next pass.
        SyncReport report = pass();
        QVERIFY2(!report.error, qPrintable(report.error.value_or("")));
        QCOMPARE(report.applied, 100);
        QCOMPARE(report.cursor, 100);
        QCOMPARE(state(stateKeys::kSyncCursor), QString("100"));
        QCOMPARE(m_cloud->requestsTo("GET", "/sync").size(), 100);

        // Emptied so that the counts below are of the second pass alone: positions 101 to 150, one
        // page each.
        m_cloud->clearRequests();
        report = pass();
        QVERIFY(!report.error);
        const QList<qv::test::RecordedRequest> asked = m_cloud->requestsTo("GET", "/sync");
        QCOMPARE(asked.size(), 50);
        QCOMPARE(asked.first().queryValue("since"), QString("100"));
        QCOMPARE(asked.first().queryValue("limit"), QString("500"));
        QCOMPARE(report.applied, 50);
        QCOMPARE(state(stateKeys::kSyncCursor), QString("150"));
        QCOMPARE(rows("SELECT id FROM patients").size(), 150);
    }

    void aQueueSessionsLastTokenNumberNeverGoesBack() {
        // Both stored sessions have the time 200 and the pulled ones 100, so by time alone the
        // stored rows would win in full.
        sql("INSERT INTO queue_sessions (tenant_id, updated_at, id, doctor_user_id, session_date, status, "
            "last_token_number) VALUES ('tenant-1', 200, 's7', 'd', '2026-12-14', 'OPEN', 7), "
            "('tenant-1', 200, 's3', 'd', '2026-12-14', 'OPEN', 3)");
        const auto session = [](const char* id) {
            return QJsonObject{{"entity", "queue_session"},
                               {"id", id},
                               {"updatedAt", 100},
                               {"row", QJsonObject{{"tenantId", "tenant-1"},
                                                   {"doctorUserId", "d"},
                                                   {"sessionDate", "2026-12-14"},
                                                   {"lastTokenNumber", 5},
                                                   {"status", "CLOSED"}}}};
        };
        m_cloud->queuePullPage(page({session("s7"), session("s3")}, 1));
        QVERIFY(!pass().error);
        const QList<ResultRow> stored = rows("SELECT id, last_token_number, status FROM queue_sessions ORDER BY id");
        // The number takes the larger of both sides whatever the times: stored 3 and pulled 5 give
        // 5, stored 7 and pulled 5 give 7. The status still follows the time, so the older CLOSED
        // does not replace OPEN.
        QCOMPARE(stored[0].integer("last_token_number"), 5); // s3
        QCOMPARE(stored[0].text("status"), QString("OPEN"));
        QCOMPARE(stored[1].integer("last_token_number"), 7); // s7
    }

    void deletedAtNullRevivesAndAbsentLeavesIt() {
        m_cloud->queuePullPage(page({patientChange("p1", 100), patientChange("p2", 100)}, 1));
        pass();
        // Set by plain SQL with updated_at left at 100, so the pulled changes at 100 tie with the
        // rows and are applied.
        sql("UPDATE patients SET deleted_at = 50");
        QJsonObject revive = patientChange("p1", 100);
        // The null stands on the change, beside the row. The change for p2 has no such key, which
        // says nothing about deletion, so its stored 50 stays.
        revive.insert("deletedAt", QJsonValue::Null);
        m_cloud->queuePullPage(page({revive, patientChange("p2", 100)}, 2));
        pass();
        const QList<ResultRow> stored = rows("SELECT id, deleted_at FROM patients ORDER BY id");
        QCOMPARE(stored[0].integer("deleted_at"), std::nullopt);
        QCOMPARE(stored[1].integer("deleted_at"), 50);
    }

    // A change that carries only some columns: the counter's tombstone of a replaced bill
    // line is {id, tenantId, updatedAt, deletedAt}. On another computer, where the line is
    // stored, it sets those columns and keeps the rest; where it is not, a row cannot be
    // made of it and it is held.
    void aPartialChangeUpdatesTheStoredRowOnly() {
        const auto line = [](const char* id, qint64 updatedAt) {
            return QJsonObject{{"entity", "bill_item"},
                               {"id", id},
                               {"updatedAt", updatedAt},
                               {"row", QJsonObject{{"tenantId", "tenant-1"},
                                                   {"billId", "b1"},
                                                   {"seq", 1},
                                                   {"description", QJsonObject{{"$b64", "AAE="}}},
                                                   {"quantity", 2},
                                                   {"unitPricePaise", 500},
                                                   {"amountPaise", 1000}}}};
        };
        const auto tombstone = [](const char* id, qint64 updatedAt) {
            return QJsonObject{
                {"entity", "bill_item"},
                {"id", id},
                {"updatedAt", updatedAt},
                {"deletedAt", updatedAt},
                {"row", QJsonObject{
                            {"id", id}, {"tenantId", "tenant-1"}, {"updatedAt", updatedAt}, {"deletedAt", updatedAt}}}};
        };
        m_cloud->queuePullPage(page({line("line-1", 100), line("line-2", 100)}, 2));
        QVERIFY(!pass().error);
        // One of each case: line-1 at 200 is newer than its stored 100, line-2 at 50 is older, and
        // absent has no stored row and lacks the columns to make one.
        m_cloud->queuePullPage(page({tombstone("line-1", 200), tombstone("line-2", 50), tombstone("absent", 200)}, 5));
        const SyncReport report = pass();
        QVERIFY2(!report.error, qPrintable(report.error.value_or("")));
        // applied counts changes that were dealt with, not rows altered: the outdated tombstone
        // for line-2 counts, the held one does not.
        QCOMPARE(report.applied, 2);

        const QList<ResultRow> stored =
            rows("SELECT id, updated_at, deleted_at, amount_paise, hex(description) AS d FROM bill_items ORDER BY id");
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored[0].integer("deleted_at"), 200); // line-1: replaced, gone here too
        QCOMPARE(stored[0].integer("updated_at"), 200);
        // The tombstone carried no amount, so the stored 1000 has to survive.
        QCOMPARE(stored[0].integer("amount_paise"), 1000);
        QCOMPARE(stored[0].text("d"), QString("0001"));
        QCOMPARE(stored[1].integer("deleted_at"), std::nullopt); // line-2: the tombstone is older
        QCOMPARE(stored[1].integer("updated_at"), 100);
        const QJsonArray held = qv::test::waitFor(client().quarantinedChanges());
        QCOMPARE(held.size(), 1);
        QCOMPARE(held.first().toObject().value("id").toString(), QString("absent"));
    }

    // A held change without a time, drained later, never overwrites the stored row: whether
    // it is newer cannot be told, so it stays held, and pulled afresh it is held with its
    // reason.
    void aChangeWithoutATimeNeverOverwritesAStoredRow() {
        m_cloud->queuePullPage(page({patientChange("p1", 100, {{"gender", "F"}})}, 1));
        QVERIFY(!pass().error);
        QJsonObject untimed = patientChange("p1", 0, {{"gender", "M"}});
        // The row built by patientChange has no updatedAt either, so no time of update is left
        // anywhere in the change.
        untimed.remove("updatedAt");
        const QJsonArray quarantined{untimed};
        // Written straight into the stored quarantine, so the next pass meets the change through
        // its drain and not through a page.
        qv::test::waitFor(db().writeState(QString(stateKeys::kSyncQuarantine),
                                          QString::fromUtf8(QJsonDocument(quarantined).toJson()), 1));

        m_cloud->queuePullPage(page({}, 1));
        const SyncReport drained = pass();
        QVERIFY2(!drained.error, qPrintable(drained.error.value_or("")));
        QCOMPARE(drained.applied, 0);
        const QList<ResultRow> stored = rows("SELECT gender, updated_at FROM patients WHERE id = 'p1'");
        QCOMPARE(stored.first().text("gender"), QString("F"));
        QCOMPARE(stored.first().integer("updated_at"), 100);
        const QJsonArray held = qv::test::waitFor(client().quarantinedChanges());
        QCOMPARE(held.size(), 1);
        // The change must come back unaltered, still without a time: one filled in while it was
        // held could let a later drain overwrite the row.
        QCOMPARE(held.first().toObject(), untimed);

        m_cloud->queuePullPage(page({untimed}, 2));
        QVERIFY(!pass().error);
        QCOMPARE(rows("SELECT gender FROM patients WHERE id = 'p1'").first().text("gender"), QString("F"));
        // Two entries: the copy kept by the drain and the one just pulled, since equal changes are
        // not merged.
        QCOMPARE(qv::test::waitFor(client().quarantinedChanges()).size(), 2);
        QVERIFY2(state(stateKeys::kSyncQuarantineReason).contains("carries no updatedAt"),
                 qPrintable(state(stateKeys::kSyncQuarantineReason)));
    }

    void hostileAndBadChangesAreHeldAndTouchNothing_data() {
        QTest::addColumn<QJsonObject>("change");
        QTest::newRow("table name as kind") << QJsonObject{{"entity", "patients"}, {"id", "x"}, {"row", QJsonObject{}}};
        // The client's own tables exist in the database but are not synced kinds, so a change that
        // names one is held and not written there.
        QTest::newRow("outbox") << QJsonObject{{"entity", "outbox"}, {"id", "1"}, {"row", QJsonObject{}}};
        QTest::newRow("device state") << QJsonObject{
            {"entity", "device_state"}, {"id", "k"}, {"row", QJsonObject{{"value", "x"}}}};
        QTest::newRow("sql-looking column") << patientChange("p9", 1, {{"name\" = x'00'; DROP TABLE patients; --", 1}});
        QTest::newRow("text for a number") << patientChange("p9", 1, {{"sequence", "twelve"}});
        // 1e30 is a valid JSON number but far beyond a 64-bit integer, whose largest value is
        // about 9.2e18.
        QTest::newRow("number too big") << patientChange("p9", 1, {{"sequence", 1e30}});
        QTest::newRow("bad base64") << patientChange("p9", 1, {{"mobile", QJsonObject{{"$b64", "A*=="}}}});
        QTest::newRow("number for sealed") << patientChange("p9", 1, {{"mobile", 12}});
    }
    void hostileAndBadChangesAreHeldAndTouchNothing() {
        QFETCH(QJsonObject, change);
        const QList<ResultRow> schemaBefore = rows("SELECT sql FROM sqlite_master ORDER BY name");
        // The bad change sits between two good ones, so both what comes before it and what comes
        // after it must still be stored.
        m_cloud->queuePullPage(page({patientChange("p1", 1), change, patientChange("p2", 1)}, 3));
        const SyncReport report = pass();
        QVERIFY(!report.error);
        QCOMPARE(report.applied, 2);
        // The cursor passes the held change: it is kept locally and need not be sent again.
        QCOMPARE(report.cursor, 3);
        QCOMPARE(rows("SELECT id FROM patients").size(), 2);
        QCOMPARE(rows("SELECT sql FROM sqlite_master ORDER BY name").size(), schemaBefore.size());
        // Also shows that storing pulled rows queues nothing to be pushed back to the cloud.
        QCOMPARE(rows("SELECT * FROM outbox").size(), 0);
        const QJsonArray held = qv::test::waitFor(client().quarantinedChanges());
        QCOMPARE(held.size(), 1);
        QCOMPARE(held.first().toObject(), change);
        // The held note may be followed by one more note, so the last two are looked at.
        QVERIFY(m_notes.last().action == "sync.held" || m_notes[m_notes.size() - 2].action == "sync.held");
    }

    // The next page is asked for and read while a page is stored: a page that falls back to
    // one change at a time must neither lose the page read meanwhile nor count it twice.
    void aPageWithAHeldChangeIsFollowedByThePageReadMeanwhile() {
        // The bad sequence of p2 makes this page fall back to single changes. Over the three pages
        // applied adds up as 1 + 2 + 1 = 4, and the held p2 is not counted.
        m_cloud->queuePullPage(page({patientChange("p1", 1), patientChange("p2", 1, {{"sequence", "x"}})}, 2, true));
        m_cloud->queuePullPage(page({patientChange("p3", 1), patientChange("p4", 1)}, 4, true));
        m_cloud->queuePullPage(page({patientChange("p5", 1)}, 5));
        const SyncReport report = pass();
        QVERIFY2(!report.error, qPrintable(report.error.value_or("")));
        QCOMPARE(report.applied, 4);
        QCOMPARE(report.cursor, 5);
        QCOMPARE(state(stateKeys::kSyncCursor), QString("5"));
        QCOMPARE(rows("SELECT id FROM patients ORDER BY id").size(), 4);
        QCOMPARE(qv::test::waitFor(client().quarantinedChanges()).size(), 1);
        // Exactly three requests: a fourth would mean that a page was dropped and asked for again.
        QCOMPARE(m_cloud->requestsTo("GET", "/sync").size(), 3);
        QStringList actions;
        for (const SyncNote& n : m_notes)
            actions << n.action;
        const qsizetype downloaded = actions.indexOf("sync.downloaded");
        QVERIFY(downloaded >= 0);
        QCOMPARE(*m_notes[downloaded].text, QString("patient 4"));
    }

    void anUnknownColumnIsNamedInTheHeldNote() {
        // zeta is given before alpha, but the note lists the names in alphabetical order.
        m_cloud->queuePullPage(page(
            {patientChange("p1", 1), patientChange("p2", 1, {{"zeta", 1}, {"alpha", 2}}), patientChange("p3", 1)}, 3));
        pass();
        QStringList actions;
        for (const SyncNote& n : m_notes)
            actions << n.action;
        const SyncNote held = m_notes[actions.indexOf("sync.held")];
        QVERIFY2(held.text->startsWith("1 row(s): the server sent alpha, zeta for \"patient\""),
                 qPrintable(*held.text));
        // These are the first 22 characters, up to the comma after alpha; the stored reason has no
        // row count in front, unlike the note.
        QCOMPARE(state(stateKeys::kSyncQuarantineReason).left(22), QString("the server sent alpha,"));
        QCOMPARE(qv::test::waitFor(client().skippedRows()), 1);
    }

    void aFixedCauseStoresAtTheNextDrain() {
        QJsonObject bad = patientChange("p2", 1, {{"sequence", "x"}});
        m_cloud->queuePullPage(page({bad}, 1));
        pass();
        QCOMPARE(qv::test::waitFor(client().skippedRows()), 1);
        // The cause goes away: rewrite the held change as a good one.
        const QJsonArray fixed{patientChange("p2", 1)};
        qv::test::waitFor(
            db().writeState(QString(stateKeys::kSyncQuarantine), QString::fromUtf8(QJsonDocument(fixed).toJson()), 1));
        m_cloud->queuePullPage(page({}, 1));
        const SyncReport report = pass();
        // The page was empty, so the one applied change came from the drain. Afterwards both state
        // values remain, as an empty list and empty text, and are not removed.
        QCOMPARE(report.applied, 1);
        QCOMPARE(state(stateKeys::kSyncQuarantine), QString("[]"));
        QCOMPARE(state(stateKeys::kSyncQuarantineReason), QString(""));
        QCOMPARE(rows("SELECT id FROM patients").size(), 1);
    }

    void aTokenHeldByAUniqueClashStoresOnceTheLocalRowMoves() {
        // The local token holds number 4 in session s1, the same pair the pulled one brings under
        // another id, so the insert breaks a uniqueness rule and not the primary key.
        sql("INSERT INTO tokens (tenant_id, updated_at, id, session_id, number, patient_id, status, source, "
            "created_at) VALUES ('tenant-1', 1, 'local', 's1', 4, 'p1', 'WAITING', 'COUNTER', 1)");
        const QJsonObject remote{{"entity", "token"},
                                 {"id", "remote"},
                                 {"updatedAt", 2},
                                 {"row", QJsonObject{{"tenantId", "tenant-1"},
                                                     {"sessionId", "s1"},
                                                     {"number", 4},
                                                     {"patientId", "p2"},
                                                     {"status", "WAITING"},
                                                     {"source", "TABLET"},
                                                     {"createdAt", 2}}}};
        m_cloud->queuePullPage(page({remote}, 1));
        SyncReport report = pass();
        // A clash holds the one change and is no error of the pass.
        QVERIFY(!report.error);
        QCOMPARE(report.applied, 0);
        QCOMPARE(qv::test::waitFor(client().skippedRows()), 1);
        QVERIFY(state(stateKeys::kSyncQuarantineReason).contains("UNIQUE", Qt::CaseInsensitive));

        // Still clashing: the drain keeps it.
        m_cloud->queuePullPage(page({}, 1));
        report = pass();
        QCOMPARE(report.applied, 0);
        QCOMPARE(qv::test::waitFor(client().quarantinedChanges()).size(), 1);

        sql("UPDATE tokens SET number = 5 WHERE id = 'local'");
        m_cloud->queuePullPage(page({}, 1));
        m_notes.clear();
        report = pass();
        QVERIFY(!report.error);
        QCOMPARE(report.applied, 1);
        QCOMPARE(state(stateKeys::kSyncQuarantine), QString("[]"));
        QCOMPARE(state(stateKeys::kSyncQuarantineReason), QString(""));
        QCOMPARE(rows("SELECT id FROM tokens WHERE number = 4").first().text("id"), QString("remote"));
        // An empty page stores nothing new: no download note for the drained change.
        for (const SyncNote& note : std::as_const(m_notes))
            QVERIFY(note.action != "sync.downloaded");
    }

    void theQuarantineKeepsTwoThousandAndCountsTheRestAsLost() {
        QJsonArray changes;
        // No synced kind is called nope, so none of the 2001 changes can be stored. Ids 0 to 1999
        // fill the quarantine, and 2000 is the one that is only counted.
        for (int i = 0; i < 2001; ++i)
            changes.append(QJsonObject{{"entity", "nope"}, {"id", QString::number(i)}});
        m_cloud->queuePullPage(page(changes, 2001));
        const SyncReport report = pass();
        QVERIFY2(!report.error, qPrintable(report.error.value_or("")));
        // The cursor still moves past the lost change, so a full quarantine does not stop the
        // pull.
        QCOMPARE(report.cursor, 2001);
        const QJsonArray held = qv::test::waitFor(client().quarantinedChanges());
        QCOMPARE(held.size(), 2000);
        QCOMPARE(held.first().toObject().value("id").toString(), QString("0"));
        QCOMPARE(held.last().toObject().value("id").toString(), QString("1999"));
        QCOMPARE(state(stateKeys::kSyncQuarantineLost), QString("1"));
        QCOMPARE(qv::test::waitFor(client().skippedRows()), 2001);
    }

    void aFailedQuarantineWriteKeepsTheCursorAndTheChange() {
        // Makes just the write of the quarantine fail, while other state values such as the cursor
        // can still be written. The key is spelled out in the SQL and must match kSyncQuarantine,
        // or the trigger would not fire.
        sql("CREATE TRIGGER refuse_quarantine BEFORE INSERT ON device_state WHEN NEW.key = 'sync.quarantine' "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        qv::test::waitFor(db().writeState(QString(stateKeys::kSyncCursor), "7", 1));
        m_cloud->queuePullPage(page({QJsonObject{{"entity", "nope"}, {"id", "1"}}}, 9));
        const SyncReport report = pass();
        QVERIFY(report.error);
        // Had the cursor moved to 9 without the change being kept, no later pull would bring it
        // back; at 7 the same page is asked for again.
        QCOMPARE(state(stateKeys::kSyncCursor), QString("7"));
        sql("DROP TRIGGER refuse_quarantine");
        m_cloud->queuePullPage(page({QJsonObject{{"entity", "nope"}, {"id", "1"}}}, 9));
        QVERIFY(!pass().error);
        QCOMPARE(state(stateKeys::kSyncCursor), QString("9"));
        QCOMPARE(qv::test::waitFor(client().quarantinedChanges()).size(), 1);
    }

    void aBadPageFailsThePullAndLeavesTheCursor_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("503") << 503 << QByteArray("busy");
        QTest::newRow("no cursor") << 200 << QByteArray(R"({"changes":[],"head":3})");
        // The change in this page is of an unknown kind and would normally be held; with the
        // cursor missing, the page is refused and nothing of it is kept.
        QTest::newRow("no cursor with changes") << 200 << QByteArray(R"({"changes":[{"entity":"nope"}],"head":3})");
    }
    void aBadPageFailsThePullAndLeavesTheCursor() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // The first page is good and promises more, so the bad answer arrives within the same
        // pass.
        m_cloud->answerOnce("GET", "/sync", qv::test::CloudAnswer::json(page({patientChange("p1", 1)}, 4, true)));
        m_cloud->answer("GET", "/sync", {status, body, "application/json"});
        const SyncReport report = pass();
        QVERIFY(report.error);
        // The error text carries the status and the body; for a missing cursor only the presence
        // of an error is checked.
        if (status != 200)
            QCOMPARE(*report.error, QString("pull failed: 503 busy"));
        QCOMPARE(state(stateKeys::kSyncCursor), QString("4")); // the first page stays committed
        QCOMPARE(qv::test::waitFor(client().quarantinedChanges()).size(), 0);
    }
};

QTEST_GUILESS_MAIN(PullTest)
#include "test_pull.moc"
