// The LAN server over loopback: the answers of /health and /devices/pair, HEAD without a
// body, 404s, the route table's placeholders, and bodies over the limit in every framing.

#include "lan/http/router.h"
#include "lan/lan_server.h"

#include "lan_fixture.h"
#include "support/lan_client.h"

#include <QJsonDocument>
#include <QtConcurrent>
#include <QtTest>

#include <zlib.h>

using namespace qv::lan;
using namespace qv::services;
using qv::test::RawReply;

namespace {

// A body that is not JSON parses to an empty object, so a wrong kind of answer shows up as a
// failed comparison on its fields and not as a crash.
QJsonObject jsonOf(const RawReply& reply) {
    return QJsonDocument::fromJson(reply.body).object();
}

// The header lookup yields an optional, so a missing header compares unequal to the expected
// value. A failed QCOMPARE returns from this helper alone: the calling test is marked failed but
// runs on.
void verifyProtectiveHeaders(const RawReply& reply) {
    QCOMPARE(reply.header("x-content-type-options"), QByteArray("nosniff"));
    QCOMPARE(reply.header("x-frame-options"), QByteArray("DENY"));
    QCOMPARE(reply.header("referrer-policy"), QByteArray("no-referrer"));
    QCOMPARE(reply.header("content-security-policy"), QByteArray("default-src 'none'"));
}

QByteArray gzipped(const QByteArray& data) {
    z_stream stream{};
    // 15 is zlib's largest window and the added 16 asks for a gzip wrapper in place of the zlib
    // one, to match "Content-Encoding: gzip". This has to come before deflateBound, which takes
    // the wrapper and settings into account.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(data.size()))), '\0');
    // zlib's next_in may be declared non-const, hence the cast; deflate reads the input and does
    // not write to it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // One call is enough, because the output buffer has the size deflateBound gave and all the
    // input is present. The buffer is then cut to total_out, the bytes really written.
    deflate(&stream, Z_FINISH);
    out.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Resident memory of this process, which holds both the server and the test's own client buffers.
// 0 means the figure could not be read.
qint64 residentBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The kernel gives the figure in kB: "VmRSS:   20480 kB" loses its six-character label, is
        // trimmed, and its first word 20480 becomes 20971520 bytes.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return 0;
}

const QString kUnreadable = QStringLiteral("That request could not be read.");

// Every answer in bytes read off one connection, split by their Content-Length.
QList<RawReply> answersIn(const QByteArray& raw) {
    // Walks the bytes head by head. With a blank line found at 96 and a length of 15, the body
    // runs from 100 to 115 and the next head is looked for at 115. Leftover bytes with no blank
    // line end the walk and give no answer.
    QList<RawReply> answers;
    qsizetype at = 0;
    while (at < raw.size()) {
        const qsizetype headEnd = raw.indexOf("\r\n\r\n", at);
        if (headEnd < 0)
            break;
        RawReply answer = qv::test::parseReply(raw.mid(at, headEnd + 4 - at));
        // An answer without the header counts as having no body, so the search goes on right after
        // its blank line. A length larger than what arrived gives a shortened body and ends the
        // loop.
        const qsizetype length = answer.header("content-length").value_or("0").toLongLong();
        answer.body = raw.mid(headEnd + 4, length);
        answers << answer;
        at = headEnd + 4 + length;
    }
    return answers;
}

} // namespace

// Each test function, and each data row, runs against a fixture and a listening server of its own,
// so a test may stop the server or break connections without affecting the next one.
class TestLanServer : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::test::LanFixture> f;
    // Declared after the fixture so that it is destroyed before it: the server works with inputs
    // the fixture handed out.
    std::unique_ptr<LanServer> server;

    // The port is asked for at the time of the call, so this still reaches the server after a test
    // has stopped and restarted it.
    RawReply send(const QByteArray& bytes) { return qv::test::exchangeAsync(server->port(), bytes); }

