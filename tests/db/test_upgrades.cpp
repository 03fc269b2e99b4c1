// Files of every older schema version are brought to the current schema when opened,
// keeping their rows; a failing step leaves the file as it was.

#include "db/database.h"
#include "db/sqlite_file.h"
#include "db/upgrades.h"
#include "support/test_support.h"

#include <QTest>

using namespace qv::db;

namespace {

// What each older version lacked: tables, columns and the index, by the version that
// introduced them.
const QHash<QString, int> kTableIntroduced{{"follow_up_marks", 14}, {"patient_consents", 13}, {"paired_devices", 2}};
// Keys are "table.column". A column that isn't listed counts as introduced in version 1, since
// writeFixture() looks it up with a default of 1.
const QHash<QString, int> kColumnIntroduced{
    {"bills.patient_instructions", 12}, {"clinical_audit_logs.device", 10},
    {"clinical_audit_logs.note", 10},   {"patients.age_months", 9},
    {"bill_items.dispense_status", 8},  {"bills.pharmacist_remarks", 7},
    {"paired_devices.last_address", 6}, {"tokens.cancel_reason", 5},
    {"bills.medicines_issued_at", 4},   {"bills.medicines_issued_by_user_id", 4},
    {"paired_devices.fingerprint", 3},  {"paired_devices.platform", 3},
};
// Applied to every schema entity that has no table, so a second index from another version would
// need its own entry here.
constexpr int kIndexIntroduced = 11;

using qv::test::SqliteFile;
using qv::test::StatementLog;

// Writes a file as a given older version had it, with one row in every table.
void writeFixture(const QString& path, int version, const ClinicDatabase& reference) {
    // Written through SqliteFile because opening the path with ClinicDatabase would upgrade it at
    // once. The reference database only supplies today's table definitions.
    SqliteFile raw(path);
    for (const SchemaEntity& entity : reference.allSchemaEntities()) {
        if (!entity.table) {
            // SQLite can create an index only on a table that exists, so for versions 11 and up
            // the entity list has to name the indexed table before the index.
            if (version >= kIndexIntroduced)
                raw.exec(entity.createStatement());
            continue;
        }
        // The older table is derived from today's definition by leaving out what came later, so a
        // column that is new in the schema also needs an entry in kColumnIntroduced, or the
        // fixtures of all versions would already have it.
        const TableInfo& today = entity.table->tableInfo();
        if (kTableIntroduced.value(today.sqlName, 1) > version)
            continue;
        TableInfo then = today;
        then.columns.clear();
        QStringList names;
        QStringList values;
        for (const ColumnInfo& column : today.columns) {
            // For version 9, bills.patient_instructions (12 > 9) is left out, while
            // patients.age_months (9 > 9 is false) stays.
            if (kColumnIntroduced.value(today.sqlName + "." + column.sqlName, 1) > version)
                continue;
            then.columns << column;
            // The column is part of the table but not of the INSERT, so SQLite assigns its number
            // itself.
            if (column.kind.autoIncrement)
                continue;
            names << '"' + column.sqlName + '"';
            switch (column.type) {
            case ColumnType::Text:
                // The text names its own table and column, such as 'users-id' for users.id, which
                // lets a test tell exactly which value it reads back.
                values << "'" + today.sqlName + "-" + column.sqlName + "'";
                break;
            case ColumnType::Integer:
                values << "42";
                break;
            case ColumnType::Flag:
                values << "1";
                break;
            case ColumnType::Blob:
                values << "x'0102'";
                break;
            }
        }
        raw.exec(then.createStatement());
        raw.exec(
            QString("INSERT INTO \"%1\" (%2) VALUES (%3)").arg(today.sqlName, names.join(", "), values.join(", ")));
    }
    raw.exec(QString("PRAGMA user_version = %1").arg(version));
}

// The schema of a file as sets, so that column order does not matter.
QStringList schemaOf(const QString& path) {
    SqliteFile raw(path);
    QStringList schema;
    // Names starting with sqlite_ belong to SQLite itself, such as the automatic indexes behind
    // primary keys, and are left out.
    for (const QString& row : raw.rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
        schema << row;
        const QString name = row.section('|', 1);
        // Tables are compared column by column and not by their stored statement, because ALTER
        // TABLE appends a column at the end while a fresh file has it in its defined place.
        if (row.startsWith("table")) {
            // A row such as "3|name|TEXT|1||0" loses its first field, the column's position, and
            // becomes "users:name|TEXT|1||0".
            for (const QString& column : raw.rows(QString("PRAGMA table_info(\"%1\")").arg(name)))
                schema << name + ":" + column.section('|', 1); // name, type, notnull, default, pk
        } else {
            // An index has no columns added later, so its stored statement is compared as it is.
            schema << raw.rows(QString("SELECT sql FROM sqlite_master WHERE name = '%1'").arg(name));
        }
    }
    schema.sort();
    return schema;
}

} // namespace

