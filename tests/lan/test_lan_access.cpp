// The access checks of guarded routes, sign-in over the LAN with device admission and its
// throttling, and the tablets' announcements.

#include "lan/http/router.h"
#include "lan/lan_server.h"
#include "security/password.h"
#include "security/work_pool.h"
#include "services/audit_context.h"
#include "services/staff_service.h"

#include "lan_fixture.h"
#include "support/lan_client.h"

#include <QJsonDocument>
#include <QtConcurrent>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace qv;
using namespace qv::lan;
using namespace qv::services;
using qv::test::LanFixture;

namespace {

// The accounts written by addUser and the StaffService instances built in the password tests share
// this tenant.
const QString kTenant = QStringLiteral("tenant-1");
// changePasswordThroughTheStaffService spells this value out again inside a raw JSON body, so a
// change here has to be made there too.
const QString kPassword = QStringLiteral("right-pass");

// Hashes kPassword on the first call and hands out the same string afterwards, so a test that adds
// ten accounts pays for one hash. All accounts of this class therefore start with the same
// password.
const QString& passwordHash() {
    static const QString hash = security::hashPassword(kPassword);
    return hash;
}

security::TenantKeys keys() {
    return security::parseIssuedKeys(
        QVariantMap{{QStringLiteral("data"), QString::fromLatin1(QByteArray(32, 'D').toBase64())},
                    {QStringLiteral("index"), QString::fromLatin1(QByteArray(32, 'I').toBase64())}});
}

// What a test may vary about an account; the defaults give an active pharmacist with no personal
// changes. The three lists are JSON array text, as the columns hold them. Tests fill it with
// designated initialisers, which must follow the order of the members here.
struct Account {
    QString id;
    QString roles = QStringLiteral("[\"PHARMACIST\"]");
    QString granted = QStringLiteral("[]");
    QString revoked = QStringLiteral("[]");
    bool active = true;
    // The time the account was deleted; without a value addUser leaves the column unset and the
    // account counts as living.
    std::optional<qint64> deletedAt{};
};

// A body that is no JSON object reads as an empty object, and a missing member as an empty string.
// The refusals table relies on this: its 200 row expects an empty error and an empty message.
QJsonObject jsonOf(const LanResponse& response) {
    return QJsonDocument::fromJson(response.body).object();
}

// The verifier's work as the sign-in sees it, counted: how many ran and how many at once.
struct CountingVerifier {
    // Raised when a job ends, so it counts finished checks and not those still under way.
    std::atomic<int> runs{0};
    // Jobs inside their sleep at this moment; it is back at zero when none is under way.
    std::atomic<int> running{0};
    // The highest value that running has reached, kept up by the exchange loop in countedSignIn.
    std::atomic<int> most{0};
};

// Runs a counting job on the password pool and then the real sign-in. The attempt is counted
// before the account is looked at, so unknown names and wrong passwords count as well. The strings
// and the shared pointer come by value because the coroutine goes on after its caller's arguments
// are gone, and the job on the worker thread holds its own reference to the counters.
QCoro::Task<services::SignInResult> countedSignIn(std::shared_ptr<CountingVerifier> counter, services::LocalAuth* auth,
                                                  QString username, QString password) {
    // The job stands in for a key derivation on the shared password pool.
    auto job = security::WorkPool::shared().run([counter] {
        // The increment returns the count with this job included: the first of two overlapping
        // jobs gets 1, the second 2.
        const int now = ++counter->running;
        int seen = counter->most;
        // Raises the peak without a lock. A failed exchange reloads seen with the stored value:
        // with now at 2 and seen at 1, a thread that has just stored 3 makes seen 3 and the loop
        // ends, so a lower count never replaces a higher one.
        while (now > seen && !counter->most.compare_exchange_weak(seen, now)) {
        }
        // Keeps the job's place long enough for others to overlap with it. Without the pause jobs
        // could finish before the next one started, and the peak would stay low even if the pool
        // let many run together.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --counter->running;
        ++counter->runs;
    });
    // The job is over before the real sign-in begins, so by the time an attempt is answered its
    // run is already in the counter and tests can compare runs without polling.
    co_await job;
    co_return co_await auth->signIn(std::move(username), std::move(password));
}

} // namespace

// Each test, and each row of a data table, gets a new clinic file, server and clock from init.
// Most tests push requests straight into handler, which runs the pipeline and the router without a
// socket; a few start a listening server to include the network. Time stands still unless a test
// writes to *clock, so expiry and throttle waits are checked to the millisecond without sleeping.
class TestLanAccess : public QObject {
    Q_OBJECT

    std::unique_ptr<LanFixture> fx;
    // The server and its sign-in function hold this as a raw pointer, so it has to outlive the
    // server.
    std::unique_ptr<services::LocalAuth> auth;
    // The test route keeps a raw pointer to this object, so handler must be dropped before it.
    std::unique_ptr<LanServer> server;
    // Shared with the lambdas given to the server and the pipeline. Move time by writing to
    // *clock; putting another pointer here would leave those lambdas on the old value.
    std::shared_ptr<qint64> clock;
    // Tells how many attempts got as far as a password check, which is how the throttle tests show
    // that a refusal came before any hashing.
    std::shared_ptr<CountingVerifier> verifier;
    // The whole request path as one callable: pipeline around router. It owns a reference to the
    // router, which lives as long as this does.
    Handler handler;

    // Writes the account straight into the clinic file, past the staff service, so it can also
    // create states such as a deleted or an inactive user. The username is the account id unless
    // one is given, which is why tests sign in as "u1". The name is stored sealed under keys().
    void addUser(const Account& account, const QString& username = {}) {
        auto row =
            db::UsersCompanion::insert({.tenantId = kTenant,
                                        .updatedAt = 1,
                                        .id = account.id,
                                        .name = *security::sealField(keys(), QStringLiteral("Name of ") + account.id),
                                        .username = username.isEmpty() ? account.id : username,
                                        .passwordHash = passwordHash(),
                                        .createdAt = 1});
        row.roles = account.roles;
        row.granted = account.granted;
        row.revoked = account.revoked;
        row.active = account.active;
        // Set when there is a value, so a living account keeps the column at its default.
        if (account.deletedAt)
            row.deletedAt = account.deletedAt;
        // Waits until the row is written; a request sent right after this call finds the account.
        qv::test::waitFor(fx->db.insert(fx->db.users(), row));
    }

    LanResponse send(const QString& method, const QString& path, const QList<QPair<QString, QString>>& headers,
                     const QJsonObject& body = {}, const QString& address = QStringLiteral("10.0.0.7")) {
        LanRequest request;
        request.method = method;
        request.path = path;
        request.headers = headers;
        // An empty object is sent as no body at all, not as "{}".
        if (!body.isEmpty())
            request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        request.remoteAddress = address;
        return qv::test::waitFor(handler(std::move(request)));
    }

