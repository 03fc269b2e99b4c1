// The database handle: opening, transactions, change reports and the table operations,
// worked on the users table.

#include "db/database.h"
#include "db/open.h"
#include "db/sqlite_file.h"
#include "support/test_support.h"

#include <QDir>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace qv::db;

namespace {

// An error of the caller's own, thrown inside a job.
class ClinicRuleError : public std::runtime_error {
public:
    // Unrelated to the database's own error types, so a test that catches it proves that the
    // handle carried the caller's exception through with its type intact.
    explicit ClinicRuleError(const char* what)
        : std::runtime_error(what) {}
};

// Fills just the columns an insert must be given and leaves the others absent, so that the
// defaults of the schema apply. The login follows from the id ("u1" gives "u1-login"), which keeps
// rows apart by both, and `at` serves as creation and update time alike.
UsersCompanion newUser(const QString& id, qint64 at = 1000) {
    return UsersCompanion::insert({.tenantId = "t1",
                                   .updatedAt = at,
                                   .id = id,
                                   .name = QByteArray("\x01\x02", 2),
                                   .username = id + "-login",
                                   .passwordHash = "hash",
                                   .createdAt = at});
}

using qv::test::SqliteFile;
using qv::test::StatementLog;

// The call forms of the coroutine layers: braced lists straight inside co_await.
QCoro::Task<QStringList> renameAndList(ClinicDatabase& db, QString id, QString name) {
    // The id and name parameters are taken by value because the frame must keep them across the
    // awaits. The handle is a reference, so the caller has to keep it alive until the task has
    // ended.
    const UsersTable& users = db.users();
    const DbValue newName = name;
    // Both raw writes name the users table as changed, since the handle is told by this list what
    // a raw write touched. Each makes a report of its own, two in all.
    co_await db.rawWrite("UPDATE users SET username = ? WHERE id = ?", {newName, id}, {&users});
    co_await db.rawWrite("UPDATE users SET updated_at = updated_at + 1", {}, {&users});
    const auto rows = co_await db.select(users, {users.id.ne(QString()), {users.username.desc()}});
    const auto raw = co_await db.rawSelect("SELECT username FROM users WHERE id <> ?", {QString(id)});
    QStringList names;
    for (const User& row : rows)
        names << row.username;
    // The number of rows whose id differs from the one renamed goes last in the list: with users
    // u1 and u2 and u1 renamed, it is "1".
    names << QString::number(raw.size());
    co_return names;
}

// A clinic file at the current version whose users span many pages (the reading indexes,
// empty, hold a page each); closed.
void seedDamageable(const QString& path) {
    ClinicDatabase db(path);
    const UsersTable* users = &db.users();
    // One transaction for all 400 rows means one commit instead of 400. The zero-padded ids run
    // from "u-0000" to "u-0399".
    qv::test::waitFor(db.transaction([users](Transaction& tx) {
        for (int i = 0; i < 400; ++i)
            tx.insert(*users, newUser(QStringLiteral("u-%1").arg(i, 4, 10, QLatin1Char('0'))));
    }));
    // Waiting for the close matters: the callers go on to change the file's bytes directly, and no
    // connection of this handle may still hold it.
    qv::test::waitFor(db.close());
}

} // namespace

class DatabaseTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function, and again before each row of a data-driven
    // one, so no test depends on another having set up the paths.
    void init() { qv::test::useTestPaths(); }

    // The path lies in a folder "sub" that does not exist yet, so the opening has to create that
    // too. The raw connection lists names in creation order, which makes the comparison a check of
    // the order and not only of the set.
    void newFileGetsEveryEntityInOrderAndTheVersion() {
        qv::test::TempFolder folder;
        const QString path = folder.file("sub/clinic.sqlite");
        {
            ClinicDatabase db(path);
            QVERIFY(!QFile::exists(path)); // nothing touches the file before the first statement
            qv::test::waitFor(db.select(db.users()));
        }
        SqliteFile raw(path);
        QCOMPARE(raw.version(), 14);
        QStringList expected;
        QStringList tables;
        // Serves only to list the schema objects. No statement runs on it, so it does not open the
        // file a second time.
        ClinicDatabase db(path);
        for (const SchemaEntity& entity : db.allSchemaEntities())
            expected << entity.name();
        for (const TableBase* table : db.allTables())
            tables << table->entityName();
        QCOMPARE(raw.entityNames(), expected);
        QCOMPARE(expected.mid(0, tables.size()), tables); // the tables first, in order, then the index
    }

    // Reads the file through Python's sqlite3 module, so the check does not rest on the program's
    // own code or on the SQLite library it is built with. A python3 must be on the path; without
    // one, waitForFinished() returns false and the test fails there.
    void anIndependentReaderSeesTheUsersStatementAndVersion() {
        qv::test::TempFolder folder;
        const QString path = folder.file("clinic.sqlite");
        {
            ClinicDatabase db(path);
            qv::test::waitFor(db.select(db.users()));
        }
        QProcess python;
        python.start("python3", {"-c",
                                 "import sqlite3,sys\n"
                                 "c=sqlite3.connect(sys.argv[1])\n"
                                 "print(c.execute('PRAGMA user_version').fetchone()[0])\n"
                                 "print(c.execute(\"SELECT sql FROM sqlite_master WHERE name='users'\").fetchone()[0])",
                                 path});
        QVERIFY(python.waitForFinished(30000));
        // The stored statement holds no line break, so the output is exactly two lines: the
        // version and the statement. value() gives an empty string for a line that is not there,
        // which then fails the comparison instead of stopping the program.
        const QStringList lines = QString::fromUtf8(python.readAllStandardOutput()).trimmed().split('\n');
        QCOMPARE(lines.value(0), QString("14"));
        // SQLite stores the statement as written, less "IF NOT EXISTS" and the final ";".
        QCOMPARE(lines.value(1),
                 QString("CREATE TABLE \"users\" (\"tenant_id\" TEXT NOT NULL, \"updated_at\" INTEGER NOT NULL, "
                         "\"deleted_at\" INTEGER NULL, \"sync_seq\" INTEGER NOT NULL DEFAULT 0, \"id\" TEXT NOT NULL, "
                         "\"name\" BLOB NOT NULL, \"username\" TEXT NOT NULL, \"email\" BLOB NULL, \"password_hash\" "
                         "TEXT NOT NULL, \"roles\" TEXT NOT NULL DEFAULT '[]', \"granted\" TEXT NOT NULL DEFAULT "
                         "'[]', \"revoked\" TEXT NOT NULL DEFAULT '[]', \"active\" INTEGER NOT NULL DEFAULT 1 CHECK "
                         "(\"active\" IN (0, 1)), \"must_change_password\" INTEGER NOT NULL DEFAULT 0 CHECK "
                         "(\"must_change_password\" IN (0, 1)), \"created_by_user_id\" TEXT NULL, \"created_at\" "
                         "INTEGER NOT NULL, \"last_seen_at\" INTEGER NULL, PRIMARY KEY (\"id\"))"));
    }

    void aCurrentFileOpensWithoutSchemaStatements() {
        qv::test::TempFolder folder;
        const QString path = folder.file("clinic.sqlite");
        {
            // Builds the file first. The handle is destroyed at the end of the block, so the
            // logged one below meets a finished file.
            ClinicDatabase db(path);
            qv::test::waitFor(db.select(db.users()));
        }
        StatementLog log;
        {
            // The first option receives the text of each statement the worker starts. The second
            // may replace the migration strategy and is left out here.
            ClinicDatabase db(path, {log.observer(), std::nullopt});
            qv::test::waitFor(db.select(db.users()));
        }
        const QStringList statements = log.taken();
        // SQLite keeps foreign key enforcement per connection and not in the file, so it must be
        // switched on at every opening, also when there is nothing to build.
        QVERIFY(statements.contains("PRAGMA foreign_keys = ON"));
        for (const QString& sql : statements) {
            QVERIFY2(!sql.contains("CREATE") && !sql.contains("ALTER") && !sql.contains("BEGIN"), qPrintable(sql));
        }
    }

    // Version 15 is one above the 14 this program writes. Such a file must be neither rebuilt nor
    // marked down: the one row in sqlite_master shows that opening it added no tables, and the raw
    // connection then finds the version as it was.
    void aNewerFileKeepsItsTablesAndVersion() {
        qv::test::TempFolder folder;
        const QString path = folder.file("clinic.sqlite");
        {
            SqliteFile raw(path);
            raw.exec("CREATE TABLE future_things (x INTEGER); PRAGMA user_version = 15;");
        }
        {
            ClinicDatabase db(path);
            const auto rows = qv::test::waitFor(db.rawSelect("SELECT name FROM sqlite_master"));
            QCOMPARE(rows.size(), 1);
        }
        SqliteFile raw(path);
        QCOMPARE(raw.version(), 15);
        QCOMPARE(raw.entityNames(), QStringList{"future_things"});
    }

    void aFailedOpeningLeavesTheFileAsItWasAndIsTriedAgain() {
        qv::test::TempFolder folder;
        const QString path = folder.file("clinic.sqlite");
        auto attempts = std::make_shared<std::atomic<int>>(0);
        // The first opening goes on only once the second statement waits behind it, however
        // the threads are scheduled.
        auto secondQueued = std::make_shared<std::atomic<bool>>(false);
        ClinicDatabase reference(folder.file("unused.sqlite"));
        // Borrowed from a second handle whose own file is never touched, as no statement runs on
        // it. That handle is declared before `db` and therefore destroyed after it, so whatever
        // the borrowed steps refer to is still there when they run.
        MigrationStrategy failingOnce = reference.migration();
        const auto create = failingOnce.onCreate;
        // The genuine step runs first and builds all its tables; the clash comes after it. The
        // failure therefore meets a transaction full of work, and an empty file afterwards proves
        // that all of it was rolled back.
        failingOnce.onCreate = [create, attempts, secondQueued](Transaction& tx) {
            create(tx);
            // fetch_add returns the count before adding, so only the first attempt sees 0 and
            // fails. The second gets 1 and leaves the genuine step's work to be committed.
            if (attempts->fetch_add(1) == 0) {
                // Runs on the worker while the test's thread queues the second statement. The
                // limit of 5000 rounds of at least a millisecond keeps a missing signal from
                // hanging the test for good.
                for (int i = 0; i < 5000 && !secondQueued->load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                tx.rawStatement("CREATE TABLE \"users\" (x INTEGER)"); // clashes: the step fails part-way
            }
        };
        ClinicDatabase db(path, {{}, failingOnce});
        // The statement that starts the opening and the ones waiting behind it all fail.
        auto first = db.select(db.users());
        auto second = db.rawSelect("SELECT 1");
        secondQueued->store(true);
        QVERIFY_THROWS_EXCEPTION(SqliteError, qv::test::waitFor(std::move(first)));
        QVERIFY_THROWS_EXCEPTION(SqliteError, qv::test::waitFor(std::move(second)));
        {
            SqliteFile raw(path);
            // The version number is part of the transaction in SQLite, so the rollback takes it
            // back to 0 along with the tables.
            QCOMPARE(raw.version(), 0);
            QCOMPARE(raw.entityNames(), QStringList{});
        }
        // The next statement opens again, and this time the file is built.
        QCOMPARE(qv::test::waitFor(db.select(db.users())).size(), 0);
        SqliteFile raw(path);
        QCOMPARE(raw.version(), 14);
    }

    // The columns left out of the insert come back with the defaults written in the CREATE TABLE
    // statement: 0 for the sequence, '[]' for the three lists, 1 for active and 0 for the password
    // flag. Nullable columns without a default come back empty.
    void insertWithRequiredColumnsTakesTheDefaults() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        qv::test::waitFor(db.insert(db.users(), newUser("u1")));
        const User user = qv::test::waitFor(db.selectOne(db.users(), {db.users().id.eq("u1")}));
        QCOMPARE(user.syncSeq, 0);
        QCOMPARE(user.roles, QString("[]"));
        QCOMPARE(user.granted, QString("[]"));
        QCOMPARE(user.revoked, QString("[]"));
        QCOMPARE(user.active, true);
        QCOMPARE(user.mustChangePassword, false);
        QVERIFY(!user.deletedAt && !user.email && !user.createdByUserId && !user.lastSeenAt);
        QCOMPARE(user.name, QByteArray("\x01\x02", 2));
    }

    // The reasons must appear in column order, one line for each required column that is absent.
    // The name column is given and is not listed; nor are columns that have a default or may be
    // null.
    void theIntegrityCheckNamesEveryMissingColumn() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        UsersCompanion onlyName;
        onlyName.name = QByteArray("n");
        try {
            qv::test::waitFor(db.insert(db.users(), onlyName));
            // QFAIL returns from the test function, so an accepted insert ends the test here and
            // cannot slip past the catch block below.
            QFAIL("the insert was accepted");
        } catch (const InvalidDataError& e) {
            const QString reason = ": This value was required, but isn't present\n";
            QCOMPARE(QString::fromUtf8(e.what()), "Sorry, " + onlyName.toString() +
                                                      " cannot be used for that because: \n" + "• tenantId" + reason +
                                                      "• updatedAt" + reason + "• id" + reason + "• username" + reason +
                                                      "• passwordHash" + reason + "• createdAt" + reason);
        }
        QVERIFY(onlyName.toString().startsWith("UsersCompanion(tenantId: Value.absent(), "));
        QVERIFY(onlyName.toString().endsWith("lastSeenAt: Value.absent(), rowid: Value.absent())"));
        // Bytes are shown as decimal numbers in a list: the single letter "n" is 110.
        QVERIFY(onlyName.toString().contains("name: Value([110])"));

        // The same partial row is a valid update and changes only the name.
        qv::test::waitFor(db.insert(db.users(), newUser("u1")));
        // For an update an absent column means "leave as it is", so the partial row refused above
        // passes, and the result is the number of rows changed.
        QCOMPARE(qv::test::waitFor(db.update(db.users(), onlyName, db.users().id.eq("u1"))), 1);
        const User user = qv::test::waitFor(db.selectOne(db.users()));
        QCOMPARE(user.name, QByteArray("n"));
        QCOMPARE(user.username, QString("u1-login"));
    }

    void aNullInANotNullColumnIsRefusedForAnUpdateToo() {
        // Typed partial rows cannot hold a null for a NOT NULL column; values that arrive
        // through the generic column form (sync payloads) meet the same check.
        const TableInfo& info = User::tableInfo();
        // One slot per column, all of them unset, which means absent. Setting a slot to an empty
        // DbValue is something else: the column is given, and its value is null.
        QList<std::optional<DbValue>> values(info.columns.size());
        values[info.columnIndex("username")] = DbValue{};
        values[info.columnIndex("email")] = DbValue{}; // nullable: a null is fine
        try {
            // The false asks for the rules of an update. Absent columns are then no fault, so only
            // the null username is reported, although other required columns are unset as well.
            detail::throwIfInvalid(info, values, false, [] { return QString("UsersCompanion(...)"); });
            QFAIL("a null username was accepted for an update");
        } catch (const InvalidDataError& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QString("Sorry, UsersCompanion(...) cannot be used for that because: \n• username: This column is "
                             "not nullable and doesn't have a default value. Null fields thus can't be inserted.\n"));
        }

        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        UsersCompanion withEmail = newUser("u1");
        withEmail.email = QByteArray("sealed");
        qv::test::waitFor(db.insert(db.users(), withEmail));
        UsersCompanion nullEmail;
        nullEmail.email = std::nullopt; // present, null
        QCOMPARE(qv::test::waitFor(db.update(db.users(), nullEmail, db.users().id.eq("u1"))), 1);
        // A null that is given overwrites the stored value; were it treated like an absent column,
        // the sealed e-mail would still be there.
        QVERIFY(!qv::test::waitFor(db.selectOne(db.users())).email);
    }

    // The action writes two rows and then throws an error of its own type. That error has to reach
    // the waiting caller unchanged, after the rollback, so the select that follows finds no rows.
    void rollbackLeavesNoTraceAndPassesTheCallersErrorOn() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        QSignalSpy spy(&db, &ClinicDatabase::tablesChanged);
        // The action runs on the worker, so it captures a pointer to a table object that belongs
        // to the handle and not a reference to something local to the caller.
        UsersTable* users = &db.users();
        QVERIFY_THROWS_EXCEPTION(ClinicRuleError, qv::test::waitFor(db.transaction([users](Transaction& tx) {
                                     tx.insert(*users, newUser("u1"));
                                     tx.insert(*users, newUser("u2"));
                                     throw ClinicRuleError("refused by the clinic's rule");
                                 })));
        QCOMPARE(qv::test::waitFor(db.select(db.users())).size(), 0);
        // The writes of the rolled-back transaction were still reported, once.
        QCOMPARE(spy.size(), 1);
        // The signal carries the set of table names: two inserts into one table give a single
        // entry.
        QCOMPARE(spy.first().first().value<QSet<QString>>(), QSet<QString>{"users"});
    }

    // The outer action catches the inner error and goes on, so "outer" and "second" are kept and
    // "inner" is gone. The count of 2 is taken inside the transaction and comes back as its
    // result; the later select confirms it after the commit.
    void aFailedSavepointUndoesOnlyItsOwnWrites() {
        qv::test::TempFolder folder;
        StatementLog log;
        ClinicDatabase db(folder.file("clinic.sqlite"), {log.observer(), std::nullopt});
        UsersTable* users = &db.users();
        const int kept = qv::test::waitFor(db.transaction([users](Transaction& tx) {
            tx.insert(*users, newUser("outer"));
            try {
                tx.transaction([users](Transaction& inner) {
                    inner.insert(*users, newUser("inner"));
                    throw ClinicRuleError("inner refused");
                });
            } catch (const ClinicRuleError&) {
            }
            tx.transaction([users](Transaction& inner) { inner.insert(*users, newUser("second")); });
            return int(tx.select(*users).size());
        }));
        QCOMPARE(kept, 2);
        QStringList ids;
        for (const User& u : qv::test::waitFor(db.select(db.users(), {{}, {db.users().id.asc()}})))
            ids << u.id;
        QCOMPARE(ids, (QStringList{"outer", "second"}));
        const QStringList statements = log.taken();
        // In SQLite, ROLLBACK TO undoes the writes but leaves the savepoint itself open, so a
        // RELEASE has to follow even on the failing path. The loop checks that each statement ran,
        // not in which order.
        for (const char* expected :
             {"BEGIN IMMEDIATE", "SAVEPOINT s1", "ROLLBACK TO s1", "RELEASE s1", "COMMIT TRANSACTION"})
            QVERIFY2(statements.contains(expected), expected);
    }

    // Counts reports step by step. The insert makes one; an update and a delete that match no row
    // make none, and neither does the raw statement, which does change a row but names no table.
    // The raw write, the explicit mark and the delete of u1 add one each, four in all.
    void changeReportsFollowTheRules() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        TableWatch watch(db, {"users"});
        QSignalSpy spy(&watch, &TableWatch::changed);

        qv::test::waitFor(db.insert(db.users(), newUser("u1")));
        QCOMPARE(spy.size(), 1); // delivered before the caller resumed

        UsersCompanion rename;
        rename.username = QString("renamed");
        QCOMPARE(qv::test::waitFor(db.update(db.users(), rename, db.users().id.eq("nobody"))), 0);
        QCOMPARE(qv::test::waitFor(db.remove(db.users(), db.users().id.eq("nobody"))), 0);
        qv::test::waitFor(db.rawStatement("UPDATE users SET username = 'raw'"));
        QCOMPARE(spy.size(), 1); // nothing changed, or raw: no report

        qv::test::waitFor(db.rawWrite("UPDATE users SET username = ?", {QString("named")}, {&db.users()}));
        QCOMPARE(spy.size(), 2);
        // Reports the table without writing anything, for changes the handle cannot see by itself.
        qv::test::waitFor(db.markChanged({&db.users()}));
        QCOMPARE(spy.size(), 3);
        QCOMPARE(qv::test::waitFor(db.remove(db.users(), db.users().id.eq("u1"))), 1);
        QCOMPARE(spy.size(), 4);
    }

    void aWatchedSelectReadsAgainAfterChanges() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        WatchedSelect watched(db, "SELECT count(*) AS n FROM users", {}, {"users"});
        QSignalSpy spy(&watched, &WatchedSelect::rowsChanged);
        // The first answer arrives through the event loop without any change having happened, so
        // it must be awaited before the insert. Otherwise the two readings could not be told
        // apart.
        QTRY_COMPARE(spy.size(), 1);
        qv::test::waitFor(db.insert(db.users(), newUser("u1")));
        QTRY_COMPARE(spy.size(), 2);
        const auto rows = spy.last().first().value<QList<ResultRow>>();
        QCOMPARE(rows.first().integer("n"), 1);
    }

    void bracedListsWorkInsideCoroutines() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        qv::test::waitFor(db.insert(db.users(), newUser("u1")));
        qv::test::waitFor(db.insert(db.users(), newUser("u2")));
        QSignalSpy spy(&db, &ClinicDatabase::tablesChanged);
        // After the rename the logins are "zed" and "u2-login". Sorted descending, "zed" comes
        // first, and the last entry is the one row whose id is not u1.
        QCOMPARE(qv::test::waitFor(renameAndList(db, "u1", "zed")), QStringList({"zed", "u2-login", "1"}));
        QCOMPARE(spy.size(), 2);
    }

    void anotherProgramsShortLockIsWaitedFor() {
        qv::test::TempFolder folder;
        const QString path = folder.file("clinic.sqlite");
        {
            // The table must exist and hold u1 before the other connection can update it, and the
            // handle must be closed for that connection to get its exclusive lock.
            ClinicDatabase first(path);
            qv::test::waitFor(first.insert(first.users(), newUser("u1")));
            qv::test::waitFor(first.close());
        }
        SqliteFile other(path); // a backup or the sqlite3 tool holding the file a moment
        other.exec("BEGIN EXCLUSIVE; UPDATE users SET updated_at = 5");
        // Fires from the event loop while the read below is being waited for, so the lock lasts
        // about 200 ms. A read that gave up at the first busy answer would fail here.
        QTimer::singleShot(200, [&other] { other.exec("COMMIT"); });
        ClinicDatabase db(path);
        // The insert stored 1000, so a 5 shows that the read waited until the other connection had
        // committed.
        QCOMPARE(qv::test::waitFor(db.selectOne(db.users())).updatedAt, 5);
    }

    void twoHandlesOpeningOneNewFileTogetherBothSucceed() {
        qv::test::TempFolder folder;
        const QString path = folder.file("clinic.sqlite");
        ClinicDatabase a(path);
        ClinicDatabase b(path);
        // Both counts are started before either is waited for, so the two workers may race to
        // build the same file. The loser has to find the schema in place and go on, not build it
        // again or fail.
        auto countA = a.count(a.users());
        auto countB = b.count(b.users());
        QCOMPARE(qv::test::waitFor(std::move(countA)), 0);
        QCOMPARE(qv::test::waitFor(std::move(countB)), 0);
        QCOMPARE(SqliteFile(path).version(), ClinicDatabase::kSchemaVersion);
    }

    // The file's pages are intact; what is broken is the text of one CREATE statement in the
    // schema table, which SQLite parses when it first reads the schema.
    void aFileWhoseSchemaCannotBeReadFailsTheOpeningUntouched() {
        qv::test::TempFolder folder;
        const QString path = folder.file("clinic.sqlite");
        {
            ClinicDatabase first(path);
            qv::test::waitFor(first.count(first.users()));
            qv::test::waitFor(first.close());
        }
        // SQLite lets its schema table be updated only with writable_schema on. The temporary
        // connection closes at the end of the statement, so the bytes read next are the finished
        // file.
        SqliteFile(path).exec("PRAGMA writable_schema = ON; "
                              "UPDATE sqlite_master SET sql = 'CREATE TABLE users (' WHERE name = 'users'");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();

        ClinicDatabase db(path);
        try {
            // Reading the version needs no table at all, so a failure here comes from the opening
            // itself and not from the statement.
            qv::test::waitFor(db.rawSelect("PRAGMA user_version"));
            QFAIL("a damaged file opened");
        } catch (const SqliteError& e) {
            QVERIFY2(e.message().contains(path) && e.message().contains("malformed"), e.what());
        }
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }

    // A clinic whose pages beyond the ones the opening reads are damaged: SQLite's integrity
    // check refuses it before anything is written, every job of the handle fails with the one
    // damaged-file error naming the file, the check runs once, and the bytes stay.
    void aFileDamagedBeyondWhatTheOpeningReadsIsRefusedWhole_data() {
        QTest::addColumn<QString>("target"); // a table or index of the clinic: whose pages are damaged
        // Given as an int for the data table and turned into a byte where it is used. The damage
        // is tried with zeros and with a non-zero pattern, and on an index as well as a table.
        QTest::addColumn<int>("fill");
        QTest::newRow("a table's pages zeroed") << "users" << 0;
        QTest::newRow("a table's pages overwritten") << "users" << 0x5a;
        QTest::newRow("an index's pages zeroed") << "qv_bill_items_bill_id" << 0;
    }
    void aFileDamagedBeyondWhatTheOpeningReadsIsRefusedWhole() {
        QFETCH(QString, target);
        QFETCH(int, fill);
        qv::test::TempFolder folder;
        const QString path = folder.file("clinic.sqlite");
        seedDamageable(path);
        {
            qv::test::SqliteFile file(path);
            // The page list and the page size are read through the raw connection as arguments,
            // that is before the first page is overwritten. Afterwards the lookup would have to
            // work on the damaged file.
            qv::test::damagePages(path, file.pagesOf(target), file.pageSize(), char(fill));
        }
        const QByteArray before = qv::test::bytesOf(path);

        qv::test::StatementLog log;
        ClinicDatabase db(path, DatabaseOptions{log.observer(), {}});
        QSignalSpy damaged(&db, &ClinicDatabase::damaged);
        QString sentence;
        // A write to a sound table, a read, and a write again: each is refused the same way.
        for (int attempt = 0; attempt < 3; ++attempt) {
            try {
                if (attempt == 1)
                    qv::test::waitFor(db.count(db.users()));
                else
                    qv::test::waitFor(db.writeState(QStringLiteral("clinic.note"), QStringLiteral("x"), 5));
                QFAIL("a damaged file was used");
            } catch (const DamagedFileError& e) {
                QCOMPARE(e.path(), path);
                if (sentence.isEmpty())
                    sentence = e.staffSentence();
                QCOMPARE(e.staffSentence(), sentence);
            }
        }
        QCOMPARE(sentence, "The clinic file " + path +
                               " is damaged (SQLite: database disk image is malformed), so the clinic cannot open. "
                               "Nothing in it was changed. Keep a copy of it, and put back a sound copy of the "
                               "clinic file, or ask for help with the damaged one.");
        // The signal may arrive after the caller's error, hence the wait. Three refused jobs still
        // make a single report, so a listener shows the damage once.
        QTRY_COMPARE(damaged.size(), 1);
        QCOMPARE(damaged.first().first().toString(), sentence);
        QVERIFY(db.isDamaged());
        QCOMPARE(db.damageSentence(), sentence);
        // The check ran once, before anything could write; nothing ran after it.
        const QStringList taken = log.taken();
        // The argument 1 lets SQLite stop at the first problem it finds. One is enough to refuse
        // the file.
        QCOMPARE(taken.count("PRAGMA quick_check(1)"), 1);
        QCOMPARE(taken.last(), QStringLiteral("PRAGMA quick_check(1)"));
        QCOMPARE(qv::test::bytesOf(path), before);
    }

    // Damage that appears while the file is open is met by whatever statement reads it; that
    // statement and every later one, writes to sound tables included, fail with the damaged
    // file's error, and nothing more reaches the file, not even a transaction's earlier write.
    void damageMetWhileTheFileIsOpenStopsEveryLaterWrite_data() {
        QTest::addColumn<int>("meeting"); // 0 a write, 1 a read, 2 a transaction that wrote first
        QTest::newRow("a write meets it") << 0;
        QTest::newRow("a read meets it") << 1;
        QTest::newRow("a transaction meets it after a write") << 2;
    }
    void damageMetWhileTheFileIsOpenStopsEveryLaterWrite() {
        QFETCH(int, meeting);
        qv::test::TempFolder folder;
        const QString path = folder.file("clinic.sqlite");
        // Unlike the test above, the handle opens while the file is still sound, so the check at
        // opening passes and the damage has to be noticed by a statement.
        seedDamageable(path);
        ClinicDatabase db(path);
        QSignalSpy damaged(&db, &ClinicDatabase::damaged);
        QCOMPARE(qv::test::waitFor(db.count(db.users())), 400);
        // A known value in a table that stays sound. At the end it shows whether any later write,
        // "inside" or "after", reached the file.
        qv::test::waitFor(db.writeState(QStringLiteral("clinic.note"), QStringLiteral("before"), 5));
        {
            qv::test::SqliteFile file(path);
            const QList<int> pages = file.pagesOf("users");
            qv::test::damagePages(path, pages, file.pageSize());
        }
        // Taken after the damage was done, so the comparison at the end covers whatever the handle
        // wrote from here on.
        const QByteArray damagedBytes = qv::test::bytesOf(path);

        std::optional<QString> sentence;
        try {
            if (meeting == 0) {
                qv::test::waitFor(db.insert(db.users(), newUser("u-late")));
            } else if (meeting == 1) {
                qv::test::waitFor(db.select(db.users()));
            } else {
                const UsersTable* users = &db.users();
                const DeviceStateTable* state = &db.deviceState();
                // The write to the sound state table succeeds within the transaction, and only
                // then does the select meet the damaged pages. That earlier write must be dropped
                // together with the transaction.
                qv::test::waitFor(db.transaction([users, state](Transaction& tx) {
                    writeState(tx, *state, QStringLiteral("clinic.note"), QStringLiteral("inside"), 6);
                    return tx.select(*users).size();
                }));
            }
            QFAIL("the damage went unseen");
        } catch (const DamagedFileError& e) {
            sentence = e.staffSentence();
        }
        QVERIFY(sentence->contains(path));
        try {
            // Touches only a sound table and would succeed by itself. It has to be refused because
            // the handle already knows of the damage, and with the same sentence as the first
            // failure.
            qv::test::waitFor(db.writeState(QStringLiteral("clinic.note"), QStringLiteral("after"), 7));
            QFAIL("a write reached a damaged file");
        } catch (const DamagedFileError& e) {
            QCOMPARE(e.staffSentence(), *sentence);
        }
        QTRY_COMPARE(damaged.size(), 1);
        QCOMPARE(damaged.first().first().toString(), *sentence);
        QCOMPARE(qv::test::bytesOf(path), damagedBytes);
        qv::test::SqliteFile file(path);
        // Read through a separate connection, since the handle refuses all work by now. "before"
        // proves that neither later value was stored.
        QCOMPARE(file.rows("SELECT value FROM device_state WHERE key = 'clinic.note'"), QStringList{"before"});
    }

    void aWatchedSelectReadsAgainWhenAWriteLandsWhileItsQueryRuns() {
        qv::test::TempFolder folder;
        const QString path = folder.file("clinic.sqlite");
        ClinicDatabase db(path);
        // Finishes the opening first, so that the next job the worker takes is the watched query
        // and not the building of the schema.
        qv::test::waitFor(db.count(db.users()));
        WatchedSelect watched(db, "SELECT count(*) AS n FROM users", {}, {"users"});
        QSignalSpy spy(&watched, &WatchedSelect::rowsChanged);
        // Wait, without serving the UI loop, until the worker has run the query: its answer
        // (no rows) is still on its way when the write below is reported.
        std::atomic<bool> queryRan{false};
        // Queued behind the watched query. Jobs run one after another, so once the flag is set the
        // query has run as well, while its answer still waits for the event loop.
        auto marker = db.run([&queryRan](Transaction&) { queryRan = true; });
        while (!queryRan)
            QThread::yieldCurrentThread();
        // Written through a separate connection so that the handle makes no report of its own. The
        // report is then sent by hand below, at exactly the moment under test.
        SqliteFile(path).exec("INSERT INTO users (tenant_id, updated_at, id, name, username, password_hash, "
                              "created_at) VALUES ('t1', 1, 'u1', x'01', 'u1', 'h', 1)");
        emit db.tablesChanged({"users"});
        qv::test::waitFor(std::move(marker));
        // The first answer, 0, was already out of date when it arrived. The report that came
        // meanwhile must lead to a second reading, which gives 1; ignoring it would leave the old
        // count standing.
        QTRY_COMPARE(spy.size(), 2);
        QCOMPARE(spy.first().first().value<QList<ResultRow>>().first().integer("n"), 0);
        QCOMPARE(spy.last().first().value<QList<ResultRow>>().first().integer("n"), 1);
    }

    void aReadWaitsForAnotherCallersTransaction() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        UsersTable* users = &db.users();
        // Not waited for yet: the read below is asked for while the transaction is queued or
        // running.
        auto writing = db.transaction([users](Transaction& tx) {
            tx.insert(*users, newUser("u1"));
            QThread::msleep(150); // the transaction stays open a while
            tx.insert(*users, newUser("u2"));
        });
        auto reading = db.select(db.users());
        // Two rows or a failure: a read let in between the inserts would see one row or none.
        QCOMPARE(qv::test::waitFor(std::move(reading)).size(), 2);
        // Waited for as well, so that an error inside the transaction would fail the test and not
        // go unnoticed.
        qv::test::waitFor(std::move(writing));
    }

    void upsertReplaceAndConstraints() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        qv::test::waitFor(db.insert(db.users(), newUser("u1")));
        // A plain insert never overwrites: the second row with the id u1 clashes on the primary
        // key. The three ways of overwriting it follow, each starting from what the one before
        // left.
        QVERIFY_THROWS_EXCEPTION(SqliteError, qv::test::waitFor(db.insert(db.users(), newUser("u1"))));

        UsersCompanion again = newUser("u1", 2000);
        again.username = QString("changed");
        qv::test::waitFor(db.upsert(db.users(), again));
        User user = qv::test::waitFor(db.selectOne(db.users()));
        QCOMPARE(user.username, QString("changed"));
        QCOMPARE(user.updatedAt, 2000);

        user.mustChangePassword = true;
        user.lastSeenAt = 77;
        // Takes a whole row and finds the stored one by its primary key. Reading it back must give
        // an equal object, the two changed fields included.
        QVERIFY(qv::test::waitFor(db.replace(db.users(), user)));
        QCOMPARE(qv::test::waitFor(db.selectOne(db.users())), user);

        // A flag holds 0 or 1 only.
        try {
            qv::test::waitFor(db.rawStatement("UPDATE users SET active = 2"));
            QFAIL("the CHECK constraint let 2 through");
        } catch (const SqliteError& e) {
            QVERIFY(e.isConstraint());
        }
        // SQLite's REPLACE deletes the clashing row and inserts the new one, so nothing of the old
        // row is kept. The login is "u1-login" again, and there is still one row.
        qv::test::waitFor(db.insertOrReplace(db.users(), newUser("u1", 3000)));
        QCOMPARE(qv::test::waitFor(db.select(db.users())).size(), 1);
        QCOMPARE(qv::test::waitFor(db.selectOne(db.users())).username, QString("u1-login"));
    }

    void joinedRowsAreReadUnderTheirPrefix() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        qv::test::waitFor(db.insert(db.users(), newUser("boss")));
        UsersCompanion staff = newUser("staff");
        staff.createdByUserId = QString("boss");
        qv::test::waitFor(db.insert(db.users(), staff));

        // The table is joined with itself, so the second use needs a name of its own. Columns
        // taken from the copy are written as "creator"."id" and so on.
        const UsersTable creator = db.users().aliasCopy("creator");
        const auto rows = qv::test::waitFor(
            db.selectJoined(db.users(), {{JoinKind::Left, &creator, db.users().createdByUserId.eq(creator.id)}},
                            {db.users().id.eq("staff")}));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(db.users().readRow(rows.first(), "users").id, QString("staff"));
        QCOMPARE(creator.readRow(rows.first(), "creator").id, QString("boss"));
        // Both sides have an id column, so a joined row carries each value only under its prefix.
        // A lookup by the bare name finds nothing, where it might otherwise pick the wrong side.
        QVERIFY(!rows.first().contains("id"));

        const auto lonely = qv::test::waitFor(
            db.selectJoined(db.users(), {{JoinKind::Left, &creator, db.users().createdByUserId.eq(creator.id)}},
                            {db.users().id.eq("boss")}));
        // "boss" was created by nobody, and the left join still returns its row with all creator
        // columns null. readRowIfPresent turns that into an empty result, not a user made of
        // nulls.
        QVERIFY(!creator.readRowIfPresent(lonely.first(), "creator"));
    }

    // Table objects are equal when both the handle and the alias agree: two copies named "u" of
    // one handle are equal, while the users tables of two handles are not. Rows are compared by
    // content.
    void tableObjectsAndRowsCompareAsValues() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        ClinicDatabase other(folder.file("other.sqlite"));
        QVERIFY(db.users() == db.users());
        QVERIFY(!(db.users().aliasCopy("u") == db.users()));
        QVERIFY(db.users().aliasCopy("u") == db.users().aliasCopy("u"));
        QVERIFY(!(db.users() == other.users()));
        // Equal objects built two ways hash alike; an object of another alias or handle not.
        const UsersTable direct(&db, QString("u"));
        QCOMPARE(qHash(direct), qHash(db.users().aliasCopy("u")));
        QVERIFY(qHash(direct) != qHash(db.users().aliasCopy("v")));
        QVERIFY(qHash(direct) != qHash(other.users().aliasCopy("u")));
        QCOMPARE(db.users().id.qualified(), QString("\"users\".\"id\""));
        QCOMPARE(db.users().aliasCopy("excluded").id.qualified(), QString("\"excluded\".\"id\""));

        User a;
        a.name = QByteArray("\x01\x02\x03", 3);
        User b = a;
        // Built byte by byte so that the two arrays cannot share one buffer, as copies of a
        // QByteArray do. A comparison or hash based on the address would go wrong here.
        b.name = QByteArray(3, '\0');
        b.name[0] = 1;
        b.name[1] = 2;
        b.name[2] = 3; // equal bytes in another buffer
        QVERIFY(a.name.constData() != b.name.constData());
        QCOMPARE(a, b);
        QCOMPARE(qHash(a), qHash(b));
        // The e-mail is now present but empty, while that of `a` is null. Storing the two alike
        // would lose whether there was a value.
        b.email = QByteArray();
        QVERIFY(qHash(a) != qHash(b)); // an empty value is not a null one
        QVERIFY(!(a == b));

        a.tenantId = "t";
        a.lastSeenAt = 5;
        QVERIFY(a.toString().startsWith(
            "User(tenantId: t, updatedAt: 0, deletedAt: null, syncSeq: 0, id: , name: [1, 2, 3], "));
        QVERIFY(a.toString().endsWith("lastSeenAt: 5)"));
        QVERIFY(a.toString().contains(", active: false, mustChangePassword: false, "));
        UsersCompanion flags;
        flags.active = true;
        QVERIFY(flags.toString().contains(", active: Value(true), "));
        QCOMPARE(db.users().active.info()->type, ColumnType::Flag);
        QCOMPARE(db.users().aliasCopy("u").email.info()->nullable(), true);
        // Bytes appear in the JSON form as an array with one number for each byte, here 1, 2 and
        // 3.
        QCOMPARE(a.toJson().value("name").toArray().size(), 3);
        // With true, columns whose value is null are left out; with false they are kept. The
        // e-mail of `a` was never set, so it appears only in the second form.
        QCOMPARE(a.toColumns(true).contains("email"), false);
        QCOMPARE(a.toColumns(false).contains("email"), true);
    }

    void aTransactionWhoseCommitFailsIsRolledBackAndTheErrorReachesTheCaller() {
        qv::test::TempFolder folder;
        const QString path = folder.file("clinic.sqlite");
        ClinicDatabase db(path);
        // Opens the file and builds its schema before the reader comes, so the lock can only
        // affect the transaction below.
        qv::test::waitFor(db.select(db.users()));
        UsersTable* users = &db.users();
        {
            // Another reader of the file holds its shared lock, so the commit cannot write.
            SqliteFile reader(path);
            // A plain BEGIN takes no lock yet. The SELECT takes the shared one, and the open
            // transaction holds it until the COMMIT further down.
            reader.exec("BEGIN; SELECT count(*) FROM users;");
            try {
                qv::test::waitFor(db.transaction([users](Transaction& tx) { tx.insert(*users, newUser("u1")); }));
                QFAIL("the commit went through while another reader held the file");
            } catch (const SqliteError& e) {
                QCOMPARE(e.code(), SQLITE_BUSY);
            }
            reader.exec("COMMIT");
        }
        // Nothing of it stayed, and the connection is not left inside the failed transaction.
        QCOMPARE(qv::test::waitFor(db.count(db.users())), 0);
        // Would fail at its BEGIN if the connection were still inside the failed transaction,
        // because SQLite does not nest them.
        qv::test::waitFor(db.transaction([users](Transaction& tx) { tx.insert(*users, newUser("u2")); }));
        QCOMPARE(qv::test::waitFor(db.count(db.users())), 1);
    }

    void aTransactionThatSQLiteEndedRunsNothingMore() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        UsersTable* users = &db.users();
        try {
            // The steps: insert "first", let a nested statement make SQLite end everything,
            // swallow that error, then try to insert "after". That last insert must fail.
            qv::test::waitFor(db.transaction([users](Transaction& tx) {
                tx.insert(*users, newUser("first"));
                try {
                    // The clash makes SQLite roll back the whole transaction, not only the
                    // savepoint; the action carries on as if only the savepoint had failed.
                    tx.transaction([](Transaction& inner) {
                        // Copies the users table into itself, so the row "first" clashes with its
                        // own primary key. OR ROLLBACK is the conflict rule that ends the whole
                        // transaction and not merely the statement.
                        inner.rawStatement("INSERT OR ROLLBACK INTO users SELECT * FROM users");
                    });
                    QFAIL("the clash went through");
                } catch (const SqliteError& e) {
                    QVERIFY(e.isConstraint());
                }
                // With the transaction gone, SQLite would run this insert in autocommit mode and
                // keep it for good, although the caller believes it can still be rolled back.
                tx.insert(*users, newUser("after"));
            }));
            QFAIL("a write after SQLite ended the transaction was accepted");
        } catch (const SqliteError& e) {
            // The extended code, which tells an abort caused by a rollback from other aborts. The
            // plain code would not.
            QCOMPARE(e.extendedCode(), SQLITE_ABORT_ROLLBACK);
        }
        // Nothing committed by itself on the way.
        QCOMPARE(qv::test::waitFor(db.count(db.users())), 0);
        qv::test::waitFor(db.transaction([users](Transaction& tx) { tx.insert(*users, newUser("next")); }));
        QCOMPARE(qv::test::waitFor(db.count(db.users())), 1);
    }

    void aDatabaseFailureNamesSQLiteInItsText_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("alsoContains");
        // Copying a table into itself clashes on the id as soon as it holds a row. The second
        // column of the data is the part of SQLite's message that must appear.
        QTest::newRow("primary key") << "INSERT INTO users SELECT * FROM users"
                                     << "UNIQUE";
        QTest::newRow("flag check") << "UPDATE users SET active = 2"
                                    << "CHECK";
        QTest::newRow("not null") << "UPDATE users SET username = NULL"
                                  << "NOT NULL";
        QTest::newRow("unknown table") << "SELECT * FROM nowhere"
                                       << "no such table";
    }
    void aDatabaseFailureNamesSQLiteInItsText() {
        QFETCH(QString, sql);
        QFETCH(QString, alsoContains);
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        // The row is needed: on an empty table the copying insert would add nothing and the
        // updates would change nothing, so no constraint could fail.
        qv::test::waitFor(db.insert(db.users(), newUser("u1")));
        try {
            qv::test::waitFor(db.rawStatement(sql));
            QFAIL("the statement went through");
        } catch (const SqliteError& e) {
            // Screens tell a failure of the local database from others by this word.
            const QString text = QString::fromUtf8(e.what());
            QVERIFY2(text.contains("SQLite") && text.contains(alsoContains), e.what());
            // SQLite's message only: the statement's own words (a column named like another
            // table) would mislead whoever reads the text; the statement is kept for the logs.
            QVERIFY2(!text.contains(sql), e.what());
            QCOMPARE(e.sql(), sql);
            QVERIFY(text.endsWith(e.message()));
        }
    }

    void anOpeningErrorNamesThePathAndTheCause_data() {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("expected");
        // Set for the layouts that rely on permission bits. In the expected texts, %1 stands for
        // the path of the file and %2 for the folder or file named as the cause.
        QTest::addColumn<bool>("needsPermissions");
        QTest::newRow("a folder in the file's place") << "folder"
                                                      << "%1 is a folder, not a database file." << false;
        QTest::newRow("a file in the folder's place") << "file-above"
                                                      << "%2 is a file, not a folder." << false;
        QTest::newRow("a read-only file") << "read-only file"
                                          << "%1 cannot be written: permission denied." << true;
        QTest::newRow("a read-only folder") << "read-only folder"
                                            << "The folder %2 cannot be written: permission denied." << true;
        QTest::newRow("a folder that cannot be made") << "locked parent"
                                                      << "The folder %2 cannot be created: permission denied." << true;
    }
    void anOpeningErrorNamesThePathAndTheCause() {
        QFETCH(QString, layout);
        QFETCH(QString, expected);
        QFETCH(bool, needsPermissions);
        // Permission bits do not hold back the superuser, so the read-only layouts would open
        // without an error.
        if (needsPermissions && ::geteuid() == 0)
            QSKIP("the superuser may write anything");
        qv::test::TempFolder folder;
        QString path = folder.file("clinic.sqlite");
        QString named = folder.path();
        if (layout == "folder") {
            QVERIFY(QDir().mkpath(path));
        } else if (layout == "file-above") {
            named = folder.file("data");
            QFile file(named);
            QVERIFY(file.open(QIODevice::WriteOnly));
            path = named + "/clinic.sqlite";
        } else if (layout == "read-only file") {
            {
                // A complete, closed file is made first, so the opening finds nothing wrong with
                // it except that it cannot be written.
                ClinicDatabase first(path);
                qv::test::waitFor(first.count(first.users()));
                qv::test::waitFor(first.close());
            }
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner));
        } else if (layout == "read-only folder") {
            // Read and search rights remain, so the folder can be entered and listed, but no file
            // can be created in it.
            QVERIFY(QFile::setPermissions(named, QFile::ReadOwner | QFile::ExeOwner));
        } else {
            QVERIFY(QFile::setPermissions(named, QFile::ReadOwner | QFile::ExeOwner));
            // This folder does not exist, and its parent, just made read-only, does not let it be
            // created. The error must name the missing folder and not the parent.
            named = folder.file("data");
            path = named + "/clinic.sqlite";
        }
        ClinicDatabase db(path);
        try {
            qv::test::waitFor(db.count(db.users()));
            QFAIL("the file opened");
        } catch (const SqliteError& e) {
            QCOMPARE(e.message(), QString(expected).replace("%1", path).replace("%2", named));
            // No SQL statement was to blame, so the error carries none; the message speaks of the
            // path alone.
            QVERIFY(e.sql().isEmpty());
        }
        // Entries cannot be deleted from a folder without write permission, so the rights are
        // given back before the temporary folder is cleared away.
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Compares the two ways of writing. A whole row sets every column, and an empty field is
    // written as null; a partial row sets only the columns given. The same upsert call therefore
    // has a different effect for each.
    void aWholeRowIsWrittenWithEveryColumnNullsIncluded() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        User row;
        row.tenantId = "t1";
        row.updatedAt = 10;
        row.id = "u1";
        row.name = QByteArray("n");
        row.username = "first";
        row.passwordHash = "h";
        row.roles = "[\"DOCTOR\"]";
        row.granted = "[]";
        row.revoked = "[]";
        row.active = true;
        row.createdAt = 10;
        qv::test::waitFor(db.insert(db.users(), row));
        QCOMPARE(qv::test::waitFor(db.selectOne(db.users())), row);

        // Tombstoned meanwhile: a partial-row upsert leaves its absent columns as stored.
        UsersCompanion tombstone;
        // An upsert is an insert first, so all required columns have to be given even though the
        // row exists. What stays absent (the lists, the active flag) must keep its stored value
        // and not fall back to the default.
        tombstone.id = QString("u1");
        tombstone.deletedAt = qint64(50);
        tombstone.email = QByteArray("sealed");
        tombstone.updatedAt = qint64(20);
        tombstone.tenantId = QString("t1");
        tombstone.name = QByteArray("n");
        tombstone.username = QString("first");
        tombstone.passwordHash = QString("h");
        tombstone.createdAt = qint64(10);
        qv::test::waitFor(db.upsert(db.users(), tombstone));
        User stored = qv::test::waitFor(db.selectOne(db.users()));
        QCOMPARE(stored.deletedAt, std::optional<qint64>(50));
        QCOMPARE(stored.roles, row.roles);
        QCOMPARE(stored.active, true);

        // A whole-row upsert writes every column: its nulls clear the tombstone and the e-mail.
        row.username = "second";
        row.updatedAt = 60;
        row.mustChangePassword = true;
        qv::test::waitFor(db.upsert(db.users(), row));
        // `row` never had a deletion time or an e-mail, so equality with the stored row means that
        // the values set by the partial row, 50 and the sealed bytes, were overwritten with nulls.
        QCOMPARE(qv::test::waitFor(db.selectOne(db.users())), row);
        QCOMPARE(qv::test::waitFor(db.count(db.users())), 1);

        // Insert or replace does the same.
        UsersCompanion again;
        // Puts an e-mail back, so that the replace below again has something to clear.
        again.email = QByteArray("sealed");
        qv::test::waitFor(db.update(db.users(), again, db.users().id.eq("u1")));
        qv::test::waitFor(db.insertOrReplace(db.users(), row));
        QCOMPARE(qv::test::waitFor(db.selectOne(db.users())), row);
    }

    void aggregatesAndTextMatchingOnOneTable() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        const UsersTable& users = db.users();
        QCOMPARE(qv::test::waitFor(db.count(users)), 0);
        // The maximum over no rows is NULL in SQL and comes back as an empty optional, not as 0.
        QCOMPARE(qv::test::waitFor(db.maxOf(users, users.createdAt)), std::optional<qint64>());

        // The names are chosen for the matching below: one holds "%", one "_", one a backslash,
        // and one differs in case. The numbers are creation times, which give the results a fixed
        // order.
        const QList<std::pair<QString, qint64>> accounts{
            {"Asha", 30}, {"ravi%", 10}, {"ravi_x", 20}, {"RAVIX", 40}, {"ra\\vi", 50}};
        for (const auto& [username, at] : accounts) {
            UsersCompanion user = newUser(username.toLower() + "-id", at);
            user.username = username;
            qv::test::waitFor(db.insert(users, user));
        }
        UsersCompanion tombstone;
        tombstone.deletedAt = qint64(99);
        qv::test::waitFor(db.update(users, tombstone, users.username.eq("RAVIX")));

        const Expr live = users.deletedAt.isNull();
        QCOMPARE(qv::test::waitFor(db.count(users, live)), 4);
        // RAVIX is marked deleted, so four rows are live, and the latest of them is ra\vi at 50.
        // The minimum below has no condition and finds ravi% at 10.
        QCOMPARE(qv::test::waitFor(db.maxOf(users, users.createdAt, live)), std::optional<qint64>(50));
        QCOMPARE(qv::test::waitFor(db.minOf(users, users.createdAt)), std::optional<qint64>(10));
        // Text is compared by its bytes. Small letters come after capitals, "v" after the
        // backslash, and "_" after "%", which leaves "ravi_x" as the greatest.
        QCOMPARE(qv::test::waitFor(db.maxOf(users, users.username)), std::optional<QString>("ravi_x"));

        auto usernames = [&](const Expr& where) {
            QStringList names;
            for (const User& u : qv::test::waitFor(db.select(users, {where, {users.createdAt.asc()}})))
                names << u.username;
            return names;
        };
        QCOMPARE(usernames(users.username.lower().eq("asha")), QStringList{"Asha"});
        // The stored name is lowered before matching, so RAVIX is found too. "ra\vi" is not, since
        // its third character is a backslash. The deleted row appears because no condition
        // excludes it.
        QCOMPARE(usernames(users.username.lower().like("ravi%")), (QStringList{"ravi%", "ravi_x", "RAVIX"}));
        // With an escape character, "%" and "_" in the pattern stand for themselves.
        QCOMPARE(usernames(users.username.like("ravi\\%", '\\')), QStringList{"ravi%"});
        // The pattern is an escaped underscore followed by a free "%". Without the escape
        // character's meaning, the underscore would match any one character, and "ravi%" and
        // "RAVIX" would be found as well.
        QCOMPARE(usernames(users.username.like("ravi\\_%", '\\')), QStringList{"ravi_x"});
        QCOMPARE(usernames(users.username.like("ra\\\\vi", '\\')), QStringList{"ra\\vi"});
        // A watched or raw read gives each row as a map of its columns.
        const auto rows = qv::test::waitFor(
            db.rawSelect("SELECT username, created_at FROM users WHERE id = ?", {QString("asha-id")}));
        QCOMPARE(rows.first().toMap(),
                 (QMap<QString, DbValue>{{"username", QString("Asha")}, {"created_at", qint64(30)}}));
    }

    void columnObjectsCarryTheirDescriptors() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        for (const TableBase* table : db.allTables()) {
            const TableInfo& info = table->tableInfo();
            const QList<ColumnRef> columns = table->columnList();
            QCOMPARE(columns.size(), info.columns.size());
            for (int i = 0; i < columns.size(); ++i) {
                // Compares addresses and not contents: each column object must point at the
                // descriptor in the same place of the table's list, so a column declared out of
                // order is caught by its name in the message.
                QVERIFY2(columns[i].info() == &info.columns[i], qPrintable(info.sqlName + "." + columns[i].name()));
                QCOMPARE(columns[i].tableName(), info.sqlName);
            }
            for (const ColumnRef& key : table->primaryKey())
                QVERIFY(key.info() && key.info()->sqlName == key.name());
            for (const QList<ColumnRef>& unique : table->uniqueKeys()) {
                for (const ColumnRef& column : unique)
                    QVERIFY(column.info() && column.info()->sqlName == column.name());
            }
        }
        const UsersTable alias = db.users().aliasCopy("creator");
        QCOMPARE(alias.columnList().first().tableName(), QString("creator"));
        // Counting from 0 in the order of the CREATE TABLE statement, column 12 is "active". The
        // alias copy must keep each column's descriptor while changing the table name it reports.
        QCOMPARE(alias.columnList().at(12).info()->type, ColumnType::Flag);
    }

    void aRealInAnIntegerColumnReadsAsSQLiteConvertsIt_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<qint64>("read");
        // The fraction is cut off towards zero and not rounded: 2.75 gives 2 and -2.75 gives -2.
        // Values beyond the range of 64 bits are held at the nearest limit.
        QTest::newRow("fraction") << "2.75" << qint64(2);
        QTest::newRow("negative fraction") << "-2.75" << qint64(-2);
        QTest::newRow("too large") << "1e300" << std::numeric_limits<qint64>::max();
        QTest::newRow("too small") << "-1e300" << std::numeric_limits<qint64>::min();
    }
    void aRealInAnIntegerColumnReadsAsSQLiteConvertsIt() {
        QFETCH(QString, stored);
        QFETCH(qint64, read);
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        qv::test::waitFor(db.insert(db.users(), newUser("u1")));
        // SQLite turns a real into an integer in such a column only when nothing is lost. None of
        // these values qualifies, so each stays stored as a real and the conversion happens on
        // reading.
        qv::test::waitFor(db.rawStatement("UPDATE users SET last_seen_at = " + stored));
        QCOMPARE(qv::test::waitFor(db.selectOne(db.users())).lastSeenAt, std::optional<qint64>(read));
        // The raw row must give the same number as the table layer did, so that both ways of
        // reading agree on such a value.
        const auto rows = qv::test::waitFor(db.rawSelect("SELECT last_seen_at FROM users"));
        QCOMPARE(rows.first().integer("last_seen_at"), std::optional<qint64>(read));
    }

    // A streamed row reads each stored type as the table layer reads a field, and gives text
    // and bytes in place only when the column holds that type.
    void aStreamedRowReadsAsTheTableLayerReads_data() {
        QTest::addColumn<QString>("literal");
        QTest::newRow("text") << "'Asha Rao'";
        QTest::newRow("non-ASCII text") << "'Zoë Ångström'";
        QTest::newRow("number as text") << "'42'";
        QTest::newRow("bytes") << "x'00ff80'";
        QTest::newRow("empty bytes") << "x''";
        QTest::newRow("integer") << "-42";
        QTest::newRow("real") << "2.75";
        QTest::newRow("null") << "NULL";
    }
    void aStreamedRowReadsAsTheTableLayerReads() {
        QFETCH(QString, literal);
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        // The first row holds the literal twice, in columns 0 and 1. The second row only shows
        // that the reading goes on to the end, so the checks skip it and count it.
        const QString sql = "SELECT " + literal + ", " + literal + " UNION ALL SELECT 'second', 2";
        // The checks run inside a job, where a failing QCOMPARE would only return from the lambda.
        // So the failures are collected by name and compared with an empty text outside.
        const QString failures = qv::test::waitFor(db.run([sql](Transaction& tx) {
            QStringList failed;
            int rows = 0;
            tx.rawSelectEach(sql, {}, [&](const RowCursor& row) {
                if (rows++ > 0)
                    return;
                const DbValue value = row.value(0);
                if (row.size() != 2)
                    failed << "size";
                if (row.isNull(0) != isNull(value))
                    failed << "isNull";
                QString text, expectedText;
                row.read(0, text);
                detail::readField(expectedText, value);
                if (text != expectedText)
                    failed << "text";
                QByteArray bytes, expectedBytes;
                row.read(0, bytes);
                detail::readField(expectedBytes, value);
                // Also compares whether the array is null: SQL's NULL and an empty run of bytes
                // are equal by content and differ only in that.
                if (bytes != expectedBytes || bytes.isNull() != expectedBytes.isNull())
                    failed << "bytes";
                // Both start from the same 7, so a reader that leaves its target untouched for
                // some value agrees only if the other does so too.
                qint64 number = 7, expectedNumber = 7;
                row.read(0, number);
                detail::readField(expectedNumber, value);
                if (number != expectedNumber)
                    failed << "integer";
                // Starts with a value on purpose: reading a NULL must clear it and not leave the
                // text of an earlier row behind.
                std::optional<QString> optional = QString("before");
                row.read(1, optional);
                if (optional.has_value() == isNull(value) || (optional && *optional != expectedText))
                    failed << "optional";
                const auto textInPlace = row.textInPlace(0);
                // Text in place is offered only when the column holds text. The integer -42 can be
                // read as text by conversion, but there are no stored text bytes to point at.
                if (textInPlace.has_value() != std::holds_alternative<QString>(value) ||
                    (textInPlace && *textInPlace != QByteArrayView(expectedText.toUtf8())))
                    failed << "text in place";
                const auto bytesInPlace = row.bytesInPlace(0);
                if (bytesInPlace.has_value() != std::holds_alternative<QByteArray>(value) ||
                    (bytesInPlace && *bytesInPlace != QByteArrayView(expectedBytes)))
                    failed << "bytes in place";
                // A column that may not be NULL: read as the others, or refused when NULL.
                try {
                    // A NULL has to end in the exception, so coming back with any value at all is
                    // recorded as a failure for that row.
                    if (row.required<QString>(0) != expectedText || isNull(value))
                        failed << "required";
                } catch (const RowReadError&) {
                    if (!isNull(value))
                        failed << "required refused";
                }
            });
            if (rows != 2)
                failed << QString("%1 rows").arg(rows);
            return failed.join(", ");
        }));
        QCOMPARE(failures, QString());
    }

    void largeIntegersKeepEveryDigitInTheJsonForm() {
        User user;
        // 9007199254740993, the first whole number a double cannot hold. Passed through a double
        // it would come back as 9007199254740992, so the JSON value must be kept as an integer.
        user.updatedAt = (qint64(1) << 53) + 1;
        user.lastSeenAt = std::numeric_limits<qint64>::max();
        const QJsonObject json = user.toJson();
        QCOMPARE(json.value("updatedAt").toInteger(), (qint64(1) << 53) + 1);
        QCOMPARE(json.value("lastSeenAt").toInteger(), std::numeric_limits<qint64>::max());
        QVERIFY(json.value("deletedAt").isNull());
    }

    void aWatcherDeletedByItsListenerIsLeftAlone() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        // Has no parent; its listener deletes it. The QPointer becomes null when that happens,
        // which is how the test sees it.
        QPointer<WatchedSelect> watched = new WatchedSelect(db, "SELECT count(*) AS n FROM users", {}, {"users"});
        int heard = 0;
        connect(watched.data(), &WatchedSelect::rowsChanged, this, [&] {
            ++heard;
            // Deletes the watcher while it is still emitting its signal. Once the listeners
            // return, the watcher must not touch its own members again.
            delete watched.data();
        });
        QTRY_VERIFY(!watched);
        QCOMPARE(heard, 1);
        // Later changes find no watcher and nothing breaks.
        qv::test::waitFor(db.insert(db.users(), newUser("u1")));
        QCOMPARE(heard, 1);
    }

    // Texts are handed to SQLite as UTF-8, several to one statement: each column must hold
    // its own text's bytes, through the table layer's insert and through a raw statement.
    void textsAreStoredAsTheirUtf8_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QStringLiteral("front-desk");
        QTest::newRow("accents") << QStringLiteral("\u00c5sa \u00d8berg-\u00d1\u00fa\u00f1ez");
        QTest::newRow("three bytes a unit") << QStringLiteral("\u8a3a\u7642\u6240\u306e\u53d7\u4ed8");
        QTest::newRow("surrogate pairs") << QString::fromUtf8(
            "Dr \xf0\x9f\x91\xa9\xe2\x80\x8d\xe2\x9a\x95 \xf0\x9f\xa9\xba");
        // The length is passed explicitly, because otherwise the zero in the middle would end the
        // text after the "a".
        QTest::newRow("inner nul") << QString::fromUtf16(u"a\0b", 3);
        // Each of the 3000 characters takes three bytes in UTF-8, 9000 bytes in all.
        QTest::newRow("longer than the buffer on the stack") << QString(3000, QChar(0x8a3a));
    }
    void textsAreStoredAsTheirUtf8() {
        QFETCH(QString, text);
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        UsersCompanion user = newUser("u1");
        // Three columns get related texts of different lengths. Texts sharing a buffer, or a
        // length taken from the wrong one, would show up in at least one column.
        user.tenantId = "t-" + text;
        user.username = text;
        user.passwordHash = text + "#";
        qv::test::waitFor(db.insert(db.users(), user));

        const DbValue asked = text;
        // hex() shows the bytes that were stored, independent of how text is decoded on the way
        // back. The bound parameter is shown the same way, and also has to find the row by its
        // login.
        const QList<ResultRow> rows = qv::test::waitFor(db.rawSelect(
            "SELECT hex(tenant_id) AS t, hex(username) AS u, hex(password_hash) AS h, hex(?) AS q, username "
            "FROM users WHERE username = ?",
            {asked, asked}));
        QCOMPARE(rows.size(), 1);
        // In capitals, because that is how SQLite's hex() writes its digits.
        const auto hexOf = [](const QString& value) { return QString::fromLatin1(value.toUtf8().toHex().toUpper()); };
        QCOMPARE(*rows.first().text("t"), hexOf("t-" + text));
        QCOMPARE(*rows.first().text("u"), hexOf(text));
        QCOMPARE(*rows.first().text("h"), hexOf(text + "#"));
        QCOMPARE(*rows.first().text("q"), hexOf(text));
        QCOMPARE(*rows.first().text("username"), text);
    }

    void theStatementCacheGivesUpOldStatementsSafely() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        qv::test::waitFor(db.insert(db.users(), newUser("u1")));
        // A hundred different statement texts, then the same hundred again. The second round asks
        // for statements that may have been given up meanwhile, and each answer must carry its own
        // number, not that of another statement.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 100; ++i) {
                const auto rows =
                    qv::test::waitFor(db.rawSelect(QString("SELECT %1 AS n, count(*) AS c FROM users").arg(i)));
                QCOMPARE(rows.first().integer("n"), i);
            }
        }
    }

    void closedHandleRefusesStatements() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        qv::test::waitFor(db.select(db.users()));
        qv::test::waitFor(db.close());
        // The handle does not open the file again by itself after a close: the statement is
        // refused with an error of its own kind, distinct from a failure of SQLite.
        QVERIFY_THROWS_EXCEPTION(DatabaseClosedError, qv::test::waitFor(db.select(db.users())));
    }

    void theClinicFileLivesInOneDataFolder() {
        const QString path = clinicDatabasePath();
        QVERIFY(QFileInfo(path).isAbsolute());
        QCOMPARE(path, QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                                "/Quorvanta/clinic.sqlite"));
        // Qt's generic data location adds no organisation or application name, so the folder
        // appears once. A location that adds them would double it.
        QVERIFY(!path.contains("Quorvanta/Quorvanta"));
    }

    void theFolderAndTheFileAreForThisAccountOnly() {
        qv::test::TempFolder folder;
        const QString data = folder.file("data/Quorvanta");
        const QString path = data + "/clinic.sqlite";
        {
            ClinicDatabase db(path);
            qv::test::waitFor(db.insert(db.users(), newUser("u1")));
            qv::test::waitFor(db.close());
        }
        const auto modeOf = [](const QString& p) {
            struct stat st {};
            // The mask keeps the permission bits and drops the file type. If stat fails the result
            // is -1, which equals no mode, so a missing file cannot pass.
            return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
        };
        QCOMPARE(modeOf(data), 0700);
        // The outer folder was created on the way and must be as closed as the inner one.
        QCOMPARE(modeOf(folder.file("data")), 0700);
        QCOMPARE(modeOf(path), 0600);

        // A wider file (and a journal left beside it) is narrowed at opening.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        QFile journal(path + "-journal");
        QVERIFY(journal.open(QIODevice::WriteOnly));
        journal.close();
        QVERIFY(QFile::setPermissions(journal.fileName(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        ClinicDatabase db(path);
        QCOMPARE(qv::test::waitFor(db.count(db.users())), 1);
        QCOMPARE(modeOf(path), 0600);
        // SQLite may remove a leftover journal while opening, and an empty one holds nothing to
        // play back. Its mode is therefore checked only if it is still there.
        if (QFile::exists(journal.fileName()))
            QCOMPARE(modeOf(journal.fileName()), 0600);
    }
};

// A QCoreApplication is enough: the tests need its event loop for signals, timers and results
// coming back from the worker, but no display.
QTEST_GUILESS_MAIN(DatabaseTest)
#include "test_database.moc"