// QtTest runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. The tests build an old file in a temporary folder, open it with
// ClinicDatabase, which upgrades it, and then inspect it through SqliteFile after that database is
// closed.
class UpgradesTest : public QObject {
    Q_OBJECT

private slots:
    void everyOlderVersionReachesTheCurrentSchema_data() {
        QTest::addColumn<int>("version");
        // Runs up to the version just below the current one. When the schema version rises, this
        // bound, the 14 compared in the test and the introduction tables at the top have to
        // follow.
        for (int v = 1; v <= 13; ++v)
            QTest::addRow("version %d", v) << v;
    }

    void everyOlderVersionReachesTheCurrentSchema() {
        QFETCH(int, version);
        qv::test::TempFolder folder;
        const QString fresh = folder.file("fresh.sqlite");
        const QString old = folder.file("old.sqlite");
        {
            ClinicDatabase db(fresh);
            // Waiting for an answer makes sure the fresh file has been opened and given its
            // schema, which schemaOf() reads at the end.
            qv::test::waitFor(db.rawSelect("SELECT 1"));
            writeFixture(old, version, db);
        }
        QStringList before;
        {
            SqliteFile raw(old);
            // Read before ClinicDatabase touches the file, so that the comparison after the
            // upgrade has the original values.
            before = raw.rows("SELECT id, tenant_id, updated_at FROM users");
        }
        {
            ClinicDatabase db(old);
            // Every row of the old file is still there and reads through today's tables.
            const auto users = qv::test::waitFor(db.select(db.users()));
            QCOMPARE(users.size(), 1);
            QCOMPARE(users.first().id, QString("users-id"));
            // In the fixture a blob column holds x'0102', and these two bytes must come back
            // unchanged.
            QCOMPARE(users.first().name, QByteArray("\x01\x02"));
            const auto bills = qv::test::waitFor(db.select(db.bills()));
            QCOMPARE(bills.size(), 1);
            // Below version 12 the upgrade adds this column, so the existing bill has no value in
            // it. From 12 on the fixture filled it, and nothing is checked.
            QVERIFY(version >= 12 || !bills.first().patientInstructions);
            // A version 1 file has no paired_devices table; the upgrade creates it empty, so there
            // is no row to find.
            if (version >= 2)
                QCOMPARE(qv::test::waitFor(db.select(db.pairedDevices())).size(), 1);
        }
        SqliteFile raw(old);
        QCOMPARE(raw.version(), 14);
        // With updated_at among the columns, a step that rewrote the timestamps of existing rows
        // would show up here.
        QCOMPARE(raw.rows("SELECT id, tenant_id, updated_at FROM users"), before);
        QCOMPARE(schemaOf(old), schemaOf(fresh));
    }

