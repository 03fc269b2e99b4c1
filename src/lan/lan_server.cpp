/*
 * Wires the tablets' API together and decides who may use it. The constructor builds the route
 * groups and hands them this object for their access checks; start() joins the route table, the
 * pipeline and the transport, then begins the change feed. The device and user rows that readGuard
 * fetches for the pipeline travel with the request, and requireUser and deviceId judge those rows
 * where they can. login and changePassword share one throttle, in which a place must be held
 * before a password is checked. Handlers hold raw pointers to the server and its groups, so the
 * destructor ends their lifetime before the members go away.
 */
#include "lan/lan_server.h"

#include "lan/http/input_bounds.h"
#include "lan/http/pipeline.h"
#include "lan/http/router.h"
#include "lan/logging.h"
#include "lan/routes/audit_routes.h"
#include "lan/routes/bill_routes.h"
#include "lan/routes/change_feed.h"
#include "lan/routes/follow_up_routes.h"
#include "lan/routes/patient_routes.h"
#include "lan/routes/queue_routes.h"
#include "lan/routes/receipt_routes.h"
#include "lan/routes/reception_json.h"
#include "lan/routes/report_routes.h"
#include "security/tokens.h"
#include "services/reception/counter.h"
#include "services/staff_service.h"

#include <QCoroTimer>

