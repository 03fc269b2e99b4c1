// Onboarding of this computer against the stand-in cloud: registering and
// activating a new clinic, rejoining one, refusals before any request, failures
// that leave nothing half written, retries, key recovery and the pending state.

#include "db/database.h"
#include "db/device_state_store.h"
#include "db/state_keys.h"
#include "keystore/memory_clinical_keys.h"
#include "security/field_crypto.h"
#include "security/password.h"
#include "support/fake_cloud.h"
#include "support/test_support.h"
#include "sync/api_client.h"
#include "sync/setup_service.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QPromise>
#include <QTest>
#include <QVariantMap>
#include <qcorofuture.h>

using namespace qv::db;
using namespace qv::sync;
using qv::test::CloudAnswer;
using qv::test::FakeCloud;

namespace {

namespace keys = stateKeys;

constexpr int kHashWait = 120000; // activations hash a password (slow under the sanitizers)

// Credential entries in memory whose writes can be refused (every write, or only those of
// the clinic's keys), or that stop answering at all.
class RefusingEntries : public qv::keystore::MemoryCredentialEntries {
public:
    // The promise is started at once so that its future counts as running, and a call awaiting it
    // is suspended until release() finishes it. No value is ever put into it; only its end
    // matters.
    RefusingEntries() { m_never.start(); }
    // Ends calls that are still held before the promise goes. A held coroutine is resumed through
    // the event loop, so whoever owns the entries has to keep that loop running for a while as
    // well; the fixture's destructor does so.
    ~RefusingEntries() override { release(); }

    // The two refusal flags affect writes only, so reads go on working while a write is refused.
    // They are looked at after a held call has been let go, so their value at that moment decides,
    // not the value when the call was made.
    bool refuseWrites = false;
    bool refuseKeyWrites = false;
    bool silent = false;

    // Raised before a call suspends and lowered as soon as it resumes. Zero therefore means that
    // no call is held any more, but a resumed call may still have its real read or write to do.
    int waiting = 0; // calls held by silence that have not ended yet

    // The name is taken by value because the coroutine can be suspended for long after the
    // caller's own string is gone; the copy lives in the coroutine's frame. The same holds for
    // both arguments of writeEntry.
    QCoro::Task<std::optional<QString>> readEntry(QString name) override {
        if (silent) {
            ++waiting;
            // Once release() has run, the future stays finished and this wait returns at once.
            // Setting silent again on the same object would therefore hold nothing.
            co_await m_never.future();
            --waiting;
        }
        co_return co_await MemoryCredentialEntries::readEntry(name);
    }
    QCoro::Task<void> writeEntry(QString name, QString value) override {
        if (silent) {
            ++waiting;
            co_await m_never.future();
            --waiting;
        }
        // The prefix lets a test refuse the clinic's keys while other entries can still be
        // written. The set-up tries the store before it sends the code; with refuseWrites that
        // trial fails, with refuseKeyWrites it passes and the failure comes later, when the keys
        // themselves are kept.
        if (refuseWrites || (refuseKeyWrites && name.startsWith(QStringLiteral("quorvanta.clinical."))))
            throw qv::keystore::CredentialStoreError("the credential store is locked", 9);
        co_await MemoryCredentialEntries::writeEntry(name, value);
    }
    // Ends the calls left waiting by silence.
    void release() {
        // In the silent store's test this runs three times: from the test, from the fixture's
        // destructor and from the destructor above. The check makes the later calls do nothing.
        if (!m_never.future().isFinished())
            m_never.finish();
    }

private:
    QPromise<void> m_never;
};

// Puts the keys the fake cloud hands out through the parser for issued keys, so that a result can
// be compared with what the key store returns as one value. It reads the cloud's keys at the
// moment of the call, so call it after the activation whose keys are meant.
qv::security::TenantKeys issuedKeys(const FakeCloud& cloud) {
    return qv::security::parseIssuedKeys(
        QVariantMap{{"data", QString::fromLatin1(cloud.issuedDataKey().toBase64())},
                    {"index", QString::fromLatin1(cloud.issuedIndexKey().toBase64())}});
}

// An activation reply with valid keys whose device token is a number.
QByteArray goodKeysWithNumericToken() {
    // Both keys are 32 bytes long and properly encoded, so the reply gets past the key checks and
    // the token's type is the one thing left to object to.
    const QJsonObject fieldKeys{{"data", QString::fromLatin1(QByteArray(32, 'd').toBase64())},
                                {"index", QString::fromLatin1(QByteArray(32, 'i').toBase64())}};
    return QJsonDocument(QJsonObject{{"fieldKeys", fieldKeys}, {"deviceToken", 7}}).toJson();
}

// Gives the names in a fixed order for comparison with a literal list. Text that is not a JSON
// object yields an empty list, so a broken payload shows up as a failed comparison.
QStringList sortedKeys(const QString& json) {
    QStringList names = QJsonDocument::fromJson(json.toUtf8()).object().keys();
    names.sort();
    return names;
}

// One computer with its own cloud, database file, key store and clock. The order of the members
// matters: each is built from the ones above it, and destruction runs backwards, so the service
// goes before the database and the database before the folder that holds its file.
struct SetupFixture {
    // POSIX writes the offset with its sign turned round, so -14 here means fourteen hours ahead
    // of UTC. The zone comes first so that it is in force before anything else is built, and it is
    // far enough from UTC to put local time on another date.
    qv::test::TimeZoneScope zone{"<+14>-14"};
    FakeCloud cloud;
    ApiClient api{cloud.baseUrl()};
    qv::test::TempFolder folder;
    ClinicDatabase db{folder.file("clinic.sqlite")};
    // The clock below reads this member at each call, so a test moves time for the state store and
    // the service by changing it.
    qint64 now = 1'700'000'000'123; // 2023-11-14T22:13:20.123Z, 12:13:20.123 the
                                    // next day at UTC+14
    Clock clock = [this] { return now; };
    DeviceStateStore state{db, clock};
    // Shared with the key store, so a test can switch refusals and silence on and off after the
    // store has been built around the same object.
    std::shared_ptr<RefusingEntries> entries = std::make_shared<RefusingEntries>();
    // Short, so that a silent store is given up on quickly.
    qv::keystore::EntryClinicalKeyStore keyStore{entries, std::chrono::milliseconds(300)};
    SetupService setup{db, api, state, keyStore, clock};

