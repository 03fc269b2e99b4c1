// The deadline-bounded request function that every cloud caller shares, and the stand-in
// cloud's own behaviour that the sync, claim and onboarding tests rely on.

#include "support/fake_cloud.h"
#include "support/test_support.h"
#include "sync/cloud_request.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTest>

using namespace std::chrono_literals;
using qv::sync::CloudReply;
using qv::sync::CloudRequest;
using qv::sync::CloudRequestFailed;
using qv::test::CloudAnswer;
using qv::test::CloudFault;
using qv::test::FakeCloud;

namespace {

CloudRequest request(const FakeCloud& cloud, const QByteArray& method, const QString& pathAndQuery,
                     std::optional<QJsonObject> body = std::nullopt) {
    CloudRequest r;
    r.method = method;
    r.url = QUrl(cloud.baseUrl() + pathAndQuery);
    // Five seconds is a default; the tests of the deadline set their own bound on the returned
    // request.
    r.timeout = 5s;
    // Without a body there is no content-type header either, while an empty object still counts as
    // a body and goes out as {}.
    if (body) {
        r.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
        r.body = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }
    return r;
}

// The cast keeps the time a 64-bit integer. Changes built here carry the same time, so a test that
// wants a STALE outcome scripts it.
QJsonObject change(const QString& entity, const QString& id) {
    return {{"entity", entity}, {"id", id}, {"updatedAt", qint64(1700000000123)}, {"row", QJsonObject{{"id", id}}}};
}

} // namespace

class TestCloudRequest : public QObject {
    Q_OBJECT

private slots:
    void failuresKeepTheirKind_data();
    void failuresKeepTheirKind();
    void theDeadlineNeverFiresEarly_data();
    void theDeadlineNeverFiresEarly();
    void aCallWhoseManagerGoesEndsCancelled_data();
    void aCallWhoseManagerGoesEndsCancelled();
    void errorStatusesAreReplies();
    void scriptsTakeTurns();
    void syncStorePushesAndPages();
    void claimsAndActivation();
    void shapesAreCheckedButNotCredentials_data();
    void shapesAreCheckedButNotCredentials();
    void claimsBelongToTheirDevice();
    void resetsCarryTheEmailedName();

private:
    // One manager serves the tests in turn; the test that drops its manager makes a separate one,
    // or later tests would lose theirs.
    QNetworkAccessManager m_network;
};

void TestCloudRequest::failuresKeepTheirKind_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("timedOut");
    QTest::addColumn<int>("code");
    QTest::newRow("closed port") << "closed" << false << int(QNetworkReply::ConnectionRefusedError);
    QTest::newRow("dropped") << "drop" << false << int(QNetworkReply::RemoteHostClosedError);
    // A deadline and a cancelled call share OperationCanceledError, so the code alone cannot tell
    // them apart; the timedOut flag does.
    QTest::newRow("delayed") << "delay" << true << int(QNetworkReply::OperationCanceledError);
    QTest::newRow("trickled") << "trickle" << true << int(QNetworkReply::OperationCanceledError);
}

void TestCloudRequest::failuresKeepTheirKind() {
    QFETCH(QString, failure);
    QFETCH(bool, timedOut);
    QFETCH(int, code);

    FakeCloud cloud;
    CloudRequest r = request(cloud, "GET", "/health");
    // Failures that come at once get a bound they never meet, even on a loaded machine; the slow
    // ones get a short bound that they must meet.
    r.timeout = timedOut ? 300ms : 15000ms;
    if (failure == QLatin1String("closed")) {
        // Listening without naming a port lets the system pick a free one; closing the probe
        // leaves a port number that nothing answers, so the connection is refused. The close must
        // come before the request is sent.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        r.url.setPort(probe.serverPort());
        probe.close();
    } else if (failure == QLatin1String("drop")) {
        cloud.fault("GET", "/health", CloudFault::dropped());
    } else if (failure == QLatin1String("delay")) {
        cloud.fault("GET", "/health", CloudFault::delayed(10s));
    } else {
        // Answering bit by bit must not stretch the bound: the 300 ms cover the whole call, not
        // the gap between two pieces.
        cloud.fault("GET", "/health", CloudFault::trickled(100ms));
    }

    QElapsedTimer clock;
    clock.start();
    try {
        // The outer wait of 20 s is longer than either bound, so the request's own outcome arrives
        // first and a hang still ends the test.
        qv::test::waitFor(qv::sync::sendCloudRequest(m_network, r), 20000);
        QFAIL("the request succeeded");
    } catch (const CloudRequestFailed& e) {
        QCOMPARE(e.timedOut(), timedOut);
        QCOMPARE(e.errorKind(), timedOut ? qv::domain::ErrorKind::Timeout : qv::domain::ErrorKind::Network);
        QCOMPARE(int(e.networkError()), code);
        QVERIFY(!e.message().isEmpty());
    }
    // Eight seconds lie below both the 15 s bound and the 10 s delay: a quick failure that waited
    // for its bound, or a slow one that waited for the answer, would exceed it.
    QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
}