namespace qv::lan {

namespace {

// Shared by requireUser and deviceId. login words its own refusal without the advice to ask for a
// code.
const QString kNotPairedAskForCode =
    QStringLiteral("This tablet is not paired with this clinic computer. Ask the clinic to show a pairing code.");

// How long a password check waits for a place while other checks of the same account are
// under way, in steps of kPlaceLookMs: longer than a few password hashes take.
constexpr int kPlaceLookMs = 20;
// 500 waits of 20 ms make at least 10 seconds before beginPasswordCheck gives up on a place.
constexpr int kMostPlaceLooks = 500;

// One answer for both ways beginPasswordCheck comes back empty: locked out, or no place came free
// in time. The tablet is not told which.
LanError tooManyAttempts() {
    return LanError(429, QStringLiteral("TOO_MANY_ATTEMPTS"),
                    QStringLiteral("Too many attempts. Wait a little and try again."));
}

// A 401 means the person must sign in (again), while the device refusals are 403, so a tablet can
// tell a lost session from a lost pairing. The message varies, the code does not.
LanError signInRequired(const QString& message) {
    return LanError(401, QStringLiteral("SIGN_IN_REQUIRED"), message);
}

// Not a coroutine itself: it returns the task of db.run at once, and its own parameters end with
// that return. The job therefore captures the digest and the user id by value and the tables as
// pointers into the database object, which must outlive the job.
QCoro::Task<GuardReads> guardJob(db::ClinicDatabase& db, QString digest, std::optional<QString> userId) {
    const db::PairedDevicesTable* devices = &db.pairedDevices();
    const db::UsersTable* users = &db.users();
    return db.run([devices, users, digest, userId](db::Transaction& tx) {
        GuardReads reads;
        reads.device = PairingService::deviceByDigest(tx, *devices, digest);
        // The user is looked up only behind a known device. Noting the id beside the row lets
        // requireUser tell "looked for and not there" (userId set, user empty) from "not looked
        // for" (userId empty).
        if (reads.device && userId) {
            reads.userId = userId;
            reads.user = tx.selectOptional(*users, db::Query(users->id.eq(*userId), {}, 1));
        }
        return reads;
    });
}

// A route's refusal made before its handler ran, as the task the router hands back.
QCoro::Task<LanResponse> refusedBeforeRoute(std::exception_ptr refusal) {
    // The throw happens inside a coroutine, so it is kept in the task and surfaces where the task
    // is awaited, like a refusal thrown by a handler. The co_return below is not reached, but it
    // is what makes this function a coroutine.
    std::rethrow_exception(refusal);
    co_return LanResponse{};
}

// A route's handler: a member of one group, after the path's identifiers and the query's
// values are checked.
template <typename Group> Handler route(Group* group, async::OwnedTask<LanResponse> (Group::*member)(LanRequest)) {
    // The lambda is a plain function, so an exception from the check would leave it before any
    // task exists; the catch turns it into a failed task instead. The group is held as a raw
    // pointer and must outlive the handler.
    return [group, member](LanRequest request) -> QCoro::Task<LanResponse> {
        try {
            checkRequestTexts(request);
        } catch (...) {
            return refusedBeforeRoute(std::current_exception());
        }
        // Moved only after the check, which reads the request in place.
        return (group->*member)(std::move(request));
    };
}

} // namespace

// Keeps addresses, not copies, so the reception must outlive the server built from these inputs.
// Pairing, auth, staff and receipts are not set here and stay as the caller left them. The
// parameter hides the member of the same name, hence this-> on the first line.
void LanServerInputs::useReception(services::ReceptionServices& reception) {
    this->reception = &reception.context;
    tokens = &reception.tokens;
    patients = &reception.patients;
    bills = &reception.bills;
    payments = &reception.payments;
    followUps = &reception.followUps;
    billingQueue = &reception.billingQueue;
    dayReport = &reception.dayReport;
}

// The transport takes its limits from m_inputs, not from the moved-from parameter. That works
// because members are initialised in the order of their declaration, and m_inputs is declared
// before m_transport; keep that order in the header.
LanServer::LanServer(LanServerInputs inputs, QObject* parent)
    : QObject(parent)
    , m_inputs(std::move(inputs))
    , m_transport(this, m_inputs.limits) {
    const ChangeFeedLimits held{.holdMs = m_inputs.changesHoldMs,
                                .maxHeld = m_inputs.maxHeldChanges,
                                .maxHeldPerDevice = m_inputs.maxHeldChangesPerDevice};
    // Made before the claim routes, which take a reference to it. The header declares it before
    // them too, so on destruction the claim routes go first.
    m_feed = std::make_unique<ChangeFeed>(m_life, *this, m_inputs.db, held, this);
    m_claims = std::make_unique<ClaimRoutes>(m_life, *this, m_inputs.reception, m_inputs.billingQueue, m_inputs.bridge,
                                             *m_feed, m_inputs.now);
    m_queue =
        std::make_unique<QueueRoutes>(m_life, *this, m_inputs.tokens, m_inputs.db, m_inputs.now, m_inputs.afterWrite);
    m_patients = std::make_unique<PatientRoutes>(m_life, *this, m_inputs.patients, m_inputs.afterWrite);
    m_bills = std::make_unique<BillRoutes>(m_life, *this, m_inputs.reception, m_inputs.bills, m_inputs.payments,
                                           m_inputs.afterWrite);
    m_receipts = std::make_unique<ReceiptRoutes>(m_life, *this, m_inputs.receipts);
    m_followUps = std::make_unique<FollowUpRoutes>(m_life, *this, m_inputs.followUps);
    m_reports = std::make_unique<ReportRoutes>(m_life, *this, m_inputs.dayReport);
    m_audit =
        std::make_unique<AuditRoutes>(m_life, *this, m_inputs.db, m_inputs.pairing, m_inputs.reception, m_inputs.now);
}

// The lifetime ends first, so that nothing done afterwards can resume a waiting handler. All three
// steps run while the route groups still exist, because members are destroyed only after this
// body.
LanServer::~LanServer() {
    m_life.end();
    // Cut, not stopped: the handlers of requests begun will never answer.
    m_transport.cutAll();
    m_feed->end();
}

// Makes a new router on each call, whose handlers point at this server and its groups, so it must
// not be used after the server is gone. The table names no access rule: handlers such as me,
// clinic and nearby call requireUser themselves, and a new route that needs a guard must do
// likewise.
std::shared_ptr<Router> LanServer::buildRouter() {
    // Tried in this order; the first match serves.
    const struct {
        const char* method;
        const char* pattern;
        Handler handler;
    } routes[] = {
        {"GET", "/health", route(this, &LanServer::health)},
        {"POST", "/devices/pair", route(this, &LanServer::pair)},
        {"POST", "/pharmacy/announce", route(this, &LanServer::announce)},
        {"POST", "/auth/login", route(this, &LanServer::login)},
        {"POST", "/auth/password", route(this, &LanServer::changePassword)},
        {"GET", "/auth/me", route(this, &LanServer::me)},
        {"GET", "/clinic", route(this, &LanServer::clinic)},
        {"GET", "/doctors", route(m_queue.get(), &QueueRoutes::doctors)},
        {"GET", "/queue", route(m_queue.get(), &QueueRoutes::queue)},
        {"GET", "/patients", route(m_patients.get(), &PatientRoutes::findPatients)},
        {"POST", "/patients", route(m_patients.get(), &PatientRoutes::createPatient)},
        {"POST", "/patients/<id>", route(m_patients.get(), &PatientRoutes::updatePatient)},
        {"POST", "/patients/<id>/remove", route(m_patients.get(), &PatientRoutes::removePatient)},
        {"POST", "/tokens", route(m_queue.get(), &QueueRoutes::issueToken)},
        {"POST", "/tokens/<id>/cancel", route(m_queue.get(), &QueueRoutes::cancelToken)},
        {"GET", "/billing/queue", route(m_claims.get(), &ClaimRoutes::billingQueue)},
        {"GET", "/follow-ups", route(m_followUps.get(), &FollowUpRoutes::followUps)},
        {"POST", "/follow-ups/<visitId>/mark", route(m_followUps.get(), &FollowUpRoutes::markFollowUp)},
        {"POST", "/billing/claim", route(m_claims.get(), &ClaimRoutes::claimBill)},
        {"POST", "/billing/release", route(m_claims.get(), &ClaimRoutes::releaseClaim)},
        {"GET", "/changes", route(m_feed.get(), &ChangeFeed::changes)},
        {"GET", "/bills", route(m_bills.get(), &BillRoutes::closedBills)},
        {"POST", "/bills", route(m_bills.get(), &BillRoutes::openBill)},
        {"GET", "/bills/<id>", route(m_bills.get(), &BillRoutes::bill)},
        {"PUT", "/bills/<id>/lines", route(m_bills.get(), &BillRoutes::setLines)},
        {"POST", "/bills/<id>/amount", route(m_bills.get(), &BillRoutes::setAmount)},
        {"POST", "/bills/<id>/payment", route(m_bills.get(), &BillRoutes::takePayment)},
        {"POST", "/bills/<id>/settle", route(m_bills.get(), &BillRoutes::settlePayment)},
        {"POST", "/bills/<id>/issued", route(m_bills.get(), &BillRoutes::markIssued)},
        {"POST", "/bills/<id>/items/<itemId>/dispense", route(m_bills.get(), &BillRoutes::setDispenseStatus)},
        {"POST", "/bills/<id>/remarks", route(m_bills.get(), &BillRoutes::appendRemark)},
        {"POST", "/bills/<id>/receipt", route(m_receipts.get(), &ReceiptRoutes::receipt)},
        {"GET", "/receipts/<id>", route(m_receipts.get(), &ReceiptRoutes::receiptContent)},
        {"GET", "/reports/day", route(m_reports.get(), &ReportRoutes::dayReport)},
        {"POST", "/audit/ingest", route(m_audit.get(), &AuditRoutes::ingestAudit)},
        {"GET", "/clinics/nearby", route(this, &LanServer::nearby)},
    };
    auto router = std::make_shared<Router>();
    for (const auto& entry : routes)
        router->add(QLatin1String(entry.method), QLatin1String(entry.pattern), entry.handler);
    return router;
}

// Builds everything a run needs afresh, so it can follow a stop(). The routing lambda shares
// ownership of the router, which therefore lives as long as the pipeline keeps the handler.
void LanServer::start(int port) {
    std::shared_ptr<Router> router = buildRouter();
    Handler routing = [router](LanRequest request) { return router->dispatch(std::move(request)); };

    // What the audit stage needs from the server, mostly as callbacks. They capture the pairing
    // service, the reception and this server as raw pointers, so those must outlive the
    // transport's use of the pipeline.
    AuditStageInputs audit;
    PairingService* pairing = m_inputs.pairing;
    services::ReceptionContext* reception = m_inputs.reception;
    audit.verifyDevice = [pairing](std::optional<QString> token, qint64 now) {
        return pairing->verify(std::move(token), now);
    };
    // The rows read through this callback are the ones requireUser and deviceId later find in
    // request.guard.
    audit.readGuard = [this](std::optional<QString> token, std::optional<QString> userId, qint64 now) {
        return readGuard(std::move(token), std::move(userId), now);
    };
    audit.sessionKey = m_inputs.sessionKey;
    audit.now = m_inputs.now;
    audit.recordEvent = [reception](AuditContext context, AuditEvent event) {
        return reception->recordEvent(std::move(context), std::move(event));
    };
    m_transport.start(m_inputs.bindAddress, port, pipeline(std::move(routing), std::move(audit)));
    // The port is asked of the transport, not taken from the argument: after start(0) the log
    // shows the port really bound.
    qCInfo(lcLan).noquote() << "The LAN server listens on" << m_inputs.bindAddress << "port" << m_transport.port();
    // Begun after the transport has started: when binding throws, this line is not reached and the
    // feed stays as it was.
    m_feed->begin();
}

async::OwnedTask<void> LanServer::knowPairedTablets() {
    const QList<db::PairedDevice> devices = co_await m_inputs.pairing->devices();
    for (const db::PairedDevice& device : devices) {
        // A row without a stored address is passed over; requireUser adds the address when that
        // tablet next makes a guarded request.
        if (!device.revokedAt && device.lastAddress)
            m_transport.addKnownAddress(*device.lastAddress);
    }
}

int LanServer::port() const {
    return m_transport.port();
}

// Unlike the destructor, this leaves m_life alone, so handlers already begun can run to their end
// and the server can be started again.
void LanServer::stop() {
    m_transport.stop();
    m_feed->end();
}

qint64 LanServer::revision() const {
    return m_feed->revision();
}

qsizetype LanServer::waiterCount() const {
    return m_feed->waiterCount();
}

void LanServer::bumpRevision() {
    m_feed->bump();
}

qint64 LanServer::queueRepliesMade() const {
    return m_queue->queueRepliesMade();
}

// A reference to the claim routes' own table, not a snapshot; copy it to keep a state across an
// await.
const QHash<QString, LanServer::Claim>& LanServer::claims() const {
    return m_claims->claims();
}

std::optional<QString> LanServer::claimOwner(const QString& visitId) const {
    return m_claims->claimOwner(visitId);
}

void LanServer::pruneClaims() {
    m_claims->pruneClaims();
}

async::OwnedTask<QList<services::AwaitingBill>> LanServer::visibleToDevice(QList<services::AwaitingBill> visits,
                                                                           QString deviceId, QString actorUserId) {
    return m_claims->visibleToDevice(std::move(visits), std::move(deviceId), std::move(actorUserId));
}

// Asks for neither a device nor a session, so a tablet not yet paired can call it. The clinic code
// is read at the first request and kept with the answer, also across stop() and start().
async::OwnedTask<LanResponse> LanServer::health(LanRequest request) {
    Q_UNUSED(request);
    // The same bytes for as long as the server lives: written once.
    if (!m_healthAnswer) {
        m_healthAnswer = jsonResponse(QJsonObject{{QStringLiteral("ok"), true},
                                                  {QStringLiteral("clinic"), m_inputs.reception->clinicCode()},
                                                  {QStringLiteral("service"), QStringLiteral("quorvanta-doctor")},
                                                  {QStringLiteral("pairing"), QStringLiteral("signin")}});
        // Set here once, so the pipeline finds them in place on every copy.
        addSecurityHeaders(*m_healthAnswer);
    }
    // A copy: co_return of the member itself would move it away.
    LanResponse answer = *m_healthAnswer;
    co_return answer;
}

// A missing code is passed on as an empty string for the pairing service to judge. The reply
// carries no device token; a tablet receives that from login, when it signs in without one.
async::OwnedTask<LanResponse> LanServer::pair(LanRequest request) {
    const QJsonObject body = readBody(request);
    const QString code = textMember(body, QStringLiteral("code")).value_or(QString());
    textMember(body, QStringLiteral("name")); // read for its type only
    co_await m_inputs.pairing->pair(code);
    co_return okResponse();
}

// ---- Access checks

async::OwnedTask<LanError> LanServer::deviceRefusal(std::optional<QString> token, QString message) {
    // The token is checked for revocation first, and then the fixed sentence replaces the caller's
    // message. The message is used only for a token that no revoked device holds.
    const bool revoked = co_await m_inputs.pairing->wasRevoked(std::move(token));
    if (revoked)
        co_return LanError(403, QStringLiteral("DEVICE_REVOKED"),
                           QStringLiteral("The clinic removed this tablet. Ask the doctor to pair it again."));
    co_return LanError(403, QStringLiteral("DEVICE_NOT_PAIRED"), message);
}

// The token is verified before the database is asked, so one that fails costs no job here. The
// empty GuardReads it then returns has no device, which requireUser turns into the device refusal.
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
    // A guard without a device is already an answer: it leads to the refusal below, not to a
    // second verification.
    if (request.guard) {
        device = request.guard->device;
    } else {
        device = co_await m_inputs.pairing->verify(token, m_inputs.now());
    }
    if (!device) {
        // Kept in a local first: g++ 12 destroys a thrown co_await result twice.
        const LanError refusal = co_await deviceRefusal(token, kNotPairedAskForCode);
        throw refusal;
    }
    co_return device->id;
}

