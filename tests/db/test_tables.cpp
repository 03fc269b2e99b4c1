// The clinic's twenty tables: the schema a new file gets, what each partial row requires,
// the defaults, the keys and constraints, the outbox's ids and the wipe of every table.

#include "db/database.h"
#include "support/test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace qv::db;

namespace {

// Put in front of a table's own columns when expectedCreate is called with synced set to true. The
// order counts, because the result is compared as text with what SQLite stored: a table that has
// these four columns in another place, such as doctor_profiles, must pass false and spell them out
// itself.
const QStringList kSyncedColumns{"tenant_id TEXT NOT NULL", "updated_at INTEGER NOT NULL", "deleted_at INTEGER NULL",
                                 "sync_seq INTEGER NOT NULL DEFAULT 0"};

// The CREATE TABLE text SQLite keeps in sqlite_master for a table. Each column is written
// "name TYPE NULL|NOT NULL [DEFAULT x]", with FLAG for an INTEGER held to 0 or 1.
QString expectedCreate(const QString& table, bool synced, const QStringList& columns, const QString& primaryKey,
                       const QString& unique = {}) {
    QStringList definitions;
    // The shared columns come first, then the table's own, so the position of a column in the list
    // is its position in the SQL. A column moved in the schema must be moved here too, even though
    // SQLite would treat both tables alike.
    for (const QString& column : (synced ? kSyncedColumns : QStringList{}) + columns) {
        // Only the first space splits name from type. "sync_seq INTEGER NOT NULL DEFAULT 0" gives
        // the name sync_seq and the rest "INTEGER NOT NULL DEFAULT 0", which goes into the SQL
        // untouched.
        const QString name = column.section(' ', 0, 0);
        QString rest = column.section(' ', 1);
        QString definition = '"' + name + "\" " + rest;
        // mid(4) cuts the word FLAG off and keeps what follows. "active FLAG NOT NULL DEFAULT 1"
        // becomes "active" INTEGER NOT NULL DEFAULT 1 CHECK ("active" IN (0, 1)), with the name in
        // double quotes both times. The CHECK comes after the default, as in the stored text.
        if (rest.startsWith("FLAG"))
            definition = '"' + name + "\" INTEGER" + rest.mid(4) + " CHECK (\"" + name + "\" IN (0, 1))";
        definitions << definition;
    }
    QString sql = "CREATE TABLE \"" + table + "\" (" + definitions.join(", ");
    // An empty key leaves the clause out. The outbox needs this: its key is part of the id
    // column's own definition, since SQLite takes AUTOINCREMENT only there, and a second PRIMARY
    // KEY clause would be an error.
    if (!primaryKey.isEmpty())
        sql += ", PRIMARY KEY (\"" + primaryKey + "\")";
    // Unlike primaryKey, which is one bare name quoted above, this text is used as it comes. The
    // caller quotes each column and puts in the commas, so one constraint can span several
    // columns.
    if (!unique.isEmpty())
        sql += ", UNIQUE (" + unique + ")";
    return sql + ")";
}

// What a python3 reader of the file sees: the version and each entity's type, name and SQL.
struct StoredSchema {
    // A file that was never given a version reads as 0, so -1 can only mean that the read itself
    // gave no answer.
    int version = -1;
    QList<QStringList> entities; // [type, name, sql], in the order they were made
};

// Reads the file through a separate process and another SQLite binding, so the check does not lean
// on the code under test. The answer comes back as one JSON object on stdout. When there is none,
// the result has version -1 and no entities, and the callers' version check fails first.
StoredSchema readWithPython(const QString& path) {
    QProcess python;
    // With -c, the path arrives as sys.argv[1]. The backslashes are unescaped twice, by C++ and
    // then by Python, so SQLite sees 'qv\_%' ESCAPE '\' and takes the underscore literally. The
    // first filter drops SQLite's own entries, such as sqlite_sequence and the automatic indexes
    // behind the text primary keys. Sorting by rowid gives the order of creation.
    python.start("python3", {"-c",
                             "import sqlite3,sys,json\n"
                             "c=sqlite3.connect(sys.argv[1])\n"
                             "v=c.execute('PRAGMA user_version').fetchone()[0]\n"
                             "e=c.execute(\"SELECT type,name,sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                             "AND name NOT LIKE 'qv\\\\_%' ESCAPE '\\\\' ORDER BY rowid\").fetchall()\n"
                             "print(json.dumps({'version':v,'entities':e}))",
                             path});
    // False after thirty seconds without an end, and also when python3 could not be started. Both
    // give the default StoredSchema.
    if (!python.waitForFinished(30000))
        return {};
    // A script that stops with an exception writes its trace to stderr and nothing to stdout. The
    // parse then yields an empty object, and version falls back to -1 on the next lines.
    const QJsonObject json = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    StoredSchema schema;
    schema.version = json.value("version").toInt(-1);
    // Each entity arrives as a JSON array of three strings and keeps that order, so the tests can
    // read the type at 0, the name at 1 and the SQL at 2.
    for (const QJsonValue& entity : json.value("entities").toArray()) {
        QStringList fields;
        for (const QJsonValue& field : entity.toArray())
            fields << field.toString();
        schema.entities << fields;
    }
    return schema;
}

// Every table's insert refused for an empty partial row: the message names what is missing.
template <typename T> QString refusalOfEmptyInsert(ClinicDatabase& db, T& table) {
    // The insert and the wait are both inside the try, so it makes no difference which of the two
    // throws. An insert that is accepted returns an empty message, which the caller's check of the
    // opening words then rejects. An exception of another type is not caught and fails the test.
    try {
        qv::test::waitFor(db.insert(table, typename T::Companion{}));
        return {};
    } catch (const InvalidDataError& e) {
        return QString::fromUtf8(e.what());
    }
}

using Probe = QString (*)(ClinicDatabase&);

// Turns an accessor's name into a function that tries the empty insert on that table. The table
// classes differ in type, so a loop over TableBase pointers could not name T::Companion. The macro
// writes one lambda per table instead, and each converts to the plain function pointer Probe
// because it captures nothing.
const QHash<QString, Probe>& emptyInsertProbes() {
    // Built on the first call and kept for the rest of the run. The keys are the accessors as
    // spelled in C++, such as doctorProfiles, not SQL names such as doctor_profiles, so the test
    // data must carry both.
    static const QHash<QString, Probe> probes{
#define QV_TEST_PROBE(accessor, TableClass)                                                                            \
    {QStringLiteral(#accessor), [](ClinicDatabase& db) { return refusalOfEmptyInsert(db, db.accessor()); }},
        QV_DB_ALL_TABLES(QV_TEST_PROBE)
#undef QV_TEST_PROBE
    };
    return probes;
}

// Inserts one row with only the required columns into a table, by raw SQL built from its
// descriptor, so that every table can be filled the same way.
void insertMinimalRow(Transaction& tx, const TableBase& table, int n) {
    QStringList names;
    QStringList marks;
    QList<DbValue> args;
    // names, marks and args grow together, one entry per required column, so the nth question mark
    // always belongs to the nth name and value. Columns that are skipped are left to SQLite, which
    // fills in the default or null.
    for (const ColumnInfo& column : table.tableInfo().columns) {
        if (!column.requiredAtInsert())
            continue;
        names << quoteName(column.sqlName);
        marks << "?";
        // The value is made from n according to the column's type. For n = 3 a text column gets
        // "v3", an integer column 3 and a blob column the single byte 0x03. The words need not
        // make sense to the application, since the schema puts no limit on text.
        switch (column.type) {
        case ColumnType::Text:
            args << DbValue(QString("v%1").arg(n));
            break;
        case ColumnType::Integer:
        case ColumnType::Flag:
            args << DbValue(qint64(n));
            break;
        case ColumnType::Blob:
            args << DbValue(QByteArray(1, char(n)));
            break;
        }
    }
    // Table and column names cannot be bound as parameters, so they are quoted and joined into the
    // text, while the values go in as bound arguments.
    tx.rawStatement("INSERT INTO " + quoteName(table.entityName()) + " (" + names.join(", ") + ") VALUES (" +
                        marks.join(", ") + ")",
                    args);
}

// An aggregate without GROUP BY yields exactly one row even for an empty table, so first() and the
// dereference hold for any table that exists. Rows with deleted_at set are counted too, which the
// tests on tombstones depend on.
qint64 rowCount(ClinicDatabase& db, const QString& table) {
    return *qv::test::waitFor(db.rawSelect("SELECT count(*) AS n FROM " + quoteName(table))).first().integer("n");
}

// A token row in which only the id, the session and the number vary, as these are what the
// constraints look at. The patient p1 need not exist: the tokens table declares no foreign key.
// Designated initialisers must stay in the order in which the struct declares its fields.
TokensCompanion newToken(const QString& id, const QString& session, qint64 number) {
    return TokensCompanion::insert({.tenantId = "t1",
                                    .updatedAt = 10,
                                    .id = id,
                                    .sessionId = session,
                                    .number = number,
                                    .patientId = "p1",
                                    .status = "WAITING",
                                    .source = "RECEPTION",
                                    .createdAt = 10});
}

// The id is left out, so SQLite assigns it. That makes this form fit for watching which ids are
// handed out.
OutboxCompanion newChange(const QString& entityId) {
    return OutboxCompanion::insert(
        {.entity = "patient", .entityId = entityId, .payload = "{}", .updatedAt = 5, .queuedAt = 5});
}

// Leaves out who recorded the consent and both withdrawal fields. The test that uses it sets these
// one step at a time and compares the whole text form, so a changed constant here must be changed
// in that expected string as well.
PatientConsentsCompanion newConsent(const QString& id) {
    return PatientConsentsCompanion::insert({.tenantId = "t1",
                                             .updatedAt = 100,
                                             .id = id,
                                             .patientId = "p1",
                                             .method = "RECEPTION",
                                             .noticeVersion = "2026-10-21",
                                             .givenAt = 100,
                                             .createdAt = 100});
}

} // namespace

// Qt Test runs initTestCase first and then the other private slots in the order of their
// declaration, calling a slot's _data partner before it. The schema is written and read once and
// shared by the tests that compare it. Tests that write rows make a folder and a database of their
// own, so none depends on rows left by another.
class TablesTest : public QObject {
    Q_OBJECT

    qv::test::TempFolder m_schemaFolder;
    // Filled by initTestCase and only read after that. It is also the picture of a fresh schema
    // with which the wipe test compares its file at the end.
    StoredSchema m_stored;

    // One row per table, in creation order: accessor, SQL name, row and partial-row
    // classes, whether the partial row has a rowid, its CREATE text, and the fields its
    // insert form requires.
    static void addTableRows() {
        // Both data-driven tests share these rows, and each fetches just the columns it needs. The
        // values streamed into a row must follow the order and the types declared here, since Qt
        // Test stops with an assertion when a type does not match.
        QTest::addColumn<QString>("accessor");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("rowClass");
        QTest::addColumn<QString>("companionClass");
        QTest::addColumn<bool>("hasRowid");
        QTest::addColumn<QString>("create");
        QTest::addColumn<QStringList>("required");

        // Two of the four shared columns have to be given. deleted_at may be null and sync_seq has
        // a default, so neither turns up in a refusal.
        const QStringList syncedRequired{"tenantId", "updatedAt"};
        // The primary key is tenant_id, one of the shared columns, so the table holds one row per
        // tenant and has no id. config has a default, which leaves createdAt as the only required
        // field of its own.
        QTest::newRow("clinics") << "clinics"
                                 << "clinics"
                                 << "Clinic"
                                 << "ClinicsCompanion" << true
                                 << expectedCreate("clinics", true,
                                                   {"config TEXT NOT NULL DEFAULT '{}'", "created_at INTEGER NOT NULL"},
                                                   "tenant_id")
                                 << syncedRequired + QStringList{"createdAt"};
        // The three list columns start as the text '[]' and both flags have defaults, so only five
        // of the table's own columns must be given. The FLAG entries are the ones that
        // expectedCreate turns into INTEGER with a CHECK.
        QTest::newRow("users") << "users"
                               << "users"
                               << "User"
                               << "UsersCompanion" << true
                               << expectedCreate(
                                      "users", true,
                                      {"id TEXT NOT NULL", "name BLOB NOT NULL", "username TEXT NOT NULL",
                                       "email BLOB NULL", "password_hash TEXT NOT NULL",
                                       "roles TEXT NOT NULL DEFAULT '[]'", "granted TEXT NOT NULL DEFAULT '[]'",
                                       "revoked TEXT NOT NULL DEFAULT '[]'", "active FLAG NOT NULL DEFAULT 1",
                                       "must_change_password FLAG NOT NULL DEFAULT 0", "created_by_user_id TEXT NULL",
                                       "created_at INTEGER NOT NULL", "last_seen_at INTEGER NULL"},
                                      "id")
                               << syncedRequired + QStringList{"id", "name", "username", "passwordHash", "createdAt"};
        // Passes false although it has all four shared columns: user_id comes first here, and
        // updated_at, deleted_at and sync_seq stand at the end. With user_id as the primary key, a
        // user can have one profile at most.
        QTest::newRow("doctor_profiles") << "doctorProfiles"
                                         << "doctor_profiles"
                                         << "DoctorProfile"
                                         << "DoctorProfilesCompanion" << true
                                         << expectedCreate("doctor_profiles", false,
                                                           {"user_id TEXT NOT NULL", "tenant_id TEXT NOT NULL",
                                                            "department TEXT NULL", "registration_no TEXT NULL",
                                                            "room TEXT NULL", "updated_at INTEGER NOT NULL",
                                                            "deleted_at INTEGER NULL",
                                                            "sync_seq INTEGER NOT NULL DEFAULT 0"},
                                                           "user_id")
                                         << QStringList{"userId", "tenantId", "updatedAt"};
        // sequence and patient_code must both be given, but the schema does not hold either to be
        // unique. Age in years, age in months and date of birth may each be null, and no
        // constraint asks for at least one of them.
        QTest::newRow("patients") << "patients"
                                  << "patients"
                                  << "Patient"
                                  << "PatientsCompanion" << true
                                  << expectedCreate("patients", true,
                                                    {"id TEXT NOT NULL", "sequence INTEGER NOT NULL",
                                                     "patient_code TEXT NOT NULL", "mobile BLOB NOT NULL",
                                                     "mobile_bi TEXT NOT NULL", "name BLOB NOT NULL",
                                                     "gender TEXT NULL", "age_years INTEGER NULL",
                                                     "age_months INTEGER NULL", "dob BLOB NULL", "address BLOB NULL",
                                                     "blood_group TEXT NULL", "source TEXT NOT NULL",
                                                     "created_by_user_id TEXT NULL", "created_at INTEGER NOT NULL"},
                                                    "id")
                                  << syncedRequired + QStringList{"id",       "sequence", "patientCode", "mobile",
                                                                  "mobileBi", "name",     "source",      "createdAt"};
        // kind and severity are plain text without a CHECK, so the database takes any word. The
        // upsert test below stores a severity of "HIGH" on the strength of that.
        QTest::newRow("patient_flags") << "patientFlags"
                                       << "patient_flags"
                                       << "PatientFlag"
                                       << "PatientFlagsCompanion" << true
                                       << expectedCreate("patient_flags", true,
                                                         {"id TEXT NOT NULL", "patient_id TEXT NOT NULL",
                                                          "kind TEXT NOT NULL", "label BLOB NOT NULL",
                                                          "severity TEXT NOT NULL", "recorded_by_user_id TEXT NULL",
                                                          "created_at INTEGER NOT NULL"},
                                                         "id")
                                       << syncedRequired +
                                              QStringList{"id", "patientId", "kind", "label", "severity", "createdAt"};
        QTest::newRow("patient_consents")
            << "patientConsents"
            << "patient_consents"
            << "PatientConsent"
            << "PatientConsentsCompanion" << true
            << expectedCreate("patient_consents", true,
                              {"id TEXT NOT NULL", "patient_id TEXT NOT NULL", "method TEXT NOT NULL",
                               "notice_version TEXT NOT NULL", "given_at INTEGER NOT NULL",
                               "recorded_by_user_id TEXT NULL", "withdrawn_at INTEGER NULL",
                               "withdrawn_by_user_id TEXT NULL", "created_at INTEGER NOT NULL"},
                              "id")
            << syncedRequired + QStringList{"id", "patientId", "method", "noticeVersion", "givenAt", "createdAt"};
        // last_token_number starts at 0 when it is left out. Nothing in this table stops two
        // sessions for the same doctor and date, as id is its only key.
        QTest::newRow("queue_sessions") << "queueSessions"
                                        << "queue_sessions"
                                        << "QueueSession"
                                        << "QueueSessionsCompanion" << true
                                        << expectedCreate("queue_sessions", true,
                                                          {"id TEXT NOT NULL", "doctor_user_id TEXT NOT NULL",
                                                           "session_date TEXT NOT NULL", "status TEXT NOT NULL",
                                                           "last_token_number INTEGER NOT NULL DEFAULT 0",
                                                           "opened_at INTEGER NULL", "closed_at INTEGER NULL"},
                                                          "id")
                                        << syncedRequired + QStringList{"id", "doctorUserId", "sessionDate", "status"};
        // The one table here with a UNIQUE clause. The pair of columns is passed ready quoted, and
        // aTokenNumberIsUsedOncePerSession shows how it behaves once a row is tombstoned.
        QTest::newRow("tokens")
            << "tokens"
            << "tokens"
            << "Token"
            << "TokensCompanion" << true
            << expectedCreate("tokens", true,
                              {"id TEXT NOT NULL", "session_id TEXT NOT NULL", "number INTEGER NOT NULL",
                               "patient_id TEXT NOT NULL", "status TEXT NOT NULL", "source TEXT NOT NULL",
                               "complaint_text BLOB NULL", "issued_by_user_id TEXT NULL", "created_at INTEGER NOT NULL",
                               "called_at INTEGER NULL", "completed_at INTEGER NULL", "cancel_reason TEXT NULL"},
                              "id", "\"session_id\", \"number\"")
            << syncedRequired + QStringList{"id", "sessionId", "number", "patientId", "status", "source", "createdAt"};
        // token_id may be null, so a visit can be stored without a token, while the patient and
        // the doctor are always needed. The clinical texts are nullable blobs, which lets a draft
        // be saved before any of them is filled in.
        QTest::newRow("visits") << "visits"
                                << "visits"
                                << "Visit"
                                << "VisitsCompanion" << true
                                << expectedCreate("visits", true,
                                                  {"id TEXT NOT NULL", "token_id TEXT NULL", "patient_id TEXT NOT NULL",
                                                   "doctor_user_id TEXT NOT NULL", "chief_complaint BLOB NULL",
                                                   "vitals BLOB NULL", "diagnosis BLOB NULL", "notes BLOB NULL",
                                                   "follow_up_date TEXT NULL", "suggested_amount_paise INTEGER NULL",
                                                   "status TEXT NOT NULL", "signed_at INTEGER NULL",
                                                   "edit_window_minutes INTEGER NULL", "locked_at INTEGER NULL",
                                                   "created_at INTEGER NOT NULL"},
                                                  "id")
                                << syncedRequired +
                                       QStringList{"id", "patientId", "doctorUserId", "status", "createdAt"};
        QTest::newRow("prescription_items")
            << "prescriptionItems"
            << "prescription_items"
            << "PrescriptionItem"
            << "PrescriptionItemsCompanion" << true
            << expectedCreate("prescription_items", true,
                              {"id TEXT NOT NULL", "visit_id TEXT NOT NULL", "seq INTEGER NOT NULL",
                               "medicine BLOB NOT NULL", "quantity INTEGER NULL", "timing TEXT NULL",
                               "meal_relation TEXT NULL", "duration_days INTEGER NULL", "instructions BLOB NULL"},
                              "id")
            << syncedRequired + QStringList{"id", "visitId", "seq", "medicine"};
        QTest::newRow("visit_revisions") << "visitRevisions"
                                         << "visit_revisions"
                                         << "VisitRevision"
                                         << "VisitRevisionsCompanion" << true
                                         << expectedCreate("visit_revisions", true,
                                                           {"id TEXT NOT NULL", "visit_id TEXT NOT NULL",
                                                            "edited_by_user_id TEXT NULL", "edited_at INTEGER NOT NULL",
                                                            "action TEXT NOT NULL", "diff BLOB NULL"},
                                                           "id")
                                         << syncedRequired + QStringList{"id", "visitId", "editedAt", "action"};
        // The row class is FollowUpMarkRow, with a suffix that the other row classes do not
        // follow. The companion keeps the usual plural form, so neither name can be worked out
        // from the other.
        QTest::newRow("follow_up_marks") << "followUpMarks"
                                         << "follow_up_marks"
                                         << "FollowUpMarkRow"
                                         << "FollowUpMarksCompanion" << true
                                         << expectedCreate("follow_up_marks", true,
                                                           {"id TEXT NOT NULL", "visit_id TEXT NOT NULL",
                                                            "patient_id TEXT NOT NULL", "status TEXT NOT NULL",
                                                            "marked_at INTEGER NOT NULL", "marked_by_user_id TEXT NULL",
                                                            "created_at INTEGER NOT NULL"},
                                                           "id")
                                         << syncedRequired + QStringList{"id",     "visitId",  "patientId",
                                                                         "status", "markedAt", "createdAt"};
        // The three amounts are whole numbers with a default of 0, so a bill can be stored before
        // it is priced. No constraint ties the total to the subtotal and the discount, or
        // bill_number to year and sequence.
        QTest::newRow("bills")
            << "bills"
            << "bills"
            << "Bill"
            << "BillsCompanion" << true
            << expectedCreate("bills", true,
                              {"id TEXT NOT NULL", "visit_id TEXT NULL", "patient_id TEXT NOT NULL",
                               "bill_number TEXT NOT NULL", "year INTEGER NOT NULL", "sequence INTEGER NOT NULL",
                               "pharmacist_user_id TEXT NULL", "subtotal_paise INTEGER NOT NULL DEFAULT 0",
                               "discount_paise INTEGER NOT NULL DEFAULT 0", "total_paise INTEGER NOT NULL DEFAULT 0",
                               "amount_source TEXT NOT NULL", "status TEXT NOT NULL", "payment_mode TEXT NULL",
                               "paid_at INTEGER NULL", "medicines_issued_at INTEGER NULL",
                               "medicines_issued_by_user_id TEXT NULL", "pharmacist_remarks BLOB NULL",
                               "patient_instructions BLOB NULL", "created_at INTEGER NOT NULL"},
                              "id")
            << syncedRequired + QStringList{"id",       "patientId",    "billNumber", "year",
                                            "sequence", "amountSource", "status",     "createdAt"};
        // quantity defaults to 1 and both amounts to 0. amount_paise is a stored column and not a
        // computed one, so whoever writes the row must keep it in step with quantity and unit
        // price.
        QTest::newRow("bill_items") << "billItems"
                                    << "bill_items"
                                    << "BillItem"
                                    << "BillItemsCompanion" << true
                                    << expectedCreate(
                                           "bill_items", true,
                                           {"id TEXT NOT NULL", "bill_id TEXT NOT NULL", "seq INTEGER NOT NULL",
                                            "description BLOB NOT NULL", "quantity INTEGER NOT NULL DEFAULT 1",
                                            "unit_price_paise INTEGER NOT NULL DEFAULT 0",
                                            "amount_paise INTEGER NOT NULL DEFAULT 0",
                                            "linked_prescription_item_id TEXT NULL", "dispense_status TEXT NULL"},
                                           "id")
                                    << syncedRequired + QStringList{"id", "billId", "seq", "description"};
        QTest::newRow("receipts") << "receipts"
                                  << "receipts"
                                  << "Receipt"
                                  << "ReceiptsCompanion" << true
                                  << expectedCreate("receipts", true,
                                                    {"id TEXT NOT NULL", "bill_id TEXT NOT NULL",
                                                     "format TEXT NOT NULL", "sha256 TEXT NOT NULL",
                                                     "bytes INTEGER NOT NULL", "storage_key TEXT NOT NULL",
                                                     "created_at INTEGER NOT NULL"},
                                                    "id")
                                  << syncedRequired + QStringList{"id",    "billId",     "format",   "sha256",
                                                                  "bytes", "storageKey", "createdAt"};
        // The required list uses field names, because those are what the refusal prints. So the
        // column called text appears there as medicineText, while the CREATE text keeps the SQL
        // name.
        QTest::newRow("medicine_suggestions")
            << "medicineSuggestions"
            << "medicine_suggestions"
            << "MedicineSuggestion"
            << "MedicineSuggestionsCompanion" << true
            << expectedCreate("medicine_suggestions", true,
                              {"id TEXT NOT NULL", "text TEXT NOT NULL", "use_count INTEGER NOT NULL DEFAULT 1",
                               "last_used_at INTEGER NOT NULL"},
                              "id")
            << syncedRequired + QStringList{"id", "medicineText", "lastUsedAt"};
        QTest::newRow("clinical_audit_logs")
            << "clinicalAuditLogs"
            << "clinical_audit_logs"
            << "ClinicalAuditLog"
            << "ClinicalAuditLogsCompanion" << true
            << expectedCreate("clinical_audit_logs", true,
                              {"id TEXT NOT NULL", "actor_user_id TEXT NULL", "action TEXT NOT NULL",
                               "entity TEXT NULL", "entity_id TEXT NULL", "detail BLOB NULL", "at INTEGER NOT NULL",
                               "device TEXT NULL", "note TEXT NULL"},
                              "id")
            << syncedRequired + QStringList{"id", "action", "at"};
        // In SQLite an INTEGER PRIMARY KEY column is the rowid itself, so this partial row has an
        // id and no separate rowid, hence the false. The empty key passed to expectedCreate keeps
        // it from adding a second one, and id is not in the required list because SQLite assigns
        // it.
        QTest::newRow("outbox") << "outbox"
                                << "outbox"
                                << "OutboxData"
                                << "OutboxCompanion" << false
                                << expectedCreate("outbox", false,
                                                  {"id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT",
                                                   "entity TEXT NOT NULL", "entity_id TEXT NOT NULL",
                                                   "payload TEXT NOT NULL", "updated_at INTEGER NOT NULL",
                                                   "deleted_at INTEGER NULL", "queued_at INTEGER NOT NULL",
                                                   "attempts INTEGER NOT NULL DEFAULT 0", "last_error TEXT NULL"},
                                                  {})
                                << QStringList{"entity", "entityId", "payload", "updatedAt", "queuedAt"};
        QTest::newRow("device_state") << "deviceState"
                                      << "device_state"
                                      << "DeviceStateData"
                                      << "DeviceStateCompanion" << true
                                      << expectedCreate("device_state", false,
                                                        {"key TEXT NOT NULL", "value TEXT NOT NULL",
                                                         "updated_at INTEGER NOT NULL"},
                                                        "key")
                                      << QStringList{"key", "value", "updatedAt"};
        // Has no tenant and no sync columns. A row is marked through revoked_at, which may be
        // null, in place of deleted_at.
        QTest::newRow("paired_devices") << "pairedDevices"
                                        << "paired_devices"
                                        << "PairedDevice"
                                        << "PairedDevicesCompanion" << true
                                        << expectedCreate("paired_devices", false,
                                                          {"id TEXT NOT NULL", "name TEXT NOT NULL",
                                                           "fingerprint TEXT NULL", "platform TEXT NULL",
                                                           "last_address TEXT NULL", "token_sha256 TEXT NOT NULL",
                                                           "paired_at INTEGER NOT NULL", "last_seen_at INTEGER NULL",
                                                           "revoked_at INTEGER NULL"},
                                                          "id")
                                        << QStringList{"id", "name", "tokenSha256", "pairedAt"};
    }

private slots:
    // Runs once before the tests. If a check in here fails, Qt Test runs none of the test
    // functions, so the later ones can take m_stored as filled.
    void initTestCase() {
        // Has to come before the first database is made, so that whatever paths are looked up from
        // then on are the test ones.
        qv::test::useTestPaths();
        const QString path = m_schemaFolder.file("clinic.sqlite");
        {
            // Waiting for a query makes sure that the file has been opened and the schema created
            // before the handle goes away. The inner block then destroys the handle, so that
            // python reads a file which this process no longer has in use.
            ClinicDatabase db(path);
            qv::test::waitFor(db.select(db.deviceState()));
        }
        m_stored = readWithPython(path);
        // -1 here means that the python read failed and not that the schema has another version. A
        // deliberate change of version needs the new number here and in the wipe test.
        QCOMPARE(m_stored.version, 14);
    }

    // The order is part of what is checked: the names come sorted by their place in sqlite_master,
    // so a table created earlier or later than listed fails the test even when all of them exist.
    void aNewFileHoldsTheTablesThenTheIndex() {
        QStringList names;
        for (const QStringList& entity : m_stored.entities)
            names << entity.value(1);
        const QStringList tables{"clinics",
                                 "users",
                                 "doctor_profiles",
                                 "patients",
                                 "patient_flags",
                                 "patient_consents",
                                 "queue_sessions",
                                 "tokens",
                                 "visits",
                                 "prescription_items",
                                 "visit_revisions",
                                 "follow_up_marks",
                                 "bills",
                                 "bill_items",
                                 "receipts",
                                 "medicine_suggestions",
                                 "clinical_audit_logs",
                                 "outbox",
                                 "device_state",
                                 "paired_devices"};
        QCOMPARE(names, tables + QStringList{"clinical_audit_logs_at"});
        // last() needs a list that is not empty. The comparison before it returns from the test on
        // a mismatch, so at this point there are 21 entries. The index text is compared exactly,
        // without quotes around its names.
        QCOMPARE(m_stored.entities.last(),
                 (QStringList{"index", "clinical_audit_logs_at",
                              "CREATE INDEX clinical_audit_logs_at ON clinical_audit_logs (at)"}));

        // The handle lists the same entities in the same order; the index has its accessor.
        ClinicDatabase db(m_schemaFolder.file("unopened.sqlite"));
        // Only the handle's own descriptors are read from here on. No query is sent, so the lists
        // come from the declarations in the code and not from a file.
        QStringList handleTables;
        for (const TableBase* table : db.allTables())
            handleTables << table->entityName();
        QCOMPARE(handleTables, tables);
        QStringList entities;
        for (const SchemaEntity& entity : db.allSchemaEntities())
            entities << entity.name();
        QCOMPARE(entities, names);
        QCOMPARE(db.clinicalAuditLogsAt().name, QString("clinical_audit_logs_at"));
        // Compares addresses and not names: the accessor must return the very object that the list
        // holds. Positions count from 0, so the outbox, eighteenth in the list above, is at 17,
        // and follow_up_marks, the twelfth, is at 11. The cast gives both sides the same pointer
        // type, which QCOMPARE needs.
        QCOMPARE(db.allTables().at(17), static_cast<TableBase*>(&db.outbox()));
        QCOMPARE(db.allTables().at(11), static_cast<TableBase*>(&db.followUpMarks()));
    }

    void eachTableIsStoredAsDeclared_data() { addTableRows(); }
    // Checks one table from two sides against the same expected text: the SQL that SQLite stored,
    // read by python, and the statement the descriptor builds. If only the first fails, the file
    // was made from something other than the descriptor.
    void eachTableIsStoredAsDeclared() {
        QFETCH(QString, table);
        QFETCH(QString, rowClass);
        QFETCH(QString, companionClass);
        QFETCH(bool, hasRowid);
        QFETCH(QString, create);

        // Stays empty if the table is not in the file, so a missing table shows up as a failed
        // comparison with the expected SQL as the other value.
        QString stored;
        for (const QStringList& entity : m_stored.entities) {
            if (entity.value(0) == "table" && entity.value(1) == table)
                stored = entity.value(2);
        }
        QCOMPARE(stored, create);

        ClinicDatabase db(m_schemaFolder.file("unopened.sqlite"));
        const TableBase* found = nullptr;
        for (const TableBase* t : db.allTables()) {
            if (t->entityName() == table)
                found = t;
        }
        // Returns from the test when no table has that name, so the lines below never follow a
        // null pointer.
        QVERIFY(found);
        // For a table that was given no alias, the aliased name is the plain table name.
        QCOMPARE(found->aliasedName(), table);
        QCOMPARE(found->tableInfo().rowClassName, rowClass);
        QCOMPARE(found->tableInfo().companionClassName, companionClass);
        QCOMPARE(found->tableInfo().companionHasRowid, hasRowid);
        // Built from the descriptor, the statement is the stored one plus what SQLite drops.
        QCOMPARE(found->tableInfo().createStatement(),
                 QString(create).replace("CREATE TABLE ", "CREATE TABLE IF NOT EXISTS ") + ";");
    }

    void anEmptyInsertNamesEveryRequiredField_data() { addTableRows(); }
    // Tries an insert with nothing set and reads the refusal as text. The names must come in
    // column order and without extras, so the test fails both when a required column is no longer
    // reported and when an optional one begins to be.
    void anEmptyInsertNamesEveryRequiredField() {
        QFETCH(QString, accessor);
        QFETCH(QString, table);
        QFETCH(QString, companionClass);
        QFETCH(bool, hasRowid);
        QFETCH(QStringList, required);

        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        // QHash::value gives a null function pointer for a name it does not know. The check on the
        // next line turns a misspelt accessor in the table rows into a readable failure instead of
        // a call through null.
        const Probe probe = emptyInsertProbes().value(accessor);
        QVERIFY2(probe, qPrintable("no accessor " + accessor));
        const QString message = probe(db);

        // The message prints the partial row before the reasons, so it must open with the
        // companion's class name and a bracket. An insert that was accepted gives an empty message
        // and stops here.
        QVERIFY2(message.startsWith("Sorry, " + companionClass + "("), qPrintable(message));
        // Nothing is set, so the last field printed is absent in either form. With a rowid the
        // text closes with that field, and for the outbox it closes with the last column. The
        // space and the line break after "because:" are part of the text compared.
        const QString textEnd = hasRowid ? ", rowid: Value.absent()) cannot be used for that because: \n"
                                         : "Value.absent()) cannot be used for that because: \n";
        QVERIFY2(message.contains(textEnd), qPrintable(message));
        if (!hasRowid)
            QVERIFY(!message.contains("rowid"));

        QStringList reported;
        // MultilineOption lets ^ and $ match at each line of the message and not just at its two
        // ends. The group catches the field name alone. For device_state the three matches are
        // key, value and updatedAt.
        const QRegularExpression line("^• (\\w+): This value was required, but isn't present$",
                                      QRegularExpression::MultilineOption);
        for (auto it = line.globalMatch(message); it.hasNext();)
            reported << it.next().captured(1);
        QCOMPARE(reported, required);
        // The refusal has to come before anything is written, so the table is still empty.
        QCOMPARE(rowCount(db, table), 0);
    }

    // Works through nine tables in one file, giving each only what its insert form asks for. Rows
    // are then compared whole with one built by hand, or checked field by field where the defaults
    // are the point. Every table gets a single row, which is what lets selectOne find it without a
    // filter.
    void insertingOnlyTheRequiredColumnsTakesTheDefaults() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));

