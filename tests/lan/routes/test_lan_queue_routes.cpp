// The reception's queue routes through the LAN server on 127.0.0.1, from a paired tablet
// with a signed-in session: GET /doctors, GET /queue, POST /tokens and
// POST /tokens/<id>/cancel, their guards, replies and their own refusals; the queue reply
// kept between polls: its bytes, and never older than a poll asked after a change.

#include "lan/http/pipeline.h"
#include "lan/http/router.h"
#include "lan/lan_server.h"

#include "lan/lan_fixture.h"
#include "lan/routes/reception_json.h"
#include "services/reception/counter_fixture.h"
#include "support/gates.h"
#include "support/lan_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>
#include <QtConcurrent>
#include <QtTest>

#include <array>
#include <atomic>
#include <thread>

using namespace qv;
using namespace qv::lan;
using namespace qv::services;
using qv::test::CounterFixture;
using qv::test::RawReply;

namespace {

// 2025-10-09 20:00 UTC: already 2025-10-10 (01:30) in Kolkata, where the tests run.
constexpr qint64 kEvening = 1'760'040'000'000;
const QString kLocalToday = QStringLiteral("2025-10-10");
const QByteArray kDeviceKey(32, 'd');
const QByteArray kSessionKey(32, 's');

QJsonDocument jsonOf(const RawReply& reply) {
    return QJsonDocument::fromJson(reply.body);
}

QByteArray jsonBytes(const QJsonObject& body) {
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// How a request handed to the router ended.
struct Outcome {
    bool ended = false;
    bool cut = false;
    QByteArray body;
};

QCoro::Task<void> settle(QCoro::Task<LanResponse> handling, std::shared_ptr<Outcome> outcome) {
    try {
        const LanResponse answer = co_await std::move(handling);
        outcome->body = answer.body;
    } catch (const async::RequestCut&) {
        outcome->cut = true;
    }
    outcome->ended = true;
}

// The reply bytes of the fixture day (see seedFixtureDay) as the queue route wrote them
// before its replies were kept: the tablets read these bytes, and keeping must not change
// one of them.
const QByteArray kFixtureDayBytes = QByteArrayLiteral(
    "{\"consulted\":2,\"entries\":["
    "{\"consultedAt\":1760039000123,\"diagnosis\":\"Viral fever — rest, fluids \\\"2 "
    "L\\\"\\n\",\"number\":1,\"patientName\":\"Asha Rao\",\"status\":\"COMPLETED\",\"tokenId\":\"t-1\"},"
    "{\"consultedAt\":1760039500000,\"diagnosis\":null,\"number\":2,\"patientName\":\"Zoë \\\"Z\\\" D'Souza \\\\ ✓ "
    "😀\",\"status\":\"COMPLETED\",\"tokenId\":\"t-2\"},"
    "{\"consultedAt\":null,\"diagnosis\":null,\"number\":3,\"patientName\":\"Ravi "
    "Kumar\",\"status\":\"IN_CONSULT\",\"tokenId\":\"t-3\"},"
    "{\"consultedAt\":null,\"diagnosis\":null,\"number\":4,\"patientName\":\"Unknown "
    "patient\",\"status\":\"CALLED\",\"tokenId\":\"t-4\"},"
    "{\"consultedAt\":null,\"diagnosis\":null,\"number\":5,\"patientName\":\"Unknown "
    "patient\",\"status\":\"WAITING\",\"tokenId\":\"t-5\"},"
    "{\"consultedAt\":null,\"diagnosis\":null,\"number\":6,\"patientName\":\"Old "
    "Name\",\"status\":\"SKIPPED\",\"tokenId\":\"t-6\"},"
    "{\"consultedAt\":null,\"diagnosis\":null,\"number\":7,\"patientName\":\"Ravi "
    "Kumar\",\"status\":\"WAITING\",\"tokenId\":\"t-7\"},"
    "{\"consultedAt\":null,\"diagnosis\":null,\"number\":8,\"patientName\":\"Asha "
    "Rao\",\"status\":\"CANCELLED\",\"tokenId\":\"t-8\"}]"
    ",\"nowServing\":3,\"waiting\":2}");

} // namespace

class TestLanQueueRoutes : public QObject {
    Q_OBJECT

    std::unique_ptr<CounterFixture> f;
    std::unique_ptr<PairingService> pairing;
    std::unique_ptr<LanServer> server;
    std::shared_ptr<std::atomic<int>> syncRequests;
    QByteArray deviceToken;

    // The credential lines of a signed-in user on the paired tablet.
    QList<QByteArray> signedIn(const QString& userId) const {
        const QString session = security::issueToken(kSessionKey, userId, f->now - 1000, kSessionLifetimeMs);
        return {"x-device-token: " + deviceToken, "authorization: Bearer " + session.toUtf8()};
    }

    RawReply send(const QByteArray& method, const QByteArray& path, const QString& userId = QStringLiteral("rec"),
                  const QByteArray& body = {}) {
        QList<QByteArray> lines = signedIn(userId);
        if (!body.isEmpty())
            lines << "Content-Type: application/json";
        return qv::test::exchangeAsync(server->port(), qv::test::requestBytes(method, path, lines, body));
    }

    RawReply issue(const QJsonObject& body, const QString& userId = QStringLiteral("rec")) {
        return send("POST", "/tokens", userId, body.isEmpty() ? QByteArray() : jsonBytes(body));
    }

    // The newest audit row of an action.
    std::optional<db::ClinicalAuditLog> newestAudit(const QString& action) {
        std::optional<db::ClinicalAuditLog> newest;
        for (const db::ClinicalAuditLog& row : f->auditRows()) {
            if (row.action == action)
                newest = row;
        }
        return newest;
    }

