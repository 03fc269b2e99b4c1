// The clinic settings service: range and permission refusals that write nothing, the
// clinic row with its outbox entry and audit row, and reading back leniently.

#include "db/database.h"
#include "services/settings_service.h"
#include "support/test_support.h"
#include "sync/outbox.h"
#include "sync/synced_write.h"

#include <QJsonDocument>
#include <QTest>

using namespace qv::db;
using namespace qv::services;
using qv::domain::ClinicSettings;
using qv::domain::kDefaultClinicSettings;

namespace {

// The tests compare these sentences with SettingsError::message() character by character, so a
// change of wording in the service has to be repeated here. The 24 hours are the 1440 minutes that
// rangeChecks uses as the upper bound.
const QString kEditWindowSentence = "The edit window has to be between none at all and 24 hours.";
const QString kConsultSentence = "An average consultation between one minute and an hour, please.";
const QString kRightSentence = "Only someone who manages the clinic's settings can change them.";

// Members are built in the order declared and destroyed in reverse, and that order matters: the
// folder must exist before the database file in it is opened, and the service and its writer must
// go before the database they use.
struct SettingsFixture {
    qv::test::TempFolder folder;
    ClinicDatabase db{folder.file("clinic.sqlite")};
    qint64 now = 1'700'000'000'000;
    // Reads `now` at every call, so a test that moves `now` forward moves the time for the outbox,
    // the writer and the service together. It captures `this`, so a fixture must stay where it was
    // built: a copy's clock would go on reading the original.
    qv::sync::Clock clock = [this] { return now; };
    qv::sync::SyncedWrite writes{db, qv::sync::Enqueue(db, clock), clock};
    SettingsService service{db, "t1", writes, clock};

    // Accounts are inserted straight into the table and leave nothing in the outbox, which is why
    // tests can count outbox entries from zero.
    SettingsFixture() {
        addUser("u-admin", "[\"SUPER_ADMIN\",\"DOCTOR\"]");
        addUser("u-doc", "[\"DOCTOR\"]");
    }

    // The three lists are stored as the raw text given, so a test can also store text that is not
    // JSON. Giving deletedAt tombstones the account while its roles stay in place.
    void addUser(const QString& id, const QString& roles, const QString& granted = "[]", const QString& revoked = "[]",
                 std::optional<qint64> deletedAt = std::nullopt) {
        UsersCompanion user = UsersCompanion::insert({.tenantId = "t1",
                                                      .updatedAt = 1,
                                                      .id = id,
                                                      .name = QByteArray("sealed"),
                                                      .username = id,
                                                      .passwordHash = "h",
                                                      .createdAt = 1});
        user.roles = roles;
        user.granted = granted;
        user.revoked = revoked;
        if (deletedAt)
            user.deletedAt = *deletedAt;
        qv::test::waitFor(db.insert(db.users(), user));
    }
    // The actor travels in the context alone: the right is checked against it and the audit
    // row names it.
    void write(const ClinicSettings& settings, const std::optional<QString>& actor = QString("u-admin")) {
        qv::test::waitFor(service.write(AuditContext{actor, std::nullopt}, settings));
    }
    // Attempts the write and returns the refusal's sentence, or an empty string once the settings
    // are stored. Only SettingsError is caught; another exception leaves the helper and fails the
    // test.
    QString refusal(const ClinicSettings& settings, const std::optional<QString>& actor = QString("u-admin")) {
        try {
            write(settings, actor);
        } catch (const SettingsError& error) {
            return error.message();
        }
        return {};
    }
    QList<Clinic> clinics() { return qv::test::waitFor(db.select(db.clinics())); }
    QList<OutboxData> outbox() { return qv::test::waitFor(db.select(db.outbox())); }
    QList<ClinicalAuditLog> audits() { return qv::test::waitFor(db.select(db.clinicalAuditLogs())); }
    ClinicSettings read() { return qv::test::waitFor(service.read()); }
    // Goes around the service, with no range check, outbox entry or audit row, so a test can place
    // text the service would not write itself, or a row for another tenant.
    void storeConfig(const QString& tenantId, const QString& config) {
        ClinicsCompanion row = ClinicsCompanion::insert({.tenantId = tenantId, .updatedAt = 1, .createdAt = 1});
        row.config = config;
        qv::test::waitFor(db.insert(db.clinics(), row));
    }
};

// Fields other than these two keep the values of a default-constructed ClinicSettings; the switch
// tests depend on that.
ClinicSettings settingsOf(int editWindow, int consultSeconds) {
    ClinicSettings s;
    s.editWindowMinutes = editWindow;
    s.averageConsultSeconds = consultSeconds;
    return s;
}

} // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data supplies them. Each run builds its own fixture, so no rows carry over from one to the
// next.
class SettingsServiceTest : public QObject {
    Q_OBJECT

private slots:
    void init() { qv::test::useTestPaths(); }

