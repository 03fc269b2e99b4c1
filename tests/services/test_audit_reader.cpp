// Reading the audit log for the viewer: filters, order, paging inside one millisecond,
// actor names and the holdings figure.

#include "db/database.h"
#include "services/audit_reader.h"
#include "support/test_support.h"

#include <QTest>

using namespace qv::db;
using namespace qv::services;

namespace {

// Runs readAudit and auditHoldings against clinic files in temporary folders and checks which rows
// come back and in what order. The helpers build rows and one-filter queries, and SmallLog stores
// six rows in a new file and reads results back as ids. Rows are inserted straight into the table,
// without the audit writer, so each test picks its own ids, times and tombstones. The expected
// lists are exact: newest time first, then id descending within one time.
ClinicalAuditLog logRow(const QString& id, const QString& action, qint64 at, std::optional<QString> device = {},
                        std::optional<QString> entityId = {}, std::optional<QString> actor = {}) {
    ClinicalAuditLog row;
    row.tenantId = "t1";
    row.updatedAt = at;
    row.id = id;
    row.actorUserId = std::move(actor);
    row.action = action;
    row.entityId = std::move(entityId);
    row.at = at;
    row.device = std::move(device);
    return row;
}

// A deletedAt makes the user a tombstone, which is how a removed account is set up to show that
// its name is still found.
User userRow(const QString& id, const QString& username, std::optional<qint64> deletedAt = {}) {
    User user;
    user.tenantId = "t1";
    user.updatedAt = 1;
    user.deletedAt = deletedAt;
    user.id = id;
    user.name = "sealed";
    user.username = username;
    user.passwordHash = "hash";
    user.createdAt = 1;
    return user;
}

// Keeps the order of the entries, so comparing ids checks the sort as well as the selection.
QStringList idsOf(const QList<AuditEntry>& entries) {
    QStringList ids;
    for (const AuditEntry& entry : entries)
        ids << entry.id;
    return ids;
}

// A clinic file holding a small log of different actions, devices and entities.
struct SmallLog {
    // Declared before db because members are destroyed in reverse order: the database goes first,
    // then the folder it lives in.
    qv::test::TempFolder folder;
    ClinicDatabase db{folder.file("clinic.sqlite")};

    SmallLog() {
        add(logRow("a1", "app.launched", 1000, "Doctor · windows · host · 2.1.72"));
        add(logRow("a2", "sync.failed", 2000, "Doctor · windows · host · 2.1.72"));
        add(logRow("a3", "sync.uploaded", 3000, "Pharmacy · Counter 1 · via LAN", "p-1"));
        // The X stands where sync.failed has its dot, so a dot read as "any character" would match
        // this row. The device holds the three characters that a LIKE pattern may treat specially:
        // percent, underscore and backslash.
        add(logRow("a4", "syncXfailed", 4000, "50%_off\\desk", "p-12"));
        // This device would match "50%" if the percent sign were read as a wildcard, so it shows
        // whether the filter takes the sign literally.
        add(logRow("a5", "token.issued", 5000, "50 percent off desk", "#3"));
        // As a tombstone this row must stay out of every result, although it fits the sync.
        // prefix, the pharmacy device and the entity p-1.
        ClinicalAuditLog gone = logRow("a6", "sync.held", 6000, "Pharmacy · Counter 1 · via LAN", "p-1");
        gone.deletedAt = 6500;
        add(gone);
    }
    void add(const ClinicalAuditLog& row) { qv::test::waitFor(db.insert(db.clinicalAuditLogs(), row)); }
    QStringList read(const AuditQuery& query) { return idsOf(qv::test::waitFor(readAudit(db, query))); }
};

AuditQuery withAction(const QString& action) {
    AuditQuery q;
    q.action = action;
    return q;
}
AuditQuery withDevice(const QString& device) {
    AuditQuery q;
    q.device = device;
    return q;
}
AuditQuery withEntity(const QString& entityId) {
    AuditQuery q;
    q.entityId = entityId;
    return q;
}
AuditQuery withBefore(qint64 before) {
    AuditQuery q;
    q.before = before;
    return q;
}

} // namespace

