// Synced writes on a real clinic file: the stored row and its outbox entry, the payload
// form, tombstones, rollback of everything an action wrote, change notices, and the
// enqueue function inside and outside a transaction.

#include "db/database.h"
#include "db/sqlite_file.h"
#include "support/test_support.h"
#include "sync/appliers.h"
#include "sync/payload.h"
#include "sync/synced_write.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace qv::db;
using namespace qv::sync;

namespace {

// An error of the action's own.
class ClinicRuleError : public std::runtime_error {
public:
    // A type of its own lets a test catch exactly this class, which proves that the action's
    // exception left the run with its type intact and not wrapped in another error.
    ClinicRuleError()
        : std::runtime_error("the clinic's own rule refused it") {}
};

// Values beyond 2^53 that a double would round, and a millisecond time.
constexpr qint64 kBigSequence = 9007199254740993LL;
// The last three digits, 123, would be lost by any conversion to whole seconds, so an exact
// comparison notices it.
constexpr qint64 kCreatedAt = 1765700000123LL;

// The length is given because the first byte is zero: built from the pointer alone, the array
// would end there and be empty. Thirteen is four bytes, the eight characters of " sealed " with
// its spaces, and one more byte. Bytes such as 0xfe and 0xff cannot occur in UTF-8, so a trip
// through text would damage them.
const QByteArray kSealedName("\x00\x01\xfe\xff sealed \x80", 13);
const QByteArray kSealedMobile("\xde\xad\xbe\xef", 4);

// Builds a patient with the row time the caller chooses, so tests can tell it from the clock's
// time. The columns set after insert() cover the cases the payload must keep apart: plain text, an
// empty blob and a null.
PatientsCompanion newPatient(const QString& id, qint64 at) {
    auto p = PatientsCompanion::insert({.tenantId = "t1",
                                        .updatedAt = at,
                                        .id = id,
                                        .sequence = kBigSequence,
                                        .patientCode = "QV-000001",
                                        .mobile = kSealedMobile,
                                        .mobileBi = "bi-1",
                                        .name = kSealedName,
                                        .source = "RECEPTION",
                                        .createdAt = kCreatedAt});
    p.gender = QString("F");
    p.address = QByteArray(""); // sealed, but empty
    // Sets the column to null on purpose, which is not the same as leaving it absent. The payload
    // test expects a null under this name, beside the empty blob of the address.
    p.dob = std::optional<QByteArray>();
    return p;
}

// Builds a user whose active flag is left unset, so the value found later in the first payload is
// a default and not something this function wrote.
UsersCompanion newUser(const QString& id, qint64 at) {
    auto u = UsersCompanion::insert({.tenantId = "t1",
                                     .updatedAt = at,
                                     .id = id,
                                     .name = kSealedName,
                                     .username = "asha",
                                     .passwordHash = "scrypt$hash",
                                     .createdAt = kCreatedAt});
    // A JSON list held as plain text. The payload must carry it as a string, not as a nested
    // array.
    u.roles = QString(R"(["DOCTOR","ADMIN"])");
    // Filled in so that the stored row has a value here: the payload test expects this column to
    // stay out of the payload even when it is set.
    u.lastSeenAt = qint64(kCreatedAt + 5);
    return u;
}

// A clinic row is keyed by tenant_id and has no id of its own here, so the caller's key goes
// straight into tenantId.
ClinicsCompanion newClinic(const QString& id, qint64 at) {
    auto c = ClinicsCompanion::insert({.tenantId = id, .updatedAt = at, .createdAt = kCreatedAt});
    c.config = QString(R"({"address":"12 Lake Road","phone":"080 1234"})");
    return c;
}

// The stored row, every column by SQL name, read independently of the code under test.
QMap<QString, DbValue> storedRow(ClinicDatabase& db, const QString& table, const QString& keyColumn,
                                 const QString& key) {
    // Goes through a raw SELECT * and not the typed classes, so a column that the typed code
    // forgot would still show up in the map. Just the key is bound; table and column names become
    // part of the SQL text.
    const QList<ResultRow> rows =
        qv::test::waitFor(db.rawSelect("SELECT * FROM " + table + " WHERE " + keyColumn + " = ?", QList<DbValue>{key}));
    // Throws instead of using QCOMPARE, whose plain return on failure does not compile in a
    // function that returns a value.
    if (rows.size() != 1)
        throw std::runtime_error("expected exactly one stored row");
    return rows.first().toMap();
}

// Throws for broken JSON as well as for valid JSON that is not an object, such as a list, so
// callers can compare fields without checking first.
QJsonObject parsedPayload(const OutboxData& row) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(row.payload.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw std::runtime_error("the outbox payload is not a JSON object");
    return doc.object();
}

// A set makes the comparison independent of key order, and lets the expected names be worked out
// by adding and subtracting.
QSet<QString> keysOf(const QJsonObject& o) {
    const QStringList keys = o.keys();
    return QSet<QString>(keys.begin(), keys.end());
}

} // namespace