    // A visit of a token as the consultation leaves it; the diagnosis already sealed.
    void visit(const QString& id, const QString& tokenId, const QString& patientId, const QString& status,
               std::optional<qint64> signedAt, std::optional<QByteArray> diagnosis,
               std::optional<qint64> deletedAt = std::nullopt) {
        f->visit(id, patientId, status, signedAt, tokenId, deletedAt, std::nullopt, std::move(diagnosis));
    }

    // One doctor's day with every kind of entry the reply shows: two live sessions that merge,
    // a removed session and another day left out, every status, names that need escaping or
    // cannot be opened or belong to no row, signed visits with and without a diagnosis.
    void seedFixtureDay() {
        f->patient(QStringLiteral("p-3"), QStringLiteral("SUN-0003"),
                   {.name = QStringLiteral("Zo\u00eb \"Z\" D'Souza \\ \u2713 \U0001F600")});
        f->patient(QStringLiteral("p-4"), QStringLiteral("SUN-0004"), {.sealedUnder = qv::test::otherKeys()});
        f->patient(QStringLiteral("p-5"), QStringLiteral("SUN-0005"),
                   {.name = QStringLiteral("Old Name"), .deletedAt = 5});
        f->session(QStringLiteral("qs-a"), QStringLiteral("doc-1"), kLocalToday);
        f->session(QStringLiteral("qs-b"), QStringLiteral("doc-1"), kLocalToday);
        f->session(QStringLiteral("qs-gone"), QStringLiteral("doc-1"), kLocalToday, 6);
        f->session(QStringLiteral("qs-other"), QStringLiteral("doc-1"), QStringLiteral("2025-10-09"));
        f->session(QStringLiteral("qs-doc-2"), QStringLiteral("doc-2"), kLocalToday);
        const QString a = QStringLiteral("qs-a");
        f->token(QStringLiteral("t-1"), a, 1, QStringLiteral("p-1"), QStringLiteral("COMPLETED"));
        f->token(QStringLiteral("t-2"), a, 2, QStringLiteral("p-3"), QStringLiteral("COMPLETED"));
        f->token(QStringLiteral("t-3"), a, 3, QStringLiteral("p-2"), QStringLiteral("IN_CONSULT"));
        f->token(QStringLiteral("t-4"), a, 4, QStringLiteral("p-4"), QStringLiteral("CALLED"));
        f->token(QStringLiteral("t-5"), a, 5, QStringLiteral("p-missing"), QStringLiteral("WAITING"));
        f->token(QStringLiteral("t-6"), a, 6, QStringLiteral("p-5"), QStringLiteral("SKIPPED"));
        f->token(QStringLiteral("t-7"), QStringLiteral("qs-b"), 7, QStringLiteral("p-2"), QStringLiteral("WAITING"));
        f->token(QStringLiteral("t-8"), QStringLiteral("qs-b"), 8, QStringLiteral("p-1"), QStringLiteral("CANCELLED"));
        f->token(QStringLiteral("t-9"), a, 9, QStringLiteral("p-1"), QStringLiteral("WAITING"), std::nullopt, 7);
        f->token(QStringLiteral("t-10"), QStringLiteral("qs-gone"), 10, QStringLiteral("p-1"));
        f->token(QStringLiteral("t-11"), QStringLiteral("qs-other"), 11, QStringLiteral("p-1"));
        f->token(QStringLiteral("t-12"), QStringLiteral("qs-doc-2"), 1, QStringLiteral("p-2"));
        visit(QStringLiteral("v-1"), QStringLiteral("t-1"), QStringLiteral("p-1"), QStringLiteral("SIGNED"),
              1'760'039'000'123, f->seal(QStringLiteral("Viral fever \u2014 rest, fluids \"2 L\"\n")));
        visit(QStringLiteral("v-2"), QStringLiteral("t-2"), QStringLiteral("p-3"), QStringLiteral("SIGNED"),
              1'760'039'500'000, f->seal(QStringLiteral("x"), qv::test::otherKeys()));
        visit(QStringLiteral("v-3"), QStringLiteral("t-3"), QStringLiteral("p-2"), QStringLiteral("DRAFT"),
              std::nullopt, f->seal(QStringLiteral("not yet")));
        visit(QStringLiteral("v-7"), QStringLiteral("t-7"), QStringLiteral("p-2"), QStringLiteral("SIGNED"), 1,
              f->seal(QStringLiteral("removed")), 8);
        visit(QStringLiteral("v-8"), QStringLiteral("t-8"), QStringLiteral("p-1"), QStringLiteral("SIGNED"),
              std::nullopt, std::nullopt);
    }

    // A raw write to one table, with its change notice; ?1 in the statement is the text sealed.
    QCoro::Task<int> change(const QString& sql, const QString& table, const QString& text) {
        const db::TableBase* written = nullptr;
        for (const db::TableBase* candidate : f->db.allTables()) {
            if (candidate->entityName() == table)
                written = candidate;
        }
        if (!written)
            throw std::logic_error("no such table");
        db::DbValues args;
        if (sql.contains(QStringLiteral("?1")))
            args.append(f->seal(text));
        return f->db.rawWrite(sql, args, {written});
    }

    // The bytes a reply made now carries: the service's view, written as the route writes it.
    QByteArray freshBytes(const QString& doctorUserId, const QString& day) {
        return jsonResponse(toJson(qv::test::waitFor(f->counter.tokens.queueView(doctorUserId, day)))).body;
    }