    // Signs in through the route. Without a device token no header is sent, which is the way a new
    // tablet asks for admission; extra carries the device members of the body. The two credentials
    // are inserted last and replace members of the same name in extra.
    LanResponse login(const QString& username, const QString& password, const std::optional<QString>& deviceToken = {},
                      QJsonObject extra = {}, const QString& address = QStringLiteral("10.0.0.7")) {
        extra.insert(QStringLiteral("username"), username);
        extra.insert(QStringLiteral("password"), password);
        QList<QPair<QString, QString>> headers;
        // An empty optional leaves the header out, while an empty string would still send it with
        // an empty value.
        if (deviceToken)
            headers.append({QStringLiteral("x-device-token"), *deviceToken});
        return send(QStringLiteral("POST"), QStringLiteral("/auth/login"), headers, extra, address);
    }

    // Gives no value when the id is unknown. The tests dereference the result at once, so they ask
    // for ids they have paired before.
    std::optional<db::PairedDevice> deviceRow(const QString& id) {
        return qv::test::waitFor(
            fx->db.selectOptional(fx->db.pairedDevices(), db::Query(fx->db.pairedDevices().id.eq(id))));
    }
    // Revoked tablets are listed too: revokedAndReadmittedTablets still finds the old row next to
    // the new one.
    QList<db::PairedDevice> devices() { return qv::test::waitFor(fx->pairing.devices()); }

    // The newest audit row of an action as its entity id, actor and device ("" for null);
    // empty when there is none yet.
    QStringList newestAudit(const QString& action) {
        // The test clock usually stands still, so several rows can carry the same time; the row id
        // then decides which of them is newest.
        const QList<db::ResultRow> rows = qv::test::waitFor(
            fx->db.rawSelect(QStringLiteral("SELECT entity_id, actor_user_id, device FROM clinical_audit_logs "
                                            "WHERE action = ? ORDER BY at DESC, rowid DESC LIMIT 1"),
                             db::DbValues{action}));
        // Callers poll until the list is no longer empty before they index into it, because the
        // rows are written after the answer.
        if (rows.isEmpty())
            return {};
        QStringList fields;
        for (const char* column : {"entity_id", "actor_user_id", "device"}) {
            const db::DbValue& value = rows[0].value(QString::fromLatin1(column));
            // A null is turned into an empty string first, since std::get would throw on a value
            // that holds no string.
            fields.append(db::isNull(value) ? QString() : std::get<QString>(value));
        }
        return fields;
    }

private slots:
    // Builds everything from the bottom up: the clinic file, what works on it, the server that
    // points at both, then the router and the handler around it. Qt Test calls this before each
    // test function and before each data row, so no throttle count or paired tablet carries over.
    void init() {
        fx = std::make_unique<LanFixture>();
        auth = std::make_unique<services::LocalAuth>(fx->db);
        clock = std::make_shared<qint64>(LanFixture::kNow);
        verifier = std::make_shared<CountingVerifier>();
        LanServerInputs inputs;
        inputs.db = &fx->db;
        inputs.useReception(fx->counter);
        inputs.pairing = &fx->pairing;
        inputs.auth = auth.get();
        inputs.keys = keys();
        inputs.sessionKey = fx->sessionKey;
        // The lambda copies the shared pointer, so the server reads whatever time the test last
        // wrote.
        inputs.now = [c = clock] { return *c; };
        // Puts the counter in front of the real sign-in. An attempt that the server refuses
        // earlier never gets here and leaves verifier->runs unchanged.
        inputs.signIn = [v = verifier, a = auth.get()](QString username, QString password) {
            return countedSignIn(v, a, std::move(username), std::move(password));
        };
        server = std::make_unique<LanServer>(std::move(inputs));

        auto router = server->buildRouter();
        // A route that needs CREATE_BILLS, as the billing routes will.
        LanServer* s = server.get();
        // The outer lambda calls an inner coroutine lambda that captures nothing and takes the
        // server and the request as parameters. Parameters are moved into the coroutine's frame
        // and survive a suspension; captures would stay in the lambda object, a temporary that is
        // gone when the coroutine resumes.
        router->add(QStringLiteral("GET"), QStringLiteral("/test/bills"), [s](LanRequest request) {
            return [](LanServer* s, LanRequest request) -> QCoro::Task<LanResponse> {
                // Yields the signed-in user once tablet, session and permission have passed. A
                // refusal never reaches the answer below, so a 200 from this route means that all
                // three were accepted.
                const db::User user = co_await s->require(std::move(request), domain::Permission::createBills);
                co_return jsonResponse(QJsonObject{{QStringLiteral("user"), user.id}});
            }(s, std::move(request));
        });
        // The pipeline's audit stage reads the same movable clock as the server, so both agree on
        // the time when a test moves it.
        auto stage = fx->auditInputs();
        stage.now = [c = clock] { return *c; };
        // The lambda holds the router by shared pointer, so the routes stay alive after init
        // returns.
        handler = pipeline([router](LanRequest request) { return router->dispatch(std::move(request)); }, stage);
    }

    // Takes things down in the reverse order of use. The handler goes first because its test route
    // points at the server, the server before the auth object it points at, and the fixture last
    // because the others work on its clinic file and pairing service.
    void cleanup() {
        handler = {};
        server.reset();
        auth.reset();
        fx.reset();
    }

    // ---- guard table

    void guardedRoute_data() {
        // Roles give the base permissions, granted adds to them and revoked takes away. The rows
        // cover the four meetings of these with CREATE_BILLS, and one with words that the code
        // does not know.
        QTest::addColumn<QString>("roles");
        QTest::addColumn<QString>("granted");
        QTest::addColumn<QString>("revoked");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("pharmacist") << "[\"PHARMACIST\"]"
                                    << "[]"
                                    << "[]" << 200 << "";
        QTest::newRow("reception") << "[\"RECEPTION\"]"
                                   << "[]"
                                   << "[]" << 403 << "NOT_ALLOWED";
        // Reception alone is refused in the row above; the personal grant is the one difference
        // and turns 403 into 200.
        QTest::newRow("reception granted") << "[\"RECEPTION\"]"
                                           << "[\"CREATE_BILLS\"]"
                                           << "[]" << 200 << "";
        // The revocation beats the role: the pharmacist of the first row passes, this one does
        // not.
        QTest::newRow("pharmacist revoked") << "[\"PHARMACIST\"]"
                                            << "[]"
                                            << "[\"CREATE_BILLS\"]" << 403 << "NOT_ALLOWED";
        // Unknown words are passed over and do not spoil the rest of the list, so PHARMACIST still
        // counts beside WIZARD and the unknown grant and revocation change nothing.
        QTest::newRow("unknown role word") << "[\"WIZARD\",\"PHARMACIST\"]"
                                           << "[\"NOPE\"]"
                                           << "[\"NOPE\"]" << 200 << "";
    }
    // Asks for the route that needs CREATE_BILLS with a valid tablet and a valid session, so the
    // outcome hangs on the permission columns alone.
    void guardedRoute() {
        QFETCH(QString, roles);
        QFETCH(QString, granted);
        QFETCH(QString, revoked);
        QFETCH(int, status);
        QFETCH(QString, error);
        addUser({.id = QStringLiteral("u1"), .roles = roles, .granted = granted, .revoked = revoked});
        const QString device = fx->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Front"));
        // The tablet's token is sent with two spaces before it and one after; the rows that expect
        // 200 show that the padding is trimmed before the token is checked.
        const LanResponse answer =
            send(QStringLiteral("GET"), QStringLiteral("/test/bills"),
                 {{QStringLiteral("x-device-token"), QStringLiteral("  ") + device + QStringLiteral(" ")},
                  {QStringLiteral("authorization"), QStringLiteral("Bearer ") + fx->sessionFor(QStringLiteral("u1"))}});
        QCOMPARE(answer.status, status);
        if (!error.isEmpty()) {
            QCOMPARE(jsonOf(answer).value("error").toString(), error);
            QCOMPARE(jsonOf(answer).value("message").toString(),
                     QStringLiteral("This account is not allowed to do that at the counter."));
        }
    }

