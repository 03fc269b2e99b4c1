// The patient flags service: adding, editing and removing flags with their sealed labels,
// the audit rows about the patient, and refusals that leave nothing behind.

#include "audit_fixture.h"
#include "security/field_crypto.h"
#include "services/audit_context.h"
#include "services/patient_flags.h"
#include "services/service_errors.h"
#include "sync/ids.h"

#include <QTest>
#include <QVariantMap>

using namespace qv::db;
using namespace qv::services;
using qv::domain::FlagSeverity;
using qv::domain::PatientFlagKind;

namespace {

using Text = std::optional<QString>;

// Installed by initTestCase as the default device, so it is what an audit row shows when its
// context names no device of its own.
const QString kThisComputer = "Doctor · windows · flags-host · 9.9.9";

// Each key is one letter repeated to 32 bytes and handed over in base64, as issued keys are
// parsed. Fixed keys let the tests open the sealed labels again.
qv::security::TenantKeys testKeys() {
    return qv::security::parseIssuedKeys(QVariantMap{{"data", QString::fromLatin1(QByteArray(32, 'd').toBase64())},
                                                     {"index", QString::fromLatin1(QByteArray(32, 'i').toBase64())}});
}

// Member order matters: keys must be declared before flags, because the service is constructed
// from it. db, writes and clock come from the base, which is complete by then.
struct FlagsFixture : qv::test::AuditFixture {
    qv::security::TenantKeys keys = testKeys();
    PatientFlagsService flags{db, keys, "t1", writes, clock, qv::sync::randomId};

    // The patient is inserted straight into the table and not through a service, so the outbox and
    // the audit log are still empty when a test begins.
    FlagsFixture() {
        Patient patient;
        patient.tenantId = "t1";
        patient.updatedAt = 1;
        patient.deletedAt = 5; // tombstoned since: still named by its code
        patient.id = "p1";
        patient.sequence = 1;
        patient.patientCode = "ABC-000001";
        patient.mobile = "m";
        patient.mobileBi = "bi";
        patient.name = "n";
        patient.source = "COUNTER";
        patient.createdAt = 1;
        qv::test::waitFor(db.insert(db.patients(), patient));
    }

    // Reads by id alone, so tombstoned flags are returned too, and the label comes back as stored,
    // still sealed.
    PatientFlag flag(const QString& id) {
        return qv::test::waitFor(db.selectOne(db.patientFlags(), Query(db.patientFlags().id.eq(id))));
    }
    // The recorder is the context's actor: the doctor at this computer unless told otherwise.
    QString add(const QString& patientId = "p1", const QString& label = "Penicillin",
                AuditContext context = AuditContext{QString("u-doc"), std::nullopt}) {
        // Kind and severity are fixed here, which is where the note "ALLERGY · CRITICAL" in the
        // audit checks comes from.
        return qv::test::waitFor(
            flags.add(context, patientId, PatientFlagKind::allergy, label, FlagSeverity::critical));
    }
};

} // namespace

Q_DECLARE_METATYPE(AuditContext)

class PatientFlagsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first test. The default device is set on the class and not on one
    // context, so it holds for all the tests below.
    void initTestCase() { AuditContext::setDefaultDevice(kThisComputer); }
    void init() { qv::test::useTestPaths(); }

    void addStoresTheFlagSealedAndRecordsIt() {
        FlagsFixture f;
        // The blanks around the label are there to be trimmed: the opened value below is
        // "Penicillin" without them.
        const QString id = f.add("p1", "  Penicillin  ");
        const PatientFlag stored = f.flag(id);
        QCOMPARE(stored.tenantId, QString("t1"));
        QCOMPARE(stored.patientId, QString("p1"));
        QCOMPARE(stored.kind, QString("ALLERGY"));
        QCOMPARE(stored.severity, QString("CRITICAL"));
        QCOMPARE(stored.recordedByUserId, Text("u-doc"));
        QCOMPARE(stored.createdAt, f.now);
        QCOMPARE(stored.updatedAt, f.now);
        QCOMPARE(stored.deletedAt, std::optional<qint64>());
        // The plain word must not appear in the column. The next check proves that the sealed text
        // still opens to it under the tenant's keys.
        QVERIFY(!stored.label.contains("Penicillin"));
        QCOMPARE(qv::security::openField(f.keys, stored.label), Text("Penicillin"));

        const QList<ClinicalAuditLog> audit = f.auditRows();
        QCOMPARE(audit.size(), 1);
        QCOMPARE(audit[0].action, QString("patient.flag_added"));
        QCOMPARE(audit[0].entity, Text("patient"));
        // The audit row is about the patient and names them by patient code, not by the flag's id
        // or the patient's row id.
        QCOMPARE(audit[0].entityId, Text("ABC-000001"));
        QCOMPARE(audit[0].actorUserId, Text("u-doc"));
        // The note carries kind and severity only; the label, which is kept sealed in the flag, is
        // not repeated in the audit log.
        QCOMPARE(audit[0].note, Text("ALLERGY · CRITICAL"));
        QCOMPARE(audit[0].device, Text(kThisComputer));
        QCOMPARE(audit[0].at, f.now);
        // The order is part of the check: the flag is queued first, then the audit row that
        // records it.
        QCOMPARE(f.outboxEntities(), (QStringList{"patient_flag", "audit_log"}));
    }

    void auditNamesThePatientAndTheActor_data() {
        QTest::addColumn<QString>("patientId");
        QTest::addColumn<AuditContext>("context");
        QTest::addColumn<QString>("entityId");
        QTest::addColumn<Text>("actor");
        QTest::addColumn<QString>("device");
        const AuditContext tablet{QString("u-ctx"), QString("Pharmacy · Tab · via LAN")};
        const AuditContext desk{QString("u-doc"), std::nullopt};
        // Adding a flag does not require the patient's row to exist. With no patient code to be
        // found, the audit row falls back to the id it was given.
        QTest::newRow("missing patient: by id") << "p-missing" << desk << "p-missing" << Text("u-doc") << kThisComputer;
        QTest::newRow("no actor in the context: none anywhere")
            << "p1" << AuditContext{} << "ABC-000001" << Text() << kThisComputer;
        // This context names its own device, which must win over the default set in initTestCase.
        QTest::newRow("a tablet's context")
            << "p1" << tablet << "ABC-000001" << Text("u-ctx") << "Pharmacy · Tab · via LAN";
    }
    // The flag's recorder and the audit row's actor are the same one: the context's.
    void auditNamesThePatientAndTheActor() {
        QFETCH(AuditContext, context);
        QFETCH(QString, entityId);
        QFETCH(Text, actor);
        QFETCH(QString, device);
        FlagsFixture f;
        QFETCH(QString, patientId);
        const QString id = f.add(patientId, "Asthma", context);
        // value(0) yields a default row when the list is empty, so a missing audit row shows up as
        // a failed comparison and not as an out-of-range access.
        const ClinicalAuditLog row = f.auditRows().value(0);
        QCOMPARE(row.entityId, Text(entityId));
        QCOMPARE(row.actorUserId, actor);
        QCOMPARE(row.device, Text(device));
        QCOMPARE(f.flag(id).recordedByUserId, actor);
    }

    void editRewritesLabelAndSeverityOnly() {
        FlagsFixture f;
        const QString id = f.add();
        const PatientFlag before = f.flag(id);
        // One minute later, so that updatedAt must differ from createdAt if the edit stamps only
        // the former.
        f.now += 60'000;
        const AuditContext tablet{QString("u-ctx"), std::nullopt};
        // The editor, u-ctx, is not the recorder, u-doc. The flag keeps its first recorder, and
        // only the audit row names the editor.
        QVERIFY(qv::test::waitFor(f.flags.edit(tablet, id, " Penicillin and amoxicillin ", FlagSeverity::warning)));
        const PatientFlag after = f.flag(id);
        QCOMPARE(qv::security::openField(f.keys, after.label), Text("Penicillin and amoxicillin"));
        QCOMPARE(after.severity, QString("WARNING"));
        QCOMPARE(after.updatedAt, f.now);
        QCOMPARE(after.createdAt, before.createdAt);
        QCOMPARE(after.kind, before.kind);
        QCOMPARE(after.recordedByUserId, before.recordedByUserId);
        QCOMPARE(after.patientId, before.patientId);
        QCOMPARE(after.deletedAt, std::optional<qint64>());

        const QList<ClinicalAuditLog> audit = f.auditRows();
        QCOMPARE(audit.size(), 2);
        // An edit is logged under the same action as an addition; the note "edited" is what sets
        // the two apart.
        QCOMPARE(audit[1].action, QString("patient.flag_added"));
        QCOMPARE(audit[1].note, Text("edited"));
        QCOMPARE(audit[1].entityId, Text("ABC-000001"));
        QCOMPARE(audit[1].actorUserId, Text("u-ctx"));
        QCOMPARE(f.outboxEntities(), (QStringList{"patient_flag", "audit_log", "patient_flag", "audit_log"}));
    }

    void editOfAMissingOrRemovedFlagWritesNothing() {
        FlagsFixture f;
        // A missing flag makes edit return false. It does not throw, unlike remove.
        QVERIFY(!qv::test::waitFor(f.flags.edit({}, "no-such-flag", "Label", FlagSeverity::info)));
        const QString id = f.add();
        qv::test::waitFor(f.flags.remove({}, id));
        const PatientFlag removed = f.flag(id);
        const QStringList outbox = f.outboxEntities();
        // The clock moves on so that a write would leave a different updatedAt. The comparison of
        // whole rows below would catch it.
        f.now += 1000;
        QVERIFY(!qv::test::waitFor(f.flags.edit({}, id, "New label", FlagSeverity::info)));
        QCOMPARE(f.flag(id), removed);
        QCOMPARE(f.outboxEntities(), outbox);
        QCOMPARE(f.auditRows().size(), 2); // added and removed only
    }

    void blankLabelIsRefusedBeforeAnyWrite_data() {
        QTest::addColumn<QString>("label");
        QTest::newRow("empty") << "";
        QTest::newRow("spaces") << "   ";
        // A no-break space and an em space count as blank too, not only the ASCII ones.
        QTest::newRow("white space of all sorts") << QString::fromUtf8("\t\n\u00a0\u2003");
    }
    void blankLabelIsRefusedBeforeAnyWrite() {
        QFETCH(QString, label);
        FlagsFixture f;
        const QString id = f.add();
        const QStringList outbox = f.outboxEntities();
        // Pass 0 adds and pass 1 edits the existing flag; both must refuse the same label with the
        // same error.
        for (int operation = 0; operation < 2; ++operation) {
            try {
                if (operation == 0)
                    f.add("p1", label);
                else
                    qv::test::waitFor(f.flags.edit({}, id, label, FlagSeverity::info));
                QFAIL("a blank label was accepted");
            } catch (const InvalidArgumentError& error) {
                QCOMPARE(error.message(), QString("a flag with no words is a colour"));
                QCOMPARE(error.name(), QString("label"));
                // The error carries the label as it was typed, not the trimmed text that led to
                // the refusal.
                QCOMPARE(error.value(), label);
                QCOMPARE(qv::domain::errorFamilyOf(error)->errorKind(), qv::domain::ErrorKind::Rule);
            }
        }
        // The snapshot was taken after the first, valid add, so equality means that neither
        // refused operation queued anything.
        QCOMPARE(f.outboxEntities(), outbox);
        QCOMPARE(qv::security::openField(f.keys, f.flag(id).label), Text("Penicillin"));
    }

    void removeTwiceTombstonesTwice() {
        FlagsFixture f;
        const QString id = f.add();
        f.now += 1000;
        qv::test::waitFor(f.flags.remove({}, id));
        QCOMPARE(f.flag(id).deletedAt, std::optional<qint64>(f.now));
        QCOMPARE(f.flag(id).updatedAt, f.now);
        f.now += 1000;
        // A second remove is not passed over: it moves deletedAt to the later time and is audited
        // and queued again.
        qv::test::waitFor(f.flags.remove({}, id));
        QCOMPARE(f.flag(id).deletedAt, std::optional<qint64>(f.now));

        const QList<ClinicalAuditLog> audit = f.auditRows();
        QCOMPARE(audit.size(), 3);
        // Row 0 is the addition; 1 and 2 are the two removals.
        for (int i : {1, 2}) {
            QCOMPARE(audit[i].action, QString("patient.flag_removed"));
            QCOMPARE(audit[i].note, Text("ALLERGY · CRITICAL"));
            QCOMPARE(audit[i].entityId, Text("ABC-000001"));
            // The empty context leaves the actor unset. The flag's recorder, u-doc, is not used in
            // its place.
            QCOMPARE(audit[i].actorUserId, Text());
        }
        QCOMPARE(f.outboxEntities(),
                 (QStringList{"patient_flag", "audit_log", "patient_flag", "audit_log", "patient_flag", "audit_log"}));
    }

    void removeOfAnUnknownFlagFailsAndRecordsNothing() {
        FlagsFixture f;
        // There is no row to describe in the audit note, so remove fails on reading the flag,
        // before anything is written or queued.
        QVERIFY_THROWS_EXCEPTION(RowReadError, qv::test::waitFor(f.flags.remove({}, "no-such-flag")));
        QVERIFY(f.auditRows().isEmpty());
        QVERIFY(f.outboxEntities().isEmpty());
    }

    // An audit write that fails changes nothing about the operation it records.
    void aFailingAuditLeavesTheFlagAndItsId() {
        FlagsFixture f;
        f.refuseAuditRows();
        // Must be set before the add. It expects one warning that names the action and the cause,
        // and the test also fails if that warning does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("patient.flag_added.*audit refused"));
        const QString id = f.add();
        QVERIFY(!id.isEmpty());
        QCOMPARE(qv::security::openField(f.keys, f.flag(id).label), Text("Penicillin"));
        QVERIFY(f.auditRows().isEmpty());
        // Only the flag is queued: the refused audit row leaves no outbox entry, and the flag's
        // own entry stays.
        QCOMPARE(f.outboxEntities(), QStringList{"patient_flag"});
    }
};

QTEST_GUILESS_MAIN(PatientFlagsTest)
#include "test_patient_flags.moc"
