// The cloud client against the stand-in cloud on loopback: what each operation sends, how
// replies and error replies are read, and that every failure to reach the cloud ends as
// OfflineException by its deadline.

#include "support/fake_cloud.h"
#include "support/test_support.h"
#include "sync/api_client.h"

#include "qv/build_info.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>

using namespace std::chrono_literals;
using qv::sync::ApiClient;
using qv::sync::ApiException;
using qv::sync::CloudDevice;
using qv::sync::OfflineException;
using qv::test::CloudAnswer;
using qv::test::CloudFault;
using qv::test::FakeCloud;

namespace {

const CloudDevice kDevice{QStringLiteral("tenant-7"), QStringLiteral("token-abc")};
const QString kActor = QStringLiteral("user-42");

using Call = std::function<QCoro::Task<QJsonObject>(ApiClient&)>;

// Call has to yield a JSON object, so this wrapper awaits verify and answers with an empty one; a
// failure still reaches run as the exception verify throws. The client is held by reference across
// the wait and must outlive the task.
QCoro::Task<QJsonObject> verifyCall(ApiClient& client) {
    co_await client.verify(QStringLiteral("tenant-7"), QStringLiteral("123456"));
    co_return QJsonObject{};
}

// One table row: a call and the single request it should cause. In headers, T is the tenant id, D
// the device token and A the acting user, so "TD" demands the first two and forbids the third. A
// row without a body differs from one with an empty JSON object, which clinicDeletionOptions
// expects.
struct OperationCase {
    const char* name;
    Call call;
    QByteArray method;
    QByteArray path;
    QByteArray headers;              // which of T, D, A are sent
    std::optional<QJsonObject> body; // none: no body and no content type
};

QList<OperationCase> operationCases() {
    const QJsonObject change{{"enabled", true}, {"senderNumber", "+919800000001"}};
    return {
        {"register", [](ApiClient& c) { return c.registerClinic("Sunrise Clinic", "owner@sunrise.example"); }, "POST",
         "/register", "", QJsonObject{{"clinicName", "Sunrise Clinic"}, {"superAdminEmail", "owner@sunrise.example"}}},
        {"rejoin", [](ApiClient& c) { return c.rejoin("owner@sunrise.example"); }, "POST", "/rejoin", "",
         QJsonObject{{"superAdminEmail", "owner@sunrise.example"}}},
        {"verify", verifyCall, "POST", "/verify", "", QJsonObject{{"tenantId", "tenant-7"}, {"code", "123456"}}},
        {"activate", [](ApiClient& c) { return c.activate("tenant-7", "dev-abc"); }, "POST", "/activate", "",
         QJsonObject{{"tenantId", "tenant-7"},
                     {"deviceFingerprint", "dev-abc"},
                     {"os", "windows"},
                     {"appVersion", QString::fromUtf8(qv::kAppVersion)}}},
        {"heartbeat with resets",
         [](ApiClient& c) {
             // Two reset ids go out as the array collectedResetIds. The next row passes an empty
             // list and expects the field to be left out entirely, not sent as an empty array.
             return c.heartbeat("tenant-7", "dev-abc", "token-abc", {"r1", "r2"});
         },
         "POST", "/heartbeat", "",
         QJsonObject{{"tenantId", "tenant-7"},
                     {"deviceFingerprint", "dev-abc"},
                     {"deviceToken", "token-abc"},
                     {"collectedResetIds", QJsonArray{"r1", "r2"}}}},
        {"heartbeat without resets", [](ApiClient& c) { return c.heartbeat("tenant-7", "dev-abc", "token-abc", {}); },
         "POST", "/heartbeat", "",
         QJsonObject{{"tenantId", "tenant-7"}, {"deviceFingerprint", "dev-abc"}, {"deviceToken", "token-abc"}}},
        {"showPairingCode", [](ApiClient& c) { return c.showPairingCode(kDevice); }, "POST", "/pairing/codes", "TD",
         std::nullopt},
        {"pairedCounters", [](ApiClient& c) { return c.pairedCounters(kDevice); }, "GET", "/pairing/devices", "TD",
         std::nullopt},
        {"whatsapp", [](ApiClient& c) { return c.whatsapp(kDevice, kActor); }, "GET", "/clinic/whatsapp", "TDA",
         std::nullopt},
        {"saveWhatsapp", [change](ApiClient& c) { return c.saveWhatsapp(kDevice, kActor, change); }, "PUT",
         "/clinic/whatsapp", "TDA", change},
        {"testWhatsapp", [](ApiClient& c) { return c.testWhatsapp(kDevice, kActor, "+919800000001"); }, "POST",
         "/clinic/whatsapp/test", "TDA", QJsonObject{{"mobile", "+919800000001"}}},
        {"requestPasswordReset", [](ApiClient& c) { return c.requestPasswordReset(kDevice, "reception"); }, "POST",
         "/password/reset/email", "TD", QJsonObject{{"username", "reception"}}},
        {"claimPasswordReset", [](ApiClient& c) { return c.claimPasswordReset(kDevice, "654321"); }, "POST",
         "/password/reset/claim", "TD", QJsonObject{{"code", "654321"}}},
        {"clinicDeletionOptions", [](ApiClient& c) { return c.clinicDeletionOptions(kDevice); }, "POST",
         "/clinic/delete/options", "TD", QJsonObject{}},
        {"requestClinicDeletion", [](ApiClient& c) { return c.requestClinicDeletion(kDevice, kActor); }, "POST",
         "/clinic/delete/email", "TD", QJsonObject{{"actorUserId", kActor}}},
        {"clinicArchive", [](ApiClient& c) { return c.clinicArchive(kDevice, kActor); }, "POST", "/clinic/archive",
         "TD", QJsonObject{{"actorUserId", kActor}}},
        {"deleteClinic", [](ApiClient& c) { return c.deleteClinic(kDevice, kActor, "111222", "QV1001", true); }, "POST",
         "/clinic/delete", "TD",
         QJsonObject{
             {"actorUserId", kActor}, {"code", "111222"}, {"confirmClinicCode", "QV1001"}, {"keepBackup", true}}},
        {"deleteClinic without backup",
         [](ApiClient& c) { return c.deleteClinic(kDevice, kActor, "111222", "QV1001"); }, "POST", "/clinic/delete",
         "TD",
         QJsonObject{
             {"actorUserId", kActor}, {"code", "111222"}, {"confirmClinicCode", "QV1001"}, {"keepBackup", false}}},
    };
}

// The outcome of one call, for comparing with a table row.
struct Outcome {
    // run also sets "hang" here when its own wait times out; no row expects that value, so a call
    // that never ends fails the comparison.
    QString kind; // "ok", "api", "offline", "other"
    QJsonObject object;
    int status = 0;
    QString message;
    std::optional<qv::domain::ErrorKind> family;
    qint64 elapsedMs = 0;
};

std::optional<qv::domain::ErrorKind> familyOf(const std::exception& error) {
    const auto* family = qv::domain::errorFamilyOf(error);
    return family ? std::optional(family->errorKind()) : std::nullopt;
}

// Turns one call into plain data: the reply object on success, otherwise the kind of exception
// with its message and family. The std::exception handler has to stay last, since handlers are
// tried in order and it would take the exceptions meant for the specific ones. The status stays 0
// outside the ApiException branch.
Outcome run(const Call& call, ApiClient& client) {
    Outcome outcome;
    QElapsedTimer clock;
    clock.start();
    try {
        // 30 s lies above the client's standard default of 20 s, so an ordinary call without an
        // answer should end as offline first. The default for long operations, 300 s, lies beyond
        // this limit.
        outcome.object = qv::test::waitFor(call(client), 30000);
        outcome.kind = QStringLiteral("ok");
    } catch (const ApiException& e) {
        outcome.kind = QStringLiteral("api");
        outcome.status = e.status();
        outcome.message = e.message();
        outcome.family = familyOf(e);
    } catch (const OfflineException& e) {
        outcome.kind = QStringLiteral("offline");
        outcome.message = e.message();
        outcome.family = familyOf(e);
    } catch (const qv::test::WaitTimeout&) {
        outcome.kind = QStringLiteral("hang");
    } catch (const std::exception& e) {
        outcome.kind = QStringLiteral("other");
        outcome.message = QString::fromUtf8(e.what());
        outcome.family = familyOf(e);
    }
    outcome.elapsedMs = clock.elapsed();
    return outcome;
}

Call pairedCounters() {
    return [](ApiClient& c) { return c.pairedCounters(kDevice); };
}

// A self-signed certificate for 127.0.0.1 and its key, made fresh for the test.
std::pair<QSslCertificate, QSslKey> selfSignedCertificate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // The field holds the version minus one, so 2 makes an X.509 v3 certificate, which the
    // extension added below requires.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, so that the dates give no cause for rejection and
    // only the missing trust remains.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    // The client connects by address, which is matched against an IP entry rather than a DNS name.
    // X509_add_ext stores a copy, so the extension is still freed here.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());

