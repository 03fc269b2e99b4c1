// Pruning of routine diagnostic audit rows: when it runs (stored stamps as a table), how it
// cuts the work into statements of 2000, which rows it keeps, and that a failed statement
// leaves the stamp unwritten.

#include "app/log_retention.h"
#include "db/database.h"
#include "db/state_keys.h"
#include "support/test_support.h"

#include "../db/sqlite_file.h"

#include <QtTest>

using namespace qv;
using qv::db::ClinicDatabase;

namespace {

// Every time in these tests is reckoned from this one instant in milliseconds, and the pruning
// receives it as an argument, so a row or stamp can be placed a single millisecond to either side
// of a limit.
constexpr qint64 kNow = 1'800'000'000'000;
constexpr qint64 kDay = 86'400'000;

} // namespace

// Each test gets its own folder, statement log and database file, so the rows, stamp and statement
// counts of one never reach the next.
class TestLogRetention : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempFolder> m_folder;
    std::unique_ptr<test::StatementLog> m_log;
    // Declared after the log and the folder, so that it is destroyed before the observer it
    // reports to and the folder its file lies in.
    std::shared_ptr<ClinicDatabase> m_db;

    ClinicDatabase& db() { return *m_db; }

    // Adds `count` audit rows of the action at the time, in one statement.
    void addRows(const QString& action, qint64 at, int count) {
        // The recursion counts from 1 while i is below `count`: 3 gives 1, 2, 3. The first SELECT
        // is unconditional, so a count of 0 would still add one row. Ids are the action, the time
        // and i, so a second call with the same action and time would repeat them.
        const QString sql =
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                           "INSERT INTO clinical_audit_logs (tenant_id, updated_at, id, action, at) "
                           "SELECT 't', ?, ? || '-' || i, ?, ? FROM n");
        // The order follows the question marks: the recursion's limit, updated_at, the id's
        // prefix, the action, at.
        const db::DbValues args{db::DbValue(qint64(count)), db::DbValue(at), db::DbValue(action + QString::number(at)),
                                db::DbValue(action), db::DbValue(at)};
        test::waitFor(db().rawWrite(sql, args, {&db().clinicalAuditLogs()}));
    }
    qint64 rowsOf(const QString& action) {
        return test::waitFor(db().count(db().clinicalAuditLogs(), db().clinicalAuditLogs().action.eq(action)));
    }
    int deletes() {
        int n = 0;
        // Matched on how the statement begins, so the other SQL the pruning runs, such as reading
        // the stamp, is not counted.
        for (const QString& sql : m_log->taken())
            n += sql.startsWith(QStringLiteral("DELETE FROM clinical_audit_logs")) ? 1 : 0;
        return n;
    }
    std::optional<QString> stamp() { return test::waitFor(db().readState(db::stateKeys::kAuditDiagnosticsPrunedAt)); }