    // A call to a silent store outlives the attempt that gave up on it and still uses the entries.
    // It is let go here, while the members are alive, and the event loop runs until none is held,
    // for at most ten seconds.
    ~SetupFixture() {
        entries->release();
        (void)QTest::qWaitFor([this] { return entries->waiting == 0; }, 10000);
        // The count drops to zero before a resumed call has done its real read or write, so the
        // loop gets another 20 ms for the rest of those coroutines to run out.
        QTest::qWait(20);
    }

    std::optional<QString> stateOf(QLatin1StringView key) { return qv::test::waitFor(db.readState(key)); }
    void setState(QLatin1StringView key, const QString& value) { qv::test::waitFor(db.writeState(key, value, 1)); }
    SetupStage stage() { return qv::test::waitFor(setup.stage()); }
    // The keys of device_state that are stored.
    QStringList storedKeys() {
        // Reads the whole table instead of asking for known keys, so a comparison with this list
        // also catches a key that nobody expected.
        QStringList names;
        for (const DeviceStateData& row : qv::test::waitFor(db.select(db.deviceState())))
            names << row.key;
        names.sort();
        return names;
    }
    // Writes the pending keys straight into the database, which puts the service at awaitingCode
    // without a request. Tests can then count requests from zero. The mark of a rejoin is not
    // among these keys; a test that needs it adds it.
    void pendRegistration(const QString& tenantId = "tenant-1") {
        setState(keys::kSetupPendingTenantId, tenantId);
        setState(keys::kSetupPendingClinicName, "Sunrise Clinic");
        setState(keys::kSetupPendingClinicCode, "SUN");
        setState(keys::kSetupPendingEmail, "desk@sunrise.in");
    }
    // The defaults are valid input, so a test passes only what it is about. The long wait is there
    // for the password hash and bounds the call; it does not slow down an activation that ends
    // sooner.
    void activate(const QString& password = "secret1", const QString& username = "drasha",
                  const QString& code = "123456") {
        qv::test::waitFor(setup.verifyAndActivate(password, username, code), kHashWait);
    }
    int rowsOf(const TableBase& table) { return int(qv::test::waitFor(db.count(table))); }
    // Adds up the four tables that activating a new clinic writes to. Zero after a failure means
    // that neither a record nor an entry waiting in the outbox was left behind.
    int allRows() {
        return rowsOf(db.clinics()) + rowsOf(db.users()) + rowsOf(db.outbox()) + rowsOf(db.clinicalAuditLogs());
    }
    // Sorted by the outbox id, so the list shows the order in which the entries were queued and
    // not merely which ones exist.
    QStringList outboxEntities() {
        QStringList entities;
        for (const OutboxData& row :
             qv::test::waitFor(db.select(db.outbox(), Query({}, QList<OrderTerm>{db.outbox().id.asc()}))))
            entities << row.entity;
        return entities;
    }
};

// Returns the text of an exception of type E. An exception of another type passes through and
// fails the test, and a step that throws nothing gives a text that matches no expected sentence,
// so neither can be mistaken for the refusal wanted. The text is read as UTF-8 because the
// sentences contain curly quotes.
template <typename E> QString messageOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const E& error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("(no error)");
}

} // namespace

