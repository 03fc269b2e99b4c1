// The local cloud program as scripts/run starts it: a real process on a free loopback port
// with its own data home, driven over HTTP. Onboarding with the code taken from its log,
// device tokens, clinics kept apart, state kept across a restart, the refusals, a WhatsApp
// test refused saying why nothing was sent, and the application's own onboarding client
// against it.

#include "db/database.h"
#include "db/device_state_store.h"
#include "db/state_keys.h"
#include "keystore/memory_clinical_keys.h"
#include "support/test_support.h"
#include "sync/api_client.h"
#include "sync/setup_service.h"

#include <httplib.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

#include <memory>

namespace {

struct Reply {
    int status = 0;
    QJsonObject json;
    QByteArray body;
};

using Headers = QList<QPair<QByteArray, QByteArray>>;

// One running local cloud over a data home that outlives it, so that it can be restarted.
class LocalCloud {
public:
    explicit LocalCloud(QString dataHome)
        : m_dataHome(std::move(dataHome)) {
        start();
    }
    ~LocalCloud() { stop(); }

    void start() {
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", m_dataHome);
        m_process->setProcessEnvironment(env);
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process->start(QStringLiteral(QV_LOCAL_CLOUD_PROGRAM), {"--port", "0"});
        if (!m_process->waitForStarted(10000))
            throw std::runtime_error("the local cloud did not start");
        static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
        QByteArray seen;
        while (m_port == 0) {
            if (!m_process->canReadLine() && !m_process->waitForReadyRead(30000))
                throw std::runtime_error("the local cloud did not say where it listens: " + seen.toStdString());
            while (m_process->canReadLine()) {
                const QByteArray line = m_process->readLine();
                seen += line;
                const auto match = listening.match(QString::fromUtf8(line));
                if (match.hasMatch())
                    m_port = match.captured(1).toInt();
            }
        }
    }
    void stop() {
        if (!m_process)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(20000))
            m_process->kill();
        m_process->waitForFinished(5000);
        m_process.reset();
        m_port = 0;
    }
    void restart() {
        stop();
        start();
    }
    int port() const { return m_port; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QString folder() const { return m_dataHome + QStringLiteral("/quorvanta-local-cloud"); }

    Reply call(const QByteArray& method, const QByteArray& path, const QByteArray& body = {},
               const Headers& headers = {}) const {
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(30);
        httplib::Headers sent;
        for (const auto& [name, value] : headers)
            sent.emplace(name.toStdString(), value.toStdString());
        httplib::Result result = method == "GET" ? client.Get(path.toStdString(), sent)
                                 : method == "PUT"
                                     ? client.Put(path.toStdString(), sent, body.toStdString(), "application/json")
                                     : client.Post(path.toStdString(), sent, body.toStdString(), "application/json");
        if (!result)
            throw std::runtime_error("no answer from the local cloud for " + path.toStdString());
        Reply reply;
        reply.status = result->status;
        reply.body = QByteArray::fromStdString(result->body);
        reply.json = QJsonDocument::fromJson(reply.body).object();
        return reply;
    }
    Reply post(const QByteArray& path, const QJsonObject& body, const Headers& headers = {}) const {
        return call("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact), headers);
    }

    // The last code "e-mailed" to the address, read from the log beside the state.
    QString lastCodeFor(const QString& email) const {
        QFile log(folder() + QStringLiteral("/codes.log"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        QString code;
        const QRegularExpression line(QStringLiteral("code for %1: (\\d{6})$").arg(QRegularExpression::escape(email)));
        for (const QByteArray& text : log.readAll().split('\n')) {
            const auto match = line.match(QString::fromUtf8(text));
            if (match.hasMatch())
                code = match.captured(1);
        }
        return code;
    }

private:
    QString m_dataHome;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
};

struct Device {
    QString tenantId;
    QString token;
    QJsonObject keys;
    Headers headers() const { return {{"x-tenant-id", tenantId.toUtf8()}, {"x-device-token", token.toUtf8()}}; }
};

void checkErrorForm(const Reply& reply, int status) {
    QCOMPARE(reply.status, status);
    QVERIFY2(reply.json.value("error").isString() && !reply.json.value("error").toString().isEmpty(), reply.body);
    QVERIFY2(reply.json.value("message").isString() && !reply.json.value("message").toString().isEmpty(), reply.body);
}

// Verifies the last code sent to the address and activates one device.
Device activateWithCode(const LocalCloud& cloud, const QString& tenantId, const QString& email) {
    const QString code = cloud.lastCodeFor(email);
    if (code.isEmpty())
        throw std::runtime_error("no code was logged for " + email.toStdString());
    const Reply verified = cloud.post("/verify", {{"tenantId", tenantId}, {"code", code}});
    if (verified.status != 200)
        throw std::runtime_error("verify refused: " + verified.body.toStdString());
    const Reply activated = cloud.post(
        "/activate",
        {{"tenantId", tenantId}, {"deviceFingerprint", "dev-test"}, {"os", "windows"}, {"appVersion", "2.1.72"}});
    if (activated.status != 200)
        throw std::runtime_error("activate refused: " + activated.body.toStdString());
    return {tenantId, activated.json.value("deviceToken").toString(), activated.json.value("fieldKeys").toObject()};
}

// Registers a clinic and activates its first device.
Device newClinic(const LocalCloud& cloud, const QString& name, const QString& email) {
    const Reply registered = cloud.post("/register", {{"clinicName", name}, {"superAdminEmail", email}});
    if (registered.status != 200)
        throw std::runtime_error("register refused: " + registered.body.toStdString());
    return activateWithCode(cloud, registered.json.value("tenantId").toString(), email);
}

// Rejoins a clinic by its e-mail and activates another device.
Device rejoin(const LocalCloud& cloud, const QString& email) {
    const Reply found = cloud.post("/rejoin", {{"superAdminEmail", email}});
    if (found.status != 200)
        throw std::runtime_error("rejoin refused: " + found.body.toStdString());
    return activateWithCode(cloud, found.json.value("tenantId").toString(), email);
}

QJsonObject change(const QString& entity, const QString& id) {
    return {{"entity", entity}, {"id", id}, {"updatedAt", qint64(1700000000000)}, {"row", QJsonObject{{"id", id}}}};
}

QStringList idsOf(const Reply& page) {
    QStringList ids;
    for (const auto& value : page.json.value("changes").toArray())
        ids << value.toObject().value("id").toString();
    return ids;
}

} // namespace

class LocalCloudTest : public QObject {
    Q_OBJECT

private slots:
    void onboardingChecksCodesAndRejoinGetsTheSameKeys() {
        qv::test::TempFolder home;
        LocalCloud cloud(home.file("data"));
        QCOMPARE(cloud.call("GET", "/health").json.value("status").toString(), QStringLiteral("ok"));
        QCOMPARE(cloud.call("GET", "/downloads.json").body.trimmed(), QByteArray("[]"));

        // An address with no established clinic is unknown to rejoin, which is how the
        // application decides that registering is allowed.
        checkErrorForm(cloud.post("/rejoin", {{"superAdminEmail", "desk@sunrise.in"}}), 404);

        const Reply registered =
            cloud.post("/register", {{"clinicName", "Sunrise Clinic"}, {"superAdminEmail", "Desk@Sunrise.in"}});
        QCOMPARE(registered.status, 200);
        const QString tenantId = registered.json.value("tenantId").toString();
        QVERIFY(!tenantId.isEmpty());
        QVERIFY(QRegularExpression("^[A-Z]{2,6}$").match(registered.json.value("clinicCode").toString()).hasMatch());
        const QString code = cloud.lastCodeFor("desk@sunrise.in");
        QVERIFY2(!code.isEmpty(), "the registration code was not logged");

        const QString wrong = code == "000000" ? "111111" : "000000";
        checkErrorForm(cloud.post("/verify", {{"tenantId", tenantId}, {"code", wrong}}), 400);
        checkErrorForm(cloud.post("/verify", {{"tenantId", tenantId}, {"code", "12345"}}), 400);
        // Activation is refused before the code is verified.
        checkErrorForm(cloud.post("/activate", {{"tenantId", tenantId}, {"deviceFingerprint", "dev-a"}}), 403);
        QCOMPARE(cloud.post("/verify", {{"tenantId", tenantId}, {"code", code}}).status, 200);
        const Reply activated = cloud.post("/activate", {{"tenantId", tenantId}, {"deviceFingerprint", "dev-a"}});
        QCOMPARE(activated.status, 200);
        const QJsonObject keys = activated.json.value("fieldKeys").toObject();
        QCOMPARE(QByteArray::fromBase64(keys.value("data").toString().toLatin1()).size(), 32);
        QCOMPARE(QByteArray::fromBase64(keys.value("index").toString().toLatin1()).size(), 32);
        QVERIFY(keys.value("data") != keys.value("index"));
        const QString firstToken = activated.json.value("deviceToken").toString();
        QVERIFY(!firstToken.isEmpty());

        // A code is good once, and one verification allows one activation of a new computer;
        // the computer already activated gets the same keys again by its fingerprint alone.
        checkErrorForm(cloud.post("/verify", {{"tenantId", tenantId}, {"code", code}}), 400);
        checkErrorForm(cloud.post("/activate", {{"tenantId", tenantId}, {"deviceFingerprint", "dev-b"}}), 403);
        checkErrorForm(cloud.post("/activate", {{"tenantId", tenantId}}), 403);
        const Reply again = cloud.post("/activate", {{"tenantId", tenantId}, {"deviceFingerprint", "dev-a"}});
        QCOMPARE(again.status, 200);
        QCOMPARE(again.json.value("fieldKeys").toObject(), keys);
        // Now the address has a clinic: registering it again is refused.
        checkErrorForm(cloud.post("/register", {{"clinicName", "Other"}, {"superAdminEmail", "desk@sunrise.in"}}), 409);

        const Device second = rejoin(cloud, "desk@sunrise.in");
        QCOMPARE(second.tenantId, tenantId);
        QCOMPARE(second.keys, keys);
        QVERIFY(second.token != firstToken);

        // Nothing secret is printed beyond the codes: the keys never reach the log.
        QFile log(cloud.folder() + "/codes.log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(!log.readAll().contains(keys.value("data").toString().toLatin1()));
        QCOMPARE(int(QFile::permissions(cloud.folder()) & (QFile::ReadGroup | QFile::ReadOther)), 0);
        QCOMPARE(int(QFile::permissions(cloud.folder() + "/cloud.sqlite") & (QFile::ReadGroup | QFile::ReadOther)), 0);
    }

    void syncKeepsClinicsApartAndSurvivesARestart() {
        qv::test::TempFolder home;
        LocalCloud cloud(home.file("data"));
        const Device front = newClinic(cloud, "Sunrise Clinic", "desk@sunrise.in");
        const Device back = rejoin(cloud, "desk@sunrise.in");
        const Device other = newClinic(cloud, "Lotus Care", "desk@lotus.in");
        QVERIFY(other.tenantId != front.tenantId);
        QVERIFY(other.keys != front.keys);

        const Reply pushed = cloud.post(
            "/sync", {{"changes", QJsonArray{change("patients", "p-1"), change("visits", "v-1")}}}, front.headers());
        QCOMPARE(pushed.status, 200);
        for (const auto& outcome : pushed.json.value("outcomes").toArray())
            QCOMPARE(outcome.toObject().value("result").toString(), QStringLiteral("APPLIED"));

        const Reply pulled = cloud.call("GET", "/sync?since=0&limit=500", {}, back.headers());
        QCOMPARE(pulled.status, 200);
        QCOMPARE(idsOf(pulled), (QStringList{"p-1", "v-1"}));
        QCOMPARE(pulled.json.value("head").toInteger(), 2);
        QCOMPARE(pulled.json.value("cursor").toInteger(), 2);
        QCOMPARE(pulled.json.value("hasMore").toBool(), false);
        // Paging: one change at a time.
        const Reply firstPage = cloud.call("GET", "/sync?since=0&limit=1", {}, back.headers());
        QCOMPARE(idsOf(firstPage), QStringList{"p-1"});
        QCOMPARE(firstPage.json.value("hasMore").toBool(), true);

        // The other clinic sees none of it, and its token does not open the first clinic.
        const Reply otherPull = cloud.call("GET", "/sync?since=0&limit=500", {}, other.headers());
        QCOMPARE(otherPull.status, 200);
        QVERIFY(idsOf(otherPull).isEmpty());
        QCOMPARE(otherPull.json.value("head").toInteger(), 0);
        checkErrorForm(cloud.call("GET", "/sync?since=0&limit=500", {},
                                  {{"x-tenant-id", front.tenantId.toUtf8()}, {"x-device-token", other.token.toUtf8()}}),
                       401);

        const Headers bearer{{"x-tenant-id", front.tenantId.toUtf8()},
                             {"authorization", "Bearer " + back.token.toUtf8()}};
        const Reply summary = cloud.call("GET", "/sync/summary", {}, bearer);
        QCOMPARE(summary.status, 200);
        QCOMPARE(summary.json.value("total").toInteger(), 2);
        QCOMPARE(summary.json.value("counts").toObject().value("patients").toInteger(), 1);

        // A claim held by one counter is refused to another of the same clinic only.
        QCOMPARE(cloud.post("/billing/claim", {{"visitId", "v-1"}, {"relay", true}}, front.headers()).status, 200);
        checkErrorForm(cloud.post("/billing/claim", {{"visitId", "v-1"}, {"relay", true}}, back.headers()), 409);
        QCOMPARE(cloud.post("/billing/claim", {{"visitId", "v-1"}, {"relay", true}}, other.headers()).status, 200);

        cloud.restart();

        // Tokens, rows, claims and keys are all still there.
        QCOMPARE(idsOf(cloud.call("GET", "/sync?since=0&limit=500", {}, back.headers())), (QStringList{"p-1", "v-1"}));
        QCOMPARE(cloud.call("GET", "/billing/claims", {}, back.headers()).json.value("held").toArray(),
                 QJsonArray{"v-1"});
        const Reply more = cloud.post("/sync", {{"changes", QJsonArray{change("bills", "b-1")}}}, back.headers());
        QCOMPARE(more.status, 200);
        const Reply after = cloud.call("GET", "/sync?since=2&limit=500", {}, front.headers());
        QCOMPARE(idsOf(after), QStringList{"b-1"});
        QCOMPARE(after.json.value("changes").toArray().first().toObject().value("seq").toInteger(), 3);
        QCOMPARE(rejoin(cloud, "desk@sunrise.in").keys, front.keys);
    }

    // The WhatsApp access token is kept, but only a hint of it is ever answered: the last
    // four characters at most, none of a short token.
    void theStoredAccessTokenNeverLeaves_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("hint");
        QTest::newRow("long") << "EAAG-secret-token-7731"
                              << "••••7731";
        QTest::newRow("short") << "abc12345"
                               << "••••";
    }
    void theStoredAccessTokenNeverLeaves() {
        QFETCH(QString, token);
        QFETCH(QString, hint);
        qv::test::TempFolder home;
        LocalCloud cloud(home.file("data"));
        const Device desk = newClinic(cloud, "Sunrise Clinic", "desk@sunrise.in");
        Headers headers = desk.headers();
        headers.append(qMakePair(QByteArray("x-actor-user-id"), QByteArray("u-admin")));
        const QJsonObject change{{"enabled", true}, {"phoneNumberId", "1234"}, {"accessToken", token}};
        const Reply saved = cloud.call("PUT", "/clinic/whatsapp", QJsonDocument(change).toJson(), headers);
        QCOMPARE(saved.status, 200);
        const Reply read = cloud.call("GET", "/clinic/whatsapp", {}, headers);
        // Keeping the token: a change without one leaves the stored one (and its hint) alone.
        const Reply kept =
            cloud.call("PUT", "/clinic/whatsapp", QJsonDocument(QJsonObject{{"enabled", false}}).toJson(), headers);
        for (const Reply& reply : {saved, read, kept}) {
            QCOMPARE(reply.json.value("accessToken").toString(), hint);
            QVERIFY(!reply.body.contains(token.toUtf8()));
        }
        QCOMPARE(read.json.value("phoneNumberId").toString(), QStringLiteral("1234"));
    }

    // Nothing here reaches WhatsApp, so a test message is never answered as sent: the refusal
    // says first what the clinic's cloud service would refuse it for, then that nothing is
    // sent from here, and no message is listed as sent afterwards.
    void theWhatsAppTestIsRefusedSayingWhy_data() {
        QTest::addColumn<QJsonObject>("saved");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("sentence");
        const QJsonObject complete{{"enabled", true},
                                   {"phoneNumberId", "109876543210"},
                                   {"accessToken", "EAAG-secret-token-7731"},
                                   {"templates", QJsonObject{{"welcome", "clinic_welcome"}}}};
        const auto without = [&complete](const char* key, const QJsonValue& value) {
            QJsonObject changed = complete;
            changed.insert(QLatin1String(key), value);
            return changed;
        };
        const QString off = "No test message was sent: WhatsApp messages are switched off for this clinic.";
        QTest::newRow("nothing saved") << QJsonObject() << 409 << off;
        QTest::newRow("switched off") << without("enabled", false) << 409 << off;
        QTest::newRow("no phone number id") << without("phoneNumberId", " ") << 409
                                            << "No test message was sent: the phone number ID is not saved yet.";
        QTest::newRow("no access token") << QJsonObject{{"enabled", true},
                                                        {"phoneNumberId", "109876543210"},
                                                        {"templates", QJsonObject{{"welcome", "clinic_welcome"}}}}
                                         << 409 << "No test message was sent: the access token is not saved yet.";
        QTest::newRow("no welcome template")
            << without("templates", QJsonObject{{"token", "token_booked"}}) << 409
            << "No test message was sent: the welcome template’s name is not saved yet.";
        QTest::newRow("only the switch")
            << QJsonObject{{"enabled", true}} << 409
            << "No test message was sent: the phone number ID, the access token and the welcome template’s name are "
               "not saved yet.";
        QTest::newRow("all set") << complete << 501
                                 << "No test message was sent: this local cloud sends no WhatsApp messages.";
    }
    void theWhatsAppTestIsRefusedSayingWhy() {
        QFETCH(QJsonObject, saved);
        QFETCH(int, status);
        QFETCH(QString, sentence);
        // A clinic of its own for each case.
        const QString email = QStringLiteral("desk%1@whatsapp.in").arg(++m_clinics);
        const Device desk = newClinic(sharedCloud(), "Sunrise Clinic", email);
        Headers headers = desk.headers();
        headers.append(qMakePair(QByteArray("x-actor-user-id"), QByteArray("u-admin")));
        if (!saved.isEmpty())
            QCOMPARE(m_cloud->call("PUT", "/clinic/whatsapp", QJsonDocument(saved).toJson(), headers).status, 200);

        const Reply tested = m_cloud->post("/clinic/whatsapp/test", {{"mobile", "9847012345"}}, headers);
        checkErrorForm(tested, status);
        QCOMPARE(tested.json.value("message").toString(), sentence);
        const Reply settings = m_cloud->call("GET", "/clinic/whatsapp", {}, headers);
        QCOMPARE(settings.status, 200);
        QVERIFY2(settings.json.value("recent").toArray().isEmpty(), settings.body);
    }

    void passwordResetsAndDeletionNeedTheirEmailedCodes() {
        qv::test::TempFolder home;
        LocalCloud cloud(home.file("data"));
        const Device device = newClinic(cloud, "Sunrise Clinic", "desk@sunrise.in");
        const Device other = newClinic(cloud, "Lotus Care", "desk@lotus.in");
        const QJsonObject beat{
            {"tenantId", device.tenantId}, {"deviceFingerprint", "dev-test"}, {"deviceToken", device.token}};

        const Reply sent = cloud.post("/password/reset/email", {{"username", "Reception"}}, device.headers());
        QCOMPARE(sent.status, 200);
        QVERIFY(!sent.json.value("sentTo").toString().contains("desk@sunrise.in"));
        const QString resetCode = cloud.lastCodeFor("desk@sunrise.in");
        // Another clinic cannot claim it.
        checkErrorForm(cloud.post("/password/reset/claim", {{"code", resetCode}}, other.headers()), 400);
        const Reply claimed = cloud.post("/password/reset/claim", {{"code", resetCode}}, device.headers());
        QCOMPARE(claimed.json.value("username").toString(), QStringLiteral("reception"));
        checkErrorForm(cloud.post("/password/reset/claim", {{"code", resetCode}}, device.headers()), 400);

        // The heartbeat delivers the reset until the computer says it has applied it.
        const QJsonArray resets = cloud.post("/heartbeat", beat).json.value("passwordResets").toArray();
        QCOMPARE(resets.size(), 1);
        QCOMPARE(resets.first().toObject().value("username").toString(), QStringLiteral("reception"));
        QJsonObject collected = beat;
        collected.insert("collectedResetIds", QJsonArray{resets.first().toObject().value("id")});
        QCOMPARE(cloud.post("/heartbeat", collected).json.value("passwordResets").toArray().size(), 0);
        checkErrorForm(cloud.post("/heartbeat", {{"tenantId", device.tenantId}, {"deviceToken", other.token}}), 401);

        // Deleting the clinic needs its code and its clinic code, and ends its devices.
        QCOMPARE(cloud.post("/sync", {{"changes", QJsonArray{change("patients", "p-1")}}}, device.headers()).status,
                 200);
        QCOMPARE(cloud.post("/clinic/delete/email", {{"actorUserId", "u-1"}}, device.headers()).status, 200);
        const QString deleteCode = cloud.lastCodeFor("desk@sunrise.in");
        const QString clinicCode = "SUN";
        checkErrorForm(cloud.post("/clinic/delete",
                                  {{"actorUserId", "u-1"}, {"code", deleteCode}, {"confirmClinicCode", "XYZ"}},
                                  device.headers()),
                       400);
        const Reply deleted = cloud.post(
            "/clinic/delete",
            {{"actorUserId", "u-1"}, {"code", deleteCode}, {"confirmClinicCode", clinicCode}, {"keepBackup", true}},
            device.headers());
        QCOMPARE(deleted.status, 200);
        const QByteArray blob =
            QByteArray::fromBase64(deleted.json.value("archive").toObject().value("blob").toString().toLatin1());
        QVERIFY2(blob.contains("p-1"), blob);
        checkErrorForm(cloud.call("GET", "/sync?since=0&limit=10", {}, device.headers()), 401);
        QCOMPARE(cloud.call("GET", "/sync?since=0&limit=10", {}, other.headers()).status, 200);
        // The address is free for a new clinic.
        QCOMPARE(cloud.post("/register", {{"clinicName", "Sunrise"}, {"superAdminEmail", "desk@sunrise.in"}}).status,
                 200);
    }

    void refusalsUseTheErrorForm_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("withToken");
        QTest::addColumn<int>("status");
        QTest::newRow("body over 1 MiB") << QByteArray("POST") << QByteArray("/sync")
                                         << QByteArray(2 * 1024 * 1024, ' ') << true << 413;
        QTest::newRow("garbage body") << QByteArray("POST") << QByteArray("/register") << QByteArray("{not json")
                                      << false << 400;
        QTest::newRow("register without e-mail")
            << QByteArray("POST") << QByteArray("/register") << QByteArray(R"({"clinicName":"X"})") << false << 400;
        QTest::newRow("no device token") << QByteArray("GET") << QByteArray("/sync?since=0&limit=10") << QByteArray()
                                         << false << 401;
        QTest::newRow("pull without a cursor")
            << QByteArray("GET") << QByteArray("/sync") << QByteArray() << true << 400;
        QTest::newRow("changes not a list")
            << QByteArray("POST") << QByteArray("/sync") << QByteArray(R"({"changes":{}})") << true << 400;
        QTest::newRow("verify of an unknown clinic")
            << QByteArray("POST") << QByteArray("/verify") << QByteArray(R"({"tenantId":"t-x","code":"123456"})")
            << false << 404;
        QTest::newRow("unknown path") << QByteArray("GET") << QByteArray("/nowhere") << QByteArray() << true << 404;
    }
    void refusalsUseTheErrorForm() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(bool, withToken);
        QFETCH(int, status);
        if (m_device.tenantId.isEmpty())
            m_device = newClinic(sharedCloud(), "Sunrise Clinic", "desk@sunrise.in");
        checkErrorForm(m_cloud->call(method, path, body, withToken ? m_device.headers() : Headers{}), status);
        // The program is still answering.
        QCOMPARE(m_cloud->call("GET", "/health").status, 200);
    }

    void theApplicationsOnboardingWorksAgainstIt() {
        qv::test::TempFolder home;
        LocalCloud cloud(home.file("data"));
        qv::sync::ApiClient api(cloud.baseUrl());
        qv::db::ClinicDatabase db(home.file("clinic.sqlite"));
        qint64 now = 1'700'000'000'000;
        std::function<qint64()> clock = [&now] { return now; };
        qv::db::DeviceStateStore state(db, clock);
        qv::keystore::MemoryClinicalKeyStore keyStore;
        qv::sync::SetupService setup(db, api, state, keyStore, clock);

        qv::test::waitFor(setup.registerClinic("Sunrise Clinic", "desk@sunrise.in"), 30000);
        const QString code = cloud.lastCodeFor("desk@sunrise.in");
        QVERIFY(!code.isEmpty());
        qv::test::waitFor(setup.verifyAndActivate("secret1", "drasha", code), 120000);
        QCOMPARE(qv::test::waitFor(setup.stage()), qv::sync::SetupStage::done);

        const QString tenantId = *qv::test::waitFor(db.readState(qv::db::stateKeys::kClinicTenantId));
        const QString token = *qv::test::waitFor(db.readState(qv::db::stateKeys::kDeviceToken));
        const Device device{tenantId, token, {}};
        QCOMPARE(cloud.call("GET", "/sync?since=0&limit=500", {}, device.headers()).status, 200);
        // The keys it stored are the clinic's keys, as a rejoining computer gets them.
        const Device joined = rejoin(cloud, "desk@sunrise.in");
        QCOMPARE(keyStore.memory().values().value("quorvanta.clinical." + tenantId + ".data"),
                 joined.keys.value("data").toString());
        // A second registration of the same address is refused by the application itself.
        qv::test::TempFolder other;
        qv::db::ClinicDatabase otherDb(other.file("clinic.sqlite"));
        qv::db::DeviceStateStore otherState(otherDb, clock);
        qv::sync::SetupService otherSetup(otherDb, api, otherState, keyStore, clock);
        bool refused = false;
        try {
            qv::test::waitFor(otherSetup.registerClinic("Sunrise Again", "desk@sunrise.in"), 30000);
        } catch (const std::exception&) {
            refused = true;
        }
        QVERIFY(refused);
    }

    void cleanupTestCase() {
        m_cloud.reset();
        m_home.reset();
    }

private:
    // One program for the cases of a table, started by the first.
    LocalCloud& sharedCloud() {
        if (!m_cloud) {
            m_home = std::make_unique<qv::test::TempFolder>();
            m_cloud = std::make_unique<LocalCloud>(m_home->file("data"));
        }
        return *m_cloud;
    }

    std::unique_ptr<qv::test::TempFolder> m_home;
    int m_clinics = 0;
    std::unique_ptr<LocalCloud> m_cloud;
    Device m_device;
};

QTEST_GUILESS_MAIN(LocalCloudTest)
#include "test_local_cloud.moc"
