// The request pipeline around a router of the test's own: the error forms, the protective
// headers, the audit context of each request, and the failed-request audit rows of paired
// tablets; and lanErrorOf, the answer for each error the services below may throw.

#include "lan/http/lan_error.h"
#include "lan/http/router.h"

#include "lan/lan_fixture.h"

#include "async/lifetime.h"
#include "db/values.h"
#include "domain/json_members.h"
#include "security/field_crypto.h"
#include "services/staff_service.h"

#include <QCoroSignal>
#include <QJsonDocument>
#include <QtTest>

#include <sqlite3.h>

// Sends requests through the handler chain, with routes that fail on demand, and checks the
// answers and the audit rows the fixture keeps in memory. Most tests drive one request to its end
// with run; those about audit contexts park requests in Gate and let them go by emitting open.
// main runs the pipeline tests twice, over pipeline() and over the same stages nested by hand.
// init rebuilds everything for each test, and cleanup drops the handler before what it points to.
// TestLanErrorOf calls lanErrorOf directly; the metatype declared here lets a std::exception_ptr
// be a table column for it.
Q_DECLARE_METATYPE(std::exception_ptr)

using namespace qv::lan;
using namespace qv::services;
using qv::test::LanFixture;

namespace {

// The path parameter picks the failure, and a kind not listed, such as "none", falls through to
// the ok answer. The co_return makes this a coroutine, so an exception is stored in the task and
// meets the caller when the task is awaited.
QCoro::Task<LanResponse> throwing(LanRequest request) {
    // value(0) gives an empty string when there is no parameter, where indexing would assert.
    const QString kind = request.pathParams.value(0);
    if (kind == QLatin1String("counter"))
        throw CounterError(409, QStringLiteral("CLAIMED"), QStringLiteral("Another counter has it."));
    if (kind == QLatin1String("pairing"))
        throw PairingError(QStringLiteral("PAIRING_REFUSED"), QStringLiteral("No."));
    // The result is dropped because the exception is what counts; a readable body goes on to the
    // ok answer.
    if (kind == QLatin1String("format"))
        readBody(request);
    // The body has to be readable for this kind to reach the member reader, which then throws for
    // a name that is not text.
    if (kind == QLatin1String("type"))
        textMember(readBody(request), QStringLiteral("name"));
    if (kind == QLatin1String("other"))
        throw std::runtime_error("disk on fire");
    co_return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

// A body that is not a JSON object gives an empty object, so a comparison with the expected
// members fails cleanly.
QJsonObject bodyOf(const LanResponse& response) {
    return QJsonDocument::fromJson(response.body).object();
}

// The request carries no headers, hence neither device token nor session; tests that need them add
// them afterwards.
LanRequest makeRequest(const QString& method, const QString& path, const QByteArray& body = {}) {
    LanRequest request;
    request.method = method;
    request.path = path;
    request.body = body;
    return request;
}

} // namespace

// Holds requests in the middle of their handler until open is emitted, then has each write an
// audit row from the context in its own request. This keeps several contexts alive at the same
// time, which a handler that finishes at once could not do.
class Gate : public QObject {
    Q_OBJECT
public:
    using Recorder = std::function<QCoro::Task<void>(AuditContext, AuditEvent)>;
    explicit Gate(Recorder record)
        : m_record(std::move(record)) {}
    // Counts requests that have reached the handler, so that a test knows when it may emit open.
    int arrived = 0;

    // The request is taken by value so that the coroutine frame owns it during the wait; a
    // reference could outlive the caller's object.
    QCoro::Task<LanResponse> who(LanRequest request) {
        ++arrived;
        // Nothing suspends between the count above and this wait, so once a test on the same
        // thread sees arrived at 3, three requests are listening for the signal.
        co_await qCoro(this, &Gate::open);
        // Written after both requests have interleaved: each must still name its own caller.
        co_await m_record(request.audit, event());
        co_return jsonResponse(QJsonObject{});
    }
signals:
    void open();

private:
    static AuditEvent event() {
        AuditEvent e;
        e.action = QStringLiteral("test.who");
        return e;
    }
    Recorder m_record;
};

class TestLanPipeline : public QObject {
    Q_OBJECT

public:
    // Whether the handler is the three stages wrapped one around the other by hand, or the
    // pipeline as the server builds it; both must answer alike.
    explicit TestLanPipeline(bool composed)
        : m_composed(composed) {}

private:
    const bool m_composed;
    // Held by pointer so that each test gets a new one. The handler keeps plain pointers into both
    // the fixture and the gate, so they must outlive it.
    std::unique_ptr<LanFixture> f;
    std::unique_ptr<Gate> gate;
    Router router;
    Handler handler;

