#pragma once

// LanServer: the clinic computer's HTTP/JSON API for the paired counter and pharmacy
// tablets. It owns the listener, the request pipeline, the route table and the groups of
// routes (queue, patients, bills, receipts, follow-ups, reports, claims, change feed, audit
// events); it answers the access checks the groups ask for, and serves pairing and sign-in
// itself.

#include "async/owned_task.h"
#include "lan/http/http_transport.h"
#include "lan/http/lan_http.h"
#include "lan/http/pipeline.h"
#include "lan/pairing.h"
#include "lan/routes/claim_routes.h"
#include "lan/routes/route_access.h"
#include "security/field_crypto.h"
#include "services/local_auth.h"
#include "services/reception/reception_context.h"
#include "services/sign_in_throttle.h"

#include <QHash>
#include <QObject>

#include <functional>
#include <memory>

namespace qv::services {
class CounterBills;
class CounterPayments;
class CounterTokens;
class DayReportService;
class FollowUpMarks;
class ReceiptService;
class ReceptionPatients;
struct ReceptionServices;
class StaffService;
} // namespace qv::services

namespace qv::lan {

// The reception's names, as the routes speak them.
using services::ReceiptService;

class Router;
class CloudClaimBridge;
class AuditRoutes;
class BillRoutes;
class ChangeFeed;
class FollowUpRoutes;
class PatientRoutes;
class QueueRoutes;
class ReceiptRoutes;
class ReportRoutes;

inline constexpr qint64 kSessionLifetimeMs = 50'400'000; // 14 hours

// What the desktop shell gives the server.
struct LanServerInputs {
    db::ClinicDatabase* db = nullptr;
    // The reception's audit writer and the clinic's names (the server's own events, GET
    // /clinic, the tablets' audit events), and each route group's service.
    services::ReceptionContext* reception = nullptr;
    services::CounterTokens* tokens = nullptr;
    services::ReceptionPatients* patients = nullptr;
    services::CounterBills* bills = nullptr;
    services::CounterPayments* payments = nullptr;
    services::FollowUpMarks* followUps = nullptr;
    services::BillingQueue* billingQueue = nullptr;
    services::DayReportService* dayReport = nullptr;
    // Points the reception inputs above at the reception's context and services.
    void useReception(services::ReceptionServices& reception);
    PairingService* pairing = nullptr;
    // Local sign-in of the staff accounts on this computer.
    services::LocalAuth* auth = nullptr;
    // The staff service, for a tablet user's own password change; none: 501 "NOT_AVAILABLE".
    services::StaffService* staff = nullptr;
    // Issues and reads receipts; none: 501 "NOT_AVAILABLE".
    ReceiptService* receipts = nullptr;
    // Whether the clinic has WhatsApp messages on; none: false.
    std::function<QCoro::Task<bool>()> whatsappEnabled;
    // The clinic's keys, to open staff names for the user object.
    std::optional<security::TenantKeys> keys;
    // The password check of a LAN sign-in; `auth->signIn` when empty (tests count through it).
    std::function<QCoro::Task<services::SignInResult>(QString username, QString password)> signIn;
    // Asks for one immediate sync pass; never awaited.
    std::function<void()> afterWrite;
    // The 32-byte key of staff session tokens.
    QByteArray sessionKey;
    // The server's clock, in milliseconds since the epoch.
    std::function<qint64()> now;
    // Relays bill claims to the cloud; none: claims are decided on this computer alone.
    CloudClaimBridge* bridge = nullptr;
    // How long GET /changes holds a request that already knows the revision.
    qint64 changesHoldMs = 25'000;
    // Held GET /changes at most, in all and of one paired device; past either a poll is
    // answered 429 at once. Each held poll keeps a transport thread, so these stay well
    // below the transport's connection limit and threads remain for other requests.
    int maxHeldChanges = 128;
    int maxHeldChangesPerDevice = 4;
    // Where to listen: every IPv4 address unless told otherwise.
    QString bindAddress = QStringLiteral("0.0.0.0");
    TransportLimits limits;
};

class LanServer : public QObject, public RouteAccess {
    Q_OBJECT

public:
    explicit LanServer(LanServerInputs inputs, QObject* parent = nullptr);
    ~LanServer() override;

    // Binds the listener (port 0: any free port). Throws TransportError with the socket's
    // reason when it cannot; the server then has no listener. Restartable after stop().
    void start(int port);
    // Lets the paired, unrevoked tablets' last addresses (as stored) use the connection slots
    // kept for paired tablets from now on, as a request of theirs would: after a restart a
    // flood from elsewhere then cannot shut them out before each has been seen again.
    async::OwnedTask<void> knowPairedTablets();
    // The bound port, 0 when not listening.
    int port() const;
    // Closes the listener and cuts the requests not yet begun and the held GET /changes at
    // once; a request begun is answered when its handler ends.
    void stop();

    // The router with every route of the API, in the order they are tried (also for tests).
    std::shared_ptr<Router> buildRouter();
    // Owns its handlers: one still waiting when the server goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    // ---- Access checks, for every guarded route (the billing and claim routes use them too).
    // Each throws the refusal as a LanError, which the error stage answers.