    BIO* certBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certBio, cert);
    BIO* keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer. QByteArray copies those
    // bytes, so both reads must happen before the BIOs are freed, and the results stay valid
    // afterwards.
    auto read = [](BIO* bio) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        return QByteArray(data, static_cast<qsizetype>(size));
    };
    const QSslCertificate certificate(read(certBio), QSsl::Pem);
    const QSslKey privateKey(read(keyBio), QSsl::Ec, QSsl::Pem);
    BIO_free(certBio);
    BIO_free(keyBio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return {certificate, privateKey};
}

} // namespace

class TestApiClient : public QObject {
    Q_OBJECT

private slots:
    void operationsSendWhatTheCloudExpects_data();
    void operationsSendWhatTheCloudExpects();
    void repliesAreRead_data();
    void repliesAreRead();
    void errorsSayTheirFamily_data();
    void errorsSayTheirFamily();
    void unreachableCloudIsOffline_data();
    void unreachableCloudIsOffline();
    void untrustedCertificateIsOffline();
    void archiveAndDeletionWaitLonger();
    void defaults();
    void integersAreRangeChecked_data();
    void integersAreRangeChecked();
};

void TestApiClient::operationsSendWhatTheCloudExpects_data() {
    QTest::addColumn<int>("index");
    const auto cases = operationCases();
    for (int i = 0; i < cases.size(); ++i)
        QTest::newRow(cases[i].name) << i;
}