    LanResponse run(LanRequest request) { return qv::test::waitFor(handler(std::move(request))); }

private slots:
    void init() {
        qv::test::useTestPaths();
        // A new fixture starts with an empty audit list, which the exact row counts in the tests
        // rely on.
        f = std::make_unique<LanFixture>();
        gate = std::make_unique<Gate>(f->recorder());
        // The router is a plain member that survives from test to test. Without this reset the old
        // /who route would match first and call a gate already destroyed.
        router = Router();
        // The same handler serves GET and POST because the audit rows for failed requests depend
        // on the method.
        router.add(QStringLiteral("GET"), QStringLiteral("/throw/<kind>"), throwing);
        router.add(QStringLiteral("POST"), QStringLiteral("/throw/<kind>"), throwing);
        // Without a co_ keyword this lambda is an ordinary function, so the exception leaves the
        // call itself instead of waiting in a task. The stages must answer both kinds of throw
        // alike.
        router.add(QStringLiteral("POST"), QStringLiteral("/bills/<id>/payment"),
                   [](LanRequest) -> QCoro::Task<LanResponse> {
                       throw CounterError(409, QStringLiteral("CLAIMED"), QStringLiteral("Another counter has it."));
                   });
        router.add(QStringLiteral("POST"), QStringLiteral("/audit/ingest"), [](LanRequest) -> QCoro::Task<LanResponse> {
            throw CounterError(400, QStringLiteral("BAD_REQUEST"), QStringLiteral("That request could not be read."));
        });
        // The lambda copies this raw pointer; it stays valid until cleanup resets the gate.
        Gate* g = gate.get();
        router.add(QStringLiteral("GET"), QStringLiteral("/who"), [g](LanRequest r) { return g->who(std::move(r)); });
        // The order matters. errorForm is innermost, so auditContext sees a finished answer with a
        // status instead of an exception, and securityHeaders is outermost, so error answers carry
        // the headers too.
        handler = m_composed ? securityHeaders(auditContext(errorForm(router.asHandler()), f->auditInputs()))
                             : pipeline(router.asHandler(), f->auditInputs());
    }
    void cleanup() {
        // The handler goes first, since its stages and routes still point to the gate and the
        // fixture's pairing service.
        handler = nullptr;
        gate.reset();
        f.reset();
    }