// Each test builds a fixture of its own, so no clinic, request or clock carries over and the tests
// can run in any order. A slot ending in _data supplies the rows for the slot of the same name,
// which Qt Test then runs once per row.
class SetupServiceTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each row of one with data.
    void init() { qv::test::useTestPaths(); }

    // Follows a new clinic from registration to the finished set-up, with the fake cloud's own
    // answers. The input carries spaces and capitals on purpose, to show what is tidied up before
    // it is sent or stored.
    void aNewClinicIsRegisteredAndActivated() {
        SetupFixture f;
        qv::test::waitFor(f.setup.registerClinic("  Sunrise Clinic ", "  Desk@Sunrise.IN "));
        QCOMPARE(f.stage(), SetupStage::awaitingCode);
        const QJsonObject registered = f.cloud.lastRequest("POST", "/register")->json();
        // The name is trimmed but keeps its capitals; the address is trimmed and put in lower
        // case. The whole body is compared, so an extra field would fail as well.
        QCOMPARE(registered, (QJsonObject{{"clinicName", "Sunrise Clinic"}, {"superAdminEmail", "desk@sunrise.in"}}));
        // Registering also asks the rejoin address about this e-mail. That lookup is how a clinic
        // that already exists is found before a second one is made; see
        // anEstablishedClinicIsRefused.
        QCOMPARE(f.cloud.lastRequest("POST", "/rejoin")->json()["superAdminEmail"].toString(),
                 QString("desk@sunrise.in"));
        // The cloud picks the tenant id and the clinic code, so they are read back here and used
        // for the comparisons further down.
        const QString tenantId = *f.stateOf(keys::kSetupPendingTenantId);
        const QString clinicCode = *f.stateOf(keys::kSetupPendingClinicCode);
        QVERIFY(!tenantId.isEmpty());
        QCOMPARE(qv::test::waitFor(f.setup.pending()),
                 std::optional(PendingClinic{clinicCode, "desk@sunrise.in", "Sunrise Clinic"}));
        QVERIFY(!qv::test::waitFor(f.setup.isRejoin()));

        // The username becomes "drasha" and the code "123456" before use. The password goes in as
        // typed; spaces in it count, as the retry after a refused key store shows.
        f.activate("secret1", "  DrAsha ", " 123456 ");
        QCOMPARE(f.stage(), SetupStage::done);
        QCOMPARE(f.cloud.lastRequest("POST", "/verify")->json(),
                 (QJsonObject{{"tenantId", tenantId}, {"code", "123456"}}));
        // Nothing here has asked for a fingerprint, so finding one shows that the activation made
        // and stored it, and the request must carry that same value.
        const QString fingerprint = *f.stateOf(keys::kDeviceFingerprint);
        QCOMPARE(f.cloud.lastRequest("POST", "/activate")->json()["deviceFingerprint"].toString(), fingerprint);

        const QList<Clinic> clinics = qv::test::waitFor(f.db.select(f.db.clinics()));
        QCOMPARE(clinics.size(), 1);
        QCOMPARE(clinics[0].tenantId, tenantId);
        QCOMPARE(clinics[0].config, QString(R"({"email":"desk@sunrise.in"})"));
        QCOMPARE(clinics[0].createdAt, f.now);

        // This variable has the same name as the namespace alias. Lines such as keys::kDeviceToken
        // below still work, because a name in front of :: is looked up among namespaces and types,
        // not variables.
        const qv::security::TenantKeys keys = issuedKeys(f.cloud);
        const QList<User> users = qv::test::waitFor(f.db.select(f.db.users()));
        QCOMPARE(users.size(), 1);
        const User& account = users[0];
        // The id holds the local time of the activation: 1,700,000,000,123 ms is 22:13:20.123 UTC
        // on 14 November, and fourteen hours more give 12:13:20.123 on the 15th. An id made from
        // UTC would show the 14th and fail here.
        QCOMPARE(account.id, QString("user-2023-11-15T12:13:20.123"));
        QCOMPARE(account.username, QString("drasha"));
        // The name is stored sealed and has to open with the keys the cloud issued. Its text is
        // the tidied username, since the activation is given no separate name.
        QCOMPARE(qv::security::openField(keys, account.name), std::optional<QString>("drasha"));
        QVERIFY(qv::security::verifyPassword("secret1", account.passwordHash));
        QCOMPARE(account.roles, QString(R"(["SUPER_ADMIN","DOCTOR"])"));
        QCOMPARE(account.mustChangePassword, false);
        QCOMPARE(account.active, true);
        QCOMPARE(account.tenantId, tenantId);

        const QList<OutboxData> outbox =
            qv::test::waitFor(f.db.select(f.db.outbox(), Query({}, QList<OrderTerm>{f.db.outbox().id.asc()})));
        // The order counts as well as the content: the clinic is queued before its user, and the
        // audit entry that refers to both comes last.
        QCOMPARE(f.outboxEntities(), (QStringList{"clinic", "user", "audit_log"}));
        // The three payloads are checked for their exact set of fields, so a column that is added
        // to or dropped from what is queued shows up here.
        QCOMPARE(sortedKeys(outbox[0].payload), (QStringList{"config", "createdAt", "tenantId", "updatedAt"}));
        QCOMPARE(sortedKeys(outbox[1].payload),
                 (QStringList{"active", "createdAt", "id", "mustChangePassword", "name", "passwordHash", "roles",
                              "tenantId", "updatedAt", "username"}));
        // There is no device field: the audit row has no device, as checked below, and the payload
        // leaves the field out.
        QCOMPARE(sortedKeys(outbox[2].payload),
                 (QStringList{"action", "actorUserId", "at", "entity", "entityId", "id", "tenantId", "updatedAt"}));
        // The config travels as a string that holds JSON, the same text as in the column, not as a
        // nested object.
        const QJsonObject clinicPayload = QJsonDocument::fromJson(outbox[0].payload.toUtf8()).object();
        QCOMPARE(clinicPayload["config"].toString(), clinics[0].config);
        const QJsonObject userPayload = QJsonDocument::fromJson(outbox[1].payload.toUtf8()).object();
        // Bytes are wrapped in an object with a $b64 field, as JSON has no type for them. The
        // value is the sealed name from the row, so the readable name is not what gets queued.
        QCOMPARE(userPayload["name"].toObject()["$b64"].toString(), QString::fromLatin1(account.name.toBase64()));
        QCOMPARE(userPayload["roles"].toString(), account.roles);
        QCOMPARE(outbox[1].entityId, account.id);

        const QList<ClinicalAuditLog> audits = qv::test::waitFor(f.db.select(f.db.clinicalAuditLogs()));
        QCOMPARE(audits.size(), 1);
        QCOMPARE(audits[0].action, QString("setup.activated"));
        QCOMPARE(audits[0].actorUserId, std::optional(account.id));
        QCOMPARE(audits[0].entity, std::optional<QString>("clinic"));
        QCOMPARE(audits[0].entityId, std::optional(tenantId));
        QCOMPARE(audits[0].device, std::optional<QString>());
        QCOMPARE(outbox[2].entityId, audits[0].id);

        // The last checks cover what lies outside the clinic's tables: the keys in the key store,
        // the token and root secret in device_state, the pairing mark and the identity. The mark
        // is set for a new clinic; a rejoin leaves it out.
        QCOMPARE(qv::test::waitFor(f.keyStore.read(tenantId)), std::optional(keys));
        QCOMPARE(f.stateOf(keys::kDeviceToken), std::optional(f.cloud.issuedDeviceToken()));
        QVERIFY(f.stateOf(keys::kDeviceRootSecret).has_value());
        QCOMPARE(f.stateOf(keys::kOnboardingPairingPending), std::optional<QString>("yes"));
        QCOMPARE(qv::test::waitFor(f.state.identity()),
                 std::optional(ClinicIdentity{tenantId, clinicCode, "Sunrise Clinic"}));
    }

    // Joining goes through the same stages as a new clinic but ends differently: keys, token and
    // identity are stored, while no clinic, user or audit row is written on this computer.
    void aComputerRejoinsItsClinic() {
        SetupFixture f;
        // The fake cloud has to be told of a clinic here. Without this answer the lookup finds
        // none, which is what the registering tests rely on.
        f.cloud.answer("POST", "/rejoin",
                       CloudAnswer::json(QJsonObject{
                           {"tenantId", "tenant-9"}, {"clinicName", "Hill Clinic"}, {"clinicCode", "HIL"}}));
        QCOMPARE(qv::test::waitFor(f.setup.rejoin(" Desk@Hill.IN")), QString("Hill Clinic"));
        QCOMPARE(f.cloud.lastRequest("POST", "/rejoin")->json()["superAdminEmail"].toString(), QString("desk@hill.in"));
        QVERIFY(qv::test::waitFor(f.setup.isRejoin()));
        QCOMPARE(f.stage(), SetupStage::awaitingCode);

        qv::test::waitFor(f.setup.completeRejoin("654321"));
        QCOMPARE(f.stage(), SetupStage::done);
        QCOMPARE(qv::test::waitFor(f.keyStore.read("tenant-9")), std::optional(issuedKeys(f.cloud)));
        QCOMPARE(f.stateOf(keys::kDeviceToken), std::optional(f.cloud.issuedDeviceToken()));
        QCOMPARE(qv::test::waitFor(f.state.identity()),
                 std::optional(ClinicIdentity{"tenant-9", "HIL", "Hill Clinic"}));
        // Nothing is queued in the outbox either, as allRows counts it too.
        QCOMPARE(f.allRows(), 0);
        QCOMPARE(f.stateOf(keys::kOnboardingPairingPending), std::optional<QString>());
    }

    // One test serves both ways in; the first column picks the call and the address that gets the
    // reply. An empty string counts as missing, just like an absent field. Registering names the
    // value that is missing, while a rejoin has one sentence for either case.
    void aReplyWithoutTheClinicStoresNothing_data() {
        QTest::addColumn<bool>("registering");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("sentence");
        const QString noId = "Vostrel did not return a clinic id. Try again in a moment.";
        const QString noCode = "Vostrel did not return a clinic code. Try again in a moment.";
        const QString unknown = "Vostrel did not say which clinic that is. Try again in a moment.";
        QTest::newRow("register: no tenant id") << true << QJsonObject{{"clinicCode", "SUN"}} << noId;
        QTest::newRow("register: empty tenant id")
            << true << QJsonObject{{"tenantId", ""}, {"clinicCode", "SUN"}} << noId;
        QTest::newRow("register: empty code") << true << QJsonObject{{"tenantId", "t"}, {"clinicCode", ""}} << noCode;
        QTest::newRow("rejoin: empty tenant id")
            << false << QJsonObject{{"tenantId", ""}, {"clinicName", "H"}, {"clinicCode", "HIL"}} << unknown;
        QTest::newRow("rejoin: no name") << false << QJsonObject{{"tenantId", "t"}, {"clinicCode", "HIL"}} << unknown;
    }
    void aReplyWithoutTheClinicStoresNothing() {
        QFETCH(bool, registering);
        QFETCH(QJsonObject, reply);
        QFETCH(QString, sentence);
        SetupFixture f;
        if (registering) {
            f.cloud.answer("POST", "/register", CloudAnswer::json(reply));
            QCOMPARE(messageOf<ActivationError>(
                         [&] { qv::test::waitFor(f.setup.registerClinic("Sunrise", "desk@sunrise.in")); }),
                     sentence);
        } else {
            f.cloud.answer("POST", "/rejoin", CloudAnswer::json(reply));
            QCOMPARE(messageOf<ActivationError>([&] { qv::test::waitFor(f.setup.rejoin("desk@sunrise.in")); }),
                     sentence);
        }
        // An empty list means that not even the usable half of the reply was kept. A tenant id
        // alone would already move the stage to awaitingCode.
        QCOMPARE(f.storedKeys(), QStringList());
    }

    // A value of the wrong type is kept apart from a missing one: the number 12 as tenant id
    // raises MalformedReplyError, where an absent or empty id gives the sentence about no clinic
    // id.
    void aReplyValueOfTheWrongTypeIsAnError() {
        SetupFixture f;
        f.cloud.answer("POST", "/register", CloudAnswer::json(QJsonObject{{"tenantId", 12}, {"clinicCode", "SUN"}}));
        QVERIFY_THROWS_EXCEPTION(MalformedReplyError,
                                 qv::test::waitFor(f.setup.registerClinic("Sunrise", "desk@sunrise.in")));
        QCOMPARE(f.storedKeys(), QStringList());
    }

    // The step column picks the call, and the columns that call does not use stay empty. Apart
    // from the first row, each row has one thing wrong, so the sentence shows which check refused
    // it.
    void refusalsComeBeforeAnyRequest_data() {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("sentence");
        const QString badEmail = "Enter a working email address for the clinic.";
        const QString badCode = "The code from the email is six digits.";
        const QString notRegistered = "This computer has not been registered yet. Start again.";
        // Name and address are both wrong here. The sentence about the name is expected, which
        // fixes the order of the two checks.
        QTest::newRow("blank name before the e-mail") << "register" << false << "   "
                                                      << "not an e-mail"
                                                      << ""
                                                      << ""
                                                      << "" << QString("Enter the clinic’s name.");
        QTest::newRow("no at sign") << "register" << false << "Sunrise"
                                    << "desk.sunrise.in"
                                    << ""
                                    << ""
                                    << "" << badEmail;
        QTest::newRow("no dot after the at sign") << "register" << false << "Sunrise"
                                                  << "desk@sunrise"
                                                  << ""
                                                  << ""
                                                  << "" << badEmail;
        QTest::newRow("white space inside") << "register" << false << "Sunrise"
                                            << "desk @sunrise.in"
                                            << ""
                                            << ""
                                            << "" << badEmail;
        QTest::newRow("two at signs") << "register" << false << "Sunrise"
                                      << "a@b@sunrise.in"
                                      << ""
                                      << ""
                                      << "" << badEmail;
        // Six characters as typed but two once trimmed, so the length has to be measured after
        // trimming.
        QTest::newRow("username of two after trimming")
            << "activate" << true << ""
            << ""
            << "  Ab  "
            << "secret1"
            << "123456" << QString("Choose a username of at least three characters.");
        // The password is not trimmed: four spaces are refused for being four characters, and five
        // spaces are accepted in the test of the refused key store.
        QTest::newRow("password of four spaces") << "activate" << true << ""
                                                 << ""
                                                 << "drasha"
                                                 << "    "
                                                 << "123456" << QString("Use at least five characters.");
        QTest::newRow("five digits and a letter") << "activate" << true << ""
                                                  << ""
                                                  << "drasha"
                                                  << "secret1"
                                                  << "12345a" << badCode;
        QTest::newRow("seven digits") << "activate" << true << ""
                                      << ""
                                      << "drasha"
                                      << "secret1"
                                      << "1234567" << badCode;
        // Six characters that Unicode counts as decimal digits. They must be refused, so a check
        // built on QChar::isDigit alone would let them through and fail this row.
        QTest::newRow("non-ASCII digits") << "activate" << true << ""
                                          << ""
                                          << "drasha"
                                          << "secret1" << QString::fromUtf8("१२३४५६") << badCode;
        // The input is valid throughout, so the missing registration is the one reason left to
        // refuse.
        QTest::newRow("nothing pending to activate") << "activate" << false << ""
                                                     << ""
                                                     << "drasha"
                                                     << "secret1"
                                                     << "123456" << notRegistered;
        // Six characters with a space in the middle. Trimming takes away only the outer spaces, so
        // this stays a bad code.
        QTest::newRow("rejoin: bad code") << "rejoin" << true << ""
                                          << ""
                                          << ""
                                          << ""
                                          << "12 456" << badCode;
        QTest::newRow("nothing pending to rejoin") << "rejoin" << false << ""
                                                   << ""
                                                   << ""
                                                   << ""
                                                   << "123456" << notRegistered;
    }
    void refusalsComeBeforeAnyRequest() {
        QFETCH(QString, step);
        QFETCH(bool, pending);
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, code);
        QFETCH(QString, sentence);
        SetupFixture f;
        if (pending)
            f.pendRegistration();
        // Taken after the pending keys are written, so the comparison at the end shows what the
        // refused call itself changed.
        const QStringList keysBefore = f.storedKeys();
        const QString message = messageOf<ActivationError>([&] {
            if (step == "register")
                qv::test::waitFor(f.setup.registerClinic(name, email));
            else if (step == "activate")
                f.activate(password, username, code);
            else
                qv::test::waitFor(f.setup.completeRejoin(code));
        });
        QCOMPARE(message, sentence);
        QVERIFY(f.cloud.requests().isEmpty());
        QCOMPARE(f.storedKeys(), keysBefore);
    }

    // The lookup made before registering finds a clinic under this address. The registration must
    // then stop with advice to join instead, without sending /register and without storing
    // anything.
    void anEstablishedClinicIsRefused() {
        SetupFixture f;
        f.cloud.answer(
            "POST", "/rejoin",
            CloudAnswer::json(QJsonObject{{"tenantId", "t"}, {"clinicName", "Sunrise"}, {"clinicCode", "SUN"}}));
        QCOMPARE(messageOf<ActivationError>(
                     [&] { qv::test::waitFor(f.setup.registerClinic("Sunrise", "desk@sunrise.in")); }),
                 QString("A clinic is already set up with this email. Go back and "
                         "choose “Add this computer to my "
                         "clinic” to add this computer to it instead."));
        QVERIFY(f.cloud.requestsTo("POST", "/register").isEmpty());
        QCOMPARE(f.storedKeys(), QStringList());
    }

    // With the cloud stopped, neither the lookup nor the registration can be answered. The caller
    // gets OfflineException, and the stage stays fresh because no tenant id was stored.
    void registeringOfflineFailsWithTheRegisterError() {
        SetupFixture f;
        f.cloud.stop();
        QVERIFY_THROWS_EXCEPTION(OfflineException,
                                 qv::test::waitFor(f.setup.registerClinic("Sunrise", "desk@sunrise.in"), 60000));
        QCOMPARE(f.storedKeys(), QStringList());
        QCOMPARE(f.stage(), SetupStage::fresh);
    }

    // The rows follow the activation from the code to the reply: the code refused, the activation
    // refused, then three replies with status 200 whose content cannot be used. The last three
    // show that a successful status is not enough to store anything.
    void aFailedActivationStoresOnlyItsProgress_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error"); // the exception's type, or the sentence of an ActivationError
        QTest::newRow("verify refused") << QByteArray("/verify") << 400 << QByteArray(R"({"message":"Wrong code."})")
                                        << "ApiException";
        QTest::newRow("activate fails") << QByteArray("/activate") << 500 << QByteArray("{}") << "ApiException";
        QTest::newRow("fieldKeys not an object")
            << QByteArray("/activate") << 200 << QByteArray(R"({"fieldKeys":"keys","deviceToken":"tok"})")
            << QString("Vostrel did not send this clinic’s keys, so patient "
                       "records could not be read. Nothing has "
                       "been set up. Contact Vostrel before trying again.");
        QTest::newRow("malformed key")
            << QByteArray("/activate") << 200
            << QByteArray(R"({"fieldKeys":{"data":"c2hvcnQ=","index":"c2hvcnQ="},"deviceToken":"tok"})")
            << "ClinicalCryptoError";
        QTest::newRow("device token not text")
            << QByteArray("/activate") << 200 << goodKeysWithNumericToken() << "MalformedReplyError";
    }
    void aFailedActivationStoresOnlyItsProgress() {
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        SetupFixture f;
        f.pendRegistration();
        const QStringList keysBefore = f.storedKeys();
        f.cloud.answer("POST", path, CloudAnswer{status, body});
        QString caught;
        // The handlers turn the exception into the text used in the rows. If nothing is thrown the
        // text stays empty and matches no row; a type not listed here leaves the test as a
        // failure.
        try {
            f.activate();
        } catch (const ActivationError& e) {
            caught = e.message();
        } catch (const ApiException&) {
            caught = "ApiException";
        } catch (const qv::security::ClinicalCryptoError&) {
            caught = "ClinicalCryptoError";
        } catch (const MalformedReplyError&) {
            caught = "MalformedReplyError";
        }
        QCOMPARE(caught, error);
        // A refused code leaves device_state as it was. Once /verify has succeeded, two keys are
        // added, the fingerprint and the mark that the code was accepted, and nothing else may be.
        QStringList expectedKeys = keysBefore;
        // Once the cloud took the code, a later attempt goes on without one.
        if (path == "/activate")
            expectedKeys << QString(keys::kDeviceFingerprint) << QString(keys::kSetupCodeAccepted);
        expectedKeys.sort();
        QCOMPARE(f.storedKeys(), expectedKeys);
        QCOMPARE(f.allRows(), 0);
        // Covers more than the clinic's keys: the trial of the store before the code is sent must
        // not leave an entry either. In the row with the numeric token the keys are valid, so the
        // token has to be checked before they are stored.
        QVERIFY(f.entries->values().isEmpty());
        QCOMPARE(f.stage(), SetupStage::awaitingCode);
    }

    // The first attempt fails at the trial of the store and the second runs on the same service,
    // with the store working again. One user, one audit row and three outbox entries at the end
    // show that the first attempt left nothing to be doubled.
    void aKeyStoreFailureLeavesNothingAndARetryActivatesOnce() {
        SetupFixture f;
        f.pendRegistration();
        f.entries->refuseWrites = true;
        // The store is tried before the code goes to the cloud, so the code stays good.
        QCOMPARE(messageOf<ActivationError>([&] { f.activate(); }),
                 QString("This computer’s credential store could not keep the clinic’s keys (the credential store is "
                         "locked). Unlock this session’s keyring, then try again. The code from the email has not "
                         "been used."));
        QVERIFY(!f.cloud.lastRequest("POST", "/verify").has_value());
        QCOMPARE(f.allRows(), 0);
        QCOMPARE(f.stage(), SetupStage::awaitingCode);

        f.entries->refuseWrites = false;
        // The hash check at the end of this test makes sure that the five spaces were hashed as
        // they are and not trimmed to nothing.
        f.activate("     "); // five spaces are a password
        QCOMPARE(f.stage(), SetupStage::done);
        QCOMPARE(f.rowsOf(f.db.users()), 1);
        QCOMPARE(f.rowsOf(f.db.clinicalAuditLogs()), 1);
        QCOMPARE(f.outboxEntities(), (QStringList{"clinic", "user", "audit_log"}));
        const User account = qv::test::waitFor(f.db.selectOne(f.db.users()));
        QVERIFY(qv::security::verifyPassword("     ", account.passwordHash));
    }

    // A store that never answers stops the set-up within its limit, before the code reaches
    // the cloud; once the store answers, the same code sets the clinic up. Joining alike.
    void aSilentKeyStoreStopsBeforeTheCodeIsSpent_data() {
        QTest::addColumn<bool>("join");
        QTest::newRow("new clinic") << false;
        QTest::newRow("join") << true;
    }
    void aSilentKeyStoreStopsBeforeTheCodeIsSpent() {
        QFETCH(bool, join);
        SetupFixture f;
        f.pendRegistration();
        if (join)
            f.setState(keys::kSetupPendingRejoin, "yes");
        // Both attempts run the same call with the same code, so the second also shows that the
        // first did not use the code up. The spaces around it must be gone when it reaches the
        // cloud.
        auto attempt = [&] {
            if (join)
                qv::test::waitFor(f.setup.completeRejoin(" 246810 "), kHashWait);
            else
                f.activate("secret1", "drasha", " 246810 ");
        };
        f.entries->silent = true;
        QElapsedTimer clock;
        clock.start();
        const QString sentence = messageOf<ActivationError>(attempt);
        // The store is given 300 ms per wait, so five seconds leave room for several waits on a
        // slow machine. Without this check a set-up that hung for much longer could still pass, as
        // the outer wait is far more generous.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(sentence.startsWith("No credential store answered on this computer"), qPrintable(sentence));
        QVERIFY2(sentence.endsWith("The code from the email has not been used."), qPrintable(sentence));
        QVERIFY(!f.cloud.lastRequest("POST", "/verify").has_value());
        QVERIFY(!f.cloud.lastRequest("POST", "/activate").has_value());
        QVERIFY(!qv::test::waitFor(f.setup.codeAccepted()));
        QCOMPARE(f.stage(), SetupStage::awaitingCode);
        QCOMPARE(f.allRows(), 0);

        // Both steps are needed: clearing the flag lets new calls straight through, and release()
        // ends the ones the first attempt left behind.
        f.entries->silent = false;
        f.entries->release();
        attempt();
        QCOMPARE(f.stage(), SetupStage::done);
        // One request over both attempts, so the code went out once, and it went out trimmed.
        QCOMPARE(f.cloud.requestsTo("POST", "/verify").size(), 1);
        QCOMPARE(f.cloud.lastRequest("POST", "/verify")->json()["code"].toString(), QString("246810"));
        QCOMPARE(qv::test::waitFor(f.keyStore.read("tenant-1")), std::optional(issuedKeys(f.cloud)));
        // A join leaves the users table empty, while a new clinic gets its first account.
        QCOMPARE(f.rowsOf(f.db.users()), join ? 0 : 1);
    }

    // Whatever step a set-up stops at after the cloud took its code, the next start (a new
    // service over the same file) finishes it without a code and with one first account.
    void anInterruptedSetUpIsFinishedWithoutANewCode_data() {
        QTest::addColumn<QString>("stop");
        QTest::newRow("cloud gone after the code") << "activate";
        QTest::newRow("keys not stored") << "keys";
        QTest::newRow("before the first account") << "account";
        QTest::newRow("after the first account") << "identity";
    }
    void anInterruptedSetUpIsFinishedWithoutANewCode() {
        QFETCH(QString, stop);
        SetupFixture f;
        f.pendRegistration();
        // Answered once only, so the second attempt gets the cloud's usual reply without any
        // clean-up here.
        if (stop == "activate")
            f.cloud.answerOnce("POST", "/activate", CloudAnswer{503, R"({"message":"Down for a moment."})"});
        // Refusing every write would stop the set-up at the trial, before the code is sent.
        // Refusing just the clinic's keys puts the stop after the code was taken.
        if (stop == "keys")
            f.entries->refuseKeyWrites = true;
        // The trigger makes SQLite fail the insert of the first account. With it the activation's
        // transaction is undone, so the count of users below is still zero.
        if (stop == "account")
            qv::test::waitFor(f.db.rawStatement("CREATE TRIGGER stop_here BEFORE INSERT ON users "
                                                "BEGIN SELECT RAISE(ABORT, 'stopped'); END"));
        // Here the stop comes later: the transaction with the account is already committed when
        // the first key of the identity is refused. That is why this row alone expects one user
        // after the failure.
        if (stop == "identity")
            qv::test::waitFor(f.db.rawStatement("CREATE TRIGGER stop_here BEFORE INSERT ON device_state "
                                                "WHEN NEW.key = 'clinic.tenantId' "
                                                "BEGIN SELECT RAISE(ABORT, 'stopped'); END"));
        // The base class is named because the four stops raise different exceptions; which one it
        // is does not matter to this test.
        QVERIFY_THROWS_EXCEPTION(std::exception, f.activate("secret1", "drasha", "135790"));
        QCOMPARE(f.stage(), SetupStage::awaitingCode);
        QCOMPARE(f.rowsOf(f.db.users()), stop == "identity" ? 1 : 0);
        // The trigger is part of the database file and would stop the second attempt as well.
        if (stop == "account" || stop == "identity")
            qv::test::waitFor(f.db.rawStatement("DROP TRIGGER stop_here"));
        f.entries->refuseKeyWrites = false;

        // The next start.
        SetupService restarted{f.db, f.api, f.state, f.keyStore, f.clock};
        QVERIFY(qv::test::waitFor(restarted.codeAccepted()));
        QCOMPARE(qv::test::waitFor(restarted.stage()), SetupStage::awaitingCode);
        // No code is passed. An empty one is normally refused, so this works only because the
        // accepted code was recorded in the file; the new service has no memory of the first
        // attempt.
        qv::test::waitFor(restarted.verifyAndActivate("secret1", "drasha", QString()), kHashWait);
        QCOMPARE(f.stage(), SetupStage::done);
        // Counts both attempts: the second went on to /activate without sending a code again.
        QCOMPARE(f.cloud.requestsTo("POST", "/verify").size(), 1);
        QCOMPARE(f.rowsOf(f.db.users()), 1);
        QCOMPARE(f.rowsOf(f.db.clinicalAuditLogs()), 1);
        QCOMPARE(qv::test::waitFor(f.keyStore.read("tenant-1")), std::optional(issuedKeys(f.cloud)));
        QCOMPARE(qv::test::waitFor(f.state.identity()),
                 std::optional(ClinicIdentity{"tenant-1", "SUN", "Sunrise Clinic"}));

        // Leaving it instead forgets that the code was taken.
        qv::test::waitFor(restarted.abandon());
        QVERIFY(!qv::test::waitFor(restarted.codeAccepted()));
    }

    // The failure comes at the very end, when the pairing mark is written, after the account is
    // committed. The retry has to recognise the account that is there and finish the remaining
    // steps.
    void aFailureAfterTheTransactionIsRetriedWithoutASecondAccount() {
        SetupFixture f;
        f.pendRegistration();
        qv::test::waitFor(f.db.rawStatement("CREATE TRIGGER refuse_pairing BEFORE INSERT ON device_state "
                                            "WHEN NEW.key = 'onboarding.pairingPending' "
                                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        QVERIFY_THROWS_EXCEPTION(std::exception, f.activate());
        QCOMPARE(f.stage(), SetupStage::awaitingCode);
        QCOMPARE(f.rowsOf(f.db.users()), 1);

        qv::test::waitFor(f.db.rawStatement("DROP TRIGGER refuse_pairing"));
        // Account ids are made from the clock, so a second account would now be
        // user-2023-11-15T12:13:25.123 and would not clash with the first. Without the five
        // seconds a clash of ids could hide the attempt to make one.
        f.now += 5000;
        f.activate();
        QCOMPARE(f.stage(), SetupStage::done);
        QCOMPARE(f.rowsOf(f.db.users()), 1);
        QCOMPARE(f.rowsOf(f.db.clinics()), 1);
        QCOMPARE(f.rowsOf(f.db.clinicalAuditLogs()), 1);
        // The retry queues the clinic once more, which is the fourth entry, but no second user or
        // audit entry. The clinics table still has one row, so that row was replaced, not added.
        QCOMPARE(f.outboxEntities(), (QStringList{"clinic", "user", "audit_log", "clinic"}));
        // The second activation's keys are the ones kept.
        QCOMPARE(qv::test::waitFor(f.keyStore.read("tenant-1")), std::optional(issuedKeys(f.cloud)));
    }

    // When the clinic already has a super administrator on this computer, activation adds neither
    // the new account nor an audit row. Only the clinic's row is written and queued.
    void aLiveSuperAdministratorGetsOnlyTheClinicRow() {
        SetupFixture f;
        f.pendRegistration();
        UsersCompanion admin = UsersCompanion::insert({.tenantId = "tenant-1",
                                                       .updatedAt = 1,
                                                       .id = "u-old",
                                                       .name = QByteArray("n"),
                                                       .username = "old",
                                                       .passwordHash = "h",
                                                       .createdAt = 1});
        admin.roles = R"(["doctor","super_admin"])"; // matched regardless of ASCII case
        // Inserted straight into the table, so this account puts nothing in the outbox and the
        // single entry checked below comes from the activation.
        qv::test::waitFor(f.db.insert(f.db.users(), admin));
        f.activate();
        QCOMPARE(f.stage(), SetupStage::done);
        QCOMPARE(f.rowsOf(f.db.users()), 1);
        QCOMPARE(f.rowsOf(f.db.clinics()), 1);
        QCOMPARE(f.rowsOf(f.db.clinicalAuditLogs()), 0);
        QCOMPARE(f.outboxEntities(), QStringList{"clinic"});
    }

    // Recovery fetches keys and token again for a clinic that is set up. It is tried without an
    // identity, with a full reply, with a reply that lacks the token and with one that lacks the
    // keys.
    void recoverKeysRewritesKeysAndToken() {
        SetupFixture f;
        QCOMPARE(messageOf<ActivationError>([&] { qv::test::waitFor(f.setup.recoverKeys()); }),
                 QString("This computer is not set up yet."));
        QVERIFY(f.cloud.requests().isEmpty());

        // From here on the computer counts as set up. The identity also supplies the tenant id
        // that the request must carry.
        qv::test::waitFor(f.state.saveIdentity({"tenant-1", "SUN", "Sunrise"}));
        f.setState(keys::kDeviceToken, "old-token");
        qv::test::waitFor(f.setup.recoverKeys());
        QCOMPARE(qv::test::waitFor(f.keyStore.read("tenant-1")), std::optional(issuedKeys(f.cloud)));
        QCOMPARE(f.stateOf(keys::kDeviceToken), std::optional(f.cloud.issuedDeviceToken()));
        QCOMPARE(f.cloud.lastRequest("POST", "/activate")->json()["tenantId"].toString(), QString("tenant-1"));

        // A reply without a token keeps the stored one.
        f.setState(keys::kDeviceToken, "kept-token");
        // Keys unlike the ones the cloud issued before, so that reading them back proves this
        // reply was stored although it has no token.
        const QByteArray data(32, 'x');
        const QByteArray index(32, 'y');
        f.cloud.answer("POST", "/activate",
                       CloudAnswer::json(
                           QJsonObject{{"fieldKeys", QJsonObject{{"data", QString::fromLatin1(data.toBase64())},
                                                                 {"index", QString::fromLatin1(index.toBase64())}}}}));
        qv::test::waitFor(f.setup.recoverKeys());
        QCOMPARE(f.stateOf(keys::kDeviceToken), std::optional<QString>("kept-token"));
        QCOMPARE(qv::test::waitFor(f.keyStore.read("tenant-1"))->dataKey(), data);

        // A token without keys is not taken over. The keys are required first, so the earlier
        // token stays in place, as checked below.
        f.cloud.answer("POST", "/activate", CloudAnswer::json(QJsonObject{{"deviceToken", "new"}}));
        QCOMPARE(messageOf<ActivationError>([&] { qv::test::waitFor(f.setup.recoverKeys()); }),
                 QString("Vostrel did not send this clinic’s keys. Nothing has "
                         "changed on this computer. Contact "
                         "Vostrel before trying again."));
        QCOMPARE(f.stateOf(keys::kDeviceToken), std::optional<QString>("kept-token"));
        QCOMPARE(f.allRows(), 0);
    }

    void theFingerprintIsMadeOnce() {
        SetupFixture f;
        const QString first = qv::test::waitFor(f.setup.fingerprint());
        QVERIFY(first.startsWith("dev-"));
        // Four characters for "dev-" and 32 for the part after it.
        QCOMPARE(first.size(), 4 + 32);
        // These are the characters that set standard base64 apart from its URL-safe form without
        // padding, so the fingerprint can stand in an address unescaped.
        QVERIFY(!first.contains('=') && !first.contains('+') && !first.contains('/'));
        // The second call has to return the stored value. A fresh fingerprint per call would make
        // this computer look like a new device to the cloud.
        QCOMPARE(qv::test::waitFor(f.setup.fingerprint()), first);
        QCOMPARE(f.stateOf(keys::kDeviceFingerprint), std::optional(first));
    }

    void pendingNeedsItsThreeKeys_data() {
        QTest::addColumn<QString>("missing");
        QTest::newRow("code") << QString(keys::kSetupPendingClinicCode);
        QTest::newRow("e-mail") << QString(keys::kSetupPendingEmail);
        QTest::newRow("name") << QString(keys::kSetupPendingClinicName);
    }
    // Each row removes one key from a complete registration. pending() then returns nothing at all
    // instead of a clinic with an empty field.
    void pendingNeedsItsThreeKeys() {
        QFETCH(QString, missing);
        SetupFixture f;
        f.pendRegistration();
        qv::test::waitFor(f.db.clearState(missing));
        QCOMPARE(qv::test::waitFor(f.setup.pending()), std::optional<PendingClinic>());
        QCOMPARE(f.stage(),
                 SetupStage::awaitingCode); // the tenant id alone decides the stage
    }

    // A join stopped after the cloud took its code leaves its marks (the rejoin, the accepted
    // code). Registering a clinic or finding one afresh replaces every pending key in one
    // write, so the new clinic asks for its own code; a write stopped part-way leaves the
    // earlier set-up whole.
    void aNewStartLeavesNoMarkOfAnInterruptedJoin_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<bool>("stopped"); // the store refuses the e-mail key
        QTest::newRow("register") << "register" << false;
        QTest::newRow("rejoin") << "rejoin" << false;
        QTest::newRow("register stopped part-way") << "register" << true;
        QTest::newRow("rejoin stopped part-way") << "rejoin" << true;
    }
    void aNewStartLeavesNoMarkOfAnInterruptedJoin() {
        QFETCH(QString, start);
        QFETCH(bool, stopped);
        SetupFixture f;
        f.pendRegistration("tenant-old");
        f.setState(keys::kSetupPendingRejoin, "yes");
        f.setState(keys::kSetupCodeAccepted, "yes");
        // Includes the two marks just set, so a stopped start has to leave them in place together
        // with the pending keys.
        const QStringList before = f.storedKeys();
        if (stopped)
            qv::test::waitFor(f.db.rawStatement("CREATE TRIGGER stop_here BEFORE INSERT ON device_state "
                                                "WHEN NEW.key = 'setup.pendingEmail' "
                                                "BEGIN SELECT RAISE(ABORT, 'stopped'); END"));
        // Registering needs no answer of its own: the lookup finds no clinic by default, and the
        // cloud then gives out a new tenant id.
        if (start == "rejoin")
            f.cloud.answer("POST", "/rejoin",
                           CloudAnswer::json(QJsonObject{
                               {"tenantId", "tenant-9"}, {"clinicName", "Hill Clinic"}, {"clinicCode", "HIL"}}));
        try {
            if (start == "register")
                qv::test::waitFor(f.setup.registerClinic("Lake Clinic", "desk@lake.in"));
            else
                qv::test::waitFor(f.setup.rejoin("desk@hill.in"));
            // Reached only when the start went through. In the stopped rows that means the trigger
            // did not bite, and the test must fail.
            QVERIFY(!stopped);
        } catch (const std::exception&) {
            QVERIFY(stopped);
        }
        if (stopped) {
            // This compares names only, and a half-finished write would use the same names. The
            // old tenant id on the next line is what shows that the values were not replaced
            // either.
            QCOMPARE(f.storedKeys(), before);
            QCOMPARE(f.stateOf(keys::kSetupPendingTenantId), std::optional<QString>("tenant-old"));
            QVERIFY(qv::test::waitFor(f.setup.codeAccepted()));
            return;
        }
        QVERIFY(!qv::test::waitFor(f.setup.codeAccepted()));
        QCOMPARE(f.stateOf(keys::kSetupCodeAccepted), std::optional<QString>());
        // The old rejoin mark has to disappear when registering but be set again for the new join,
        // so the expected value follows the way in.
        QCOMPARE(qv::test::waitFor(f.setup.isRejoin()), start == "rejoin");
        // Only the difference from the old id is checked, because when registering the cloud
        // chooses the new one.
        QVERIFY(f.stateOf(keys::kSetupPendingTenantId) != std::optional<QString>("tenant-old"));
        QCOMPARE(f.stage(), SetupStage::awaitingCode);
    }

    // Abandoning drops the pending clinic and the rejoin mark but keeps the fingerprint, which
    // belongs to the computer and not to the clinic being set up.
    void abandonClearsThePendingKeys() {
        SetupFixture f;
        f.pendRegistration();
        f.setState(keys::kSetupPendingRejoin, "yes");
        f.setState(keys::kDeviceFingerprint, "dev-x");
        qv::test::waitFor(f.setup.abandon());
        QCOMPARE(f.storedKeys(), QStringList{QString(keys::kDeviceFingerprint)});
        QCOMPARE(f.stage(), SetupStage::fresh);
        qv::test::waitFor(f.setup.abandon()); // nothing there: no error
    }
};

// Supplies a main function with a core application and no GUI, which gives the futures and timers
// used here their event loop. The moc file is included below because the class with Q_OBJECT is
// declared in this source file and not in a header.
QTEST_GUILESS_MAIN(SetupServiceTest)
#include "test_setup_service.moc"