    // Both ranges include their ends, 0 to 1440 minutes and 60 to 3600 seconds. Each end is paired
    // with the first value beyond it: 1440 is stored, 1441 refused.
    void rangeChecks_data() {
        QTest::addColumn<int>("editWindow");
        QTest::addColumn<int>("consultSeconds");
        QTest::addColumn<QString>("refusal"); // empty: stored
        QTest::newRow("edit window 0") << 0 << 380 << QString();
        QTest::newRow("edit window 1440") << 1440 << 380 << QString();
        QTest::newRow("consult 60") << 60 << 60 << QString();
        QTest::newRow("consult 3600") << 60 << 3600 << QString();
        QTest::newRow("edit window 1441") << 1441 << 380 << kEditWindowSentence;
        QTest::newRow("edit window -1") << -1 << 380 << kEditWindowSentence;
        QTest::newRow("consult 59") << 60 << 59 << kConsultSentence;
        QTest::newRow("consult 3601") << 60 << 3601 << kConsultSentence;
        // Fixes which sentence wins: with 5000 minutes and 1 second both wrong, the edit window is
        // the one reported.
        QTest::newRow("both out of range") << 5000 << 1 << kEditWindowSentence;
    }
    void rangeChecks() {
        QFETCH(int, editWindow);
        QFETCH(int, consultSeconds);
        QFETCH(QString, refusal);
        SettingsFixture f;
        f.write(settingsOf(30, 300)); // what a refusal must leave in place
        // Taken after the first write, so there is already a row, an audit entry and their outbox
        // entries for a refusal to disturb.
        const QList<Clinic> clinicsBefore = f.clinics();
        const int outboxBefore = f.outbox().size();
        const int auditsBefore = f.audits().size();

        const ClinicSettings wanted = settingsOf(editWindow, consultSeconds);
        // This call also performs the write; the checks below look at what it left behind.
        QCOMPARE(f.refusal(wanted), refusal);
        if (refusal.isEmpty()) {
            QCOMPARE(f.read(), wanted);
        } else {
            QCOMPARE(f.clinics(), clinicsBefore);
            QCOMPARE(f.outbox().size(), outboxBefore);
            QCOMPARE(f.audits().size(), auditsBefore);
            QCOMPARE(f.read(), settingsOf(30, 300));
        }
    }