    void errorForms_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message");
        QTest::newRow("counter error") << "GET"
                                       << "/throw/counter" << QByteArray() << 409 << "CLAIMED"
                                       << "Another counter has it.";
        QTest::newRow("pairing error") << "GET"
                                       << "/throw/pairing" << QByteArray() << 403 << "PAIRING_REFUSED"
                                       << "No.";
        // The unreadable bodies below share one sentence, so the tablet is not told what was wrong
        // with the bytes.
        const QString unreadable = QStringLiteral("That request could not be read.");
        QTest::newRow("JSON array") << "POST"
                                    << "/throw/format" << QByteArray("[1]") << 400 << "BAD_REQUEST" << unreadable;
        QTest::newRow("not JSON") << "POST"
                                  << "/throw/format" << QByteArray("{") << 400 << "BAD_REQUEST" << unreadable;
        // C3 announces a two-byte character, but 28 is an opening parenthesis and cannot continue
        // it.
        QTest::newRow("bad UTF-8") << "POST"
                                   << "/throw/format" << QByteArray("{\"a\":\"\xC3\x28\"}") << 400 << "BAD_REQUEST"
                                   << unreadable;
        QTest::newRow("too deep") << "POST"
                                  << "/throw/format" << QByteArray(5000, '[') + QByteArray(5000, ']') << 400
                                  << "BAD_REQUEST" << unreadable;
        const QString internal = QStringLiteral("Something went wrong on the clinic computer.");
        // This body parses, so it is not a bad request: a member of the wrong type counts as an
        // internal failure and gives 500, where an unreadable body gives 400.
        QTest::newRow("member of the wrong type")
            << "POST"
            << "/throw/type" << QByteArray("{\"name\":5}") << 500 << "INTERNAL" << internal;
        // The exception's own text, "disk on fire", must not show up in the answer.
        QTest::newRow("any other failure") << "GET"
                                           << "/throw/other" << QByteArray() << 500 << "INTERNAL" << internal;
    }
    void errorForms() {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QString, message);
        const LanResponse response = run(makeRequest(method, path, body));
        QCOMPARE(response.status, status);
        QCOMPARE(response.header(QStringLiteral("content-type")), QStringLiteral("application/json"));
        const QJsonObject expected{{QStringLiteral("error"), error}, {QStringLiteral("message"), message}};
        // Comparing whole objects also fails on an extra member, such as a leaked reason.
        QCOMPARE(bodyOf(response), expected);
        QCOMPARE(response.header(QStringLiteral("x-frame-options")), QStringLiteral("DENY"));
    }

    void everyAnswerCarriesTheProtectiveHeaders() {
        // One path is answered by a route and the other matches none, so the headers cannot depend
        // on a handler having run.
        for (const QString& path : {QStringLiteral("/throw/none"), QStringLiteral("/nowhere")}) {
            const LanResponse response = run(makeRequest(QStringLiteral("GET"), path));
            QCOMPARE(response.header(QStringLiteral("x-content-type-options")), QStringLiteral("nosniff"));
            QCOMPARE(response.header(QStringLiteral("x-frame-options")), QStringLiteral("DENY"));
            QCOMPARE(response.header(QStringLiteral("referrer-policy")), QStringLiteral("no-referrer"));
            QCOMPARE(response.header(QStringLiteral("content-security-policy")), QStringLiteral("default-src 'none'"));
        }
        // The router returns its 404 as an answer and does not throw, so the error stage leaves it
        // as plain text instead of the JSON form.
        const LanResponse missing = run(makeRequest(QStringLiteral("GET"), QStringLiteral("/nowhere")));
        QCOMPARE(missing.status, 404);
        QCOMPARE(missing.body, QByteArray("Route not found"));
    }

    void failedRequestsOfPairedTablets_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("tablet"); // "paired", "revoked" or "none"
        QTest::addColumn<QString>("note");   // empty: no row
        // The note holds the route's shape, not its path: the UUID becomes :id, which keeps the
        // bill's identifier out of the audit row.
        QTest::newRow("refused POST") << "POST"
                                      << "/bills/3f2a9c1e-77aa-4b1c-9d0e-0a1b2c3d4e5f/payment"
                                      << "paired"
                                      << "POST /bills/:id/payment → 409";
        // No segment here looks like an identifier, so the path appears in the note unchanged.
        QTest::newRow("refused POST, number in path") << "POST"
                                                      << "/throw/counter"
                                                      << "paired"
                                                      << "POST /throw/counter → 409";
        QTest::newRow("GET answered 404") << "GET"
                                          << "/nowhere"
                                          << "paired"
                                          << "";
        // The same 409 that is recorded for a POST leaves no row for a GET.
        QTest::newRow("GET answered 409") << "GET"
                                          << "/throw/counter"
                                          << "paired"
                                          << "";
        // With a 500 even a GET is recorded.
        QTest::newRow("GET answered 500") << "GET"
                                          << "/throw/other"
                                          << "paired"
                                          << "GET /throw/other → 500";
        QTest::newRow("HEAD answered 404") << "HEAD"
                                           << "/nowhere"
                                           << "paired"
                                           << "";
        // The session header is still sent in this row, so a known user alone is not enough for a
        // record; a paired tablet is needed.
        QTest::newRow("no device token") << "POST"
                                         << "/bills/b1/payment"
                                         << "none"
                                         << "";
        // The token is issued exactly like a paired one and only the database row is marked
        // revoked, so the check has to consult that row.
        QTest::newRow("revoked tablet") << "POST"
                                        << "/bills/b1/payment"
                                        << "revoked"
                                        << "";
        // A failed upload of audit events leaves no audit row of its own, although it is a refused
        // POST from a paired tablet.
        QTest::newRow("failed audit ingest") << "POST"
                                             << "/audit/ingest"
                                             << "paired"
                                             << "";
        QTest::newRow("succeeded") << "POST"
                                   << "/throw/none"
                                   << "paired"
                                   << "";
    }
    void failedRequestsOfPairedTablets() {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, tablet);
        QFETCH(QString, note);
        LanRequest request = makeRequest(method, path);
        if (tablet != QLatin1String("none")) {
            const QString token =
                f->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Counter 1"), tablet == QLatin1String("revoked"));
            // The spaces around the token have to be trimmed before it is verified; otherwise the
            // paired rows would find no tablet and write nothing.
            request.headers.append(
                {QStringLiteral("x-device-token"), QStringLiteral("  ") + token + QStringLiteral(" ")});
        }
        request.headers.append({QStringLiteral("authorization"), QStringLiteral("Bearer ") + f->sessionFor("user-7")});
        run(std::move(request));
        // Gives work still queued on the event loop a turn, so that a row written after the answer
        // is there before the count is checked.
        QCoreApplication::processEvents();

        if (note.isEmpty()) {
            QCOMPARE(f->audits->size(), 0);
            return;
        }
        QCOMPARE(f->audits->size(), 1);
        const auto& row = f->audits->first();
        QCOMPARE(row.event.action, QStringLiteral("counter.request_failed"));
        QCOMPARE(row.event.note, note);
        QCOMPARE(row.context.actorUserId, QStringLiteral("user-7"));
        // The label is built from the tablet's paired name, "Counter 1", and not from its id,
        // dev-1.
        QCOMPARE(row.event.device, QStringLiteral("Pharmacy · Counter 1 · via LAN"));
    }

    void interleavedRequestsEachAuditTheirOwnCaller() {
        const QString tokenA = f->pairTablet(QStringLiteral("dev-a"), QStringLiteral("Front desk"));
        const QString tokenB = f->pairTablet(QStringLiteral("dev-b"), QStringLiteral("Pharmacy"));
        auto requestFrom = [&](const QString& token, const QString& user) {
            LanRequest request = makeRequest(QStringLiteral("GET"), QStringLiteral("/who"));
            request.headers = {{QStringLiteral("x-device-token"), token},
                               {QStringLiteral("authorization"), QStringLiteral("Bearer ") + f->sessionFor(user)}};
            return request;
        };
        // A QCoro task starts running when it is called, so these three requests are under way
        // together before the first is awaited.
        auto first = handler(requestFrom(tokenA, QStringLiteral("user-a")));
        auto second = handler(requestFrom(tokenB, QStringLiteral("user-b")));
        // Sent last and without headers, this request would show a device or actor left over from
        // the other two.
        auto third = handler(makeRequest(QStringLiteral("GET"), QStringLiteral("/who")));
        QTRY_COMPARE(gate->arrived, 3); // device lookups run on the database worker first
        // A signal is not remembered: a request that began to listen after this line would stay
        // suspended, and its wait below would not end.
        emit gate->open();
        qv::test::waitFor(std::move(first));
        qv::test::waitFor(std::move(second));
        qv::test::waitFor(std::move(third));

        QCOMPARE(f->audits->size(), 3);
        // Keyed by actor because the order in which the waiting requests wake is not part of the
        // test. If two rows named the same actor, one insert would replace the other and a lookup
        // below would come back empty.
        QHash<QString, QString> deviceOfActor;
        for (const auto& row : *f->audits)
            deviceOfActor.insert(row.context.actorUserId.value_or("none"), row.context.device.value_or("none"));
        QCOMPARE(deviceOfActor.value("user-a"), QStringLiteral("Pharmacy · Front desk · via LAN"));
        QCOMPARE(deviceOfActor.value("user-b"), QStringLiteral("Pharmacy · Pharmacy · via LAN"));
        QCOMPARE(deviceOfActor.value("none"), QStringLiteral("none"));
    }

    void aSessionWithoutTheExactBearerWordNamesNoActor_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("actor");
        QTest::newRow("Bearer") << "Bearer " << true;
        // The scheme word is compared with its case, so this request is treated as having no
        // session.
        QTest::newRow("lower case") << "bearer " << false;
        QTest::newRow("two spaces") << "Bearer  " << true; // the token is trimmed
        QTest::newRow("no scheme") << "" << false;
    }
    void aSessionWithoutTheExactBearerWordNamesNoActor() {
        QFETCH(QString, prefix);
        QFETCH(bool, actor);
        LanRequest request = makeRequest(QStringLiteral("GET"), QStringLiteral("/who"));
        // No device token is sent. The row comes from the gate itself, so it is written whether or
        // not a tablet is known.
        request.headers = {{QStringLiteral("authorization"), prefix + f->sessionFor(QStringLiteral("user-9"))}};
        auto task = handler(std::move(request));
        QTRY_COMPARE(gate->arrived, 1);
        emit gate->open();
        qv::test::waitFor(std::move(task));
        // The row exists in every case: a header that cannot be used costs the request its actor
        // but does not get it refused.
        QCOMPARE(f->audits->size(), 1);
        QCOMPARE(f->audits->first().context.actorUserId.has_value(), actor);
    }
};

