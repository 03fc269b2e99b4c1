// The LAN side of the clinic computer and the pairing and cloud administration actions,
// on 127.0.0.1 against the stand-in cloud: starting the LAN server (stored port, a port held
// by another program), the internet pairing code and its cache, the device lists, revoking a
// device, and the WhatsApp and deletion actions.

#include "app/doctor_services.h"
#include "async/lifetime.h"
#include "db/state_keys.h"
#include "domain/permissions.h"
#include "lan/lan_server.h"
#include "services/clinic_deletion.h"
#include "support/fake_cloud.h"
#include "support/lan_client.h"

#include "app_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QtTest>

using namespace qv;
using app::CloudAdmin;
using app::DoctorServices;
using app::LanServing;
using test::CloudAnswer;
using test::CloudFault;

namespace {

// Expected sentences are compared whole with the reason the caller gets, so a change of wording in
// the application has to be made here too, down to the typographic apostrophe in kCodeUnreachable.
// This one answers a request for a pairing code; kNotActivated answers the WhatsApp actions in the
// same state.
const QString kNotActivatedForCode =
    QStringLiteral("This computer is not activated with Vostrel yet, so it cannot create a pairing code.");
const QString kNoCodeSent = QStringLiteral("Vostrel did not send a code. Try again in a moment.");
const QString kNotRecognised =
    QStringLiteral("Vostrel does not recognise this computer any more. It needs to be activated again.");
const QString kCodeUnreachable =
    QStringLiteral("Could not reach Vostrel to create a code. Check this computer’s internet connection.");
const QString kNotActivated = QStringLiteral("This computer is not activated with Vostrel yet.");
// One lost connection has two sentences: this one when settings are read or saved, and
// kTestOffline when a test message is sent.
const QString kSettingsOffline = QStringLiteral(
    "This computer could not reach Vostrel. WhatsApp settings are kept on the cloud, so changing them needs the "
    "internet.");
const QString kTestOffline = QStringLiteral("This computer could not reach Vostrel. Try again.");
const QString kDidNotGoThrough = QStringLiteral("That did not go through. Try again.");

// Milliseconds since the epoch at which the fixture's clock stands when a test begins; init()
// checks it. Expected expiry times are worked out from it, for example kNow + 600'000 =
// 1'700'000'600'000 for ten minutes.
constexpr qint64 kNow = 1'700'000'000'000;

struct Cloud {
    int status = 200;
    QByteArray body;
    bool drop = false;
};

// Builds an account row that can be inserted as it stands. The role is stored as JSON text holding
// a list, such as ["DOCTOR"], and the granted and revoked lists stay empty, so accounts made here
// differ by id and role alone.
db::User userWithRole(const QString& id, domain::Role role) {
    db::User user;
    user.id = id;
    user.tenantId = QStringLiteral("tenant-1");
    user.updatedAt = 1;
    user.name = QByteArray("sealed");
    user.username = id;
    user.passwordHash = QStringLiteral("x");
    user.createdAt = 1;
    user.roles = QString::fromUtf8(QJsonDocument(QJsonArray{domain::wireWord(role)}).toJson(QJsonDocument::Compact));
    user.granted = QStringLiteral("[]");
    user.revoked = QStringLiteral("[]");
    user.active = true;
    return user;
}

// A device row is still paired while revokedAt is empty. The token digest is derived from the id,
// so that rows inserted side by side do not share one.
db::PairedDevice pairedDevice(const QString& id, const QString& name, std::optional<qint64> revokedAt) {
    db::PairedDevice row;
    row.id = id;
    row.name = name;
    row.tokenSha256 = QStringLiteral("digest-") + id;
    row.pairedAt = 10;
    row.revokedAt = revokedAt;
    return row;
}

} // namespace