    void theStepsRunInTheirOrder_data() {
        QTest::addColumn<int>("version");
        QTest::addColumn<QStringList>("expected");
        QTest::addRow("13: only the follow-up marks table")
            << 13 << QStringList{"CREATE TABLE IF NOT EXISTS \"follow_up_marks\""};
        // Expected statements go from the newest change back to the oldest: versions 14, 13, 12
        // and 11 give one each and version 10 gives two columns, six in all.
        QTest::addRow("9: steps 1 to 5") << 9
                                         << QStringList{"CREATE TABLE IF NOT EXISTS \"follow_up_marks\"",
                                                        "CREATE TABLE IF NOT EXISTS \"patient_consents\"",
                                                        "ALTER TABLE \"bills\" ADD COLUMN \"patient_instructions\"",
                                                        "CREATE INDEX IF NOT EXISTS clinical_audit_logs_at",
                                                        "ALTER TABLE \"clinical_audit_logs\" ADD COLUMN \"device\"",
                                                        "ALTER TABLE \"clinical_audit_logs\" ADD COLUMN \"note\""};
        // At version 2 the paired_devices table already exists, so its columns from versions 6 and
        // 3 arrive by ALTER TABLE. A version 1 file takes another path and has its own test below.
        QTest::addRow("2: paired devices gain their later columns")
            << 2
            << QStringList{"CREATE TABLE IF NOT EXISTS \"follow_up_marks\"",
                           "CREATE TABLE IF NOT EXISTS \"patient_consents\"",
                           "ALTER TABLE \"bills\" ADD COLUMN \"patient_instructions\"",
                           "CREATE INDEX IF NOT EXISTS clinical_audit_logs_at",
                           "ALTER TABLE \"clinical_audit_logs\" ADD COLUMN \"device\"",
                           "ALTER TABLE \"clinical_audit_logs\" ADD COLUMN \"note\"",
                           "ALTER TABLE \"patients\" ADD COLUMN \"age_months\"",
                           "ALTER TABLE \"bill_items\" ADD COLUMN \"dispense_status\"",
                           "ALTER TABLE \"bills\" ADD COLUMN \"pharmacist_remarks\"",
                           "ALTER TABLE \"paired_devices\" ADD COLUMN \"last_address\"",
                           "ALTER TABLE \"tokens\" ADD COLUMN \"cancel_reason\"",
                           "ALTER TABLE \"bills\" ADD COLUMN \"medicines_issued_at\"",
                           "ALTER TABLE \"bills\" ADD COLUMN \"medicines_issued_by_user_id\"",
                           "ALTER TABLE \"paired_devices\" ADD COLUMN \"fingerprint\"",
                           "ALTER TABLE \"paired_devices\" ADD COLUMN \"platform\""};
    }

    void theStepsRunInTheirOrder() {
        QFETCH(int, version);
        QFETCH(QStringList, expected);
        qv::test::TempFolder folder;
        const QString old = folder.file("old.sqlite");
        {
            ClinicDatabase reference(folder.file("fresh.sqlite"));
            writeFixture(old, version, reference);
        }
        // Declared outside the block so that it outlives the database whose statements its
        // observer receives.
        StatementLog log;
        {
            ClinicDatabase db(old, {log.observer(), std::nullopt});
            qv::test::waitFor(db.rawSelect("SELECT 1"));
        }
        // The reading indexes follow the steps at every opening; they are no step of the
        // schema's version.
        QStringList schemaSteps;
        for (const QString& sql : log.taken()) {
            if ((sql.startsWith("CREATE") || sql.startsWith("ALTER")) && !sql.contains("\"qv_"))
                schemaSteps << sql;
        }
        // The sizes come first: a failing QCOMPARE leaves the test, so the loop never reads past
        // the end of schemaSteps. Only the start of each statement is compared, which leaves the
        // column definitions out of it.
        QCOMPARE(schemaSteps.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i)
            QVERIFY2(schemaSteps[i].startsWith(expected[i]), qPrintable(schemaSteps[i]));
    }

    // The missing table is created from today's definition, with fingerprint, platform and
    // last_address included. Running the later ALTER TABLE steps as well would fail on duplicate
    // columns, so one CREATE and no ALTER is expected.
    void aVersionOneFileGetsPairedDevicesOnceWithEveryColumn() {
        qv::test::TempFolder folder;
        const QString old = folder.file("old.sqlite");
        {
            ClinicDatabase reference(folder.file("fresh.sqlite"));
            writeFixture(old, 1, reference);
        }
        StatementLog log;
        {
            ClinicDatabase db(old, {log.observer(), std::nullopt});
            QCOMPARE(qv::test::waitFor(db.select(db.pairedDevices())).size(), 0);
        }
        const QStringList statements = log.taken();
        QCOMPARE(statements.filter("CREATE TABLE IF NOT EXISTS \"paired_devices\"").size(), 1);
        QCOMPARE(statements.filter("ALTER TABLE \"paired_devices\"").size(), 0);
    }