// One clock reading serves the session check, the device check and the touch, so they agree on the
// time. The session is read early because the user id is needed for the joint read, but it is
// judged after the device: an unpaired tablet with an ended session is told about the pairing.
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
    // Refers into the rows that reads owns, so reads has to stay in place for as long as device is
    // used across the awaits below.
    const std::optional<db::PairedDevice>& device = reads->device;
    if (!device) {
        // Kept in a local first: g++ 12 destroys a thrown co_await result twice.
        const LanError refusal = co_await deviceRefusal(token, kNotPairedAskForCode);
        throw refusal;
    }
    // Started and not awaited: the answer never waits for the touch.
    m_inputs.pairing->touch(device->id, now, remoteAddress(request));
    // Its connections may use the slots kept for paired tablets from now on.
    if (const std::optional<QString> address = remoteAddress(request))
        m_transport.addKnownAddress(*address);

    // Reached after the touch, so a paired tablet counts as seen even when nobody is signed in on
    // it. The header decides the wording only: "Bearer x" that gives no user yields "That session
    // has ended", while no header, or one of another scheme, yields "Sign in to continue."
    if (!userId) {
        const bool sent =
            request.header(QStringLiteral("authorization")).value_or(QString()).startsWith(QLatin1String("Bearer "));
        throw signInRequired(sent ? QStringLiteral("That session has ended. Sign in again.")
                                  : QStringLiteral("Sign in to continue."));
    }
    std::optional<db::User> user;
    // Equal ids mean the row was already looked for, and an empty user then means there is no such
    // row. It is not read again but refused below.
    if (reads->userId == userId) {
        user = reads->user;
    } else {
        // The session was not yet valid when the pipeline read the rows.
        auto& users = m_inputs.db->users();
        const db::Query byId(users.id.eq(*userId), {}, 1);
        auto reading = m_inputs.db->selectOptional(users, byId);
        user = co_await reading;
    }
    // Session tokens last 14 hours, but the row is judged on each call, so deleting or disabling
    // an account takes effect without waiting for the token to run out. A missing and a deleted
    // row get the same answer; a disabled account has its own code.
    if (!user || user->deletedAt)
        throw signInRequired(QStringLiteral("That account can no longer sign in here."));
    if (!user->active)
        throw LanError(401, QStringLiteral("ACCOUNT_DISABLED"),
                       QStringLiteral("This account has been disabled by the clinic."));
    co_return *user;
}

