#include "lan/lan_server.h"

#include "lan/http/input_bounds.h"
#include "lan/http/pipeline.h"
#include "lan/http/router.h"
#include "lan/routes/reception_json.h"
#include "security/tokens.h"
#include "services/staff_service.h"

#include <QCoroTimer>

namespace qv::lan {

namespace {

const QString kNotPairedAskForCode =
    QStringLiteral("This tablet is not paired with this clinic computer. Ask the clinic to show a pairing code.");

LanResponse okResponse() {
    return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

// How long a password check waits for a place while other checks of the same account are
// under way, in steps of kPlaceLookMs: longer than a few password hashes take.
constexpr int kPlaceLookMs = 20;
constexpr int kMostPlaceLooks = 500;

CounterError tooManyAttempts() {
    return CounterError(429, QStringLiteral("TOO_MANY_ATTEMPTS"),
                        QStringLiteral("Too many attempts. Wait a little and try again."));
}

CounterError signInRequired(const QString& message) {
    return CounterError(401, QStringLiteral("SIGN_IN_REQUIRED"), message);
}

QCoro::Task<GuardReads> guardJob(db::ClinicDatabase& db, QString digest, std::optional<QString> userId) {
    const db::PairedDevicesTable* devices = &db.pairedDevices();
    const db::UsersTable* users = &db.users();
    return db.run([devices, users, digest, userId](db::Transaction& tx) {
        GuardReads reads;
        reads.device = PairingService::deviceByDigest(tx, *devices, digest);
        if (reads.device && userId) {
            reads.userId = userId;
            reads.user = tx.selectOptional(*users, db::Query(users->id.eq(*userId), {}, 1));
        }
        return reads;
    });
}

// A route's refusal made before its handler ran, as the task the router hands back.
QCoro::Task<LanResponse> refusedBeforeRoute(std::exception_ptr refusal) {
    std::rethrow_exception(refusal);
    co_return LanResponse{};
}

} // namespace

// Every route of the API in its number order; the router tries them in this order.
const LanServer::RouteEntry LanServer::kRoutes[36] = {
    {1, "GET", "/health", &LanServer::health},
    {2, "POST", "/devices/pair", &LanServer::pair},
    {3, "POST", "/pharmacy/announce", &LanServer::announce},
    {4, "POST", "/auth/login", &LanServer::login},
    {5, "POST", "/auth/password", &LanServer::changePassword},
    {6, "GET", "/auth/me", &LanServer::me},
    {7, "GET", "/clinic", &LanServer::clinic},
    {8, "GET", "/doctors", &LanServer::doctors},
    {9, "GET", "/queue", &LanServer::queue},
    {10, "GET", "/patients", &LanServer::findPatients},
    {11, "POST", "/patients", &LanServer::createPatient},
    {12, "POST", "/patients/<id>", &LanServer::updatePatient},
    {13, "POST", "/patients/<id>/remove", &LanServer::removePatient},
    {14, "POST", "/tokens", &LanServer::issueToken},
    {15, "POST", "/tokens/<id>/cancel", &LanServer::cancelToken},
    {16, "GET", "/billing/queue", &LanServer::billingQueue},
    {17, "GET", "/follow-ups", &LanServer::followUps},
    {18, "POST", "/follow-ups/<visitId>/mark", &LanServer::markFollowUp},
    {19, "POST", "/billing/claim", &LanServer::claimBill},
    {20, "POST", "/billing/release", &LanServer::releaseClaim},
    {21, "GET", "/changes", &LanServer::changes},
    {22, "GET", "/bills", &LanServer::closedBills},
    {23, "POST", "/bills", &LanServer::openBill},
    {24, "GET", "/bills/<id>", &LanServer::bill},
    {25, "PUT", "/bills/<id>/lines", &LanServer::setLines},
    {26, "POST", "/bills/<id>/amount", &LanServer::setAmount},
    {27, "POST", "/bills/<id>/payment", &LanServer::takePayment},
    {28, "POST", "/bills/<id>/settle", &LanServer::settlePayment},
    {29, "POST", "/bills/<id>/issued", &LanServer::markIssued},
    {30, "POST", "/bills/<id>/items/<itemId>/dispense", &LanServer::setDispenseStatus},
    {31, "POST", "/bills/<id>/remarks", &LanServer::appendRemark},
    {32, "POST", "/bills/<id>/receipt", &LanServer::receipt},
    {33, "GET", "/receipts/<id>", &LanServer::receiptContent},
    {34, "GET", "/reports/day", &LanServer::dayReport},
    {35, "POST", "/audit/ingest", &LanServer::ingestAudit},
    {36, "GET", "/clinics/nearby", &LanServer::nearby},
};

LanServer::LanServer(LanServerInputs inputs, QObject* parent)
    : QObject(parent)
    , m_inputs(std::move(inputs))
    , m_transport(this, m_inputs.limits) {}

LanServer::~LanServer() {
    m_life.end();
    // Cut, not stopped: the handlers of requests begun will never answer.
    m_transport.cutAll();
    endChangeFeed();
}

std::shared_ptr<Router> LanServer::buildRouter() {
    auto router = std::make_shared<Router>();
    for (const RouteEntry& entry : kRoutes) {
        const RouteMember member = entry.handler;
        router->add(QLatin1String(entry.method), QLatin1String(entry.pattern),
                    [this, member](LanRequest request) -> QCoro::Task<LanResponse> {
                        // The path's identifiers and the query's values, before the route looks at them.
                        try {
                            checkRequestTexts(request);
                        } catch (...) {
                            return refusedBeforeRoute(std::current_exception());
                        }
                        return (this->*member)(std::move(request));
                    });
    }
    return router;
}

void LanServer::start(int port) {
    std::shared_ptr<Router> router = buildRouter();
    Handler routing = [router](LanRequest request) { return router->dispatch(std::move(request)); };

    AuditStageInputs audit;
    PairingService* pairing = m_inputs.pairing;
    CounterService* counter = m_inputs.counter;
    audit.verifyDevice = [pairing](std::optional<QString> token, qint64 now) {
        return pairing->verify(std::move(token), now);
    };
    audit.readGuard = [this](std::optional<QString> token, std::optional<QString> userId, qint64 now) {
        return readGuard(std::move(token), std::move(userId), now);
    };
    audit.sessionKey = m_inputs.sessionKey;
    audit.now = m_inputs.now;
    audit.recordEvent = [counter](AuditContext context, AuditEvent event) {
        return counter->recordEvent(std::move(context), std::move(event));
    };
    m_transport.start(m_inputs.bindAddress, port, pipeline(std::move(routing), std::move(audit)));
    subscribeToTables();
}

int LanServer::port() const {
    return m_transport.port();
}

void LanServer::stop() {
    m_transport.stop();
    endChangeFeed();
}

async::OwnedTask<LanResponse> LanServer::health(LanRequest request) {
    Q_UNUSED(request);
    // The same bytes for as long as the server lives: written once.
    if (!m_healthAnswer) {
        m_healthAnswer = jsonResponse(QJsonObject{{QStringLiteral("ok"), true},
                                                  {QStringLiteral("clinic"), m_inputs.counter->clinicCode()},
                                                  {QStringLiteral("service"), QStringLiteral("quorvanta-doctor")},
                                                  {QStringLiteral("pairing"), QStringLiteral("signin")}});
        // Set here once, so the pipeline finds them in place on every copy.
        addSecurityHeaders(*m_healthAnswer);
    }
    // A copy: co_return of the member itself would move it away.
    LanResponse answer = *m_healthAnswer;
    co_return answer;
}

async::OwnedTask<LanResponse> LanServer::pair(LanRequest request) {
    const QJsonObject body = readBody(request);
    const QString code = textMember(body, QStringLiteral("code")).value_or(QString());
    textMember(body, QStringLiteral("name")); // read for its type only
    co_await m_inputs.pairing->pair(code);
    co_return okResponse();
}

// ---- Access checks

async::OwnedTask<CounterError> LanServer::deviceRefusal(std::optional<QString> token, QString message) {
    const bool revoked = co_await m_inputs.pairing->wasRevoked(std::move(token));
    if (revoked)
        co_return CounterError(403, QStringLiteral("DEVICE_REVOKED"),
                               QStringLiteral("The clinic removed this tablet. Ask the doctor to pair it again."));
    co_return CounterError(403, QStringLiteral("DEVICE_NOT_PAIRED"), message);
}

async::OwnedTask<GuardReads> LanServer::readGuard(std::optional<QString> token, std::optional<QString> userId,
                                                  qint64 now) {
    const std::optional<QString> digest = m_inputs.pairing->verifiedDigest(token, now);
    if (!digest)
        co_return GuardReads{};
    co_return co_await guardJob(*m_inputs.db, *digest, std::move(userId));
}

async::OwnedTask<QString> LanServer::deviceId(LanRequest request) {
    const std::optional<QString> token = deviceTokenOf(request);
    std::optional<db::PairedDevice> device;
    if (request.guard) {
        device = request.guard->device;
    } else {
        device = co_await m_inputs.pairing->verify(token, m_inputs.now());
    }
    if (!device) {
        // Kept in a local first: g++ 12 destroys a thrown co_await result twice.
        const CounterError refusal = co_await deviceRefusal(token, kNotPairedAskForCode);
        throw refusal;
    }
    co_return device->id;
}

async::OwnedTask<db::User> LanServer::requireUser(LanRequest request) {
    const qint64 now = m_inputs.now();
    const std::optional<QString> token = deviceTokenOf(request);
    const std::optional<QString> userId = sessionUserOf(request, m_inputs.sessionKey, now);
    // The pipeline read the rows at the request's start; called on its own, one job reads both.
    std::shared_ptr<const GuardReads> reads = request.guard;
    if (!reads) {
        GuardReads read = co_await readGuard(token, userId, now);
        reads = std::make_shared<const GuardReads>(std::move(read));
    }
    const std::optional<db::PairedDevice>& device = reads->device;
    if (!device) {
        // Kept in a local first: g++ 12 destroys a thrown co_await result twice.
        const CounterError refusal = co_await deviceRefusal(token, kNotPairedAskForCode);
        throw refusal;
    }
    // Started and not awaited: the answer never waits for the touch.
    m_inputs.pairing->touch(device->id, now, remoteAddress(request));
    // Its connections may use the slots kept for paired tablets from now on.
    if (const std::optional<QString> address = remoteAddress(request))
        m_transport.addKnownAddress(*address);

    if (!userId) {
        const bool sent =
            request.header(QStringLiteral("authorization")).value_or(QString()).startsWith(QLatin1String("Bearer "));
        throw signInRequired(sent ? QStringLiteral("That session has ended. Sign in again.")
                                  : QStringLiteral("Sign in to continue."));
    }
    std::optional<db::User> user;
    if (reads->userId == userId) {
        user = reads->user;
    } else {
        // The session was not yet valid when the pipeline read the rows.
        auto& users = m_inputs.db->users();
        const db::Query byId(users.id.eq(*userId), {}, 1);
        auto reading = m_inputs.db->selectOptional(users, byId);
        user = co_await reading;
    }
    if (!user || user->deletedAt)
        throw signInRequired(QStringLiteral("That account can no longer sign in here."));
    if (!user->active)
        throw CounterError(401, QStringLiteral("ACCOUNT_DISABLED"),
                           QStringLiteral("This account has been disabled by the clinic."));
    co_return *user;
}

async::OwnedTask<db::User> LanServer::require(LanRequest request, domain::Permission permission) {
    db::User user = co_await requireUser(std::move(request));
    if (!permissionsFor(user).contains(permission))
        throw CounterError(403, QStringLiteral("NOT_ALLOWED"),
                           QStringLiteral("This account is not allowed to do that at the counter."));
    co_return user;
}

QList<domain::Permission> LanServer::permissionsFor(const db::User& user) {
    return domain::effectivePermissions(services::LocalAuth::grantsFor(user));
}

AuditContext LanServer::actingAs(const LanRequest& request, const db::User& user) {
    return AuditContext{.actorUserId = user.id, .device = request.audit.device};
}

std::optional<QString> LanServer::remoteAddress(const LanRequest& request) {
    return request.remoteAddress;
}

QJsonObject LanServer::userJson(const db::User& user) const {
    QJsonArray permissions;
    for (const domain::Permission permission : permissionsFor(user))
        permissions.append(domain::wireWord(permission));
    const QString name = m_inputs.keys ? security::openField(*m_inputs.keys, user.name).value_or(QString()) : QString();
    return QJsonObject{{QStringLiteral("id"), user.id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("permissions"), permissions},
                       {QStringLiteral("mustChangePassword"), user.mustChangePassword}};
}

// ---- Sign-in and the signed-in person

async::OwnedTask<LanResponse> LanServer::announce(LanRequest request) {
    const QJsonObject body = readBody(request);
    const QString fingerprint = textMember(body, QStringLiteral("fingerprint")).value_or(QString());
    const QString name = textMember(body, QStringLiteral("name")).value_or(QString());
    const std::optional<QString> platform = textMember(body, QStringLiteral("platform"));
    m_inputs.pairing->announce(fingerprint, name, m_inputs.now(), platform);
    co_return okResponse();
}

async::OwnedTask<services::SignInResult> LanServer::checkPassword(QString username, QString password) {
    if (m_inputs.signIn)
        co_return co_await m_inputs.signIn(std::move(username), std::move(password));
    if (!m_inputs.auth)
        throw CounterError(501, QStringLiteral("NOT_AVAILABLE"),
                           QStringLiteral("This clinic computer cannot sign anyone in yet."));
    co_return co_await m_inputs.auth->signIn(std::move(username), std::move(password));
}

async::OwnedTask<std::optional<services::SignInThrottle::Attempt>>
LanServer::beginPasswordCheck(QString username, std::optional<QString> address) {
    for (int look = 0;; ++look) {
        const qint64 now = m_inputs.now();
        std::optional<services::SignInThrottle::Attempt> attempt = m_throttle.begin(username, address, now);
        if (attempt)
            co_return attempt;
        if (m_throttle.lockedOut(username, address, now) || look >= kMostPlaceLooks)
            co_return std::nullopt;
        // Every place is held by a check under way; one comes free when it ends.
        co_await QCoro::sleepFor(std::chrono::milliseconds(kPlaceLookMs));
    }
}

async::OwnedTask<LanResponse> LanServer::login(LanRequest request) {
    const qint64 now = m_inputs.now();
    const std::optional<QString> token = deviceTokenOf(request);
    const auto device = co_await m_inputs.pairing->verify(token, now);
    const bool tokenless = !token || token->isEmpty();
    if (!device && !tokenless) {
        const CounterError refusal =
            co_await deviceRefusal(token, QStringLiteral("This tablet is not paired with this clinic computer."));
        throw refusal;
    }

    const QJsonObject body = readBody(request);
    const QString username = textMember(body, QStringLiteral("username")).value_or(QString());
    const QString password = textMember(body, QStringLiteral("password")).value_or(QString());
    const std::optional<QString> address = remoteAddress(request);
    // Counted from here, before the password is looked at, so attempts under way count too.
    std::optional<services::SignInThrottle::Attempt> attempt = co_await beginPasswordCheck(username, address);
    if (!attempt)
        throw tooManyAttempts();

    const services::SignInResult result = co_await checkPassword(username, password);
    if (const auto* refused = std::get_if<services::SignInRefused>(&result)) {
        attempt->refused(m_inputs.now());
        throw CounterError(401, QStringLiteral("SIGN_IN_REFUSED"), services::signInRefusalSentence(refused->failure));
    }
    attempt->succeeded();
    const db::User user = std::get<services::SignedIn>(result).user;
    // A paired tablet, or one being admitted now.
    if (address)
        m_transport.addKnownAddress(*address);

    QJsonObject reply{
        {QStringLiteral("token"), security::issueToken(m_inputs.sessionKey, user.id, now, kSessionLifetimeMs)},
        {QStringLiteral("user"), userJson(user)}};
    if (tokenless) {
        const QString deviceName =
            textMember(body, QStringLiteral("deviceName")).value_or(QStringLiteral("Pharmacy counter"));
        const std::optional<QString> fingerprint = textMember(body, QStringLiteral("deviceFingerprint"));
        const std::optional<QString> platform = textMember(body, QStringLiteral("devicePlatform"));
        reply.insert(QStringLiteral("deviceToken"),
                     co_await m_inputs.pairing->admit(deviceName, now, fingerprint, platform));
    }
    // The admission began without a paired device: the row names this computer.
    AuditContext context =
        tokenless ? AuditContext{.actorUserId = user.id, .device = std::nullopt} : actingAs(request, user);
    AuditEvent event;
    event.action = tokenless ? QStringLiteral("device.paired") : QStringLiteral("pharmacy.signed_in");
    event.entity = QStringLiteral("user");
    event.entityId = user.id;
    co_await m_inputs.counter->recordEvent(std::move(context), std::move(event));
    co_return jsonResponse(reply);
}

async::OwnedTask<LanResponse> LanServer::me(LanRequest request) {
    const db::User user = co_await requireUser(std::move(request));
    co_return jsonResponse(userJson(user));
}

async::OwnedTask<LanResponse> LanServer::changePassword(LanRequest request) {
    const db::User user = co_await requireUser(request);
    if (!m_inputs.staff)
        throw CounterError(501, QStringLiteral("NOT_AVAILABLE"),
                           QStringLiteral("This computer cannot change a password. Use the clinic computer directly."));
    const QJsonObject body = readBody(request);
    const QString current = textMember(body, QStringLiteral("current")).value_or(QString());
    const QString replacement = textMember(body, QStringLiteral("replacement")).value_or(QString());
    // The current password is checked here: a wrong one counts against the account and the
    // address in the same throttle as a sign-in, so a tablet left signed in cannot be used
    // to try passwords faster than the sign-in page allows.
    std::optional<services::SignInThrottle::Attempt> attempt =
        co_await beginPasswordCheck(user.username, remoteAddress(request));
    if (!attempt)
        throw tooManyAttempts();
    AuditContext context = actingAs(request, user);
    try {
        QCoro::Task<void> changing =
            m_inputs.staff->changeOwnPassword(std::move(context), user.id, current, replacement);
        co_await changing;
    } catch (const services::StaffError& e) {
        if (e.code() == QLatin1String("WRONG_PASSWORD"))
            attempt->refused(m_inputs.now());
        throw CounterError(400, e.code(), e.message());
    }
    attempt->succeeded();
    co_return okResponse();
}

async::OwnedTask<LanResponse> LanServer::clinic(LanRequest request) {
    co_await requireUser(std::move(request));
    QJsonObject reply = toJson(m_inputs.counter->clinic());
    bool whatsapp = false;
    if (m_inputs.whatsappEnabled)
        whatsapp = co_await m_inputs.whatsappEnabled();
    reply.insert(QStringLiteral("whatsappEnabled"), whatsapp);
    co_return jsonResponse(reply);
}

async::OwnedTask<LanResponse> LanServer::nearby(LanRequest request) {
    co_await requireUser(std::move(request));
    co_return jsonResponse(QJsonArray());
}

async::OwnedTask<LanResponse> LanServer::notAvailable(LanRequest request) {
    Q_UNUSED(request);
    throw CounterError(501, QStringLiteral("NOT_AVAILABLE"),
                       QStringLiteral("This clinic computer cannot do that yet."));
    co_return LanResponse{};
}

} // namespace qv::lan
