// The synced tables and payload keys, hand-built payloads and random identifiers.

#include "db/database.h"
#include "support/test_support.h"
#include "sync/appliers.h"
#include "sync/ids.h"
#include "sync/payload.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

using namespace qv::db;
using namespace qv::sync;

// Checks the parts of sync that run without a network: turning column names into payload keys,
// listing the tables that take part, turning row structs into JSON, and making identifiers. A
// function whose name ends in _data fills a table, and Qt Test runs its namesake once for each row
// of it. The tests share no fields; only the table-list test opens a database, in a folder of its
// own, while the others work on values in memory.
class AppliersTest : public QObject {
    Q_OBJECT

private slots:
    void init() { qv::test::useTestPaths(); }

    void camelCaseOfColumnNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::newRow("two words") << "patient_code"
                                   << "patientCode";
        QTest::newRow("three words") << "suggested_amount_paise"
                                     << "suggestedAmountPaise";
        QTest::newRow("digits stay") << "sha256"
                                     << "sha256";
        QTest::newRow("one word") << "text"
                                  << "text";
        // The name splits at its underscores into a, an empty piece and b; the empty piece adds
        // nothing and b is raised, so a__b gives aB.
        QTest::newRow("empty piece stays empty") << "a__b"
                                                 << "aB";
        QTest::newRow("trailing underscore") << "a_"
                                             << "a";
        // Only the first letter of a later piece is raised and the rest is left as it was: last,
        // URL and x give lastURLX, not lastUrlX.
        QTest::newRow("rest of a piece kept") << "last_URL_x"
                                              << "lastURLX";
    }
    void camelCaseOfColumnNames() {
        QFETCH(QString, name);
        QFETCH(QString, key);
        QCOMPARE(appliers::camelCase(name), key);
    }

    void tablesForListsTheSeventeenKinds() {
        qv::test::TempFolder folder;
        ClinicDatabase db(folder.file("clinic.sqlite"));
        const QList<appliers::SyncedTable> tables = appliers::tablesFor(db);
        // The lists are compared whole, so a missing, extra or moved table fails. Each entry reads
        // kind:table:key column; clinics and doctor_profiles are keyed by tenant_id and user_id,
        // the rest by id.
        const QStringList expected{
            "clinic:clinics:tenant_id",
            "user:users:id",
            "doctor_profile:doctor_profiles:user_id",
            "patient:patients:id",
            "patient_flag:patient_flags:id",
            "patient_consent:patient_consents:id",
            "queue_session:queue_sessions:id",
            "token:tokens:id",
            "visit:visits:id",
            "prescription_item:prescription_items:id",
            "visit_revision:visit_revisions:id",
            "follow_up_mark:follow_up_marks:id",
            "bill:bills:id",
            "bill_item:bill_items:id",
            "receipt:receipts:id",
            "medicine_suggestion:medicine_suggestions:id",
            "audit_log:clinical_audit_logs:id",
        };
        QStringList listed;
        for (const appliers::SyncedTable& t : tables) {
            listed << t.kind + ':' + t.table->entityName() + ':' + t.keyColumn;
            QCOMPARE(t.table->database(), &db); // the handle's own objects
        }
        QCOMPARE(listed, expected);

        QCOMPARE(appliers::tableFor(db, "visit")->table, static_cast<const TableBase*>(&db.visits()));
        // Lookup goes by kind, not by table name, and minds case: Patient finds nothing although
        // patient is a kind.
        for (const char* never : {"outbox", "device_state", "paired_devices", "paired_device", "Patient", ""})
            QVERIFY2(!appliers::tableFor(db, never), qPrintable(never));
    }

    // A hand-built change keeps exactly the columns it sets, times included.
    void handBuiltPayloadKeepsThePresentColumns() {
        // A field left unset must be missing from the payload, while a field set to an empty
        // optional must appear as null.
        BillItemsCompanion replaced;
        replaced.id = QString("bi-1");
        replaced.tenantId = QString("t1");
        replaced.updatedAt = qint64(1765700000123LL);
        replaced.deletedAt = std::optional<qint64>(1765700000123LL);
        // The length is given because the bytes contain a zero, at which a plain C string would
        // end. The two bytes ff 00 become /wA= in base64, wrapped in a $b64 object.
        replaced.description = QByteArray("\xff\x00", 2);
        replaced.linkedPrescriptionItemId = std::optional<QString>();
        const QJsonObject payload = handBuiltPayload(replaced);
        QCOMPARE(payload, (QJsonObject{{"id", "bi-1"},
                                       {"tenantId", "t1"},
                                       {"updatedAt", 1765700000123LL},
                                       {"deletedAt", 1765700000123LL},
                                       {"description", QJsonObject{{"$b64", "/wA="}}},
                                       {"linkedPrescriptionItemId", QJsonValue::Null}}));

        Receipt whole;
        whole.sha256 = "abc";
        QCOMPARE(handBuiltPayload(whole).size(), Receipt::tableInfo().columns.size()); // every column
        // A missing key would read as undefined, for which isNull is false, so this proves that
        // the null is written out.
        QVERIFY(handBuiltPayload(whole).value("deletedAt").isNull());
    }

    // Integers travel exactly, never as reals or in exponent form.
    void payloadTextWritesIntegersWhole_data() {
        QTest::addColumn<qint64>("value");
        QTest::newRow("a millisecond time") << qint64(1765700000123LL);
        // A double cannot hold this number and would round it to 9007199254740992.
        QTest::newRow("2^53 + 1") << qint64(9007199254740993LL);
        QTest::newRow("largest") << std::numeric_limits<qint64>::max();
        QTest::newRow("negative") << qint64(-9007199254740993LL);
        // Printed as a double this could come out as 1e+18, which the text comparison would
        // reject.
        QTest::newRow("a round million") << qint64(1000000000000000000LL);
    }
    void payloadTextWritesIntegersWhole() {
        QFETCH(qint64, value);
        const QString text = payloadText(columnsPayload({{"sequence", value}}));
        QCOMPARE(text, "{\"sequence\":" + QString::number(value) + '}');
        QCOMPARE(QJsonDocument::fromJson(text.toUtf8()).object().value("sequence").toInteger(), value);
    }

    void randomIdsAreVersionFourInLowerCase() {
        // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the
        // variant.
        static const QRegularExpression form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
        QSet<QString> seen;
        for (int i = 0; i < 5000; ++i) {
            const QString id = randomId();
            QVERIFY2(form.match(id).hasMatch(), qPrintable(id));
            seen << id;
        }
        QCOMPARE(seen.size(), 5000);
    }
};

QTEST_GUILESS_MAIN(AppliersTest)
#include "test_appliers.moc"