// Each test writes through SyncedWrite to a real database file, then reads back both the data
// tables and the outbox. The two must agree: a change that stays leaves a row and an outbox entry,
// and one that is rolled back leaves neither.
class SyncedWriteTest : public QObject {
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so the database goes first, while the log behind its
    // observer and the folder with its file still exist. cleanup() keeps the same order.
    std::unique_ptr<qv::test::TempFolder> m_folder;
    std::unique_ptr<qv::test::StatementLog> m_log;
    std::unique_ptr<ClinicDatabase> m_db;
    // The time the clock reports, in the same unit as the row times. Tests change it between runs
    // to tell the time a change was queued from the time stamped on its row.
    qint64 m_now = 9000;

    ClinicDatabase& db() { return *m_db; }
    // Captures this and reads m_now on each call, so a writer made earlier also sees a later
    // change of the time.
    Clock clock() {
        return [this] { return m_now; };
    }
    // Makes a new writer on each call, with the same clock for the writer and for its enqueue
    // function. In waitFor(writer().run(...)) the temporary lives to the end of the full
    // expression, so it is still there until the wait is over.
    SyncedWrite writer() { return SyncedWrite(db(), Enqueue(db(), clock()), clock()); }

    // Sorted by id, so that index 0 is the entry queued first. Tests rely on this when they
    // compare queued[0] with queued[1].
    QList<OutboxData> outbox() {
        return qv::test::waitFor(db().select(db().outbox(), Query({}, {db().outbox().id.asc()})));
    }
    qint64 rowsOf(const TableBase& table) { return qv::test::waitFor(db().count(table)); }

    // Accepts an exception of any type, so a test that cares which error came out must catch it
    // itself. QFAIL returns from this helper alone: the calling test is marked as failed but runs
    // on.
    template <typename F> void runExpectingFailure(F action) {
        try {
            qv::test::waitFor(writer().run(std::move(action)));
        } catch (...) {
            return;
        }
        QFAIL("the action was expected to fail");
    }

private slots:
    // Qt Test calls this before each test function and again before each data row, so no row,
    // trigger or outbox entry passes from one case to the next. The log has to exist before the
    // options take its observer, and the folder before the database opens a file in it.
    void init() {
        qv::test::useTestPaths();
        m_folder = std::make_unique<qv::test::TempFolder>();
        m_log = std::make_unique<qv::test::StatementLog>();
        DatabaseOptions options;
        options.statementObserver = m_log->observer();
        m_db = std::make_unique<ClinicDatabase>(m_folder->file("clinic.sqlite"), options);
        // The test object is shared by all tests, so a time set by an earlier one, such as 9500 or
        // 4242, would otherwise carry over.
        m_now = 9000;
    }
    // Closes the database before its statement log and its folder go away.
    void cleanup() {
        m_db.reset();
        m_log.reset();
        m_folder.reset();
    }

    // ---- the payload of a put, on tables with sealed columns, flags and JSON text