private slots:
    void init() {
        qv::test::useTestPaths();
        f = std::make_unique<qv::test::LanFixture>();
        LanServerInputs inputs = f->serverInputs();
        server = std::make_unique<LanServer>(std::move(inputs));
        // Port 0 lets the system choose a free port, so runs side by side do not collide. The real
        // number is known once start has returned.
        server->start(0);
        QVERIFY(server->port() > 0);
    }
    void cleanup() {
        // Same order as the members' own destruction: the server goes while the fixture's services
        // still exist.
        server.reset();
        f.reset();
    }

    void answers_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error"); // the JSON error code, "" for other answers
        const QByteArray json = "Content-Type: application/json";
        QTest::newRow("GET /health") << qv::test::requestBytes("GET", "/health") << 200 << "";
        // A known path with another method gets the same plain 404 as an unknown path, not a 405.
        QTest::newRow("DELETE /health") << qv::test::requestBytes("DELETE", "/health") << 404 << "";
        QTest::newRow("PATCH /health") << qv::test::requestBytes("PATCH", "/health", {json}, "{}") << 404 << "";
        QTest::newRow("trailing slash") << qv::test::requestBytes("GET", "/health/") << 404 << "";
        // Valid JSON, but not an object, which is what the route requires.
        QTest::newRow("pair with an array")
            << qv::test::requestBytes("POST", "/devices/pair", {json}, "[1]") << 400 << "BAD_REQUEST";
        // The bytes FF and FE cannot occur in UTF-8, so the body fails as text before its code is
        // considered.
        QTest::newRow("pair with bad UTF-8")
            << qv::test::requestBytes("POST", "/devices/pair", {json}, "{\"code\":\"\xff\xfe\"}") << 400
            << "BAD_REQUEST";
        QTest::newRow("pair with a code")
            << qv::test::requestBytes("POST", "/devices/pair", {json}, "{\"code\":\"1\"}") << 403 << "PAIRING_REFUSED";
        // A missing body is treated as a request without a valid code, not as a malformed one, so
        // it gets the same refusal as a wrong code.
        QTest::newRow("pair without a body")
            << qv::test::requestBytes("POST", "/devices/pair") << 403 << "PAIRING_REFUSED";
        // The body is a proper object whose code has the wrong type. This row pins that case to
        // 500, apart from the 400 that unreadable bodies get.
        QTest::newRow("pair with a numeric code")
            << qv::test::requestBytes("POST", "/devices/pair", {json}, "{\"code\":1}") << 500 << "INTERNAL";
        QTest::newRow("a receipt without a tablet")
            << qv::test::requestBytes("GET", "/receipts/r-1") << 403 << "DEVICE_NOT_PAIRED";
        QTest::newRow("a guarded route without a tablet")
            << qv::test::requestBytes("GET", "/queue?doctorUserId=d") << 403 << "DEVICE_NOT_PAIRED";
        // Unlike DELETE, which reaches the route table and gets its plain 404, this method is
        // turned away earlier and so gets the JSON form.
        QTest::newRow("a method the transport refuses")
            << QByteArray("BREW /health HTTP/1.1\r\nHost: x\r\n\r\n") << 400 << "BAD_REQUEST";
    }
    void answers() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QString, error);
        const RawReply reply = send(request);
        QVERIFY2(reply.answered, reply.raw.constData());
        QCOMPARE(reply.status, status);
        verifyProtectiveHeaders(reply);
        // Three kinds of answer: a 200 row is compared with the /health body, so a new row
        // expecting 200 from another route needs a branch of its own; an empty error code means
        // the router's plain text; the rest are JSON errors.
        if (status == 200) {
            // The whole object is compared, so a field added to /health fails here until it is
            // listed.
            const QJsonObject expected{
                {"ok", true}, {"clinic", "SUN"}, {"service", "quorvanta-doctor"}, {"pairing", "signin"}};
            QCOMPARE(jsonOf(reply), expected);
            QCOMPARE(reply.header("content-type"), QByteArray("application/json"));
        } else if (error.isEmpty()) {
            QCOMPARE(reply.body, QByteArray("Route not found"));
        } else {
            QCOMPARE(jsonOf(reply).value("error").toString(), error);
        }
    }

    // A request framed in more than one way, or in a way that would leave bytes to be taken
    // for the next request, is refused and its connection closed; requests sent before the
    // previous answer came are answered in order; the library's own refusals carry the JSON
    // error form and close the connection too.
    void framing_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<int>>("statuses"); // every answer on the connection, in order
        QTest::addColumn<QString>("error");       // the first answer's JSON error code, "" when not one
        // Both this and the health text stop before the blank line that ends a head, so rows can
        // append further headers and must supply the blank line themselves.
        const QByteArray announce = "POST /pharmacy/announce HTTP/1.1\r\nHost: x\r\n";
        const QByteArray closeIt = "Connection: close\r\n";
        const QByteArray health = "GET /health HTTP/1.1\r\nHost: x\r\n";
        // The two lengths disagree on where the body ends: 2 gives "{}", while 7 would give "{}GET
        // /" and swallow the start of the next request. The close header stands on the second
        // request, so the close on the first answer is the server's own decision.
        QTest::newRow("two lengths that differ")
            << announce + "Content-Length: 2\r\nContent-Length: 7\r\n\r\n{}" + health + closeIt + "\r\n"
            << QList<int>{400} << "BAD_REQUEST";
        QTest::newRow("a list of lengths that differ")
            << announce + "Content-Length: 2, 7\r\n\r\n{}" + health + closeIt + "\r\n"
            << QList<int>{400} << "BAD_REQUEST";
        // Read by length the body would be "2\r", read by chunks it is "{}".
        QTest::newRow("a length beside chunked")
            << announce + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"
            << QList<int>{400} << "BAD_REQUEST";
        // C's number parsing would take "+2" as 2, but the header allows digits alone.
        QTest::newRow("a length that is no number")
            << announce + "Content-Length: +2\r\n" + closeIt + "\r\n{}" << QList<int>{400} << "BAD_REQUEST";
        QTest::newRow("an encoding other than chunked")
            << announce + "Transfer-Encoding: gzip, chunked\r\n" + closeIt + "\r\n2\r\n{}\r\n0\r\n\r\n"
            << QList<int>{400} << "BAD_REQUEST";
        // Were the chunks left unread, "5" and "hello" would be taken for the next request line. A
        // GET whose body has a plain Content-Length is accepted, as a later row shows.
        QTest::newRow("a GET with a chunked body")
            << health + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + health + closeIt + "\r\n"
            << QList<int>{400} << "BAD_REQUEST";
        QTest::newRow("lines ending in a bare line feed")
            << QByteArray("GET /health HTTP/1.1\nHost: x\nConnection: close\n\r\n") << QList<int>{400} << "BAD_REQUEST";
        QTest::newRow("a folded header line") << health + "X-Note: a\r\n  folded\r\n" + closeIt + "\r\n"
                                              << QList<int>{400} << "BAD_REQUEST";
        QTest::newRow("an address past 8 KiB")
            << "GET /health?q=" + QByteArray(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n" + health + closeIt + "\r\n"
            << QList<int>{414} << "URI_TOO_LONG";
        QTest::newRow("an unreadable request line, then a request")
            << "GARBAGE\r\nHost: x\r\n\r\n" + health + closeIt + "\r\n"
            << QList<int>{400} << "BAD_REQUEST";
        // Ten lines of 7009 bytes make 70090 bytes of padding. No line passes 8 KiB by itself, so
        // it is the sum that is too large. The status is 431 while the error code stays
        // BAD_REQUEST.
        QTest::newRow("a head too large to look at")
            << health + (QByteArray("X-Pad: ") + QByteArray(7000, 'p') + "\r\n").repeated(10) + "\r\n"
            << QList<int>{431} << "BAD_REQUEST";
        // Repeated lengths that agree leave no doubt about the body's end, so they are accepted.
        QTest::newRow("the same length twice")
            << announce + "Content-Length: 2\r\nContent-Length: 2\r\n" + closeIt + "\r\n{}" << QList<int>{200} << "";
        QTest::newRow("three requests at once")
            << health + "\r\n" + announce + "Content-Length: 2\r\n\r\n{}" + health + closeIt + "\r\n"
            << QList<int>{200, 200, 200} << "";
        QTest::newRow("a chunked request, then another")
            << announce + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + health + closeIt + "\r\n"
            << QList<int>{200, 200} << "";
        // The body "GET /nowhere HTTP/1.1\r\n" is exactly 23 bytes and looks like a request line.
        // If it were not consumed as a body, the second answer would not be the 200 of /health.
        QTest::newRow("a GET with a body, then another")
            << health + "Content-Length: 23\r\n\r\nGET /nowhere HTTP/1.1\r\n" + health + closeIt + "\r\n"
            << QList<int>{200, 200} << "";
        // A 404 leaves the connection usable, unlike a framing refusal.
        QTest::newRow("a refused route, then another request")
            << QByteArray("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n") + health + closeIt + "\r\n"
            << QList<int>{404, 200} << "";
    }
    void framing() {
        QFETCH(QByteArray, bytes);
        QFETCH(QList<int>, statuses);
        QFETCH(QString, error);
        const RawReply reply = send(bytes);
        const QList<RawReply> answers = answersIn(reply.raw);
        QList<int> got;
        for (const RawReply& answer : answers)
            got << answer.status;
        // Compared before first() and last() are used: the expected lists all hold at least one
        // status, so passing here proves the answers are not empty.
        QCOMPARE(got, statuses);
        for (const RawReply& answer : answers)
            verifyProtectiveHeaders(answer);
        if (!error.isEmpty()) {
            QCOMPARE(jsonOf(answers.first()).value("error").toString(), error);
            QVERIFY(!jsonOf(answers.first()).value("message").toString().isEmpty());
        }
        // The connection ends after the last answer, which says so.
        QCOMPARE(answers.last().header("connection"), QByteArray("close"));
    }

    void headAnswersLikeGetWithoutABody() {
        const RawReply get = send(qv::test::requestBytes("GET", "/health"));
        const RawReply head = send(qv::test::requestBytes("HEAD", "/health"));
        QCOMPARE(head.status, 200);
        QCOMPARE(head.body, QByteArray());
        QCOMPARE(head.header("content-type"), get.header("content-type"));
        // HEAD announces the length GET would send, although no body follows.
        QCOMPARE(head.header("content-length"), QByteArray::number(get.body.size()));
        verifyProtectiveHeaders(head);
    }

    void everyRouteOfTheTableIsServed() {
        // No route of the table may fall through to "Route not found".
        const auto router = server->buildRouter();
        // Written out by hand, so a route added to the server has to be added here to be covered.
        // Placeholders are filled with sample ids such as p1.
        const QList<QPair<QString, QString>> routes = {{"POST", "/pharmacy/announce"},
                                                       {"POST", "/auth/login"},
                                                       {"POST", "/auth/password"},
                                                       {"GET", "/auth/me"},
                                                       {"GET", "/clinic"},
                                                       {"GET", "/doctors"},
                                                       {"GET", "/queue"},
                                                       {"GET", "/patients"},
                                                       {"POST", "/patients"},
                                                       {"POST", "/patients/p1"},
                                                       {"POST", "/patients/p1/remove"},
                                                       {"POST", "/tokens"},
                                                       {"POST", "/tokens/t1/cancel"},
                                                       {"GET", "/billing/queue"},
                                                       {"GET", "/follow-ups"},
                                                       {"POST", "/follow-ups/v1/mark"},
                                                       {"POST", "/billing/claim"},
                                                       {"POST", "/billing/release"},
                                                       {"GET", "/changes"},
                                                       {"GET", "/bills"},
                                                       {"POST", "/bills"},
                                                       {"GET", "/bills/b1"},
                                                       {"PUT", "/bills/b1/lines"},
                                                       {"POST", "/bills/b1/amount"},
                                                       {"POST", "/bills/b1/payment"},
                                                       {"POST", "/bills/b1/settle"},
                                                       {"POST", "/bills/b1/issued"},
                                                       {"POST", "/bills/b1/items/i1/dispense"},
                                                       {"POST", "/bills/b1/remarks"},
                                                       {"POST", "/bills/b1/receipt"},
                                                       {"GET", "/receipts/r1"},
                                                       {"GET", "/reports/day"},
                                                       {"POST", "/audit/ingest"},
                                                       {"GET", "/clinics/nearby"}};
        for (const auto& [method, path] : routes) {
            LanRequest request;
            request.method = method;
            request.path = path;
            // Calls the handler directly, without a socket. The temporary pipeline lives until the
            // end of this whole statement, so it outlasts the wait for its answer.
            const LanResponse response =
                qv::test::waitFor(pipeline(router->asHandler(), f->auditInputs())(std::move(request)));
            // Served: an answer of its own (a guard's refusal, 501 for routes not in yet), never 404.
            QVERIFY2(response.status != 404, qPrintable(method + ' ' + path));
        }
    }

    void bodiesOverTheLimitAreRefusedInEveryFraming() {
        const qint64 before = residentBytes();
        const QByteArray json = "Content-Type: application/json";

        // The declared 2097152 must match the 2 MiB of padding sent. That is twice the limit, and
        // the length alone already tells the server so.
        const QByteArray declared = "POST /devices/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + json +
                                    "\r\nContent-Length: 2097152\r\n\r\n" + QByteArray(2 * 1024 * 1024, ' ');
        const RawReply byLength = send(declared);
        QCOMPARE(byLength.status, 413);
        verifyProtectiveHeaders(byLength);
        QCOMPARE(jsonOf(byLength).value("message").toString(), kUnreadable);
        QCOMPARE(jsonOf(byLength).value("error").toString(), QStringLiteral("PAYLOAD_TOO_LARGE"));

        const int port = server->port();
        // No length is announced here, so the size shows only as chunks arrive. The sending runs
        // on another thread, which gets a copy of the port and does not touch the server object.
        const RawReply chunked = qv::test::waitFor(
            QtConcurrent::run([port] { return qv::test::sendChunked(port, "/devices/pair", 40LL * 1024 * 1024); }),
            30000);
        QCOMPARE(chunked.status, 413);
        QCOMPARE(jsonOf(chunked).value("error").toString(), QStringLiteral("PAYLOAD_TOO_LARGE"));
        verifyProtectiveHeaders(chunked);

        const QByteArray bomb = gzipped(QByteArray(3 * 1024 * 1024, ' '));
        // Makes sure the compressed body is far below the limit, so that a 413 can come only from
        // its decoded size of 3 MiB.
        QVERIFY(bomb.size() < 64 * 1024);
        const RawReply expanded =
            send(qv::test::requestBytes("POST", "/devices/pair", {json, "Content-Encoding: gzip"}, bomb));
        QCOMPARE(expanded.status, 413);
        QCOMPARE(jsonOf(expanded).value("message").toString(), kUnreadable);
        QCOMPARE(jsonOf(expanded).value("error").toString(), QStringLiteral("PAYLOAD_TOO_LARGE"));

        // A small gzip body is read after decoding.
        const RawReply small = send(qv::test::requestBytes("POST", "/devices/pair", {json, "Content-Encoding: gzip"},
                                                           gzipped("{\"code\":\"12\"}")));
        // 403 is the pairing code being refused, which shows that the body was decoded and read.
        QCOMPARE(small.status, 403);

        // The bound lies below the 40 MiB sent in chunks, so keeping that body would fail here,
        // with room left for the test's own buffers and normal growth.
        QVERIFY2(residentBytes() - before < 32LL * 1024 * 1024, "a refused body was kept in memory");
        QCOMPARE(send(qv::test::requestBytes("GET", "/health")).status, 200);
    }

    void aBodyOfExactlyTheLimitIsRead() {
        // The text around the padding takes 21 bytes, 19 before it and 2 after, so the body comes
        // to 1048576 bytes. Changing the keys or the code means changing the 21 too.
        const QByteArray body = "{\"code\":\"1\",\"pad\":\"" + QByteArray(1024 * 1024 - 21, 'x') + "\"}";
        QCOMPARE(body.size(), 1024 * 1024);
        const RawReply reply =
            send(qv::test::requestBytes("POST", "/devices/pair", {"Content-Type: application/json"}, body));
        // The code was refused, so the body got past the size check: the limit itself is still
        // allowed.
        QCOMPARE(reply.status, 403);
    }

    void stopForgetsThePortAndAStartOnAPortInUseFails() {
        // Remembered now, because port() returns 0 once the server has stopped.
        const int port = server->port();
        LanServerInputs inputs;
        inputs.useReception(f->counter);
        inputs.pairing = &f->pairing;
        inputs.now = [] { return qv::test::LanFixture::kNow; };
        inputs.bindAddress = QStringLiteral("127.0.0.1");
        LanServer second(std::move(inputs));
        // The first server still holds this port on the same address. The failed start must throw
        // and leave port() at 0, not at the number asked for.
        QVERIFY_THROWS_EXCEPTION(TransportError, second.start(port));
        QCOMPARE(second.port(), 0);

        server->stop();
        QCOMPARE(server->port(), 0);
        // The same object starts again on the same port straight away, so stop must have released
        // the port by the time it returned.
        server->start(port);
        QCOMPARE(send(qv::test::requestBytes("GET", "/health")).status, 200);
    }
};

// Runs the tests with an event loop but without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestLanServer)
#include "test_lan_server.moc"