void TestCloudRequest::theDeadlineNeverFiresEarly_data() {
    QTest::addColumn<int>("boundMs");
    for (const int bound : {97, 250, 400, 731})
        QTest::newRow(qPrintable(QStringLiteral("%1 ms").arg(bound))) << bound;
}

// A request that gets no answer ends by its deadline and never before it: callers and
// their tests count on the whole bound (a coarse timer fired 379 ms into a 400 ms bound).
// Late is allowed, a loaded machine makes every timer late; early by more than the
// millisecond the timer is counted in is not.
void TestCloudRequest::theDeadlineNeverFiresEarly() {
    QFETCH(int, boundMs);
    FakeCloud cloud;
    cloud.fault("GET", "/health", CloudFault::delayed(10s));
    for (int round = 0; round < 4; ++round) {
        CloudRequest r = request(cloud, "GET", "/health");
        r.timeout = std::chrono::milliseconds(boundMs);
        QElapsedTimer clock;
        // The clock starts before the request does, so its reading covers the whole bound and can
        // fall short only if the deadline fired early.
        clock.start();
        try {
            qv::test::waitFor(qv::sync::sendCloudRequest(m_network, r), 20000);
            QFAIL("the request succeeded");
        } catch (const CloudRequestFailed& e) {
            QVERIFY(e.timedOut());
        }
        const qint64 elapsedMs = clock.elapsed();
        QVERIFY2(elapsedMs >= boundMs - 1,
                 qPrintable(QStringLiteral("round %1 ended after %2 ms").arg(round).arg(elapsedMs)));
    }
}

// An owner may abort its calls and drop its manager at once, or drop it with calls out: the
// replies go with it before their callers' turn, and each call still ends, as cancelled,
// without reading a reply that is gone.
void TestCloudRequest::aCallWhoseManagerGoesEndsCancelled_data() {
    QTest::addColumn<bool>("abortFirst");
    QTest::newRow("aborted, then the manager dropped") << true;
    QTest::newRow("the manager dropped with the call out") << false;
}

void TestCloudRequest::aCallWhoseManagerGoesEndsCancelled() {
    QFETCH(bool, abortFirst);
    FakeCloud cloud;
    cloud.fault("GET", "/health", CloudFault::delayed(10s));
    auto network = std::make_unique<QNetworkAccessManager>();
    QCoro::Task<CloudReply> call = qv::sync::sendCloudRequest(*network, request(cloud, "GET", "/health"));
    // Waits until the cloud has received the request, so the manager is dropped with a call truly
    // under way and not before it left.
    QTRY_COMPARE(cloud.requests().size(), 1);
    if (abortFirst) {
        // Replies are children of their manager, which is how they are found here and why deleting
        // the manager deletes them too.
        for (QNetworkReply* reply : network->findChildren<QNetworkReply*>())
            reply->abort();
    }
    network.reset();
    bool cancelled = false;
    try {
        // The task is awaited only now, after the manager is gone. It can only be moved, and the
        // failure it stored is rethrown here.
        qv::test::waitFor(std::move(call), 5000);
    } catch (const CloudRequestFailed& e) {
        // The network code is the same as for a deadline, but timedOut must be false, as nobody
        // waited the bound out. A normal reply would leave cancelled false and fail the test too.
        cancelled = !e.timedOut() && e.networkError() == QNetworkReply::OperationCanceledError;
    }
    QVERIFY(cancelled);
    cloud.stop();
}