void TestApiClient::operationsSendWhatTheCloudExpects() {
    QFETCH(int, index);
    const OperationCase c = operationCases().at(index);
    FakeCloud cloud;
    ApiClient client(cloud.baseUrl());
    if (c.path == "/rejoin") {
        // The stand-in knows only e-mail addresses registered with it.
        QCOMPARE(run(operationCases().first().call, client).kind, QStringLiteral("ok"));
        // Registration was itself a request; dropping it lets the count of exactly one below hold
        // for rejoin too.
        cloud.clearRequests();
    }
    // The stand-in sends no WhatsApp message and says so; here WhatsApp's acceptance is the answer.
    if (c.path == "/clinic/whatsapp/test")
        cloud.answer("POST", "/clinic/whatsapp/test", CloudAnswer::json(QJsonObject{}));

    const Outcome outcome = run(c.call, client);
    QCOMPARE(outcome.kind, QStringLiteral("ok"));

    const auto requests = cloud.requests();
    QCOMPARE(requests.size(), 1);
    const auto& request = requests.first();
    QCOMPARE(request.method, c.method);
    QCOMPARE(request.path, c.path);
    QCOMPARE(request.query, QByteArray());

    // Checks both directions: a letter in the row demands the header with the exact value, a
    // missing letter demands its absence. For pairedCounters, "TD", an x-actor-user-id header
    // would fail the test. A failing check leaves only this lambda, so the headers after it are
    // still compared.
    const auto expectHeader = [&](char letter, const QByteArray& name, const QString& value) {
        if (c.headers.contains(letter)) {
            QVERIFY2(request.hasHeader(name), name.constData());
            QCOMPARE(request.header(name), value.toUtf8());
        } else {
            QVERIFY2(!request.hasHeader(name), name.constData());
        }
    };
    expectHeader('T', "x-tenant-id", kDevice.tenantId);
    expectHeader('D', "x-device-token", kDevice.deviceToken);
    expectHeader('A', "x-actor-user-id", kActor);
    QVERIFY(!request.hasHeader("x-device-name"));
    QVERIFY(!request.hasHeader("authorization"));

    if (c.body) {
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        QCOMPARE(QJsonDocument::fromJson(request.body).object(), *c.body);
        // object() of an unparseable body is empty as well, so where a row expects an empty object
        // the comparison above can't tell the two apart; this check does.
        QVERIFY(QJsonDocument::fromJson(request.body).isObject());
    } else {
        QVERIFY(!request.hasHeader("content-type"));
        QCOMPARE(request.body, QByteArray());
    }
}