        qv::test::waitFor(db.insert(db.clinics(), ClinicsCompanion::insert({"t1", 5, 6})));
        // Fields that are not set here, such as syncSeq and deletedAt, keep the row class's own
        // initial values. Comparing the text forms thus also checks that those values agree with
        // what SQLite filled in.
        Clinic clinic;
        clinic.tenantId = "t1";
        clinic.updatedAt = 5;
        clinic.config = "{}";
        clinic.createdAt = 6;
        QCOMPARE(qv::test::waitFor(db.selectOne(db.clinics())).toString(), clinic.toString());

        qv::test::waitFor(db.insert(db.patients(), PatientsCompanion::insert({.tenantId = "t1",
                                                                              .updatedAt = 7,
                                                                              .id = "p1",
                                                                              .sequence = 1,
                                                                              .patientCode = "ABC-0001",
                                                                              .mobile = QByteArray("m"),
                                                                              .mobileBi = "bi",
                                                                              .name = QByteArray("n"),
                                                                              .source = "RECEPTION",
                                                                              .createdAt = 7})));
        // Gender, the ages, the address and the other nullable fields are left alone on purpose:
        // they have to come back from the file as absent, just as in a newly made Patient.
        Patient patient;
        patient.tenantId = "t1";
        patient.updatedAt = 7;
        patient.id = "p1";
        patient.sequence = 1;
        patient.patientCode = "ABC-0001";
        patient.mobile = "m";
        patient.mobileBi = "bi";
        patient.name = "n";
        patient.source = "RECEPTION";
        patient.createdAt = 7;
        QCOMPARE(qv::test::waitFor(db.selectOne(db.patients())).toString(), patient.toString());