void TestCloudRequest::errorStatusesAreReplies() {
    FakeCloud cloud;
    cloud.answer("POST", "/sync", CloudAnswer{503, "upstream down", "text/plain; charset=utf-8"});
    // An HTTP error status must come back as a reply with its body and content type, not as
    // CloudRequestFailed, so callers have to look at status themselves.
    const CloudReply reply =
        qv::test::waitFor(qv::sync::sendCloudRequest(m_network, request(cloud, "POST", "/sync", QJsonObject{})));
    QCOMPARE(reply.status, 503);
    QCOMPARE(reply.text(), QStringLiteral("upstream down"));
    QCOMPARE(reply.contentType, QByteArray("text/plain; charset=utf-8"));

    // A method other than POST and PUT goes out as a GET without its body.
    CloudRequest odd = request(cloud, "DELETE", "/health", QJsonObject{{"x", 1}});
    QCOMPARE(qv::test::waitFor(qv::sync::sendCloudRequest(m_network, odd)).status, 200);
    const auto sent = cloud.lastRequest("GET", "/health");
    QVERIFY(sent);
    QCOMPARE(sent->body, QByteArray());
}

void TestCloudRequest::scriptsTakeTurns() {
    FakeCloud cloud;
    auto status = [&] {
        return qv::test::waitFor(qv::sync::sendCloudRequest(m_network, request(cloud, "GET", "/health"))).status;
    };
    // The standing answer is set first, yet the one-off answer added after it is served first and
    // then used up: 201, then 500.
    cloud.answer("GET", "/health", CloudAnswer{500, {}, {}});
    cloud.answerOnce("GET", "/health", CloudAnswer{201, {}, {}});
    QCOMPARE(status(), 201);
    QCOMPARE(status(), 500);
    // A handler takes over from the standing answer. These requests carry no x-probe header, so it
    // gives 203.
    cloud.handle("GET", "/health", [](const qv::test::RecordedRequest& r) {
        return CloudAnswer{r.hasHeader("x-probe") ? 202 : 203, {}, {}};
    });
    QCOMPARE(status(), 203);
    cloud.reset("GET", "/health");
    QCOMPARE(status(), 200);
    // The reset dropped the scripts but not the record of requests: 201, 500, 203 and 200 make
    // four.
    QCOMPARE(cloud.requestsTo("GET", "/health").size(), 4);
}