    // A GET /queue of doc-1's day from the signed-in tablet as the pipeline hands it to the
    // router: the guard's rows already read, so that the handler asks for the queue before
    // this returns.
    std::shared_ptr<Outcome> pollInProcess(Router& router) {
        LanRequest request;
        request.method = QStringLiteral("GET");
        request.path = QStringLiteral("/queue");
        request.query = {{QStringLiteral("doctorUserId"), QStringLiteral("doc-1")},
                         {QStringLiteral("sessionDate"), kLocalToday}};
        request.headers = m_headers;
        request.guard = m_guard;
        auto outcome = std::make_shared<Outcome>();
        m_outcomes.push_back(outcome);
        m_settling.push_back(settle(router.dispatch(std::move(request)), outcome));
        return outcome;
    }

    // Holds every thread of the global pool until the gate opens: work started there meanwhile
    // waits.
    qv::test::Gate holdPool() { return m_holds.holdPool(); }
    // Holds the database's one worker until the gate opens: jobs asked meanwhile queue behind.
    qv::test::Gate holdWorker() { return m_holds.holdWorker(f->db); }

    // The signed-in tablet's headers, and the guard's rows read for them.
    QList<QPair<QString, QString>> m_headers;
    std::shared_ptr<const GuardReads> m_guard;
    std::vector<std::shared_ptr<Outcome>> m_outcomes;
    std::vector<QCoro::Task<void>> m_settling;
    qv::test::ThreadHolds m_holds;

    static void verifyRefusal(const RawReply& reply, int status, const QString& error, const QString& message) {
        QVERIFY2(reply.answered, reply.raw.constData());
        QCOMPARE(reply.status, status);
        const QJsonObject expected{{QStringLiteral("error"), error}, {QStringLiteral("message"), message}};
        QCOMPARE(jsonOf(reply).object(), expected);
    }

private slots:
    void initTestCase() {
        qv::test::pinTimeZone("Asia/Kolkata");
        services::AuditContext::setDefaultDevice(QStringLiteral("Doctor · test"));
    }

    void init() {
        qv::test::useTestPaths();
        f = std::make_unique<CounterFixture>();
        f->now = kEvening;
        f->user(QStringLiteral("rec"), QStringLiteral("Rita Front"), QStringLiteral("[\"RECEPTION\"]"));
        f->user(QStringLiteral("acc"), QStringLiteral("Arun Books"), QStringLiteral("[\"ACCOUNTANT\"]"));
        f->user(QStringLiteral("doc-1"), QStringLiteral("Meera Iyer"), QStringLiteral("[\"DOCTOR\"]"));
        f->user(QStringLiteral("doc-2"), QStringLiteral("anand Shah"), QStringLiteral("[\"DOCTOR\",\"PHARMACIST\"]"));
        f->user(QStringLiteral("doc-3"), QStringLiteral("Old Doctor"), QStringLiteral("[\"DOCTOR\"]"), false);
        f->profile(QStringLiteral("doc-1"), QStringLiteral("General medicine"));
        f->patient(QStringLiteral("p-1"), QStringLiteral("SUN-0001"));
        f->patient(QStringLiteral("p-2"), QStringLiteral("SUN-0002"), {.name = QStringLiteral("Ravi Kumar")});
        deviceToken =
            qv::test::pairTabletIn(f->db, kDeviceKey, QStringLiteral("dev-1"), QStringLiteral("Front desk"), f->now)
                .toUtf8();

        pairing = std::make_unique<PairingService>(f->db, kDeviceKey);
        syncRequests = std::make_shared<std::atomic<int>>(0);
        LanServerInputs inputs;
        inputs.db = &f->db;
        inputs.useReception(f->counter);
        inputs.pairing = pairing.get();
        inputs.sessionKey = kSessionKey;
        CounterFixture* fixture = f.get();
        inputs.now = [fixture] { return fixture->now; };
        inputs.afterWrite = [count = syncRequests] { ++*count; };
        inputs.bindAddress = QStringLiteral("127.0.0.1");
        server = std::make_unique<LanServer>(std::move(inputs));
        server->start(0);
        QVERIFY(server->port() > 0);

        LanRequest signedInRequest;
        for (const QByteArray& line : signedIn(QStringLiteral("rec"))) {
            const qsizetype colon = line.indexOf(':');
            signedInRequest.headers.append(
                {QString::fromUtf8(line.left(colon)).toLower(), QString::fromUtf8(line.mid(colon + 1)).trimmed()});
        }
        m_headers = signedInRequest.headers;
        m_guard = std::make_shared<const GuardReads>(qv::test::waitFor(server->readGuard(
            deviceTokenOf(signedInRequest), sessionUserOf(signedInRequest, kSessionKey, f->now), f->now)));
    }

    void cleanup() {
        m_holds.release();
        server.reset();
        // Polls handed to the router end, answered or cut, before their tasks go.
        for (const auto& outcome : std::exchange(m_outcomes, {}))
            QTRY_VERIFY(outcome->ended);
        m_settling.clear();
        m_guard.reset();
        pairing.reset();
        f.reset();
    }