// Lets a query be a value in a test data column, which stores its values by meta-type.
Q_DECLARE_METATYPE(AuditQuery)

class AuditReaderTest : public QObject {
    Q_OBJECT

private slots:
    void init() { qv::test::useTestPaths(); }

    void filters_data() {
        QTest::addColumn<AuditQuery>("query");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("no filter: live rows newest first") << AuditQuery{} << QStringList{"a5", "a4", "a3", "a2", "a1"};
        // A trailing dot turns the filter into a prefix match.
        QTest::newRow("action prefix") << withAction("sync.") << QStringList{"a3", "a2"};
        QTest::newRow("prefix ignores ASCII case") << withAction("SYNC.") << QStringList{"a3", "a2"};
        QTest::newRow("without the dot: whole action") << withAction("sync") << QStringList{};
        QTest::newRow("exact action") << withAction("sync.failed") << QStringList{"a2"};
        QTest::newRow("exact action keeps case") << withAction("Sync.Failed") << QStringList{};
        QTest::newRow("action trimmed") << withAction("  sync.failed \t") << QStringList{"a2"};
        QTest::newRow("blank action: any") << withAction("   ") << QStringList{"a5", "a4", "a3", "a2", "a1"};
        // The dot has its special meaning only at the end. Here the text is compared whole, so it
        // does not find sync.failed.
        QTest::newRow("dot is no wildcard") << withAction("sync.f") << QStringList{};
        QTest::newRow("lower-case device finds a tablet") << withDevice("via lan") << QStringList{"a3"};
        QTest::newRow("device trimmed") << withDevice("  counter 1 ") << QStringList{"a3"};
        QTest::newRow("percent literal") << withDevice("50%") << QStringList{"a4"};
        // Found as typed in 50%_off\desk. Read as wildcards it would also match "50 percent off
        // desk": some text, one character, then an o.
        QTest::newRow("underscore literal") << withDevice("%_o") << QStringList{"a4"};
        // The C++ literal is f, one backslash, d. Taken as an escape, the backslash would vanish
        // from the search and a4 would be missed.
        QTest::newRow("backslash literal") << withDevice("f\\d") << QStringList{"a4"};
        // a4 has the entity p-12, so a prefix match would wrongly bring it in.
        QTest::newRow("entity exact") << withEntity("p-1") << QStringList{"a3"};
        QTest::newRow("entity trimmed") << withEntity(" #3 ") << QStringList{"a5"};
        QTest::newRow("entity no prefix match") << withEntity("p-") << QStringList{};
        QTest::newRow("before is strict") << withBefore(3000) << QStringList{"a2", "a1"};
        AuditQuery all;
        all.action = "sync.";
        all.device = "pharmacy";
        all.entityId = "p-1";
        // The bound is strict, so 3001 is the smallest value that lets a3, at 3000, through.
        all.before = 3001;
        QTest::newRow("every filter at once") << all << QStringList{"a3"};
        AuditQuery two;
        two.limit = 2;
        QTest::newRow("limit") << two << QStringList{"a5", "a4"};
    }
    void filters() {
        QFETCH(AuditQuery, query);
        QFETCH(QStringList, ids);
        SmallLog log;
        QCOMPARE(log.read(query), ids);
    }