void TestCloudRequest::syncStorePushesAndPages() {
    FakeCloud cloud;
    // The positions run like this: p-0 takes 1 here, then the push stores p-1 as 2 and p-2 as 3.
    // The stale token and the refused bill take none, so the head ends at 3.
    cloud.addRemoteChange(change("patient", "p-0"));
    cloud.scriptOutcome("token", "t-1", {"STALE", {}});
    cloud.scriptOutcome("bill", "b-1", {"REFUSED", "violates foreign key"});
    const QJsonObject push{{"changes", QJsonArray{change("patient", "p-1"), change("token", "t-1"),
                                                  change("bill", "b-1"), change("patient", "p-2")}}};
    const CloudReply pushed =
        qv::test::waitFor(qv::sync::sendCloudRequest(m_network, request(cloud, "POST", "/sync", push)));
    QCOMPARE(pushed.status, 200);
    const QJsonArray outcomes = QJsonDocument::fromJson(pushed.body).object().value("outcomes").toArray();
    QCOMPARE(outcomes.size(), 4);
    QCOMPARE(outcomes[0].toObject().value("result").toString(), QStringLiteral("APPLIED"));
    QCOMPARE(outcomes[1].toObject().value("result").toString(), QStringLiteral("STALE"));
    QCOMPARE(outcomes[2].toObject().value("message").toString(), QStringLiteral("violates foreign key"));
    QCOMPARE(outcomes[2].toObject().value("id").toString(), QStringLiteral("b-1"));
    QCOMPARE(cloud.head(), 3);

    auto page = [&](const QString& query) {
        const CloudReply reply =
            qv::test::waitFor(qv::sync::sendCloudRequest(m_network, request(cloud, "GET", "/sync?" + query)));
        return QJsonDocument::fromJson(reply.body).object();
    };
    // The page holds positions 1 and 2; its cursor is the last position given, not the head, and 3
    // is still to come.
    const QJsonObject first = page("since=0&limit=2");
    QCOMPARE(first.value("changes").toArray().size(), 2);
    QCOMPARE(first.value("cursor").toInteger(), 2);
    QCOMPARE(first.value("head").toInteger(), 3);
    QCOMPARE(first.value("hasMore").toBool(), true);
    const QJsonObject second = page("since=2&limit=2");
    QCOMPARE(second.value("changes").toArray().at(0).toObject().value("id").toString(), QStringLiteral("p-2"));
    QCOMPARE(second.value("changes").toArray().at(0).toObject().value("seq").toInteger(), 3);
    QCOMPARE(second.value("hasMore").toBool(), false);
    // Past the end the cursor stays at since, so polling again does not move backwards.
    const QJsonObject empty = page("since=3&limit=500");
    QCOMPARE(empty.value("changes").toArray().size(), 0);
    QCOMPARE(empty.value("cursor").toInteger(), 3);
    // Positions go out as plain integers.
    const QByteArray raw =
        qv::test::waitFor(qv::sync::sendCloudRequest(m_network, request(cloud, "GET", "/sync?since=3&limit=500"))).body;
    // The raw bytes are searched because a parsed value would look the same had the cloud written
    // 3.0.
    QVERIFY2(raw.contains("\"cursor\":3") && raw.contains("\"head\":3"), raw.constData());

    // A queued page is served once, exactly as given, whatever the store holds: its cursor 42
    // shows once, then the store answers 3 again.
    cloud.queuePullPage({{"changes", QJsonArray{}}, {"head", 99}, {"cursor", 42}, {"hasMore", false}});
    QCOMPARE(page("since=3&limit=500").value("cursor").toInteger(), 42);
    QCOMPARE(page("since=3&limit=500").value("cursor").toInteger(), 3);

    const CloudReply holdings =
        qv::test::waitFor(qv::sync::sendCloudRequest(m_network, request(cloud, "GET", "/sync/summary")));
    const QJsonObject held = QJsonDocument::fromJson(holdings.body).object();
    QCOMPARE(held.value("total").toInteger(), 3);
    QCOMPARE(held.value("counts").toObject().value("patient").toInteger(), 3);
    // A kind with nothing stored is left out of counts instead of being listed as 0.
    QVERIFY(!held.value("counts").toObject().contains("bill"));
}

void TestCloudRequest::claimsAndActivation() {
    FakeCloud cloud;
    // A visit held this way belongs to somebody other than the caller, so claiming it gives 409.
    cloud.holdVisit("v-held");
    auto post = [&](const QString& path, const QJsonObject& body) {
        return qv::test::waitFor(qv::sync::sendCloudRequest(m_network, request(cloud, "POST", path, body)));
    };
    QCOMPARE(post("/billing/claim", {{"visitId", "v-held"}, {"relay", true}}).status, 409);
    QCOMPARE(post("/billing/claim", {{"visitId", "v-free"}, {"relay", true}}).status, 200);
    const CloudReply claims =
        qv::test::waitFor(qv::sync::sendCloudRequest(m_network, request(cloud, "GET", "/billing/claims")));
    // v-free was just claimed by this caller and is not listed: held names the visits that others
    // hold.
    QCOMPARE(QJsonDocument::fromJson(claims.body).object().value("held").toArray(), QJsonArray{"v-held"});

    const QJsonObject first = QJsonDocument::fromJson(post("/activate", {{"tenantId", "t"}}).body).object();
    const QByteArray firstData = cloud.issuedDataKey();
    QCOMPARE(firstData.size(), 32);
    QCOMPARE(cloud.issuedIndexKey().size(), 32);
    QVERIFY(firstData != cloud.issuedIndexKey());
    QCOMPARE(first.value("fieldKeys").toObject().value("data").toString(), QString::fromLatin1(firstData.toBase64()));
    QCOMPARE(first.value("deviceToken").toString(), cloud.issuedDeviceToken());
    // The tenant is the same, yet a second activation issues a new data key. That is why the first
    // one was copied above: the accessor gives the latest.
    post("/activate", {{"tenantId", "t"}});
    QVERIFY(cloud.issuedDataKey() != firstData);
}