private slots:
    void init() {
        test::useTestPaths();
        m_folder = std::make_unique<test::TempFolder>();
        m_log = std::make_unique<test::StatementLog>();
        db::DatabaseOptions options;
        options.statementObserver = m_log->observer();
        m_db = std::make_shared<ClinicDatabase>(m_folder->file("clinic.sqlite"), options);
    }
    void cleanup() {
        // The database goes first, while its observer and its folder still exist.
        m_db.reset();
        m_log.reset();
        m_folder.reset();
    }

    void whenItRuns_data() {
        QTest::addColumn<QString>("stored"); // "-" for none
        QTest::addColumn<bool>("runs");
        QTest::newRow("none") << "-" << true;
        QTest::newRow("not a number") << "yesterday" << true;
        QTest::newRow("23 hours ago") << QString::number(kNow - 23 * 3'600'000) << false;
        // The age is 86,399,999 ms, one short of a day; with the next row it fixes the limit as
        // "24 hours or more".
        QTest::newRow("just under 24 hours ago") << QString::number(kNow - kDay + 1) << false;
        QTest::newRow("exactly 24 hours ago") << QString::number(kNow - kDay) << true;
        // A stamp ahead of the clock counts as due; otherwise a clock once set wrong would hold
        // the pruning back until that time had passed.
        QTest::newRow("in the future") << QString::number(kNow + 1000) << true;
    }

    void whenItRuns() {
        QFETCH(QString, stored);
        QFETCH(bool, runs);
        if (stored != "-")
            test::waitFor(db().writeState(db::stateKeys::kAuditDiagnosticsPrunedAt, stored, kNow - 5 * kDay));
        // At 31 days these rows are past the 30-day limit, so the stored stamp alone decides
        // whether they go.
        addRows("sync.failed", kNow - 31 * kDay, 3);
        const int deleted = test::waitFor(app::pruneDiagnosticAudit(m_db, kNow));
        QCOMPARE(deleted, runs ? 3 : 0);
        QCOMPARE(rowsOf("sync.failed"), runs ? 0 : 3);
        // A pass that runs replaces the stamp with its own time; one that does not must leave the
        // old text as it was.
        QCOMPARE(stamp(), runs ? std::optional(QString::number(kNow)) : std::optional(stored));
    }

    void batchesOf2000_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("statements");
        // 4500 goes as 2000, 2000 and 500, and the short batch ends the work. A full batch cannot
        // tell whether more is left, so exactly 2000 rows take a second statement that finds none.
        QTest::newRow("several batches") << 4500 << 3;
        QTest::newRow("exactly one full batch") << 2000 << 2;
        QTest::newRow("nothing to delete") << 0 << 1;
    }

    void batchesOf2000() {
        QFETCH(int, rows);
        QFETCH(int, statements);
        // addRows would insert one row even for a count of 0.
        if (rows > 0)
            addRows("app.launched", kNow - 40 * kDay, rows);
        m_log->taken();
        const int before = deletes();
        QCOMPARE(test::waitFor(app::pruneDiagnosticAudit(m_db, kNow)), rows);
        QCOMPARE(deletes() - before, statements);
        QCOMPARE(stamp(), QString::number(kNow)); // written even when nothing went
    }

    void keepsWhatIsNotRoutineOrNotOld() {
        // These two actions stay at twice the age limit, so here it is the action that keeps them,
        // not the time.
        addRows("sync.refused", kNow - 60 * kDay, 2);
        addRows("visit.signed", kNow - 60 * kDay, 2);
        addRows("sync.failed", kNow - 29 * kDay, 2);
        // One millisecond past 30 days, the youngest age that is deleted.
        addRows("pharmacy.reach_changed", kNow - 30 * kDay - 1, 2);
        addRows("counter.request_failed", kNow - 30 * kDay, 1); // exactly 30 days: not older
        QCOMPARE(test::waitFor(app::pruneDiagnosticAudit(m_db, kNow)), 2);
        QCOMPARE(rowsOf("sync.refused"), 2);
        QCOMPARE(rowsOf("visit.signed"), 2);
        QCOMPARE(rowsOf("sync.failed"), 2);
        QCOMPARE(rowsOf("pharmacy.reach_changed"), 0);
        QCOMPARE(rowsOf("counter.request_failed"), 1);
    }

    // Asked before each statement after the first read; told to stop, the pruning ends
    // where it is and leaves the stamp unwritten, so the next pass starts again.
    void stopsWhenToldBetweenStatements_data() {
        QTest::addColumn<int>("yes");        // how many asks are answered "go on"
        QTest::addColumn<int>("statements"); // deletes run
        QTest::addColumn<qint64>("left");
        QTest::newRow("before the first batch") << 0 << 0 << qint64(4500);
        QTest::newRow("after the first batch") << 1 << 1 << qint64(2500);
        // Three deletes take 2000, 2000 and 500; the fourth ask, before the stamp is written, is
        // refused, so the stamp is missing though no row is left.
        QTest::newRow("after the last batch") << 3 << 3 << qint64(0);
    }

    void stopsWhenToldBetweenStatements() {
        QFETCH(int, yes);
        QFETCH(int, statements);
        QFETCH(qint64, left);
        addRows("sync.uploaded", kNow - 40 * kDay, 4500);
        const int before = deletes();
        int asked = 0;
        // With `yes` at 1 the first ask compares 0 < 1 and goes on, the second 1 < 1 and stops:
        // one batch of 2000 gone, 2500 left.
        const int deleted = test::waitFor(app::pruneDiagnosticAudit(m_db, kNow, [&] { return asked++ < yes; }));
        QCOMPARE(deleted, int(4500 - left));
        QCOMPARE(deletes() - before, statements);
        QCOMPARE(rowsOf("sync.uploaded"), left);
        QCOMPARE(stamp(), std::nullopt);
    }

    void aFailingDeleteLeavesTheStampUnwritten() {
        addRows("sync.held", kNow - 40 * kDay, 5);
        // The trigger aborts any delete on the table, so the first batch fails inside SQLite while
        // reads and state writes still work.
        test::waitFor(db().rawStatement(QStringLiteral(
            "CREATE TRIGGER refuse BEFORE DELETE ON clinical_audit_logs BEGIN SELECT RAISE(ABORT, 'no'); END")));
        bool failed = false;
        try {
            test::waitFor(app::pruneDiagnosticAudit(m_db, kNow));
        } catch (const std::exception&) {
            failed = true;
        }
        // The failure must reach the caller as an exception; a pruning that swallowed it would
        // pass the two checks below.
        QVERIFY(failed);
        QCOMPARE(stamp(), std::nullopt);
        QCOMPARE(rowsOf("sync.held"), 5);
    }
};

QTEST_GUILESS_MAIN(TestLogRetention)
#include "test_log_retention.moc"