        qv::test::waitFor(db.insert(db.queueSessions(), QueueSessionsCompanion::insert({.tenantId = "t1",
                                                                                        .updatedAt = 8,
                                                                                        .id = "qs:1",
                                                                                        .doctorUserId = "d",
                                                                                        .sessionDate = "2025-01-02",
                                                                                        .status = "OPEN"})));
        // The session has no token yet, so its last number is 0, and its three times are null and
        // not 0. That difference matters to code that tests whether a session was ever opened.
        const QueueSession session = qv::test::waitFor(db.selectOne(db.queueSessions()));
        QCOMPARE(session.lastTokenNumber, 0);
        QVERIFY(!session.openedAt && !session.closedAt && !session.deletedAt);

        qv::test::waitFor(db.insert(db.visits(), VisitsCompanion::insert({.tenantId = "t1",
                                                                          .updatedAt = 9,
                                                                          .id = "v1",
                                                                          .patientId = "p1",
                                                                          .doctorUserId = "d",
                                                                          .status = "DRAFT",
                                                                          .createdAt = 9})));
        Visit visit;
        visit.tenantId = "t1";
        visit.updatedAt = 9;
        visit.id = "v1";
        visit.patientId = "p1";
        visit.doctorUserId = "d";
        visit.status = "DRAFT";
        visit.createdAt = 9;
        QCOMPARE(qv::test::waitFor(db.selectOne(db.visits())).toString(), visit.toString());