// Permissions come from the row requireUser has just judged, not from the session token, so a
// changed grant counts from the next request whose rows are read after it. The 403 here says that
// signing in again will not help.
async::OwnedTask<db::User> LanServer::require(LanRequest request, domain::Permission permission) {
    db::User user = co_await requireUser(std::move(request));
    if (!permissionsFor(user).contains(permission))
        throw LanError(403, QStringLiteral("NOT_ALLOWED"),
                       QStringLiteral("This account is not allowed to do that at the counter."));
    co_return user;
}

// Used both by require and by userJson, so the list a tablet is sent is worked out the same way as
// the one enforced.
QList<domain::Permission> LanServer::permissionsFor(const db::User& user) {
    return domain::effectivePermissions(services::LocalAuth::grantsFor(user));
}

std::optional<QString> LanServer::remoteAddress(const LanRequest& request) {
    return request.remoteAddress;
}

QJsonObject LanServer::userJson(const db::User& user) const {
    QJsonArray permissions;
    for (const domain::Permission permission : permissionsFor(user))
        permissions.append(domain::wireWord(permission));
    // The name is stored sealed. Without keys, or when it cannot be opened, the tablet gets an
    // empty name and the request still succeeds.
    const QString name = m_inputs.keys ? security::openField(*m_inputs.keys, user.name).value_or(QString()) : QString();
    return QJsonObject{{QStringLiteral("id"), user.id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("permissions"), permissions},
                       {QStringLiteral("mustChangePassword"), user.mustChangePassword}};
}