void TestCloudRequest::shapesAreCheckedButNotCredentials_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body"); // "" sends none
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error"); // the error form's word; "" for a success

    // Any code, any tenant, no device: the stand-in lets every caller through...
    QTest::newRow("verify, code never sent")
        << QByteArray("POST") << "/verify" << QByteArray(R"({"tenantId":"t-9","code":"000000"})") << 200 << "";
    QTest::newRow("pairing code without a device")
        << QByteArray("POST") << "/pairing/codes" << QByteArray() << 200 << "";
    // The typed clinic code is compared without its outer spaces and without regard to case, so it
    // matches QV1001.
    QTest::newRow("clinic code typed in lower case")
        << QByteArray("POST") << "/clinic/delete" << QByteArray(R"({"confirmClinicCode":" qv1001 ","code":"x"})") << 200
        << "";
    QTest::newRow("deletion with any code") << QByteArray("POST") << "/clinic/delete"
                                            << QByteArray(R"({"confirmClinicCode":"QV1001","code":"x"})") << 200 << "";
    // ...but what a request must carry is still the cloud's to check, in its error form.
    QTest::newRow("verify without tenant")
        << QByteArray("POST") << "/verify" << QByteArray(R"({"code":"1"})") << 400 << "BAD_REQUEST";
    // [1] is valid JSON, so this fails on shape and not on parsing, unlike the next row.
    QTest::newRow("body not an object") << QByteArray("POST") << "/register" << QByteArray("[1]") << 400
                                        << "BAD_REQUEST";
    QTest::newRow("body not JSON") << QByteArray("POST") << "/heartbeat" << QByteArray("{oops") << 400 << "BAD_REQUEST";
    QTest::newRow("changes not a list") << QByteArray("POST") << "/sync" << QByteArray(R"({"changes":5})") << 400
                                        << "BAD_REQUEST";
    QTest::newRow("negative since") << QByteArray("GET") << "/sync?since=-1&limit=5" << QByteArray() << 400
                                    << "BAD_REQUEST";
    QTest::newRow("no limit") << QByteArray("GET") << "/sync?since=0" << QByteArray() << 400 << "BAD_REQUEST";
    // A well-formed code that does not match gets its own error word, so a client can tell a wrong
    // code from a malformed request.
    QTest::newRow("another clinic's code")
        << QByteArray("POST") << "/clinic/delete" << QByteArray(R"({"confirmClinicCode":"SUN","code":"1"})") << 400
        << "WRONG_CLINIC_CODE";
    QTest::newRow("WhatsApp test without a number")
        << QByteArray("POST") << "/clinic/whatsapp/test" << QByteArray("{}") << 400 << "BAD_REQUEST";
    QTest::newRow("unknown endpoint") << QByteArray("GET") << "/nowhere" << QByteArray() << 404 << "NOT_FOUND";
    QTest::newRow("installer of another name")
        << QByteArray("GET") << "/download/other.exe" << QByteArray() << 404 << "NOT_FOUND";
}

void TestCloudRequest::shapesAreCheckedButNotCredentials() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, error);
    FakeCloud cloud;
    CloudRequest r = request(cloud, method, path);
    // The body is set by hand because some rows hold text that is no JSON object, which request()
    // could not build.
    if (!body.isEmpty()) {
        r.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
        r.body = body;
    }
    const CloudReply reply = qv::test::waitFor(qv::sync::sendCloudRequest(m_network, r));
    QCOMPARE(reply.status, status);
    const QJsonObject answer = QJsonDocument::fromJson(reply.body).object();
    // A missing key reads as an empty string, which is what the success rows expect.
    QCOMPARE(answer.value("error").toString(), error);
    if (!error.isEmpty())
        QVERIFY(!answer.value("message").toString().isEmpty());
    // Nothing refused was kept.
    QCOMPARE(cloud.head(), 0);
}