    // Each row spoils either the tablet or the session and leaves the other valid, so the expected
    // code can come from one cause alone. The case words are tags that refusals() turns into
    // headers and clock settings.
    void refusals_data() {
        QTest::addColumn<QString>("deviceCase");
        QTest::addColumn<QString>("sessionCase");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message");
        const QString askCode = QStringLiteral(
            "This tablet is not paired with this clinic computer. Ask the clinic to show a pairing code.");
        const QString removed = QStringLiteral("The clinic removed this tablet. Ask the doctor to pair it again.");
        QTest::newRow("no device") << "none"
                                   << "valid" << 403 << "DEVICE_NOT_PAIRED" << askCode;
        // The forged token names dev-1, a tablet that is really paired, so it is the signature
        // that gives it away and not an unknown id.
        QTest::newRow("forged device") << "forged"
                                       << "valid" << 403 << "DEVICE_NOT_PAIRED" << askCode;
        QTest::newRow("revoked") << "revoked"
                                 << "valid" << 403 << "DEVICE_REVOKED" << removed;
        // Revocation is reported even when the token has also run out, so the person is told that
        // the clinic removed the tablet and not merely to ask for a code.
        QTest::newRow("revoked and expired") << "revokedExpired"
                                             << "valid" << 403 << "DEVICE_REVOKED" << removed;
        QTest::newRow("re-admitted row's old token") << "readmitted"
                                                     << "valid" << 403 << "DEVICE_NOT_PAIRED" << askCode;
        // The scheme word is matched with its capital: "bearer" is treated like a missing header
        // and gets the same message.
        QTest::newRow("lower-case bearer") << "valid"
                                           << "lowerBearer" << 401 << "SIGN_IN_REQUIRED"
                                           << "Sign in to continue.";
        QTest::newRow("no authorization") << "valid"
                                          << "none" << 401 << "SIGN_IN_REQUIRED"
                                          << "Sign in to continue.";
        // With the next row this pins the edge: a session is good until the millisecond before its
        // expiry and over at the expiry itself.
        QTest::newRow("1 ms before expiry") << "valid"
                                            << "lastMs" << 200 << ""
                                            << "";
        QTest::newRow("at expiry") << "valid"
                                   << "expired" << 401 << "SIGN_IN_REQUIRED"
                                   << "That session has ended. Sign in again.";
        // A deleted account and one that never existed get the same answer, while a disabled one
        // has its own code and message.
        QTest::newRow("tombstoned user") << "valid"
                                         << "tombstoned" << 401 << "SIGN_IN_REQUIRED"
                                         << "That account can no longer sign in here.";
        QTest::newRow("unknown user") << "valid"
                                      << "unknown" << 401 << "SIGN_IN_REQUIRED"
                                      << "That account can no longer sign in here.";
        QTest::newRow("inactive user") << "valid"
                                       << "inactive" << 401 << "ACCOUNT_DISABLED"
                                       << "This account has been disabled by the clinic.";
    }
    // Sets up all accounts and the valid tablet in every case, then picks the headers by tag. A
    // tag without a branch, such as "none", adds no header.
    void refusals() {
        QFETCH(QString, deviceCase);
        QFETCH(QString, sessionCase);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QString, message);
        addUser({.id = QStringLiteral("u1")});
        addUser({.id = QStringLiteral("gone"), .deletedAt = LanFixture::kNow - 5});
        addUser({.id = QStringLiteral("off"), .active = false});

        QList<QPair<QString, QString>> headers;
        const QString valid = fx->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Front"));
        if (deviceCase == "valid") {
            headers.append({QStringLiteral("x-device-token"), valid});
        } else if (deviceCase == "forged") {
            // Everything but the key is right: the id of a paired tablet, a current issue time and
            // a lifetime that has not ended.
            headers.append(
                {QStringLiteral("x-device-token"),
                 security::issueToken(QByteArray(32, 'x'), QStringLiteral("dev-1"), LanFixture::kNow, 1000)});
        } else if (deviceCase == "revoked") {
            headers.append({QStringLiteral("x-device-token"),
                            fx->pairTablet(QStringLiteral("dev-2"), QStringLiteral("Old"), true)});
        } else if (deviceCase == "revokedExpired") {
            // Issued 5000 ms before now for 1000 ms, so it ended 4000 ms ago.
            const QString token =
                security::issueToken(fx->deviceKey, QStringLiteral("dev-3"), LanFixture::kNow - 5000, 1000);
            // The row is written by hand because the token has to be expired; its hash must be
            // that of this token, or the tablet would not be recognised as the revoked one.
            auto row = db::PairedDevicesCompanion::insert({.id = QStringLiteral("dev-3"),
                                                           .name = QStringLiteral("Old"),
                                                           .tokenSha256 = pairing::sha256Hex(token),
                                                           .pairedAt = LanFixture::kNow - 5000});
            row.revokedAt = LanFixture::kNow - 10;
            qv::test::waitFor(fx->db.insert(fx->db.pairedDevices(), row));
            headers.append({QStringLiteral("x-device-token"), token});
        } else if (deviceCase == "readmitted") {
            // Admits the same fingerprint twice. The second admission takes over the row and
            // replaces its token, so the first token, though well signed and unexpired, no longer
            // matches anything. The second call is a millisecond later because a token made for
            // the same subject and times would be the same token.
            const QString first = qv::test::waitFor(
                fx->pairing.admit(QStringLiteral("Tab"), LanFixture::kNow, QStringLiteral("fp-1"), std::nullopt));
            qv::test::waitFor(
                fx->pairing.admit(QStringLiteral("Tab"), LanFixture::kNow + 1, QStringLiteral("fp-1"), std::nullopt));
            headers.append({QStringLiteral("x-device-token"), first});
        }

        const QString session = fx->sessionFor(QStringLiteral("u1")); // issued at kNow - 1000 for 14 h
        if (sessionCase == "valid" || sessionCase == "lastMs" || sessionCase == "expired")
            headers.append({QStringLiteral("authorization"), QStringLiteral("Bearer ") + session});
        else if (sessionCase == "lowerBearer")
            headers.append({QStringLiteral("authorization"), QStringLiteral("bearer ") + session});
        else if (sessionCase == "tombstoned")
            headers.append({QStringLiteral("authorization"), QStringLiteral("Bearer ") + fx->sessionFor("gone")});
        else if (sessionCase == "unknown")
            headers.append({QStringLiteral("authorization"), QStringLiteral("Bearer ") + fx->sessionFor("nobody")});
        else if (sessionCase == "inactive")
            headers.append({QStringLiteral("authorization"), QStringLiteral("Bearer ") + fx->sessionFor("off")});
        // Worked out from the issue time used by sessionFor: 14 hours are 50,400,000 ms, so the
        // session ends at kNow + 50,399,000. The clock is moved after the tokens are made and
        // before the request goes out.
        const qint64 expiry = LanFixture::kNow - 1000 + kSessionLifetimeMs;
        if (sessionCase == "lastMs")
            *clock = expiry - 1;
        else if (sessionCase == "expired")
            *clock = expiry;