    // The right comes from the role or from a grant, and a revocation overrides the role. A
    // tombstoned account has no right whatever its roles say, and roles that can't be parsed give
    // none instead of raising another error.
    void onlyAccountsThatManageSettingsMayWrite_data() {
        QTest::addColumn<QString>("roles");
        QTest::addColumn<QString>("granted");
        QTest::addColumn<QString>("revoked");
        QTest::addColumn<bool>("tombstoned");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("super-administrator") << "[\"SUPER_ADMIN\"]"
                                             << "[]"
                                             << "[]" << false << true;
        QTest::newRow("doctor") << "[\"DOCTOR\"]"
                                << "[]"
                                << "[]" << false << false;
        QTest::newRow("doctor granted the right") << "[\"DOCTOR\"]"
                                                  << "[\"MANAGE_CLINIC_SETTINGS\"]"
                                                  << "[]" << false << true;
        QTest::newRow("super-administrator with the right revoked") << "[\"SUPER_ADMIN\"]"
                                                                    << "[]"
                                                                    << "[\"MANAGE_CLINIC_SETTINGS\"]" << false << false;
        QTest::newRow("tombstoned super-administrator") << "[\"SUPER_ADMIN\"]"
                                                        << "[]"
                                                        << "[]" << true << false;
        QTest::newRow("unreadable roles") << "not json"
                                          << "[]"
                                          << "[]" << false << false;
    }
    void onlyAccountsThatManageSettingsMayWrite() {
        QFETCH(QString, roles);
        QFETCH(QString, granted);
        QFETCH(QString, revoked);
        QFETCH(bool, tombstoned);
        QFETCH(bool, allowed);
        SettingsFixture f;
        // The 5 is just a deletion time that is present; the tombstoned row needs no particular
        // value.
        f.addUser("u-x", roles, granted, revoked, tombstoned ? std::optional<qint64>(5) : std::nullopt);
        QCOMPARE(f.refusal(settingsOf(10, 300), "u-x"), allowed ? QString() : kRightSentence);
        QCOMPARE(f.clinics().size(), allowed ? 1 : 0);
        QCOMPARE(f.outbox().size(), allowed ? 2 : 0); // the clinic and the audit row
        QCOMPARE(f.audits().size(), allowed ? 1 : 0);
    }

    // Both cases get the same sentence as a known account that lacks the right.
    void anUnknownOrMissingAccountIsRefused_data() {
        QTest::addColumn<std::optional<QString>>("actor");
        QTest::newRow("an unknown account") << std::optional<QString>("u-nobody");
        QTest::newRow("a context without an actor") << std::optional<QString>();
    }
    void anUnknownOrMissingAccountIsRefused() {
        QFETCH(std::optional<QString>, actor);
        SettingsFixture f;
        QCOMPARE(f.refusal(settingsOf(10, 300), actor), kRightSentence);
        QVERIFY(f.clinics().isEmpty());
        QVERIFY(f.outbox().isEmpty());
        QVERIFY(f.audits().isEmpty());
    }

    void aWriteStoresTheRowItsChangeAndTheAuditRow() {
        SettingsFixture f;
        ClinicSettings s = settingsOf(45, 420);
        // A field outside the two numbers, to show that the whole settings object is stored and
        // read back.
        s.email = "desk@clinic.in";
        f.write(s);

        const QList<Clinic> clinics = f.clinics();
        QCOMPARE(clinics.size(), 1);
        QCOMPARE(clinics[0].tenantId, QString("t1"));
        QCOMPARE(clinics[0].createdAt, f.now);
        QCOMPARE(clinics[0].updatedAt, f.now);
        // Compared as parsed objects, so key order and spacing in the stored text don't matter.
        const QJsonObject config = QJsonDocument::fromJson(clinics[0].config.toUtf8()).object();
        QCOMPARE(config, s.toJson());

        const QList<OutboxData> outbox = f.outbox();
        QCOMPARE(outbox.size(), 2); // the clinic, then the audit row
        QCOMPARE(outbox[0].entity, QString("clinic"));
        // The clinic's entry is identified by its tenant id.
        QCOMPARE(outbox[0].entityId, QString("t1"));
        QCOMPARE(outbox[0].deletedAt, std::optional<qint64>());
        const QJsonObject payload = QJsonDocument::fromJson(outbox[0].payload.toUtf8()).object();
        // QJsonObject::keys() returns the keys sorted, so this list has to stay alphabetical. It
        // is also exact: createdAt is not sent, and a new payload field fails here.
        QCOMPARE(payload.keys(), (QStringList{"config", "tenantId", "updatedAt"}));
        QCOMPARE(payload["tenantId"].toString(), QString("t1"));
        // The config travels as a string holding JSON, not as a nested object, and is the same
        // text as in the clinic's column.
        QVERIFY(payload["config"].isString());
        QCOMPARE(payload["config"].toString(), clinics[0].config);
        // toInteger() keeps 64 bits; a time such as 1'700'000'000'000 does not fit in the int that
        // toInt() returns.
        QCOMPARE(payload["updatedAt"].toInteger(), f.now);
        QCOMPARE(outbox[1].entity, QString("audit_log"));

        const QList<ClinicalAuditLog> audits = f.audits();
        QCOMPARE(audits.size(), 1);
        QCOMPARE(audits[0].action, QString("settings.changed"));
        QCOMPARE(audits[0].entity, std::optional<QString>("clinic"));
        QCOMPARE(audits[0].entityId, std::optional<QString>());
        QCOMPARE(audits[0].actorUserId, std::optional<QString>("u-admin"));
        QCOMPARE(audits[0].tenantId, QString("t1"));

        QCOMPARE(f.read(), s);
    }