// ---- Sign-in and the signed-in person

async::OwnedTask<LanResponse> LanServer::announce(LanRequest request) {
    // Asks for no device token or session. A missing fingerprint or name becomes an empty string,
    // while a missing platform stays absent, and the time is the server's, not the tablet's.
    const QJsonObject body = readBody(request);
    const QString fingerprint = textMember(body, QStringLiteral("fingerprint")).value_or(QString());
    const QString name = textMember(body, QStringLiteral("name")).value_or(QString());
    const std::optional<QString> platform = textMember(body, QStringLiteral("platform"));
    m_inputs.pairing->announce(fingerprint, name, m_inputs.now(), platform);
    co_return okResponse();
}

// The signIn input wins when it is set, and auth may then be null. With neither, the 501 is thrown
// as a LanError, not returned as a refused sign-in, so login does not count it as a wrong
// password.
async::OwnedTask<services::SignInResult> LanServer::checkPassword(QString username, QString password) {
    if (m_inputs.signIn)
        co_return co_await m_inputs.signIn(std::move(username), std::move(password));
    if (!m_inputs.auth)
        throw LanError(501, QStringLiteral("NOT_AVAILABLE"),
                       QStringLiteral("This clinic computer cannot sign anyone in yet."));
    co_return co_await m_inputs.auth->signIn(std::move(username), std::move(password));
}