// Qt Test calls init() and cleanup() around each test function, and around each row of a
// data-driven one, so no stored state, scripted reply or cached code passes from one case to the
// next.
class LanServingTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::AppFixture> f;
    std::unique_ptr<test::FakeCloud> m_cloud;
    // Empty until a test opens the composition, and some tests drop or reopen it midway. The three
    // accessors below dereference it, so they may be called only while it is set.
    std::unique_ptr<DoctorServices> m_services;

    DoctorServices& services() { return *m_services; }
    LanServing& serving() { return m_services->lanServing(); }
    CloudAdmin& admin() { return m_services->cloudAdmin(); }
    // Stored state is written before the composition is opened, so that it finds a clinic that is
    // ready and, by default, a device token. The scripted replies can be set afterwards, since
    // they belong to the cloud.
    void openReady(bool activated = true) {
        f->makeReady();
        if (activated)
            f->writeState(db::stateKeys::kDeviceToken, "dt-1");
        m_services = f->open();
        QVERIFY(!m_services->notReady());
    }
    // The answer is registered in every case and the fault is laid over it when the row asks for a
    // drop.
    void script(const QByteArray& method, const QByteArray& path, const Cloud& cloud) {
        m_cloud->answer(method, path, CloudAnswer{cloud.status, cloud.body});
        if (cloud.drop)
            m_cloud->fault(method, path, CloudFault::dropped());
    }
    // The columns shared by the data-driven cloud tests. Rows must stream status, body and drop in
    // this order, before the columns that a test adds for itself.
    static void cloudColumns() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("drop");
    }
    // Reads the shared columns of the current row. QFETCH looks them up by name and type, so this
    // works only inside a test whose data function called cloudColumns().
    Cloud cloudRow() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, drop);
        return Cloud{status, body, drop};
    }