        const LanResponse answer = send(QStringLiteral("GET"), QStringLiteral("/test/bills"), headers);
        QCOMPARE(answer.status, status);
        QCOMPARE(jsonOf(answer).value("error").toString(), error);
        QCOMPARE(jsonOf(answer).value("message").toString(), message);
        if (deviceCase == "valid") // the device was touched, whatever the session said
            QTRY_COMPARE(deviceRow(QStringLiteral("dev-1"))->lastSeenAt, std::optional<qint64>(*clock));
    }

    // Starts three touches without waiting between them and checks what is left in the row. The
    // time comes from the third, the address from the second: a touch without an address keeps the
    // known one and does not erase it.
    void touchesOfOneDeviceMergeIntoTheNewest() {
        fx->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Front"));
        auto first = fx->pairing.touch(QStringLiteral("dev-1"), 100, QStringLiteral("10.0.0.1"));
        auto second = fx->pairing.touch(QStringLiteral("dev-1"), 200, QStringLiteral("10.0.0.2"));
        auto third = fx->pairing.touch(QStringLiteral("dev-1"), 300, std::nullopt);
        qv::test::waitFor(std::move(first));
        qv::test::waitFor(std::move(second));
        qv::test::waitFor(std::move(third));
        // A touch that came after the worker took the first waits out the spacing.
        QTRY_COMPARE(deviceRow(QStringLiteral("dev-1"))->lastSeenAt, std::optional<qint64>(300));
        // However the worker interleaves with the merges, the newest known address wins.
        QCOMPARE(deviceRow(QStringLiteral("dev-1"))->lastAddress, std::optional<QString>(QStringLiteral("10.0.0.2")));
    }

    // Uses a service of its own with a spacing of two seconds, so that the waiting state lasts
    // long enough to be looked at. The first touch is written at once, the next two are held and
    // written as one.
    void touchesWithinTheSpacingWaitAndMerge() {
        fx->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Front"));
        // The spacing runs on the real clock: long enough that no busy machine lets it pass
        // between the first touch and the check that the later ones still wait.
        auto spaced = std::make_unique<PairingService>(fx->db, fx->deviceKey, std::chrono::milliseconds(2000));
        qv::test::waitFor(spaced->touch(QStringLiteral("dev-1"), 100, QStringLiteral("10.0.0.1")));
        QCOMPARE(deviceRow(QStringLiteral("dev-1"))->lastSeenAt, std::optional<qint64>(100));
        // Written only when the spacing has passed; the touches until then merge.
        qv::test::waitFor(spaced->touch(QStringLiteral("dev-1"), 200, QStringLiteral("10.0.0.2")));
        // This wait ends before anything is written: the touch is held in memory, which is why the
        // row still shows 100 on the next line.
        qv::test::waitFor(spaced->touch(QStringLiteral("dev-1"), 300, std::nullopt));
        QCOMPARE(deviceRow(QStringLiteral("dev-1"))->lastSeenAt, std::optional<qint64>(100));
        // Polls for longer than the macro's usual five seconds, as the write comes only after the
        // two-second spacing and a busy machine may add to that.
        QTRY_COMPARE_WITH_TIMEOUT(deviceRow(QStringLiteral("dev-1"))->lastSeenAt, std::optional<qint64>(300), 20000);
        QCOMPARE(deviceRow(QStringLiteral("dev-1"))->lastAddress, std::optional<QString>(QStringLiteral("10.0.0.2")));
    }

    // ---- sign-in and admission

    void tokenlessSignInAdmitsTheTablet() {
        // Follows one tablet from its announcement through admission to a second sign-in. The row
        // compared further down is the one read here after the first sign-in.
        addUser({.id = QStringLiteral("u1")});
        // The tablet is announced first so that there is an entry for the admission to remove; the
        // check for an empty list below would otherwise prove nothing.
        fx->pairing.announce(QStringLiteral("fp-9"), QStringLiteral("Waiting tab"), LanFixture::kNow, std::nullopt);
        // Name and fingerprint are sent with spaces around them and expected back trimmed. The
        // trimmed fingerprint is also what ties this sign-in to the announcement.
        const LanResponse answer = login(QStringLiteral("u1"), kPassword, std::nullopt,
                                         {{QStringLiteral("deviceName"), QStringLiteral(" Counter 2 ")},
                                          {QStringLiteral("deviceFingerprint"), QStringLiteral(" fp-9 ")},
                                          {QStringLiteral("devicePlatform"), QStringLiteral("android")}});
        QCOMPARE(answer.status, 200);
        const QJsonObject reply = jsonOf(answer);
        const QString deviceToken = reply.value("deviceToken").toString();
        QVERIFY(!deviceToken.isEmpty());
        QCOMPARE(security::verifyToken(fx->sessionKey, reply.value("token").toString(), LanFixture::kNow),
                 QStringLiteral("u1"));
        QCOMPARE(reply.value("user").toObject().value("name").toString(), QStringLiteral("Name of u1"));
        const auto rows = devices();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].name, QStringLiteral("Counter 2"));
        QCOMPARE(rows[0].fingerprint, std::optional<QString>(QStringLiteral("fp-9")));
        // The row keeps the token's hash, so the answer to the sign-in is the place where the
        // tablet gets the token itself.
        QCOMPARE(rows[0].tokenSha256, pairing::sha256Hex(deviceToken));
        // The id is "dev-", a timestamp with milliseconds and one to eight hex digits, which means
        // the last part is not padded to a fixed width.
        QVERIFY(
            QRegularExpression(QStringLiteral("^dev-\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}-[0-9a-f]{1,8}$"))
                .match(rows[0].id)
                .hasMatch());
        QVERIFY(fx->pairing.pendingPharmacies(LanFixture::kNow).isEmpty());
        // The counter writes its audit rows after answering: wait for them in the clinic file.
        QTRY_VERIFY(!newestAudit(QStringLiteral("device.paired")).isEmpty());
        const QStringList paired = newestAudit(QStringLiteral("device.paired"));
        QCOMPARE(paired[0], QStringLiteral("u1"));                    // entity id
        QCOMPARE(paired[1], QStringLiteral("u1"));                    // actor
        QCOMPARE(paired[2], services::AuditContext::defaultDevice()); // the computer's own label

        // With the token just received: no new token, the row unchanged, "pharmacy.signed_in"
        // naming the tablet.
        const LanResponse again = login(QStringLiteral("u1"), kPassword, deviceToken);
        QCOMPARE(again.status, 200);
        QVERIFY(!jsonOf(again).contains("deviceToken"));
        QCOMPARE(devices(), rows);
        QTRY_VERIFY(!newestAudit(QStringLiteral("pharmacy.signed_in")).isEmpty());
        // This row carries the tablet's label, unlike the pairing row above with the computer's
        // label: when the first request came in, the tablet had not been admitted yet.
        QCOMPARE(newestAudit(QStringLiteral("pharmacy.signed_in"))[2], tabletDeviceLabel("Counter 2"));

        // Both tokens open /auth/me.
        const LanResponse me = send(
            QStringLiteral("GET"), QStringLiteral("/auth/me"),
            {{QStringLiteral("x-device-token"), deviceToken},
             {QStringLiteral("authorization"), QStringLiteral("Bearer ") + jsonOf(again).value("token").toString()}});
        QCOMPARE(me.status, 200);
        // The account as /auth/me gives it must equal, member for member, the one that the sign-in
        // returned.
        QCOMPARE(jsonOf(me), reply.value("user").toObject());
    }

    // Walks one fingerprint through its life: admitted, admitted again into the same row, refused
    // with the replaced token, revoked, refused with the revoked token, and admitted once more
    // into a second row. Five sign-ins in all, of which three reach the password check.
    void revokedAndReadmittedTablets() {
        addUser({.id = QStringLiteral("u1")});
        const QJsonObject tablet{{QStringLiteral("deviceFingerprint"), QStringLiteral("fp-1")}};
        const QJsonObject first = jsonOf(login(QStringLiteral("u1"), kPassword, std::nullopt, tablet));
        const QString firstId = devices()[0].id;
        *clock += 1; // a token is made of its subject and times: another millisecond, another token
        const QJsonObject second = jsonOf(login(QStringLiteral("u1"), kPassword, std::nullopt, tablet));
        QCOMPARE(devices().size(), 1);
        QCOMPARE(devices()[0].id, firstId);
        // The first token no longer names any row.
        const LanResponse stale = login(QStringLiteral("u1"), kPassword, first.value("deviceToken").toString());
        // Same code as on a guarded route, but the sign-in leaves out the sentence about asking
        // for a pairing code.
        QCOMPARE(stale.status, 403);
        QCOMPARE(jsonOf(stale).value("error").toString(), QStringLiteral("DEVICE_NOT_PAIRED"));
        QCOMPARE(jsonOf(stale).value("message").toString(),
                 QStringLiteral("This tablet is not paired with this clinic computer."));

        qv::test::waitFor(fx->pairing.revoke(firstId, LanFixture::kNow + 5));
        const LanResponse revoked = login(QStringLiteral("u1"), kPassword, second.value("deviceToken").toString());
        QCOMPARE(revoked.status, 403);
        QCOMPARE(jsonOf(revoked).value("error").toString(), QStringLiteral("DEVICE_REVOKED"));
        *clock += 1;
        QCOMPARE(login(QStringLiteral("u1"), kPassword, std::nullopt, tablet).status, 200);
        // A revoked row is not taken over by its fingerprint: it stays as it was, and the tablet
        // gets a new row listed after it.
        QCOMPARE(devices().size(), 2);
        QVERIFY(devices()[1].id != firstId);
        QCOMPARE(verifier->runs.load(), 3); // the refused tokens verified no password
    }

    // A missing name and a blank one lead to different defaults, and the fingerprint keeps the
    // same difference: missing is stored as null, blank as an empty string after trimming.
    void deviceNames_data() {
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::optional<QString>>("fingerprint");
        QTest::newRow("absent") << QJsonObject{} << "Pharmacy counter" << std::optional<QString>();
        QTest::newRow("blank") << QJsonObject{{"deviceName", "   "}, {"deviceFingerprint", "  "}} << "Pharmacy tablet"
                               << std::optional<QString>(QString(""));
    }
    void deviceNames() {
        QFETCH(QJsonObject, extra);
        QFETCH(QString, name);
        QFETCH(std::optional<QString>, fingerprint);
        addUser({.id = QStringLiteral("u1")});
        // Signs in twice with the same body, because a second row shows that a null or empty
        // fingerprint does not match the row made by the first.
        QCOMPARE(login(QStringLiteral("u1"), kPassword, std::nullopt, extra).status, 200);
        QCOMPARE(login(QStringLiteral("u1"), kPassword, std::nullopt, extra).status, 200);
        const auto rows = devices();
        QCOMPARE(rows.size(), 2); // a blank fingerprint never matches a row
        QCOMPARE(rows[0].name, name);
        QCOMPARE(rows[0].fingerprint, fingerprint);
    }

    // The first attempt runs against a clinic file without accounts and gets a message of its own;
    // once u1 exists, a wrong password gets the general one. Neither attempt may leave a tablet
    // behind, although both came without a token.
    void signInRefusals() {
        const LanResponse empty = login(QStringLiteral("u1"), kPassword);
        QCOMPARE(empty.status, 401);
        QCOMPARE(jsonOf(empty).value("message").toString(),
                 QStringLiteral("This computer has not seen that account yet. Connect to the internet once."));
        addUser({.id = QStringLiteral("u1")});
        const LanResponse wrong = login(QStringLiteral("u1"), QStringLiteral("nope"));
        QCOMPARE(wrong.status, 401);
        QCOMPARE(jsonOf(wrong).value("error").toString(), QStringLiteral("SIGN_IN_REFUSED"));
        QCOMPARE(jsonOf(wrong).value("message").toString(), QStringLiteral("Username or password is incorrect."));
        QVERIFY(devices().isEmpty());
    }

    void accountantPermissionsInOrder() {
        addUser({.id = QStringLiteral("acc"), .roles = QStringLiteral("[\"ACCOUNTANT\"]")});
        const LanResponse answer = login(QStringLiteral("acc"), kPassword);
        QCOMPARE(answer.status, 200);
        // Arrays compare by position, so this fixes the order of the permissions as well as their
        // set.
        QCOMPARE(jsonOf(answer).value("user").toObject().value("permissions").toArray(),
                 (QJsonArray{QStringLiteral("VIEW_FINANCIAL_REPORTS"), QStringLiteral("CREATE_BILLS")}));
    }

    // The server from init was given no staff service. The route exists all the same and answers
    // 501, after the tablet and the session have been accepted.
    void changePasswordWithoutStaffService() {
        addUser({.id = QStringLiteral("u1")});
        const QString device = fx->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Front"));
        LanRequest request;
        const LanResponse answer =
            send(QStringLiteral("POST"), QStringLiteral("/auth/password"),
                 {{QStringLiteral("x-device-token"), device},
                  {QStringLiteral("authorization"), QStringLiteral("Bearer ") + fx->sessionFor(QStringLiteral("u1"))}},
                 {{QStringLiteral("current"), 5}}); // not read: the refusal comes first
        QCOMPARE(answer.status, 501);
        QCOMPARE(jsonOf(answer).value("message").toString(),
                 QStringLiteral("This computer cannot change a password. Use the clinic computer directly."));
    }

    // A wrong current password in a password change counts against the account in the same
    // throttle as a wrong sign-in (from whichever tablet), a right one clears the account, and
    // a refusal that checked no password counts for nothing.
    void passwordChangesShareTheSignInThrottle_data() {
        // A step is "change" or "signin", a colon and what is sent; "wait" moves the clock and
        // gives no status. Wrong changes answer 400 and wrong sign-ins 401, so the lists show
        // which route refused, and 429 is the lock, which even the right password gets.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("statuses");
        const QStringList fiveWrongChanges(5, QStringLiteral("change:wrong"));
        const QStringList fiveWrongSignIns(5, QStringLiteral("signin:wrong"));
        QTest::newRow("wrong changes lock the change")
            << fiveWrongChanges + QStringList{"change:right"} << QList<int>{400, 400, 400, 400, 400, 429};
        QTest::newRow("wrong changes lock the sign-in")
            << fiveWrongChanges + QStringList{"signin:right"} << QList<int>{400, 400, 400, 400, 400, 429};
        QTest::newRow("wrong sign-ins lock the change")
            << fiveWrongSignIns + QStringList{"change:right"} << QList<int>{401, 401, 401, 401, 401, 429};
        QTest::newRow("the lock ends after its wait")
            << fiveWrongChanges + QStringList{"wait", "change:right", "signin:right"}
            << QList<int>{400, 400, 400, 400, 400, 200, 200};
        // Six wrong passwords in all, yet no lock: the right one after the first four clears the
        // count, so the two that follow count as one and two, not five and six.
        QTest::newRow("a right change clears the account")
            << QStringList{"change:wrong", "change:wrong", "change:wrong", "change:wrong",
                           "change:right", "change:wrong", "change:wrong", "signin:right"}
            << QList<int>{400, 400, 400, 400, 200, 400, 400, 200};
        // Six refusals would be enough to lock the account if they counted; the right change after
        // them still gets 200.
        QTest::newRow("a replacement too short checks no password")
            << QStringList(6, QStringLiteral("change:short")) + QStringList{"change:right"}
            << QList<int>{400, 400, 400, 400, 400, 400, 200};
    }
    // Builds a second server with a staff service, since the one from init has none, and plays the
    // steps against it in order. The services are declared before the server that points at them
    // and so are destroyed after it.
    void passwordChangesShareTheSignInThrottle() {
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, statuses);
        addUser({.id = QStringLiteral("u1")});
        sync::Clock now = [c = clock] { return *c; };
        sync::SyncedWrite writes{fx->db, sync::Enqueue(fx->db, now), now};
        services::StaffService staff{fx->db, keys(), kTenant, now, writes};
        LanServerInputs inputs;
        inputs.db = &fx->db;
        inputs.useReception(fx->counter);
        inputs.pairing = &fx->pairing;
        inputs.auth = auth.get();
        inputs.staff = &staff;
        inputs.keys = keys();
        inputs.sessionKey = fx->sessionKey;
        inputs.now = now;
        LanServer served(std::move(inputs));
        auto router = served.buildRouter();
        auto stage = fx->auditInputs();
        stage.now = now;
        const Handler direct = pipeline([router](LanRequest r) { return router->dispatch(std::move(r)); }, stage);
        const QString tablet = fx->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Front"));

        // The account's password at this point of the run. It moves on with each successful
        // change, so a later "right" step sends the one that is then in force.
        QString password = kPassword;
        QList<int> got;
        for (const QString& step : steps) {
            // Goes straight to the next step, so the expected statuses are one shorter than the
            // steps: eight steps there give seven numbers.
            if (step == QLatin1String("wait")) {
                *clock += SignInThrottle::kFirstWaitMs;
                continue;
            }
            LanRequest request;
            request.method = QStringLiteral("POST");
            if (step.startsWith(QLatin1String("signin"))) {
                // Another tablet's address: only the account is shared.
                request.path = QStringLiteral("/auth/login");
                request.remoteAddress = QStringLiteral("10.0.0.9");
                request.body = QJsonDocument(QJsonObject{{"username", "u1"},
                                                         {"password", step.endsWith("right") ? password : "nope"}})
                                   .toJson();
            } else {
                request.path = QStringLiteral("/auth/password");
                request.remoteAddress = QStringLiteral("10.0.0.8");
                request.headers = {{QStringLiteral("x-device-token"), tablet},
                                   {QStringLiteral("authorization"),
                                    QStringLiteral("Bearer ") + fx->sessionFor(QStringLiteral("u1"))}};
                // A right change turns "right-pass" into "right-pass!", and a further one would
                // add another mark. The short case sends a single letter.
                const QString next = step.endsWith("short") ? QStringLiteral("x") : password + QStringLiteral("!");
                // The short case still sends the right current password, so its replacement is the
                // one thing wrong with it.
                request.body = QJsonDocument(QJsonObject{{"current", step.endsWith("wrong") ? "nope" : password},
                                                         {"replacement", next}})
                                   .toJson();
                const LanResponse answer = qv::test::waitFor(direct(std::move(request)));
                got << answer.status;
                // Without this the sign-in after a successful change would send the old password
                // and be refused.
                if (answer.status == 200)
                    password = next;
                continue;
            }
            got << qv::test::waitFor(direct(std::move(request))).status;
        }
        QCOMPARE(got, statuses);
    }

    // Right passwords arriving together for one shared account all sign in: attempts under
    // way wait for a place rather than being turned away.
    void rightPasswordsTogetherAllSignIn() {
        // Eight requests are started before the first is waited for; a QCoro task begins to run
        // when it is called. The address differs per request, so the account is what they share.
        addUser({.id = QStringLiteral("u1")});
        std::vector<QCoro::Task<LanResponse>> running;
        for (int i = 0; i < 8; ++i) {
            LanRequest request;
            request.method = QStringLiteral("POST");
            request.path = QStringLiteral("/auth/login");
            request.body = QJsonDocument(QJsonObject{{"username", "u1"}, {"password", kPassword}}).toJson();
            request.remoteAddress = QStringLiteral("10.0.1.%1").arg(i);
            running.push_back(handler(std::move(request)));
        }
        for (auto& task : running)
            QCOMPARE(qv::test::waitFor(std::move(task), 60000).status, 200);
        QCOMPARE(verifier->runs.load(), 8);
        // Wrong ones together still get no more checks than the throttle allows.
        running.clear();
        for (int i = 0; i < 8; ++i) {
            LanRequest request;
            request.method = QStringLiteral("POST");
            request.path = QStringLiteral("/auth/login");
            request.body = QJsonDocument(QJsonObject{{"username", "u1"}, {"password", "nope"}}).toJson();
            request.remoteAddress = QStringLiteral("10.0.2.%1").arg(i);
            running.push_back(handler(std::move(request)));
        }
        QList<int> statuses;
        for (auto& task : running)
            statuses << qv::test::waitFor(std::move(task), 60000).status;
        // With five free refusals the eight wrong attempts split into five 401 and three 429. The
        // order of the list depends on timing, so the test counts and does not compare positions.
        QCOMPARE(statuses.count(401), SignInThrottle::kFreeRefusals);
        QCOMPARE(statuses.count(429), 8 - SignInThrottle::kFreeRefusals);
        // The eight right ones plus the five that were let through make 13; the three turned away
        // were never checked.
        QCOMPARE(verifier->runs.load(), 8 + SignInThrottle::kFreeRefusals);
    }

    // Checks the two read routes for a signed-in tablet. The nearby list must be exactly an empty
    // array, and the same route without any headers is refused with 403 for the missing tablet.
    void clinicAndNearby() {
        addUser({.id = QStringLiteral("u1")});
        const QList<QPair<QString, QString>> headers{
            {QStringLiteral("x-device-token"), fx->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Front"))},
            {QStringLiteral("authorization"), QStringLiteral("Bearer ") + fx->sessionFor(QStringLiteral("u1"))}};
        const LanResponse clinic = send(QStringLiteral("GET"), QStringLiteral("/clinic"), headers);
        QCOMPARE(jsonOf(clinic),
                 (QJsonObject{{"code", "SUN"}, {"name", "Sunrise Clinic"}, {"whatsappEnabled", false}}));
        const LanResponse nearby = send(QStringLiteral("GET"), QStringLiteral("/clinics/nearby"), headers);
        QCOMPARE(nearby.body, QByteArray("[]"));
        QCOMPARE(send(QStringLiteral("GET"), QStringLiteral("/clinics/nearby"), {}).status, 403);
    }

    // This server gets neither a sign-in nor keys: the password change goes to the staff service
    // alone. The request object is sent by copy, so the same headers serve for the wrong and then
    // the right current password.
    void changePasswordThroughTheStaffService() {
        addUser({.id = QStringLiteral("u1")});
        sync::Clock now = [c = clock] { return *c; };
        sync::SyncedWrite writes{fx->db, sync::Enqueue(fx->db, now), now};
        services::StaffService staff{fx->db, keys(), kTenant, now, writes};
        LanServerInputs inputs;
        inputs.db = &fx->db;
        inputs.useReception(fx->counter);
        inputs.pairing = &fx->pairing;
        inputs.staff = &staff;
        inputs.sessionKey = fx->sessionKey;
        inputs.now = now;
        LanServer withStaff(std::move(inputs));
        auto router = withStaff.buildRouter();
        const Handler direct =
            pipeline([router](LanRequest r) { return router->dispatch(std::move(r)); }, fx->auditInputs());
        LanRequest request;
        request.method = QStringLiteral("POST");
        request.path = QStringLiteral("/auth/password");
        request.headers = {
            {QStringLiteral("x-device-token"), fx->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Front"))},
            {QStringLiteral("authorization"), QStringLiteral("Bearer ") + fx->sessionFor(QStringLiteral("u1"))}};
        request.body = R"({"current":"not-it","replacement":"new-pass-1"})";
        const LanResponse wrong = qv::test::waitFor(direct(request));
        QCOMPARE(wrong.status, 400);
        QCOMPARE(jsonOf(wrong).value("error").toString(), QStringLiteral("WRONG_PASSWORD"));
        // The text is taken from the staff service's own error, so this checks that the route
        // passes it on unchanged.
        QCOMPARE(jsonOf(wrong).value("message").toString(), services::StaffError::wrongPassword().message());
        request.body = R"({"current":"right-pass","replacement":"new-pass-1"})";
        QCOMPARE(jsonOf(qv::test::waitFor(direct(request))), (QJsonObject{{"ok", true}}));
    }

    // ---- throttle

    void sixthRefusedAttemptVerifiesNothing() {
        // Five wrong passwords for u1 from one address lock both the name and the address. The
        // checks that follow try each lock on its own, then the edges of the wait.
        addUser({.id = QStringLiteral("u1")});
        for (int i = 0; i < 5; ++i)
            QCOMPARE(login(QStringLiteral("u1"), QStringLiteral("bad")).status, 401);
        // The address is new, so it is the name that is locked, and " U1 " shows that spaces and
        // case do not make another name of it.
        const LanResponse sixth =
            login(QStringLiteral(" U1 "), kPassword, std::nullopt, {}, QStringLiteral("10.9.9.9"));
        QCOMPARE(sixth.status, 429);
        QCOMPARE(jsonOf(sixth), (QJsonObject{{"error", "TOO_MANY_ATTEMPTS"},
                                             {"message", "Too many attempts. Wait a little and try again."}}));
        QCOMPARE(verifier->runs.load(), 5);
        // One address across names.
        QCOMPARE(login(QStringLiteral("someone-else"), kPassword).status, 429);
        QCOMPARE(verifier->runs.load(), 5);
        // A refused attempt does not lengthen the wait; after 30 s the right password clears.
        *clock += SignInThrottle::kFirstWaitMs - 1;
        // Refused one millisecond before the wait is over. The next try, a millisecond later, gets
        // through, so this refusal did not start the wait again.
        QCOMPARE(login(QStringLiteral("u1"), kPassword).status, 429);
        *clock += 1;
        QCOMPARE(login(QStringLiteral("u1"), kPassword).status, 200);
        // A single wrong password after the right one is an ordinary 401 and does not lock: the
        // five earlier ones have been cleared.
        QCOMPARE(login(QStringLiteral("u1"), QStringLiteral("bad")).status, 401);
        QCOMPARE(login(QStringLiteral("u1"), kPassword).status, 200);
    }

    // Ten accounts with ten addresses, so the throttle has nothing to hold back and the limit seen
    // is that of the password pool. The peak is tested as an upper bound because two jobs need not
    // overlap on a slow machine.
    void parallelSignInsVerifyAtMostTwoAtOnce() {
        // One name each: the throttle lets at most five checks of one name run at once.
        for (int i = 0; i < 10; ++i)
            addUser({.id = QStringLiteral("u%1").arg(i)});
        std::vector<QCoro::Task<LanResponse>> running;
        for (int i = 0; i < 10; ++i) {
            LanRequest request;
            request.method = QStringLiteral("POST");
            request.path = QStringLiteral("/auth/login");
            request.body =
                QJsonDocument(QJsonObject{{"username", QStringLiteral("u%1").arg(i)}, {"password", kPassword}})
                    .toJson();
            request.remoteAddress = QStringLiteral("10.0.0.%1").arg(i);
            running.push_back(handler(std::move(request)));
        }
        for (auto& task : running)
            QCOMPARE(qv::test::waitFor(std::move(task), 60000).status, 200);
        QCOMPARE(verifier->runs.load(), 10);
        QVERIFY(verifier->most.load() <= 2);
    }

    // Guesses sent together over the network get no more password checks than guesses sent
    // one after another: an attempt counts from its start, and those under way count too.
    void parallelWrongPasswordsOverLoopback() {
        // A server of its own, because the address to listen on and the connection limit have to
        // be set before it is built. All guesses share one account and one address, and go through
        // real sockets from real threads.
        addUser({.id = QStringLiteral("u1")});
        LanServerInputs inputs;
        inputs.db = &fx->db;
        inputs.useReception(fx->counter);
        inputs.pairing = &fx->pairing;
        inputs.keys = keys();
        inputs.sessionKey = fx->sessionKey;
        inputs.now = [c = clock] { return *c; };
        inputs.signIn = [v = verifier, a = auth.get()](QString username, QString password) {
            return countedSignIn(v, a, std::move(username), std::move(password));
        };
        inputs.bindAddress = QStringLiteral("127.0.0.1");
        // Every guess comes from 127.0.0.1: room for all of them at once.
        inputs.limits.maxConnectionsPerAddress = 128;
        LanServer served(std::move(inputs));
        served.start(0);
        const int port = served.port();
        // Blocks its thread until the reply is there. The server answers from the event loop of
        // the test's thread, so this must be called from another one.
        const auto attempt = [port](const QString& password) {
            const QByteArray body = QJsonDocument(QJsonObject{{"username", "u1"}, {"password", password}}).toJson();
            return test::exchange(
                port, test::requestBytes("POST", "/auth/login", {"content-type: application/json"}, body), 60000);
        };

        constexpr int kGuesses = 100;
        // Sized beforehand so that each thread writes to its own element; nothing moves and no
        // lock is needed.
        std::vector<int> statuses(kGuesses);
        std::atomic<int> finished{0};
        std::vector<std::thread> guessers;
        for (int i = 0; i < kGuesses; ++i) {
            guessers.emplace_back([&, i] {
                statuses[size_t(i)] = attempt(QStringLiteral("wrong-%1").arg(i)).status;
                // Raised after the status is stored, so a full count means that all the slots are
                // filled.
                ++finished;
            });
        }
        // Polling keeps the event loop turning, and it is this loop that serves the requests.
        // Joining the threads first would block it, and no guess would get an answer.
        QTRY_COMPARE_WITH_TIMEOUT(finished.load(), kGuesses, 120000);
        for (std::thread& guesser : guessers)
            guesser.join();
        QVERIFY(verifier->runs.load() <= SignInThrottle::kFreeRefusals);
        const auto refused = std::count(statuses.begin(), statuses.end(), 401);
        const auto turnedAway = std::count(statuses.begin(), statuses.end(), 429);
        // Each check gave one 401, and with the next line all hundred guesses are accounted for:
        // none was dropped or answered with something else.
        QCOMPARE(refused, verifier->runs.load());
        QCOMPARE(refused + turnedAway, kGuesses);

        // The right password waits out the lock like any other attempt.
        const auto viaLoop = [&](const QString& password) {
            return qv::test::waitFor(QtConcurrent::run([=] { return attempt(password); }), 60000).status;
        };
        QCOMPARE(viaLoop(kPassword), 429);
        *clock += SignInThrottle::kFirstWaitMs - 1;
        QCOMPARE(viaLoop(kPassword), 429);
        *clock += 1;
        QCOMPARE(viaLoop(kPassword), 200);
        // The one extra run is the right password at the end; the two attempts refused during the
        // lock added none.
        QVERIFY(verifier->runs.load() <= SignInThrottle::kFreeRefusals + 1);
        served.stop();
    }

    // ---- announcements

    void announcements() {
        // Works on the pairing service directly with times given by hand, so ages can be set
        // without the clock.
        PairingService& p = fx->pairing;
        p.announce(QStringLiteral("  "), QStringLiteral("Blank"), 0, std::nullopt);
        QVERIFY(p.pendingPharmacies(0).isEmpty());
        p.announce(QStringLiteral("fp"), QStringLiteral("First"), 0, QStringLiteral(" ios "));
        // The same fingerprint after trimming, so this replaces the first entry and does not add a
        // second; name and time are the later ones.
        p.announce(QStringLiteral(" fp "), QStringLiteral("Later"), 1, std::nullopt);
        auto listed = p.pendingPharmacies(1);
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed[0].name, QStringLiteral("Later"));
        // An announcement lasts 900,000 ms, or 15 minutes. Made at 1, it is still listed at
        // 900,000 and gone at 900,001.
        QCOMPARE(p.pendingPharmacies(1 + 899'999).size(), 1);
        QCOMPARE(p.pendingPharmacies(1 + 900'000).size(), 0);

        for (int i = 0; i < 40; ++i)
            p.announce(QStringLiteral("fp-%1").arg(i), QString(300, QChar('n')), 10 + i, std::nullopt);
        // Times 10 to 49 for fp-0 to fp-39, newest first. From fp-39 down to fp-8 there are 32
        // entries; the older ones, among them the earlier "fp", have been pushed out by the limit
        // and not by age.
        listed = p.pendingPharmacies(100);
        QCOMPARE(listed.size(), kMaxAnnouncements);
        QCOMPARE(listed.first().fingerprint, QStringLiteral("fp-39"));
        QCOMPARE(listed.last().fingerprint, QStringLiteral("fp-8"));
        // The names were sent with 300 characters and are kept cut to the limit.
        QCOMPARE(listed.first().name.size(), kMaxAnnouncedText);
        QCOMPARE(listed.first().platform, std::nullopt);
    }

    // No headers are sent: a tablet announces itself before it has a token. Without a name in the
    // body the entry gets "Pharmacy tablet".
    void announceRouteAlwaysSaysOk() {
        const LanResponse answer = send(QStringLiteral("POST"), QStringLiteral("/pharmacy/announce"), {},
                                        {{QStringLiteral("fingerprint"), QStringLiteral("tab-1")},
                                         {QStringLiteral("platform"), QStringLiteral("android")}});
        QCOMPARE(jsonOf(answer), (QJsonObject{{"ok", true}}));
        const auto listed = fx->pairing.pendingPharmacies(LanFixture::kNow);
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed[0].name, QStringLiteral("Pharmacy tablet"));
        QCOMPARE(listed[0].platform, std::optional<QString>(QStringLiteral("android")));
    }

    // ---- over loopback

    void signInOverLoopback() {
        // Uses the server from init through a real socket and not through handler, so reading the
        // request, the headers and the peer's address is covered too.
        addUser({.id = QStringLiteral("u1")});
        server->start(0);
        const QByteArray body = QJsonDocument(QJsonObject{{"username", "u1"}, {"password", kPassword}}).toJson();
        const test::RawReply signedIn = test::exchangeAsync(
            server->port(), test::requestBytes("POST", "/auth/login", {"content-type: application/json"}, body), 60000);
        QCOMPARE(signedIn.status, 200);
        const QJsonObject reply = QJsonDocument::fromJson(signedIn.body).object();
        const QByteArray me = test::requestBytes("GET", "/auth/me",
                                                 {"x-device-token: " + reply.value("deviceToken").toString().toUtf8(),
                                                  "authorization: Bearer " + reply.value("token").toString().toUtf8()});
        const test::RawReply answer = test::exchangeAsync(server->port(), me);
        QCOMPARE(answer.status, 200);
        QCOMPARE(QJsonDocument::fromJson(answer.body).object().value("id").toString(), QStringLiteral("u1"));
        // The address is written with the tablet's touch, which may end after the answer, so it is
        // polled. It is the address of the connection, as the request names none.
        QTRY_COMPARE(devices()[0].lastAddress, std::optional<QString>(QStringLiteral("127.0.0.1")));
        server->stop();
    }
};

// Gives the tests a QCoreApplication, whose event loop waitFor and the polling macros need,
// without any window system.
QTEST_GUILESS_MAIN(TestLanAccess)
#include "test_lan_access.moc"