// What a tablet reads for each error that may reach the error stage: the LAN's own refusals
// as they stand, the services' refusals translated, every other failure kept on the clinic
// computer.
class TestLanErrorOf : public QObject {
    Q_OBJECT

    template <typename F> static std::exception_ptr thrownBy(F f) {
        // For errors thrown from inside a function, where there is no object to hand to
        // make_exception_ptr. The returned pointer keeps the exception alive after the catch block
        // ends; a function that does not throw gives a null pointer.
        try {
            f();
        } catch (...) {
            return std::current_exception();
        }
        return {};
    }

private slots:
    void eachErrorIsAnswered_data() {
        QTest::addColumn<std::exception_ptr>("thrown");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message");
        using std::make_exception_ptr;
        const QString internal = QStringLiteral("Something went wrong on the clinic computer.");

        QTest::newRow("the LAN's own refusal")
            << make_exception_ptr(LanError(403, "DEVICE_NOT_PAIRED", "Ask the clinic to show a pairing code.")) << 403
            << "DEVICE_NOT_PAIRED"
            << "Ask the clinic to show a pairing code.";
        QTest::newRow("a counter refusal keeps its status")
            << make_exception_ptr(CounterError(409, "BILL_NOT_OPEN", "This bill is already closed.")) << 409
            << "BILL_NOT_OPEN"
            << "This bill is already closed.";
        QTest::newRow("a counter's unknown record")
            << make_exception_ptr(CounterError(404, "UNKNOWN_BILL", "No such bill.")) << 404 << "UNKNOWN_BILL"
            << "No such bill.";
        // Built by the domain's own function, so the row follows the shared wording when that
        // changes.
        const QString tooLong = qv::domain::textFaultSentence(qv::domain::TextFault::tooLong,
                                                              qv::domain::TextKind::name, QStringLiteral("name"));
        // One character more than the longest name allowed.
        QTest::newRow("the shared text rule") << thrownBy([] {
            checkText(QString(qv::domain::kMostNameChars + 1, QLatin1Char('a')), qv::domain::TextKind::name,
                      QStringLiteral("name"));
        }) << 400 << "TOO_LONG" << tooLong;
        QTest::newRow("a staff refusal is 400 with its code")
            << make_exception_ptr(StaffError::wrongPassword()) << 400 << "WRONG_PASSWORD"
            << StaffError::wrongPassword().message();
        // The code alone does not raise the status: NOT_ALLOWED from the staff service is answered
        // with 400, not 403.
        QTest::newRow("a staff refusal named like a LAN one stays 400")
            << make_exception_ptr(StaffError::notAllowed()) << 400 << "NOT_ALLOWED"
            << StaffError::notAllowed().message();
        QTest::newRow("a pairing refusal")
            << make_exception_ptr(PairingError("PAIRING_REFUSED", "No.")) << 403 << "PAIRING_REFUSED"
            << "No.";
        // The text after "body is" must not reach the tablet, which gets the general sentence.
        QTest::newRow("an unreadable body hides its reason")
            << make_exception_ptr(FormatError("body is not JSON: garbage")) << 400 << "BAD_REQUEST"
            << "That request could not be read.";
        // A full disk has its own status and advice because the clinic can do something about it.
        QTest::newRow("a full disk is named")
            << make_exception_ptr(qv::db::SqliteError(SQLITE_FULL, SQLITE_FULL, "database or disk is full")) << 507
            << "DISK_FULL"
            << "The clinic computer's disk is full. Ask the clinic to free some space on it, then try again.";
        // The same SqliteError type as the full disk above, so the result code decides the answer
        // and not the type.
        QTest::newRow("a broken constraint")
            << make_exception_ptr(qv::db::SqliteError(SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_UNIQUE, "UNIQUE failed"))
            << 500 << "INTERNAL" << internal;
        // This error carries the database's path, which must stay out of the answer.
        QTest::newRow("a damaged clinic file keeps its sentence at home")
            << make_exception_ptr(
                   qv::db::DamagedFileError(SQLITE_CORRUPT, SQLITE_CORRUPT, "/tmp/clinic.db", "bad page"))
            << 500 << "INTERNAL" << internal;
        QTest::newRow("a closed database")
            << make_exception_ptr(qv::db::DatabaseClosedError()) << 500 << "INTERNAL" << internal;
        QTest::newRow("a member of the wrong type")
            << make_exception_ptr(MemberTypeError("name is not a text")) << 500 << "INTERNAL" << internal;
        QTest::newRow("a broken domain rule")
            << make_exception_ptr(qv::domain::RangeError("amount out of range: -1")) << 500 << "INTERNAL" << internal;
        QTest::newRow("a sealed value that cannot be opened")
            << make_exception_ptr(qv::security::ClinicalCryptoError("tag mismatch")) << 500 << "INTERNAL" << internal;
        QTest::newRow("any other failure")
            << make_exception_ptr(std::runtime_error("disk on fire")) << 500 << "INTERNAL" << internal;
        // An int can be thrown but does not derive from std::exception, so a handler for that base
        // class would miss it.
        QTest::newRow("not even an exception") << make_exception_ptr(42) << 500 << "INTERNAL" << internal;
        // Rethrowing a null exception_ptr is undefined behaviour, so this case has to be
        // recognised before any rethrow.
        QTest::newRow("nothing thrown") << std::exception_ptr() << 500 << "INTERNAL" << internal;
    }
    void eachErrorIsAnswered() {
        QFETCH(std::exception_ptr, thrown);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QString, message);
        const LanError answer = lanErrorOf(thrown);
        QCOMPARE(answer.status(), status);
        QCOMPARE(answer.error(), error);
        QCOMPARE(answer.message(), message);
        // The bytes the tablet reads.
        const LanResponse response = errorResponse(answer);
        QCOMPARE(response.status, status);
        QCOMPARE(response.header(QStringLiteral("content-type")), QStringLiteral("application/json"));
        // Compared byte for byte in compact form. QJsonObject keeps its keys sorted, so "error"
        // comes before "message" whatever the order of insertion.
        QCOMPARE(response.body,
                 QJsonDocument(QJsonObject{{QStringLiteral("error"), error}, {QStringLiteral("message"), message}})
                     .toJson(QJsonDocument::Compact));
    }

    // A request cut because its server went is no failure to answer: the transport ends it.
    void aCutIsThrownAgain() {
        // The cut has to come out as the same exception type; a LanError with status 500 would
        // fail here.
        QVERIFY_THROWS_EXCEPTION(qv::async::RequestCut, lanErrorOf(std::make_exception_ptr(qv::async::RequestCut{})));
    }
};

// Written by hand because QtTest's own main macros run a single test object, and here three share
// one process.
int main(int argc, char** argv) {
    // Has to exist before the tests run, since they depend on an event loop.
    QCoreApplication app(argc, argv);
    TestLanPipeline asBuilt(false);
    TestLanPipeline byHand(true);
    TestLanErrorOf errors;
    int failed = QTest::qExec(&asBuilt, argc, argv);
    failed += QTest::qExec(&byHand, argc, argv);
    // qExec gives the number of failed tests, so the sum is zero, and the program succeeds, when
    // all three runs pass. An early failure does not stop the later runs.
    return failed + QTest::qExec(&errors, argc, argv);
}
#include "test_lan_pipeline.moc"