    // Every route checks its guard before it reads the request: a body it could not read
    // still gets the guard's answer, and nothing is written.
    void guardsComeFirst_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("credentials");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const QList<QPair<QByteArray, QByteArray>> routes{{"GET", "/doctors"},
                                                          {"GET", "/queue?doctorUserId=doc-1"},
                                                          {"POST", "/tokens"},
                                                          {"POST", "/tokens/t-1/cancel"}};
        for (const auto& [method, path] : routes) {
            const QByteArray name = method + " " + path;
            QTest::newRow(name + " without a tablet") << method << path << "no device" << 403 << "DEVICE_NOT_PAIRED";
            QTest::newRow(name + " without a session") << method << path << "no session" << 401 << "SIGN_IN_REQUIRED";
            QTest::newRow(name + " by an accountant") << method << path << "acc" << 403 << "NOT_ALLOWED";
        }
    }
    void guardsComeFirst() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QString, credentials);
        QFETCH(int, status);
        QFETCH(QString, error);
        f->session(QStringLiteral("qs-1"), QStringLiteral("doc-1"), kLocalToday);
        f->token(QStringLiteral("t-1"), QStringLiteral("qs-1"), 1, QStringLiteral("p-1"));

        QList<QByteArray> lines;
        if (credentials == "no session")
            lines << "x-device-token: " + deviceToken;
        else if (credentials != "no device")
            lines = signedIn(credentials);
        lines << "Content-Type: application/json";
        const QByteArray unreadable = method == "POST" ? QByteArray("[1]") : QByteArray();
        const RawReply reply =
            qv::test::exchangeAsync(server->port(), qv::test::requestBytes(method, path, lines, unreadable));
        QVERIFY2(reply.answered, reply.raw.constData());
        QCOMPARE(reply.status, status);
        QCOMPARE(jsonOf(reply).object().value("error").toString(), error);
        QCOMPARE(f->tokenRows().size(), 1);
        QCOMPARE(f->tokenRow(QStringLiteral("t-1")).status, QStringLiteral("WAITING"));
        QCOMPARE(syncRequests->load(), 0);
    }

    void doctorsListsActiveDoctorsByName() {
        const RawReply reply = send("GET", "/doctors");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("content-type"), QByteArray("application/json"));
        // Upper-case names sort before lower-case ones; the inactive doctor and the
        // reception and accountant accounts are not listed.
        const QJsonArray expected{
            QJsonObject{{"id", "doc-1"}, {"name", "Meera Iyer"}, {"department", "General medicine"}},
            QJsonObject{{"id", "doc-2"}, {"name", "anand Shah"}, {"department", QJsonValue::Null}}};
        QCOMPARE(jsonOf(reply).array(), expected);
    }

    void queueNeedsADoctor_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("no doctor") << QByteArray("/queue");
        QTest::newRow("empty doctor") << QByteArray("/queue?doctorUserId=&sessionDate=2025-10-10");
    }
    void queueNeedsADoctor() {
        QFETCH(QByteArray, path);
        verifyRefusal(send("GET", path), 400, QStringLiteral("DOCTOR_REQUIRED"),
                      QStringLiteral("Which doctor\u2019s queue?"));
    }

    // Without a date the queue is today's in the clinic's own time, not UTC's.
    void queueOfTodayAndOfAnotherDay() {
        f->session(QStringLiteral("qs-today"), QStringLiteral("doc-1"), kLocalToday);
        f->session(QStringLiteral("qs-utc"), QStringLiteral("doc-1"), QStringLiteral("2025-10-09"));
        f->token(QStringLiteral("t-1"), QStringLiteral("qs-today"), 1, QStringLiteral("p-1"),
                 QStringLiteral("COMPLETED"));
        f->token(QStringLiteral("t-2"), QStringLiteral("qs-today"), 2, QStringLiteral("p-2"), QStringLiteral("CALLED"));
        f->token(QStringLiteral("t-3"), QStringLiteral("qs-today"), 3, QStringLiteral("p-gone"));
        f->token(QStringLiteral("t-9"), QStringLiteral("qs-utc"), 9, QStringLiteral("p-1"));

        const RawReply today = send("GET", "/queue?doctorUserId=doc-1");
        QCOMPARE(today.status, 200);
        const QJsonObject view = jsonOf(today).object();
        const auto entry = [](const char* id, qint64 number, const char* status, const char* name) {
            return QJsonObject{{"tokenId", id},
                               {"number", number},
                               {"status", status},
                               {"patientName", name},
                               {"consultedAt", QJsonValue::Null},
                               {"diagnosis", QJsonValue::Null}};
        };
        const QJsonObject expected{
            {"entries", QJsonArray{entry("t-1", 1, "COMPLETED", "Asha Rao"), entry("t-2", 2, "CALLED", "Ravi Kumar"),
                                   entry("t-3", 3, "WAITING", "Unknown patient")}},
            {"waiting", 1},
            {"consulted", 1},
            {"nowServing", 2}};
        QCOMPARE(view, expected);

        const RawReply named = send("GET", "/queue?doctorUserId=doc-1&sessionDate=2025-10-09");
        QCOMPARE(jsonOf(named).object().value("entries").toArray().size(), 1);
        const RawReply empty = send("GET", "/queue?doctorUserId=doc-2&sessionDate=2025-10-10");
        const QJsonObject none{
            {"entries", QJsonArray()}, {"waiting", 0}, {"consulted", 0}, {"nowServing", QJsonValue::Null}};
        QCOMPARE(jsonOf(empty).object(), none);
    }

    void issueTokenIssuesAndAsksForSync() {
        const RawReply first = issue({{"patientId", "p-1"},
                                      {"doctorUserId", "doc-1"},
                                      {"complaintText", "  cough  "},
                                      {"sessionDate", QJsonValue::Null}});
        QCOMPARE(first.status, 200);
        const QJsonObject reply = jsonOf(first).object();
        QCOMPARE(reply.keys(), QStringList({"number", "tokenId"}));
        QCOMPARE(reply.value("number").toInteger(), 1);
        const db::Token stored = f->tokenRow(reply.value("tokenId").toString());
        QCOMPARE(stored.patientId, QStringLiteral("p-1"));
        QCOMPARE(stored.issuedByUserId, std::optional<QString>(QStringLiteral("rec")));
        QCOMPARE(f->counter.context.openOrNull(stored.complaintText), std::optional<QString>(QStringLiteral("cough")));
        // No date given: today's session in the clinic's time zone.
        QCOMPARE(f->sessionRows().value(0).sessionDate, kLocalToday);
        QCOMPARE(syncRequests->load(), 1);

        // The audit row names the signed-in user and the tablet.
        const auto audited = newestAudit(QStringLiteral("token.issued"));
        QVERIFY(audited);
        QCOMPARE(audited->entityId, std::optional<QString>(QStringLiteral("#1")));
        QCOMPARE(audited->actorUserId, std::optional<QString>(QStringLiteral("rec")));
        QCOMPARE(audited->device, std::optional<QString>(tabletDeviceLabel(QStringLiteral("Front desk"))));

        // The same patient again: the same token, and once more a sync request.
        const RawReply again = issue({{"patientId", "p-1"}, {"doctorUserId", "doc-1"}});
        QCOMPARE(jsonOf(again).object(), reply);
        const RawReply other = issue({{"patientId", "p-2"}, {"doctorUserId", "doc-1"}, {"sessionDate", "2025-10-11"}});
        QCOMPARE(jsonOf(other).object().value("number").toInteger(), 1); // another day, another session
        QCOMPARE(syncRequests->load(), 3);
        QCOMPARE(f->tokenRows().size(), 2);
    }

    void issueTokenRefusals_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message");
        const QString noPatient = QStringLiteral("Choose the patient for this token.");
        const QString noDoctor = QStringLiteral("Which doctor\u2019s queue?");
        const QString internal = QStringLiteral("Something went wrong on the clinic computer.");
        QTest::newRow("no body") << QByteArray() << 400 << "PATIENT_REQUIRED" << noPatient;
        QTest::newRow("blank patient") << QByteArray(R"({"patientId":"  ","doctorUserId":"doc-1"})") << 400
                                       << "PATIENT_REQUIRED" << noPatient;
        QTest::newRow("no doctor") << QByteArray(R"({"patientId":"p-1"})") << 400 << "DOCTOR_REQUIRED" << noDoctor;
        QTest::newRow("numeric patient id")
            << QByteArray(R"({"patientId":7,"doctorUserId":"doc-1"})") << 500 << "INTERNAL" << internal;
        QTest::newRow("complaint as a list")
            << QByteArray(R"({"patientId":"p-1","doctorUserId":"doc-1","complaintText":["a"]})") << 500 << "INTERNAL"
            << internal;
        QTest::newRow("not JSON") << QByteArray("{patientId") << 400 << "BAD_REQUEST"
                                  << "That request could not be read.";
    }
    void issueTokenRefusals() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QString, message);
        verifyRefusal(send("POST", "/tokens", QStringLiteral("rec"), body), status, error, message);
        QVERIFY(f->tokenRows().isEmpty());
        QVERIFY(f->sessionRows().isEmpty());
        QVERIFY(f->outboxRows().isEmpty());
        QCOMPARE(syncRequests->load(), 0);
    }

    // A stop that comes while a token is being issued: the tablet is told 200 and the token
    // exists, or 503 (or no answer) and it does not; a write done is never reported failed.
    void stopWhileIssuingNeverDeniesAWrite() {
        constexpr int kTries = 16;
        for (int i = 0; i < kTries; ++i)
            f->patient(QStringLiteral("ps-%1").arg(i), QStringLiteral("SUN-2%1").arg(i));
        const QList<QByteArray> lines = signedIn(QStringLiteral("rec")) << "Content-Type: application/json";
        int issued = 0;
        for (int i = 0; i < kTries; ++i) {
            if (server->port() == 0)
                server->start(0);
            const int port = server->port();
            const QByteArray body = "{\"patientId\":\"ps-" + QByteArray::number(i) + "\",\"doctorUserId\":\"doc-1\"}";
            const qsizetype before = f->tokenRows().size();
            QFuture<RawReply> reply = QtConcurrent::run([=] {
                return qv::test::exchange(port, qv::test::requestBytes("POST", "/tokens", lines, body), 20000);
            });
            // The stop comes at another point of the request's way each time.
            QElapsedTimer waited;
            waited.start();
            while (waited.nsecsElapsed() < qint64(i) * 1'500'000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            server->stop();
            const RawReply got = qv::test::waitFor(std::move(reply), 30000);
            // A handler begun before the stop ends its writes.
            QVERIFY(qv::test::waitForQuiet(f->db));
            QTest::qWait(50);
            const qsizetype after = f->tokenRows().size();
            if (got.status == 200) {
                ++issued;
                QCOMPARE(after, before + 1);
            } else {
                QVERIFY2(!got.answered || got.status == 503, got.raw.constData());
                QCOMPARE(after, before);
            }
        }
        qInfo("%d of %d issued before the stop", issued, kTries);
    }

    // A write whose server goes while the reception service is still at it: the service
    // finishes on its own, but the handler is never resumed, so it neither answers nor asks
    // for a sync through the server that is gone. One route of each group that asks for a
    // sync after the service's answer.
    void aHandlerWaitingWhenTheServerGoesIsNotResumed_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("body");
        QTest::newRow("a token") << QStringLiteral("/tokens")
                                 << QJsonObject{{"patientId", "p-1"}, {"doctorUserId", "doc-1"}};
        QTest::newRow("a patient") << QStringLiteral("/patients")
                                   << QJsonObject{{"name", "Sita Devi"}, {"mobile", "9876500001"}};
    }
    void aHandlerWaitingWhenTheServerGoesIsNotResumed() {
        QFETCH(QString, path);
        QFETCH(QJsonObject, body);
        const std::shared_ptr<Router> router = server->buildRouter();
        LanRequest request;
        request.method = QStringLiteral("POST");
        request.path = path;
        request.headers = m_headers;
        request.body = jsonBytes(body);
        // The guard's rows as the pipeline reads them, so the handler reaches the service at once.
        request.guard = m_guard;
        QVERIFY(request.guard->user);

        // The database's one worker waits for the gate, so the service's write waits too.
        auto gate = std::make_shared<std::atomic<bool>>(false);
        QCoro::Task<void> blocker = f->db.run([gate](db::Transaction&) {
            while (!*gate)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        auto outcome = std::make_shared<QString>();
        QCoro::Task<void> call = [](QCoro::Task<LanResponse> handling,
                                    std::shared_ptr<QString> outcome) -> QCoro::Task<void> {
            try {
                const LanResponse answer = co_await std::move(handling);
                *outcome = QStringLiteral("answered %1").arg(answer.status);
            } catch (const async::RequestCut&) {
                *outcome = QStringLiteral("cut");
            }
        }(router->dispatch(std::move(request)), outcome);
        // The service's first job waits behind the held one.
        QTRY_VERIFY_WITH_TIMEOUT(f->db.jobsAwaited() >= 2, 10'000);
        QVERIFY(outcome->isEmpty());

        server.reset();
        *gate = true;
        qv::test::waitFor(std::move(blocker));
        QTRY_COMPARE(*outcome, QStringLiteral("cut"));
        // Every job the service started has ended, and whatever it would have done after them.
        QVERIFY(qv::test::waitForQuiet(f->db));
        QTest::qWait(50);
        QCOMPARE(syncRequests->load(), 0);
    }

    // Tablets issuing at once for one doctor's new day: consecutive numbers from 1, each once.
    void parallelIssuesTakeEachNumberOnce() {
        constexpr int kClients = 8;
        constexpr int kPerClient = 4;
        constexpr int kTokens = kClients * kPerClient;
        for (int i = 0; i < kTokens; ++i)
            f->patient(QStringLiteral("pp-%1").arg(i), QStringLiteral("SUN-1%1").arg(i));
        const QList<QByteArray> lines = signedIn(QStringLiteral("rec")) << "Content-Type: application/json";
        const int port = server->port();
        std::vector<RawReply> replies(kTokens);
        std::atomic<int> finished{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                for (int i = c * kPerClient; i < (c + 1) * kPerClient; ++i) {
                    const QByteArray body =
                        "{\"patientId\":\"pp-" + QByteArray::number(i) + "\",\"doctorUserId\":\"doc-1\"}";
                    replies[size_t(i)] =
                        qv::test::exchange(port, qv::test::requestBytes("POST", "/tokens", lines, body));
                }
                ++finished;
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished.load(), kClients, 30000);
        for (std::thread& client : clients)
            client.join();

        QSet<qint64> numbers;
        for (const RawReply& reply : replies) {
            QCOMPARE(reply.status, 200);
            numbers.insert(jsonOf(reply).object().value("number").toInteger());
        }
        QCOMPARE(numbers.size(), kTokens);
        QCOMPARE(*std::min_element(numbers.begin(), numbers.end()), 1);
        QCOMPARE(*std::max_element(numbers.begin(), numbers.end()), kTokens);
        const QList<db::QueueSession> sessions = f->sessionRows();
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(sessions[0].lastTokenNumber, kTokens);
        QCOMPARE(syncRequests->load(), kTokens);
    }

    void cancelTokenCancels() {
        f->session(QStringLiteral("qs-1"), QStringLiteral("doc-1"), kLocalToday);
        f->token(QStringLiteral("t-1"), QStringLiteral("qs-1"), 4, QStringLiteral("p-1"), QStringLiteral("CALLED"));
        const RawReply reply =
            send("POST", "/tokens/t-1/cancel", QStringLiteral("rec"), R"({"reason":" left early "})");
        QCOMPARE(reply.status, 200);
        QCOMPARE(jsonOf(reply).object(), QJsonObject({{"ok", true}}));
        const db::Token stored = f->tokenRow(QStringLiteral("t-1"));
        QCOMPARE(stored.status, QStringLiteral("CANCELLED"));
        QCOMPARE(stored.cancelReason, std::optional<QString>(QStringLiteral("left early")));
        // No sync pass is asked for a cancel.
        QCOMPARE(syncRequests->load(), 0);
        // No actor passed by the counter: the signed-in user of the request stands.
        const auto audited = newestAudit(QStringLiteral("token.status_changed"));
        QVERIFY(audited);
        QCOMPARE(audited->entityId, std::optional<QString>(QStringLiteral("#4")));
        QCOMPARE(audited->note, std::optional<QString>(QStringLiteral("CALLED → CANCELLED")));
        QCOMPARE(audited->actorUserId, std::optional<QString>(QStringLiteral("rec")));
        QCOMPARE(audited->device, std::optional<QString>(tabletDeviceLabel(QStringLiteral("Front desk"))));
    }

    void cancelTokenRefusals_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message");
        const QString notFound = QStringLiteral("That token is not in today's queue.");
        QTest::newRow("unknown token") << QByteArray("/tokens/t-none/cancel") << QByteArray() << 404 << "NOT_FOUND"
                                       << notFound;
        QTest::newRow("tombstoned token")
            << QByteArray("/tokens/t-gone/cancel") << QByteArray() << 404 << "NOT_FOUND" << notFound;
        QTest::newRow("in consultation") << QByteArray("/tokens/t-seeing/cancel") << QByteArray() << 409
                                         << "CANNOT_CANCEL"
                                         << "The doctor is seeing this patient now.";
        QTest::newRow("completed") << QByteArray("/tokens/t-done/cancel") << QByteArray(R"({"reason":"x"})") << 409
                                   << "CANNOT_CANCEL"
                                   << "This patient has already been seen.";
        QTest::newRow("reason as a number")
            << QByteArray("/tokens/t-wait/cancel") << QByteArray(R"({"reason":3})") << 500 << "INTERNAL"
            << "Something went wrong on the clinic computer.";
    }
    void cancelTokenRefusals() {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QString, message);
        f->session(QStringLiteral("qs-1"), QStringLiteral("doc-1"), kLocalToday);
        f->token(QStringLiteral("t-gone"), QStringLiteral("qs-1"), 1, QStringLiteral("p-1"), QStringLiteral("WAITING"),
                 std::nullopt, kEvening - 5);
        f->token(QStringLiteral("t-seeing"), QStringLiteral("qs-1"), 2, QStringLiteral("p-1"),
                 QStringLiteral("IN_CONSULT"));
        f->token(QStringLiteral("t-done"), QStringLiteral("qs-1"), 3, QStringLiteral("p-2"),
                 QStringLiteral("COMPLETED"));
        f->token(QStringLiteral("t-wait"), QStringLiteral("qs-1"), 4, QStringLiteral("p-2"));
        verifyRefusal(send("POST", path, QStringLiteral("rec"), body), status, error, message);
        QVERIFY(f->outboxRows().isEmpty());
        for (const db::Token& token : f->tokenRows())
            QVERIFY(token.status != QStringLiteral("CANCELLED"));
    }

    // The bytes the tablets read, to the byte, made and then kept; the other doctor's queue of
    // the same day and an empty one are made for themselves.
    void queueReplyBytes() {
        seedFixtureDay();
        const RawReply made = send("GET", "/queue?doctorUserId=doc-1");
        QCOMPARE(made.status, 200);
        QCOMPARE(made.header("content-type"), QByteArray("application/json"));
        QCOMPARE(made.body, kFixtureDayBytes);
        const RawReply kept = send("GET", "/queue?doctorUserId=doc-1&sessionDate=2025-10-10");
        QCOMPARE(kept.body, kFixtureDayBytes);
        QCOMPARE(server->queueRepliesMade(), 1);

        const RawReply other = send("GET", "/queue?doctorUserId=doc-2");
        QCOMPARE(other.body, QByteArray("{\"consulted\":0,\"entries\":[{\"consultedAt\":null,\"diagnosis\":null,"
                                        "\"number\":1,\"patientName\":\"Ravi Kumar\",\"status\":\"WAITING\","
                                        "\"tokenId\":\"t-12\"}],\"nowServing\":null,\"waiting\":1}"));
        const RawReply none = send("GET", "/queue?doctorUserId=doc-3");
        QCOMPARE(none.body, QByteArray("{\"consulted\":0,\"entries\":[],\"nowServing\":null,\"waiting\":0}"));
        QCOMPARE(server->queueRepliesMade(), 3);
    }

    // A change to anything the reply shows makes it again at the next poll, as a fresh read
    // writes it; a change elsewhere leaves the kept reply to answer.
    // One change of each table the reply shows, by a statement on the fixture day (?1 is a
    // sealed name).
    static void addChangesShown(bool withShownColumn) {
        const QList<std::array<const char*, 3>> changes{
            {"a token called", "UPDATE tokens SET status = 'CALLED' WHERE id = 't-7'", "tokens"},
            {"a patient renamed", "UPDATE patients SET name = ?1 WHERE id = 'p-2'", "patients"},
            {"a visit signed", "UPDATE visits SET status = 'SIGNED', signed_at = 1760039900000 WHERE id = 'v-3'",
             "visits"},
            {"a session removed", "UPDATE queue_sessions SET deleted_at = 9 WHERE id = 'qs-b'", "queue_sessions"}};
        for (const auto& [name, sql, table] : changes) {
            if (withShownColumn)
                QTest::newRow(name) << QString(sql) << QString(table) << true;
            else
                QTest::newRow(name) << QString(sql) << QString(table);
        }
    }

    void keptReplyAndChanges_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("table");
        QTest::addColumn<bool>("shown");
        addChangesShown(true);
        QTest::newRow("a bill") << "UPDATE bills SET status = 'PAID'"
                                << "bills" << false;
        QTest::newRow("a flag") << "UPDATE patient_flags SET severity = 'CRITICAL'"
                                << "patient_flags" << false;
        QTest::newRow("a doctor renamed") << "UPDATE users SET name = ?1 WHERE id = 'doc-1'"
                                          << "users" << false;
    }
    void keptReplyAndChanges() {
        QFETCH(QString, sql);
        QFETCH(QString, table);
        QFETCH(bool, shown);
        seedFixtureDay();
        f->bill(QStringLiteral("b-1"), QStringLiteral("v-1"), QStringLiteral("OPEN"));
        f->flag(QStringLiteral("f-1"), QStringLiteral("p-2"), QStringLiteral("Penicillin"));
        const QByteArray before = send("GET", "/queue?doctorUserId=doc-1").body;
        QCOMPARE(before, kFixtureDayBytes);

        QVERIFY(qv::test::waitFor(change(sql, table, QStringLiteral("Ravi K. Menon"))) > 0);

        const QByteArray after = send("GET", "/queue?doctorUserId=doc-1").body;
        if (shown) {
            QVERIFY(after != before);
            QCOMPARE(after, freshBytes(QStringLiteral("doc-1"), kLocalToday));
            QCOMPARE(server->queueRepliesMade(), 2);
        } else {
            QCOMPARE(after, before);
            QCOMPARE(server->queueRepliesMade(), 1);
        }
        // Made again once, then kept again.
        QCOMPARE(send("GET", "/queue?doctorUserId=doc-1").body, after);
        QCOMPARE(server->queueRepliesMade(), shown ? 2 : 1);
    }

    // A poll asked after a change whose notice has come never takes a reply whose read was
    // asked before the change: not by joining its making, nor from what that making keeps;
    // polls asked together share one making. The change lands just behind the first
    // making's read, and the pool is held, so that its notice comes while that making waits
    // to write its JSON; the next poll is asked then (even rounds) or once it has ended (odd
    // rounds).
    void aPollAfterAChangeIsNeverAnsweredFromBefore_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("table");
        addChangesShown(false);
    }
    void aPollAfterAChangeIsNeverAnsweredFromBefore() {
        QFETCH(QString, sql);
        QFETCH(QString, table);
        seedFixtureDay();
        const std::shared_ptr<Router> router = server->buildRouter();
        constexpr int kRounds = 4;
        for (int round = 0; round < kRounds; ++round) {
            // A notice alone drops the reply the round before kept: this round's first poll makes.
            qv::test::waitFor(f->db.markChanged({&f->db.tokens()}));
            const QByteArray before = freshBytes(QStringLiteral("doc-1"), kLocalToday);
            const qint64 madeBefore = server->queueRepliesMade();
            const auto pool = holdPool();
            const auto worker = holdWorker();
            const std::shared_ptr<Outcome> first = pollInProcess(*router);
            const std::shared_ptr<Outcome> together = pollInProcess(*router);
            QCOMPARE(server->queueRepliesMade(), madeBefore + 1);
            // Each round changes the row back or forth, so that every round is a change.
            const QString text = round % 2 ? QStringLiteral("Ravi Kumar") : QStringLiteral("Ravi K. Menon");
            QString roundSql = sql;
            if (round % 2) {
                roundSql.replace(QStringLiteral("'CALLED'"), QStringLiteral("'WAITING'"))
                    .replace(QStringLiteral("'SIGNED', signed_at = 1760039900000"),
                             QStringLiteral("'DRAFT', signed_at = NULL"))
                    .replace(QStringLiteral("deleted_at = 9"), QStringLiteral("deleted_at = NULL"));
            }
            QCoro::Task<int> changing = change(roundSql, table, text);
            *worker = true;
            QCOMPARE(qv::test::waitFor(std::move(changing)), 1);
            QVERIFY(!first->ended);

            std::shared_ptr<Outcome> after;
            if (round % 2 == 0)
                after = pollInProcess(*router);
            *pool = true;
            QTRY_VERIFY(first->ended && together->ended);
            if (!after)
                after = pollInProcess(*router);
            QTRY_VERIFY(after->ended);
            QVERIFY(!first->cut && !together->cut && !after->cut);
            // The first two were asked before the change: the state before it.
            QCOMPARE(first->body, before);
            QCOMPARE(together->body, before);
            const QByteArray now = freshBytes(QStringLiteral("doc-1"), kLocalToday);
            QVERIFY(now != before);
            QCOMPARE(after->body, now);
            QCOMPARE(server->queueRepliesMade(), madeBefore + 2);
        }
    }

    // Without a date a poll asks for the clinic's today: past midnight it is the next day's
    // queue, though nothing changed.
    void theDayRollsOverWithoutAChange() {
        seedFixtureDay();
        f->session(QStringLiteral("qs-next"), QStringLiteral("doc-1"), QStringLiteral("2025-10-11"));
        f->token(QStringLiteral("t-21"), QStringLiteral("qs-next"), 1, QStringLiteral("p-2"));
        QCOMPARE(send("GET", "/queue?doctorUserId=doc-1").body, kFixtureDayBytes);
        f->now += 24 * 3600 * 1000;
        const QByteArray next = send("GET", "/queue?doctorUserId=doc-1").body;
        QCOMPARE(next, freshBytes(QStringLiteral("doc-1"), QStringLiteral("2025-10-11")));
        QVERIFY(next.contains("t-21"));
    }

    // The server goes while polls wait for one making: each is cut, none is left waiting.
    void pollsWaitingForAMakingAreCutWhenTheServerGoes() {
        seedFixtureDay();
        const std::shared_ptr<Router> router = server->buildRouter();
        const auto gate = holdWorker();
        const std::shared_ptr<Outcome> maker = pollInProcess(*router);
        const std::shared_ptr<Outcome> joined = pollInProcess(*router);
        QCOMPARE(server->queueRepliesMade(), 1);
        // The making's read waits behind the held job.
        QTRY_VERIFY_WITH_TIMEOUT(f->db.jobsAwaited() >= 2, 10'000);
        QVERIFY(!maker->ended && !joined->ended);
        server.reset();
        QTRY_VERIFY(joined->ended);
        QVERIFY(joined->cut);
        *gate = true;
        QTRY_VERIFY(maker->ended);
        QVERIFY(maker->cut);
    }
};

QTEST_MAIN(TestLanQueueRoutes)
#include "test_lan_queue_routes.moc"