    void entriesCarryLabelsAndActorNames() {
        SmallLog log;
        qv::test::waitFor(log.db.insert(log.db.users(), userRow("u-live", "asha")));
        qv::test::waitFor(log.db.insert(log.db.users(), userRow("u-gone", "ravi", 50)));
        log.add(logRow("b1", "sync.recovered", 7000, {}, {}, "u-live"));
        log.add(logRow("b2", "sync.refused", 7000, {}, {}, "u-gone"));
        log.add(logRow("b3", "patient.flag_added", 7000, {}, {}, "u-unknown"));

        // The strict bound of 7001 admits the three new rows at 7000. They come first, and a5 from
        // the small log follows as entry 3.
        const QList<AuditEntry> entries = qv::test::waitFor(readAudit(log.db, withBefore(7001)));
        QCOMPARE(idsOf(entries).mid(0, 3), (QStringList{"b3", "b2", "b1"})); // same time: id descending
        QCOMPARE(entries[0].label, QString("Patient flag added"));
        QCOMPARE(entries[0].actorName, std::optional<QString>());
        QVERIFY(!entries[0].isProblem());
        QCOMPARE(entries[1].actorName, std::optional<QString>("ravi")); // tombstoned since, still named
        QVERIFY(entries[1].isProblem());
        QCOMPARE(entries[2].label, QString("Sync Recovered"));
        QCOMPARE(entries[2].actorName, std::optional<QString>("asha"));
        QCOMPARE(entries[3].actorUserId, std::optional<QString>());
        QCOMPARE(entries[3].actorName, std::optional<QString>());
        QCOMPARE(entries[3].entityId, std::optional<QString>("#3"));
        QCOMPARE(entries[3].device, std::optional<QString>("50 percent off desk"));
    }

    // Pages of 200 over 450 rows that share one millisecond with neighbours on either side.
    void pagingAcrossOneMillisecondReturnsEveryRowOnce() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        QStringList expected;
        const QList<ClinicalAuditLog> rows = [&] {
            QList<ClinicalAuditLog> built;
            built << logRow("z-newer", "app.launched", 9000);
            // Leading zeros make text order equal number order, m-009 before m-010, so the
            // expected list can simply count down from m-449.
            for (int i = 0; i < 450; ++i)
                built << logRow(QString("m-%1").arg(i, 3, 10, QChar('0')), "token.issued", 5000);
            built << logRow("a-older", "app.launched", 1000);
            return built;
        }();
        // The lambda holds its own copy of rows, so the write does not depend on the local list
        // while it runs.
        qv::test::waitFor(db.transaction([&db, rows](Transaction& tx) {
            for (const ClinicalAuditLog& row : rows)
                tx.insert(db.clinicalAuditLogs(), row);
        }));
        expected << "z-newer";
        for (int i = 449; i >= 0; --i)
            expected << QString("m-%1").arg(i, 3, 10, QChar('0'));
        expected << "a-older";

        QStringList seen;
        AuditQuery page;
        // At 200 a page the 452 rows come as 200, 200 and 52, and the fourth read is empty and
        // ends the loop. The limit of 10 stops a cursor that never advances from looping forever.
        for (int pages = 0; pages < 10; ++pages) {
            const QList<AuditEntry> entries = qv::test::waitFor(readAudit(db, page));
            if (entries.isEmpty())
                break;
            QVERIFY(entries.size() <= 200);
            seen << idsOf(entries);
            // The cursor needs both time and id. Page one holds z-newer and m-449 down to m-251,
            // so page two has to go on at m-250 inside the same millisecond. With the time alone,
            // the rest of that millisecond would be skipped.
            page.before = entries.last().at;
            page.beforeId = entries.last().id;
        }
        QCOMPARE(seen, expected);
    }

    void holdings() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        // An empty table has a count of 0 and no oldest time, which is not the same as a time of
        // 0.
        QCOMPARE(qv::test::waitFor(auditHoldings(db)), (AuditHoldings{0, std::nullopt}));
        ClinicalAuditLog gone = logRow("old", "app.launched", 10);
        gone.deletedAt = 20;
        qv::test::waitFor(db.insert(db.clinicalAuditLogs(), gone));
        QCOMPARE(qv::test::waitFor(auditHoldings(db)), (AuditHoldings{0, std::nullopt}));
        qv::test::waitFor(db.insert(db.clinicalAuditLogs(), logRow("b", "app.launched", 300)));
        qv::test::waitFor(db.insert(db.clinicalAuditLogs(), logRow("a", "app.launched", 200)));
        // The tombstone at 10 is older than both live rows, so 200 shows that the oldest time,
        // like the count, comes from live rows alone.
        QCOMPARE(qv::test::waitFor(auditHoldings(db)), (AuditHoldings{2, 200}));
    }
};

QTEST_GUILESS_MAIN(AuditReaderTest)
#include "test_audit_reader.moc"