        qv::test::waitFor(db.insert(db.bills(), BillsCompanion::insert({.tenantId = "t1",
                                                                        .updatedAt = 11,
                                                                        .id = "b1",
                                                                        .patientId = "p1",
                                                                        .billNumber = "ABC/2025/1",
                                                                        .year = 2025,
                                                                        .sequence = 1,
                                                                        .amountSource = "DOCTOR",
                                                                        .status = "DRAFT",
                                                                        .createdAt = 11})));
        // Read field by field, so that a failure names the default that is wrong. The amounts must
        // be a real 0, while the user, payment and note fields must be null.
        const Bill bill = qv::test::waitFor(db.selectOne(db.bills()));
        QCOMPARE(bill.subtotalPaise, 0);
        QCOMPARE(bill.discountPaise, 0);
        QCOMPARE(bill.totalPaise, 0);
        QCOMPARE(bill.syncSeq, 0);
        QVERIFY(!bill.visitId && !bill.pharmacistUserId && !bill.paymentMode && !bill.paidAt &&
                !bill.medicinesIssuedAt && !bill.medicinesIssuedByUserId && !bill.pharmacistRemarks &&
                !bill.patientInstructions);

        qv::test::waitFor(db.insert(db.billItems(), BillItemsCompanion::insert({.tenantId = "t1",
                                                                                .updatedAt = 12,
                                                                                .id = "bi1",
                                                                                .billId = "b1",
                                                                                .seq = 1,
                                                                                .description = QByteArray("d")})));
        const BillItem line = qv::test::waitFor(db.selectOne(db.billItems()));
        // Differs from the zero defaults around it: a line that gives no quantity counts as one
        // item.
        QCOMPARE(line.quantity, 1);
        QCOMPARE(line.unitPricePaise, 0);
        QCOMPARE(line.amountPaise, 0);
        QVERIFY(!line.linkedPrescriptionItemId && !line.dispenseStatus);