    // The signed-in user of a request from a paired tablet. Checks, the first failing one
    // answering: the device token (DEVICE_REVOKED / DEVICE_NOT_PAIRED), then touches the
    // device (started, not awaited), the "Bearer " header, the session token, a live users row,
    // an active account.
    async::OwnedTask<db::User> requireUser(LanRequest request) override;
    // The rows requireUser checks, read in one job: the device of the token when it verifies
    // at now, and, when that device is found, the users row of userId.
    async::OwnedTask<GuardReads> readGuard(std::optional<QString> token, std::optional<QString> userId, qint64 now);
    // requireUser, then the permission must be among the user's effective ones (NOT_ALLOWED).
    async::OwnedTask<db::User> require(LanRequest request, domain::Permission permission) override;
    // The paired device's id of the request's token, or the device refusal. Call it after
    // require where a route needs the device itself; it makes no second touch.
    async::OwnedTask<QString> deviceId(LanRequest request) override;
    // 403 DEVICE_REVOKED when a revoked row holds the token's digest, else 403
    // DEVICE_NOT_PAIRED with the caller's message. The caller throws it.
    async::OwnedTask<LanError> deviceRefusal(std::optional<QString> token, QString message) override;
    // The user's effective permissions: the roles' grants in role order, then the granted
    // ones; revoked ones taken away. Unknown words are skipped.
    static QList<domain::Permission> permissionsFor(const db::User& user);
    // The peer's IP address, when the transport knows it.
    static std::optional<QString> remoteAddress(const LanRequest& request);
    // {id, name, permissions, mustChangePassword} of a user for the tablets.
    QJsonObject userJson(const db::User& user) const;

    // The sign-in throttle (tests read and steer it).
    services::SignInThrottle& throttle() { return m_throttle; }

    // ---- Change feed (routes/change_feed.cpp)

    // Rises by one with every change notice naming a queue, patient or billing table, and
    // with every new or ended bill claim. Kept across stop() and start().
    qint64 revision() const;
    // Requests of GET /changes now held.
    qsizetype waiterCount() const;
    // Raises the revision and answers every held GET /changes.
    void bumpRevision();

    // ---- Queue (routes/queue_routes.cpp)

    // GET /queue replies made (read and written) since the start; polls answered from a kept
    // reply or by joining one being made add nothing.
    qint64 queueRepliesMade() const;

    // ---- Bill claims (routes/claim_routes.cpp)

    using Claim = ClaimRoutes::Claim;
    static constexpr qint64 kClaimLeaseMs = ClaimRoutes::kLeaseMs;
    const QHash<QString, Claim>& claims() const;
    // The device holding a live claim on the visit.
    std::optional<QString> claimOwner(const QString& visitId) const;
    // Forgets the claims whose lease has run out.
    void pruneClaims();
    // The billing queue as one device may see it (see ClaimRoutes::visibleToDevice).
    async::OwnedTask<QList<services::AwaitingBill>> visibleToDevice(QList<services::AwaitingBill> visits,
                                                                    QString deviceId, QString actorUserId);

private:
    async::OwnedTask<LanResponse> health(LanRequest request);
    async::OwnedTask<LanResponse> pair(LanRequest request);
    async::OwnedTask<LanResponse> announce(LanRequest request);
    async::OwnedTask<LanResponse> login(LanRequest request);
    async::OwnedTask<LanResponse> changePassword(LanRequest request);
    async::OwnedTask<LanResponse> me(LanRequest request);
    async::OwnedTask<LanResponse> clinic(LanRequest request);
    async::OwnedTask<LanResponse> nearby(LanRequest request);

    async::OwnedTask<services::SignInResult> checkPassword(QString username, QString password);
    // A place in the throttle for one password check of that account from that address:
    // waits while attempts under way hold every place, and gives nothing when the account
    // or the address is locked out (or no place came free in time).
    async::OwnedTask<std::optional<services::SignInThrottle::Attempt>>
    beginPasswordCheck(QString username, std::optional<QString> address);

    // Ended first in the destructor: handlers waiting then are never resumed.
    async::Lifetime m_life;
    LanServerInputs m_inputs;
    services::SignInThrottle m_throttle;
    HttpTransport m_transport;

    // The groups of routes; each owns its handlers through m_life.
    std::unique_ptr<ChangeFeed> m_feed;
    std::unique_ptr<ClaimRoutes> m_claims;
    std::unique_ptr<QueueRoutes> m_queue;
    std::unique_ptr<PatientRoutes> m_patients;
    std::unique_ptr<BillRoutes> m_bills;
    std::unique_ptr<ReceiptRoutes> m_receipts;
    std::unique_ptr<FollowUpRoutes> m_followUps;
    std::unique_ptr<ReportRoutes> m_reports;
    std::unique_ptr<AuditRoutes> m_audit;
    std::optional<LanResponse> m_healthAnswer; // GET /health, made on its first request
};

} // namespace qv::lan