    void payloadCarriesTheWholeStoredRow_data() {
        // Each row ties a change kind to the table and key column that storedRow() reads. The
        // clinic is the odd one: its key is tenant_id, where the other two use id.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("keyColumn");
        QTest::newRow("patient") << "patient"
                                 << "patients"
                                 << "id";
        QTest::newRow("user") << "user"
                              << "users"
                              << "id";
        QTest::newRow("clinic") << "clinic"
                                << "clinics"
                                << "tenant_id";
    }
    // Puts a full row, then a partial change of the same key, and compares the second payload with
    // the row as it now stands in the table. A partial put must still queue the whole row, not
    // just the columns it set.
    void payloadCarriesTheWholeStoredRow() {
        QFETCH(QString, kind);
        QFETCH(QString, table);
        QFETCH(QString, keyColumn);
        const QString key = "k-1";

        // Stamped with their own times, not the clock's.
        qv::test::waitFor(writer().run([kind, key](SyncedTx& tx) {
            if (kind == "patient")
                tx.put(kind, newPatient(key, 1000));
            else if (kind == "user")
                tx.put(kind, newUser(key, 1000));
            else
                tx.put(kind, newClinic(key, 1000));
        }));
        // Moves the clock so that four times stay distinct: rows stamped 1000 and 2000, queued at
        // 9000 and 9500. Mixing up any two would fail a comparison below.
        m_now = 9500;
        // A partial put that sets only the key, the time and one column.
        qv::test::waitFor(writer().run([kind, key](SyncedTx& tx) {
            if (kind == "patient") {
                PatientsCompanion p;
                p.id = key;
                p.updatedAt = qint64(2000);
                p.bloodGroup = std::optional<QString>("O+");
                tx.put(kind, p);
            } else if (kind == "user") {
                UsersCompanion u;
                u.id = key;
                u.updatedAt = qint64(2000);
                u.active = false;
                tx.put(kind, u);
            } else {
                ClinicsCompanion c;
                c.tenantId = key;
                c.updatedAt = qint64(2000);
                c.config = QString(R"({"phone":"080 9999"})");
                tx.put(kind, c);
            }
        }));

        const QList<OutboxData> queued = outbox();
        QCOMPARE(queued.size(), 2);
        const QMap<QString, DbValue> stored = storedRow(db(), table, keyColumn, key);

        // The partial put changed only what it set.
        if (kind == "patient") {
            QCOMPARE(std::get<QString>(stored.value("gender")), QString("F"));
            QCOMPARE(std::get<QString>(stored.value("blood_group")), QString("O+"));
        } else if (kind == "user") {
            QCOMPARE(std::get<QString>(stored.value("username")), QString("asha"));
        }

        // The expected names come from the table itself, blood_group becoming bloodGroup. A column
        // added to the table is therefore expected in the payload without a change to this test,
        // unless it is listed among the exclusions.
        QSet<QString> expectedKeys;
        for (auto it = stored.begin(); it != stored.end(); ++it)
            expectedKeys << appliers::camelCase(it.key());
        // The outbox entry has fields of its own for updatedAt and deletedAt, so the payload does
        // not repeat them. syncSeq is expected to stay out as well.
        expectedKeys -= QSet<QString>{"updatedAt", "deletedAt", "syncSeq"};
        if (kind == "user")
            expectedKeys.remove("lastSeenAt");

        const QJsonObject inserted = parsedPayload(queued[0]);
        const QJsonObject updated = parsedPayload(queued[1]);
        QCOMPARE(keysOf(inserted), expectedKeys);
        QCOMPARE(keysOf(updated), expectedKeys);

        // Every value as stored: bytes exactly through {"$b64"}, integers exact, text as
        // text (JSON-text columns too), null as null.
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            const QString name = appliers::camelCase(it.key());
            if (!expectedKeys.contains(name))
                continue;
            // Just the second payload is compared by value, because the stored row has already
            // moved on from the state the first one describes.
            const QJsonValue v = updated.value(name);
            const DbValue& s = it.value();
            if (isNull(s)) {
                QVERIFY2(v.isNull(), qPrintable(name));
            } else if (const auto* bytes = std::get_if<QByteArray>(&s)) {
                // The object must hold this one key and no other, which keeps a blob distinct from
                // any text value.
                QVERIFY2(v.isObject() && v.toObject().keys() == QStringList{"$b64"}, qPrintable(name));
                // With this option a malformed character makes the result false instead of being
                // skipped, so bad Base64 fails the next check rather than decoding to something
                // close.
                const auto decoded = QByteArray::fromBase64Encoding(v.toObject().value("$b64").toString().toLatin1(),
                                                                    QByteArray::AbortOnBase64DecodingErrors);
                QVERIFY2(decoded, qPrintable(name));
                QCOMPARE(*decoded, *bytes);
            } else if (const auto* n = std::get_if<qint64>(&s)) {
                // toInteger() returns the -1 when the value is not a whole number, so a number
                // sent as text fails here.
                QCOMPARE(v.toInteger(-1), *n);
                // Also looks at the raw text, since parsing could hide how a number was written.
                // For the sequence it must contain "sequence":9007199254740993 digit for digit,
                // with no exponent or rounding.
                QVERIFY2(queued[1].payload.contains('"' + name + "\":" + QString::number(*n)), qPrintable(name));
            } else {
                QCOMPARE(v.toString(), std::get<QString>(s));
            }
        }