        qv::test::waitFor(db.insert(
            db.medicineSuggestions(),
            MedicineSuggestionsCompanion::insert(
                {.tenantId = "t1", .updatedAt = 13, .id = "m1", .medicineText = "Paracetamol 500", .lastUsedAt = 13})));
        const MedicineSuggestion suggestion = qv::test::waitFor(db.selectOne(db.medicineSuggestions()));
        // A suggestion stored without a count starts at 1 and not at 0.
        QCOMPARE(suggestion.useCount, 1);
        // The field is medicineText, the column `text`.
        QCOMPARE(suggestion.toJson().value("medicineText").toString(), QString("Paracetamol 500"));
        QVERIFY(!suggestion.toJson().contains("text"));
        const auto raw = qv::test::waitFor(db.rawSelect("SELECT text FROM medicine_suggestions"));
        QCOMPARE(raw.first().text("text"), QString("Paracetamol 500"));

        qv::test::waitFor(
            db.insert(db.clinicalAuditLogs(),
                      ClinicalAuditLogsCompanion::insert(
                          {.tenantId = "t1", .updatedAt = 14, .id = "a1", .action = "app.launched", .at = 14})));
        const ClinicalAuditLog audit = qv::test::waitFor(db.selectOne(db.clinicalAuditLogs()));
        QCOMPARE(audit.syncSeq, 0);
        QVERIFY(!audit.actorUserId && !audit.entity && !audit.entityId && !audit.detail && !audit.device &&
                !audit.note);