void TestCloudRequest::claimsBelongToTheirDevice() {
    FakeCloud cloud;
    // The device token header is what tells one caller from another; the tenant is the same
    // throughout. A GET goes out without a body, whatever body is passed.
    auto call = [&](const QByteArray& method, const QString& path, const QByteArray& token, const QJsonObject& body) {
        CloudRequest r = request(cloud, method, path, method == "GET" ? std::nullopt : std::optional(body));
        r.headers.append(qMakePair(QByteArray("x-tenant-id"), QByteArray("tenant-7")));
        r.headers.append(qMakePair(QByteArray("x-device-token"), token));
        const CloudReply reply = qv::test::waitFor(qv::sync::sendCloudRequest(m_network, r));
        return qMakePair(reply.status, QJsonDocument::fromJson(reply.body).object());
    };
    const QJsonObject visit{{"visitId", "v-1"}, {"relay", true}};
    QCOMPARE(call("POST", "/billing/claim", "front", visit).first, 200);
    QCOMPARE(call("POST", "/billing/claim", "front", visit).first, 200); // its own claim again
    const auto refused = call("POST", "/billing/claim", "pharmacy", visit);
    QCOMPARE(refused.first, 409);
    QCOMPARE(refused.second.value("error").toString(), QStringLiteral("CLAIMED"));
    // The list depends on who asks: v-1 blocks the pharmacy and so is listed for it, but not for
    // front, which holds it.
    QCOMPARE(call("GET", "/billing/claims", "pharmacy", {}).second.value("held").toArray(), QJsonArray{"v-1"});
    QCOMPARE(call("GET", "/billing/claims", "front", {}).second.value("held").toArray(), QJsonArray{});
    // Only the holder's release frees it.
    QCOMPARE(call("POST", "/billing/release", "pharmacy", visit).first, 200);
    // The release above was answered 200 but changed nothing, so a 200 does not prove that the
    // visit is free.
    QCOMPARE(call("POST", "/billing/claim", "pharmacy", visit).first, 409);
    QCOMPARE(call("POST", "/billing/release", "front", visit).first, 200);
    QCOMPARE(call("POST", "/billing/claim", "pharmacy", visit).first, 200);

    cloud.holdVisit("v-2");
    QCOMPARE(call("POST", "/billing/claim", "front", {{"visitId", "v-2"}}).first, 409);
    cloud.releaseVisit("v-2");
    QCOMPARE(call("POST", "/billing/claim", "front", {{"visitId", "v-2"}}).first, 200);
}

void TestCloudRequest::resetsCarryTheEmailedName() {
    FakeCloud cloud;
    auto post = [&](const QString& path, const QJsonObject& body) {
        const CloudReply reply =
            qv::test::waitFor(qv::sync::sendCloudRequest(m_network, request(cloud, "POST", path, body)));
        return QJsonDocument::fromJson(reply.body).object();
    };
    // A code the stand-in never sent stands for the receptionist's reset.
    QCOMPARE(post("/password/reset/claim", {{"code", "111111"}}).value("username").toString(),
             QStringLiteral("reception"));
    // Asking for the email leaves the name behind, so the next claim, with a code just as made up,
    // gives asha instead of reception, and in lower case.
    QCOMPARE(post("/password/reset/email", {{"username", "Asha"}}).value("sentTo").toString(),
             QStringLiteral("o***@clinic.example"));
    QCOMPARE(post("/password/reset/claim", {{"code", "222222"}}).value("username").toString(), QStringLiteral("asha"));
    const QJsonObject beat{{"tenantId", "tenant-7"}, {"deviceFingerprint", "f"}, {"deviceToken", "d"}};
    // The two claims above each left a reset, and the heartbeat hands out both.
    const QJsonArray resets = post("/heartbeat", beat).value("passwordResets").toArray();
    QCOMPARE(resets.size(), 2);
    QJsonObject collected = beat;
    collected.insert("collectedResetIds",
                     QJsonArray{resets[0].toObject().value("id"), resets[1].toObject().value("id")});
    // Collected ones are not delivered again.
    QCOMPARE(post("/heartbeat", collected).value("passwordResets").toArray().size(), 0);
}

QTEST_GUILESS_MAIN(TestCloudRequest)
#include "test_cloud_request.moc"