// errorStatus counts only in "api" rows and is 0 elsewhere. In an "ok" row an empty message means
// the reply has to be an empty object; in an "other" row only the kind is compared.
void TestApiClient::repliesAreRead_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("errorStatus");
    QTest::addColumn<QString>("message"); // the error's message, or the reply's "name"

    const QString none = QStringLiteral("That did not go through.");
    QTest::newRow("404 empty") << 404 << QByteArray() << QByteArray() << "api" << 404 << none;
    QTest::newRow("409 error and message")
        << 409 << QByteArray(R"({"error":"X","message":"Y"})") << QByteArray("application/json") << "api" << 409 << "Y";
    QTest::newRow("500 without message") << 500 << QByteArray(R"({"error":"BOOM"})") << QByteArray("application/json")
                                         << "api" << 500 << none;
    QTest::newRow("400 message null") << 400 << QByteArray(R"({"message":null})") << QByteArray("application/json")
                                      << "api" << 400 << none;
    // Byte E9 is é in Latin-1 but malformed here as UTF-8, so the row passes only when the named
    // charset is applied to error bodies too.
    QTest::newRow("message in Latin-1") << 422 << QByteArray("{\"message\":\"Caf\xe9 closed\"}")
                                        << QByteArray("application/json; charset=ISO-8859-1") << "api" << 422
                                        << QString::fromUtf8("Café closed");
    QTest::newRow("204 empty") << 204 << QByteArray() << QByteArray() << "ok" << 0 << QString();
    QTest::newRow("UTF-8 without charset") << 200 << QByteArray("{\"name\":\"Caf\xc3\xa9\"}")
                                           << QByteArray("application/json") << "ok" << 0 << QString::fromUtf8("Café");
    QTest::newRow("Latin-1 named") << 200 << QByteArray("{\"name\":\"Caf\xe9\"}")
                                   << QByteArray("application/json; charset=latin1") << "ok" << 0
                                   << QString::fromUtf8("Café");
    QTest::newRow("quoted charset") << 200 << QByteArray("{\"name\":\"Caf\xc3\xa9\"}")
                                    << QByteArray("application/json; charset=\"UTF-8\"") << "ok" << 0
                                    << QString::fromUtf8("Café");
    // QString keeps UTF-16 units in the machine's byte order, so its memory serves as a UTF-16LE
    // body on a little-endian machine. The text has 15 units, hence size() * 2 = 30 bytes.
    const QString utf16Text = QString::fromUtf8("{\"name\":\"Café\"}");
    QTest::newRow("UTF-16LE named") << 200
                                    << QByteArray(reinterpret_cast<const char*>(utf16Text.utf16()),
                                                  utf16Text.size() * 2)
                                    << QByteArray("application/json; charset=utf-16le") << "ok" << 0
                                    << QString::fromUtf8("Café");
    // Without a charset the media type decides: application/json above is read as UTF-8,
    // text/plain as Latin-1. The bytes C3 A9 therefore become the two characters Ã and © here
    // instead of é.
    QTest::newRow("text/plain is Latin-1") << 200 << QByteArray("{\"name\":\"Caf\xc3\xa9\"}")
                                           << QByteArray("text/plain") << "ok" << 0 << QString::fromUtf8("CafÃ©");
    QTest::newRow("unknown charset is Latin-1")
        << 200 << QByteArray("{\"name\":\"Caf\xe9\"}") << QByteArray("application/json; charset=klingon") << "ok" << 0
        << QString::fromUtf8("Café");
    // A message of the wrong type makes the reply malformed, so the result is neither "api" nor
    // the fallback text, despite the status 400. Null above is different: it counts as no message.
    QTest::newRow("message is a number") << 400 << QByteArray(R"({"message":5})") << QByteArray("application/json")
                                         << "other" << 0 << QString();
    QTest::newRow("message is a list") << 400 << QByteArray(R"({"message":["a"]})") << QByteArray("application/json")
                                       << "other" << 0 << QString();
    QTest::newRow("error is a number") << 409 << QByteArray(R"({"error":7,"message":"Y"})")
                                       << QByteArray("application/json") << "other" << 0 << QString();
    QTest::newRow("error body not JSON") << 502 << QByteArray("<html>Bad gateway</html>") << QByteArray("text/html")
                                         << "other" << 0 << QString();
    QTest::newRow("success body not JSON")
        << 200 << QByteArray("ok") << QByteArray("text/plain") << "other" << 0 << QString();
    QTest::newRow("success body a list") << 200 << QByteArray("[1,2]") << QByteArray("application/json") << "other" << 0
                                         << QString();
}