private slots:
    // The cloud comes first because its address is handed to the fixture, and that has to happen
    // before a test opens a composition.
    void init() {
        test::useTestPaths();
        m_cloud = std::make_unique<test::FakeCloud>();
        f = std::make_unique<test::AppFixture>();
        f->cloudUrl = m_cloud->baseUrl();
        QCOMPARE(f->scheduler.now(), kNow);
    }
    // Takes things down from the user to the used: the services go while the fixture and the cloud
    // still exist, then the cloud stops answering, and then the fixture goes. A test that already
    // dropped its services is fine, as resetting an empty pointer does nothing.
    void cleanup() {
        m_services.reset();
        m_cloud->stop();
        f.reset();
        m_cloud.reset();
    }

    // ---- serving

    void servesOnThePickedPortAndStoresIt() {
        openReady();
        // Port 0 asks the system for any free port. The number it picks must replace the 0 in the
        // stored state, so that the next start listens where the tablets already look.
        f->writeState(db::stateKeys::kLanPort, "0");
        test::waitFor(serving().serveCounter());
        QVERIFY(serving().lan());
        const int port = *serving().lanPort();
        QVERIFY(port > 0);
        QCOMPARE(f->readState(db::stateKeys::kLanPort), QString::number(port));
        QVERIFY(!serving().mdns()); // off in this environment

        // A real request over the socket shows that the server answers, not merely that an object
        // exists. The clinic code in the reply ties the answer to this clinic.
        const test::RawReply health = test::exchangeAsync(port, test::requestBytes("GET", "/health"));
        QCOMPARE(health.status, 200);
        QVERIFY(health.header("x-content-type-options").has_value());
        QCOMPARE(QJsonDocument::fromJson(health.body).object().value("clinic").toString(), test::kClinic.code);

        // Serving twice keeps the one server.
        lan::LanServer* first = serving().lan();
        test::waitFor(serving().serveCounter());
        QCOMPARE(serving().lan(), first);
    }

    void aPortHeldElsewhereLeavesTheClinicWithoutLan() {
        // Stands in for the other program. It must live until the end of the test, because its
        // destructor would free the port and the server could then start.
        QTcpServer holder;
        // The system chooses the port here as well, so the test does not depend on a fixed number
        // being free on the machine.
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        const QString held = QString::number(holder.serverPort());
        openReady();
        f->writeState(db::stateKeys::kLanPort, held);
        test::waitFor(serving().serveCounter());
        QVERIFY(!serving().lan());
        QVERIFY(!serving().mdns());
        QVERIFY(!serving().lanPort());
        QCOMPARE(test::waitFor(serving().lanAddresses()), QStringList());
        // The clash leaves the stored port as it was. Replacing it with another would move the
        // clinic away from the address its tablets know.
        QCOMPARE(f->readState(db::stateKeys::kLanPort), held);
    }

    // Without makeReady() there is no clinic to serve. The calls must still complete, with empty
    // lists and no server, instead of failing.
    void aClinicThatIsNotReadyServesNothing() {
        m_services = f->open();
        test::waitFor(serving().serveCounter());
        QVERIFY(!serving().lan());
        QCOMPARE(test::waitFor(serving().lanAddresses()), QStringList());
        QVERIFY(serving().announcedPharmacies().isEmpty());
        QCOMPARE(test::waitFor(serving().pairedDevices()).size(), 0);
    }

    // The composition a reopen builds listens on the port the tablets know, which the one it
    // replaces holds until it hands it over. Handed over, the old one listens no more and does
    // not start again.
    void aHandedOverPortGoesToTheNextComposition() {
        openReady();
        f->writeState(db::stateKeys::kLanPort, "0");
        test::waitFor(serving().serveCounter());
        // By now the first composition has replaced the stored 0 with this number, and the second
        // one, opened on the same fixture, reads it from there.
        const int port = *serving().lanPort();
        std::unique_ptr<DoctorServices> next = f->open();
        LanServing& nextServing = next->lanServing();
        test::waitFor(nextServing.serveCounter());
        QVERIFY(!nextServing.lanPort()); // still held

        test::waitFor(serving().handOver());
        QVERIFY(!serving().lanPort());
        QCOMPARE(test::waitFor(serving().lanAddresses()), QStringList());
        // Asks the old composition to serve once more while the port is free. If it took the port
        // again here, the new composition below would fail to listen.
        test::waitFor(serving().serveCounter());
        QVERIFY(!serving().lanPort());

        // The same object that could not listen before is asked again, so a failed start must not
        // be final.
        test::waitFor(nextServing.serveCounter());
        QCOMPARE(nextServing.lanPort(), port);
        const test::RawReply health = test::exchangeAsync(port, test::requestBytes("GET", "/health"));
        QCOMPARE(health.status, 200);
        QCOMPARE(f->readState(db::stateKeys::kLanPort), QString::number(port));
    }

    // ---- the internet pairing code

    void cloudCodeAnswers_data() {
        // An empty code or reason in a row means that the answer carries none, since the test
        // turns a missing value into an empty string before comparing. A row without a code
        // expects expiry 0.
        cloudColumns();
        QTest::addColumn<QString>("code");
        QTest::addColumn<qint64>("expiresAt");
        QTest::addColumn<QString>("reason");
        // The typed parameters turn the literals into the column types. Streamed directly, a bare
        // literal would be stored as a QString and would not fit the QByteArray column.
        auto row = [](const char* name, int status, QByteArray body, bool drop, QString code, qint64 expiresAt,
                      QString reason) { QTest::newRow(name) << status << body << drop << code << expiresAt << reason; };
        row("code and expiry", 200, R"({"code":"K7Q2","expiresAt":1700000300000})", false, "K7Q2", 1'700'000'300'000,
            "");
        row("expiry truncated", 200, R"({"code":"K7Q2","expiresAt":1700000300000.9})", false, "K7Q2", 1'700'000'300'000,
            "");
        // A missing or null expiry is replaced by ten minutes from the present: 1'700'000'000'000
        // + 600'000 = 1'700'000'600'000.
        row("no expiry: ten minutes", 200, R"({"code":"K7Q2"})", false, "K7Q2", kNow + 600'000, "");
        row("null expiry: ten minutes", 200, R"({"code":"K7Q2","expiresAt":null})", false, "K7Q2", kNow + 600'000, "");
        // The expiry in this reply is discarded together with the missing code: the row expects 0,
        // not 1.
        row("no code", 200, R"({"expiresAt":1})", false, "", 0, kNoCodeSent);
        row("code not a text", 200, R"({"code":42})", false, "", 0, kNoCodeSent);
        // For 401 and 403 the cloud's own message is replaced by the sentence about activating
        // again, whereas the 500 below passes its message on to the user.
        row("401", 401, R"({"message":"Unknown device"})", false, "", 0, kNotRecognised);
        row("403", 403, R"({"message":"Revoked"})", false, "", 0, kNotRecognised);
        row("500 with its message", 500, R"({"message":"Pairing is paused for maintenance."})", false, "", 0,
            "Pairing is paused for maintenance.");
        row("dropped", 200, "{}", true, "", 0, kCodeUnreachable);
        // A reply that cannot be read as JSON is reported like a lost connection, even though its
        // status is 200.
        row("not JSON", 200, "<html>", false, "", 0, kCodeUnreachable);
    }
    void cloudCodeAnswers() {
        QFETCH(QString, code);
        QFETCH(qint64, expiresAt);
        QFETCH(QString, reason);
        openReady();
        script("POST", "/pairing/codes", cloudRow());
        const app::ShowCloudCode answer = test::waitFor(serving().cloudCode());
        QCOMPARE(answer.code.value_or(QString()), code);
        QCOMPARE(answer.expiresAt, expiresAt);
        QCOMPARE(answer.reason.value_or(QString()), reason);
        // The headers name the clinic and prove the device. They are checked in the failing rows
        // too, as the request goes out before its outcome is known.
        const auto sent = m_cloud->lastRequest("POST", "/pairing/codes");
        QVERIFY(sent);
        QCOMPARE(sent->header("x-tenant-id"), QByteArray("tenant-1"));
        QCOMPARE(sent->header("x-device-token"), QByteArray("dt-1"));
    }

    // Activation needs both parts, the clinic's identity and a device token that is not empty.
    // Each row takes away one of them.
    void cloudCodeWithoutActivationAsksNobody_data() {
        QTest::addColumn<bool>("identity");
        QTest::addColumn<QString>("token"); // "-": none stored
        QTest::newRow("no identity") << false << "dt-1";
        QTest::newRow("no token") << true << "-";
        QTest::newRow("empty token") << true << "";
    }
    void cloudCodeWithoutActivationAsksNobody() {
        QFETCH(bool, identity);
        QFETCH(QString, token);
        if (identity)
            f->makeReady();
        if (token != "-")
            f->writeState(db::stateKeys::kDeviceToken, token);
        m_services = f->open();
        // Passing true asks for a fresh code past the cache, and even that must not lead to a
        // request.
        const app::ShowCloudCode answer = test::waitFor(serving().cloudCode(true));
        QVERIFY(!answer.code);
        QCOMPARE(answer.expiresAt, 0);
        QCOMPARE(answer.reason, kNotActivatedForCode);
        QVERIFY(!test::waitFor(serving().cloudCodeForPairedTablet()));
        QCOMPARE(test::waitFor(serving().internetDevices()), QList<app::InternetDevice>());
        QCOMPARE(test::waitFor(admin().whatsappSettings("u-1")).reason, kNotActivated);
        QCOMPARE(test::waitFor(admin().testWhatsapp("u-1", "9800000000")), kNotActivated);
        QVERIFY(!test::waitFor(admin().clinicDeletion()));
        // Stays last, because it covers all the calls above: each was answered on this computer
        // without a request to the cloud.
        QVERIFY(m_cloud->requests().isEmpty());
    }

    // Each code the handler issues has a new number, C1, C2 and so on, and the requests are
    // counted. Together they tell a cached answer, with the same number and count, from a fresh
    // one.
    void cloudCodeIsCachedUntilUsedOrExpired() {
        openReady();
        int issued = 0;
        m_cloud->handle("POST", "/pairing/codes", [&issued](const test::RecordedRequest&) {
            const int n = ++issued; // server thread; the test reads it only between calls
            return CloudAnswer::json(QJsonObject{{"code", QString("C%1").arg(n)}, {"expiresAt", kNow + 60'000}});
        });
        const auto codes = [this] { return int(m_cloud->requestsTo("POST", "/pairing/codes").size()); };

        QCOMPARE(test::waitFor(serving().cloudCode()).code, QString("C1"));
        QCOMPARE(test::waitFor(serving().cloudCode()).code, QString("C1"));
        QCOMPARE(codes(), 1);

        // Passing true replaces a code that is still valid, and C2 takes the place of C1 in the
        // cache.
        QCOMPARE(test::waitFor(serving().cloudCode(true)).code, QString("C2"));
        QCOMPARE(codes(), 2);

        // Handed to a tablet: the desktop gets a fresh one, although C2 has not expired.
        const std::optional<app::TabletPairingCode> tablet = test::waitFor(serving().cloudCodeForPairedTablet());
        QVERIFY(tablet);
        QCOMPARE(tablet->code, QString("C2"));
        QCOMPARE(tablet->tenantId, QString("tenant-1"));
        // The count is still 2: the tablet received the cached C2 without a new request. Handing
        // it over uses the code up, so the next call from the desktop has to fetch C3.
        QCOMPARE(codes(), 2);
        QCOMPARE(test::waitFor(serving().cloudCode()).code, QString("C3"));
        QCOMPARE(codes(), 3);

        // Expired: asked again.
        f->scheduler.advance(60'000);
        // The clock now stands exactly at C3's expiry, kNow + 60'000, and the code already counts
        // as expired at that moment. The handler gives C4 the same expiry, and it is handed out
        // all the same, because a new answer is not held back for its time.
        QCOMPARE(test::waitFor(serving().cloudCode()).code, QString("C4"));
        QCOMPARE(codes(), 4);
    }

    // ---- device lists

    void internetDevicesFromTheCloud_data() {
        cloudColumns();
        QTest::addColumn<QList<app::InternetDevice>>("expected");
        using D = app::InternetDevice;
        // Fixes drop to false for the rows that get a reply; the dropped row at the end is
        // therefore written out in full.
        auto row = [](const char* name, int status, QByteArray body, QList<D> expected) {
            QTest::newRow(name) << status << body << false << expected;
        };
        row("named and timed", 200, R"({"devices":[{"id":"c-1","name":"Front desk","pairedAt":1700000000123}]})",
            {D{"c-1", "Front desk", 1'700'000'000'123}});
        // A device without a name is shown as "Pharmacy counter" and one without a time gets 0. An
        // explicit null counts as missing.
        row("missing name and time", 200, R"({"devices":[{"id":"c-1"}]})", {D{"c-1", "Pharmacy counter", 0}});
        row("null name and time", 200, R"({"devices":[{"id":"c-1","name":null,"pairedAt":null}]})",
            {D{"c-1", "Pharmacy counter", 0}});
        row("fractional time", 200, R"({"devices":[{"id":"c-1","name":"A","pairedAt":12.9}]})", {D{"c-1", "A", 12}});
        // Of the five elements only the last has an id that is text, so the other four are passed
        // over and the list still counts.
        row("elements without a text id skipped", 200, R"({"devices":[5,"x",{"id":7},{"name":"B"},{"id":"c-2"}]})",
            {D{"c-2", "Pharmacy counter", 0}});
        // Unlike a bad id, a name or time of the wrong type discards the whole list: c-1 is well
        // formed and is lost with c-2.
        row("name of the wrong type", 200, R"({"devices":[{"id":"c-1"},{"id":"c-2","name":5}]})", {});
        row("time of the wrong type", 200, R"({"devices":[{"id":"c-1","pairedAt":"yesterday"}]})", {});
        row("not a list", 200, R"({"devices":{"id":"c-1"}})", {});
        row("no list", 200, R"({})", {});
        // A failure gives an empty list, so the caller cannot tell it from a clinic without
        // internet devices.
        row("error status", 500, R"({"message":"down"})", {});
        QTest::newRow("dropped") << 200 << QByteArray("{}") << true << QList<D>();
    }
    void internetDevicesFromTheCloud() {
        QFETCH(QList<app::InternetDevice>, expected);
        openReady();
        script("GET", "/pairing/devices", cloudRow());
        QCOMPARE(test::waitFor(serving().internetDevices()), expected);
    }

    void revokedDevicesAreNotAmongThePharmacies() {
        openReady();
        test::waitFor(f->db.insert(f->db.pairedDevices(), pairedDevice("dev-a", "Counter A", std::nullopt)));
        // Revoked at 50, which makes it the one device of the three that must be missing from the
        // pharmacies.
        test::waitFor(f->db.insert(f->db.pairedDevices(), pairedDevice("dev-b", "Counter B", 50)));
        test::waitFor(f->db.insert(f->db.pairedDevices(), pairedDevice("dev-c", "Counter C", std::nullopt)));
        m_cloud->answer("GET", "/pairing/devices",
                        CloudAnswer::json(QJsonObject{{"devices", QJsonArray{QJsonObject{{"id", "net-1"}}}}}));

        // The plain device list keeps the revoked row; leaving it out is the work of
        // pharmaciesPaired().
        QCOMPARE(test::waitFor(serving().pairedDevices()).size(), 3);
        const QList<app::PairedPharmacy> pharmacies = test::waitFor(serving().pharmaciesPaired());
        QStringList ids;
        for (const app::PairedPharmacy& pharmacy : pharmacies)
            ids << pharmacy.id + '=' + pharmacy.name;
        // The devices paired on the LAN come first and those from the cloud follow. net-1 was sent
        // without a name and shows the default one.
        QCOMPARE(ids, QStringList({"dev-a=Counter A", "dev-c=Counter C", "net-1=Pharmacy counter"}));
    }

    // The right is read from the account's row when the revoke runs, not from a copy taken at
    // sign-in: a right taken away meanwhile no longer revokes.
    void revokingNeedsTheRightToChangeSettingsNow() {
        openReady();
        test::waitFor(f->db.insert(f->db.pairedDevices(), pairedDevice("dev-a", "Counter A", std::nullopt)));
        test::waitFor(f->db.insert(f->db.pairedDevices(), pairedDevice("dev-b", "Counter B", std::nullopt)));
        for (const db::User& user :
             {userWithRole("u-reception", domain::Role::reception), userWithRole("u-admin", domain::Role::superAdmin),
              userWithRole("u-former", domain::Role::superAdmin)})
            test::waitFor(f->db.insert(f->db.users(), user));
        // u-former was an administrator at sign-in; the role was taken away since.
        test::waitFor(
            f->db.rawStatement(QStringLiteral("UPDATE users SET roles = '[\"DOCTOR\"]' WHERE id = 'u-former'")));

        // Three ways to lack the right: a role without it, a role taken away since, and an id with
        // no account row at all.
        for (const QString& actor :
             {QStringLiteral("u-reception"), QStringLiteral("u-former"), QStringLiteral("u-gone")}) {
            // Caught by hand instead of with a macro, because the error must also carry a message
            // that can be shown to the user.
            bool refused = false;
            try {
                test::waitFor(serving().revokeDevice("dev-a", actor));
            } catch (const app::NotAllowedError& e) {
                refused = !e.message().isEmpty();
            }
            QVERIFY2(refused, qPrintable(actor));
        }
        // Checked before the permitted revoke, which would hide a mark left by one of the refused
        // attempts.
        QVERIFY(!test::waitFor(serving().pairedDevices()).at(0).revokedAt);

        test::waitFor(serving().revokeDevice("dev-a", QStringLiteral("u-admin")));
        QList<db::ClinicalAuditLog> revoked;
        for (const db::ClinicalAuditLog& row : f->auditRows()) {
            if (row.action == "device.revoked")
                revoked << row;
        }
        // Exactly one row, although four revokes were asked for: the three refused ones must not
        // be recorded as revocations.
        QCOMPARE(revoked.size(), 1);
        QCOMPARE(revoked[0].actorUserId, std::optional<QString>("u-admin"));
        QCOMPARE(revoked[0].entity, std::optional<QString>("device"));
        QCOMPARE(revoked[0].entityId, std::optional<QString>("dev-a"));
    }

    void thePairingPromptEndsForGood() {
        f->makeReady();
        f->writeState(db::stateKeys::kOnboardingPairingPending, "yes");
        m_services = f->open();
        QVERIFY(services().pairingPending());
        test::waitFor(services().clearPairingPrompt());
        QVERIFY(!services().pairingPending());
        QCOMPARE(f->readState(db::stateKeys::kOnboardingPairingPending), QString("no"));
        // Dropping the composition and opening another shows that the answer comes from the stored
        // "no" and not from a value kept in memory.
        m_services.reset();
        m_services = f->open();
        QVERIFY(!services().pairingPending());
    }

    // ---- WhatsApp and deletion

    void whatsappSettingsReadAndSaved() {
        openReady();
        m_cloud->answer("GET", "/clinic/whatsapp",
                        CloudAnswer::json(QJsonObject{{"enabled", false}, {"senderName", "Sunrise"}}));
        // Without a change the call reads with GET; with one, as below, it saves with PUT. Both
        // carry the id of the user who acts.
        const app::WhatsappAnswer read = test::waitFor(admin().whatsappSettings("u-7"));
        QVERIFY(!read.reason);
        QCOMPARE(read.view->value("senderName").toString(), QString("Sunrise"));
        const auto get = m_cloud->lastRequest("GET", "/clinic/whatsapp");
        QCOMPARE(get->header("x-tenant-id"), QByteArray("tenant-1"));
        QCOMPARE(get->header("x-device-token"), QByteArray("dt-1"));
        QCOMPARE(get->header("x-actor-user-id"), QByteArray("u-7"));

        const QJsonObject change{{"enabled", true}, {"reminderHour", 9}};
        // The cloud echoes what it was sent, so the saved view equals the change only if the body
        // went out whole and the reply came back as the new view.
        m_cloud->handle("PUT", "/clinic/whatsapp",
                        [](const test::RecordedRequest& r) { return CloudAnswer::json(r.json(), 200); });
        const app::WhatsappAnswer saved = test::waitFor(admin().whatsappSettings("u-7", change));
        QVERIFY(!saved.reason);
        QCOMPARE(*saved.view, change);
        const auto put = m_cloud->lastRequest("PUT", "/clinic/whatsapp");
        QCOMPARE(put->json(), change);
        QCOMPARE(put->header("x-actor-user-id"), QByteArray("u-7"));
        QCOMPARE(put->header("x-device-token"), QByteArray("dt-1"));
    }

    void whatsappFailuresAreSentences_data() {
        cloudColumns();
        QTest::addColumn<QString>("settingsReason");
        QTest::addColumn<QString>("testReason");
        // The QByteArray around the body is needed, since a bare literal in a streamed row becomes
        // a QString and Qt Test rejects it for this column.
        QTest::newRow("refused with a message")
            << 422 << QByteArray(R"({"message":"That number cannot receive messages."})") << false
            << "That number cannot receive messages."
            << "That number cannot receive messages.";
        QTest::newRow("no network") << 200 << QByteArray("{}") << true << kSettingsOffline << kTestOffline;
        // This body is valid JSON but a list, not an object, so it cannot be taken as an answer
        // although the status is 200.
        QTest::newRow("unreadable reply")
            << 200 << QByteArray("[1,2]") << false << kDidNotGoThrough << kDidNotGoThrough;
    }
    void whatsappFailuresAreSentences() {
        QFETCH(QString, settingsReason);
        QFETCH(QString, testReason);
        openReady();
        const Cloud cloud = cloudRow();
        script("GET", "/clinic/whatsapp", cloud);
        // Reading and saving are given the same failure, because both must end in the same
        // sentence and without a view.
        script("PUT", "/clinic/whatsapp", cloud);
        script("POST", "/clinic/whatsapp/test", cloud);
        const app::WhatsappAnswer read = test::waitFor(admin().whatsappSettings("u-1"));
        QCOMPARE(read.reason, settingsReason);
        QVERIFY(!read.view);
        const app::WhatsappAnswer saved = test::waitFor(admin().whatsappSettings("u-1", QJsonObject{{"a", 1}}));
        QCOMPARE(saved.reason, settingsReason);
        QCOMPARE(test::waitFor(admin().testWhatsapp("u-1", "9800000000")), testReason);
    }

    void aTestMessageGoesToTheMobile() {
        openReady();
        // The stand-in sends no WhatsApp message; WhatsApp accepting the test is scripted.
        m_cloud->answer("POST", "/clinic/whatsapp/test", CloudAnswer::json(QJsonObject{}));
        // An empty result means success; any text would be the reason for a failure.
        QCOMPARE(test::waitFor(admin().testWhatsapp("u-1", "9800000001")), std::optional<QString>());
        const auto sent = m_cloud->lastRequest("POST", "/clinic/whatsapp/test");
        QVERIFY(sent);
        QCOMPARE(sent->json().value("mobile").toString(), QString("9800000001"));
        QCOMPARE(sent->header("x-actor-user-id"), QByteArray("u-1"));
    }

    void clinicDeletionForAnActivatedClinic() {
        openReady();
        std::unique_ptr<services::ClinicDeletion> deletion = test::waitFor(admin().clinicDeletion());
        QVERIFY(deletion);
        QVERIFY(test::waitFor(deletion->backupOffered()));
        QCOMPARE(m_cloud->lastRequest("POST", "/clinic/delete/options")->header("x-device-token"), QByteArray("dt-1"));
        // A static function, so it needs no open composition. Only the end of the path is
        // compared, as the part before it depends on the machine.
        const QString folder = test::waitFor(CloudAdmin::clinicArchiveFolder());
        QVERIFY(folder.endsWith("/Quorvanta backups"));
    }

    // The deletion empties this computer through the composition it came from, and only
    // while that composition lives: once it was dropped, the deleted clinic's file is left
    // to the composition that follows.
    void theDeletionWipesOnlyWhileItsCompositionLives_data() {
        QTest::addColumn<bool>("dropped");
        QTest::newRow("composition alive") << false;
        QTest::newRow("composition dropped") << true;
    }
    void theDeletionWipesOnlyWhileItsCompositionLives() {
        QFETCH(bool, dropped);
        openReady();
        // Puts one row into the outbox, so that the wipe has something to remove and the count
        // below can show whether it did.
        f->queueChange("p-1");
        m_cloud->answer("POST", "/clinic/delete", CloudAnswer::json(QJsonObject{}));
        std::unique_ptr<services::ClinicDeletion> deletion = test::waitFor(admin().clinicDeletion());
        QVERIFY(deletion);
        if (dropped) {
            // Pending network work is settled while the composition still exists. The deletion
            // object is held by the test and outlives it.
            f->settleNetwork();
            m_services.reset();
        }
        const services::DeletionResult result = test::waitFor(deletion->deleteClinic(
            services::AuditContext{.actorUserId = "u-1", .device = std::nullopt}, "123456", test::kClinic.code, false));
        QVERIFY(m_cloud->lastRequest("POST", "/clinic/delete"));
        // The cloud deletes the clinic in both rows; what differs is whether this computer is
        // emptied.
        QVERIFY2(result.deleted, qPrintable(result.reason.value_or(QString())));
        if (!dropped)
            QVERIFY(m_services->computerWipe().began());
        // Opens its own store on the fixture's database, because in the dropped row no composition
        // is left to ask.
        db::DeviceStateStore store(f->db, [] { return qint64(1); });
        // With the composition alive, the identity and the key are gone and the outbox holds 0
        // rows. With it dropped, all three remain and the outbox still holds its 1 row.
        QCOMPARE(test::waitFor(store.identity()).has_value(), dropped);
        QCOMPARE(test::waitFor(f->db.count(f->db.outbox())), dropped ? 1 : 0);
        QCOMPARE(test::waitFor(f->keyStore->read(test::kClinic.tenantId)).has_value(), dropped);
    }

    // A call whose administration goes while it reads the device token ends there: its caller
    // learns of it as a cut, not as an answer about the clinic, and nothing reaches the cloud.
    void aCallWhoseAdministrationGoesIsCut_data() {
        QTest::addColumn<QString>("call");
        QTest::newRow("WhatsApp settings") << "settings";
        QTest::newRow("test message") << "test";
        QTest::newRow("clinic deletion") << "deletion";
    }
    void aCallWhoseAdministrationGoesIsCut() {
        QFETCH(QString, call);
        openReady();
        // No cloud client: a call that went on past the read would use it.
        auto* admin = new CloudAdmin({.db = &f->db,
                                      .cloud = nullptr,
                                      .tenantId = test::kClinic.tenantId,
                                      .clinicCode = test::kClinic.code,
                                      .cloudUrl = m_cloud->baseUrl(),
                                      .network = &f->network});
        // The call is the argument, so it has already begun when the body runs and deletes the
        // administration under it. Waiting for the result comes after that, and must throw. The
        // bare pointer lets the test choose this exact moment.
        const auto goneBeforeItsAnswer = [admin](auto asking) {
            delete admin;
            QVERIFY_THROWS_EXCEPTION(async::RequestCut, test::waitFor(std::move(asking)));
        };
        // One branch runs for each row, as the administration is gone after the first call.
        if (call == QStringLiteral("settings"))
            goneBeforeItsAnswer(admin->whatsappSettings("u-1", QJsonObject{{"enabled", true}}));
        else if (call == QStringLiteral("test"))
            goneBeforeItsAnswer(admin->testWhatsapp("u-1", "9800000000"));
        else
            goneBeforeItsAnswer(admin->clinicDeletion());
        // Other requests are allowed; what must not appear is a path below /clinic/, where the
        // settings, the test message and the deletion go.
        for (const auto& request : m_cloud->requests())
            QVERIFY2(!request.path.startsWith("/clinic/"), request.path.constData());
    }
};

// Provides main() for this test program. The moc file is included after it because a class with
// Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(LanServingTest)
#include "test_lan_serving.moc"