    void aSecondWriteKeepsTheCreationTime() {
        SettingsFixture f;
        const qint64 created = f.now;
        f.write(settingsOf(10, 300));
        // Without this step createdAt and updatedAt would be equal, and an overwritten creation
        // time would go unnoticed.
        f.now += 60'000;
        f.write(settingsOf(20, 300));
        const QList<Clinic> clinics = f.clinics();
        QCOMPARE(clinics.size(), 1);
        QCOMPARE(clinics[0].createdAt, created);
        QCOMPARE(clinics[0].updatedAt, f.now);
        QCOMPARE(f.read().editWindowMinutes, 20);
    }

    void aRefusedAuditRowDoesNotFailTheWrite() {
        SettingsFixture f;
        // The trigger aborts every insert into the audit table, while the clinic's own row can
        // still be stored.
        qv::test::waitFor(f.db.rawStatement("CREATE TRIGGER refuse_audit BEFORE INSERT ON clinical_audit_logs "
                                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        f.write(settingsOf(33, 300));
        QCOMPARE(f.read().editWindowMinutes, 33);
        // One entry instead of the usual two: the clinic's change is queued, and the refused audit
        // row leaves no entry of its own.
        QCOMPARE(f.outbox().size(), 1);
        QVERIFY(f.audits().isEmpty());
    }

    void unreadableOrForeignConfigReadsAsDefaults_data() {
        QTest::addColumn<QString>("tenantId");
        QTest::addColumn<QString>("config");
        QTest::newRow("corrupt") << "t1"
                                 << "{not json";
        QTest::newRow("an array") << "t1"
                                  << "[1]";
        // The text "90" is not converted to a number, and one bad field drops the whole config:
        // the well-formed phone is not kept either.
        QTest::newRow("a wrong type") << "t1"
                                      << R"({"editWindowMinutes":"90","phone":"x"})";
        // The service is built for t1, so a readable row of t2 must not be used in its place.
        QTest::newRow("only another clinic's row") << "t2"
                                                   << R"({"editWindowMinutes":5})";
    }
    void unreadableOrForeignConfigReadsAsDefaults() {
        QFETCH(QString, tenantId);
        QFETCH(QString, config);
        SettingsFixture f;
        f.storeConfig(tenantId, config);
        QCOMPARE(f.read(), kDefaultClinicSettings);
    }

    // A switch is changed on the stored settings, never on a copy the caller read earlier:
    // what another device stored meanwhile survives.
    void aSwitchChangesOnlyItselfOnTheStoredSettings_data() {
        QTest::addColumn<bool>("billingSwitch"); // true: doctorMayEnterAmount, false: whatsappEnabled
        QTest::addColumn<bool>("value");
        QTest::addColumn<bool>("changes");
        QTest::newRow("billing off") << true << false << true;
        QTest::newRow("billing already on") << true << true << false;
        QTest::newRow("whatsapp on") << false << true << true;
        QTest::newRow("whatsapp already off") << false << false << false;
    }
    void aSwitchChangesOnlyItselfOnTheStoredSettings() {
        QFETCH(bool, billingSwitch);
        QFETCH(bool, value);
        QFETCH(bool, changes);
        SettingsFixture f;
        ClinicSettings stored = settingsOf(15, 900);
        // Stands for the settings that a switch must leave alone.
        stored.phone = "0471 255 0000";
        f.write(stored);
        const QList<Clinic> before = f.clinics();
        const int outboxBefore = f.outbox().size();
        const int auditsBefore = f.audits().size();
        // Moved on so that a rewritten row would show a newer updatedAt, even if its config came
        // out the same.
        f.now += 60'000;

        // A switch left unassigned here keeps its stored value; only the one set below is to
        // change.
        ClinicSettings::Switches switches;
        (billingSwitch ? switches.doctorMayEnterAmount : switches.whatsappEnabled) = value;
        const ClinicSettings result =
            qv::test::waitFor(f.service.writeSwitches(AuditContext{QString("u-admin"), std::nullopt}, switches));

        ClinicSettings expected = stored;
        (billingSwitch ? expected.doctorMayEnterAmount : expected.whatsappEnabled) = value;
        // The call returns the full settings after the change, and they must match what a fresh
        // read gives.
        QCOMPARE(result, expected);
        QCOMPARE(f.read(), expected);
        if (changes) {
            QCOMPARE(f.clinics()[0].updatedAt, f.now);
            QCOMPARE(f.outbox().size(), outboxBefore + 2); // the clinic and the audit row
            QCOMPARE(f.audits().size(), auditsBefore + 1);
        } else {
            // Setting a switch to the value it already has writes nothing: updatedAt stays 60'000
            // behind the clock, and no outbox or audit entry is added.
            QCOMPARE(f.clinics(), before);
            QCOMPARE(f.outbox().size(), outboxBefore);
            QCOMPARE(f.audits().size(), auditsBefore);
        }
    }

    // With no row yet, the switch is applied to the defaults and the result is stored as the
    // clinic's first row.
    void aSwitchOnNoStoredRowStartsFromTheDefaults() {
        SettingsFixture f;
        const ClinicSettings result = qv::test::waitFor(
            f.service.writeSwitches(AuditContext{QString("u-admin"), std::nullopt}, {.whatsappEnabled = true}));
        ClinicSettings expected = kDefaultClinicSettings;
        expected.whatsappEnabled = true;
        QCOMPARE(result, expected);
        QCOMPARE(f.read(), expected);
        QCOMPARE(f.clinics().size(), 1);
    }

    // The default is true, so false asks for a real change; the refusal can't be confused with a
    // call that had nothing to do.
    void aSwitchIsRefusedToAnAccountWithoutTheRight() {
        SettingsFixture f;
        try {
            qv::test::waitFor(
                f.service.writeSwitches(AuditContext{QString("u-doc"), std::nullopt}, {.doctorMayEnterAmount = false}));
            QFAIL("a doctor changed a clinic setting");
        } catch (const SettingsError& error) {
            QCOMPARE(error.message(), kRightSentence);
        }
        QVERIFY(f.clinics().isEmpty());
        QVERIFY(f.outbox().isEmpty());
        QCOMPARE(f.read(), kDefaultClinicSettings);
    }

    void noRowReadsAsDefaults() {
        SettingsFixture f;
        QCOMPARE(f.read(), kDefaultClinicSettings);
    }
};

// Runs the tests under a QCoreApplication, without a GUI. The .moc include after it is needed
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(SettingsServiceTest)
#include "test_settings_service.moc"