    // A file of the current version written before the reading indexes existed (or by
    // another program) gets them at its next opening, and nothing else of it changes: its
    // tables with their stored statements, the one index of the schema, its version and
    // its rows stay as they were, so other readers of the file are unaffected.
    void aCurrentFileWithoutReadingIndexesGetsThemAndKeepsItsTables() {
        qv::test::TempFolder folder;
        const QString old = folder.file("old.sqlite");
        {
            ClinicDatabase reference(folder.file("fresh.sqlite"));
            writeFixture(old, ClinicDatabase::kSchemaVersion, reference);
        }
        // In LIKE an underscore matches any character, so it is escaped to exclude only names that
        // really begin with "qv_". The order by name keeps the two readings comparable.
        const QString stored = "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'qv\\_%' "
                               "ESCAPE '\\' ORDER BY name";
        QStringList schemaBefore;
        QStringList rowsBefore;
        {
            SqliteFile raw(old);
            // Makes sure the fixture starts without them, so that those found later can only come
            // from the opening.
            QVERIFY(raw.readingIndexNames().isEmpty());
            schemaBefore = raw.rows(stored);
            rowsBefore = raw.rows("SELECT * FROM visits") + raw.rows("SELECT * FROM bills");
        }
        QStringList expected;
        for (const ReadingIndex& index : readingIndexes()) {
            // The name prefix is a rule other checks rely on: the query above and the filter in
            // theStepsRunInTheirOrder() recognise reading indexes by "qv_" alone.
            QVERIFY2(index.name.startsWith("qv_" + index.table + "_"), qPrintable(index.name));
            expected << index.name;
        }
        expected.sort();

        StatementLog log;
        {
            ClinicDatabase db(old, {log.observer(), std::nullopt});
            QCOMPARE(qv::test::waitFor(db.select(db.visits())).size(), 1);
        }
        // Looks for CREATE TABLE and not just CREATE, since the CREATE INDEX statements of the
        // reading indexes are expected in this log.
        QVERIFY(log.taken().filter("CREATE TABLE").isEmpty());
        QVERIFY(log.taken().filter("ALTER").isEmpty());
        SqliteFile raw(old);
        QCOMPARE(raw.readingIndexNames(), expected);
        QCOMPARE(raw.rows(stored), schemaBefore);
        QCOMPARE(raw.version(), ClinicDatabase::kSchemaVersion);
        QCOMPARE(raw.rows("SELECT * FROM visits") + raw.rows("SELECT * FROM bills"), rowsBefore);
        // The indexes serve what they are for: a patient's visits and a visit's bills are
        // searched, not scanned.
        const QString visitsPlan = raw.rows("EXPLAIN QUERY PLAN SELECT * FROM visits WHERE patient_id = 'p' AND "
                                            "deleted_at IS NULL ORDER BY created_at DESC")
                                       .join('\n');
        QVERIFY2(visitsPlan.contains("USING INDEX qv_visits_patient_id_created_at"), qPrintable(visitsPlan));
        const QString billsPlan =
            raw.rows("EXPLAIN QUERY PLAN SELECT * FROM bills WHERE visit_id = 'v' AND status = 'PAID'").join('\n');
        QVERIFY2(billsPlan.contains("USING INDEX qv_bills_visit_id_status"), qPrintable(billsPlan));

        // The next opening finds them all and makes none.
        StatementLog again;
        {
            ClinicDatabase db(old, {again.observer(), std::nullopt});
            qv::test::waitFor(db.rawSelect("SELECT 1"));
        }
        // Here any CREATE counts, even one with IF NOT EXISTS: an opening that finds the indexes
        // in place must not issue the statement at all.
        QVERIFY(again.taken().filter("CREATE").isEmpty());
    }

    void aFailingStepLeavesTheFileAsItWas() {
        qv::test::TempFolder folder;
        const QString old = folder.file("old.sqlite");
        {
            ClinicDatabase reference(folder.file("fresh.sqlite"));
            writeFixture(old, 9, reference);
        }
        {
            // The audit log already has a column that an upgrade step adds: that step fails.
            SqliteFile raw(old);
            // The file still says version 9, so the upgrade goes through the changes of versions
            // 14 to 11 and the device column before it reaches note and fails.
            raw.exec("ALTER TABLE clinical_audit_logs ADD COLUMN note TEXT NULL");
        }
        // Taken after the extra column was added, so the expected state includes it.
        const QStringList before = schemaOf(old);
        {
            ClinicDatabase db(old);
            try {
                // The error of the failed upgrade reaches the caller through the first query
                // waited for, which is why the constructor stands outside the try.
                qv::test::waitFor(db.select(db.users()));
                QFAIL("the upgrade succeeded");
            } catch (const SqliteError& e) {
                QVERIFY2(QString(e.what()).contains("duplicate column"), e.what());
            }
        }
        SqliteFile raw(old);
        // The version must stay at 9 along with the schema; a higher number on the old tables
        // would make later openings skip steps that are still needed.
        QCOMPARE(raw.version(), 9);
        QCOMPARE(schemaOf(old), before); // the earlier steps were undone too
        QCOMPARE(raw.rows("SELECT count(*) FROM users"), QStringList{"1"});
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(UpgradesTest)
#include "test_upgrades.moc"