async::OwnedTask<std::optional<services::SignInThrottle::Attempt>>
LanServer::beginPasswordCheck(QString username, std::optional<QString> address) {
    // Looks run from 0 to 500: the sleep follows looks 0 to 499, and look 500 gives up if there is
    // still no place. The wait is awaited, so the checks holding the places can go on meanwhile.
    for (int look = 0;; ++look) {
        // Read again on each look, because the throttle judges by time and a wait can last
        // seconds.
        const qint64 now = m_inputs.now();
        std::optional<services::SignInThrottle::Attempt> attempt = m_throttle.begin(username, address, now);
        if (attempt)
            co_return attempt;
        // begin gives nothing both when the account or address is locked out and when the places
        // are merely taken. Only the second is worth waiting for, so a lockout returns at once.
        if (m_throttle.lockedOut(username, address, now) || look >= kMostPlaceLooks)
            co_return std::nullopt;
        // Every place is held by a check under way; one comes free when it ends.
        co_await QCoro::sleepFor(std::chrono::milliseconds(kPlaceLookMs));
    }
}

// Three cases by device token: one that verifies signs a person in on a paired tablet; none, or an
// empty one, signs in and admits the tablet; one that does not verify is refused before the body
// is read or a throttle place is taken.
async::OwnedTask<LanResponse> LanServer::login(LanRequest request) {
    const qint64 now = m_inputs.now();
    const std::optional<QString> token = deviceTokenOf(request);
    const auto device = co_await m_inputs.pairing->verify(token, now);
    const bool tokenless = !token || token->isEmpty();
    if (!device && !tokenless) {
        const LanError refusal =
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
        // The clock is read anew: waiting for a place and checking the password may have taken
        // seconds since now was set.
        attempt->refused(m_inputs.now());
        throw LanError(401, QStringLiteral("SIGN_IN_REFUSED"), services::signInRefusalSentence(refused->failure));
    }
    attempt->succeeded();
    const db::User user = std::get<services::SignedIn>(result).user;
    // A paired tablet, or one being admitted now.
    if (address)
        m_transport.addKnownAddress(*address);

    // The session is issued as of the request's start, so time spent waiting in the throttle comes
    // out of its 14 hours.
    QJsonObject reply{
        {QStringLiteral("token"), security::issueToken(m_inputs.sessionKey, user.id, now, kSessionLifetimeMs)},
        {QStringLiteral("user"), userJson(user)}};
    // Reached only after the password was accepted, so a device token is not given out on a bare
    // request. A tablet that came with a valid token keeps it, and its reply has no "deviceToken".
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
    // Awaited, unlike the touch in requireUser: the tablet gets its reply after the audit call has
    // finished, and an exception from that call would take the reply's place.
    co_await m_inputs.reception->recordEvent(std::move(context), std::move(event));
    co_return jsonResponse(reply);
}