void TestApiClient::repliesAreRead() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(QString, kind);
    QFETCH(int, errorStatus);
    QFETCH(QString, message);

    FakeCloud cloud;
    cloud.answer("GET", "/pairing/devices", CloudAnswer{status, body, contentType});
    ApiClient client(cloud.baseUrl());
    const Outcome outcome = run(pairedCounters(), client);

    QCOMPARE(outcome.kind, kind);
    if (kind == QLatin1String("api")) {
        QCOMPARE(outcome.status, errorStatus);
        QCOMPARE(outcome.message, message);
    } else if (kind == QLatin1String("ok") && !message.isEmpty()) {
        QCOMPARE(outcome.object.value("name").toString(), message);
    } else if (kind == QLatin1String("ok")) {
        QCOMPARE(outcome.object, QJsonObject());
    }
}

void TestApiClient::errorsSayTheirFamily_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("family");
    using qv::domain::ErrorKind;
    // An empty body still gives a family, since it comes from the status: 401 and 403 have their
    // own, 409 and 500 share Remote.
    QTest::newRow("401 wants a fresh sign-in") << 401 << QByteArray() << int(ErrorKind::Unauthorized);
    QTest::newRow("403 refuses the account") << 403 << QByteArray() << int(ErrorKind::Forbidden);
    QTest::newRow("409 is the cloud's refusal") << 409 << QByteArray() << int(ErrorKind::Remote);
    QTest::newRow("500 is the cloud's refusal") << 500 << QByteArray() << int(ErrorKind::Remote);
    // The malformed body wins over the status: a 400 with a numeric message is Format, not Remote.
    QTest::newRow("malformed reply") << 400 << QByteArray(R"({"message":1})") << int(ErrorKind::Format);
}

void TestApiClient::errorsSayTheirFamily() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, family);
    FakeCloud cloud;
    cloud.answer("GET", "/pairing/devices", CloudAnswer{status, body, "application/json"});
    ApiClient client(cloud.baseUrl());
    const Outcome outcome = run(pairedCounters(), client);
    QVERIFY(outcome.family.has_value());
    QCOMPARE(int(*outcome.family), family);
}