        if (kind == "patient") {
            // The empty blob has to arrive as an object with an empty string, while the null dob
            // on the next line arrives as a plain null. Losing that difference would turn one into
            // the other on the receiving side.
            QCOMPARE(updated.value("address").toObject().value("$b64"), QJsonValue(""));
            QVERIFY(updated.value("dob").isNull());
            QCOMPARE(updated.value("sequence").toInteger(), kBigSequence);
            QCOMPARE(updated.value("bloodGroup"), QJsonValue("O+"));
        } else if (kind == "user") {
            // newUser() never sets active, so this 1 is a default that was read back into the
            // payload. Flags travel as the integers 1 and 0: a JSON true would not equal
            // QJsonValue(1).
            QCOMPARE(inserted.value("active"), QJsonValue(1));
            QCOMPARE(updated.value("active"), QJsonValue(0));
            QCOMPARE(updated.value("roles"), QJsonValue(R"(["DOCTOR","ADMIN"])"));
        } else {
            // The new text replaces the old one as a whole. Nothing is merged inside the JSON, so
            // the address that newClinic() stored is gone.
            QCOMPARE(updated.value("config"), QJsonValue(R"({"phone":"080 9999"})"));
        }

        // The outbox row: named by kind and key, with the row's own time, queued at now.
        QCOMPARE(queued[0].entity, kind);
        QCOMPARE(queued[0].entityId, key);
        QCOMPARE(queued[0].updatedAt, qint64(1000));
        QCOMPARE(queued[0].queuedAt, qint64(9000));
        QCOMPARE(queued[1].updatedAt, qint64(2000));
        QCOMPARE(queued[1].queuedAt, qint64(9500));
        // A put is never a deletion, and a new entry has not been tried yet, so there is no count
        // and no error.
        for (const OutboxData& row : queued) {
            QCOMPARE(row.deletedAt, std::nullopt);
            QCOMPARE(row.attempts, qint64(0));
            QCOMPARE(row.lastError, std::nullopt);
        }
    }

    // put() also takes a complete data object in place of a companion, and must name the change
    // after its id in the same way.
    void aWholeRowPutsLikeAPartialOne() {
        User user;
        user.tenantId = "t1";
        user.updatedAt = 1000;
        user.id = "u-1";
        user.name = kSealedName;
        user.username = "ravi";
        user.passwordHash = "scrypt$hash";
        user.roles = "[]";
        user.granted = "[]";
        user.revoked = "[]";
        user.active = true;
        user.createdAt = kCreatedAt;
        qv::test::waitFor(writer().run([user](SyncedTx& tx) { tx.put("user", user); }));
        const QList<OutboxData> queued = outbox();
        QCOMPARE(queued.size(), 1);
        QCOMPARE(parsedPayload(queued[0]).value("username"), QJsonValue("ravi"));
        QCOMPARE(queued[0].entityId, QString("u-1"));
    }

    // ---- several changes of one row

    void twoPutsOfOneRowQueueTwoChangesInOrder() {
        // Both puts share one run, hence one transaction, and still must not be folded into a
        // single entry.
        qv::test::waitFor(writer().run([](SyncedTx& tx) {
            tx.put("patient", newPatient("p-1", 1000));
            PatientsCompanion change;
            change.id = QString("p-1");
            change.updatedAt = qint64(1001);
            change.gender = std::optional<QString>("M");
            tx.put("patient", change);
        }));
        const QList<OutboxData> queued = outbox();
        QCOMPARE(queued.size(), 2);
        QCOMPARE(queued[0].entityId, queued[1].entityId);
        QVERIFY(queued[1].id > queued[0].id);
        // Each payload is fixed at the moment of its put. The first still says F although the row
        // ends as M; building payloads at the end of the run would give M twice.
        QCOMPARE(parsedPayload(queued[0]).value("gender"), QJsonValue("F"));
        QCOMPARE(parsedPayload(queued[1]).value("gender"), QJsonValue("M"));
    }

    // Covers both sources of the deletion time: the one passed in, 7000, and the clock's 9000 when
    // none is given.
    void tombstoneMarksTheRowAndQueuesIt_data() {
        QTest::addColumn<std::optional<qint64>>("at");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("at a given time") << std::optional<qint64>(7000) << qint64(7000);
        QTest::newRow("at now by default") << std::optional<qint64>() << qint64(9000);
    }
    void tombstoneMarksTheRowAndQueuesIt() {
        QFETCH(std::optional<qint64>, at);
        QFETCH(qint64, expected);
        qv::test::waitFor(writer().run([](SyncedTx& tx) { tx.put("patient", newPatient("p-1", 1000)); }));
        qv::test::waitFor(writer().run([at](SyncedTx& tx) { tx.tombstone("patient", "p-1", at); }));

        const Patient stored = qv::test::waitFor(db().selectOne(db().patients()));
        QCOMPARE(stored.deletedAt, std::optional<qint64>(expected));
        // The tombstone moves updatedAt from 1000 to the deletion time too, so the deletion counts
        // as the row's latest change.
        QCOMPARE(stored.updatedAt, expected);

        const QList<OutboxData> queued = outbox();
        QCOMPARE(queued.size(), 2);
        QCOMPARE(queued[1].entity, QString("patient"));
        QCOMPARE(queued[1].entityId, QString("p-1"));
        QCOMPARE(queued[1].deletedAt, std::optional<qint64>(expected));
        QCOMPARE(queued[1].updatedAt, expected);
        const QJsonObject payload = parsedPayload(queued[1]);
        QVERIFY(!payload.contains("deletedAt"));
        QVERIFY(!payload.contains("updatedAt"));
        // A tombstone carries the whole row like a put does, not just the key. The deletion itself
        // is told by the outbox entry's deletedAt.
        QCOMPARE(keysOf(payload), keysOf(parsedPayload(queued[0])));
    }

    // ---- nothing half-written

    void aFailedActionLeavesNoRowAndNoChange_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message"); // empty: the failure's own
        QTest::newRow("the action throws after two rows") << "throws"
                                                          << "";
        // The outbox is a real table of this database, yet it is refused as a kind: existing is
        // not enough, the kind must be one that syncs.
        QTest::newRow("a kind that does not sync")
            << "unknown kind"
            << "outbox is not a table devices sync. Add it to `tablesFor` in appliers, or it will never cross in "
               "either direction.";
        QTest::newRow("a row without its key")
            << "no key"
            << "the row does not set patients.id, so there is nothing to name the change after";
        QTest::newRow("a clinic row without its key")
            << "no clinic key"
            << "the row does not set clinics.tenant_id, so there is nothing to name the change after";
        QTest::newRow("a row of another table than its kind's")
            << "other table"
            << "a row of users cannot be queued as a patient change, which names a row of patients";
        QTest::newRow("a tombstone of a missing row") << "missing row"
                                                      << "No row of patients matched.";
        QTest::newRow("the outbox refuses the change") << "outbox refuses"
                                                       << "";
    }
    // Runs one way of failing per data row, each after good puts where it gets that far, and
    // expects all three tables to be empty afterwards. Which error came out is checked as well.
    void aFailedActionLeavesNoRowAndNoChange() {
        QFETCH(QString, failure);
        QFETCH(QString, message);
        if (failure == "outbox refuses") {
            // Makes SQLite itself abort the insert into the outbox. The first put already fails at
            // that point, so this case shows that a row cannot stay without its change. The
            // trigger goes away with this case's database file.
            qv::test::waitFor(db().rawStatement("CREATE TRIGGER refuse BEFORE INSERT ON outbox "
                                                "BEGIN SELECT RAISE(ABORT, 'outbox refused'); END"));
        }
        // Kept and rethrown below, so that "no error at all" is checked once, apart from the
        // question of which type it was.
        std::exception_ptr error;
        try {
            qv::test::waitFor(writer().run([failure](SyncedTx& tx) {
                // Every action first writes a row and queues it, so that rollback is seen.
                tx.put("patient", newPatient("p-1", 1000));
                tx.put("user", newUser("u-1", 1000));
                if (failure == "throws") {
                    throw ClinicRuleError();
                } else if (failure == "unknown kind") {
                    tx.put("outbox", newPatient("p-2", 1000));
                } else if (failure == "no key") {
                    PatientsCompanion keyless = newPatient("p-2", 1000);
                    // Takes back the id that newPatient() set. Absent means that the companion
                    // does not mention the column at all.
                    keyless.id = Value<QString>::absent();
                    tx.put("patient", keyless);
                } else if (failure == "no clinic key") {
                    ClinicsCompanion keyless;
                    keyless.updatedAt = qint64(1000);
                    tx.put("clinic", keyless);
                } else if (failure == "other table") {
                    tx.put("patient", newUser("u-2", 1000));
                } else if (failure == "missing row") {
                    tx.tombstone("patient", "p-404");
                }
            }));
        } catch (...) {
            error = std::current_exception();
        }
        QVERIFY(error);
        try {
            std::rethrow_exception(error);
        } catch (const SyncArgumentError& e) {
            QVERIFY(failure != "throws" && failure != "missing row" && failure != "outbox refuses");
            // The whole sentence is compared, so a change of wording must be made in the data rows
            // too.
            QCOMPARE(e.message(), message);
            // Code that sorts errors by family must find a wrong argument to a synced write among
            // the database errors.
            QCOMPARE(qv::domain::errorFamilyOf(e)->errorKind(), qv::domain::ErrorKind::Database);
        } catch (const RowReadError& e) {
            QCOMPARE(failure, QString("missing row"));
            QCOMPARE(QString::fromUtf8(e.what()), message);
        } catch (const ClinicRuleError&) {
            QCOMPARE(failure, QString("throws"));
        } catch (const SqliteError& e) {
            QCOMPARE(failure, QString("outbox refuses"));
            QVERIFY(QString::fromUtf8(e.what()).contains("outbox refused"));
        }
        QCOMPARE(rowsOf(db().patients()), qint64(0));
        QCOMPARE(rowsOf(db().users()), qint64(0));
        QCOMPARE(rowsOf(db().outbox()), qint64(0));
    }

    // The error is caught outside the savepoint but inside the action. The savepoint takes back
    // the user row together with its outbox entry, while the run goes on, keeps the patient and
    // returns 42.
    void aSavepointUndoesOnlyItsOwnWrites() {
        const int result = qv::test::waitFor(writer().run([](SyncedTx& tx) {
            tx.put("patient", newPatient("p-1", 1000));
            try {
                // The exception has to leave the savepoint for it to undo anything; caught inside,
                // it would look like success.
                tx.savepoint([](SyncedTx& inner) {
                    inner.put("user", newUser("u-1", 1000));
                    throw ClinicRuleError();
                });
            } catch (const ClinicRuleError&) {
            }
            return 42;
        }));
        QCOMPARE(result, 42);
        QCOMPARE(rowsOf(db().patients()), qint64(1));
        QCOMPARE(rowsOf(db().users()), qint64(0));
        const QList<OutboxData> queued = outbox();
        QCOMPARE(queued.size(), 1);
        QCOMPARE(queued[0].entity, QString("patient"));
    }

    // over() wraps a transaction that someone else opened and takes the time as an argument. Its
    // writes belong to that outer transaction, so an error thrown there after a good put removes
    // the row and the outbox entry.
    void aSyncedTxJoinsATransactionAJobHolds() {
        const SyncedWrite w = writer();
        const qint64 now = m_now;
        runExpectingFailure([](SyncedTx&) { throw ClinicRuleError(); }); // leaves nothing behind
        try {
            qv::test::waitFor(db().transaction([w, now](Transaction& tx) {
                SyncedTx synced = w.over(tx, now);
                synced.put("patient", newPatient("p-1", 1000));
                throw ClinicRuleError();
            }));
            QFAIL("the transaction was expected to fail");
        } catch (const ClinicRuleError&) {
        }
        QCOMPARE(rowsOf(db().patients()), qint64(0));
        QCOMPARE(rowsOf(db().outbox()), qint64(0));
    }

    // ---- change notices

    void changesAreAnnouncedOnceAfterTheJob() {
        // Three writes to two tables and the outbox must give a single signal that names each
        // table once.
        QSignalSpy spy(&db(), &ClinicDatabase::tablesChanged);
        qv::test::waitFor(writer().run([](SyncedTx& tx) {
            tx.put("patient", newPatient("p-1", 1000));
            tx.put("user", newUser("u-1", 1000));
            tx.tombstone("patient", "p-1");
        }));
        QCOMPARE(spy.count(), 1); // delivered before the caller resumed
        QCOMPARE(spy.at(0).at(0).value<QSet<QString>>(), (QSet<QString>{"patients", "users", "outbox"}));
        // Gives a late second signal the chance to arrive before the count is taken again.
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), 1);
    }

    // ---- the enqueue function

    void enqueueAloneIsOneStatement() {
        qv::test::waitFor(db().count(db().outbox())); // opens the file first
        // Statements logged while the file was opened lie before this mark, so they do not count
        // towards the one statement expected.
        const qsizetype before = m_log->taken().size();
        QSignalSpy spy(&db(), &ClinicDatabase::tablesChanged);
        m_now = 4242;
        Enqueue enqueue(db(), clock());
        // With no updatedAt in the change itself, the entry takes the 4000 found inside the row.
        // The clock's 4242 is used just for queuedAt.
        qv::test::waitFor(enqueue(OutgoingChange{.entity = "token",
                                                 .entityId = "tok-1",
                                                 .row = QJsonObject{{"id", "tok-1"}, {"updatedAt", 4000}},
                                                 .deletedAt = std::nullopt,
                                                 .updatedAt = std::nullopt}));
        const QStringList statements = m_log->taken().mid(before);
        // A single logged statement, the INSERT, means that no BEGIN or COMMIT was logged around
        // it.
        QCOMPARE(statements.size(), 1);
        QVERIFY2(statements[0].startsWith("INSERT INTO \"outbox\""), qPrintable(statements[0]));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<QSet<QString>>(), QSet<QString>{"outbox"});

        const QList<OutboxData> queued = outbox();
        QCOMPARE(queued.size(), 1);
        QCOMPARE(queued[0].entity, QString("token"));
        QCOMPARE(queued[0].updatedAt, qint64(4000)); // the time stamped on the hand-built row
        QCOMPARE(queued[0].queuedAt, qint64(4242));
        // A row handed straight to enqueue is stored as given, updatedAt included, unlike the
        // payload that put() builds.
        QCOMPARE(parsedPayload(queued[0]), (QJsonObject{{"id", "tok-1"}, {"updatedAt", 4000}}));
    }

    // The same change is queued twice: first in a run that fails, which must leave the outbox
    // empty, then in one that succeeds. The first half alone would also pass if enqueue never
    // wrote anything.
    void enqueueInsideRunRollsBackWithTheAction() {
        runExpectingFailure([](SyncedTx& tx) {
            tx.enqueue(OutgoingChange{.entity = "bill_item",
                                      .entityId = "bi-1",
                                      .row = QJsonObject{{"id", "bi-1"}},
                                      .deletedAt = qint64(800),
                                      .updatedAt = qint64(800)});
            throw ClinicRuleError();
        });
        QCOMPARE(rowsOf(db().outbox()), qint64(0));

        qv::test::waitFor(writer().run([](SyncedTx& tx) {
            tx.enqueue(OutgoingChange{.entity = "bill_item",
                                      .entityId = "bi-1",
                                      .row = QJsonObject{{"id", "bi-1"}},
                                      .deletedAt = qint64(800),
                                      .updatedAt = qint64(801)});
        }));
        const QList<OutboxData> queued = outbox();
        QCOMPARE(queued.size(), 1);
        // 800 and 801 differ by one so that swapped columns would be noticed.
        QCOMPARE(queued[0].deletedAt, std::optional<qint64>(800));
        QCOMPARE(queued[0].updatedAt, qint64(801));
        QCOMPARE(queued[0].queuedAt, qint64(9000));
    }
};

// Provides a core application without a GUI, which is enough for signals and processEvents(). The
// moc file is included below because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(SyncedWriteTest)
#include "test_synced_write.moc"