// Needs a session but no particular permission. The answer comes from the row requireUser judged,
// so a tablet can use it to refresh the permissions it shows.
async::OwnedTask<LanResponse> LanServer::me(LanRequest request) {
    const db::User user = co_await requireUser(std::move(request));
    co_return jsonResponse(userJson(user));
}

async::OwnedTask<LanResponse> LanServer::changePassword(LanRequest request) {
    // Passes a copy, since the body, the address and the audit context are still taken from the
    // request below. Being signed in is enough; no permission is asked for.
    const db::User user = co_await requireUser(request);
    // Checked before a throttle place is taken, so a computer without the staff service does not
    // use up attempts.
    if (!m_inputs.staff)
        throw LanError(501, QStringLiteral("NOT_AVAILABLE"),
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
    // Only WRONG_PASSWORD counts as a failed try. Another staff refusal, or any other exception,
    // leaves with the attempt marked neither refused nor succeeded.
    try {
        QCoro::Task<void> changing =
            m_inputs.staff->changeOwnPassword(std::move(context), current, replacement);
        co_await changing;
    } catch (const services::StaffError& e) {
        // Counted here; the error stage answers the refusal itself (lanErrorOf).
        if (e.code() == QLatin1String("WRONG_PASSWORD"))
            attempt->refused(m_inputs.now());
        throw;
    }
    attempt->succeeded();
    co_return okResponse();
}

async::OwnedTask<LanResponse> LanServer::clinic(LanRequest request) {
    // Awaited for its refusal alone; the user it returns is not needed.
    co_await requireUser(std::move(request));
    QJsonObject reply = toJson(m_inputs.reception->clinic());
    // The reply has this member in either case, so a tablet need not handle its absence.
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

} // namespace qv::lan