// waitsForDeadline marks the failures that only the client's own time limit can end. A refused or
// dropped connection is reported by the network itself, so those rows get no lower time bound.
void TestApiClient::unreachableCloudIsOffline_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("waitsForDeadline");
    QTest::newRow("closed port") << "closed" << false;
    QTest::newRow("dropped connection") << "drop" << false;
    QTest::newRow("reply delayed past deadline") << "delay" << true;
    QTest::newRow("body trickled past deadline") << "trickle" << true;
}

void TestApiClient::unreachableCloudIsOffline() {
    QFETCH(QString, failure);
    QFETCH(bool, waitsForDeadline);
    // The standard deadline given to the client. It has to stay well under the 10 s delay set
    // below, or the delayed reply could arrive in time.
    constexpr auto kBound = 400ms;

    FakeCloud cloud;
    QString baseUrl = cloud.baseUrl();
    if (failure == QLatin1String("closed")) {
        // Listening for a moment finds a free port; closing it again leaves an address that
        // refuses connections. The port is read before close(), after which serverPort() is 0.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
        probe.close();
    } else if (failure == QLatin1String("drop")) {
        cloud.fault("GET", "/pairing/devices", CloudFault::dropped());
    } else if (failure == QLatin1String("delay")) {
        cloud.fault("GET", "/pairing/devices", CloudFault::delayed(10s));
    } else {
        // Headers at once, then one byte of the body every 100 ms: never idle, never done.
        cloud.fault("GET", "/pairing/devices", CloudFault::trickled(100ms));
    }

    ApiClient client(baseUrl, nullptr, {kBound, 10s});
    const Outcome outcome = run(pairedCounters(), client);
    QCOMPARE(outcome.kind, QStringLiteral("offline"));
    QCOMPARE(outcome.message, QString::fromUtf8("Could not reach Vostrel. Check this computer’s internet connection."));
    QCOMPARE(outcome.family, std::optional(qv::domain::ErrorKind::Network));
    // The lower bound shows that the deadline ended the wait: 400 - 20 = 380 ms, the 20 ms
    // allowing for coarse timers.
    if (waitsForDeadline)
        QVERIFY2(outcome.elapsedMs >= kBound.count() - 20, qPrintable(QString::number(outcome.elapsedMs)));
    // Under 400 + 6000 = 6400 ms: roomy for a slow machine, yet short of the 10 s delay, so a
    // client that waited for the late reply fails.
    QVERIFY2(outcome.elapsedMs < kBound.count() + 6000, qPrintable(QString::number(outcome.elapsedMs)));
    if (failure != QLatin1String("closed"))
        QVERIFY(!cloud.requestsTo("GET", "/pairing/devices").isEmpty());

    // Stopping the stand-in ends its waits at once.
    QElapsedTimer stopping;
    stopping.start();
    cloud.stop();
    QVERIFY2(stopping.elapsed() < 3000, qPrintable(QString::number(stopping.elapsed())));
}

void TestApiClient::untrustedCertificateIsOffline() {
    const auto [certificate, key] = selfSignedCertificate();
    QVERIFY(!certificate.isNull());
    QVERIFY(!key.isNull());
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    QSslServer server;
    server.setSslConfiguration(configuration);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // A failed connection would also read as offline; the counter proves the client got as far as
    // the TLS handshake.
    int handshakes = 0;
    connect(&server, &QSslServer::startedEncryptionHandshake, this, [&handshakes] { ++handshakes; });

    ApiClient client(QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort()), nullptr, {5s, 5s});
    const Outcome outcome = run(pairedCounters(), client);
    QCOMPARE(outcome.kind, QStringLiteral("offline"));
    // Below the 5 s limits, so the result comes from the refused certificate and not from a
    // deadline.
    QVERIFY2(outcome.elapsedMs < 4000, qPrintable(QString::number(outcome.elapsedMs)));
    QVERIFY(handshakes >= 1);
}