        qv::test::waitFor(db.insert(db.outbox(), newChange("p1")));
        const OutboxData change = qv::test::waitFor(db.selectOne(db.outbox()));
        // The first id in a fresh file is 1. The insert gave none, so the value comes from SQLite.
        QCOMPARE(change.id, 1);
        QCOMPARE(change.attempts, 0);
        QVERIFY(!change.deletedAt && !change.lastError);

        qv::test::waitFor(db.insert(
            db.pairedDevices(), PairedDevicesCompanion::insert(
                                    {.id = "dev-1", .name = "Pharmacy counter", .tokenSha256 = "ab", .pairedAt = 15})));
        const PairedDevice device = qv::test::waitFor(db.selectOne(db.pairedDevices()));
        QVERIFY(!device.fingerprint && !device.platform && !device.lastAddress && !device.lastSeenAt &&
                !device.revokedAt);
    }

    // Covers the values next to the range on both sides, 2 and -1, and the two allowed ones. Each
    // accepted value is the opposite of its column's default (active starts at 1,
    // must_change_password at 0), so reading it back proves that the update was written.
    void aFlagHoldsOnlyZeroOrOne_data() {
        QTest::addColumn<QString>("column");
        QTest::addColumn<qint64>("value");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("active 2") << "active" << qint64(2) << false;
        QTest::newRow("active -1") << "active" << qint64(-1) << false;
        QTest::newRow("must_change_password 2") << "must_change_password" << qint64(2) << false;
        QTest::newRow("active 0") << "active" << qint64(0) << true;
        QTest::newRow("must_change_password 1") << "must_change_password" << qint64(1) << true;
    }
    void aFlagHoldsOnlyZeroOrOne() {
        QFETCH(QString, column);
        QFETCH(qint64, value);
        QFETCH(bool, accepted);
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        // The row has to be there first. An UPDATE on an empty table touches no row, so the CHECK
        // would never run and the refused values would seem to be accepted.
        qv::test::waitFor(db.insert(db.users(), UsersCompanion::insert({.tenantId = "t1",
                                                                        .updatedAt = 1,
                                                                        .id = "u1",
                                                                        .name = QByteArray("n"),
                                                                        .username = "u",
                                                                        .passwordHash = "h",
                                                                        .createdAt = 1})));
        // A column name cannot be a bound parameter, so it is joined into the text, and only the
        // value is bound. The names come from the fixed rows above.
        const QString update = "UPDATE users SET " + column + " = ?";
        if (accepted) {
            qv::test::waitFor(db.rawStatement(update, {value}));
            QCOMPARE(*qv::test::waitFor(db.rawSelect("SELECT " + column + " AS v FROM users")).first().integer("v"),
                     value);
            return;
        }
        // Uses try and catch so that the error can be looked into: it must be a constraint
        // failure, and its text must name CHECK. Some other SQLite error, such as a misspelt
        // column, would not pass for a refusal.
        try {
            qv::test::waitFor(db.rawStatement(update, {value}));
            QFAIL("the flag took a value other than 0 or 1");
        } catch (const SqliteError& e) {
            QVERIFY(e.isConstraint());
            QVERIFY2(QString::fromUtf8(e.what()).contains("CHECK"), e.what());
        }
        // A raw insert meets the same constraint.
        QVERIFY_THROWS_EXCEPTION(
            SqliteError,
            qv::test::waitFor(db.rawStatement(
                "INSERT INTO users (tenant_id, updated_at, id, name, username, password_hash, created_at, " + column +
                    ") VALUES ('t1', 1, 'u2', x'00', 'u2', 'h', 1, ?)",
                {value})));
        // Only u1 is left, so the refused insert of u2 wrote nothing.
        QCOMPARE(rowCount(db, "users"), 1);
    }

    // The constraint covers the pair of session and number. With (s1, 1) taken, another (s1, 1) is
    // refused, while (s2, 1) and (s1, 2) go in. The last insert uses (s3, 9), a free pair, so that
    // only the repeated id k1 can be what refuses it.
    void aTokenNumberIsUsedOncePerSession() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        qv::test::waitFor(db.insert(db.tokens(), newToken("k1", "s1", 1)));

        // Tombstoning the first token does not free its number.
        TokensCompanion tombstone;
        // Only deletedAt is set, so the update writes that one column and leaves the session and
        // number in the row. The result, 1, is the number of rows changed, which proves that the
        // filter found the token.
        tombstone.deletedAt = qint64(20);
        QCOMPARE(qv::test::waitFor(db.update(db.tokens(), tombstone, db.tokens().id.eq("k1"))), 1);
        try {
            qv::test::waitFor(db.insert(db.tokens(), newToken("k2", "s1", 1)));
            QFAIL("a second token took the same number in the same session");
        } catch (const SqliteError& e) {
            QVERIFY(e.isConstraint());
            const QString message = QString::fromUtf8(e.what());
            // The table name is looked for as well, to make sure that the error comes from the
            // constraint on tokens.
            QVERIFY2(message.contains("UNIQUE") && message.contains("tokens"), e.what());
        }
        // Another session, or another number, is fine.
        qv::test::waitFor(db.insert(db.tokens(), newToken("k3", "s2", 1)));
        qv::test::waitFor(db.insert(db.tokens(), newToken("k4", "s1", 2)));
        // k1 is tombstoned but still a row, so it counts along with k3 and k4. k2 was refused.
        QCOMPARE(rowCount(db, "tokens"), 3);

        // The primary key still refuses a second row with the same id.
        QVERIFY_THROWS_EXCEPTION(SqliteError, qv::test::waitFor(db.insert(db.tokens(), newToken("k1", "s3", 9))));
    }

    // Rests on AUTOINCREMENT, with which SQLite remembers the highest id a table has ever handed
    // out. Without it, a new row gets the highest id present plus one: after 2 and 3 are deleted,
    // the next row would be 2 again, and in an emptied table it would be 1.
    void outboxIdsAreNeverUsedTwice() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        QList<qint64> ids;
        // For this table the insert's result is the id SQLite assigned, so the list shows the ids
        // in the order they were given out.
        for (const char* entity : {"a", "b", "c"})
            ids << qv::test::waitFor(db.insert(db.outbox(), newChange(entity)));
        QCOMPARE(ids, (QList<qint64>{1, 2, 3}));

        // Deleting the newest rows does not free their ids ...
        QCOMPARE(qv::test::waitFor(db.remove(db.outbox(), db.outbox().id.ge(2))), 2);
        // Takes id 4, as 3 was the highest ever used. The table now holds ids 1 and 4, which is
        // why the removal that follows reports 2 rows.
        qv::test::waitFor(db.insert(db.outbox(), newChange("d")));
        // ... nor does emptying the table.
        QCOMPARE(qv::test::waitFor(db.remove(db.outbox(), {})), 2);
        // Takes id 5 although the table was empty just before.
        qv::test::waitFor(db.insert(db.outbox(), newChange("e")));

        QList<qint64> stored;
        QStringList entities;
        // The first pair of braces is the filter, left empty to get all rows, and the second is
        // the ordering. All rows are read so that one left behind by the removals would show.
        for (const OutboxData& row : qv::test::waitFor(db.select(db.outbox(), {{}, {db.outbox().id.asc()}}))) {
            stored << row.id;
            entities << row.entityId;
        }
        QCOMPARE(stored, QList<qint64>{5});
        QCOMPARE(entities, QStringList{"e"});

        // The outbox's partial row has no rowid; its text form ends with lastError.
        QVERIFY(newChange("x").toString().endsWith("lastError: Value.absent())"));
    }

    // Each case can go wrong in its own way: null taken for empty, empty taken for null, a zero
    // byte taken for the end, or bytes that are not valid UTF-8 changed by a detour through text.
    void blobsRoundTripByteForByte_data() {
        QTest::addColumn<std::optional<QByteArray>>("bytes");
        QTest::newRow("null") << std::optional<QByteArray>();
        QTest::newRow("empty") << std::optional<QByteArray>(QByteArray(""));
        // The length is given because the constructor would otherwise stop at the first zero byte
        // and make an empty array, which would repeat the case above.
        QTest::newRow("zero bytes") << std::optional<QByteArray>(QByteArray("\0\x01\0", 3));
        QTest::newRow("high bytes") << std::optional<QByteArray>(QByteArray("\xff\xfe\x80", 3));
    }
    void blobsRoundTripByteForByte() {
        QFETCH(std::optional<QByteArray>, bytes);
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        TokensCompanion token = newToken("k1", "s1", 1);
        // Assigned in the null case too, so that every case goes through the same insert.
        // complaint_text is one of the nullable blobs in tokens.
        token.complaintText = bytes;
        qv::test::waitFor(db.insert(db.tokens(), token));
        const Token stored = qv::test::waitFor(db.selectOne(db.tokens()));
        QCOMPARE(stored.complaintText, bytes);

        // Equality and hash go by the bytes, and an absent value differs from empty bytes.
        Token other = stored;
        // Copies the bytes into a new buffer. QByteArray shares its data between copies, so a
        // plain assignment could compare equal through the shared pointer alone. Passing the size
        // keeps zero bytes inside the copy.
        other.complaintText = bytes ? std::optional<QByteArray>(QByteArray(bytes->constData(), bytes->size()))
                                    : std::optional<QByteArray>();
        QVERIFY(other == stored);
        // Equal rows must have equal hashes, or a QSet or QHash would hold the same row twice.
        // Nothing is asked of the hashes of rows that differ.
        QCOMPARE(qHash(other), qHash(stored));
        // Swaps present for absent: bytes become null, and null becomes an empty array. The "null"
        // and "empty" cases thus compare the two with each other from both sides, and they must
        // not be equal.
        other.complaintText = bytes ? std::optional<QByteArray>() : std::optional<QByteArray>(QByteArray(""));
        QVERIFY(!(other == stored));
    }

    // The second write has the same id but says nothing about deletedAt or syncSeq. An upsert that
    // wrote all columns would put null and 0 there, bringing a deleted flag back and losing its
    // place in the sequence.
    void anUpsertByTheInsertFormKeepsTombstoneAndSequence() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        // Builds the insert form for one fixed id, so the upsert is sure to meet the row that is
        // already there. deletedAt and syncSeq stay absent unless the caller sets them.
        auto flag = [](qint64 at, const char* severity) {
            return PatientFlagsCompanion::insert({.tenantId = "t1",
                                                  .updatedAt = at,
                                                  .id = "f1",
                                                  .patientId = "p1",
                                                  .kind = "ALLERGY",
                                                  .label = QByteArray("sealed"),
                                                  .severity = severity,
                                                  .createdAt = 1});
        };
        PatientFlagsCompanion pulled = flag(1, "HIGH"); // an unknown word is stored as it comes
        // Set by hand, because the insert form does not ask for them. Both differ from what a
        // plain insert would leave (null and 0), so the checks below can tell a kept value from a
        // reset one.
        pulled.deletedAt = qint64(50);
        pulled.syncSeq = qint64(9);
        qv::test::waitFor(db.insert(db.patientFlags(), pulled));
        qv::test::waitFor(db.upsert(db.patientFlags(), flag(60, "WARNING")));

        const PatientFlag stored = qv::test::waitFor(db.selectOne(db.patientFlags()));
        // The fields given in the second write are replaced: severity goes from HIGH to WARNING
        // and updatedAt from 1 to 60. The next two, which it left out, must still be 50 and 9.
        QCOMPARE(stored.severity, QString("WARNING"));
        QCOMPARE(stored.updatedAt, 60);
        QCOMPARE(stored.deletedAt, std::optional<qint64>(50));
        QCOMPARE(stored.syncSeq, 9);
    }

    void aConsentBecomesAPartialRowOfWhatItHolds() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        PatientConsentsCompanion recorded = newConsent("c1");
        // A nullable column's value is itself an optional, so the text is wrapped before it is
        // assigned.
        recorded.recordedByUserId = std::optional<QString>("u1");
        qv::test::waitFor(db.insert(db.patientConsents(), recorded));
        const PatientConsent consent = qv::test::waitFor(db.selectOne(db.patientConsents()));

        // The conversion carries over what the row holds and leaves its nulls absent. In the text
        // below, syncSeq is Value(0), since the default was read back from the file, while
        // deletedAt and the two withdrawal fields are absent. rowid is absent too, as the row
        // class has none to give.
        PatientConsentsCompanion c = toCompanion(consent);
        QCOMPARE(c.toString(),
                 QString("PatientConsentsCompanion(tenantId: Value(t1), updatedAt: Value(100), deletedAt: "
                         "Value.absent(), syncSeq: Value(0), id: Value(c1), patientId: Value(p1), method: "
                         "Value(RECEPTION), noticeVersion: Value(2026-10-21), givenAt: Value(100), recordedByUserId: "
                         "Value(u1), withdrawnAt: Value.absent(), withdrawnByUserId: Value.absent(), createdAt: "
                         "Value(100), rowid: Value.absent())"));

        // Upserted unchanged, it rewrites the row as it was.
        qv::test::waitFor(db.upsert(db.patientConsents(), c));
        QCOMPARE(qv::test::waitFor(db.selectOne(db.patientConsents())), consent);

        // A withdrawal adds its three fields and writes only those.
        c.updatedAt = qint64(200);
        // Builds on the companion from above, so the values read from the row go along unchanged
        // in the same upsert.
        c.withdrawnAt = std::optional<qint64>(200);
        c.withdrawnByUserId = std::optional<QString>("u2");
        qv::test::waitFor(db.upsert(db.patientConsents(), c));
        const PatientConsent withdrawn = qv::test::waitFor(db.selectOne(db.patientConsents()));
        QCOMPARE(withdrawn.withdrawnAt, std::optional<qint64>(200));
        QCOMPARE(withdrawn.withdrawnByUserId, std::optional<QString>("u2"));
        QCOMPARE(withdrawn.updatedAt, 200);
        // The fields from the first recording must survive the withdrawal: u1 remains the one who
        // recorded it, and givenAt stays at 100 while updatedAt moves to 200.
        QCOMPARE(withdrawn.recordedByUserId, std::optional<QString>("u1"));
        QCOMPARE(withdrawn.givenAt, 100);

        // A stored null stays absent, so the partial row never writes a null over a column.
        PatientConsent tombstoned = withdrawn;
        // Changes a copy in memory only, and nothing below is written to the file. One null field
        // gets a value and one filled field becomes null, so both directions of the conversion are
        // seen.
        tombstoned.deletedAt = 300;
        tombstoned.recordedByUserId.reset();
        const PatientConsentsCompanion fromTombstoned = toCompanion(tombstoned);
        QCOMPARE(fromTombstoned.deletedAt, Value<std::optional<qint64>>(std::optional<qint64>(300)));
        // It follows that a column cannot be cleared by resetting the row's field, converting and
        // upserting: the field is left out, and the old value stays in the file.
        QVERIFY(!fromTombstoned.recordedByUserId.present());
        QVERIFY(fromTombstoned.withdrawnAt.present());
    }

    // Fills all tables, deletes the rows of each within one run and then checks three things: the
    // counts, the tables named in the change signal, and the schema as read from outside once the
    // database is closed.
    void theWipeEmptiesEveryTableAndKeepsTheSchema() {
        qv::test::TempFolder folder;
        const QString path = folder.file("clinic.sqlite");
        ClinicDatabase db(path);
        // The pointers lead to table objects that belong to db, so the list may be used only while
        // db exists. The lambdas below capture it by value and so do not depend on this local
        // variable.
        QList<const TableBase*> tables;
        for (const TableBase* table : db.allTables())
            tables << table;
        // Each table gets its own number, from 1 for clinics to 20 for paired_devices. The tables
        // declare no foreign keys, so made-up references do no harm and the order of filling does
        // not matter.
        qv::test::waitFor(db.transaction([tables](Transaction& tx) {
            for (int i = 0; i < tables.size(); ++i)
                insertMinimalRow(tx, *tables[i], i + 1);
        }));
        // Proves that there is something to delete. Without it, a table that was never filled
        // would pass the check for emptiness further down.
        for (const TableBase* table : tables)
            QCOMPARE(rowCount(db, table->entityName()), 1);

        // Attached only after the fill has finished, since the fill changes the same tables and
        // the test is about what the wipe reports.
        QSignalSpy spy(&db, &ClinicDatabase::tablesChanged);
        qv::test::waitFor(db.run([tables](Transaction& tx) {
            tx.rawStatement("PRAGMA foreign_keys = OFF");
            // An empty filter means all rows, including tombstoned ones.
            for (const TableBase* table : tables)
                tx.remove(*table, {});
            tx.rawStatement("PRAGMA foreign_keys = ON");
        }));

        QSet<QString> reported;
        // The names may be spread over several signals or come in one. Each signal carries a set
        // as its first argument, and joining the sets makes the test independent of how they were
        // grouped.
        for (const QList<QVariant>& signal : spy)
            reported += signal.first().value<QSet<QString>>();
        QSet<QString> all;
        for (const TableBase* table : tables) {
            all << table->entityName();
            QCOMPARE(rowCount(db, table->entityName()), 0);
        }
        // Compares both ways: a table that was emptied without being reported fails, and so does a
        // name that is not in the list.
        QCOMPARE(reported, all);
        // Closed before python opens the file, so that the outside reader finds the finished state
        // and no connection in its way.
        qv::test::waitFor(db.close());

        const StoredSchema after = readWithPython(path);
        QCOMPARE(after.version, 14);
        // Type, name, SQL and order must all match the fresh file, the index included. A wipe that
        // dropped and remade only some of the tables would change the order and fail here.
        QCOMPARE(after.entities, m_stored.entities);
    }
};

// Provides a main with a QCoreApplication, so the tests have an event loop but need no display.
// The moc include below it is needed because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TablesTest)
#include "test_tables.moc"