void TestApiClient::archiveAndDeletionWaitLonger() {
    FakeCloud cloud;
    // The 600 ms delay lies between the two limits of the client, 200 ms and 10 s. An operation on
    // the long limit therefore gets its answer, while one on the standard limit gives up first.
    for (const QByteArray path : {"/clinic/archive", "/clinic/delete", "/clinic/delete/email"})
        cloud.fault("POST", path, CloudFault::delayed(600ms));
    ApiClient client(cloud.baseUrl(), nullptr, {200ms, 10s});

    const Outcome archive = run([](ApiClient& c) { return c.clinicArchive(kDevice, kActor); }, client);
    QCOMPARE(archive.kind, QStringLiteral("ok"));
    QVERIFY(archive.object.value("archive").toObject().value("blob").isString());
    const Outcome deletion =
        run([](ApiClient& c) { return c.deleteClinic(kDevice, kActor, "111222", "QV1001", true); }, client);
    QCOMPARE(deletion.kind, QStringLiteral("ok"));
    QVERIFY(deletion.object.contains("archive"));
    // Asking for the deletion e-mail is a standard operation even though its path begins like the
    // deletion's: 600 ms exceeds 200 ms, so it ends offline.
    const Outcome email = run([](ApiClient& c) { return c.requestClinicDeletion(kDevice, kActor); }, client);
    QCOMPARE(email.kind, QStringLiteral("offline"));
}

void TestApiClient::defaults() {
    const ApiClient client;
    QCOMPARE(client.baseUrl(), QString::fromUtf8(qv::kCloudUrl));
    QCOMPARE(client.timeouts().standard, std::chrono::milliseconds(20s));
    QCOMPARE(client.timeouts().longRunning, std::chrono::milliseconds(300s));
    // Operation paths begin with a slash, so one at the end of the base would be doubled where the
    // two are joined.
    QVERIFY(!client.baseUrl().endsWith('/'));
}

void TestApiClient::integersAreRangeChecked_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("present");
    QTest::addColumn<qint64>("value");
    // 2^53 + 1 has no exact double: going through one would give 9007199254740992, so the integer
    // has to be read as such.
    QTest::newRow("integer past 2^53 exact") << QByteArray("9007199254740993") << true << qint64(9007199254740993);
    // 2^63 - 1024, the last double before the limit, since doubles just below it are 1024 apart.
    QTest::newRow("largest double below 2^63")
        << QByteArray("9223372036854774784") << true << qint64(9223372036854774784);
    // As a double the largest 64-bit integer rounds to 2^63, which is out of range.
    QTest::newRow("largest 64-bit") << QByteArray("9223372036854775807") << false << qint64(0);
    // -2^63 is a power of two and exact as a double, so the low end is accepted while the high end
    // above is not.
    QTest::newRow("smallest 64-bit") << QByteArray("-9223372036854775808") << true
                                     << std::numeric_limits<qint64>::min();
    // Fractions are cut towards zero, not rounded or floored: 1712.9 gives 1712 where rounding
    // gives 1713, and -3.7 in the next row gives -3 where flooring gives -4.
    QTest::newRow("fraction truncates") << QByteArray("1712.9") << true << qint64(1712);
    QTest::newRow("negative fraction truncates") << QByteArray("-3.7") << true << qint64(-3);
    QTest::newRow("exponent form") << QByteArray("1.5e3") << true << qint64(1500);
    QTest::newRow("2^63 is out of range") << QByteArray("9223372036854775808") << false << qint64(0);
    QTest::newRow("huge") << QByteArray("1e300") << false << qint64(0);
    QTest::newRow("text") << QByteArray("\"5\"") << false << qint64(0);
    QTest::newRow("null") << QByteArray("null") << false << qint64(0);
}

void TestApiClient::integersAreRangeChecked() {
    QFETCH(QByteArray, json);
    QFETCH(bool, present);
    QFETCH(qint64, value);
    const QJsonValue parsed = QJsonDocument::fromJson("{\"v\":" + json + "}").object().value("v");
    const std::optional<qint64> read = qv::sync::jsonInteger(parsed);
    QCOMPARE(read.has_value(), present);
    if (present)
        QCOMPARE(*read, value);
}

QTEST_GUILESS_MAIN(TestApiClient)
#include "test_api_client.moc"
